#include "scaling.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace standin {
namespace {

int RoundedQuotient(uint64_t numerator, uint64_t denominator) {
  return static_cast<int>((2 * numerator + denominator) / (2 * denominator));
}

}  // namespace

Size FitSize(Size source, Size box) {
  if (source.width <= box.width && source.height <= box.height) return source;
  const uint64_t w = static_cast<uint64_t>(source.width);
  const uint64_t h = static_cast<uint64_t>(source.height);
  const uint64_t boxWidth = static_cast<uint64_t>(box.width);
  const uint64_t boxHeight = static_cast<uint64_t>(box.height);
  Size fit;
  if (w * boxHeight >= h * boxWidth) {
    fit.width = box.width;
    fit.height = RoundedQuotient(h * boxWidth, w);
  } else {
    fit.height = box.height;
    fit.width = RoundedQuotient(w * boxHeight, h);
  }
  fit.width = std::max(fit.width, 1);
  fit.height = std::max(fit.height, 1);
  return fit;
}

// Coordinates are scaled so that source column i spans [i*out, (i+1)*out)
// and output column x spans [x*source, (x+1)*source); the overlap of the two
// is the weight of that source column in that output column. Rows likewise.
// Sums are floats: a column's sum of rows is a whole number below 2^24,
// held exactly, and the rounding of the last steps is far below one level.
AreaScaler::AreaScaler(Size source, int channels, Pixels* out)
    : sourceWidth_(static_cast<uint64_t>(source.width)),
      sourceHeight_(static_cast<uint64_t>(source.height)),
      outWidth_(static_cast<uint64_t>(out->width)),
      outHeight_(static_cast<uint64_t>(out->height)),
      channels_(channels),
      out_(out),
      inverseArea_(1.0f / (static_cast<float>(sourceWidth_) * static_cast<float>(sourceHeight_))),
      // An output column covers at most this many source columns.
      span_((sourceWidth_ + outWidth_ - 1) / outWidth_ + 1),
      firstColumn_(outWidth_),
      // Every column is given the same number of weights, zero past its
      // last source column, and the sums run on as far, zero too: a loop of
      // fixed length.
      columnWeight_(outWidth_ * span_),
      sums_((sourceWidth_ + span_) * channels) {
  for (uint64_t x = 0; x < outWidth_; ++x) {
    const uint64_t start = x * sourceWidth_;
    const uint64_t end = start + sourceWidth_;
    const uint64_t first = start / outWidth_;
    const uint64_t last = (end - 1) / outWidth_;
    firstColumn_[x] = static_cast<uint32_t>(first);
    for (uint64_t i = first; i <= last; ++i) {
      const uint64_t from = std::max(i * outWidth_, start);
      const uint64_t to = std::min((i + 1) * outWidth_, end);
      columnWeight_[x * span_ + (i - first)] = static_cast<float>(to - from);
    }
  }
}

void AreaScaler::AddRow(const uint8_t* row) {
  if (row_ == sourceHeight_) return;
  uint64_t start = row_ * outHeight_;
  const uint64_t end = start + outHeight_;
  const size_t count = sourceWidth_ * channels_;
  // Distinct arrays; without saying so, a byte pointer may alias the sums
  // and the loop would not vectorise.
  float* __restrict sums = sums_.data();
  const uint8_t* __restrict samples = row;
  while (start < end) {
    const uint64_t boundary = (outRow_ + 1) * sourceHeight_;
    const uint64_t overlap = std::min(end, boundary) - start;
    const float weight = static_cast<float>(overlap);
    for (size_t k = 0; k < count; ++k) sums[k] += weight * static_cast<float>(samples[k]);
    start += overlap;
    if (start == boundary) {
      if (channels_ == 4) {
        EmitRow<4>();
      } else {
        EmitRow<3>();
      }
    }
  }
  ++row_;
}

// kSpan, when not 0, is span_ known at compile time: the inner loop then
// unrolls, which is most of the cost of a row.
template <int kChannels, int kSpan>
void AreaScaler::EmitRow() {
  uint8_t* pixel = out_->bgra.data() + outRow_ * outWidth_ * 4;
  const float* weight = columnWeight_.data();
  const size_t span = kSpan ? kSpan : span_;
  const auto mean = [this](float sum) {
    return static_cast<uint8_t>(std::min(sum * inverseArea_ + 0.5f, 255.0f));
  };
  for (uint64_t x = 0; x < outWidth_; ++x, pixel += 4, weight += span) {
    const float* column = sums_.data() + static_cast<size_t>(firstColumn_[x]) * kChannels;
    float area[kChannels] = {};
    for (size_t k = 0; k < span; ++k, column += kChannels) {
      for (int c = 0; c < kChannels; ++c) area[c] += weight[k] * column[c];
    }
    pixel[0] = mean(area[2]);
    pixel[1] = mean(area[1]);
    pixel[2] = mean(area[0]);
    pixel[3] = kChannels == 4 ? mean(area[3]) : 255;
  }
  std::fill(sums_.begin(), sums_.begin() + static_cast<ptrdiff_t>(sourceWidth_ * channels_), 0.0f);
  ++outRow_;
}

template <int kChannels>
void AreaScaler::EmitRow() {
  switch (span_) {
    case 2:
      return EmitRow<kChannels, 2>();
    case 3:
      return EmitRow<kChannels, 3>();
    case 4:
      return EmitRow<kChannels, 4>();
    case 5:
      return EmitRow<kChannels, 5>();
    default:
      return EmitRow<kChannels, 0>();
  }
}

Size StoredSize(Size upright, int orientation) {
  return orientation >= 5 ? Size{upright.height, upright.width} : upright;
}

void MakeUpright(int orientation, Pixels* pixels) {
  if (orientation <= 1 || orientation > 8) return;
  const int w = pixels->width;
  const int h = pixels->height;
  const bool swapped = orientation >= 5;
  Pixels upright;
  upright.width = swapped ? h : w;
  upright.height = swapped ? w : h;
  upright.bgra.resize(pixels->bgra.size());
  const uint8_t* stored = pixels->bgra.data();
  uint8_t* into = upright.bgra.data();
  // For each upright pixel (x, y), the stored pixel that lands there: where
  // the orientation says the stored rows and columns lie on the picture.
  for (int y = 0; y < upright.height; ++y) {
    for (int x = 0; x < upright.width; ++x) {
      int sx = x;
      int sy = y;
      // clang-format off
      switch (orientation) {
        case 2: sx = w - 1 - x;                 break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4:                 sy = h - 1 - y; break;
        case 5: sx = y;         sy = x;         break;
        case 6: sx = y;         sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x;         break;
      }
      // clang-format on
      std::memcpy(into + (static_cast<size_t>(y) * upright.width + x) * 4,
                  stored + (static_cast<size_t>(sy) * w + sx) * 4, 4);
    }
  }
  *pixels = std::move(upright);
}

}  // namespace standin
