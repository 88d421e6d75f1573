// The bounded object fill. The fill is described as a recursion in which each
// step to a neighbour is a nested call; here that recursion runs on a work list
// of frames so that the caller's stack depth never matters, while every cell is
// read, labelled and counted at the same moment as in the recursive form, and
// the limit line is written by exactly the same visits.
#include "floodkit/floodkit.h"

using litgrid::kFillColumns;
using litgrid::kFillLimit;
using litgrid::kFillLimitLine;
using litgrid::kFillRows;

#include <cstdint>
#include <iostream>

namespace {

constexpr int kWindowCells = kFillRows * kFillColumns;

// Neighbour order of every frame: next row, next column, previous row,
// previous column.
constexpr int kNeighbours = 4;
constexpr int kStepRow[kNeighbours] = {1, 0, -1, 0};
constexpr int kStepColumn[kNeighbours] = {0, 1, 0, -1};

bool inWindow(int row, int column) {
  return row >= 0 && column >= 0 && row < kFillRows && column < kFillColumns;
}

void writeLimitLine() { std::cout << kFillLimitLine << std::endl; }

// The part of a visit after the cell was found holding 0.
void label(int x, int y, int cval, int& size, int& xmax, int& xmin, int& ymax, int& ymin,
           int** image) {
  image[x][y] = cval;
  size += 1;
  if (x > xmax) xmax = x;
  if (y > ymax) ymax = y;
  if (x < xmin) xmin = x;
  if (y < ymin) ymin = y;
}

// The frames of the pending visits. A frame is its cell and the next neighbour
// it will look at; only the step that led into each frame is stored (2 bits),
// because the parent's cell is the child's cell minus that step and the
// parent resumes at the neighbour after it. With a non-zero label every frame
// holds a freshly labelled cell of the window, so the depth stays below
// kWindowCells whatever the starting count.
class StepStack {
 public:
  bool empty() const { return depth_ == 0; }
  bool full() const { return depth_ == kWindowCells; }
  void push(int step) {
    std::uint8_t& byte = bits_[depth_ / 4];
    int shift = (depth_ % 4) * 2;
    byte = static_cast<std::uint8_t>((byte & ~(3u << shift)) | (static_cast<unsigned>(step) << shift));
    ++depth_;
  }
  int pop() {
    --depth_;
    return (bits_[depth_ / 4] >> ((depth_ % 4) * 2)) & 3;
  }

 private:
  std::uint8_t bits_[(kWindowCells + 3) / 4];
  int depth_ = 0;
};

// cval != 0: every labelled cell stops holding 0, so a cell is entered once.
void fillLabelled(int x, int y, int cval, int& size, int& xmax, int& xmin, int& ymax, int& ymin,
                  int** image) {
  StepStack stack;
  label(x, y, cval, size, xmax, xmin, ymax, ymin, image);
  int next = 0;
  for (;;) {
    while (next < kNeighbours) {
      const int step = next++;
      const int nx = x + kStepRow[step];
      const int ny = y + kStepColumn[step];
      if (!inWindow(nx, ny) || image[nx][ny] != 0) continue;
      // A visit: the nested call tests the limit first; the window and the
      // cell it would test next were just checked here.
      if (size >= kFillLimit) {
        writeLimitLine();
        continue;
      }
      if (stack.full()) return;  // cannot happen: each frame holds its own window cell
      stack.push(step);
      x = nx;
      y = ny;
      label(x, y, cval, size, xmax, xmin, ymax, ymin, image);
      next = 0;
    }
    if (stack.empty()) return;
    const int step = stack.pop();
    x -= kStepRow[step];
    y -= kStepColumn[step];
    next = step + 1;
  }
}

// cval == 0: the grid never changes, so every visit below the limit finds its
// cell still holding 0 and goes on into the first neighbour holding 0 (the cell
// it came from is one). The recursion is thus one chain of labelling visits
// that ends only at the limit, after which each frame of the chain visits its
// remaining zero neighbours, each such visit writing the limit line. Walking
// the chain and counting gives the same cells, count, bounds and lines without
// keeping the chain, whose length 25000 - size has no bound of its own.
void fillUnlabelled(int x, int y, int& size, int& xmax, int& xmin, int& ymax, int& ymin,
                    int** image) {
  std::uint64_t lines = 0;
  label(x, y, 0, size, xmax, xmin, ymax, ymin, image);
  for (;;) {
    int zeros = 0;
    int firstRow = 0;
    int firstColumn = 0;
    for (int step = 0; step < kNeighbours; ++step) {
      const int nx = x + kStepRow[step];
      const int ny = y + kStepColumn[step];
      if (!inWindow(nx, ny) || image[nx][ny] != 0) continue;
      if (zeros++ == 0) {
        firstRow = nx;
        firstColumn = ny;
      }
    }
    if (zeros == 0) break;  // a lone cell: only possible at the start
    lines += static_cast<std::uint64_t>(zeros - 1);
    if (size >= kFillLimit) {
      ++lines;  // the visit of the first neighbour meets the limit
      break;
    }
    x = firstRow;
    y = firstColumn;
    label(x, y, 0, size, xmax, xmin, ymax, ymin, image);
  }
  for (; lines > 0; --lines) writeLimitLine();
}

}  // namespace

void objSize(int x, int y, int cval, int& size, int& xmax, int& xmin, int& ymax, int& ymin,
             int** image) {
  // A count above the limit is treated as one at the limit rather than as
  // licence to label without bound.
  if (size >= kFillLimit) {
    writeLimitLine();
    return;
  }
  if (!inWindow(x, y) || image[x][y] != 0) return;
  if (cval == 0) {
    fillUnlabelled(x, y, size, xmax, xmin, ymax, ymin, image);
  } else {
    fillLabelled(x, y, cval, size, xmax, xmin, ymax, ymin, image);
  }
}
