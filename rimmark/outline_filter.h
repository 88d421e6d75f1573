// outline_filter.h - the centroid of a grid's lit cells and the outline grid:
// each interior cell recomputed from the lit cells of its 3 x 3 neighbourhood,
// the centroid cell marked "X".
//
// Contract:
//  - Cells are addressed as (column, row) from the top left; the grid is
//    width * height bytes, row after row, and only '1' is lit. The caller owns
//    the grid; nothing here keeps a pointer to it after returning.
//  - Centroid: the mean column and mean row of the lit cells, each the exact
//    quotient of 64-bit sums rounded once to float. A grid without lit cells
//    gives NaN with its sign bit set (printed "-nan"), the value 0 / 0 takes
//    on x86-64, fixed here so that every machine prints the same.
//  - Outline: border cells (row 0, row height - 1, column 0, column width - 1)
//    are copied as stored; an interior cell becomes "1" when 3 to 6 of its nine
//    cells are lit and "0" otherwise, and the centroid cell becomes "X" when it
//    is interior. Grids under 3 cells wide or high are all border.
//  - Rows can be computed in bands, each band on its own (it reads one row
//    above and one below it): the bytes are the same however the rows are cut.
//  - Memory: two lines of width bytes besides the grid (and the band's rows). Each 3 x 3 count is
//    the sum of three column counts, and the column counts are carried from
//    one row to the next (add the row entering, drop the row leaving), so a
//    cell costs a few word operations instead of nine reads.
#ifndef LITGRID_RIMMARK_OUTLINE_FILTER_H
#define LITGRID_RIMMARK_OUTLINE_FILTER_H

#include <cstddef>
#include <cstdint>
#include <functional>

namespace litgrid {

struct Centroid {
  float x = 0.0f;  // mean column
  float y = 0.0f;  // mean row
};

// The interior cell that holds the centroid, if there is one.
struct MarkCell {
  bool present = false;
  std::size_t x = 0;
  std::size_t y = 0;
};

// numerator / denominator rounded to the nearest float (ties to even), exactly:
// no intermediate rounding. denominator must not be 0.
float roundedQuotient(std::uint64_t numerator, std::uint64_t denominator);

Centroid centroidOf(std::uint64_t lit_count, std::uint64_t column_sum, std::uint64_t row_sum);

// The cell in column trunc(x) and row trunc(y) when that cell is an interior
// cell of a width x height grid; none for a NaN centroid or a border cell.
MarkCell markCell(const Centroid& centroid, std::size_t width, std::size_t height);

// Receives one outline row: width cells and a line feed. Returns false to stop.
using RowSink = std::function<bool(const char* row, std::size_t n)>;

// Writes outline rows y0 .. y1 - 1 (y1 <= height), each width cells and a
// line feed, to out: (y1 - y0) * (width + 1) bytes. rows holds the grid's
// rows from row first on (first <= y0 - 1 when y0 > 0), up to row y1 when
// there is one. Throws std::bad_alloc when its line of column counts cannot
// be had.
void filterOutlineRows(const char* rows, std::size_t first, std::size_t width, std::size_t height,
                       const MarkCell& mark, std::size_t y0, std::size_t y1, char* out);

// Computes the outline rows, row 0 first, and hands each to sink as soon as it
// is done. Returns false when sink stopped it.
bool filterOutline(const char* cells, std::size_t width, std::size_t height, const MarkCell& mark,
                   const RowSink& sink);

}  // namespace litgrid

#endif
