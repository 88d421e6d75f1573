// block_stats.h - the plain record of one block, for any number of blocks.
//
// This is what the labelling core measures and what the table, the JSON and
// the picture of the blocks are made from. The fixed record `block` (int
// fields, at most 63 of them per image) is filled from it.
//
// Coordinates: x is a column (0 at the left), y a row (0 at the top); the box
// is inclusive. Sums are exact 64-bit integers; they hold for any grid whose
// width x cells stays below 2^64.
#ifndef LITGRID_CORE_BLOCK_STATS_H
#define LITGRID_CORE_BLOCK_STATS_H

#include <cstddef>
#include <cstdint>

namespace litgrid {

struct BlockStats {
  std::int64_t id = 0;    // 1, 2, ... in scan order (top row first, left to right) of first cells
  std::int64_t size = 0;  // cells
  std::int64_t xmin = 0, xmax = 0;
  std::int64_t ymin = 0, ymax = 0;
  std::int64_t first_x = 0, first_y = 0;  // the block's first cell in scan order
  std::uint64_t col_sum = 0;  // sum of the columns of its cells
  std::uint64_t row_sum = 0;  // sum of the rows of its cells
  std::uint8_t r = 0, g = 0, b = 0;  // its colour in the picture of the blocks

  // The exact means, rounded once to double.
  double meanX() const { return static_cast<double>(col_sum) / static_cast<double>(size); }
  double meanY() const { return static_cast<double>(row_sum) / static_cast<double>(size); }
};

// Adds to w, the record of a block, the cells of part, a piece of the same
// block measured on its own (another band's): size, box and sums. w keeps
// its id, first cell and colour, which are the earlier piece's.
inline void mergeInto(BlockStats& w, const BlockStats& part) {
  w.size += part.size;
  if (part.xmin < w.xmin) w.xmin = part.xmin;
  if (part.xmax > w.xmax) w.xmax = part.xmax;
  if (part.ymin < w.ymin) w.ymin = part.ymin;
  if (part.ymax > w.ymax) w.ymax = part.ymax;
  w.col_sum += part.col_sum;
  w.row_sum += part.row_sum;
}

// Records in id order, handed over without a copy: count records from blocks,
// whose ids are first_id, first_id + 1, ... (the records' own id fields are
// not read).
struct RecordRun {
  const BlockStats* blocks = nullptr;
  std::size_t count = 0;
  std::int64_t first_id = 0;
};

}  // namespace litgrid

#endif
