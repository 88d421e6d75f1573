// block_picture.h - an RGB picture of the blocks of a labelled grid.
//
// Contract:
//  - labels as in block_colours.h: width x height cells, rows first, 0 unlit,
//    else the id of the block (1..count); blocks[k] is the record of id k + 1
//    and carries the colour its cells get (colourBlocks() sets it).
//  - The picture is 3 bytes a pixel (r, g, b), rows first, top row first,
//    pixel (px, py) at rgb[3 * (py * picture width + px)].
//  - Size: one pixel a cell while the longer side is at most max_side pixels.
//    Beyond, an overview: scale = ceil(max(width, height) / max_side) cells a
//    pixel side, the picture ceil(width / scale) x ceil(height / scale), each
//    pixel showing the first lit cell of its scale x scale square in scan
//    order (unlit when none is lit). max_side 0 means kDefaultMaxSide (a
//    negative one is refused; pictureSize() takes it as 0): up to
//    16384 pixels a side (at most 768 MiB of pixels) stays one pixel a cell,
//    and any larger grid gets the overview that fits 16384 without being
//    asked for.
//  - Unlit pixels are kUnlitColour. With boxes, each block's inclusive box is
//    outlined in its own colour, drawn after every block's cells (in id
//    order). Last, each block's truncated centroid (centroid.h) is marked with
//    a cross: the centre and 2 pixels on each of its four sides, white on a
//    dark block colour and black on a light one, clipped at the picture's
//    edges. Boxes and crosses sit at the cell's pixel: (x / scale, y / scale).
//  - With a source (the picture the grid came from), the blocks are drawn
//    over it as a label overlay: an unlit pixel is the source's, dimmed to
//    two fifths; a block's pixel three quarters its colour, one quarter the
//    source's. source(y, row, channels) gives the source's row of cell row
//    y (channels set to 3 or 4 bytes a pixel), read at each pixel's first
//    cell: it is asked for the first cell row of each pixel row, top to
//    bottom (the rows of the multiples of scale), and only the pixels of
//    the multiples of scale in it are read. Its failure stops the
//    rendering and is its outcome.
//  - The picture is rendered row by row (one pixel row from scale rows of
//    cells) straight from the labels and handed to row() top row first:
//    memory is one row and the marks of the blocks. The vector form keeps
//    every row.
//  - Failures come back as a Status: a shown label beyond count (one hidden
//    under the first lit cell of its square is not looked at), a record whose id
//    is not its place, a picture too large for memory. rgb is then empty.
//    An empty grid gives an empty 0 x 0 picture.
#ifndef LITGRID_SINKS_BLOCK_PICTURE_H
#define LITGRID_SINKS_BLOCK_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/block_stats.h"
#include "common/status.h"

namespace litgrid {

constexpr std::int64_t kDefaultMaxSide = 16384;

struct PictureSize {
  std::int64_t width = 0, height = 0;  // pixels
  std::int64_t scale = 1;              // cells a pixel side
};

// The size of the picture of a width x height grid (max_side 0: the default).
PictureSize pictureSize(std::int64_t width, std::int64_t height, std::int64_t max_side);

struct PictureOptions {
  std::int64_t max_side = 0;  // pixels on the longer side at most; 0: kDefaultMaxSide
  bool boxes = false;         // outline each block's box
  // none: plain
  std::function<Status(std::int64_t y, const std::uint8_t*& row, int& channels)> source;
};

// Tells start() the size, then row() each row of 3 * width bytes; a failure
// of either stops the rendering and is its outcome. An empty grid gives
// start() a 0 x 0 size and no row.
Status renderBlockPicture(const std::uint32_t* labels, std::int64_t width, std::int64_t height,
                          const BlockStats* blocks, std::size_t count, const PictureOptions& options,
                          const std::function<Status(const PictureSize&)>& start,
                          const std::function<Status(const std::uint8_t* rgb)>& row);

Status renderBlockPicture(const std::uint32_t* labels, std::int64_t width, std::int64_t height,
                          const BlockStats* blocks, std::size_t count,
                          const PictureOptions& options, std::vector<std::uint8_t>& rgb,
                          PictureSize& size);

}  // namespace litgrid

#endif
