// Fitting a picture into the box a thumbnail is asked for: the size, an
// area-averaging reduction that streams the source a row at a time, and
// the turn that makes a photo upright by its EXIF orientation.
#ifndef TAVRIN_STANDIN_SCALING_H
#define TAVRIN_STANDIN_SCALING_H

#include <cstdint>
#include <vector>

#include "codecs.h"

namespace standin {

struct Size {
  int width;
  int height;
};

// The largest size within the box that keeps the source's aspect ratio,
// never larger than the source and never below one pixel a side.
Size FitSize(Size source, Size box);

// Reduces rows of `channels` bytes a pixel (3: RGB; 4: RGBA, colour
// premultiplied) into `out`, sized beforehand, as BGRA. Each output pixel is
// the mean of the source area it covers. Source rows are summed down into
// one row of sums, reduced across once per output row, so only that row is
// held however tall the source is.
class AreaScaler {
 public:
  AreaScaler(Size source, int channels, Pixels* out);
  void AddRow(const uint8_t* row);
  bool Complete() const { return row_ == sourceHeight_; }

 private:
  template <int kChannels>
  void EmitRow();
  template <int kChannels, int kSpan>
  void EmitRow();

  const uint64_t sourceWidth_;
  const uint64_t sourceHeight_;
  const uint64_t outWidth_;
  const uint64_t outHeight_;
  const int channels_;
  Pixels* const out_;
  const float inverseArea_;
  const uint64_t span_;
  // For each output column, the first source column it covers, and how
  // much of it and of the next span_ - 1 columns.
  std::vector<uint32_t> firstColumn_;
  std::vector<float> columnWeight_;
  std::vector<float> sums_;  // the output row being gathered, source column by column
  uint64_t row_ = 0;
  uint64_t outRow_ = 0;
};

// EXIF orientations 1 to 8: how the stored picture is turned or mirrored
// from the upright one. 5 to 8 swap the sides.
Size StoredSize(Size upright, int orientation);
// Turns `pixels`, as stored, upright.
void MakeUpright(int orientation, Pixels* pixels);

}  // namespace standin

#endif
