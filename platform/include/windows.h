// Stand-in for the Windows SDK's <windows.h>: the base types, HRESULT
// helpers and GDI calls that the module uses, nothing more. Built with
// -fshort-wchar so that WCHAR is 16 bits, as on Windows.
#ifndef TAVRIN_STANDIN_WINDOWS_H
#define TAVRIN_STANDIN_WINDOWS_H

#include <stdint.h>

#ifdef __cplusplus
#define EXTERN_C extern "C"
#else
#define EXTERN_C extern
#endif

#define WINAPI
#define STDMETHODCALLTYPE
#define __cdecl

typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int INT;
typedef unsigned int UINT;
typedef int BOOL;
typedef unsigned char BYTE;
typedef uintptr_t ULONG_PTR;
typedef wchar_t WCHAR;
typedef const WCHAR* PCWSTR;
typedef LONG HRESULT;

#define TRUE 1
#define FALSE 0

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
#ifdef __cplusplus
typedef const IID& REFIID;
#endif

typedef struct tagSIZE {
  LONG cx;
  LONG cy;
} SIZE;

// Distinct handle types, as STRICT makes them.
typedef struct HBITMAP__* HBITMAP;
typedef struct HPALETTE__* HPALETTE;
typedef void* HGDIOBJ;

EXTERN_C BOOL WINAPI DeleteObject(HGDIOBJ object);

#endif
