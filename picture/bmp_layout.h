// bmp_layout.h - the checks a BMP file passes before gdk-pixbuf's BMP decoder
// sees it, and the byte ranges it is then given. Internal to the picture module.
//
// The decoder reads several layouts wrongly or not at all; these are refused
// here with a reason in words ("truncated pixel data", ...): headers or pixel
// data cut short, pixel data inside the palette, a red channel of fewer than
// 4 bits or split in pieces, an empty colour mask, a size beyond the bound.
// Run-length pixel data is walked to its end before anything is decoded: data
// that stops before its end-of-picture marker (or before its last row) is
// refused, whatever the header's image-size field says.
#ifndef LITGRID_PICTURE_BMP_LAYOUT_H
#define LITGRID_PICTURE_BMP_LAYOUT_H

#include <cstdint>
#include <vector>

#include "common/status.h"
#include "picture/source.h"

namespace litgrid {

// The picture as its header describes it, and the two byte ranges the decoder
// is given: the headers and palette (rewritten where the decoder needs it),
// then data_bytes of pixel data from data_offset.
struct BmpLayout {
  int width = 0;
  int height = 0;  // rows; the sign of the header's value is dropped
  std::vector<unsigned char> prefix;
  std::uint64_t data_offset = 0;
  std::uint64_t data_bytes = 0;
  bool top_down = false;        // the decoder is told that the first row given is the top row
  std::uint64_t row_bytes = 0;  // one row of the pixel data, padding included; 0 when run-length compressed
};

Status planBmpLayout(const ByteSource& in, std::uint64_t max_pixels, BmpLayout& out);

// Rewrites the headers of bottom-up data without run-length compression so
// that the decoder reads it as top-down: its rows are then to be given last
// row first, and it decodes the same picture top row first. Returns false,
// changing nothing, for data already top-down or compressed.
bool makeTopDown(BmpLayout& layout);

}  // namespace litgrid

#endif
