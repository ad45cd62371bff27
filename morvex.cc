// morvex: saves the Windows Shell's thumbnail of an item as a PNG file,
// off the Node.js event loop.
//
//   generate_preview(source, destination, callback)
//
// The arguments are checked on the loop thread; the Shell and GDI+ work runs
// on a libuv pool thread; callback(true) or callback(false) runs back on the
// loop thread.

#include <nan.h>

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <algorithm>
// node.h defines NOMINMAX, yet the SDK's GDI+ headers call min and max.
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace {

// A NUL-terminated UTF-16 path, owned.
using PathBuffer = std::unique_ptr<WCHAR[]>;

// What GDI+ owes once it has started is its shut-down, not memory: the
// deleter ends GDI+ with the token the pointer points at.
using GdiplusShutdownGuard = std::unique_ptr<ULONG_PTR, std::function<void(ULONG_PTR*)>>;

struct ReleaseInterface {
  void operator()(IUnknown* object) const { object->Release(); }
};
using ImageFactoryOwner = std::unique_ptr<IShellItemImageFactory, ReleaseInterface>;

struct DeleteBitmap {
  void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using ThumbnailOwner = std::unique_ptr<std::remove_pointer_t<HBITMAP>, DeleteBitmap>;

// One generate_preview call, from the loop thread to the pool and back.
// Members are destroyed in reverse order, so deleting the record releases the
// callback, then the destination, then the source.
struct PreviewRequest {
  uv_work_t work{};
  PathBuffer source;
  PathBuffer destination;
  Nan::Global<v8::Function> callback;
  bool result = false;
};

// Exact, code unit by code unit: GDI+ names its encoders' MIME types in a
// fixed spelling, so there is nothing to fold or trim.
bool SameMimeType(const WCHAR* left, const WCHAR* right) {
  for (;; ++left, ++right) {
    if (*left != *right) return false;
    if (*left == 0) return true;
  }
}

// Position of the first encoder with this MIME type, or -1. The encoder list
// and the strings it points at live in one block that is freed on return, so
// only the copied class id leaves. An exhausted heap throws std::bad_alloc.
INT FindEncoderClsid(const WCHAR* mimeType, CLSID* clsid) {
  UINT count = 0;
  UINT size = 0;
  Gdiplus::GetImageEncodersSize(&count, &size);
  if (size == 0) return -1;

  std::unique_ptr<BYTE[]> block(new BYTE[size]);
  auto* encoders = reinterpret_cast<Gdiplus::ImageCodecInfo*>(block.get());
  if (Gdiplus::GetImageEncoders(count, size, encoders) != Gdiplus::Ok) return -1;

  for (UINT position = 0; position < count; ++position) {
    if (SameMimeType(encoders[position].MimeType, mimeType)) {
      *clsid = encoders[position].Clsid;
      return static_cast<INT>(position);
    }
  }
  return -1;
}

bool SaveThumbnailAsPng(const WCHAR* source, const WCHAR* destination) {
  // The apartment stays entered: pool threads are reused, and a later call
  // on this thread finds it (S_FALSE). A thread in the multithreaded
  // apartment answers RPC_E_CHANGED_MODE and fails here.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
    return false;
  }

  IShellItemImageFactory* createdFactory = nullptr;
  if (FAILED(SHCreateItemFromParsingName(source, nullptr, IID_PPV_ARGS(&createdFactory)))) {
    return false;
  }
  ImageFactoryOwner factory(createdFactory);

  // Thumbnail only: an icon is no preview of the item's content.
  HBITMAP createdThumbnail = nullptr;
  const SIZE requested = {1024, 1024};
  if (FAILED(factory->GetImage(requested, SIIGBF_THUMBNAILONLY | SIIGBF_BIGGERSIZEOK,
                               &createdThumbnail))) {
    return false;
  }
  ThumbnailOwner thumbnail(createdThumbnail);

  const Gdiplus::GdiplusStartupInput startupInput;
  ULONG_PTR gdiplusToken;
  if (Gdiplus::GdiplusStartup(&gdiplusToken, &startupInput, nullptr) != Gdiplus::Ok) {
    return false;
  }
  GdiplusShutdownGuard gdiplus(&gdiplusToken,
                               [](ULONG_PTR* token) { Gdiplus::GdiplusShutdown(*token); });

  // Held from here on by owners made after the guard, so that the thumbnail
  // and the factory are given back before GDI+ shuts down.
  ImageFactoryOwner heldFactory = std::move(factory);
  ThumbnailOwner heldThumbnail = std::move(thumbnail);

  // A failed wrap leaves no native image; the save then reports the failure.
  Gdiplus::Bitmap bitmap(heldThumbnail.get(), nullptr);

  CLSID pngEncoder;
  INT encoder;
  try {
    encoder = FindEncoderClsid(L"image/png", &pngEncoder);
  } catch (const std::bad_alloc&) {
    encoder = -1;
  }
  if (encoder < 0) return false;

  return bitmap.Save(destination, &pngEncoder, nullptr) == Gdiplus::Ok;
}

// Owns both paths for the whole job and frees them last, source first.
bool RenderPreviewPng(PathBuffer source, PathBuffer destination) {
  const bool saved = SaveThumbnailAsPng(source.get(), destination.get());
  source.reset();
  destination.reset();
  return saved;
}

// Runs on a pool thread: no V8 here, only the two buffers and the flag.
void ExecutePreview(uv_work_t* work) {
  auto* request = static_cast<PreviewRequest*>(work->data);
  // A path that held U+0000 was never handed over: the platform would have
  // read it cut short and opened or written some other file.
  if (!request->source || !request->destination) return;
  request->result = RenderPreviewPng(std::move(request->source), std::move(request->destination));
}

void CompletePreview(uv_work_t* work, int /* status: a cancelled request reports false */) {
  auto* request = static_cast<PreviewRequest*>(work->data);
  try {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {Nan::New<v8::Boolean>(request->result)};
    v8::Local<v8::Function> callback = Nan::New(request->callback);
    v8::Local<v8::Object> receiver = Nan::GetCurrentContext()->Global();
    Nan::AsyncResource resource("nan:makeCallback");
    // A JavaScript exception comes back as an empty result and is the host's
    // to report as uncaught; only a native one reaches the handler below.
    resource.runInAsyncScope(receiver, callback, 1, argv);
  } catch (...) {
    std::cerr << "async work complete exception" << std::endl;
  }
  delete request;
}

PathBuffer CopyPath(v8::Isolate* isolate, v8::Local<v8::String> text) {
  const size_t length = static_cast<size_t>(text->Length());
  PathBuffer path(new WCHAR[length + 1]);
  text->Write(isolate, reinterpret_cast<uint16_t*>(path.get()), 0, -1, 0);
  return path;
}

bool HoldsNul(const PathBuffer& path, v8::Local<v8::String> text) {
  const int length = text->Length();
  for (int unit = 0; unit < length; ++unit) {
    if (path[unit] == 0) return true;
  }
  return false;
}

void QueuePreview(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::String> sourceText = info[0].As<v8::String>();
  v8::Local<v8::String> destinationText = info[1].As<v8::String>();

  // Owned here until libuv has it, so that a failed allocation below leaves
  // neither the record nor its callback handle behind.
  std::unique_ptr<PreviewRequest> request(new PreviewRequest());
  request->work.data = request.get();
  request->callback.Reset(info[2].As<v8::Function>());

  PathBuffer source = CopyPath(isolate, sourceText);
  PathBuffer destination = CopyPath(isolate, destinationText);
  if (!HoldsNul(source, sourceText) && !HoldsNul(destination, destinationText)) {
    request->source = std::move(source);
    request->destination = std::move(destination);
  }

  uv_queue_work(uv_default_loop(), &request.release()->work, ExecutePreview, CompletePreview);
  info.GetReturnValue().SetUndefined();
}

void GeneratePreview(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (info.Length() < 3) return Nan::ThrowError("Wrong number of arguments");
  if (!info[0]->IsString() || !info[1]->IsString() || !info[2]->IsFunction()) {
    return Nan::ThrowError("Wrong argmuent type");
  }
  // No C++ exception may cross into V8.
  try {
    QueuePreview(info);
  } catch (const std::bad_alloc&) {
    Nan::ThrowError("Out of memory: the preview was not queued");
  }
}

void InitModule(v8::Local<v8::Object> exports, v8::Local<v8::Value> /* module */,
                void* /* priv */) {
  v8::Local<v8::Function> generatePreview =
      Nan::GetFunction(Nan::New<v8::FunctionTemplate>(GeneratePreview)).ToLocalChecked();
  Nan::Set(exports, Nan::New("generate_preview").ToLocalChecked(), generatePreview);
}

}  // namespace

extern "C" {

static node::node_module ModuleRecord = {
    NODE_MODULE_VERSION, 0, nullptr, __FILE__, InitModule, nullptr, "morvex", nullptr, nullptr,
};

static void RegisterModule() { node_module_register(&ModuleRecord); }

// The module's only export: a slot in the runtime's table of static
// initialisers, so that loading the file registers the record.
#if defined(_MSC_VER)
#pragma section(".CRT$XCU", read)
__declspec(dllexport, allocate(".CRT$XCU")) void(__cdecl* _register_morvex_)(void) = RegisterModule;
#elif defined(_WIN32)
__declspec(dllexport)
    __attribute__((section(".CRT$XCU"), used)) void (*_register_morvex_)(void) = RegisterModule;
#else
__attribute__((visibility("default"), section(".init_array"),
               used)) void (*_register_morvex_)(void) = RegisterModule;
#endif

}  // extern "C"
