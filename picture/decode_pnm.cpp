// PNM (P1 to P6): the header, then samples row by row, plain text or binary.
#include <algorithm>
#include <vector>

#include "picture/decoder.h"

namespace litgrid {
namespace {

constexpr char kTruncated[] = "cannot decode: PNM data ends before its last row";

bool blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next number of the header or of plain-text samples, past blanks and
// comments; false if none. The blank after it is taken, as the format says.
bool number(SourceReader& in, std::uint64_t& v) {
  int c;
  do {
    if (!in.next(c)) return false;
    if (c == '#') {
      while (c != '\n' && c != '\r') {
        if (!in.next(c)) return false;
      }
    }
  } while (blank(c) || c == '#');
  if (c < '0' || c > '9') return false;
  v = 0;
  while (c >= '0' && c <= '9') {
    if (v < (std::uint64_t{1} << 40)) v = v * 10 + static_cast<unsigned>(c - '0');
    if (!in.next(c)) return true;
  }
  return true;
}

// A P1 digit, past blanks and comments.
bool bitDigit(SourceReader& in, int& bit) {
  int c;
  for (;;) {
    if (!in.next(c)) return false;
    if (c == '#') {
      while (c != '\n' && c != '\r') {
        if (!in.next(c)) return false;
      }
      continue;
    }
    if (c == '0' || c == '1') {
      bit = c - '0';
      return true;
    }
    if (!blank(c)) return false;
  }
}

}  // namespace

Status decodePnm(const ByteSource& in, PixelSink& sink) {
  SourceReader bytes(in);
  int p = 0, kind = 0;
  if (!bytes.next(p) || !bytes.next(kind)) return Status::failure(kTruncated);
  std::uint64_t width = 0, height = 0, maxval = 1;
  if (!number(bytes, width) || !number(bytes, height)) return Status::failure(kTruncated);
  if (width == 0 || height == 0) return Status::failure("cannot decode: PNM picture of no pixels");
  Status s = sink.admit(width, height, false);
  if (!s) return s;
  if (width > 0x7fffffff || height > 0x7fffffff) return Status::failure("cannot decode: PNM picture too large");
  if (kind != '1' && kind != '4' && !number(bytes, maxval)) return Status::failure(kTruncated);
  if (maxval == 0 || maxval > 65535) return Status::failure("cannot decode: PNM maximum value out of range");
  const bool colour = kind == '3' || kind == '6';
  PictureShape shape;
  shape.format = "pnm";
  shape.width = static_cast<int>(width);
  shape.height = static_cast<int>(height);
  shape.channels = 3;
  s = sink.start(shape);
  if (!s) return s;
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t samples = w * (colour ? 3 : 1);
  const std::size_t sample_bytes = maxval > 255 ? 2 : 1;
  // A row takes at least this many bytes of the file (a digit a sample in
  // plain text): a header claiming rows the data cannot hold allocates
  // nothing for them.
  const std::uint64_t row_least = kind == '4' ? (w + 7) / 8 : kind == '1' ? w : samples * (kind >= '4' ? sample_bytes : 1);
  if (in.size() - bytes.position() < row_least) return Status::failure(kTruncated);
  std::vector<std::uint8_t> px(w * 3), raw(kind == '4' ? (w + 7) / 8 : samples * sample_bytes);
  std::vector<std::uint8_t> scale;
  if (maxval <= 255) {
    scale.resize(static_cast<std::size_t>(maxval) + 1);
    for (std::uint64_t v = 0; v <= maxval; ++v) scale[v] = static_cast<std::uint8_t>(v * 255 / maxval);
  }
  auto scaled = [&](std::uint64_t v) {
    if (v > maxval) v = maxval;
    return maxval <= 255 ? scale[v] : static_cast<std::uint8_t>(v * 255 / maxval);
  };
  for (std::uint64_t y = 0; y < height; ++y) {
    if (kind == '4') {
      if (bytes.read(raw.data(), raw.size()) != raw.size()) return Status::failure(kTruncated);
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint8_t v = (raw[x / 8] >> (7 - x % 8) & 1) != 0 ? 0 : 255;
        px[3 * x] = px[3 * x + 1] = px[3 * x + 2] = v;
      }
    } else if (kind == '1') {
      for (std::size_t x = 0; x < w; ++x) {
        int bit = 0;
        if (!bitDigit(bytes, bit)) return Status::failure(kTruncated);
        px[3 * x] = px[3 * x + 1] = px[3 * x + 2] = bit != 0 ? 0 : 255;
      }
    } else {
      std::uint8_t* out = colour ? px.data() : raw.data();
      if (kind >= '4') {
        if (bytes.read(raw.data(), raw.size()) != raw.size()) return Status::failure(kTruncated);
        for (std::size_t i = 0; i < samples; ++i) {
          const std::uint64_t v = sample_bytes == 2 ? std::uint64_t{raw[2 * i]} << 8 | raw[2 * i + 1] : raw[i];
          // Binary samples of the full 16-bit range keep their high byte.
          out[i] = maxval == 65535 ? static_cast<std::uint8_t>(v >> 8) : scaled(v);
        }
      } else {
        for (std::size_t i = 0; i < samples; ++i) {
          std::uint64_t v = 0;
          if (!number(bytes, v)) return Status::failure(kTruncated);
          out[i] = scaled(v);
        }
      }
      if (!colour) {
        for (std::size_t x = w; x-- > 0;) px[3 * x] = px[3 * x + 1] = px[3 * x + 2] = raw[x];
      }
    }
    s = sink.row(px.data());
    if (!s) return s;
  }
  return Status();
}

}  // namespace litgrid
