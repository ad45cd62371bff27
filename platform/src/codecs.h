// Image codecs behind the stand-in Shell and GDI+: decoding PNG and JPEG
// files into thumbnails, and writing PNG files.
#ifndef TAVRIN_STANDIN_CODECS_H
#define TAVRIN_STANDIN_CODECS_H

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// Top-down rows of 4 bytes a pixel in the order B, G, R, A (a 32-bit DIB).
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
};

// Decodes the PNG or JPEG file at `path` (a UTF-8 file-system path) into a
// thumbnail that fits within maxWidth by maxHeight, aspect kept, never
// enlarged, and opaque (transparency composited over white). With
// allowBigger, a JPEG may come back at a reduced decoding scale somewhat
// larger than the box when that saves resampling. False for any other kind
// of file, corrupt or truncated data, or an I/O error; never aborts.
bool DecodeThumbnail(const std::string& path, int maxWidth, int maxHeight, bool allowBigger,
                     Pixels* thumbnail);

// Writes `pixels` as an 8-bit RGB PNG at `path` (alpha dropped, as GDI+ does
// for a bitmap made from a GDI bitmap). A failed write leaves nothing at
// `path`, and an earlier file there untouched. False when it cannot write.
bool WritePng(const std::string& path, const Pixels& pixels);

}  // namespace standin

#endif
