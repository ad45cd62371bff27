// libFuzzer target for the stand-in's thumbnail decoder. DecodeThumbnail
// takes a path and picks its decoder by extension, so each input is written
// to a file named with FUZZ_EXTENSION (".png" or ".jpg") and decoded twice:
// into the module's box, and into a tiny one that forces the scaler to
// reduce. A decoded thumbnail must keep the promises of codecs.h.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codecs.h"

#ifndef FUZZ_EXTENSION
#error "build with -DFUZZ_EXTENSION='\".png\"' or '\".jpg\"'"
#endif

namespace {

const std::string& InputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("FUZZ_TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/decode-fuzz-" + std::to_string(getpid()) +
           FUZZ_EXTENSION;
  }();
  return path;
}

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "decode_fuzzer: broken promise: %s\n", what);
    std::abort();
  }
}

void Decode(int maxWidth, int maxHeight, bool allowBigger) {
  standin::Pixels thumbnail;
  if (!standin::DecodeThumbnail(InputPath(), maxWidth, maxHeight, allowBigger, &thumbnail)) return;
  Check(thumbnail.width >= 1 && thumbnail.height >= 1, "a thumbnail of at least one pixel");
  // A reduced JPEG decoding scale may be larger than the box, but under twice it.
  const int widest = allowBigger ? 2 * maxWidth - 1 : maxWidth;
  const int tallest = allowBigger ? 2 * maxHeight - 1 : maxHeight;
  Check(thumbnail.width <= widest && thumbnail.height <= tallest, "a thumbnail within its box");
  Check(thumbnail.bgra.size() == static_cast<size_t>(thumbnail.width) * thumbnail.height * 4,
        "4 bytes a pixel");
  for (size_t at = 3; at < thumbnail.bgra.size(); at += 4) Check(thumbnail.bgra[at] == 255, "opaque");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(InputPath().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  Decode(1024, 1024, true);
  Decode(7, 5, false);
  return 0;
}
