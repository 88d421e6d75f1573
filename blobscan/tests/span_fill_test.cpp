/*
 * Holds fillBlock against a plain breadth-first fill, on hand-drawn shapes, random grids and grids
 * that already carry other tags. Both fills start from the same cell on their own copy of one
 * grid; the grids and the statistics must then agree, and the work list must end up empty and
 * small. Cases are repeated for each limit in kPendingLimits, because the limit may change how the
 * work is done but not the result.
 */
#include "blobscan/span_fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Grid = std::vector<std::vector<char>>;

// The fill as a plain breadth-first search: the meaning the span fill must keep.
litgrid::FillStats referenceFill(Grid& g, int w, int h, int row, int col, char tag) {
  litgrid::FillStats s;
  // Inverted bounds, so that the first cell taken from the queue sets all four.
  s.xmin = s.ymin = INT_MAX;
  s.xmax = s.ymax = INT_MIN;
  std::vector<std::pair<int, int>> queue{{row, col}};
  // Cells are tagged when queued, not when visited: a cell with two lit neighbours would otherwise
  // be queued and counted twice.
  g[row][col] = tag;
  for (std::size_t k = 0; k < queue.size(); ++k) {
    // A copy, not a reference: the push_back below may move the queue's storage.
    auto [r, c] = queue[k];
    ++s.size;
    s.row_sum += r;
    s.col_sum += c;
    s.xmin = std::min(s.xmin, c);
    s.xmax = std::max(s.xmax, c);
    s.ymin = std::min(s.ymin, r);
    s.ymax = std::max(s.ymax, r);
    const int dr[] = {1, 0, -1, 0}, dc[] = {0, 1, 0, -1};
    for (int d = 0; d < 4; ++d) {
      int nr = r + dr[d], nc = c + dc[d];
      if (nr >= 0 && nr < h && nc >= 0 && nc < w && g[nr][nc] == '1') {
        g[nr][nc] = tag;
        queue.push_back({nr, nc});
      }
    }
  }
  return s;
}

Grid gridOf(const std::vector<std::string>& rows) {
  Grid g;
  for (const std::string& r : rows) g.emplace_back(r.begin(), r.end());
  return g;
}

// The start cell must lie inside the grid and be lit, since the reference tags and counts it
// without looking.
void expectSameFill(const Grid& start, int row, int col, std::size_t max_pending,
                    const std::string& name) {
  const int h = static_cast<int>(start.size());
  const int w = h == 0 ? 0 : static_cast<int>(start[0].size());
  Grid want = start, got = start;
  litgrid::FillStats a = referenceFill(want, w, h, row, col, 'A');
  std::vector<litgrid::Span> work;
  litgrid::FillStats b = litgrid::fillBlock(got, w, h, row, col, 'A', work, max_pending);
  EXPECT_EQ(got, want) << name;
  EXPECT_EQ(b.size, a.size) << name;
  EXPECT_EQ(b.row_sum, a.row_sum) << name;
  EXPECT_EQ(b.col_sum, a.col_sum) << name;
  EXPECT_EQ(b.xmin, a.xmin) << name;
  EXPECT_EQ(b.xmax, a.xmax) << name;
  EXPECT_EQ(b.ymin, a.ymin) << name;
  EXPECT_EQ(b.ymax, a.ymax) << name;
  EXPECT_TRUE(work.empty()) << name;
  // Twice the limit leaves room for a vector that grows by doubling: 7 spans may sit in a capacity
  // of 8, and up to 14 passes.
  EXPECT_LE(work.capacity(), std::max<std::size_t>(max_pending, 1) * 2) << name;
}

// Work lists from one span up to plenty: the smallest ones drop spans all the
// time, so the box rescans carry most of the work.
const std::size_t kPendingLimits[] = {1, 2, 3, 7, 1u << 18};

TEST(SpanFill, ShapesThatNeedEveryDirection) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    int row, col;
  };
  // Each start is a row, then a column. The U starts at the top of its right arm, so the fill must
  // go down, across the bottom row and up the left arm to reach all 8 cells; the diagonal grid
  // must yield just its start cell.
  const Case cases[] = {
      {"single cell", {"000", "010", "000"}, 1, 1},
      {"comb hanging down", {"1111111", "1010101", "1010101", "1010101"}, 0, 3},
      {"comb standing up", {"1010101", "1010101", "1111111"}, 0, 6},
      {"spiral",
       {"1111111", "0000001", "1111101", "1000101", "1011101", "1000001", "1111111"}, 4, 2},
      {"U reached from its right arm", {"1001", "1001", "1111"}, 0, 3},
      {"overhang on both sides", {"0010100", "1111111", "0010100"}, 0, 2},
      {"runs across a word boundary",
       {"0111111111111111111110", "0000000000000000000010", "1111111111111111111110"}, 2, 0},
      {"touches every edge", {"1111", "1001", "1111"}, 1, 3},
      {"diagonals stay apart", {"1010", "0101", "1010"}, 0, 0},
  };
  for (const Case& c : cases) {
    for (std::size_t limit : kPendingLimits) {
      expectSameFill(gridOf(c.rows), c.row, c.col, limit,
                     std::string(c.name) + ", limit " + std::to_string(limit));
    }
  }
}

TEST(SpanFill, RandomGridsMatchTheReferenceForAnyWorkListSize) {
  // A fixed seed draws the same grids on every run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    const int w = 1 + static_cast<int>(rng() % 40);
    const int h = 1 + static_cast<int>(rng() % 40);
    // 45 to 74.
    const unsigned density = 45 + rng() % 30;  // percent lit: around the joining threshold
    Grid g(static_cast<std::size_t>(h), std::vector<char>(static_cast<std::size_t>(w)));
    for (auto& row : g)
      for (char& c : row) c = rng() % 100 < density ? '1' : '0';
    // Seed at the first lit cell, as the scan would.
    for (int r = 0; r < h; ++r) {
      auto it = std::find(g[r].begin(), g[r].end(), '1');
      if (it == g[r].end()) continue;
      const int c = static_cast<int>(it - g[r].begin());
      for (std::size_t limit : kPendingLimits) {
        expectSameFill(g, r, c, limit, "round " + std::to_string(round));
      }
      // One start per grid; a grid without lit cells checks nothing.
      break;
    }
  }
}

// Other tags already in the grid stop the fill like unlit cells do.
TEST(SpanFill, StopsAtOtherTagsAndMarks) {
  for (std::size_t limit : kPendingLimits) {
    // The right-hand cells can be reached only through the bottom row, which makes 12 cells in
    // all.
    expectSameFill(gridOf({"11B11", "1*011", "11111"}), 0, 0, limit, "tags and marks");
  }
}

}  // namespace
