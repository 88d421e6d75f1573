#include "core/chunk_labeler.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/labeler.h"
#include "common/threads.h"
#include "tests/reference_labels.h"
#include "tests/scenes.h"

namespace {

using reference::expectSameBlocks;

using Rows = scenes::Rows;
using scenes::blank;
using scenes::checkerboard;
using scenes::noise;
using scenes::spiral;

// The one-thread streaming Labeler, rows fed one at a time: the reference.
std::vector<litgrid::BlockStats> streamed(const Rows& rows, std::size_t width, const litgrid::LabelOptions& opt) {
  litgrid::Labeler l;
  std::vector<litgrid::BlockStats> out;
  EXPECT_TRUE(l.begin(width, opt).ok());
  for (const std::string& r : rows) EXPECT_TRUE(l.addRow(r.data()).ok());
  EXPECT_TRUE(l.end().ok());
  EXPECT_TRUE(l.takeFinished(out).ok());
  return out;
}

// Rows fed in chunks of `chunk` rows on a pool of `threads`, records taken
// after every chunk (each) or only at the end (kept by the labeller since);
// the join on the pool's threads from join_from edge items (0: always).
std::vector<litgrid::BlockStats> chunked(const Rows& rows, std::size_t width, const litgrid::LabelOptions& opt,
                                         unsigned threads, std::size_t chunk, bool each = true,
                                         std::size_t join_from = litgrid::ChunkLabeler::kJoinOnThreads) {
  litgrid::ThreadPool pool(threads);
  litgrid::ChunkLabeler l;
  std::vector<litgrid::BlockStats> out;
  EXPECT_TRUE(l.begin(width, opt, pool).ok());
  l.joinOnThreadsFrom(join_from);
  std::vector<const char*> p;
  for (const std::string& r : rows) p.push_back(r.data());
  for (std::size_t y = 0; y < rows.size(); y += chunk) {
    const std::size_t n = std::min(chunk, rows.size() - y);
    litgrid::Status s = l.addRows(p.data() + y, n);
    EXPECT_TRUE(s.ok()) << s.message();
    if (each) {
      EXPECT_TRUE(l.takeFinished(out).ok());
    }
  }
  EXPECT_TRUE(l.end().ok());
  EXPECT_TRUE(l.takeFinished(out).ok());
  EXPECT_EQ(l.rowsFed(), static_cast<std::int64_t>(rows.size()));
  return out;
}

struct Case {
  const char* name;
  Rows rows;
  int connectivity;
  std::int64_t min_size, max_size;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  {
    // A column from top to bottom holds back every later block.
    Rows g = blank(9, 14);
    for (std::size_t y = 0; y < g.size(); ++y) {
      g[y][0] = '1';
      if (y % 3 == 1) g[y][3] = g[y][4] = '1';
      if (y % 2 == 0) g[y][7] = '1';
    }
    c.push_back({"a column through every band and chunk", g, 4, 1, std::numeric_limits<std::int64_t>::max()});
  }
  {
    // Two arms from the top meeting in the last row; the right one starts
    // first in a later column, and blocks inside start between them.
    Rows g = blank(8, 13);
    for (std::size_t y = 0; y < g.size(); ++y) g[y][1] = g[y][6] = '1';
    for (std::size_t x = 1; x <= 6; ++x) g[12][x] = '1';
    g[4][3] = g[5][3] = g[8][4] = '1';
    g[0][7] = '1';
    c.push_back({"a U whose arms meet in the last row", g, 4, 1, std::numeric_limits<std::int64_t>::max()});
    Rows u = g;
    std::reverse(u.begin(), u.end());
    c.push_back({"an upturned U, joined in its first row", u, 4, 1, std::numeric_limits<std::int64_t>::max()});
  }
  {
    // Several arms joined one after another in later rows.
    Rows g = blank(11, 12);
    for (std::size_t y = 0; y < 12; ++y)
      for (std::size_t x = 0; x < 11; x += 2) g[y][x] = y + 1 >= x ? '1' : '0';
    for (std::size_t x = 0; x < 11; ++x) g[11][x] = '1';
    for (std::size_t k = 1; k < 11; k += 2) g[k][k] = '1';
    c.push_back({"a comb joined tooth by tooth", g, 4, 1, std::numeric_limits<std::int64_t>::max()});
  }
  {
    // Two-cell teeth from the top row joined only in the last row: every
    // band holds a piece of each tooth, gathered into roots of the first
    // band; one tooth is cut by a blank row, and a short block sits between
    // two teeth in the middle rows only.
    Rows g = blank(14, 15);
    for (std::size_t y = 0; y < g.size(); ++y)
      for (std::size_t x = 0; x < 14; ++x) g[y][x] = x % 3 != 2 ? '1' : '0';
    for (std::size_t x = 0; x < 14; ++x) g[14][x] = '1';
    g[7][3] = g[7][4] = '0';
    g[6][5] = g[7][5] = g[8][5] = '1';
    c.push_back({"teeth joined in the last row", g, 4, 1, std::numeric_limits<std::int64_t>::max()});
    c.push_back({"teeth joined in the last row at 8", g, 8, 1, std::numeric_limits<std::int64_t>::max()});
    // A blank row across the middle: no block spans it.
    Rows cut = g;
    cut[9] = std::string(14, '0');
    c.push_back({"teeth cut by a blank row, at least 3 cells", cut, 4, 3, std::numeric_limits<std::int64_t>::max()});
  }
  c.push_back({"a spiral", spiral(17), 4, 1, std::numeric_limits<std::int64_t>::max()});
  c.push_back({"a spiral at 8", spiral(16), 8, 1, std::numeric_limits<std::int64_t>::max()});
  {
    const Rows g = checkerboard(7, 9);
    c.push_back({"a checkerboard at 8", g, 8, 1, std::numeric_limits<std::int64_t>::max()});
    c.push_back({"a checkerboard at 4", g, 4, 1, std::numeric_limits<std::int64_t>::max()});
  }
  c.push_back({"noise at 4", noise(23, 19, 0.5, 1), 4, 1, std::numeric_limits<std::int64_t>::max()});
  c.push_back({"noise at 8", noise(23, 19, 0.45, 2), 8, 1, std::numeric_limits<std::int64_t>::max()});
  c.push_back({"noise, sizes 2 to 5", noise(20, 21, 0.55, 3), 4, 2, 5});
  c.push_back({"noise at 8, at least 4 cells", noise(20, 21, 0.4, 4), 8, 4, std::numeric_limits<std::int64_t>::max()});
  c.push_back({"one column", noise(1, 17, 0.6, 5), 4, 1, std::numeric_limits<std::int64_t>::max()});
  c.push_back({"one row", noise(40, 1, 0.5, 6), 8, 1, std::numeric_limits<std::int64_t>::max()});
  c.push_back({"nothing lit", blank(5, 6), 4, 1, std::numeric_limits<std::int64_t>::max()});
  c.push_back({"everything lit", Rows(7, std::string(6, '1')), 4, 1, std::numeric_limits<std::int64_t>::max()});
  return c;
}

TEST(ChunkLabeler, GivesTheStreamingLabelersRecordsForEveryChunkingAndThreadCount) {
  for (const Case& c : cases()) {
    litgrid::LabelOptions opt;
    opt.connectivity = c.connectivity;
    opt.min_size = c.min_size;
    opt.max_size = c.max_size;
    const std::size_t w = c.rows.empty() ? 0 : c.rows[0].size();
    const std::vector<litgrid::BlockStats> want = streamed(c.rows, w, opt);
    const std::size_t h = c.rows.size();
    for (unsigned threads = 1; threads <= h + 2; ++threads) {
      for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, h / 2 + 1, h}) {
        if (chunk == 0) continue;
        for (bool each : {true, false}) {
          for (std::size_t join_from : {std::size_t{0}, litgrid::ChunkLabeler::kJoinOnThreads}) {
            std::ostringstream name;
            name << c.name << ", " << threads << " threads, chunks of " << chunk << " rows, taken "
                 << (each ? "after each" : "at the end") << ", joined "
                 << (join_from == 0 ? "on the threads" : "as it comes");
            expectSameBlocks(chunked(c.rows, w, opt, threads, chunk, each, join_from), want, name.str());
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

// The grid at each connectivity on 2, 7 and 16 threads, in chunks of each
// size, joined on the threads and as it comes, against the streaming Labeler.
void expectChunkedLikeStreamed(const Rows& g, const std::vector<std::size_t>& chunks, const std::string& what,
                               const std::vector<int>& connectivities = {4, 8}) {
  const std::size_t w = g[0].size();
  for (int connectivity : connectivities) {
    litgrid::LabelOptions opt;
    opt.connectivity = connectivity;
    const std::vector<litgrid::BlockStats> want = streamed(g, w, opt);
    for (unsigned threads : {2u, 7u, 16u}) {
      for (std::size_t chunk : chunks) {
        for (std::size_t join_from : {std::size_t{0}, litgrid::ChunkLabeler::kJoinOnThreads}) {
          expectSameBlocks(chunked(g, w, opt, threads, chunk, true, join_from), want,
                           what + " " + std::to_string(connectivity) + ", " + std::to_string(threads) +
                               " threads, chunks of " + std::to_string(chunk) + ", join from " +
                               std::to_string(join_from));
        }
      }
    }
  }
}

TEST(ChunkLabeler, LargeNoiseOnManyThreads) {
  // Bands of many rows, many blocks crossing their edges, several chunks.
  for (int connectivity : {4, 8})
    expectChunkedLikeStreamed(noise(300, 400, 0.5, 11 + connectivity), {33, 400}, "noise", {connectivity});
}

TEST(ChunkLabeler, TallCombsInFewerBands) {
  // Chunks whose blocks mostly touch their bands' edge rows: the chunks after
  // the first are cut into bands of kEdgeBandRows rows at least; one tooth
  // in three is cut now and then, and the teeth end in noise.
  Rows g = blank(30, 700);
  for (std::size_t y = 0; y < 700; ++y)
    for (std::size_t x = 0; x < 30; ++x) g[y][x] = y == 0 || (x % 3 != 2 && (x % 9 != 0 || y % 97 != 5)) ? '1' : '0';
  const Rows tail = noise(30, 100, 0.5, 31);
  g.insert(g.end(), tail.begin(), tail.end());
  expectChunkedLikeStreamed(g, {130, 300}, "tall comb");
}

TEST(ChunkLabeler, BlockLimitKeepsTheFirstBlocks) {
  const Rows g = noise(30, 30, 0.5, 9);
  litgrid::LabelOptions opt;
  opt.max_blocks = 17;
  const std::vector<litgrid::BlockStats> want = streamed(g, 30, opt);
  ASSERT_EQ(want.size(), 17u);
  expectSameBlocks(chunked(g, 30, opt, 4, 7), want, "max_blocks 17");
  expectSameBlocks(chunked(g, 30, opt, 4, 7, true, 0), want, "max_blocks 17, joined on the threads");
}

TEST(ChunkLabeler, EmptyGridsAndMisuse) {
  litgrid::ThreadPool pool(3);
  litgrid::ChunkLabeler l;
  litgrid::LabelOptions opt;
  std::vector<litgrid::BlockStats> out;
  // No columns: rows come and go without blocks.
  ASSERT_TRUE(l.begin(0, opt, pool).ok());
  const char* none[2] = {"", ""};
  EXPECT_TRUE(l.addRows(none, 2).ok());
  EXPECT_TRUE(l.end().ok());
  EXPECT_TRUE(l.takeFinished(out).ok());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(l.rowsFed(), 2);
  // Rows after the end, an end twice, a bad connectivity.
  EXPECT_FALSE(l.addRows(none, 1).ok());
  EXPECT_FALSE(l.end().ok());
  opt.connectivity = 6;
  EXPECT_FALSE(l.begin(4, opt, pool).ok());
  EXPECT_FALSE(l.addRows(none, 1).ok());
}

}  // namespace
