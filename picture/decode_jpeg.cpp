// JPEG through libjpeg: one pass whatever the scans (no picture rendered per
// scan), the library's warnings taken as errors, scans capped.
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "picture/decoder.h"

namespace litgrid {
namespace {

// A progressive file of more scans is refused: every scan walks the whole
// picture's coefficients, so scans bound the time; real files have a few
// dozen at most.
constexpr int kMaxScans = 100;
constexpr std::size_t kInputBytes = std::size_t{1} << 16;

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  std::string why;
};

void jpegFail(j_common_ptr cinfo) {
  JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
  if (e->why.empty()) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    e->why = oneLine(text);
  }
  std::longjmp(e->jump, 1);
}

// Warnings (level -1: data corrupt or cut short) end the decode; trace
// messages (0 and up) are ignored.
void jpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) jpegFail(cinfo);
}

void jpegProgress(j_common_ptr cinfo) {
  j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->is_decompressor && d->input_scan_number > kMaxScans) {
    JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
    e->why = "more than " + std::to_string(kMaxScans) + " scans";
    std::longjmp(e->jump, 1);
  }
}

struct JpegSource {
  jpeg_source_mgr mgr;
  const ByteSource* in;
  std::uint64_t pos;
  std::vector<unsigned char> buffer;
  bool failed;
};

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo) {
  JpegSource* s = reinterpret_cast<JpegSource*>(cinfo->src);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(s->buffer.size(), s->in->size() - s->pos));
  if (n == 0 || !s->in->readAt(s->pos, s->buffer.data(), n)) {
    JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
    e->why = n == 0 ? "JPEG data ends before its end marker" : "cannot read the file";
    std::longjmp(e->jump, 1);
  }
  s->pos += n;
  s->mgr.next_input_byte = s->buffer.data();
  s->mgr.bytes_in_buffer = n;
  return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long n) {
  JpegSource* s = reinterpret_cast<JpegSource*>(cinfo->src);
  if (n <= 0) return;
  std::uint64_t skip = static_cast<std::uint64_t>(n);
  if (skip <= s->mgr.bytes_in_buffer) {
    s->mgr.next_input_byte += skip;
    s->mgr.bytes_in_buffer -= skip;
    return;
  }
  skip -= s->mgr.bytes_in_buffer;
  s->mgr.bytes_in_buffer = 0;
  s->pos = skip > s->in->size() - s->pos ? s->in->size() : s->pos + skip;
}

// What a CMYK file's samples give: Adobe's files store them inverted.
void cmykToRgba(std::uint8_t* p, int width, bool inverted) {
  for (int i = 0; i < width; ++i, p += 4) {
    const unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    if (inverted) {
      p[0] = static_cast<std::uint8_t>(k * c / 255);
      p[1] = static_cast<std::uint8_t>(k * m / 255);
      p[2] = static_cast<std::uint8_t>(k * y / 255);
    } else {
      p[0] = static_cast<std::uint8_t>((255 - k) * (255 - c) / 255);
      p[1] = static_cast<std::uint8_t>((255 - k) * (255 - m) / 255);
      p[2] = static_cast<std::uint8_t>((255 - k) * (255 - y) / 255);
    }
    p[3] = 255;
  }
}

Status decodeScanlines(jpeg_decompress_struct& cinfo, PixelSink& sink, std::vector<std::uint8_t>& row,
                       std::vector<std::uint8_t>& out, Status& sunk) {
  jpeg_read_header(&cinfo, TRUE);
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const bool gray = cinfo.num_components == 1;
  cinfo.out_color_space = cmyk ? JCS_CMYK : gray ? JCS_GRAYSCALE : JCS_RGB;
  cinfo.buffered_image = FALSE;
  PictureShape shape;
  shape.format = "jpeg";
  shape.width = static_cast<int>(cinfo.image_width);
  shape.height = static_cast<int>(cinfo.image_height);
  shape.channels = cmyk ? 4 : 3;
  shape.whole = jpeg_has_multiple_scans(&cinfo) != 0;
  sunk = sink.start(shape);
  if (!sunk) return sunk;
  jpeg_start_decompress(&cinfo);
  const std::size_t w = cinfo.output_width;
  row.resize(w * static_cast<std::size_t>(cinfo.output_components));
  if (gray) out.resize(w * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row.data()};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) return Status::failure("cannot decode: JPEG data ends early");
    const std::uint8_t* px = row.data();
    if (cmyk) {
      cmykToRgba(row.data(), static_cast<int>(w), cinfo.saw_Adobe_marker != 0);
    } else if (gray) {
      for (std::size_t i = 0; i < w; ++i) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = row[i];
      px = out.data();
    }
    sunk = sink.row(px);
    if (!sunk) return sunk;
  }
  jpeg_finish_decompress(&cinfo);
  return Status();
}

}  // namespace

Status decodeJpeg(const ByteSource& in, PixelSink& sink) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  JpegSource src;
  jpeg_progress_mgr progress;
  std::vector<std::uint8_t> row, out;
  Status sunk, result;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  err.mgr.emit_message = jpegMessage;
  if (setjmp(err.jump) == 0) {
    jpeg_create_decompress(&cinfo);
    src.in = &in;
    src.pos = 0;
    src.failed = false;
    src.buffer.resize(kInputBytes);
    src.mgr.init_source = initSource;
    src.mgr.fill_input_buffer = fillInput;
    src.mgr.skip_input_data = skipInput;
    src.mgr.resync_to_restart = jpeg_resync_to_restart;
    src.mgr.term_source = termSource;
    src.mgr.next_input_byte = nullptr;
    src.mgr.bytes_in_buffer = 0;
    cinfo.src = &src.mgr;
    progress.progress_monitor = jpegProgress;
    cinfo.progress = &progress;
    result = decodeScanlines(cinfo, sink, row, out, sunk);
  } else {
    result = Status::failure("cannot decode: " + err.why);
  }
  jpeg_destroy_decompress(&cinfo);
  return result;
}

}  // namespace litgrid
