#include "core/labeler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reference_labels.h"
#include "tests/scenes.h"

namespace {

using reference::expectSameBlocks;

using Rows = scenes::Rows;
using scenes::checkerboard;
using scenes::comb;
using scenes::noise;
using scenes::spiral;

std::vector<const char*> pointers(const Rows& rows) {
  std::vector<const char*> p;
  for (const std::string& r : rows) p.push_back(r.data());
  return p;
}

std::size_t widthOf(const Rows& rows) { return rows.empty() ? 0 : rows[0].size(); }

// In memory, with the label of every cell.
reference::Labelling labelInMemory(const Rows& rows, const litgrid::LabelOptions& opt) {
  reference::Labelling got;
  got.labels.assign(widthOf(rows) * rows.size(), 0xdeadbeef);
  const std::vector<const char*> p = pointers(rows);
  litgrid::Status s = litgrid::labelRows(p.data(), rows.size(), widthOf(rows), opt, got.blocks,
                                         got.labels.data());
  EXPECT_TRUE(s.ok()) << s.message();
  return got;
}

// Streaming: rows fed one at a time, records taken after every row.
std::vector<litgrid::BlockStats> labelStreaming(const Rows& rows, const litgrid::LabelOptions& opt) {
  litgrid::Labeler l;
  std::vector<litgrid::BlockStats> out;
  EXPECT_TRUE(l.begin(widthOf(rows), opt).ok());
  for (const std::string& r : rows) {
    EXPECT_TRUE(l.addRow(r.data()).ok());
    EXPECT_TRUE(l.takeFinished(out).ok());
  }
  EXPECT_TRUE(l.end().ok());
  EXPECT_TRUE(l.takeFinished(out).ok());
  return out;
}

// The reference labelling with the sizes and the limit of opt applied.
reference::Labelling referenceFor(const Rows& rows, const litgrid::LabelOptions& opt) {
  reference::Labelling want =
      reference::filter(reference::label(rows, opt.connectivity, opt.lit), opt.min_size, opt.max_size);
  if (static_cast<std::int64_t>(want.blocks.size()) > opt.max_blocks) {
    want.blocks.resize(static_cast<std::size_t>(opt.max_blocks));
    for (std::uint32_t& v : want.labels)
      if (v > opt.max_blocks) v = 0;
  }
  return want;
}

void expectLikeReference(const Rows& rows, const litgrid::LabelOptions& opt,
                         const std::string& name) {
  const reference::Labelling want = referenceFor(rows, opt);
  reference::Labelling got = labelInMemory(rows, opt);
  expectSameBlocks(got.blocks, want.blocks, name + " in memory");
  ASSERT_EQ(got.labels.size(), want.labels.size()) << name;
  const std::size_t w = widthOf(rows);
  for (std::size_t i = 0; i < want.labels.size(); ++i) {
    ASSERT_EQ(got.labels[i], want.labels[i])
        << name << ": label of cell x " << i % w << ", y " << i / w;
  }
  expectSameBlocks(labelStreaming(rows, opt), want.blocks, name + " streaming");
  // The replay gives every run its block's id.
  litgrid::Labeler l;
  ASSERT_TRUE(l.begin(w, opt, true).ok());
  for (const std::string& r : rows) ASSERT_TRUE(l.addRow(r.data()).ok());
  ASSERT_TRUE(l.end().ok());
  for (std::size_t y = 0; y < rows.size(); ++y) {
    const litgrid::LabeledRun* runs = nullptr;
    std::size_t n = 0;
    ASSERT_TRUE(l.replayRow(rows[y].data(), runs, n).ok()) << name;
    std::vector<std::uint32_t> row_labels(w, 0);
    for (std::size_t k = 0; k < n; ++k)
      for (std::int64_t x = runs[k].x0; x <= runs[k].x1; ++x) row_labels[static_cast<std::size_t>(x)] = runs[k].id;
    ASSERT_TRUE(std::equal(row_labels.begin(), row_labels.end(), want.labels.begin() + static_cast<std::ptrdiff_t>(y * w)))
        << name << ": replayed row " << y;
  }
}

Rows square(int w, int h, char c = '0') { return Rows(static_cast<std::size_t>(h), std::string(static_cast<std::size_t>(w), c)); }

Rows stairs(int w, int h) {
  Rows g = square(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) g[y][x] = (x / 3 == y / 2 || x / 3 == y / 2 + 1) ? '1' : '0';
  return g;
}

// A bar down column 0 for bar_rows rows, and a dot on every third row in
// column 2: thousands of finished dots wait for the bar's block, which has
// the earliest first cell.
Rows barAndDots(int rows, int bar_rows) {
  Rows g = square(4, rows);
  for (int y = 0; y < rows; ++y) {
    if (y < bar_rows) g[y][0] = '1';
    if (y % 3 == 0) g[y][2] = '1';
  }
  return g;
}

// Runs and gaps of every length from 1 to 11 across the row, shifted by one
// cell on each row: spans end at every place within and past eight slots.
Rows runsOfEveryLength(int w, int h) {
  Rows g = square(w, h);
  for (int y = 0; y < h; ++y) {
    int x = y % 3;
    for (int len = 1; x < w; len = len % 11 + 1) {
      for (int k = 0; k < len && x < w; ++k) g[y][x++] = '1';
      x += (len + y) % 11 + 1;
    }
  }
  return g;
}

// Each row of a random grid given one to three times: blocks begin, join
// and end right before and after rows that repeat the row above.
Rows repeatedRows(int w, int h, double density, unsigned seed) {
  const Rows g = noise(w, h, density, seed);
  Rows out;
  for (int y = 0; y < h; ++y)
    for (int k = 0; k <= (y * 7 + 3) % 3; ++k) out.push_back(g[static_cast<std::size_t>(y)]);
  return out;
}

// Runs of every length from 1 to 70, one length a row, starting at a phase
// that moves each row, and every other row changed only in one 64-cell word
// of the row before: runs end and begin at and around every word edge, and
// rows share runs with the row above on both sides of what changed.
Rows runsAcrossWordEdges(int w) {
  Rows g;
  std::mt19937 rng(17);
  for (int len = 1; len <= 70; ++len) {
    std::string r(static_cast<std::size_t>(w), '0');
    for (int x = (len * 29) % 64; x < w; x += len + 1 + len % 3)
      for (int k = 0; k < len && x + k < w; ++k) r[static_cast<std::size_t>(x + k)] = '1';
    g.push_back(r);
    const int word = static_cast<int>(rng() % static_cast<unsigned>((w + 63) / 64));
    for (int k = 0; k < 64 && word * 64 + k < w; ++k) {
      if (rng() % 3 == 0) r[static_cast<std::size_t>(word * 64 + k)] ^= 1;  // '0' <-> '1'
    }
    g.push_back(r);
  }
  return g;
}

// Runs that end at the last cell of a word or begin at the first, and rows
// that light the cell across that word edge, lengthening such a run into the
// only word that changed, or with a gap of one cell (a corner at 8).
Rows runsReachingWordEdges() {
  std::string base(192, '0');
  for (int x = 40; x < 64; ++x) base[static_cast<std::size_t>(x)] = '1';     // ends at a word's last cell
  for (int x = 128; x < 150; ++x) base[static_cast<std::size_t>(x)] = '1';   // begins at a word's first
  Rows g;
  for (const std::vector<int>& lit : std::vector<std::vector<int>>{{}, {64}, {}, {127}, {64, 127}, {65}, {126},
                                                                    {65, 126}, {}, {64, 126}}) {
    std::string r = base;
    for (int x : lit) r[static_cast<std::size_t>(x)] = '1';
    g.push_back(r);
  }
  return g;
}

// Each row the row above with a few cells changed within one word: most runs
// go on unchanged, blocks join, split off and end between them.
Rows changesInOneWord(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  Rows g = noise(w, 1, 0.5, seed);
  for (int y = 1; y < h; ++y) {
    std::string r = g.back();
    const int word = static_cast<int>(rng() % static_cast<unsigned>((w + 63) / 64));
    const int changes = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < changes; ++k) {
      const int x = word * 64 + static_cast<int>(rng() % 64);
      if (x < w) r[static_cast<std::size_t>(x)] = r[static_cast<std::size_t>(x)] == '1' ? '0' : '1';
    }
    g.push_back(r);
  }
  return g;
}

// Teeth every other column hanging from a full first row, each ending at a
// row of its own: the comb's block goes on through teeth that do not change
// while others end.
Rows raggedComb(int w, int h) {
  Rows g = square(w, h);
  g[0] = std::string(static_cast<std::size_t>(w), '1');
  for (int x = 0; x < w; x += 2) {
    const int end = 2 + (x * 13) % (h - 2);
    for (int y = 1; y < end; ++y) g[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = '1';
  }
  return g;
}

// Teeth every other column hanging from a full first row, each shorter than
// the one before (from the left) or after: when a tooth ends, the teeth that
// go on may all lie in words before, or after, the only word that changed.
// The teeth are in even columns, or in odd ones with `odd`.
Rows shorteningComb(int w, bool from_left, bool odd) {
  const int teeth = odd ? w / 2 : (w + 1) / 2;
  Rows g = square(w, teeth + 2);
  g[0] = std::string(static_cast<std::size_t>(w), '1');
  for (int t = 0; t < teeth; ++t) {
    const int len = from_left ? teeth - t : t + 1;
    for (int y = 1; y <= len; ++y) g[static_cast<std::size_t>(y)][static_cast<std::size_t>(2 * t + odd)] = '1';
  }
  return g;
}

// Bars every other column starting at rows of their own and all ending in
// the same row, over a dot in each gap: many blocks finish in one row, far
// from the order of their first cells.
Rows barsEndingTogether(int w, int h) {
  Rows g = square(w, h + 1);
  for (int x = 0; x < w; x += 2) {
    for (int y = (x * 7) % h; y < h; ++y) g[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = '1';
  }
  for (int x = 1; x < w; x += 4) g[static_cast<std::size_t>(h)][static_cast<std::size_t>(x)] = '1';
  return g;
}

// Bars of `bar` rows one after another down column 0, one row apart, and a
// dot on every other row in column 2: the dots that begin beside a bar wait
// for it, then go out together, over and over, round the records' ring.
Rows barsTakingTurns(int rows, int bar) {
  Rows g = square(4, rows);
  for (int y = 0; y < rows; ++y) {
    if (y % (bar + 1) != bar) g[static_cast<std::size_t>(y)][0] = '1';
    if (y % 2 == 0) g[static_cast<std::size_t>(y)][2] = '1';
  }
  return g;
}

// Small blocks beginning and ending on every row beside a bar open to the end
// at the left: labels are recycled all the time while records wait.
Rows churnBesideABar(int w, int h) {
  Rows g = noise(w, h, 0.3, 23);
  for (std::string& r : g) {
    r[0] = '1';
    r[1] = '0';
  }
  return g;
}

struct Case {
  std::string name;
  Rows rows;
};

std::vector<Case> shapes() {
  return {
      {"empty grid", {}},
      {"rows without cells", {"", "", ""}},
      {"one unlit cell", {"0"}},
      {"one lit cell", {"1"}},
      {"single row", {"1101110001011111111111111111111111111111111111111111111111111111111110"}},
      {"single column", {"1", "1", "0", "1", "0", "0", "1", "1", "1"}},
      {"U merges at its bottom", {"101", "101", "111"}},
      {"U whose right arm starts first", {"001", "101", "111"}},
      {"arch", {"111", "101", "101"}},
      {"three arms merge in one run", {"10101", "10101", "11111"}},
      {"arms merge one by one from the right", {"10101", "10111", "11111"}},
      {"arms merge one by one from the left", {"10101", "11101", "11111"}},
      {"later arm is left of the first", {"00101", "10101", "11101", "00001", "11111"}},
      {"dot inside a U finishes first", {"10001", "10101", "10001", "11111"}},
      {"diagonal steps", {"1000", "0100", "0010", "0001"}},
      {"anti-diagonal steps", {"0001", "0010", "0100", "1000"}},
      {"corner contacts across a word", noise(130, 3, 0.5, 7)},
      {"full row across words", {std::string(129, '1'), std::string(129, '0'), std::string(129, '1')}},
      {"spiral", spiral(41)},
      {"spiral of even side", spiral(64)},
      {"comb hanging down", comb(65, 20, true)},
      {"comb standing up", comb(65, 20, false)},
      {"checkerboard", checkerboard(17, 9)},
      {"stairs", stairs(40, 25)},
      {"runs and gaps of every length", runsOfEveryLength(151, 12)},
      {"rows repeated", repeatedRows(70, 30, 0.5, 3)},
      {"sparse rows repeated", repeatedRows(130, 30, 0.2, 4)},
      {"dots waiting for a bar open to the end", barAndDots(20000, 20000)},
      {"dots waiting for a bar that ends early", barAndDots(30000, 15000)},
      {"runs of every length across word edges", runsAcrossWordEdges(300)},
      {"runs lengthened across a word edge", runsReachingWordEdges()},
      {"rows changed within one word", changesInOneWord(260, 200, 31)},
      {"narrow rows changed within one word", changesInOneWord(70, 100, 32)},
      {"comb whose teeth end one by one", raggedComb(150, 40)},
      {"comb whose teeth end from the right", shorteningComb(200, true, false)},
      {"comb whose teeth end from the left", shorteningComb(200, false, false)},
      {"comb whose odd teeth end from the right", shorteningComb(200, true, true)},
      {"comb whose odd teeth end from the left", shorteningComb(200, false, true)},
      {"many blocks finishing in one row", barsEndingTogether(200, 30)},
      {"labels recycled beside a bar open to the end", churnBesideABar(90, 400)},
      {"dots waiting for bar after bar", barsTakingTurns(6000, 250)},
      // Short blocks finishing out of first-cell order behind larger ones that
      // stay open for a while: records are moved to their ids' slots row by row.
      {"noise of many short blocks", noise(300, 200, 0.5, 11)},
  };
}

TEST(Labeler, ShapesMatchThePlainLabellingAtBothConnectivities) {
  for (const Case& c : shapes()) {
    for (int conn : {4, 8}) {
      litgrid::LabelOptions opt;
      opt.connectivity = conn;
      expectLikeReference(c.rows, opt, c.name + " at " + std::to_string(conn));
    }
  }
}

// The runs of every row with their blocks' ids, from the reference labels:
// what rowRuns() and relabelRuns() must give.
std::vector<litgrid::LabeledRun> referenceRuns(const Rows& rows, const reference::Labelling& want, std::size_t y) {
  std::vector<litgrid::LabeledRun> runs;
  const std::string& r = rows[y];
  for (std::size_t x = 0; x < r.size(); ++x) {
    if (r[x] != '1') continue;
    const std::uint32_t id = want.labels[y * r.size() + x];
    if (x > 0 && r[x - 1] == '1') {
      runs.back().x1 = static_cast<std::int64_t>(x);
    } else {
      runs.push_back({static_cast<std::int64_t>(x), static_cast<std::int64_t>(x), id});
    }
  }
  return runs;
}

bool sameRuns(const std::vector<litgrid::LabeledRun>& a, const std::vector<litgrid::LabeledRun>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const litgrid::LabeledRun& p, const litgrid::LabeledRun& q) {
    return p.x0 == q.x0 && p.x1 == q.x1 && p.id == q.id;
  });
}

TEST(Labeler, RowRunsCarryTheirBlocksIds) {
  for (const Case& c : shapes()) {
    if (c.rows.size() > 2000) continue;
    for (int conn : {4, 8}) {
      litgrid::LabelOptions opt;
      opt.connectivity = conn;
      const reference::Labelling want = reference::label(c.rows, conn);
      litgrid::Labeler l;
      ASSERT_TRUE(l.begin(widthOf(c.rows), opt, true).ok());
      std::vector<std::vector<litgrid::LabeledRun>> got(c.rows.size());
      for (std::size_t y = 0; y < c.rows.size(); ++y) {
        ASSERT_TRUE(l.addRow(c.rows[y].data()).ok());
        ASSERT_TRUE(l.rowRuns(got[y]).ok());
      }
      ASSERT_TRUE(l.end().ok());
      for (std::size_t y = 0; y < c.rows.size(); ++y) {
        ASSERT_TRUE(l.relabelRuns(got[y].data(), got[y].size()).ok());
        EXPECT_TRUE(sameRuns(got[y], referenceRuns(c.rows, want, y))) << c.name << " at " << conn << " row " << y;
      }
    }
  }
}

// The join of two rows of runs against a join of the same rows cell by cell.
// Seeds no longer remembered from a row on: the records are the same, the
// rows fed before it replay with their blocks' final ids (blocks that finish
// later, or merge with later seeds, among them) and the replay stops there.
TEST(Labeler, SeedsKeptUntilARowReplayThatRow) {
  for (const Case& c : shapes()) {
    for (std::int64_t min_size : {std::int64_t{1}, std::int64_t{3}}) {
      litgrid::LabelOptions opt;
      opt.min_size = min_size;
      const reference::Labelling want = referenceFor(c.rows, opt);
      const std::size_t h = c.rows.size();
      if (h == 0) continue;
      for (std::size_t stop : {std::size_t{0}, std::size_t{1}, h / 3, h - 1, h}) {
        const std::string what = c.name + ", min " + std::to_string(min_size) + ", seeds kept for " +
                                 std::to_string(stop) + " rows";
        litgrid::Labeler l;
        ASSERT_TRUE(l.begin(widthOf(c.rows), opt, true).ok()) << what;
        for (std::size_t y = 0; y < h; ++y) {
          if (y == stop) l.keepNoMoreSeeds();
          ASSERT_TRUE(l.addRow(c.rows[y].data()).ok()) << what;
          if (y == stop) l.keepNoMoreSeeds();  // a second call changes nothing
        }
        ASSERT_TRUE(l.end().ok()) << what;
        std::vector<litgrid::BlockStats> got;
        ASSERT_TRUE(l.takeFinished(got).ok()) << what;
        expectSameBlocks(got, want.blocks, what);
        ASSERT_EQ(l.replayRows(), static_cast<std::int64_t>(stop)) << what;
        for (std::size_t y = 0; y < stop; ++y) {
          const litgrid::LabeledRun* runs = nullptr;
          std::size_t n = 0;
          ASSERT_TRUE(l.replayRow(c.rows[y].data(), runs, n).ok()) << what;
          ASSERT_TRUE(sameRuns(std::vector<litgrid::LabeledRun>(runs, runs + n), referenceRuns(c.rows, want, y)))
              << what << ": replayed row " << y;
        }
        if (stop < h) {
          const litgrid::LabeledRun* runs = nullptr;
          std::size_t n = 0;
          EXPECT_FALSE(l.replayRow(c.rows[stop].data(), runs, n).ok()) << what << ": past the rows kept";
        }
      }
    }
  }
}

TEST(Labeler, EdgeRunsJoinAsTheirCellsDo) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    const int w = 1 + static_cast<int>(rng() % 140);
    const double density = (rng() % 10) / 10.0 + 0.05;
    const Rows g = noise(w, 2, density, seed);
    for (int conn : {4, 8}) {
      // Each run of each row its own piece: row 0's 1.., row 1's after them.
      std::vector<litgrid::LabeledRun> runs[2];
      std::vector<std::uint32_t> cells[2];
      std::uint32_t next = 0;
      for (int y = 0; y < 2; ++y) {
        cells[y].assign(static_cast<std::size_t>(w), 0);
        for (int x = 0; x < w; ++x) {
          if (g[y][x] != '1') continue;
          if (x == 0 || g[y][x - 1] != '1') runs[y].push_back({x, x, ++next});
          runs[y].back().x1 = x;
          cells[y][static_cast<std::size_t>(x)] = next;
        }
      }
      std::vector<std::uint32_t> by_runs(next + 1), by_cells(next + 1);
      for (std::uint32_t k = 0; k <= next; ++k) by_runs[k] = by_cells[k] = k;
      litgrid::joinEdgeRuns(by_runs.data(), runs[0].data(), runs[0].size(), 0, runs[1].data(), runs[1].size(), 0,
                            conn);
      for (int x = 0; x < w; ++x) {
        const std::uint32_t v = cells[1][static_cast<std::size_t>(x)];
        if (v == 0) continue;
        for (int dx = conn == 8 ? -1 : 0; dx <= (conn == 8 ? 1 : 0); ++dx) {
          if (x + dx < 0 || x + dx >= w) continue;
          const std::uint32_t u = cells[0][static_cast<std::size_t>(x + dx)];
          if (u != 0) litgrid::joinPieces(by_cells.data(), u, v);
        }
      }
      for (std::uint32_t k = 1; k <= next; ++k) {
        EXPECT_EQ(litgrid::findJoined(by_runs.data(), k), litgrid::findJoined(by_cells.data(), k))
            << "seed " << seed << " at " << conn << " piece " << k;
      }
    }
  }
}

TEST(Labeler, CheckerboardIsOneBlockAtEightAndSingleCellsAtFour) {
  const Rows g = checkerboard(10, 10);
  litgrid::LabelOptions opt;
  opt.connectivity = 8;
  EXPECT_EQ(labelInMemory(g, opt).blocks.size(), 1u);
  opt.connectivity = 4;
  const reference::Labelling four = labelInMemory(g, opt);
  ASSERT_EQ(four.blocks.size(), 50u);
  for (const litgrid::BlockStats& b : four.blocks) EXPECT_EQ(b.size, 1);
}

TEST(Labeler, RandomGridsMatchThePlainLabelling) {
  unsigned seed = 1;
  for (int w : {1, 5, 63, 64, 65, 200}) {
    for (int h : {1, 7, 60}) {
      for (double density : {0.05, 0.3, 0.5, 0.6, 0.8, 0.97}) {
        for (int conn : {4, 8}) {
          litgrid::LabelOptions opt;
          opt.connectivity = conn;
          const Rows g = noise(w, h, density, ++seed);
          std::ostringstream name;
          name << w << "x" << h << " density " << density << " at " << conn << " seed " << seed;
          expectLikeReference(g, opt, name.str());
        }
      }
    }
  }
}

TEST(Labeler, SizeFilterDropsBlocksAndNumbersTheKeptOnesWithoutGaps) {
  const struct {
    std::int64_t min_size, max_size;
  } filters[] = {{1, 1}, {2, 4}, {3, 1000000}, {5, 5}, {1000, 2000}, {4, 3}};
  unsigned seed = 100;
  for (const auto& f : filters) {
    for (int conn : {4, 8}) {
      litgrid::LabelOptions opt;
      opt.connectivity = conn;
      opt.min_size = f.min_size;
      opt.max_size = f.max_size;
      std::ostringstream name;
      name << "sizes " << f.min_size << ".." << f.max_size << " at " << conn;
      expectLikeReference(noise(90, 40, 0.45, ++seed), opt, name.str() + " random");
      expectLikeReference({"10001", "10101", "10001", "11111"}, opt, name.str() + " U and dot");
      expectLikeReference(noise(300, 150, 0.5, ++seed), opt, name.str() + " noise");
    }
  }
}

// Only the first blocks are kept, and once they are all finished the rest of
// the grid need not be fed.
TEST(Labeler, BlockLimitKeepsTheFirstBlocksAndSaysWhenTheyAreAllFinished) {
  unsigned seed = 300;
  for (std::int64_t limit : {0, 1, 2, 5, 40}) {
    for (int conn : {4, 8}) {
      litgrid::LabelOptions opt;
      opt.connectivity = conn;
      opt.max_blocks = limit;
      const std::string name = "first " + std::to_string(limit) + " at " + std::to_string(conn);
      const Rows g = noise(60, 50, 0.4, ++seed);
      expectLikeReference(g, opt, name);
      opt.min_size = 3;
      expectLikeReference(g, opt, name + " of 3 cells or more");
      expectLikeReference({"10001", "10101", "10001", "11111", "00000", "10101"}, opt, name + " U and dots");
      // Fed only until the limit is reached: the same records.
      litgrid::Labeler l;
      ASSERT_TRUE(l.begin(60, opt).ok());
      std::size_t fed = 0;
      while (fed < g.size() && !l.limitReached()) ASSERT_TRUE(l.addRow(g[fed++].data()).ok());
      ASSERT_TRUE(l.end().ok());
      std::vector<litgrid::BlockStats> got;
      ASSERT_TRUE(l.takeFinished(got).ok());
      reference::Labelling want = reference::filter(reference::label(g, conn), 3, opt.max_size);
      if (static_cast<std::int64_t>(want.blocks.size()) > limit) want.blocks.resize(static_cast<std::size_t>(limit));
      expectSameBlocks(got, want.blocks, name + " fed until the limit");
      if (limit <= 2) {
        EXPECT_LT(fed, g.size()) << name;
      }
    }
  }
}

TEST(Labeler, ChosenLitValue) {
  litgrid::LabelOptions opt;
  opt.lit = 'x';
  expectLikeReference({"x1x", "1xx", "x0x"}, opt, "x lit");
}

// A block is handed out once it and every earlier block are finished, not at
// the end of the grid; a finished block waits for an earlier open one.
TEST(Labeler, StreamingHandsOutBlocksAsSoonAsTheirIdIsSure) {
  const Rows rows = {"1000", "0000", "0010", "1000", "1011", "1000", "1111"};
  litgrid::Labeler l;
  ASSERT_TRUE(l.begin(4, litgrid::LabelOptions()).ok());
  std::vector<std::size_t> out_after;
  std::vector<litgrid::BlockStats> out;
  for (const std::string& r : rows) {
    ASSERT_TRUE(l.addRow(r.data()).ok());
    EXPECT_TRUE(l.takeFinished(out).ok());
    out_after.push_back(out.size());
  }
  ASSERT_TRUE(l.end().ok());
  EXPECT_TRUE(l.takeFinished(out).ok());
  // Block 1 ends at row 1; block 2 (row 2) ends at row 3 and comes out then;
  // block 4 (the dot at row 4, column 2..3) ends at row 5 but waits for block
  // 3, the U from row 3, which ends with the grid.
  EXPECT_EQ(out_after, (std::vector<std::size_t>{0, 1, 1, 2, 2, 2, 2}));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2].size, 7);
  EXPECT_EQ(out[3].first_x, 2);
  EXPECT_EQ(out[3].first_y, 4);
}

TEST(Labeler, MisuseIsAFailureNotACrash) {
  litgrid::Labeler l;
  const char row[] = "1";
  EXPECT_FALSE(l.addRow(row).ok());
  litgrid::LabelOptions bad;
  bad.connectivity = 6;
  EXPECT_FALSE(l.begin(1, bad).ok());
  ASSERT_TRUE(l.begin(1, litgrid::LabelOptions()).ok());
  const litgrid::LabeledRun* runs = nullptr;
  std::size_t n = 0;
  EXPECT_FALSE(l.replayRow(row, runs, n).ok());  // before the end, and seeds not kept
  ASSERT_TRUE(l.addRow(row).ok());
  ASSERT_TRUE(l.end().ok());
  EXPECT_FALSE(l.addRow(row).ok());
  EXPECT_FALSE(l.replayRow(row, runs, n).ok());
  ASSERT_TRUE(l.begin(1, litgrid::LabelOptions(), true).ok());
  ASSERT_TRUE(l.addRow(row).ok());
  ASSERT_TRUE(l.end().ok());
  ASSERT_TRUE(l.replayRow(row, runs, n).ok());
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(runs[0].id, 1u);
  EXPECT_FALSE(l.replayRow(row, runs, n).ok());  // more rows than were fed
}

Rows withRow(Rows g, std::size_t y, const std::string& row) {
  g[y] = row;
  return g;
}

// Grids whose blocks cross the edges between bands in every way.
std::vector<Case> bandShapes() {
  Rows u = square(5, 13);
  for (std::string& r : u) r = "10001";
  u.back() = "11111";
  Rows column = square(3, 17);
  for (std::string& r : column) r[1] = '1';
  Rows steps = square(12, 12);
  for (int k = 0; k < 12; ++k) steps[static_cast<std::size_t>(k)][static_cast<std::size_t>(k)] = '1';
  Rows two_us = square(9, 11);
  for (std::size_t y = 0; y < 11; ++y) two_us[y] = y < 4 ? "000010001" : "100010001";
  two_us[10] = "111111111";
  return {
      {"one row", {"1101110111"}},
      {"a column through every band", column},
      {"a U whose arms meet in the last row", u},
      {"two Us, the later one first, meeting at the bottom", two_us},
      {"a diagonal that only joins at eight", steps},
      {"spiral", spiral(23)},
      {"checkerboard", checkerboard(13, 14)},
      {"comb hanging down", comb(21, 15, true)},
      {"comb standing up", comb(21, 15, false)},
      {"a full row in the middle", withRow(noise(40, 19, 0.35, 5), 9, std::string(40, '1'))},
      {"random", noise(50, 21, 0.5, 9)},
      {"random and dense", noise(33, 16, 0.7, 10)},
      {"rows repeated", repeatedRows(30, 8, 0.5, 11)},
      {"rows changed within one word", changesInOneWord(140, 12, 33)},
      {"comb whose teeth end one by one", raggedComb(70, 14)},
  };
}

// The options the band tests try: no filter (0), a least size (1), a limit (2).
litgrid::LabelOptions bandOptions(int connectivity, int filter) {
  litgrid::LabelOptions opt;
  opt.connectivity = connectivity;
  if (filter == 1) opt.min_size = 3;
  if (filter == 2) opt.max_blocks = 2;
  return opt;
}

// The rows cut into bands give what one thread gives, for every count of
// bands from 1 to more than the rows, with and without the cells' labels.
TEST(Labeler, BandsGiveWhatOneThreadGives) {
  for (const Case& c : bandShapes()) {
    for (int conn : {4, 8}) {
      for (int filter = 0; filter < 3; ++filter) {
        litgrid::LabelOptions opt = bandOptions(conn, filter);
        const reference::Labelling want = referenceFor(c.rows, opt);
        std::vector<int> counts;
        for (int t = 1; t <= static_cast<int>(c.rows.size()) + 2; ++t) counts.push_back(t);
        counts.push_back(1000);  // more bands than are ever made
        for (int t : counts) {
          opt.threads = t;
          const std::string name = c.name + " at " + std::to_string(conn) + " filter " +
                                   std::to_string(filter) + " threads " + std::to_string(t);
          const reference::Labelling got = labelInMemory(c.rows, opt);
          expectSameBlocks(got.blocks, want.blocks, name);
          ASSERT_EQ(got.labels, want.labels) << name;
          std::vector<litgrid::BlockStats> stats_only;
          const std::vector<const char*> p = pointers(c.rows);
          ASSERT_TRUE(litgrid::labelRows(p.data(), c.rows.size(), widthOf(c.rows), opt, stats_only).ok());
          expectSameBlocks(stats_only, want.blocks, name + " without labels");
        }
      }
    }
  }
}

// Each band's rows replayed on its own thread with the whole grid's ids: the
// runs rebuild the plain labelling cell for cell (a kept block past max_blocks
// as kIdPastLimit, the count of kept blocks all the same), and the records are
// its first max_blocks, for each count of threads given.
void expectReplayLikeReference(const Rows& rows, litgrid::LabelOptions opt, const std::vector<int>& counts,
                               const std::string& what) {
  litgrid::LabelOptions unlimited = opt;
  unlimited.max_blocks = std::numeric_limits<std::int64_t>::max();
  reference::Labelling want = referenceFor(rows, unlimited);
  const std::int64_t kept = static_cast<std::int64_t>(want.blocks.size());
  for (std::uint32_t& v : want.labels) {
    if (v > opt.max_blocks) v = litgrid::kIdPastLimit;
  }
  const std::size_t w = widthOf(rows);
  if (kept > opt.max_blocks) want.blocks.resize(static_cast<std::size_t>(opt.max_blocks));
  for (int t : counts) {
    opt.threads = t;
    const std::string name = what + " threads " + std::to_string(t);
    std::vector<std::uint32_t> labels(w * rows.size(), 0);
    std::vector<int> visits(rows.size(), 0);
    const std::vector<const char*> p = pointers(rows);
    litgrid::BandReplay got;
    const litgrid::Status s = litgrid::labelAndReplayRows(
        p.data(), rows.size(), w, opt, got,
        [&](std::size_t y, const litgrid::LabeledRun* runs, std::size_t n, bool same) {
          ++visits[y];  // each row by one thread only
          if (same) {
            const std::size_t a = (y - 1) * w, b = y * w;
            EXPECT_TRUE(std::equal(want.labels.begin() + a, want.labels.begin() + b, want.labels.begin() + b));
            EXPECT_EQ(visits[y - 1], 1);
          }
          for (std::size_t k = 0; k < n; ++k)
            for (std::int64_t x = runs[k].x0; x <= runs[k].x1; ++x) labels[y * w + static_cast<std::size_t>(x)] = runs[k].id;
        });
    ASSERT_TRUE(s.ok()) << name << ": " << s.message();
    // Past the limit the count may stop at the limit and one more.
    if (kept > opt.max_blocks) {
      EXPECT_GT(got.kept, opt.max_blocks) << name;
    } else {
      EXPECT_EQ(got.kept, kept) << name;
    }
    expectSameBlocks(got.records, want.blocks, name);
    // The rows handed out are the first ones; those below, where the
    // labelling stopped, hold no cell of a block within the limit.
    const bool sizes = opt.min_size > 1 || opt.max_size != std::numeric_limits<std::int64_t>::max();
    std::size_t handed = 0;
    while (handed < rows.size() && visits[handed] == 1) ++handed;
    if (sizes || w == 0) {
      EXPECT_EQ(handed, w > 0 ? rows.size() : 0) << name;
    }
    for (std::size_t y = handed; y < rows.size(); ++y) {
      ASSERT_EQ(visits[y], 0) << name << " row " << y;
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint32_t v = want.labels[y * w + x];
        ASSERT_TRUE(v == 0 || v == litgrid::kIdPastLimit) << name << " row " << y << " column " << x;
        labels[y * w + x] = v;
      }
    }
    ASSERT_EQ(labels, want.labels) << name;
  }
}

TEST(LabelerParallel, ReplayInBandsGivesWhatOneThreadGives) {
  for (const Case& c : bandShapes()) {
    for (int conn : {4, 8}) {
      for (int filter = 0; filter < 3; ++filter) {
        std::vector<int> counts;
        for (int t = 1; t <= static_cast<int>(c.rows.size()) + 2; ++t) counts.push_back(t);
        expectReplayLikeReference(c.rows, bandOptions(conn, filter), counts,
                                  c.name + " at " + std::to_string(conn) + " filter " + std::to_string(filter));
      }
    }
  }
}

// Tall grids, whose first wave of bands is thinner than the rest: the first
// max_blocks blocks final within the first wave, within the rest, or never
// (a block open to the last row, as a comb's).
TEST(LabelerParallel, ReplayStopsOrGoesOnPastTheFirstWave) {
  Rows comb = square(9, 1200);
  comb[0] = std::string(9, '1');
  for (std::size_t y = 1; y < comb.size(); ++y)
    for (std::size_t x = 0; x < 9; x += 2) comb[y][x] = '1';
  const std::vector<std::pair<std::string, Rows>> grids = {
      {"bar ending in the first wave", barAndDots(1200, 40)},
      {"bar ending past it", barAndDots(1200, 700)},
      {"bar to the last row", barAndDots(1200, 1200)},
      {"comb", comb},
      {"ragged comb", raggedComb(30, 1100)},
  };
  for (const auto& g : grids) {
    for (int conn : {4, 8}) {
      for (std::int64_t limit : {std::int64_t{1}, std::int64_t{63}}) {
        litgrid::LabelOptions opt;
        opt.connectivity = conn;
        opt.max_blocks = limit;
        expectReplayLikeReference(g.second, opt, {2, 3, 4, 15},
                                  g.first + " at " + std::to_string(conn) + " limit " + std::to_string(limit));
      }
    }
  }
  // Rows enough for many bands, and more threads than are useful.
  Rows tall = square(9, 9000);
  tall[0] = std::string(9, '1');
  for (std::size_t y = 1; y < tall.size(); ++y)
    for (std::size_t x = 0; x < 9; x += 2) tall[y][x] = y % 2500 == 1200 ? '0' : '1';
  for (std::int64_t limit : {std::int64_t{1}, std::int64_t{63}, std::numeric_limits<std::int64_t>::max()}) {
    litgrid::LabelOptions opt;
    opt.max_blocks = limit;
    expectReplayLikeReference(tall, opt, {15, 1024}, "tall comb cut in places, limit " + std::to_string(limit));
  }
}

// Grids of very many blocks are replayed in bands like any other: a band
// keeps the records of the blocks that reach its edges and of its first
// max_blocks others, and counts the rest. Inner blocks past the limit in one
// band and edge blocks past it through the join, with and without sizes.
TEST(LabelerParallel, ReplayOfManyBlocksCountsThoseItDoesNotNumber) {
  Rows dots = square(40, 12);
  for (int x = 0; x < 40; x += 2) dots[9][static_cast<std::size_t>(x)] = '1';  // 20 dots in one band
  dots[1][0] = '1';
  const std::vector<std::pair<std::string, Rows>> grids = {
      {"dots in one band", dots},
      {"noise", noise(300, 160, 0.5, 21)},
      {"sparse noise", noise(257, 90, 0.2, 22)},
  };
  for (const auto& g : grids) {
    for (int conn : {4, 8}) {
      for (std::int64_t limit : {std::int64_t{0}, std::int64_t{1}, std::int64_t{5}, std::int64_t{63}}) {
        for (std::int64_t min_size : {std::int64_t{1}, std::int64_t{3}}) {
          litgrid::LabelOptions opt;
          opt.connectivity = conn;
          opt.max_blocks = limit;
          opt.min_size = min_size;
          expectReplayLikeReference(g.second, opt, {1, 2, 3, 6, 15, 64},
                                    g.first + " at " + std::to_string(conn) + " limit " + std::to_string(limit) +
                                        " min " + std::to_string(min_size));
        }
      }
    }
  }
}

// Without sizes the labelling stops once the first max_blocks blocks are
// final: the rows below are not handed out, and the count says more are left.
TEST(LabelerParallel, ReplayStopsOnceTheLimitIsFinal) {
  const Rows g = noise(300, 640, 0.5, 23);
  for (int t : {1, 2, 4}) {
    litgrid::LabelOptions opt;
    opt.max_blocks = 5;
    opt.threads = t;
    const std::vector<const char*> p = pointers(g);
    litgrid::BandReplay got;
    std::atomic<std::size_t> rows{0};
    ASSERT_TRUE(litgrid::labelAndReplayRows(p.data(), g.size(), 300, opt, got,
                                            [&](std::size_t, const litgrid::LabeledRun*, std::size_t, bool) { ++rows; })
                    .ok());
    EXPECT_LT(rows.load(), g.size()) << t << " threads";
    EXPECT_GT(got.kept, 5) << t << " threads";
    EXPECT_EQ(got.records.size(), 5u) << t << " threads";
  }
}

TEST(Labeler, NoThreadsIsAFailure) {
  litgrid::LabelOptions opt;
  opt.threads = 0;
  const Rows g = {"101"};
  const std::vector<const char*> p = pointers(g);
  std::vector<litgrid::BlockStats> out(1);
  EXPECT_FALSE(litgrid::labelRows(p.data(), 1, 3, opt, out).ok());
  EXPECT_TRUE(out.empty());
}

TEST(Labeler, LabelsAGrid) {
  litgrid::Grid g;
  ASSERT_TRUE(g.allocate(300, 200, '0').ok());
  const Rows rows = noise(300, 200, 0.55, 42);
  for (std::size_t y = 0; y < 200; ++y) std::copy(rows[y].begin(), rows[y].end(), g.row(y));
  std::vector<litgrid::BlockStats> got;
  std::vector<std::uint32_t> labels(g.cells());
  ASSERT_TRUE(litgrid::labelGrid(g, litgrid::LabelOptions(), got, labels.data()).ok());
  const reference::Labelling want = reference::label(rows, 4);
  expectSameBlocks(got, want.blocks, "grid");
  EXPECT_EQ(labels, want.labels);
}

}  // namespace

namespace {

// Grids of short runs, where blocks finish far from the order of their first
// cells, so that the whole-grid records are put back in that order.
std::vector<Case> shortRunGrids() {
  std::vector<Case> cases;
  unsigned seed = 700;
  for (int w : {1, 3, 64, 65, 131}) {
    for (int h : {1, 2, 9, 70}) {
      for (double density : {0.3, 0.5, 0.58}) {
        std::ostringstream name;
        name << "noise " << w << "x" << h << " density " << density;
        cases.push_back({name.str(), noise(w, h, density, ++seed)});
      }
    }
  }
  cases.push_back({"bar and dots", barAndDots(300, 290)});
  Rows u = noise(80, 50, 0.5, 99);  // noise inside a cup that ends last
  for (std::size_t y = 0; y < u.size(); ++y) u[y][0] = u[y][79] = '1';
  u.back() = std::string(80, '1');
  cases.push_back({"noise in a cup", u});
  return cases;
}

}  // namespace

// In memory the records are numbered at the end of the grid, not handed out
// as they finish: the same records as the streaming labeller and the plain
// labelling, for every filter, with and without labels, on 1 to 5 threads.
TEST(Labeler, InMemoryGivesWhatStreamingGives) {
  const struct {
    std::int64_t min_size, max_size, max_blocks;
  } filters[] = {{1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
                 {2, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
                 {1, 3, std::numeric_limits<std::int64_t>::max()},
                 {3, 6, std::numeric_limits<std::int64_t>::max()},
                 {1, std::numeric_limits<std::int64_t>::max(), 7}};
  for (const Case& c : shortRunGrids()) {
    for (int conn : {4, 8}) {
      for (const auto& f : filters) {
        litgrid::LabelOptions opt;
        opt.connectivity = conn;
        opt.min_size = f.min_size;
        opt.max_size = f.max_size;
        opt.max_blocks = f.max_blocks;
        const std::string base = c.name + " at " + std::to_string(conn) + " sizes " + std::to_string(f.min_size) +
                                 ".." + std::to_string(f.max_size) + " limit " + std::to_string(f.max_blocks);
        const std::vector<litgrid::BlockStats> streamed = labelStreaming(c.rows, opt);
        const reference::Labelling want = referenceFor(c.rows, opt);
        expectSameBlocks(streamed, want.blocks, base + " streaming");
        for (int t = 1; t <= 5; ++t) {
          opt.threads = t;
          const std::string name = base + " threads " + std::to_string(t);
          const reference::Labelling got = labelInMemory(c.rows, opt);
          expectSameBlocks(got.blocks, streamed, name);
          ASSERT_EQ(got.labels, want.labels) << name;
          std::vector<litgrid::BlockStats> stats_only(3);  // what was there is replaced
          const std::vector<const char*> p = pointers(c.rows);
          ASSERT_TRUE(litgrid::labelRows(p.data(), c.rows.size(), widthOf(c.rows), opt, stats_only).ok());
          expectSameBlocks(stats_only, streamed, name + " without labels");
        }
      }
    }
  }
}
