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

struct InFlightPreviews;

// One generate_preview call, from the loop thread to the pool and back.
// Members are destroyed in reverse order, so deleting the record releases the
// callback, then the destination, then the source: the JavaScript handle
// goes first, while its environment is sure to be there, and the buffers
// then go in the reverse of the order they were made in.
struct PreviewRequest {
  uv_work_t work{};
  PathBuffer source;
  PathBuffer destination;
  Nan::Global<v8::Function> callback;
  bool result = false;
  // Its place among the requests of the environment that made it.
  InFlightPreviews* inFlight = nullptr;
  PreviewRequest* previous = nullptr;
  PreviewRequest* next = nullptr;
};

// The requests that one Node.js environment has queued and not yet
// completed. When the environment ends they are cancelled, or waited for
// while they run, so that none calls back into it or outlives its loop.
// Touched only on that environment's own thread.
struct InFlightPreviews {
  // The environment's own loop: a worker's requests complete on its thread.
  uv_loop_t* loop = nullptr;
  PreviewRequest* first = nullptr;
  bool ending = false;
  bool exitHookRan = false;
  bool cleanupFinished = false;
  // Set while node's clean-up hook waits for running requests.
  void (*finishCleanup)(void*) = nullptr;
  void* finishCleanupData = nullptr;
  node::AsyncCleanupHookHandle cleanupHook;
};

void Track(InFlightPreviews* inFlight, PreviewRequest* request) {
  request->inFlight = inFlight;
  request->next = inFlight->first;
  if (inFlight->first) inFlight->first->previous = request;
  inFlight->first = request;
}

void Untrack(PreviewRequest* request) {
  if (request->previous) {
    request->previous->next = request->next;
  } else {
    request->inFlight->first = request->next;
  }
  if (request->next) request->next->previous = request->previous;
}

// Requests not yet started leave the pool's queue; libuv completes them with
// UV_ECANCELED if the loop runs again. Running ones cannot be stopped.
void CancelPreviews(InFlightPreviews* inFlight) {
  inFlight->ending = true;
  for (PreviewRequest* request = inFlight->first; request; request = request->next) {
    uv_cancel(reinterpret_cast<uv_req_t*>(&request->work));
  }
}

void FinishCleanup(InFlightPreviews* inFlight) {
  void (*finish)(void*) = inFlight->finishCleanup;
  void* data = inFlight->finishCleanupData;
  inFlight->finishCleanup = nullptr;
  inFlight->cleanupFinished = true;
  // process.exit() in a worker runs the exit hook first; otherwise it follows.
  if (inFlight->exitHookRan) delete inFlight;
  finish(data);
}

// node runs this as it tears an environment down (a worker's end, an
// embedder freeing one) and keeps that loop running until it is finished.
void CleanupPreviews(void* data, void (*finish)(void*), void* finishData) {
  auto* inFlight = static_cast<InFlightPreviews*>(data);
  inFlight->finishCleanup = finish;
  inFlight->finishCleanupData = finishData;
  CancelPreviews(inFlight);
  if (!inFlight->first) FinishCleanup(inFlight);
}

// Runs at process.exit(), after which the main thread's loop never runs again
// and libuv works through the rest of the pool's queue before the process may
// end; on every other end it runs after the clean-up hook.
void ExitPreviews(void* data) {
  auto* inFlight = static_cast<InFlightPreviews*>(data);
  inFlight->exitHookRan = true;
  if (inFlight->cleanupFinished) {
    delete inFlight;
    return;
  }
  CancelPreviews(inFlight);
}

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
  // and the factory are given back before GDI+ shuts down: GDI+ is the last
  // platform state of the call to end, with nothing of the call left in it.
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

// Owns both paths for the whole job and frees them last, after every
// platform call, in the order the job first used them: source, destination.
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
  InFlightPreviews* inFlight = request->inFlight;
  Untrack(request);
  // An environment that is ending runs no more JavaScript.
  if (!inFlight->ending) {
    try {
      Nan::HandleScope scope;
      v8::Local<v8::Value> argv[] = {Nan::New<v8::Boolean>(request->result)};
      v8::Local<v8::Function> callback = Nan::New(request->callback);
      v8::Local<v8::Object> receiver = Nan::GetCurrentContext()->Global();
      Nan::AsyncResource resource("nan:makeCallback");
      // A JavaScript exception comes back as an empty result and is the
      // host's to report as uncaught; only a native one reaches the handler.
      resource.runInAsyncScope(receiver, callback, 1, argv);
    } catch (...) {
      std::cerr << "async work complete exception" << std::endl;
    }
  }
  delete request;
  if (inFlight->finishCleanup && !inFlight->first) FinishCleanup(inFlight);
}

PathBuffer CopyPath(v8::Isolate* isolate, v8::Local<v8::String> text) {
  const size_t length = static_cast<size_t>(text->Length());
  PathBuffer path(new WCHAR[length + 1]);
  auto* units = reinterpret_cast<uint16_t*>(path.get());
  // Every code unit, then the terminating 0 unit. V8 13.6 (Node.js 24)
  // deprecates Write for WriteV2, and V8 14 removes it.
#if V8_MAJOR_VERSION > 13 || (V8_MAJOR_VERSION == 13 && V8_MINOR_VERSION >= 6)
  text->WriteV2(isolate, 0, static_cast<uint32_t>(length), units,
                v8::String::WriteFlags::kNullTerminate);
#else
  text->Write(isolate, units, 0, -1, 0);
#endif
  return path;
}

bool HoldsNul(const PathBuffer& path, v8::Local<v8::String> text) {
  const int length = text->Length();
  for (int unit = 0; unit < length; ++unit) {
    if (path[unit] == 0) return true;
  }
  return false;
}

void QueuePreview(const Nan::FunctionCallbackInfo<v8::Value>& info, InFlightPreviews* inFlight) {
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

  Track(inFlight, request.get());
  uv_queue_work(inFlight->loop, &request.release()->work, ExecutePreview, CompletePreview);
  info.GetReturnValue().SetUndefined();
}

void GeneratePreview(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (info.Length() < 3) return Nan::ThrowError("Wrong number of arguments");
  if (!info[0]->IsString() || !info[1]->IsString() || !info[2]->IsFunction()) {
    return Nan::ThrowError("Wrong argmuent type");
  }
  auto* inFlight =
      static_cast<InFlightPreviews*>(Nan::GetExternalValue(info.Data().As<v8::External>()));
  // No C++ exception may cross into V8.
  try {
    QueuePreview(info, inFlight);
  } catch (const std::bad_alloc&) {
    Nan::ThrowError("Out of memory: the preview was not queued");
  }
}

void InitModule(v8::Local<v8::Object> exports, v8::Local<v8::Value> /* module */,
                void* /* priv */) {
  InFlightPreviews* inFlight;
  try {
    inFlight = new InFlightPreviews();
  } catch (const std::bad_alloc&) {
    return Nan::ThrowError("Out of memory: the module was not loaded");
  }
  // Only the environment that loads the module can call it, so its loop is
  // found once, here, not on every call.
  inFlight->loop = Nan::GetCurrentEventLoop();
  // Owned from here on by the two hooks: whichever runs last frees it.
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  inFlight->cleanupHook = node::AddEnvironmentCleanupHook(isolate, CleanupPreviews, inFlight);
  node::AtExit(node::GetCurrentEnvironment(isolate->GetCurrentContext()), ExitPreviews, inFlight);

  v8::Local<v8::Function> generatePreview =
      Nan::GetFunction(
          Nan::New<v8::FunctionTemplate>(GeneratePreview, Nan::New<v8::External>(inFlight)))
          .ToLocalChecked();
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
