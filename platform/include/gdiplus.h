// Stand-in for <gdiplus.h>: start-up and shut-down, the flat calls the
// module reaches, and the Image and Bitmap wrappers over them, which record
// the status of their making and dispose of the native image when destroyed.
#ifndef TAVRIN_STANDIN_GDIPLUS_H
#define TAVRIN_STANDIN_GDIPLUS_H

#include <windows.h>

namespace Gdiplus {

// Every flat call returns one of these codes; the inline functions pass it on unchanged, and an
// Image also remembers the latest failure beside the native image it owns. Start-up has to succeed
// before the other calls are made, and each Image has to be destroyed before shut-down, since its
// destructor still calls into GDI+.
enum Status {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
  ProfileNotFound = 21
};
typedef Status GpStatus;

enum DebugEventLevel { DebugEventLevelFatal, DebugEventLevelWarning };
typedef void(WINAPI* DebugEventProc)(DebugEventLevel level, char* message);
typedef Status(WINAPI* NotificationHookProc)(ULONG_PTR* token);
typedef void(WINAPI* NotificationUnhookProc)(ULONG_PTR token);

// The defaults leave the background thread on, which is why a caller may pass a null output to
// GdiplusStartup and ignore the hooks.
struct GdiplusStartupInput {
  UINT GdiplusVersion;
  DebugEventProc DebugEventCallback;
  BOOL SuppressBackgroundThread;
  BOOL SuppressExternalCodecs;

  GdiplusStartupInput(DebugEventProc debugEventCallback = nullptr,
                      BOOL suppressBackgroundThread = FALSE, BOOL suppressExternalCodecs = FALSE)
      : GdiplusVersion(1),
        DebugEventCallback(debugEventCallback),
        SuppressBackgroundThread(suppressBackgroundThread),
        SuppressExternalCodecs(suppressExternalCodecs) {}
};

struct GdiplusStartupOutput {
  NotificationHookProc NotificationHook;
  NotificationUnhookProc NotificationUnhook;
};

class ImageCodecInfo {
 public:
  CLSID Clsid;
  GUID FormatID;
  const WCHAR* CodecName;
  const WCHAR* DllName;
  const WCHAR* FormatDescription;
  const WCHAR* FilenameExtension;
  const WCHAR* MimeType;
  DWORD Flags;
  DWORD Version;
  DWORD SigCount;
  DWORD SigSize;
  const BYTE* SigPattern;
  const BYTE* SigMask;
};

class EncoderParameters;

// Empty types used only through pointers; the inheritance lets a GpBitmap* be passed where a
// GpImage* is expected, without a cast.
class GpImage {};
class GpBitmap : public GpImage {};

extern "C" Status WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input,
                                        GdiplusStartupOutput* output);
extern "C" void WINAPI GdiplusShutdown(ULONG_PTR token);

namespace DllExports {
extern "C" {
GpStatus WINAPI GdipCreateBitmapFromHBITMAP(HBITMAP bitmap, HPALETTE palette, GpBitmap** result);
GpStatus WINAPI GdipSaveImageToFile(GpImage* image, const WCHAR* filename, const CLSID* encoder,
                                    const EncoderParameters* parameters);
GpStatus WINAPI GdipDisposeImage(GpImage* image);
// The size is in bytes and covers the strings as well as the array, so a buffer of count *
// sizeof(ImageCodecInfo) would be too small.
GpStatus WINAPI GdipGetImageEncodersSize(UINT* count, UINT* size);
GpStatus WINAPI GdipGetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders);
}
}  // namespace DllExports

inline Status GetImageEncodersSize(UINT* count, UINT* size) {
  return DllExports::GdipGetImageEncodersSize(count, size);
}

inline Status GetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders) {
  return DllExports::GdipGetImageEncoders(count, size, encoders);
}

class Image {
 public:
  // Virtual, so deleting a Bitmap through an Image pointer is well defined. The dispose call is
  // made even when nativeImage is null.
  virtual ~Image() { DllExports::GdipDisposeImage(nativeImage); }

  Status Save(const WCHAR* filename, const CLSID* encoder,
              const EncoderParameters* parameters = nullptr) {
    return SetStatus(DllExports::GdipSaveImageToFile(nativeImage, filename, encoder, parameters));
  }

  // A copy would hold the same native image, and both destructors would dispose of it.
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

 protected:
  Image() : nativeImage(nullptr), lastResult(Ok) {}

  // Takes ownership without disposing of an image already held, so it suits one call per object,
  // during construction.
  void SetNativeImage(GpImage* image) { nativeImage = image; }

  // Success never clears an earlier failure: after Win32Error and then Ok, the second call returns
  // Ok while lastResult stays at 7.
  Status SetStatus(Status status) {
    if (status != Ok) lastResult = status;
    return status;
  }

  GpImage* nativeImage;
  Status lastResult;
};

class Bitmap : public Image {
 public:
  Bitmap(HBITMAP bitmap, HPALETTE palette) {
    // Starts as null so that a failed creation that writes nothing stores null, not an
    // indeterminate pointer.
    GpBitmap* created = nullptr;
    lastResult = DllExports::GdipCreateBitmapFromHBITMAP(bitmap, palette, &created);
    SetNativeImage(created);
  }
};

}  // namespace Gdiplus

#endif
