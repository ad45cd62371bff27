// PNG and JPEG codecs behind the stand-in Shell and GDI+, on libpng and
// libjpeg. Both libraries report errors by longjmp out of a callback, so each
// decode or encode runs in a guarded function that holds only plain values
// and pointers; everything that owns memory or a file lives in the caller's
// frame and is released there whichever way the guarded function returns.
#include "codecs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// jpeglib.h needs <cstdio> before it.
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

namespace standin {
namespace {

// Larger pictures are refused outright, so a forged header cannot make the
// decoder allocate or churn through gigabytes.
constexpr uint32_t kMaxSide = 65535;
constexpr uint64_t kMaxPixels = uint64_t{1} << 27;
// An interlaced PNG is held whole at 4 bytes a pixel.
constexpr uint64_t kMaxInterlacedPixels = uint64_t{1} << 26;
// Progressive JPEGs keep every coefficient of the picture in memory.
constexpr long kMaxJpegMemory = 512L << 20;
// A progressive JPEG re-walks the whole picture for every scan; real files
// have a dozen or so.
constexpr int kMaxJpegScans = 256;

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

bool SaneSize(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
         width * height <= kMaxPixels;
}

struct Size {
  int width;
  int height;
};

int RoundedQuotient(uint64_t numerator, uint64_t denominator) {
  return static_cast<int>((2 * numerator + denominator) / (2 * denominator));
}

// The largest size within the box that keeps the source's aspect ratio,
// never larger than the source and never below one pixel a side.
Size FitSize(int width, int height, int maxWidth, int maxHeight) {
  if (width <= maxWidth && height <= maxHeight) return {width, height};
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t h = static_cast<uint64_t>(height);
  Size fit;
  if (w * static_cast<uint64_t>(maxHeight) >= h * static_cast<uint64_t>(maxWidth)) {
    fit.width = maxWidth;
    fit.height = RoundedQuotient(h * static_cast<uint64_t>(maxWidth), w);
  } else {
    fit.height = maxHeight;
    fit.width = RoundedQuotient(w * static_cast<uint64_t>(maxHeight), h);
  }
  fit.width = std::max(fit.width, 1);
  fit.height = std::max(fit.height, 1);
  return fit;
}

// Area-averaging reduction fed one RGB source row at a time, writing BGRA
// rows into the output as soon as they are covered, so only one row of sums
// is held however tall the source is. Coordinates are scaled so that source
// pixel i spans [i*out, (i+1)*out) and output pixel x spans [x*src,
// (x+1)*src); since the output is never larger, a source pixel overlaps at
// most two output pixels.
class BoxScaler {
 public:
  BoxScaler(int sourceWidth, int sourceHeight, Pixels* out)
      : sourceWidth_(static_cast<uint64_t>(sourceWidth)),
        sourceHeight_(static_cast<uint64_t>(sourceHeight)),
        outWidth_(static_cast<uint64_t>(out->width)),
        outHeight_(static_cast<uint64_t>(out->height)),
        out_(out),
        column_(sourceWidth),
        firstWeight_(sourceWidth),
        rowSums_((outWidth_ + 1) * 3),
        areaSums_(outWidth_ * 3) {
    for (uint64_t i = 0; i < sourceWidth_; ++i) {
      const uint64_t start = i * outWidth_;
      const uint64_t x = start / sourceWidth_;
      const uint64_t boundary = (x + 1) * sourceWidth_;
      column_[i] = static_cast<uint32_t>(x);
      firstWeight_[i] = static_cast<uint32_t>(std::min(outWidth_, boundary - start));
    }
  }

  void AddRow(const uint8_t* rgb) {
    if (row_ == sourceHeight_) return;
    std::fill(rowSums_.begin(), rowSums_.end(), 0);
    const uint32_t pixelWeight = static_cast<uint32_t>(outWidth_);
    for (uint64_t i = 0; i < sourceWidth_; ++i, rgb += 3) {
      uint32_t* sums = &rowSums_[column_[i] * 3];
      const uint32_t first = firstWeight_[i];
      const uint32_t second = pixelWeight - first;
      for (int c = 0; c < 3; ++c) {
        sums[c] += first * rgb[c];
        sums[c + 3] += second * rgb[c];
      }
    }
    uint64_t start = row_ * outHeight_;
    const uint64_t end = start + outHeight_;
    while (start < end) {
      const uint64_t boundary = (outRow_ + 1) * sourceHeight_;
      const uint64_t weight = std::min(end, boundary) - start;
      for (size_t k = 0; k < areaSums_.size(); ++k) areaSums_[k] += weight * rowSums_[k];
      start += weight;
      if (start == boundary) EmitRow();
    }
    ++row_;
  }

  bool Complete() const { return row_ == sourceHeight_; }

 private:
  void EmitRow() {
    const uint64_t area = sourceWidth_ * sourceHeight_;
    uint8_t* pixel = out_->bgra.data() + outRow_ * outWidth_ * 4;
    for (uint64_t x = 0; x < outWidth_; ++x, pixel += 4) {
      for (int c = 0; c < 3; ++c) {
        pixel[2 - c] = static_cast<uint8_t>((areaSums_[x * 3 + c] + area / 2) / area);
      }
      pixel[3] = 255;
    }
    std::fill(areaSums_.begin(), areaSums_.end(), 0);
    ++outRow_;
  }

  const uint64_t sourceWidth_;
  const uint64_t sourceHeight_;
  const uint64_t outWidth_;
  const uint64_t outHeight_;
  Pixels* const out_;
  std::vector<uint32_t> column_;       // first output column of each source column
  std::vector<uint32_t> firstWeight_;  // the part of it that falls in that column
  std::vector<uint32_t> rowSums_;      // one source row, reduced across
  std::vector<uint64_t> areaSums_;     // the output row being gathered
  uint64_t row_ = 0;
  uint64_t outRow_ = 0;
};

// What a guarded decode fills: it owns memory, so it lives outside the
// guarded frame.
struct DecodeJob {
  Pixels result;
  std::unique_ptr<uint8_t[]> decoded;  // one decoded row, or a whole interlaced PNG
  std::vector<uint8_t> rgb;            // one row converted for the scaler
  std::unique_ptr<BoxScaler> scaler;
};

void StartJob(DecodeJob* job, Size source, Size target, size_t decodedBytes) {
  job->result.width = target.width;
  job->result.height = target.height;
  job->result.bgra.assign(static_cast<size_t>(target.width) * target.height * 4, 0);
  // Left uninitialised: the decoder writes every byte, and a large
  // interlaced buffer then takes memory only as its data actually arrives.
  job->decoded.reset(new uint8_t[decodedBytes]);
  job->rgb.assign(static_cast<size_t>(source.width) * 3, 0);
  job->scaler = std::make_unique<BoxScaler>(source.width, source.height, &job->result);
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// ---- PNG -------------------------------------------------------------------

[[noreturn]] void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void PngIgnore(png_structp, png_const_charp) {}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Straight alpha over a white background.
void FeedRgbaRow(DecodeJob* job, const uint8_t* rgba) {
  uint8_t* rgb = job->rgb.data();
  const size_t pixels = job->rgb.size() / 3;
  for (size_t i = 0; i < pixels; ++i, rgba += 4, rgb += 3) {
    const unsigned alpha = rgba[3];
    for (int c = 0; c < 3; ++c) {
      rgb[c] = static_cast<uint8_t>((rgba[c] * alpha + 255 * (255 - alpha) + 127) / 255);
    }
  }
  job->scaler->AddRow(job->rgb.data());
}

bool ReadPngGuarded(PngReader* reader, FILE* file, int maxWidth, int maxHeight, DecodeJob* job) {
  png_structp png = reader->png;
  png_infop info = reader->info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_sig_bytes(png, 8);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  // A damaged ancillary chunk such as tRNS changes the picture too, so it is
  // refused rather than skipped.
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  // Only IHDR, PLTE, tRNS and IDAT shape a thumbnail. The rest are skipped,
  // their CRC still checked: libpng would allocate a text chunk's declared
  // length, up to 2 GiB, before reading it.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!SaneSize(width, height)) return false;
  // Every layout becomes 8-bit RGBA: palette, low-depth grey and tRNS
  // expanded, 16-bit scaled down, grey spread to RGB, opaque rows padded.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  if (passes > 1 && uint64_t{width} * height > kMaxInterlacedPixels) return false;
  png_read_update_info(png, info);
  const size_t stride = static_cast<size_t>(width) * 4;
  if (png_get_rowbytes(png, info) != stride || png_get_bit_depth(png, info) != 8) return false;

  const Size source{static_cast<int>(width), static_cast<int>(height)};
  const Size fit = FitSize(source.width, source.height, maxWidth, maxHeight);
  // Interlaced rows are only complete after the last pass, so such a file
  // is decoded whole; any other streams through a single row.
  StartJob(job, source, fit, passes > 1 ? stride * height : stride);
  if (passes > 1) {
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, job->decoded.get() + y * stride, nullptr);
      }
    }
    for (png_uint_32 y = 0; y < height; ++y) FeedRgbaRow(job, job->decoded.get() + y * stride);
  } else {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, job->decoded.get(), nullptr);
      FeedRgbaRow(job, job->decoded.get());
    }
  }
  // Reading on to IEND checks the trailing chunks, so a file cut after its
  // image data is still refused.
  png_read_end(png, nullptr);
  return job->scaler->Complete();
}

bool DecodePng(const std::string& path, int maxWidth, int maxHeight, DecodeJob* job) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  png_byte signature[8];
  if (std::fread(signature, 1, sizeof signature, file.get()) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0) {
    return false;
  }
  PngReader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngIgnore);
  if (reader.png == nullptr) return false;
  reader.info = png_create_info_struct(reader.png);
  if (reader.info == nullptr) return false;
  return ReadPngGuarded(&reader, file.get(), maxWidth, maxHeight, job);
}

// ---- JPEG ------------------------------------------------------------------

struct JpegErrors {
  jpeg_error_mgr manager;  // first, so libjpeg's pointer to it is one to this
  std::jmp_buf jump;
};

struct JpegReader {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  jpeg_progress_mgr progress{};
  // Safe on a struct that was never created or whose creation failed.
  ~JpegReader() { jpeg_destroy_decompress(&info); }
};

[[noreturn]] void JpegFail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

void JpegSilence(j_common_ptr) {}

// libjpeg patches over damaged or missing data with a warning and carries
// on; a thumbnail of a damaged picture is refused instead. Warnings about
// metadata alone leave the pixels intact and are let through.
void JpegMessage(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace output
  switch (info->err->msg_code) {
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
    case JWRN_JFIF_MAJOR:
    case JWRN_NOT_SEQUENTIAL:
      ++info->err->num_warnings;
      return;
    default:
      JpegFail(info);
  }
}

void JpegProgress(j_common_ptr info) {
  if (!info->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) JpegFail(info);
}

// Adobe writes CMYK inverted (0 is full ink); others write it plainly.
void FeedCmykRow(DecodeJob* job, const uint8_t* cmyk, bool inverted) {
  uint8_t* rgb = job->rgb.data();
  const size_t pixels = job->rgb.size() / 3;
  for (size_t i = 0; i < pixels; ++i, cmyk += 4, rgb += 3) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<uint8_t>((ink * k + 127) / 255);
    }
  }
  job->scaler->AddRow(job->rgb.data());
}

bool ReadJpegGuarded(JpegReader* reader, FILE* file, int maxWidth, int maxHeight, bool allowBigger,
                     DecodeJob* job) {
  j_decompress_ptr info = &reader->info;
  info->err = jpeg_std_error(&reader->errors.manager);
  reader->errors.manager.error_exit = JpegFail;
  reader->errors.manager.emit_message = JpegMessage;
  reader->errors.manager.output_message = JpegSilence;
  if (setjmp(reader->errors.jump)) return false;
  jpeg_create_decompress(info);
  info->mem->max_memory_to_use = kMaxJpegMemory;
  reader->progress.progress_monitor = JpegProgress;
  info->progress = &reader->progress;
  jpeg_stdio_src(info, file);
  jpeg_read_header(info, TRUE);
  if (!SaneSize(info->image_width, info->image_height)) return false;

  const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  info->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  const Size fit = FitSize(static_cast<int>(info->image_width),
                           static_cast<int>(info->image_height), maxWidth, maxHeight);
  // The smallest M/8 decoding scale that still covers the fitted size; the
  // reduced IDCT is far cheaper than decoding everything and averaging.
  for (unsigned eighths = 1; eighths <= 8; ++eighths) {
    info->scale_num = eighths;
    info->scale_denom = 8;
    jpeg_calc_output_dimensions(info);
    if (info->output_width >= static_cast<JDIMENSION>(fit.width) &&
        info->output_height >= static_cast<JDIMENSION>(fit.height)) {
      break;
    }
  }
  const Size scaled{static_cast<int>(info->output_width), static_cast<int>(info->output_height)};
  const bool scaledWillDo =
      allowBigger && scaled.width < 2 * fit.width && scaled.height < 2 * fit.height;
  const Size target = scaledWillDo ? scaled : fit;

  jpeg_start_decompress(info);
  const int components = cmyk ? 4 : 3;
  if (info->output_components != components ||
      static_cast<int>(info->output_width) != scaled.width ||
      static_cast<int>(info->output_height) != scaled.height) {
    return false;
  }
  StartJob(job, scaled, target, static_cast<size_t>(scaled.width) * components);
  const bool inverted = info->saw_Adobe_marker != 0;
  while (info->output_scanline < info->output_height) {
    JSAMPROW row = job->decoded.get();
    if (jpeg_read_scanlines(info, &row, 1) != 1) return false;
    if (cmyk) {
      FeedCmykRow(job, job->decoded.get(), inverted);
    } else {
      job->scaler->AddRow(job->decoded.get());
    }
  }
  // Reading on to EOI catches a file cut after its last scanline.
  jpeg_finish_decompress(info);
  return job->scaler->Complete();
}

bool DecodeJpeg(const std::string& path, int maxWidth, int maxHeight, bool allowBigger,
                DecodeJob* job) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  JpegReader reader;
  return ReadJpegGuarded(&reader, file.get(), maxWidth, maxHeight, allowBigger, job);
}

// ---- Writing ---------------------------------------------------------------

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

bool WritePngGuarded(PngWriter* writer, FILE* file, const Pixels& pixels) {
  png_structp png = writer->png;
  png_infop info = writer->info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(pixels.width),
               static_cast<png_uint_32>(pixels.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // libpng drops the fourth byte and reorders BGR itself.
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  png_set_bgr(png);
  const size_t stride = static_cast<size_t>(pixels.width) * 4;
  for (int y = 0; y < pixels.height; ++y) png_write_row(png, pixels.bgra.data() + y * stride);
  png_write_end(png, nullptr);
  return true;
}

// Unlinks the temporary file while it exists and has not been renamed
// into place.
struct TemporaryFile {
  std::string name;
  bool pending = false;
  ~TemporaryFile() {
    if (pending) unlink(name.c_str());
  }
};

// mkstemp makes its file private; the written picture should get the mode
// any newly created file would. The mask is read, not set, since setting it
// to learn it races with other threads creating files.
mode_t CurrentUmask() {
  File status(std::fopen("/proc/self/status", "r"));
  char line[256];
  while (status && std::fgets(line, sizeof line, status.get()) != nullptr) {
    if (std::strncmp(line, "Umask:", 6) == 0) {
      return static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8) & 0777);
    }
  }
  return 022;
}

bool WritePngFile(const std::string& path, const Pixels& pixels) {
  if (pixels.width <= 0 || pixels.height <= 0 || !SaneSize(pixels.width, pixels.height) ||
      pixels.bgra.size() != static_cast<size_t>(pixels.width) * pixels.height * 4) {
    return false;
  }
  if (path.empty() || path.back() == '/') return false;
  const size_t slash = path.rfind('/');
  TemporaryFile temporary;
  temporary.name =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".png-XXXXXX";
  const int fd = mkstemp(temporary.name.data());
  if (fd < 0) return false;
  temporary.pending = true;
  File file(fdopen(fd, "wb"));
  if (!file) {
    close(fd);
    return false;
  }
  if (fchmod(fd, 0666 & ~CurrentUmask()) != 0) return false;

  bool written = false;
  {
    PngWriter writer;
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngIgnore);
    if (writer.png != nullptr) writer.info = png_create_info_struct(writer.png);
    written = writer.info != nullptr && WritePngGuarded(&writer, file.get(), pixels);
  }
  written = written && std::fflush(file.get()) == 0 && !std::ferror(file.get());
  if (std::fclose(file.release()) != 0) written = false;
  if (!written) return false;
  if (std::rename(temporary.name.c_str(), path.c_str()) != 0) return false;
  temporary.pending = false;
  return true;
}

}  // namespace

bool DecodeThumbnail(const std::string& path, int maxWidth, int maxHeight, bool allowBigger,
                     Pixels* thumbnail) {
  if (thumbnail == nullptr || maxWidth <= 0 || maxHeight <= 0) return false;
  try {
    DecodeJob job;
    bool decoded = false;
    switch (FormatOfName(path)) {
      case Format::kPng:
        decoded = DecodePng(path, maxWidth, maxHeight, &job);
        break;
      case Format::kJpeg:
        decoded = DecodeJpeg(path, maxWidth, maxHeight, allowBigger, &job);
        break;
      case Format::kUnknown:
        break;
    }
    if (!decoded) return false;
    *thumbnail = std::move(job.result);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool WritePng(const std::string& path, const Pixels& pixels) {
  try {
    return WritePngFile(path, pixels);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace standin
