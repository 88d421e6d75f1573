// fill_reference.h - what the tests and the fuzz harness hold objSize to.
//
// recursiveObjSize is the fill as a plain recursion, one nested call per visit,
// written from the description rather than from the library's work list. It
// needs a deep stack (one frame per labelled cell), so run it through
// runWithStack with kReferenceStack. LabelGrid is a window-sized grid with one
// spare row and column beyond the window, to show that the fill leaves them
// alone. CoutLines counts the lines written to std::cout while it lives.
#ifndef LITGRID_FLOODKIT_TESTS_FILL_REFERENCE_H
#define LITGRID_FLOODKIT_TESTS_FILL_REFERENCE_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "floodkit/floodkit.h"

using litgrid::kFillColumns;
using litgrid::kFillLimit;
using litgrid::kFillLimitLine;
using litgrid::kFillRows;

namespace filltest {

inline void recursiveObjSize(int x, int y, int cval, int& size, int& xmax, int& xmin, int& ymax,
                             int& ymin, int** image) {
  if (size >= kFillLimit) {
    std::cout << kFillLimitLine << std::endl;
    return;
  }
  if (x < 0 || y < 0 || x > kFillRows - 1 || y > kFillColumns - 1) return;
  if (image[x][y] != 0) return;
  image[x][y] = cval;
  size += 1;
  if (x > xmax) xmax = x;
  if (y > ymax) ymax = y;
  if (x < xmin) xmin = x;
  if (y < ymin) ymin = y;
  if (x + 1 <= kFillRows - 1 && image[x + 1][y] == 0)
    recursiveObjSize(x + 1, y, cval, size, xmax, xmin, ymax, ymin, image);
  if (y + 1 <= kFillColumns - 1 && image[x][y + 1] == 0)
    recursiveObjSize(x, y + 1, cval, size, xmax, xmin, ymax, ymin, image);
  if (x - 1 >= 0 && image[x - 1][y] == 0)
    recursiveObjSize(x - 1, y, cval, size, xmax, xmin, ymax, ymin, image);
  if (y - 1 >= 0 && image[x][y - 1] == 0)
    recursiveObjSize(x, y - 1, cval, size, xmax, xmin, ymax, ymin, image);
}

// Rows and columns of a test grid: the window plus one beyond it each way.
constexpr int kGridRows = kFillRows + 1;
constexpr int kGridColumns = kFillColumns + 1;

struct LabelGrid {
  std::vector<int> cells;
  std::vector<int*> rows;

  explicit LabelGrid(int fill = 0) : cells(std::size_t{kGridRows} * kGridColumns, fill) { bind(); }
  LabelGrid(const LabelGrid& other) : cells(other.cells) { bind(); }
  LabelGrid& operator=(const LabelGrid& other) {
    cells = other.cells;
    bind();
    return *this;
  }
  void bind() {
    rows.resize(kGridRows);
    for (int r = 0; r < kGridRows; ++r) rows[r] = cells.data() + std::size_t{kGridColumns} * r;
  }
  int** data() { return rows.data(); }
  int& at(int row, int column) { return rows[row][column]; }
};

// The five counters of one fill.
struct Counters {
  int size = 0;
  int xmax = -1;
  int xmin = 1 << 30;
  int ymax = -1;
  int ymin = 1 << 30;
  bool operator==(const Counters& o) const {
    return size == o.size && xmax == o.xmax && xmin == o.xmin && ymax == o.ymax && ymin == o.ymin;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{size " << c.size << ", rows " << c.xmin << ".." << c.xmax << ", columns " << c.ymin
            << ".." << c.ymax << "}";
}

// Counts the lines sent to std::cout and checks that each is the limit line,
// so that a fill writing hundreds of thousands of them costs no memory.
class CoutLines : public std::streambuf {
 public:
  CoutLines() : saved_(std::cout.rdbuf(this)) {}
  ~CoutLines() override { std::cout.rdbuf(saved_); }
  CoutLines(const CoutLines&) = delete;
  CoutLines& operator=(const CoutLines&) = delete;
  std::uint64_t lines() const { return lines_; }
  // True when every line written so far was the limit line.
  bool onlyLimitLines() const { return onlyLimit_ && column_ == 0; }

 protected:
  // The limit line arrives as one piece; take it whole rather than a
  // character at a time, since a fill may write it hundreds of thousands of times.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::size_t length = std::char_traits<char>::length(kFillLimitLine);
    if (column_ == 0 && static_cast<std::size_t>(n) == length &&
        std::char_traits<char>::compare(s, kFillLimitLine, length) == 0) {
      column_ = length;
      return n;
    }
    for (std::streamsize i = 0; i < n; ++i) put(s[i]);
    return n;
  }
  int_type overflow(int_type ch) override {
    if (ch == traits_type::eof()) return traits_type::not_eof(ch);
    put(traits_type::to_char_type(ch));
    return ch;
  }

 private:
  void put(char c) {
    const std::size_t length = std::char_traits<char>::length(kFillLimitLine);
    if (c == '\n') {
      if (column_ != length) onlyLimit_ = false;
      column_ = 0;
      ++lines_;
    } else {
      if (column_ >= length || kFillLimitLine[column_] != c) onlyLimit_ = false;
      ++column_;
    }
  }

  std::streambuf* saved_;
  std::uint64_t lines_ = 0;
  std::size_t column_ = 0;
  bool onlyLimit_ = true;
};

// Stacks for running a fill off the main thread: the library's fill must work
// on the small one; the recursive reference needs the large one (reserved
// address space, touched only as deep as the recursion goes).
constexpr std::size_t kSmallStack = 256 * 1024;
constexpr std::size_t kReferenceStack = std::size_t{256} << 20;

// Runs body on a new thread with the given stack size and waits for it.
// Returns false when the thread could not be started.
inline bool runWithStack(std::size_t stackBytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stackBytes) == 0;
  pthread_t thread;
  auto start = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ok = ok && pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&body)) == 0;
  pthread_attr_destroy(&attr);
  if (ok) ok = pthread_join(thread, nullptr) == 0;
  return ok;
}

// What one fill left behind.
struct Outcome {
  LabelGrid grid;
  Counters counters;
  std::uint64_t lines = 0;
  bool onlyLimitLines = true;
};

using FillFunction = void (*)(int, int, int, int&, int&, int&, int&, int&, int**);

// Runs fill once from (row, column) on a copy of grid, on a thread with the
// given stack, and records the grid, the counters and the limit lines.
inline bool runFill(FillFunction fill, std::size_t stackBytes, const LabelGrid& grid, int row,
                    int column, int cval, const Counters& start, Outcome& out) {
  out.grid = grid;
  out.counters = start;
  CoutLines capture;
  const bool ran = runWithStack(stackBytes, [&] {
    Counters& c = out.counters;
    fill(row, column, cval, c.size, c.xmax, c.xmin, c.ymax, c.ymin, out.grid.data());
  });
  out.lines = capture.lines();
  out.onlyLimitLines = capture.onlyLimitLines();
  return ran;
}

}  // namespace filltest

#endif
