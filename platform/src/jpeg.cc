// JPEG on libjpeg: decoding a file into an upright thumbnail. libjpeg
// reports errors by longjmp out of a callback, so the decode runs in a
// guarded function that holds only plain values and pointers; what owns
// memory lives in the caller's frame.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

// jpeglib.h needs <cstdio> before it.
#include <jerror.h>
#include <jpeglib.h>

#include "codecs.h"
#include "scaling.h"

namespace standin {
namespace {

// A progressive JPEG re-walks the whole picture for every scan; real files
// have a dozen or so.
constexpr int kMaxScans = 256;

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

// libjpeg-turbo decodes entropy-coded data on a fast path only while its
// buffer holds a few kilobytes; stdio's source refills 4 KiB at a time,
// which keeps it off that path most of the time.
constexpr size_t kInputBuffer = size_t{1} << 18;

struct FileSource {
  jpeg_source_mgr manager;  // first, so libjpeg's pointer to it is one to this
  FILE* file;
  JOCTET* buffer;
};

struct JpegDecode {
  Pixels result;
  std::unique_ptr<JOCTET[]> input{new JOCTET[kInputBuffer]};
  std::unique_ptr<uint8_t[]> row;
  std::unique_ptr<AreaScaler> scaler;
};

void SourceStart(j_decompress_ptr) {}

boolean SourceFill(j_decompress_ptr info) {
  auto* source = reinterpret_cast<FileSource*>(info->src);
  size_t read = std::fread(source->buffer, 1, kInputBuffer, source->file);
  if (read == 0) {
    // As libjpeg's own sources do: a warning, which refuses the picture,
    // and an end-of-image marker in case it is let through.
    WARNMS(info, JWRN_JPEG_EOF);
    source->buffer[0] = 0xFF;
    source->buffer[1] = JPEG_EOI;
    read = 2;
  }
  source->manager.next_input_byte = source->buffer;
  source->manager.bytes_in_buffer = read;
  return TRUE;
}

void SourceSkip(j_decompress_ptr info, long count) {
  jpeg_source_mgr* manager = info->src;
  while (count > static_cast<long>(manager->bytes_in_buffer)) {
    count -= static_cast<long>(manager->bytes_in_buffer);
    SourceFill(info);
  }
  manager->next_input_byte += count;
  manager->bytes_in_buffer -= static_cast<size_t>(count);
}

void SourceEnd(j_decompress_ptr) {}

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
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxScans) JpegFail(info);
}

// The Orientation tag (0x0112) of the first image directory of an Exif
// APP1 segment; 1, upright, when there is none or it cannot be read.
int ExifOrientation(j_decompress_ptr info) {
  for (jpeg_saved_marker_ptr marker = info->marker_list; marker; marker = marker->next) {
    const JOCTET* data = marker->data;
    const unsigned length = marker->data_length;
    if (marker->marker != JPEG_APP0 + 1 || length < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) {
      continue;
    }
    const JOCTET* tiff = data + 6;
    const unsigned size = length - 6;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
    const auto u16 = [&](unsigned at) -> unsigned {
      return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
    };
    const auto u32 = [&](unsigned at) -> uint32_t {
      return little ? u16(at) | uint32_t{u16(at + 2)} << 16 : uint32_t{u16(at)} << 16 | u16(at + 2);
    };
    const uint32_t directory = u32(4);
    if (directory > size - 2) return 1;
    const unsigned entries = u16(directory);
    for (unsigned i = 0; i < entries; ++i) {
      const uint64_t entry = uint64_t{directory} + 2 + uint64_t{i} * 12;
      if (entry + 12 > size) return 1;
      const unsigned at = static_cast<unsigned>(entry);
      // A SHORT, one of it, held in the entry itself.
      if (u16(at) == 0x0112) {
        const unsigned value = u16(at + 8);
        return u16(at + 2) == 3 && u32(at + 4) == 1 && value >= 1 && value <= 8 ? value : 1;
      }
    }
    return 1;
  }
  return 1;
}

// Adobe writes CMYK inverted (0 is full ink); others write it plainly.
void CmykToRgb(uint8_t* row, size_t pixels, bool inverted) {
  const uint8_t* cmyk = row;
  uint8_t* rgb = row;
  for (size_t i = 0; i < pixels; ++i, cmyk += 4, rgb += 3) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<uint8_t>((ink * k + 127) / 255);
    }
  }
}

bool ReadJpegGuarded(JpegReader* reader, FileSource* source, Size box, JpegDecode* job,
                     int* orientation) {
  j_decompress_ptr info = &reader->info;
  info->err = jpeg_std_error(&reader->errors.manager);
  reader->errors.manager.error_exit = JpegFail;
  reader->errors.manager.emit_message = JpegMessage;
  reader->errors.manager.output_message = JpegSilence;
  if (setjmp(reader->errors.jump)) return false;
  jpeg_create_decompress(info);
  // Above this libjpeg would need a backing store, which it does not have,
  // and fails: a progressive or multi-scan file past it is refused.
  info->mem->max_memory_to_use = static_cast<long>(kWholePictureBudget);
  reader->progress.progress_monitor = JpegProgress;
  info->progress = &reader->progress;
  source->manager.init_source = SourceStart;
  source->manager.fill_input_buffer = SourceFill;
  source->manager.skip_input_data = SourceSkip;
  source->manager.resync_to_restart = jpeg_resync_to_restart;
  source->manager.term_source = SourceEnd;
  info->src = &source->manager;
  jpeg_save_markers(info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(info, TRUE);
  if (uint64_t{info->image_width} * info->image_height > kMaxPixels) return false;
  *orientation = ExifOrientation(info);

  const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  info->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  const Size stored{static_cast<int>(info->image_width), static_cast<int>(info->image_height)};
  const Size fit = StoredSize(FitSize(StoredSize(stored, *orientation), box), *orientation);
  // The smallest of libjpeg's fast reduced decodings (1/8, 1/4, 1/2) that
  // still covers the fitted size; the area reduction does the rest.
  for (unsigned denominator = 8; denominator >= 1; denominator /= 2) {
    info->scale_num = 1;
    info->scale_denom = denominator;
    jpeg_calc_output_dimensions(info);
    if (info->output_width >= static_cast<JDIMENSION>(fit.width) &&
        info->output_height >= static_cast<JDIMENSION>(fit.height)) {
      break;
    }
  }
  jpeg_start_decompress(info);
  const Size decoded{static_cast<int>(info->output_width), static_cast<int>(info->output_height)};
  if (info->output_components != (cmyk ? 4 : 3)) return false;

  job->result.width = fit.width;
  job->result.height = fit.height;
  job->result.bgra.resize(static_cast<size_t>(fit.width) * fit.height * 4);
  job->row.reset(new uint8_t[static_cast<size_t>(decoded.width) * info->output_components]);
  job->scaler = std::make_unique<AreaScaler>(decoded, 3, &job->result);
  const bool inverted = info->saw_Adobe_marker != 0;
  while (info->output_scanline < info->output_height) {
    JSAMPROW row = job->row.get();
    if (jpeg_read_scanlines(info, &row, 1) != 1) return false;
    if (cmyk) CmykToRgb(row, static_cast<size_t>(decoded.width), inverted);
    job->scaler->AddRow(row);
  }
  // Reading on to EOI catches a file cut after its last scanline.
  jpeg_finish_decompress(info);
  return job->scaler->Complete();
}

}  // namespace

bool DecodeJpegThumbnail(FILE* file, int maxWidth, int maxHeight, Pixels* thumbnail) {
  JpegReader reader;
  JpegDecode job;
  int orientation = 1;
  FileSource source{{}, file, job.input.get()};
  if (!ReadJpegGuarded(&reader, &source, {maxWidth, maxHeight}, &job, &orientation)) return false;
  MakeUpright(orientation, &job.result);
  *thumbnail = std::move(job.result);
  return true;
}

}  // namespace standin
