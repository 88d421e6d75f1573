#include "rimmark/lit_sums.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace litgrid {
namespace {

struct Read {
  bool ok = false;
  std::string error;
  std::string cells;
  LitSums sums;
};

// Feeds text in pieces of at most `piece` bytes, telling the size when known.
Read readText(const std::string& text, std::size_t piece, bool known) {
  LitSumBuilder builder;
  if (known) builder.expectBytes(text.size());
  TextGridReader reader(GridMode::kStrict, builder);
  for (std::size_t at = 0; at < text.size() && !reader.complete(); at += piece) {
    if (!reader.feed(text.data() + at, std::min(piece, text.size() - at))) break;
  }
  Status s = reader.finish();
  Read r;
  r.ok = s.ok();
  r.error = s.message();
  if (r.ok) {
    r.cells.assign(builder.grid().data(), builder.grid().cells());
    r.sums = builder.sums();
  }
  return r;
}

// Random grids of random bytes, written with random line ends, read in random
// pieces: the cells and sums match a plain count.
TEST(LitSums, RandomGridsMatchAPlainCount) {
  std::mt19937 rng(12345);
  const char alphabet[] = "0101010110x\r";
  for (int round = 0; round < 300; ++round) {
    std::size_t w = 1 + rng() % 70, h = 1 + rng() % 12;
    std::string cells(w * h, '0');
    for (char& c : cells) c = alphabet[rng() % (sizeof alphabet - 1)];
    std::string text = std::to_string(w) + "\n" + std::to_string(h) + "\n";
    LitSums want;
    for (std::size_t y = 0; y < h; ++y) {
      text.append(cells, y * w, w);
      bool last = y + 1 == h;
      int end = static_cast<int>(rng() % 3);  // LF, CR LF, or (last row) nothing
      if (end == 1) text += "\r\n";
      if (end == 0 || (end == 2 && !last)) text += "\n";
      for (std::size_t x = 0; x < w; ++x) {
        if (cells[y * w + x] == '1') {
          ++want.lit_count;
          want.column_sum += x;
          want.row_sum += y;
        }
      }
    }
    // A CR as the last cell of a row reads as a line end; keep such rows out.
    bool cr_at_end = false;
    for (std::size_t y = 0; y < h; ++y) cr_at_end |= cells[y * w + w - 1] == '\r';
    if (cr_at_end) continue;
    Read got = readText(text, 1 + rng() % 50, rng() % 2 == 0);
    ASSERT_TRUE(got.ok) << got.error << " in round " << round;
    EXPECT_EQ(got.cells, cells) << round;
    EXPECT_EQ(got.sums.lit_count, want.lit_count) << round;
    EXPECT_EQ(got.sums.column_sum, want.column_sum) << round;
    EXPECT_EQ(got.sums.row_sum, want.row_sum) << round;
  }
}

TEST(LitSums, RefusedGridsLeaveNothing) {
  Grid grid;
  LitSums sums;
  sums.lit_count = 7;
  const std::string text = "3\n2\n111\n11\n";
  EXPECT_EQ(readLitGrid(text.data(), text.size(), grid, sums).message(),
            "line 4 has 2 cells, expected 3");
  EXPECT_TRUE(grid.empty());
  EXPECT_EQ(sums.lit_count, 0u);
  const std::string good = "3\n2\n111\n101\n";
  ASSERT_TRUE(readLitGrid(good.data(), good.size(), grid, sums).ok());
  EXPECT_EQ(sums.lit_count, 5u);
  EXPECT_EQ(sums.column_sum, 0u + 1 + 2 + 0 + 2);
  EXPECT_EQ(sums.row_sum, 2u);
}

}  // namespace
}  // namespace litgrid
