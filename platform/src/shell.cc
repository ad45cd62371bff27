// The Shell: parses a file-system path into an item whose image factory
// makes thumbnails of PNG and JPEG files, fitted to the size asked for and
// upright, as Windows' photo thumbnail handler makes them. The stand-in has
// no icons, so an item without a thumbnail has no image at all.
#include <fcntl.h>
#include <shobjidl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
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

enum class Format { kUnknown, kPng, kJpeg };

// The Shell picks a thumbnail handler by extension, not by content.
Format FormatOfName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return Format::kUnknown;
  }
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == "png") return Format::kPng;
  if (extension == "jpg" || extension == "jpeg" || extension == "jpe" || extension == "jfif") {
    return Format::kJpeg;
  }
  return Format::kUnknown;
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Only a regular file has a thumbnail. It is opened without blocking, so
// that a FIFO swapped in for it cannot hold the thread.
File OpenRegularFile(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return nullptr;
  }
  File file(fdopen(fd, "rb"));
  if (!file) {
    close(fd);
    return nullptr;
  }
  // Larger reads than stdio's 4 KiB: a 12-megapixel PNG is thousands fewer
  // system calls.
  std::setvbuf(file.get(), nullptr, _IOFBF, size_t{1} << 18);
  return file;
}

bool DecodeThumbnail(const std::string& path, SIZE size, standin::Pixels* thumbnail) {
  const Format format = FormatOfName(path);
  if (format == Format::kUnknown) return false;
  File file = OpenRegularFile(path);
  if (!file) return false;
  try {
    return format == Format::kPng
               ? standin::DecodePngThumbnail(file.get(), size.cx, size.cy, thumbnail)
               : standin::DecodeJpegThumbnail(file.get(), size.cx, size.cy, thumbnail);
  } catch (const std::exception&) {
    return false;
  }
}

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
    return standin::Logged<ULONG>(standin::CallRecord("Release", {Name()}), [&](std::string*) {
      const ULONG left = --references_;
      if (left == 0) delete this;
      return left;
    });
  }

  // SIIGBF_BIGGERSIZEOK lets a handler hand back more than was asked for;
  // the photo handler fits the picture to the size all the same.
  HRESULT STDMETHODCALLTYPE GetImage(SIZE size, SIIGBF flags, HBITMAP* bitmap) override {
    return standin::Logged<HRESULT>(
        standin::CallRecord("GetImage",
                            {Name(), std::to_string(size.cx) + "x" + std::to_string(size.cy),
                             std::to_string(flags)}),
        [&](std::string* out) {
          const HRESULT result = Extract(size, bitmap);
          if (SUCCEEDED(result)) *out = standin::BitmapName(*bitmap);
          return result;
        });
  }

 private:
  ~ImageFactory() { standin::CountFactory(-1); }

  HRESULT Extract(SIZE size, HBITMAP* bitmap) const {
    if (bitmap == nullptr) return E_POINTER;
    *bitmap = nullptr;
    if (size.cx <= 0 || size.cy <= 0) return E_INVALIDARG;
    if (folder_) return kExtractionFailed;
    standin::Pixels thumbnail;
    if (!DecodeThumbnail(path_, size, &thumbnail)) return kExtractionFailed;
    *bitmap = standin::CreateBitmap(std::move(thumbnail));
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
  // Also when a test makes the call fail without running it.
  if (object != nullptr) *object = nullptr;
  return standin::Logged<HRESULT>(
      standin::CallRecord("SHCreateItemFromParsingName",
                          {path ? standin::Utf8(path) : "null", bindContext ? "set" : "null",
                           standin::GuidText(riid)}),
      [&](std::string* out) { return CreateItem(path, bindContext, riid, object, out); });
}
