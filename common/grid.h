// grid.h - the one grid type of the toolkit: width x height cells of one byte.
//
// Contract:
//  - Cells lie row after row in one owned buffer: cell (x, y), column x from
//    the left and row y from the top, is row(y)[x]. row(y) is valid for
//    0 <= y < height(); nothing is bounds-checked.
//  - The buffer starts on a 64-byte boundary (large reads and vector loops run
//    markedly faster so) and large grids are offered to the kernel for huge
//    pages.
//  - allocate() never throws: a size that overflows or memory that cannot be
//    had is a failure Status, and the grid is left empty.
//  - reserve() and setHeight() let a reader grow a grid as its rows arrive
//    without knowing how many will: they keep the cells held, never throw, and
//    on failure leave the grid as it was.
//  - A grid is moved, never copied (a copy of a large grid is always a mistake).
#ifndef LITGRID_COMMON_GRID_H
#define LITGRID_COMMON_GRID_H

#include <cstddef>

#include "common/status.h"

namespace litgrid {

class Grid {
 public:
  Grid() = default;
  ~Grid();
  Grid(Grid&& other) noexcept;
  Grid& operator=(Grid&& other) noexcept;
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  // Replaces the cells by width x height cells, each holding fill.
  Status allocate(std::size_t width, std::size_t height, char fill);
  // Releases the cells; the grid becomes 0 x 0.
  void clear();
  // Makes room for at least `cells` cells, keeping every cell of the old room;
  // width and height stay. Cells never written hold nothing defined.
  Status reserve(std::size_t cells);
  // Makes the grid `height` rows high, keeping the rows it keeps; new rows
  // hold fill. Shrinking keeps the memory (capacity() stays).
  Status setHeight(std::size_t height, char fill);
  // Same, but new rows hold whatever was written there through data() after
  // reserve(): for a reader that fills the rows before it counts them.
  Status setHeight(std::size_t height);
  // Cells the buffer holds room for.
  std::size_t capacity() const { return capacity_; }

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t cells() const { return width_ * height_; }
  bool empty() const { return cells() == 0; }

  char* data() { return data_; }
  const char* data() const { return data_; }
  char* row(std::size_t y) { return data_ + y * width_; }
  const char* row(std::size_t y) const { return data_ + y * width_; }

 private:
  char* data_ = nullptr;
  std::size_t width_ = 0;
  std::size_t height_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace litgrid

#endif
