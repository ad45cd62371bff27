// The Shell: parses a file-system path into an item whose image factory
// makes thumbnails of PNG and JPEG files. The stand-in has no icons, so an
// item without a thumbnail has no image at all.
#include <shobjidl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "codecs.h"
#include "gdi_objects.h"
#include "trace.h"

// {BCC18B79-BA16-442F-80C4-8A59C30C463B}
EXTERN_C const IID IID_IShellItemImageFactory = {
    0xBCC18B79, 0xBA16, 0x442F, {0x80, 0xC4, 0x8A, 0x59, 0xC3, 0x0C, 0x46, 0x3B}};

namespace standin {
// Defined in com.cc and declared here by hand, so the two signatures must be kept the same.
bool InApartment();
}

namespace {

const IID IID_IUnknown_ = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// As positive literals these do not fit a signed 32-bit HRESULT, hence the casts. The results are
// negative, which is what FAILED tests for.
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003);
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);
constexpr HRESULT kNotInitialized = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT kExtractionFailed = static_cast<HRESULT>(0x8004B200);

// Reference-counted: the object starts with one reference, which belongs to whoever asked for it.
// The destructor is private, so it ends through Release and not by a plain delete elsewhere.
class ImageFactory final : public IShellItemImageFactory {
 public:
  ImageFactory(std::string path, bool folder) : path_(std::move(path)), folder_(folder) {
    standin::CountFactory(+1);
  }

  std::string Name() const { return standin::Handle("factory", id_); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // Both interfaces are answered with the same pointer, which keeps the COM rule that one object
    // has one IUnknown identity.
    if (!standin::SameGuid(riid, IID_IShellItemImageFactory) &&
        !standin::SameGuid(riid, IID_IUnknown_)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    // The pointer handed out carries its own reference, which the caller must release.
    AddRef();
    *object = static_cast<IShellItemImageFactory*>(this);
    return S_OK;
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }

  ULONG STDMETHODCALLTYPE Release() override {
    // The result of the decrement is kept and tested. Reading the counter again could let two
    // threads both see zero and delete twice.
    const ULONG left = --references_;
    // The record is made and stored before the delete, since Name reads a member. After it, only
    // the local `left` is used.
    standin::CallRecord record("Release", {Name()});
    record.result = left;
    standin::Record(std::move(record));
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE GetImage(SIZE size, SIIGBF flags, HBITMAP* bitmap) override {
    standin::CallRecord record(
        "GetImage",
        {Name(), std::to_string(size.cx) + "x" + std::to_string(size.cy), std::to_string(flags)});
    const auto failure = standin::TakeFailure("GetImage");
    record.result = failure ? *failure : Extract(size, flags, bitmap);
    if (SUCCEEDED(record.result)) record.out = standin::BitmapName(*bitmap);
    const HRESULT result = static_cast<HRESULT>(record.result);
    standin::Record(std::move(record));
    return result;
  }

 private:
  ~ImageFactory() { standin::CountFactory(-1); }

  HRESULT Extract(SIZE size, SIIGBF flags, HBITMAP* bitmap) const {
    if (bitmap == nullptr) return E_POINTER;
    *bitmap = nullptr;
    if (size.cx <= 0 || size.cy <= 0) return E_INVALIDARG;
    // A folder parses as an item but has no thumbnail, so it fails here and not in ParseName.
    if (folder_) return kExtractionFailed;
    standin::Pixels thumbnail;
    // A file that is missing by now, corrupt or of another kind gives the same code, as the
    // decoder reports just success or failure.
    if (!standin::DecodeThumbnail(path_, size.cx, size.cy, (flags & SIIGBF_BIGGERSIZEOK) != 0,
                                  &thumbnail)) {
      return kExtractionFailed;
    }
    *bitmap = standin::CreateBitmap(std::move(thumbnail));
    // The caller owns the bitmap and frees it with DeleteObject; it does not depend on this
    // factory staying alive.
    return S_OK;
  }

  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next++;
  }

  const uint64_t id_ = NextId();
  std::atomic<ULONG> references_{1};
  const std::string path_;
  const bool folder_;
};

HRESULT ParseName(const std::string& path, ImageFactory** factory) {
  // The empty name is the desktop, a folder.
  if (path.empty()) {
    *factory = new ImageFactory(path, true);
    return S_OK;
  }
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    if (errno == EACCES) return kAccessDenied;
    if (errno == ENOTDIR) return kPathNotFound;
    if (errno != ENOENT) return E_FAIL;
    // ENOENT does not say which part of the path is missing, so the parent is checked. For
    // "/a/b.png" the answer is kFileNotFound if "/a" is a folder and kPathNotFound if not. A bare
    // name or one directly under the root has no parent worth checking.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return kFileNotFound;
    struct stat folder;
    const bool folderThere = stat(path.substr(0, slash).c_str(), &folder) == 0;
    return folderThere && S_ISDIR(folder.st_mode) ? kFileNotFound : kPathNotFound;
  }
  *factory = new ImageFactory(path, S_ISDIR(status.st_mode));
  return S_OK;
}

HRESULT CreateItem(PCWSTR path, IBindCtx* bindContext, REFIID riid, void** object,
                   std::string* name) {
  (void)bindContext;
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (path == nullptr) return E_INVALIDARG;
  // Tests the calling thread's apartment; CoInitializeEx on another thread does not count.
  if (!standin::InApartment()) return kNotInitialized;
  // Checked before the factory is made, so an unsupported interface leaves no object to release.
  if (!standin::SameGuid(riid, IID_IShellItemImageFactory) &&
      !standin::SameGuid(riid, IID_IUnknown_)) {
    return E_NOINTERFACE;
  }
  ImageFactory* factory = nullptr;
  const HRESULT parsed = ParseName(standin::Utf8(path), &factory);
  if (FAILED(parsed)) return parsed;
  *name = factory->Name();
  *object = static_cast<IShellItemImageFactory*>(factory);
  // No AddRef is needed: the factory's first reference passes to the caller through `*object`.
  return S_OK;
}

}  // namespace

EXTERN_C HRESULT WINAPI SHCreateItemFromParsingName(PCWSTR path, IBindCtx* bindContext, REFIID riid,
                                                    void** object) {
  standin::CallRecord record(
      "SHCreateItemFromParsingName",
      {path ? standin::Utf8(path) : "null", bindContext ? "set" : "null", standin::GuidText(riid)});
  const auto failure = standin::TakeFailure("SHCreateItemFromParsingName");
  // CreateItem would clear `*object`, but a planned failure skips it, so it is cleared here.
  if (failure && object != nullptr) *object = nullptr;
  std::string name;
  record.result = failure ? *failure : CreateItem(path, bindContext, riid, object, &name);
  if (SUCCEEDED(record.result)) record.out = name;
  const HRESULT result = static_cast<HRESULT>(record.result);
  standin::Record(std::move(record));
  return result;
}
