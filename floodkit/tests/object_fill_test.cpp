/*
 * Tests objSize, which labels the side-connected region of zeros around a start cell, adds to a
 * running size and widens running bounds until the count reaches kFillLimit. Many tests go through
 * expectSameAsReference, which holds the library to a recursive fill run from the same input. The
 * edge case table adds answers worked out by hand, so a mistake shared by both fills would still
 * show. Random grids and whole labelling scans then widen the range of inputs. The counters go in
 * as well as out: a fill continues from the values it is given.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "floodkit/floodkit.h"

using litgrid::kFillColumns;
using litgrid::kFillLimit;
using litgrid::kFillLimitLine;
using litgrid::kFillRows;
#include "floodkit/tests/fill_reference.h"
#include "tests/scenes.h"

namespace {

using filltest::Counters;
using filltest::kGridColumns;
using filltest::kGridRows;
using filltest::LabelGrid;
using filltest::Outcome;

// Runs the library's fill on a 256 KiB stack and the recursive reference on a
// deep one, from the same grid and counters, and expects identical results:
// every cell (also those beyond the window), the counters and the number of
// limit lines.
Outcome expectSameAsReference(const LabelGrid& grid, int row, int column, int cval,
                              const Counters& start, const std::string& name) {
  Outcome got;
  Outcome want;
  EXPECT_TRUE(filltest::runFill(objSize, filltest::kSmallStack, grid, row, column, cval, start, got))
      << name;
  EXPECT_TRUE(filltest::runFill(filltest::recursiveObjSize, filltest::kReferenceStack, grid, row,
                                column, cval, start, want))
      << name;
  EXPECT_EQ(got.counters, want.counters) << name;
  EXPECT_EQ(got.lines, want.lines) << name;
  EXPECT_TRUE(got.onlyLimitLines) << name << ": standard output holds other text";
  // A wrong fill can differ in thousands of cells, so the test reports one total instead of a
  // failure for each.
  if (got.grid.cells != want.grid.cells) {
    int differing = 0;
    for (std::size_t i = 0; i < got.grid.cells.size(); ++i) {
      if (got.grid.cells[i] != want.grid.cells[i]) ++differing;
    }
    ADD_FAILURE() << name << ": " << differing << " cells differ from the recursive fill";
  }
  return got;
}

// Cells of the window holding value.
int countCells(LabelGrid grid, int value) {
  int n = 0;
  // The loops stop at the window, so open cells in the spare row and column are not counted.
  for (int r = 0; r < kFillRows; ++r) {
    for (int c = 0; c < kFillColumns; ++c) n += grid.at(r, c) == value;
  }
  return n;
}

// A grid of barriers with the first n window cells, in row-major order, open.
LabelGrid firstCellsOpen(int n) {
  LabelGrid g(-1);
  // Row-major position to cell: with 321 columns, i = 320 is (0, 320) and i = 321 is (1, 0).
  for (int i = 0; i < n; ++i) g.at(i / kFillColumns, i % kFillColumns) = 0;
  return g;
}

// One path through the whole window: even rows open, odd rows open only at
// alternating ends, so that the fill runs as deep as a region can make it.
LabelGrid serpentine() {
  LabelGrid g(-1);
  // The scene hands over x, the column, before y, the row, while at() takes the row first; hence
  // the swap.
  scenes::serpentine([&g](std::int64_t x, std::int64_t y) { g.at(static_cast<int>(y), static_cast<int>(x)) = 0; },
                     0, 0, kFillColumns, kFillRows);
  return g;
}

// Only the count is preset; the bounds keep their defaults, which the first labelled cell
// replaces.
Counters counting(int size) {
  Counters c;
  c.size = size;
  return c;
}

// In these counters x follows rows and y follows columns: cell (20, 30) alone gives xmax = xmin =
// 20 and ymax = ymin = 30. Mind the order too, with each maximum before its minimum.
Counters box(int size, int xmax, int xmin, int ymax, int ymin) {
  return Counters{size, xmax, xmin, ymax, ymin};
}

// One fill with its expected result written out. start is what the counters hold before the call
// and expected what they hold after it, so a fill that does nothing has the two equal.
struct EdgeCase {
  const char* name;
  std::function<LabelGrid()> grid;
  int row, column, cval;
  Counters start;
  Counters expected;
  // How many limit lines the fill prints to standard output.
  std::uint64_t lines;
  int labelled;  // cells holding cval afterwards that held 0 before
};

TEST(ObjSize, EdgeCasesMatchTheDescriptionAndTheRecursion) {
  const Counters fresh;  // size 0, bounds that any cell moves
  auto zeros = [] { return LabelGrid(0); };
  auto barriers = [] { return LabelGrid(-1); };
  // Some rows pin down the order of checks. A start at row 241 prints nothing with fresh counters
  // but one line when the count is already at the limit, so the limit is tested before the window.
  // With cval 0 a filled cell still looks open: a lone cell is counted once, while two neighbours
  // are revisited in turn until the count is 25000.
  const EdgeCase cases[] = {
      {"start on a barrier", [] { LabelGrid g(0); g.at(5, 5) = -1; return g; }, 5, 5, 7, fresh,
       fresh, 0, 0},
      {"start on a label", [] { LabelGrid g(0); g.at(5, 5) = 3; return g; }, 5, 5, 7, fresh, fresh,
       0, 0},
      {"last cell of the window",
       [] {
         // (240, 320) is the window's last cell. Its open neighbours lie in the spare row and
         // column, so a fill that missed either edge would count more than one cell.
         LabelGrid g(-1);
         g.at(240, 320) = 0;
         g.at(241, 320) = 0;
         g.at(240, 321) = 0;
         return g;
       },
       240, 320, 9, fresh, box(1, 240, 240, 320, 320), 0, 1},
      {"row just past the window", zeros, 241, 0, 9, fresh, fresh, 0, 0},
      {"column just past the window", zeros, 0, 321, 9, fresh, fresh, 0, 0},
      {"negative row", zeros, -1, 0, 9, fresh, fresh, 0, 0},
      {"negative column", zeros, 0, -1, 9, fresh, fresh, 0, 0},
      {"past the window at the limit", zeros, 241, 0, 9, counting(kFillLimit),
       counting(kFillLimit), 1, 0},
      {"region stops at the window's edges",
       [] {
         // Inside the window the arms hold 21 cells (columns 300 to 320) and 11 cells (rows 230 to
         // 240). They share (240, 320), which makes 31.
         LabelGrid g(-1);
         for (int c = 300; c <= 321; ++c) g.at(240, c) = 0;
         for (int r = 230; r <= 241; ++r) g.at(r, 320) = 0;
         return g;
       },
       240, 300, 4, fresh, box(31, 240, 230, 320, 300), 0, 31},
      {"corner contact does not join",
       [] {
         // The two cells touch only at a corner, and the fill moves through sides alone, so the
         // second stays open.
         LabelGrid g(-1);
         g.at(10, 10) = 0;
         g.at(11, 11) = 0;
         return g;
       },
       10, 10, 2, fresh, box(1, 10, 10, 10, 10), 0, 1},
      {"exactly 25000 cells", [] { return firstCellsOpen(kFillLimit); }, 0, 0, 1, fresh,
       box(kFillLimit, 77, 0, 320, 0), 0, kFillLimit},
      {"count starting at the limit", zeros, 0, 0, 1, counting(kFillLimit), counting(kFillLimit), 1,
       0},
      {"count starting above the limit", zeros, 0, 0, 1, counting(kFillLimit + 1),
       counting(kFillLimit + 1), 1, 0},
      {"count starting at INT_MAX", zeros, 0, 0, 1, counting(INT_MAX), counting(INT_MAX), 1, 0},
      {"limit inside a 2 x 2 block",
       [] {
         // The count starts at 24998, leaving room for two cells. The expected bounds, rows 0 to 1
         // and column 0 only, show that the second is (1, 0): the fill goes down before it goes
         // right, and that order is part of the result.
         LabelGrid g(-1);
         g.at(0, 0) = g.at(0, 1) = g.at(1, 0) = g.at(1, 1) = 0;
         return g;
       },
       0, 0, 1, box(kFillLimit - 2, -1, 99, -1, 99), box(kFillLimit, 1, 0, 0, 0), 2, 2},
      {"cval -1", [] { LabelGrid g(-1); g.at(3, 3) = g.at(3, 4) = g.at(4, 4) = 0; return g; }, 3,
       3, -1, fresh, box(3, 4, 3, 4, 3), 0, 3},
      {"cval 0 on a lone cell", [] { LabelGrid g(-1); g.at(7, 8) = 0; return g; }, 7, 8, 0, fresh,
       box(1, 7, 7, 8, 8), 0, 0},
      {"cval 0 on two cells", [] { LabelGrid g(-1); g.at(7, 8) = g.at(7, 9) = 0; return g; }, 7, 8,
       0, fresh, box(kFillLimit, 7, 7, 9, 8), 1, 0},
      {"bounds of a one-cell region", [] { LabelGrid g(-1); g.at(20, 30) = 0; return g; }, 20, 30,
       5, box(0, -1, 1000, -1, 1000), box(1, 20, 20, 30, 30), 0, 1},
      {"bounds already beyond the region", [] { LabelGrid g(-1); g.at(20, 30) = 0; return g; }, 20,
       30, 5, box(0, 300, -4, 400, -2), box(1, 300, -4, 400, -2), 0, 1},
      {"every cell a barrier", barriers, 100, 100, 5, fresh, fresh, 0, 0},
  };
  for (const EdgeCase& c : cases) {
    const LabelGrid before = c.grid();
    Outcome got = expectSameAsReference(before, c.row, c.column, c.cval, c.start, c.name);
    EXPECT_EQ(got.counters, c.expected) << c.name;
    EXPECT_EQ(got.lines, c.lines) << c.name;
    int changed = 0;
    // Compares with the grid before the fill: a cell may change only from 0 to cval, which
    // protects barriers and older labels. Writing 0 over 0 does not show as a change, so cval 0
    // must give none.
    for (std::size_t i = 0; i < before.cells.size(); ++i) {
      if (got.grid.cells[i] == before.cells[i]) continue;
      ++changed;
      EXPECT_EQ(before.cells[i], 0) << c.name << ": a cell that did not hold 0 changed";
      EXPECT_EQ(got.grid.cells[i], c.cval) << c.name;
    }
    EXPECT_EQ(changed, c.cval == 0 ? 0 : c.labelled) << c.name;
  }
}

TEST(ObjSize, CellsBeyondTheWindowAreNeitherReadNorChanged) {
  // The window alone has 241 * 321 = 77361 open cells, far above the limit of 25000.
  LabelGrid g(0);
  Counters c;
  objSize(0, 0, 3, c.size, c.xmax, c.xmin, c.ymax, c.ymin, g.data());
  // The fill meets the limit long before the open window is done; the spare
  // row and column must still hold 0.
  for (int col = 0; col < kGridColumns; ++col) ASSERT_EQ(g.at(kFillRows, col), 0) << col;
  for (int r = 0; r < kGridRows; ++r) ASSERT_EQ(g.at(r, kFillColumns), 0) << r;
  EXPECT_EQ(c.size, kFillLimit);
}

// Which cell stays open depends on the order of the fill; the comparison with the reference
// settles that, and the checks here settle only the totals.
TEST(ObjSize, RegionOfOneCellMoreThanTheLimitLeavesOneCellOpen) {
  Outcome got = expectSameAsReference(firstCellsOpen(kFillLimit + 1), 0, 0, 1, Counters(),
                                      "25001 cells");
  EXPECT_EQ(got.counters.size, kFillLimit);
  EXPECT_EQ(countCells(got.grid, 1), kFillLimit);
  EXPECT_EQ(countCells(got.grid, 0), 1);
  EXPECT_GE(got.lines, 1u);
}

TEST(ObjSize, LabelMinusOneLooksLikeABarrierToLaterFills) {
  LabelGrid g(-1);
  g.at(3, 3) = g.at(3, 4) = 0;
  Counters first;
  // Label -1 is written like any other, but the cells then hold the barrier value. The second fill
  // therefore starts on a barrier and must leave its counters at their defaults.
  objSize(3, 3, -1, first.size, first.xmax, first.xmin, first.ymax, first.ymin, g.data());
  EXPECT_EQ(first.size, 2);
  Counters second;
  objSize(3, 4, 8, second.size, second.xmax, second.xmin, second.ymax, second.ymin, g.data());
  EXPECT_EQ(second, Counters());
  EXPECT_EQ(g.at(3, 4), -1);
}

// Deep fills on the small stack: the whole open window and one long path,
// each from counts that let the limit stop them and from counts low enough
// that they run to the end.
TEST(ObjSize, DeepFillsRunOnA256KiBStack) {
  struct Case {
    const char* name;
    LabelGrid grid;
    int cval;
    int size;
  };
  // A negative count puts the limit out of reach: -60000 + 77361 = 17361, so the whole window is
  // labelled. From 0 the same window stops at 25000. With cval 0 the count climbs from -60000 to
  // 25000, which takes 85000 counted visits.
  const Case cases[] = {
      {"open window, count 0", LabelGrid(0), 1, 0},
      {"open window, count -60000", LabelGrid(0), 1, -60000},
      {"open window, cval 0, count -60000", LabelGrid(0), 0, -60000},
      {"path, count 0", serpentine(), 2, 0},
      {"path, count -20000", serpentine(), 2, -20000},
      {"path, cval 0, count -100000", serpentine(), 0, -100000},
  };
  for (const Case& c : cases) {
    Outcome got = expectSameAsReference(c.grid, 0, 0, c.cval, counting(c.size), c.name);
    // With cval 0 the cells stay open and are counted again until the limit.
    const int expected =
        c.cval == 0 ? kFillLimit : std::min(kFillLimit, c.size + countCells(c.grid, 0));
    EXPECT_EQ(got.counters.size, expected) << c.name;
  }
}

// Random grids of barriers, labels and open cells, filled from random starts,
// cvals and counts; and whole scans in which a host labels every object of a
// grid in turn, as a labelling pass would.
TEST(ObjSize, RandomGridsMatchTheRecursion) {
  // A fixed seed makes the rounds repeat from run to run with the same standard library, so a
  // failing round can be run again.
  std::mt19937 rng(20261220);
  const double barrierShares[] = {0.0, 0.1, 0.3, 0.42, 0.5, 0.6};
  const int cvals[] = {1, -1, 0, 7, 0x12345, INT_MIN};
  // 0 is listed three times to be drawn more often. 24990 and 24999 leave room for ten cells and
  // one cell, and kFillLimit for none.
  const int sizes[] = {0, 0, 0, 24990, 24999, kFillLimit, 12000, -30000, -1};
  for (int round = 0; round < 36; ++round) {
    const double share = barrierShares[round % 6];
    std::bernoulli_distribution barrier(share);
    std::bernoulli_distribution label(0.02);
    LabelGrid g(0);
    // A label is drawn only for cells that are not barriers, so its share is 2% of the rest: at a
    // barrier share of 0.5, about 1% of all cells.
    for (int& v : g.cells) v = barrier(rng) ? -1 : label(rng) ? 5 : 0;
    // The range reaches two rows past the window on either side, so some starts lie outside it;
    // the columns do the same.
    const int row = std::uniform_int_distribution<int>(-2, kFillRows + 1)(rng);
    const int column = std::uniform_int_distribution<int>(-2, kFillColumns + 1)(rng);
    const int cval = cvals[std::uniform_int_distribution<int>(0, 5)(rng)];
    const int size = sizes[std::uniform_int_distribution<int>(0, 8)(rng)];
    Counters start = counting(size);
    // The two bounds are drawn independently, so xmin may start above xmax. Both fills must treat
    // such a pair alike.
    start.xmax = std::uniform_int_distribution<int>(-1, 250)(rng);
    start.xmin = std::uniform_int_distribution<int>(-1, 250)(rng);
    expectSameAsReference(g, row, column, cval, start,
                          "round " + std::to_string(round) + " start " + std::to_string(row) + "," +
                              std::to_string(column) + " cval " + std::to_string(cval) + " size " +
                              std::to_string(size) + " barriers " + std::to_string(share));
  }
}

TEST(ObjSize, LabellingEveryObjectOfAGridMatchesTheRecursion) {
  std::mt19937 rng(7);
  for (double share : {0.35, 0.45, 0.55}) {
    std::bernoulli_distribution barrier(share);
    LabelGrid mine(0);
    for (int& v : mine.cells) v = barrier(rng) ? -1 : 0;
    // Copied before the first fill, so both scans start from the same grid.
    LabelGrid theirs = mine;
    std::uint64_t myLines = 0;
    std::uint64_t theirLines = 0;
    int objects = 0;
    {
      filltest::CoutLines capture;
      // The whole scan shares one small stack, and the capture around it ends before the reference
      // scan begins, which keeps the two line counts apart.
      ASSERT_TRUE(filltest::runWithStack(filltest::kSmallStack, [&] {
        for (int r = 0; r < kFillRows; ++r) {
          for (int c = 0; c < kFillColumns; ++c) {
            // Passes over barriers and cells already labelled. Cells that a fill left open at the
            // limit are met again later and get a label of their own, so objects counts fills
            // rather than regions.
            if (mine.at(r, c) != 0) continue;
            Counters k;
            // The first label is 2, the same as ++label gives in the reference scan; the two
            // sequences must stay in step or the grids will differ. Each fill gets fresh counters.
            objSize(r, c, ++objects + 1, k.size, k.xmax, k.xmin, k.ymax, k.ymin, mine.data());
          }
        }
      }));
      myLines = capture.lines();
    }
    {
      filltest::CoutLines capture;
      int label = 1;
      ASSERT_TRUE(filltest::runWithStack(filltest::kReferenceStack, [&] {
        for (int r = 0; r < kFillRows; ++r) {
          for (int c = 0; c < kFillColumns; ++c) {
            if (theirs.at(r, c) != 0) continue;
            Counters k;
            filltest::recursiveObjSize(r, c, ++label, k.size, k.xmax, k.xmin, k.ymax, k.ymin,
                                       theirs.data());
          }
        }
      }));
      theirLines = capture.lines();
    }
    EXPECT_EQ(myLines, theirLines) << share;
    // Compared inside EXPECT_TRUE so that a mismatch does not print the contents of both grids.
    EXPECT_TRUE(mine.cells == theirs.cells) << share;
    // Makes sure the scan really had several objects to label, since two grids left unfilled would
    // also match.
    EXPECT_GT(objects, 1) << share;
  }
}

}  // namespace
