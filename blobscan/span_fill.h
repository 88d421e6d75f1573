// span_fill.h - fills one 4-connected group of '1' cells of a character grid,
// one row span at a time, in bounded memory. Internal to blobscan (not
// installed); class image fills its blocks with it.
//
// Coordinates: grid[row][column]; every row must hold width cells.
// The fill claims a whole run of '1' cells of a row at once (writes the tag over
// it) and keeps a work list of row spans still to look at. The work list never
// holds more than max_pending spans: a span that does not fit is dropped, and
// once the list is empty the block's bounding box is rescanned for '1' cells
// beside a cell of the tag, which are exactly the dropped ones' cells. Results
// are those of a recursive fill for any max_pending of at least 1.
#ifndef LITGRID_BLOBSCAN_SPAN_FILL_H
#define LITGRID_BLOBSCAN_SPAN_FILL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace litgrid {

// Row `row` is to be scanned over columns left..right because row `from`, one
// above or below, was claimed over at least those columns.
struct Span {
  int row;
  int left;
  int right;
  int from;
};

struct FillStats {
  std::int64_t size = 0;     // cells claimed
  std::int64_t row_sum = 0;  // sum of the claimed cells' rows
  std::int64_t col_sum = 0;  // sum of their columns
  int xmin = 0, xmax = 0;    // columns, inclusive (valid when size > 0)
  int ymin = 0, ymax = 0;    // rows, inclusive
};

// Claims the group holding the cell at (row, col), which must hold '1', by
// writing tag (which must not be '1') into every cell of it. work is scratch
// storage the caller may reuse between calls; it is empty on return.
FillStats fillBlock(std::vector<std::vector<char>>& grid, int width, int height, int row, int col,
                    char tag, std::vector<Span>& work, std::size_t max_pending);

}  // namespace litgrid

#endif
