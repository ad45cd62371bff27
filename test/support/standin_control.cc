// Test-only addon: shows the stand-in platform's call log and live
// resources to JavaScript and lets a test script failures, the encoder list
// and the apartment of a pool thread.
#include <dlfcn.h>
#include <nan.h>
#include <objbase.h>

#include "../../platform/src/trace.h"

namespace {

v8::Local<v8::String> Text(const std::string& text) { return Nan::New(text).ToLocalChecked(); }

NAN_METHOD(Reset) { standin::Reset(); }

NAN_METHOD(Calls) {
  const auto calls = standin::Calls();
  v8::Local<v8::Array> list = Nan::New<v8::Array>(static_cast<int>(calls.size()));
  for (size_t i = 0; i < calls.size(); ++i) {
    v8::Local<v8::Object> entry = Nan::New<v8::Object>();
    v8::Local<v8::Array> args = Nan::New<v8::Array>(static_cast<int>(calls[i].args.size()));
    for (size_t a = 0; a < calls[i].args.size(); ++a) {
      Nan::Set(args, static_cast<uint32_t>(a), Text(calls[i].args[a]));
    }
    Nan::Set(entry, Text("call"), Text(calls[i].call));
    Nan::Set(entry, Text("args"), args);
    Nan::Set(entry, Text("result"), Nan::New<v8::Number>(static_cast<double>(calls[i].result)));
    Nan::Set(entry, Text("out"), Text(calls[i].out));
    Nan::Set(entry, Text("thread"), Nan::New(calls[i].thread));
    Nan::Set(list, static_cast<uint32_t>(i), entry);
  }
  info.GetReturnValue().Set(list);
}

// failNext(call, status[, times])
NAN_METHOD(FailNext) {
  const Nan::Utf8String call(info[0]);
  const int64_t status = static_cast<int64_t>(Nan::To<double>(info[1]).FromJust());
  const int times = info.Length() > 2 ? Nan::To<int32_t>(info[2]).FromJust() : 1;
  standin::FailNext(*call, status, times);
}

// setEncoders([{ mime, clsid: 'number for Data1' }], paddingBytes)
NAN_METHOD(SetEncoders) {
  v8::Local<v8::Array> list = info[0].As<v8::Array>();
  std::vector<standin::EncoderEntry> encoders;
  for (uint32_t i = 0; i < list->Length(); ++i) {
    v8::Local<v8::Object> entry =
        Nan::To<v8::Object>(Nan::Get(list, i).ToLocalChecked()).ToLocalChecked();
    const Nan::Utf8String mime(Nan::Get(entry, Text("mime")).ToLocalChecked());
    const uint32_t data1 =
        Nan::To<uint32_t>(Nan::Get(entry, Text("clsid")).ToLocalChecked()).FromJust();
    encoders.push_back({standin::Utf16(*mime), {data1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}});
  }
  const uint32_t padding = info.Length() > 1 ? Nan::To<uint32_t>(info[1]).FromJust() : 0;
  standin::SetEncoders(std::move(encoders), padding);
}

NAN_METHOD(Live) {
  const standin::LiveCounts live = standin::Live();
  v8::Local<v8::Object> counts = Nan::New<v8::Object>();
  Nan::Set(counts, Text("factories"), Nan::New(live.factories));
  Nan::Set(counts, Text("bitmaps"), Nan::New(live.bitmaps));
  Nan::Set(counts, Text("images"), Nan::New(live.images));
  Nan::Set(counts, Text("gdiplusStarts"), Nan::New(live.gdiplusStarts));
  info.GetReturnValue().Set(counts);
}

NAN_METHOD(EncoderClsidText) {
  const uint32_t data1 = Nan::To<uint32_t>(info[0]).FromJust();
  info.GetReturnValue().Set(Text(standin::GuidText({data1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}})));
}

// Puts the pool thread that runs it into the multithreaded apartment, as
// another addon sharing the pool might; callback(hresult).
class EnterMultithreaded : public Nan::AsyncWorker {
 public:
  explicit EnterMultithreaded(Nan::Callback* callback) : Nan::AsyncWorker(callback) {}
  void Execute() override { result_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void HandleOKCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {Nan::New<v8::Number>(result_)};
    callback->Call(1, argv, async_resource);
  }

 private:
  HRESULT result_ = 0;
};

NAN_METHOD(EnterMultithreadedApartment) {
  Nan::AsyncQueueWorker(new EnterMultithreaded(new Nan::Callback(info[0].As<v8::Function>())));
}

// failAllocation(size, anyThread): the next allocation of exactly `size`
// bytes fails, through the allocator that test/support/failing_alloc.c
// preloads; on this thread only unless anyThread.
NAN_METHOD(FailAllocation) {
  using Arm = void (*)(size_t, int);
  auto arm = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "failing_alloc_arm"));
  if (arm == nullptr) return Nan::ThrowError("failing_alloc is not preloaded");
  arm(static_cast<size_t>(Nan::To<double>(info[0]).FromJust()), Nan::To<bool>(info[1]).FromJust());
}

// setTracing(on): whether platform calls are logged; on from the load of
// this addon.
NAN_METHOD(SetTracing) { standin::SetTracing(Nan::To<bool>(info[0]).FromJust()); }

NAN_MODULE_INIT(Init) {
  standin::SetTracing(true);
  Nan::SetMethod(target, "setTracing", SetTracing);
  Nan::SetMethod(target, "reset", Reset);
  Nan::SetMethod(target, "calls", Calls);
  Nan::SetMethod(target, "failNext", FailNext);
  Nan::SetMethod(target, "setEncoders", SetEncoders);
  Nan::SetMethod(target, "live", Live);
  Nan::SetMethod(target, "encoderClsidText", EncoderClsidText);
  Nan::SetMethod(target, "enterMultithreadedApartment", EnterMultithreadedApartment);
  Nan::SetMethod(target, "failAllocation", FailAllocation);
}

}  // namespace

NAN_MODULE_WORKER_ENABLED(standin_control, Init)
