// PNG through libpng: rows as they are inflated, interlaced passes as spans.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "picture/decoder.h"

namespace litgrid {
namespace {

constexpr char kTruncated[] = "PNG data ends before its last row or its end chunk";

struct PngContext {
  const ByteSource* in;
  std::uint64_t pos = 8;  // after the signature, which was told
  std::string why;
  std::jmp_buf jump;
};

void pngError(png_structp png, png_const_charp message) {
  PngContext* c = static_cast<PngContext*>(png_get_error_ptr(png));
  if (c->why.empty()) {
    c->why = std::strcmp(message, "Not enough image data") == 0 ? kTruncated : oneLine(message);
  }
  std::longjmp(c->jump, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  PngContext* c = static_cast<PngContext*>(png_get_io_ptr(png));
  if (c->in->size() - c->pos < n || !c->in->readAt(c->pos, out, n)) {
    c->why = c->in->size() - c->pos < n ? kTruncated : "cannot read the file";
    png_error(png, c->why.c_str());
  }
  c->pos += n;
}

// The body of the decode, apart from the jump target so that no object with
// a destructor lives between setjmp and longjmp.
Status decodeRows(png_structp png, png_infop info, const ByteSource& in, const std::uint64_t& pos, PixelSink& sink,
                  std::vector<png_byte>& row, Status& sunk) {
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  // zlib packs at most about 1032 bytes into one: a row the rest of the
  // file cannot hold even so is cut short, refused before libpng allocates
  // its row buffers from the header's word.
  const std::uint64_t raw_row = (std::uint64_t{width} * png_get_bit_depth(png, info) * png_get_channels(png, info) + 7) / 8 + 1;
  if (raw_row > 1032 * (in.size() - pos)) return Status::failure(std::string("cannot decode: ") + kTruncated);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (colour == PNG_COLOR_TYPE_PALETTE || (colour == PNG_COLOR_TYPE_GRAY && depth < 8) || trns) png_set_expand(png);
  if (depth == 16) png_set_strip_16(png);
  if (depth < 8) png_set_packing(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  PictureShape shape;
  shape.format = "png";
  shape.width = static_cast<int>(width);
  shape.height = static_cast<int>(height);
  shape.channels = png_get_channels(png, info);
  shape.in_order = interlace == PNG_INTERLACE_NONE;
  if (shape.channels != 3 && shape.channels != 4) return Status::failure("cannot decode: unexpected picture layout");
  sunk = sink.start(shape);
  if (!sunk) return sunk;
  row.resize(png_get_rowbytes(png, info));
  if (shape.in_order) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, row.data(), nullptr);
      sunk = sink.row(row.data());
      if (!sunk) return sunk;
    }
  } else {
    // Without interlace handling libpng gives each pass's rows as they are
    // stored, passes of no pixels left out.
    for (int pass = 0; pass < 7; ++pass) {
      const png_uint_32 cols = PNG_PASS_COLS(width, pass), rows = PNG_PASS_ROWS(height, pass);
      if (cols == 0 || rows == 0) continue;
      for (png_uint_32 r = 0; r < rows; ++r) {
        png_read_row(png, row.data(), nullptr);
        const png_uint_32 y = PNG_PASS_START_ROW(pass) + r * (png_uint_32{1} << PNG_PASS_ROW_SHIFT(pass));
        sunk = sink.put(static_cast<int>(y), static_cast<int>(PNG_PASS_START_COL(pass)),
                        1 << PNG_PASS_COL_SHIFT(pass), static_cast<int>(cols), row.data());
        if (!sunk) return sunk;
      }
    }
  }
  png_read_end(png, nullptr);
  return Status();
}

}  // namespace

Status decodePng(const ByteSource& in, PixelSink& sink) {
  PngContext c;
  c.in = &in;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c, pngError, pngWarning);
  if (png == nullptr) return Status::failure("out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return Status::failure("out of memory");
  }
  std::vector<png_byte> row;
  Status sunk, result;
  if (setjmp(c.jump) == 0) {
    png_set_read_fn(png, &c, pngRead);
    png_set_sig_bytes(png, 8);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    result = decodeRows(png, info, in, c.pos, sink, row, sunk);
  } else {
    result = Status::failure("cannot decode: " + c.why);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return result;
}

}  // namespace litgrid
