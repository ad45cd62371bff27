// libFuzzer target for the stand-in's thumbnail decoders: FUZZ_FORMAT picks
// the PNG or the JPEG one. Each input is decoded twice, into the module's
// box and into a tiny one that forces the scaler to reduce, and a decoded
// thumbnail must keep the promises of codecs.h.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "codecs.h"

#ifndef FUZZ_FORMAT
#error "build with -DFUZZ_FORMAT=DecodePngThumbnail or -DFUZZ_FORMAT=DecodeJpegThumbnail"
#endif

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "decode_fuzzer: broken promise: %s\n", what);
    std::abort();
  }
}

void Decode(const uint8_t* data, size_t size, int maxWidth, int maxHeight) {
  // fmemopen refuses an empty buffer; one byte read as nothing will do.
  static const uint8_t nothing = 0;
  FILE* file = fmemopen(const_cast<uint8_t*>(size ? data : &nothing), size ? size : 1, "rb");
  if (file == nullptr) std::abort();
  if (size == 0) std::fgetc(file);
  standin::Pixels thumbnail;
  const bool decoded = standin::FUZZ_FORMAT(file, maxWidth, maxHeight, &thumbnail);
  std::fclose(file);
  if (!decoded) return;
  Check(thumbnail.width >= 1 && thumbnail.height >= 1, "a thumbnail of at least one pixel");
  Check(thumbnail.width <= maxWidth && thumbnail.height <= maxHeight, "a thumbnail within its box");
  Check(thumbnail.bgra.size() == static_cast<size_t>(thumbnail.width) * thumbnail.height * 4,
        "4 bytes a pixel");
  for (size_t at = 0; at < thumbnail.bgra.size(); at += 4) {
    const uint8_t alpha = thumbnail.bgra[at + 3];
    Check(thumbnail.bgra[at] <= alpha && thumbnail.bgra[at + 1] <= alpha &&
              thumbnail.bgra[at + 2] <= alpha,
          "colour premultiplied by alpha");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decode(data, size, 1024, 1024);
  Decode(data, size, 7, 5);
  return 0;
}
