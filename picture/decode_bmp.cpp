// BMP: the layout checked by bmp_layout, then rows decoded here. Bottom-up
// rows are read from the end of the data so that the top row comes first;
// run-length data, which is bottom-up, is put where it lands.
#include <algorithm>
#include <string>
#include <vector>

#include "picture/bmp_layout.h"
#include "picture/decoder.h"

namespace litgrid {
namespace {

// Rows are read a group at a time, about this many bytes.
constexpr std::uint64_t kReadBytes = std::uint64_t{1} << 18;

// A packed pixel's channel: shift is the position of the mask's lowest set bit, bits the length of
// the run of ones from there. Mask 0x03e0 gives shift 5 and bits 5.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0, bits = 0;
  explicit Channel(std::uint32_t m = 0) : mask(m) {
    // With no bit set, the search below would never end; bits stays 0 and the channel reads as 0.
    if (m == 0) return;
    while (((m >> shift) & 1) == 0) ++shift;
    while (shift + bits < 32 && ((m >> (shift + bits)) & 1) != 0) ++bits;
  }
  // The channel widened (or cut) to 8 bits: from 4 bits on, its bits
  // repeated below it; fewer bits (not of red, see bmp_layout.h) are
  // shifted to the top.
  std::uint8_t operator()(std::uint32_t v) const {
    const std::uint32_t c = (v & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(c >> (bits - 8));
    if (bits < 4) return static_cast<std::uint8_t>(c << (8 - bits));
    // The top bits fill the gap, so full scale stays full: of 5 bits, 31 gives 248 | 7 = 255 and
    // 16 gives 128 | 4 = 132.
    return static_cast<std::uint8_t>(c << (8 - bits) | c >> (2 * bits - 8));
  }
};

// Turns one stored row into RGB, or RGBA at 32 bits a pixel. It keeps a reference to the layout,
// which must outlive it.
class RowDecoder {
 public:
  explicit RowDecoder(const BmpLayout& l) : l_(l) {
    std::uint32_t r = l.masks[0], g = l.masks[1], b = l.masks[2];
    // The layout's colour masks count only with compression 3; otherwise 16-bit pixels are 5-5-5
    // and 32-bit ones 8-8-8. The alpha mask comes from the layout either way.
    if (l.compression != 3) {
      if (l.bpp == 16) r = 0x7c00, g = 0x03e0, b = 0x001f;
      if (l.bpp == 32) r = 0xff0000, g = 0xff00, b = 0xff;
    }
    red_ = Channel(r);
    green_ = Channel(g);
    blue_ = Channel(b);
    alpha_ = Channel(l.masks[3]);
  }
  int channels() const { return l_.bpp == 32 ? 4 : 3; }

  void decode(const unsigned char* in, std::uint8_t* out) const {
    const int w = l_.width, n = channels();
    if (l_.bpp <= 8) {
      const unsigned per_byte = 8 / l_.bpp, mask = (1u << l_.bpp) - 1;
      for (int x = 0; x < w; ++x, out += 3) {
        // The leftmost pixel lies in a byte's highest bits: at 4 bits a pixel, x = 0 shifts by 4
        // and x = 1 by 0; at 1 bit, x = 0 shifts by 7.
        const unsigned shift = 8 - l_.bpp * (1 + static_cast<unsigned>(x) % per_byte);
        const unsigned index = (in[static_cast<unsigned>(x) / per_byte] >> shift) & mask;
        // The index is not checked here: the palette must hold three bytes for every value up to
        // mask.
        std::copy_n(&l_.palette[index * 3], 3, out);
      }
      return;
    }
    for (int x = 0; x < w; ++x, out += n) {
      std::uint32_t v;
      if (l_.bpp == 24) {
        // Stored as blue, green, red; given as red, green, blue.
        out[0] = in[3 * x + 2];
        out[1] = in[3 * x + 1];
        out[2] = in[3 * x];
        continue;
      }
      if (l_.bpp == 16) {
        v = std::uint32_t{in[2 * x]} | std::uint32_t{in[2 * x + 1]} << 8;
      } else {
        // Joined lowest byte first, whatever the machine's byte order; the widening to unsigned
        // comes before the shift, so a high top byte cannot overflow an int.
        v = std::uint32_t{in[4 * x]} | std::uint32_t{in[4 * x + 1]} << 8 | std::uint32_t{in[4 * x + 2]} << 16 |
            std::uint32_t{in[4 * x + 3]} << 24;
      }
      out[0] = red_(v);
      out[1] = green_(v);
      out[2] = blue_(v);
      // Without an alpha mask the fourth byte is not read as alpha, and the pixel is opaque.
      if (n == 4) out[3] = alpha_.mask != 0 ? alpha_(v) : 255;
    }
  }

 private:
  const BmpLayout& l_;
  Channel red_, green_, blue_, alpha_;
};

Status readFailure() { return Status::failure("truncated pixel data"); }

// Gives the sink every row from the top down, through one row buffer that is overwritten each
// time. Needs row_bytes above 0, since it divides by it.
Status uncompressed(const ByteSource& in, const BmpLayout& l, PixelSink& sink) {
  RowDecoder rows(l);
  PictureShape shape;
  shape.format = "bmp";
  shape.width = l.width;
  shape.height = l.height;
  shape.channels = rows.channels();
  Status s = sink.start(shape);
  if (!s) return s;
  // At least one row a read, even when a single row is longer than kReadBytes; rows of 1024 bytes
  // go 256 at a time.
  const std::uint64_t per_read = std::max<std::uint64_t>(1, kReadBytes / l.row_bytes);
  std::vector<unsigned char> data;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(l.width) * shape.channels);
  const std::uint64_t height = static_cast<std::uint64_t>(l.height);
  for (std::uint64_t y = 0; y < height;) {
    const std::uint64_t k = std::min(per_read, height - y);
    // File rows [first, first + k): top-down rows as they lie, bottom-up
    // ones from the end.
    const std::uint64_t first = l.top_down ? y : height - y - k;
    data.resize(static_cast<std::size_t>(k * l.row_bytes));
    if (!in.readAt(l.data_offset + first * l.row_bytes, data.data(), data.size())) return readFailure();
    for (std::uint64_t i = 0; i < k; ++i) {
      // Within a bottom-up group the last row is the uppermost. With 10 rows read 4 at a time, the
      // first group is file rows 6 to 9, given as 9, 8, 7, 6; the last is rows 1 and 0.
      const std::uint64_t file_row = l.top_down ? i : k - 1 - i;
      rows.decode(data.data() + file_row * l.row_bytes, px.data());
      s = sink.row(px.data());
      if (!s) return s;
    }
    y += k;
  }
  return Status();
}

// Run-length data as the walk in bmp_layout reads it; pixels not written
// stay transparent black.
Status runLength(const ByteSource& in, const BmpLayout& l, PixelSink& sink) {
  PictureShape shape;
  shape.format = "bmp";
  shape.width = l.width;
  shape.height = l.height;
  shape.channels = 4;
  // Rows come from the bottom and moves can leave gaps, so pixels go through put, not row.
  shape.in_order = false;
  Status s = sink.start(shape);
  if (!s) return s;
  const bool rle4 = l.compression == 2;
  SourceReader bytes(in);
  bytes.seek(l.data_offset);
  const std::uint64_t end = l.data_offset + l.data_bytes;
  // A run or an absolute run holds 255 pixels at most.
  std::vector<std::uint8_t> px(4 * 255);
  auto colour = [&](unsigned index, std::uint8_t* p) {
    std::copy_n(&l.palette[index * 3], 3, p);
    p[3] = 255;
  };
  // Reads one byte, but none at or past the end of the run-length data, even if the file goes on.
  auto take = [&](int& c) { return bytes.position() < end && bytes.next(c); };
  std::int64_t x = 0, y = 0;  // y counts rows from the bottom
  const std::int64_t width = l.width, height = l.height;
  // Puts n pixels from column from on the current row, cut at the right edge. Rows are turned over
  // here: with height 5, y = 0 lands on row 4.
  auto flush = [&](std::int64_t from, const std::vector<std::uint8_t>& p, std::int64_t n) {
    if (n <= 0 || y >= height || from >= width) return Status();
    const std::int64_t m = std::min(n, width - from);
    return sink.put(static_cast<int>(height - 1 - y), static_cast<int>(from), 1, static_cast<int>(m), p.data());
  };
  while (y < height) {
    int count, value;
    if (!take(count) || !take(value)) break;
    if (count != 0) {
      // With width 10, x = 8 and a count of 5, two pixels are written and x becomes 13: a run
      // never wraps, and later ones write nothing until x is set back.
      const std::int64_t n = std::min<std::int64_t>(count, std::max<std::int64_t>(0, width - x));
      for (std::int64_t i = 0; i < n; ++i) {
        // A 4-bit run alternates two colours, the high half first: 0x12 gives 1, 2, 1, 2.
        const unsigned index = rle4 ? ((i & 1) == 0 ? value >> 4 : value & 15) : static_cast<unsigned>(value);
        colour(index, &px[4 * static_cast<std::size_t>(i)]);
      }
      s = flush(x, px, n);
      if (!s) return s;
      x += count;
      continue;
    }
    // After a zero count the second byte is a command: 0 ends the row, 1 the picture, 2 moves
    // right and up, and a larger one is the number of literal pixels that follow.
    if (value == 0) {
      x = 0;
      ++y;
    } else if (value == 1) {
      break;
    } else if (value == 2) {
      int dx, dy;
      if (!take(dx) || !take(dy)) break;
      x += dx;
      y += dy;
    } else {
      const int data = rle4 ? (value + 1) / 2 : value;
      // Literal data fills an even number of bytes: 5 pixels of 4 bits take 3 bytes, padded to 4.
      // The padding must be read too, or the next pair would start one byte early.
      const int padded = (data + 1) / 2 * 2;
      std::int64_t n = 0;
      for (int k = 0; k < padded; ++k) {
        int c;
        // Data cut short inside literal pixels is a failure, whereas running out between commands
        // just ends the picture.
        if (!take(c)) return readFailure();
        if (k >= data) continue;
        const int pixels = rle4 ? 2 : 1;
        for (int j = 0; j < pixels; ++j) {
          const std::int64_t i = static_cast<std::int64_t>(k) * pixels + j;
          // Drops the unused low half of the last byte when value is odd, and pixels past the
          // right edge; the bytes are still consumed.
          if (i >= value || x + i >= width) continue;
          const unsigned index = rle4 ? (j == 0 ? c >> 4 : c & 15) : static_cast<unsigned>(c);
          colour(index, &px[4 * static_cast<std::size_t>(i)]);
          n = i + 1;
        }
      }
      s = flush(x, px, n);
      if (!s) return s;
      x += value;
    }
  }
  if (bytes.failed()) return readFailure();
  return Status();
}

}  // namespace

Status decodeBmp(const ByteSource& in, PixelSink& sink) {
  BmpLayout layout;
  // The sink is asked about the size while the layout is planned, before any pixel is read; its
  // refusal is passed on as the message text.
  Status planned = planBmpLayout(
      in,
      [&](std::uint64_t width, std::uint64_t height, bool run_length) {
        Status s = sink.admit(width, height, run_length);
        return s ? std::string() : s.message();
      },
      layout);
  if (!planned) return planned;
  // A row_bytes of 0 selects the run-length path, which also keeps the division in uncompressed
  // valid.
  return layout.row_bytes != 0 ? uncompressed(in, layout, sink) : runLength(in, layout, sink);
}

}  // namespace litgrid
