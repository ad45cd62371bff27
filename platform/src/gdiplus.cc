// GDI+: start-up tokens, the list of image encoders, bitmaps made from GDI
// bitmaps, and saving them. Like GDI+, it works only while some start-up is
// outstanding. An image keeps the pixels of the bitmap it was made from
// after that is deleted, read as GDI+ reads a bitmap handle: 32-bit RGB,
// the alpha byte ignored.
#include <gdiplus.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "codecs.h"
#include "file_writer.h"
#include "gdi_objects.h"
#include "trace.h"

using Gdiplus::GpStatus;

namespace {

// The object behind a GpImage pointer handed to callers. It holds a share of the pixels, not the
// HBITMAP, and its ids come from a counter of its own, separate from the bitmaps' ids.
class StandInImage : public Gdiplus::GpBitmap {
 public:
  explicit StandInImage(std::shared_ptr<const standin::Pixels> pixels)
      : pixels(std::move(pixels)) {}
  const uint64_t id = NextId();
  const std::shared_ptr<const standin::Pixels> pixels;

 private:
  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next++;
  }
};

// One lock guards all the fields. A token in the set is one outstanding start-up, and an image
// lives from GdipCreateBitmapFromHBITMAP until GdipDisposeImage erases its entry.
struct GdiplusState {
  std::mutex lock;
  ULONG_PTR nextToken = 0x6D0;
  std::set<ULONG_PTR> tokens;
  std::map<Gdiplus::GpImage*, std::unique_ptr<StandInImage>> images;
};

GdiplusState& State() {
  static GdiplusState state;
  return state;
}

// Locks and releases the state itself, so callers ask before taking the lock; asking while holding
// it would lock a non-recursive mutex twice.
bool Started() {
  GdiplusState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return !state.tokens.empty();
}

// Looks the pointer up by address and reads the id only from an entry it found, so a stale or
// foreign pointer is named "unknown" without being followed.
std::string ImageName(Gdiplus::GpImage* image) {
  if (image == nullptr) return "null";
  GdiplusState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto found = state.images.find(image);
  return found == state.images.end() ? "unknown" : standin::Handle("image", found->second->id);
}

std::string TokenName(ULONG_PTR token) { return standin::Handle("token", token); }

// Fixes the result type for the entry points that return a status. GdiplusShutdown returns nothing
// and goes to standin::Logged directly.
template <typename Body>
GpStatus Logged(standin::CallRecord record, Body body) {
  return standin::Logged<GpStatus>(std::move(record), body);
}

constexpr const char16_t* kCodecName = u"Built-in Codec";

// The list block: the entries back to back, then the strings they point at.
uint32_t ListSize(const std::vector<standin::EncoderEntry>& encoders, uint32_t padding) {
  // Must agree with what FillList writes. For one encoder of type "image/png" the strings take 9 +
  // 1 + 14 + 1 = 25 characters, 50 bytes at two bytes each, on top of one entry and the padding.
  size_t size = encoders.size() * sizeof(Gdiplus::ImageCodecInfo) + padding;
  for (const auto& encoder : encoders) {
    size += (encoder.mimeType.size() + 1 + std::char_traits<char16_t>::length(kCodecName) + 1) *
            sizeof(WCHAR);
  }
  return static_cast<uint32_t>(size);
}

// Copies the text with its terminator and moves the cursor past it. The pointer returned lies
// inside the caller's block, so the strings last as long as the block and are not freed
// separately.
const WCHAR* PutString(const std::u16string& text, BYTE** cursor) {
  auto* placed = reinterpret_cast<WCHAR*>(*cursor);
  std::memcpy(placed, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *cursor += (text.size() + 1) * sizeof(WCHAR);
  return placed;
}

GpStatus FillList(UINT count, UINT size, Gdiplus::ImageCodecInfo* block) {
  if (!Started()) return Gdiplus::GdiplusNotInitialized;
  if (block == nullptr) return Gdiplus::InvalidParameter;
  uint32_t padding = 0;
  const auto encoders = standin::Encoders(&padding);
  // The writes below check no bounds: this exact match is what makes them fit. A block that is
  // larger than needed is refused too, so callers pass back both numbers from
  // GdipGetImageEncodersSize unchanged.
  if (count != encoders.size() || size != ListSize(encoders, padding)) return Gdiplus::GenericError;
  // Strings start right after the last entry. The padding counted in the size is left unwritten at
  // the end of the block.
  BYTE* cursor = reinterpret_cast<BYTE*>(block + count);
  for (UINT i = 0; i < count; ++i) {
    Gdiplus::ImageCodecInfo& entry = block[i];
    // Fields not set below then read as zero or null instead of what the caller's memory held.
    std::memset(&entry, 0, sizeof entry);
    entry.Clsid = encoders[i].clsid;
    entry.CodecName = PutString(kCodecName, &cursor);
    entry.MimeType = PutString(encoders[i].mimeType, &cursor);
    entry.Flags = 0x00010007;
    entry.Version = 1;
  }
  return Gdiplus::Ok;
}

// The image is checked before the encoder, so a bad image with an unknown encoder gives
// InvalidParameter. A null image needs no test of its own, as it is not in the table.
GpStatus Save(Gdiplus::GpImage* image, const WCHAR* filename, const CLSID* encoder) {
  if (!Started()) return Gdiplus::GdiplusNotInitialized;
  if (filename == nullptr || encoder == nullptr) return Gdiplus::InvalidParameter;
  const StandInImage* saved = nullptr;
  {
    GdiplusState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    auto found = state.images.find(image);
    if (found == state.images.end()) return Gdiplus::InvalidParameter;
    // Only the pointer is fetched under the lock; encoding and writing run without it, so a slow
    // save does not hold up other calls.
    saved = found->second.get();
  }
  // Of the installed encoders only the PNG one writes anything here.
  const standin::EncoderEntry* chosen = nullptr;
  // An unknown CLSID gives FileNotFound, while one that is installed but is not PNG gives
  // NotImplemented.
  for (const auto& installed : standin::WindowsEncoders()) {
    if (standin::SameGuid(*encoder, installed.clsid)) chosen = &installed;
  }
  if (chosen == nullptr) return Gdiplus::FileNotFound;
  if (chosen->mimeType != u"image/png") return Gdiplus::NotImplemented;
  // The image is not disposed of while its save runs: both are calls of
  // the one thread that owns it.
  std::vector<uint8_t> png;
  // The PNG is complete in memory before the path is touched, so a failed encode leaves an
  // existing file as it was.
  if (!standin::EncodePng(*saved->pixels, &png)) return Gdiplus::GenericError;
  return standin::SaveFile(standin::Utf8(filename), png) ? Gdiplus::Ok : Gdiplus::GenericError;
}

}  // namespace

namespace Gdiplus {

extern "C" Status WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input,
                                        GdiplusStartupOutput* output) {
  standin::CallRecord record("GdiplusStartup");
  // The record is built before the body checks its arguments, so a null input has to be handled
  // here: it leaves only the output argument in the trace, against five otherwise.
  if (input != nullptr) {
    record.args = {std::to_string(input->GdiplusVersion),
                   input->DebugEventCallback ? "set" : "null",
                   std::to_string(input->SuppressBackgroundThread),
                   std::to_string(input->SuppressExternalCodecs)};
  }
  record.args.push_back(output ? "set" : "null");
  return Logged(std::move(record), [&](std::string* out) {
    // The checks come before any change, so a refused start-up adds no token and is not counted.
    if (token == nullptr || input == nullptr) return InvalidParameter;
    if (input->GdiplusVersion < 1 || input->GdiplusVersion > 3) return UnsupportedGdiplusVersion;
    if (input->SuppressBackgroundThread && output == nullptr) return InvalidParameter;
    if (output != nullptr) *output = GdiplusStartupOutput{nullptr, nullptr};
    GdiplusState& state = State();
    {
      // Reading and advancing the counter under the lock gives concurrent start-ups different
      // tokens, each of which needs its own shutdown.
      std::lock_guard<std::mutex> hold(state.lock);
      *token = state.nextToken++;
      state.tokens.insert(*token);
    }
    standin::CountGdiplusStart(+1);
    *out = TokenName(*token);
    return Ok;
  });
}

extern "C" void WINAPI GdiplusShutdown(ULONG_PTR token) {
  // The body needs some result type, so it returns an int that is then dropped.
  standin::Logged<int>(standin::CallRecord("GdiplusShutdown", {TokenName(token)}),
                       [&](std::string*) {
                         GdiplusState& state = State();
                         {
                           std::lock_guard<std::mutex> hold(state.lock);
                           // An unknown or already used token changes nothing and is not counted.
                           // With two start-ups outstanding, the first shutdown leaves one token
                           // and GDI+ goes on working; after the second, calls get
                           // GdiplusNotInitialized.
                           if (state.tokens.erase(token) != 1) return 0;
                         }
                         standin::CountGdiplusStart(-1);
                         return 0;
                       });
}

namespace DllExports {

// The result is cleared before the remaining checks, so a failed call with a valid result pointer
// leaves null there. The palette is recorded but otherwise unused.
GpStatus WINAPI GdipCreateBitmapFromHBITMAP(HBITMAP bitmap, HPALETTE palette, GpBitmap** result) {
  return Logged(standin::CallRecord("GdipCreateBitmapFromHBITMAP",
                                    {standin::BitmapName(bitmap), palette ? "set" : "null"}),
                [&](std::string* out) {
                  if (result == nullptr) return InvalidParameter;
                  *result = nullptr;
                  if (!Started()) return GdiplusNotInitialized;
                  // Takes and releases the bitmap table's lock before this file's own is taken, so
                  // the two are not nested here.
                  std::shared_ptr<const standin::Pixels> pixels = standin::BitmapPixels(bitmap);
                  if (!pixels) return InvalidParameter;
                  auto image = std::make_unique<StandInImage>(std::move(pixels));
                  *out = standin::Handle("image", image->id);
                  *result = image.get();
                  GdiplusState& state = State();
                  {
                    std::lock_guard<std::mutex> hold(state.lock);
                    // `image.get()` is safe beside the move: std::move is only a cast, and
                    // ownership passes inside emplace, after both arguments are evaluated.
                    state.images.emplace(image.get(), std::move(image));
                  }
                  standin::CountImage(+1);
                  return Ok;
                });
}

GpStatus WINAPI GdipSaveImageToFile(GpImage* image, const WCHAR* filename, const CLSID* encoder,
                                    const EncoderParameters* parameters) {
  // Encoder parameters show up in the trace but are not passed to Save, so they do not affect the
  // file.
  return Logged(standin::CallRecord(
                    "GdipSaveImageToFile",
                    {ImageName(image), filename ? standin::Utf8(filename) : "null",
                     encoder ? standin::GuidText(*encoder) : "null", parameters ? "set" : "null"}),
                [&](std::string*) { return Save(image, filename, encoder); });
}

GpStatus WINAPI GdipDisposeImage(GpImage* image) {
  return Logged(standin::CallRecord("GdipDisposeImage", {ImageName(image)}), [&](std::string*) {
    // Disposal needs an outstanding start-up as well, so images are disposed of before the last
    // GdiplusShutdown.
    if (!Started()) return GdiplusNotInitialized;
    // Outlives the locked block, so the image, and the pixels if this was their last share, are
    // freed after the lock is released.
    std::unique_ptr<StandInImage> disposed;
    {
      GdiplusState& state = State();
      std::lock_guard<std::mutex> hold(state.lock);
      auto found = state.images.find(image);
      // Covers null and an image already disposed of, so neither lowers the count.
      if (found == state.images.end()) return InvalidParameter;
      disposed = std::move(found->second);
      state.images.erase(found);
    }
    standin::CountImage(-1);
    return Ok;
  });
}

// First of two calls: the caller allocates `size` bytes, then hands both numbers to
// GdipGetImageEncoders. Neither output is written when the call fails.
GpStatus WINAPI GdipGetImageEncodersSize(UINT* count, UINT* size) {
  return Logged(standin::CallRecord("GdipGetImageEncodersSize"), [&](std::string* out) {
    if (count == nullptr || size == nullptr) return InvalidParameter;
    if (!Started()) return GdiplusNotInitialized;
    uint32_t padding = 0;
    const auto encoders = standin::Encoders(&padding);
    *count = static_cast<UINT>(encoders.size());
    *size = ListSize(encoders, padding);
    *out = std::to_string(*count) + "," + std::to_string(*size);
    return Ok;
  });
}

GpStatus WINAPI GdipGetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders) {
  return Logged(
      standin::CallRecord("GdipGetImageEncoders", {std::to_string(count), std::to_string(size)}),
      [&](std::string*) { return FillList(count, size, encoders); });
}

}  // namespace DllExports
}  // namespace Gdiplus
