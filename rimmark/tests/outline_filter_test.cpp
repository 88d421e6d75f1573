#include "rimmark/outline_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "rimmark/lit_sums.h"
#include "rimmark/tests/outline_reference.h"

namespace litgrid {
namespace {

// Widths around multiples of the eight-cell words, so that every split
// between the word loop and the remaining cells is taken.
TEST(OutlineFilter, MatchesNineReadsOnRandomGrids) {
  std::mt19937 rng(2024);
  const char alphabet[] = "0011111x";
  for (int round = 0; round < 2000; ++round) {
    std::size_t w = 1 + rng() % 70, h = 1 + rng() % 9;
    std::string cells(w * h, '0');
    int density = static_cast<int>(rng() % 8);  // bias towards sparse or dense grids
    for (char& c : cells) c = (rng() % 8 < static_cast<unsigned>(density)) ? '1' : alphabet[rng() % 8];
    MarkCell mark;
    if (w >= 3 && h >= 3 && rng() % 2 == 0) {
      mark.present = true;
      mark.x = 1 + rng() % (w - 2);
      mark.y = 1 + rng() % (h - 2);
    }
    ASSERT_EQ(outlineText(cells.data(), w, h, mark), naiveOutline(cells.data(), w, h, mark))
        << w << " x " << h << " round " << round;
  }
}

TEST(OutlineFilter, StopsWhenTheSinkDoes) {
  std::string cells(5 * 4, '1');
  int rows = 0;
  EXPECT_FALSE(filterOutline(cells.data(), 5, 4, MarkCell{}, [&rows](const char*, std::size_t) {
    return ++rows < 2;
  }));
  EXPECT_EQ(rows, 2);
}

TEST(RoundedQuotient, RoundsOnceToTheNearestFloat) {
  struct Case {
    std::uint64_t num, den;
    float want;
  };
  const std::vector<Case> cases = {
      {0, 7, 0.0f},
      {5, 2, 2.5f},
      {1, 3, 1.0f / 3.0f},
      {2, 3, 2.0f / 3.0f},
      // Halfway between two floats: to the even one.
      {(1u << 24) + 1, 1, 16777216.0f},
      {(1u << 24) + 3, 1, 16777220.0f},
      // Just above halfway: up, although a double quotient would round to the
      // halfway point first and then to even (down).
      {(std::uint64_t{1} << 53) + (std::uint64_t{1} << 29) + 1, std::uint64_t{1} << 29,
       16777218.0f},
      {UINT64_MAX, 1, 18446744073709551616.0f},
      {UINT64_MAX, UINT64_MAX, 1.0f},
      {1, UINT64_MAX, 5.42101086e-20f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundedQuotient(c.num, c.den), c.want) << c.num << " / " << c.den;
  }
}

// Where numerator and denominator are exact floats, a float division is
// correctly rounded: the two must agree.
TEST(RoundedQuotient, AgreesWithFloatDivisionOfExactValues) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    std::uint32_t num = rng() % (1u << 24), den = 1 + rng() % (1u << 24);
    ASSERT_EQ(roundedQuotient(num, den), static_cast<float>(num) / static_cast<float>(den))
        << num << " / " << den;
  }
}

TEST(Centroid, NoLitCellGivesNegativeNaNAndNoMark) {
  Centroid c = centroidOf(0, 0, 0);
  char text[64];
  std::snprintf(text, sizeof text, "%f %f", static_cast<double>(c.x), static_cast<double>(c.y));
  EXPECT_STREQ(text, "-nan -nan");
  EXPECT_FALSE(markCell(c, 10, 10).present);
}

TEST(Centroid, MarksOnlyInteriorCellsByTruncation) {
  struct Case {
    float x, y;
    std::size_t w, h;
    bool present;
    std::size_t mx, my;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {2.5f, 1.5f, 6, 5, true, 2, 1},  {3.0f, 3.0f, 7, 7, true, 3, 3},
      {0.9f, 3.0f, 7, 7, false, 0, 0}, {5.0f, 3.0f, 7, 7, true, 5, 3},
      {5.99f, 3.0f, 7, 7, true, 5, 3}, {6.0f, 3.0f, 7, 7, false, 0, 0},
      {3.0f, 6.0f, 7, 7, false, 0, 0}, {1.0f, 1.0f, 2, 9, false, 0, 0},
      {inf, 1.0f, 9, 9, false, 0, 0},  {1.0f, -inf, 9, 9, false, 0, 0},
  };
  for (const Case& c : cases) {
    MarkCell m = markCell(Centroid{c.x, c.y}, c.w, c.h);
    EXPECT_EQ(m.present, c.present) << c.x << "," << c.y;
    if (m.present) {
      EXPECT_EQ(m.x, c.mx);
      EXPECT_EQ(m.y, c.my);
    }
  }
}

// On a grid of a few megapixels, single-precision running sums drift by many
// cells; the centroid must be the exact mean rounded once.
TEST(Centroid, ExactOnALargeGridWhereFloatSumsDrift) {
  const std::size_t w = 3000, h = 2000;
  std::mt19937 rng(99);
  std::string text = std::to_string(w) + "\n" + std::to_string(h) + "\n";
  std::uint64_t n = 0, sx = 0, sy = 0;
  float fx = 0, fy = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Denser towards the right and the bottom, so the mean is off centre.
      bool on = rng() % (w + h) < x + y;
      text += on ? '1' : '0';
      if (on) {
        ++n;
        sx += x;
        sy += y;
        fx += static_cast<float>(x);
        fy += static_cast<float>(y);
      }
    }
    text += '\n';
  }
  Grid grid;
  LitSums sums;
  Status read = readLitGrid(text.data(), text.size(), grid, sums);
  ASSERT_TRUE(read.ok()) << read.message();
  ASSERT_EQ(sums.lit_count, n);
  Centroid c = centroidOf(sums.lit_count, sums.column_sum, sums.row_sum);
  // n < 2^24 and the sums < 2^53: the double quotient rounded to float is
  // the correctly rounded one here.
  EXPECT_EQ(c.x, static_cast<float>(static_cast<double>(sx) / static_cast<double>(n)));
  EXPECT_EQ(c.y, static_cast<float>(static_cast<double>(sy) / static_cast<double>(n)));
  // Float sums would be off in the second decimal: the test would catch them.
  EXPECT_GT(std::fabs(fx / static_cast<float>(n) - c.x), 0.01f);
  EXPECT_GT(std::fabs(fy / static_cast<float>(n) - c.y), 0.01f);
}

}  // namespace
}  // namespace litgrid
