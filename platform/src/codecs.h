// Image codecs behind the stand-in Shell and GDI+: PNG and JPEG files
// decoded into thumbnails (png.cc, jpeg.cc), and PNG files encoded.
#ifndef TAVRIN_STANDIN_CODECS_H
#define TAVRIN_STANDIN_CODECS_H

#include <cstdint>
#include <cstdio>
#include <vector>

namespace standin {

// Top-down rows of 4 bytes a pixel in the order B, G, R, A, colour
// premultiplied by alpha: the 32-bit bitmap that the Shell hands out.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
};

// Pictures over sharp's default limit (16383 x 16383 pixels) are refused at
// their header, so a forged one cannot make a decoder churn.
constexpr uint64_t kMaxPixels = 268402689;
// Rows are streamed, but one is held whole: a side of at most a million
// pixels keeps a row and its sums to a few tens of megabytes.
constexpr uint32_t kMaxSide = 1000000;
// Progressive JPEGs and interlaced PNGs are held whole while they decode;
// above this they are refused. Everything else streams a row at a time.
constexpr uint64_t kWholePictureBudget = uint64_t{128} << 20;

// Decodes the file into a thumbnail that fits within maxWidth by maxHeight,
// aspect kept, never enlarged, and upright. False for corrupt or truncated
// data, an I/O error or a picture over the limits; never aborts.
bool DecodePngThumbnail(FILE* file, int maxWidth, int maxHeight, Pixels* thumbnail);
bool DecodeJpegThumbnail(FILE* file, int maxWidth, int maxHeight, Pixels* thumbnail);

// `pixels` as an 8-bit RGB PNG, the fourth byte of each pixel unread.
bool EncodePng(const Pixels& pixels, std::vector<uint8_t>* png);

}  // namespace standin

#endif
