// Stand-in for <shobjidl.h>: the Shell item image factory and the call
// that parses a name into it.
#ifndef TAVRIN_STANDIN_SHOBJIDL_H
#define TAVRIN_STANDIN_SHOBJIDL_H

#include <objbase.h>

typedef int SIIGBF;
enum {
  SIIGBF_RESIZETOFIT = 0x0,
  SIIGBF_BIGGERSIZEOK = 0x1,
  SIIGBF_MEMORYONLY = 0x2,
  SIIGBF_ICONONLY = 0x4,
  SIIGBF_THUMBNAILONLY = 0x8,
  SIIGBF_INCACHEONLY = 0x10
};

struct IBindCtx;

// {BCC18B79-BA16-442F-80C4-8A59C30C463B}
EXTERN_C const IID IID_IShellItemImageFactory;

struct IShellItemImageFactory : IUnknown {
  static REFIID InterfaceId() { return IID_IShellItemImageFactory; }
  virtual HRESULT STDMETHODCALLTYPE GetImage(SIZE size, SIIGBF flags, HBITMAP* bitmap) = 0;

 protected:
  ~IShellItemImageFactory() = default;
};

EXTERN_C HRESULT WINAPI SHCreateItemFromParsingName(PCWSTR path, IBindCtx* bindContext, REFIID riid,
                                                    void** object);

#endif
