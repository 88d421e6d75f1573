// bmp_layout.h - the checks a BMP file passes before its pixels are decoded,
// and the layout they are decoded from. Internal to the picture module.
//
// Layouts that have no one sure reading are refused here with a reason in
// words ("truncated pixel data", ...): headers or pixel
// data cut short, pixel data inside the palette, a red channel of fewer than
// 4 bits or split in pieces, an empty colour mask, a size beyond the bound.
// Run-length pixel data is walked to its end before anything is decoded: data
// that stops before its end-of-picture marker (or before its last row) is
// refused, whatever the header's image-size field says.
#ifndef LITGRID_PICTURE_BMP_LAYOUT_H
#define LITGRID_PICTURE_BMP_LAYOUT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/status.h"
#include "picture/source.h"

namespace litgrid {

// The picture as its header describes it: the headers and palette (prefix),
// then data_bytes of pixel data from data_offset.
struct BmpLayout {
  int width = 0;
  int height = 0;  // rows; the sign of the header's value is dropped
  std::vector<unsigned char> prefix;
  std::uint64_t data_offset = 0;
  std::uint64_t data_bytes = 0;
  bool top_down = false;        // the first row of the data is the top row
  std::uint64_t row_bytes = 0;  // one row of the pixel data, padding included; 0 when run-length compressed
  unsigned bpp = 0;
  std::uint32_t compression = 0;  // 0 none, 1 RLE8, 2 RLE4, 3 bit fields
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha of bit-field data (alpha 0: none)
  std::vector<std::uint8_t> palette;  // red, green, blue of each entry, 2^bpp entries (unused ones black)
};

// Told the size from the header, before the rest is checked, and whether
// the data is run-length compressed; a reason to refuse it, or "".
using BmpSizeCheck = std::function<std::string(std::uint64_t width, std::uint64_t height, bool run_length)>;

Status planBmpLayout(const ByteSource& in, const BmpSizeCheck& check, BmpLayout& out);


}  // namespace litgrid

#endif
