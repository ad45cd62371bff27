// PNG on libpng: decoding a file into a thumbnail, and encoding a bitmap.
// libpng reports errors by longjmp out of a callback, so each decode or
// encode runs in a guarded function that holds only plain values and
// pointers; what owns memory lives in the caller's frame and is released
// there whichever way the guarded function returns.
#include <png.h>

#include <memory>

#include "codecs.h"
#include "scaling.h"

namespace standin {
namespace {

[[noreturn]] void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void PngIgnore(png_structp, png_const_charp) {}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// What a guarded decode fills: it owns memory, so it lives outside the
// guarded frame.
struct PngDecode {
  Pixels result;
  std::unique_ptr<uint8_t[]> rows;  // one decoded row, or a whole interlaced picture
  std::unique_ptr<AreaScaler> scaler;
};

// c * a / 255, rounded, without a division.
inline uint8_t Premultiplied(unsigned colour, unsigned alpha) {
  const unsigned product = colour * alpha + 128;
  return static_cast<uint8_t>((product + (product >> 8)) >> 8);
}

void PremultiplyRow(uint8_t* rgba, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, rgba += 4) {
    const unsigned alpha = rgba[3];
    if (alpha == 255) continue;
    for (int c = 0; c < 3; ++c) rgba[c] = Premultiplied(rgba[c], alpha);
  }
}

bool ReadPngGuarded(PngReader* reader, FILE* file, Size box, PngDecode* job) {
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
  // Every chunk's CRC already covers the compressed data; zlib's second
  // checksum of the inflated bytes would only cost time.
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (uint64_t{width} * height > kMaxPixels) return false;
  const bool alpha = (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) != 0 ||
                     png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // Every layout becomes 8-bit RGB, or RGBA when it has transparency:
  // palette, low-depth grey and tRNS expanded, 16-bit scaled down, grey
  // spread to RGB.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  const int channels = alpha ? 4 : 3;
  const size_t stride = static_cast<size_t>(width) * channels;
  const int passes = png_set_interlace_handling(png);
  if (passes > 1 && uint64_t{stride} * height > kWholePictureBudget) return false;
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != stride || png_get_bit_depth(png, info) != 8 ||
      png_get_channels(png, info) != channels) {
    return false;
  }

  const Size source{static_cast<int>(width), static_cast<int>(height)};
  const Size fit = FitSize(source, box);
  job->result.width = fit.width;
  job->result.height = fit.height;
  job->result.bgra.resize(static_cast<size_t>(fit.width) * fit.height * 4);
  // Interlaced rows are only complete after the last pass, so such a file
  // is decoded whole; any other streams through a single row. Left
  // uninitialised: libpng writes every byte.
  job->rows.reset(new uint8_t[passes > 1 ? stride * height : stride]);
  job->scaler = std::make_unique<AreaScaler>(source, channels, &job->result);
  const auto feed = [&](uint8_t* row) {
    if (alpha) PremultiplyRow(row, width);
    job->scaler->AddRow(row);
  };
  if (passes > 1) {
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y)
        png_read_row(png, job->rows.get() + y * stride, nullptr);
    }
    for (png_uint_32 y = 0; y < height; ++y) feed(job->rows.get() + y * stride);
  } else {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, job->rows.get(), nullptr);
      feed(job->rows.get());
    }
  }
  // Reading on to IEND checks the trailing chunks, so a file cut after its
  // image data is still refused.
  png_read_end(png, nullptr);
  return job->scaler->Complete();
}

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

// Appends to a buffer reserved beforehand, so that nothing allocates (or
// throws) under libpng's frames.
void AppendToBuffer(png_structp png, png_bytep data, png_size_t length) {
  auto* buffer = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  if (buffer->capacity() - buffer->size() < length) png_error(png, "PNG larger than reserved");
  buffer->insert(buffer->end(), data, data + length);
}

void NoFlush(png_structp) {}

bool WritePngGuarded(PngWriter* writer, const Pixels& pixels, uint8_t* rgb,
                     std::vector<uint8_t>* png) {
  png_structp write = writer->png;
  png_infop info = writer->info;
  if (setjmp(png_jmpbuf(write))) return false;
  png_set_write_fn(write, png, AppendToBuffer, NoFlush);
  png_set_IHDR(write, info, static_cast<png_uint_32>(pixels.width),
               static_cast<png_uint_32>(pixels.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // For photos, the left-neighbour filter with run-length coding is about
  // as small as zlib's default search, in a fraction of the time.
  png_set_filter(write, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_strategy(write, 3 /* Z_RLE */);
  png_set_compression_buffer_size(write, 1 << 18);
  png_write_info(write, info);
  const size_t width = static_cast<size_t>(pixels.width);
  const uint8_t* bgra = pixels.bgra.data();
  for (int y = 0; y < pixels.height; ++y) {
    for (size_t x = 0; x < width; ++x, bgra += 4) {
      rgb[3 * x] = bgra[2];
      rgb[3 * x + 1] = bgra[1];
      rgb[3 * x + 2] = bgra[0];
    }
    png_write_row(write, rgb);
  }
  png_write_end(write, nullptr);
  return true;
}

}  // namespace

bool DecodePngThumbnail(FILE* file, int maxWidth, int maxHeight, Pixels* thumbnail) {
  png_byte signature[8];
  if (std::fread(signature, 1, sizeof signature, file) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0) {
    return false;
  }
  PngReader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngIgnore);
  if (reader.png == nullptr) return false;
  reader.info = png_create_info_struct(reader.png);
  if (reader.info == nullptr) return false;
  PngDecode job;
  if (!ReadPngGuarded(&reader, file, {maxWidth, maxHeight}, &job)) return false;
  *thumbnail = std::move(job.result);
  return true;
}

bool EncodePng(const Pixels& pixels, std::vector<uint8_t>* png) {
  const uint64_t width = static_cast<uint64_t>(pixels.width);
  const uint64_t height = static_cast<uint64_t>(pixels.height);
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      pixels.bgra.size() != width * height * 4) {
    return false;
  }
  // Filtered rows that deflate cannot shrink at all, with room for the
  // stored blocks' and chunks' framing.
  const uint64_t raw = (width * 3 + 1) * height;
  png->clear();
  png->reserve(raw + raw / 1000 + (raw >> 14) * 12 + 4096);
  std::unique_ptr<uint8_t[]> rgb(new uint8_t[width * 3]);
  PngWriter writer;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngIgnore);
  if (writer.png == nullptr) return false;
  writer.info = png_create_info_struct(writer.png);
  if (writer.info == nullptr) return false;
  return WritePngGuarded(&writer, pixels, rgb.get(), png);
}

}  // namespace standin
