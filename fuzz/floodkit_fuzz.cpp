// Holds objSize to the plain recursive fill on fuzzer-made grids: the window
// plus a spare row and column, cells tiled from the input two bits at a time
// (open, open, barrier, label), and the start, cval and starting count taken
// from the first bytes. The library runs on a 256 KiB stack; every cell, the
// counters and the number of limit lines must match.
#include <cstddef>
#include <cstdint>

#include "floodkit/floodkit.h"
#include "floodkit/tests/fill_reference.h"

namespace {

constexpr std::size_t kHeader = 7;
constexpr int kCvals[] = {1, -1, 0, 7, 0x7fffffff, -0x7fffffff - 1, 2, 3};
// Starting counts around the limit and below zero. The lowest keeps a cval 0
// fill (whose chain is 25000 - count visits long) quick.
constexpr int kSizes[] = {0, 1, 24990, 24999, 25000, 25001, -1, -52361, 12345, -20000,
                          0x7fffffff, 24000, 100, 20000, 0, -60000};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const int row = (data[0] | data[1] << 8) % (filltest::kGridRows + 4) - 2;
  const int column = (data[2] | data[3] << 8) % (filltest::kGridColumns + 4) - 2;
  const int cval = kCvals[data[4] % 8];
  filltest::Counters start;
  start.size = kSizes[data[5] % 16];
  start.xmax = (data[6] & 1) ? 300 : -1;
  start.ymin = (data[6] & 2) ? -5 : 1 << 30;

  filltest::LabelGrid grid(0);
  const std::uint8_t* cells = data + kHeader;
  const std::size_t n = size - kHeader;
  if (n > 0) {
    const int kinds[4] = {0, 0, -1, 5};
    for (std::size_t i = 0; i < grid.cells.size(); ++i) {
      const std::size_t bit = (i * 2) % (n * 8);
      grid.cells[i] = kinds[(cells[bit / 8] >> (bit % 8)) & 3];
    }
  }

  filltest::Outcome got;
  filltest::Outcome want;
  check(filltest::runFill(objSize, filltest::kSmallStack, grid, row, column, cval, start, got));
  check(filltest::runFill(filltest::recursiveObjSize, filltest::kReferenceStack, grid, row, column,
                          cval, start, want));
  check(got.counters == want.counters);
  check(got.lines == want.lines);
  check(got.onlyLimitLines);
  check(got.grid.cells == want.grid.cells);
  return 0;
}
