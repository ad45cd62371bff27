// Stand-in for <objbase.h>: IUnknown and the COM apartment call.
#ifndef TAVRIN_STANDIN_OBJBASE_H
#define TAVRIN_STANDIN_OBJBASE_H

#include <windows.h>

typedef enum tagCOINIT {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8
} COINIT;

EXTERN_C HRESULT WINAPI CoInitializeEx(void* reserved, DWORD coinit);

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Each interface names its identifier, so IID_PPV_ARGS can find it from the
// pointer's type as __uuidof does with the SDK's compilers.
template <typename Interface>
inline REFIID StandInInterfaceId(Interface**) {
  return Interface::InterfaceId();
}
template <typename Interface>
inline void** StandInInterfaceOut(Interface** pointer) {
  (void)static_cast<IUnknown*>(*pointer);  // only interfaces may be asked for
  return reinterpret_cast<void**>(pointer);
}
#define IID_PPV_ARGS(pointer) StandInInterfaceId(pointer), StandInInterfaceOut(pointer)

#endif
