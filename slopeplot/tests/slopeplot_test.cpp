/*
 * Checks the slope plotter's library functions directly, from the arithmetic up: slope, intercept
 * and point ordering, then single plot cells, the rendered text, and command lines turned into a
 * Request. Inputs cluster where narrower arithmetic would fail, at the ends of int and where float
 * rounding would move a mark. Larger groups run through a local table of cases, and each failure
 * message names its case. The tests share only constants and the helper that builds an argv, so
 * they can run in any order.
 */
#include "slopeplot/slopeplot.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using litgrid::fartherFromOrigin;
using litgrid::Line;
using litgrid::Request;

const long double kInf = std::numeric_limits<long double>::infinity();

TEST(Slope, ExactDifferencesDividedInExtendedPrecision) {
  struct Case {
    int x1, y1, x2, y2;
    long double slope;
  };
  const Case cases[] = {
      {0, 0, 10, 20, 2.0L},
      {0, 3, 3, 8, 5.0L / 3.0L},
      {4, 2, 4, 9, kInf},
      {4, 9, 4, 2, -kInf},
      {INT_MIN, INT_MIN, INT_MAX, INT_MAX, 1.0L},  // both differences 2^32 - 1
      {0, INT_MIN, 1, INT_MAX, 4294967295.0L},
      {INT_MAX, 0, INT_MIN, 1, -1.0L / 4294967295.0L},
      {INT_MIN, INT_MAX, INT_MAX, INT_MIN, -1.0L},
  };
  for (const Case& c : cases) {
    // Exact equality works because the expected quotients are also divided in long double; a
    // double literal for 5/3 could differ in the last bits.
    EXPECT_EQ(getSlope(c.x1, c.y1, c.x2, c.y2), c.slope)
        << c.x1 << " " << c.y1 << " " << c.x2 << " " << c.y2;
  }
  // Rise and run are both 0 here. NaN compares unequal even to itself, so it needs isnan, not a
  // table row.
  const long double same = getSlope(7, 7, 7, 7);
  EXPECT_TRUE(std::isnan(same));
  EXPECT_FALSE(std::signbit(same)) << "printed as nan, not -nan";
  const long double leftwards = getSlope(1, 2, -3, 2);
  // Negative zero equals 0.0L, so this comparison cannot see the sign, which signbit checks
  // separately.
  EXPECT_EQ(leftwards, 0.0L);
  EXPECT_TRUE(std::signbit(leftwards)) << "0 / -4 is a negative zero";
}

TEST(Intercept, ComputedInExtendedPrecision) {
  EXPECT_EQ(getIntercept(0, 3, 5.0f / 3.0f), 3.0L);
  EXPECT_EQ(getIntercept(4, 2, std::numeric_limits<float>::infinity()), -kInf);
  // In extended precision the product of a 31-bit and a 24-bit number is exact.
  EXPECT_EQ(getIntercept(INT_MAX, 1, 3.0f), 1.0L - 3.0L * INT_MAX);
  // The expected value widens the float 0.1f; writing 0.1L would give another number, since the
  // float only approximates a tenth.
  EXPECT_EQ(getIntercept(3, 0, 0.1f), -3.0L * static_cast<long double>(0.1f));
  // A vertical line through x = 0 leads to this product, 0 times infinity, which is NaN.
  const long double zeroTimesInfinity = getIntercept(0, 5, std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(zeroTimesInfinity));
  EXPECT_FALSE(std::signbit(zeroTimesInfinity));
}

TEST(Ordering, ComparesSquaredDistancesExactly) {
  struct Case {
    int x1, y1, x2, y2;
    bool farther;
  };
  const Case cases[] = {
      {10, 10, 0, 0, true},
      {0, 0, 10, 10, false},
      {3, 4, 5, 0, false},                          // equal: the order stands
      {5, 0, 3, 4, false},
      {INT_MIN, INT_MIN, INT_MAX, INT_MAX, true},   // 2^63 against 2^63 - 2^33 + 2
      {INT_MAX, INT_MAX, INT_MIN, INT_MIN, false},
      {INT_MIN, 0, 0, INT_MIN, false},              // 2^62 each
      {INT_MIN, 0, INT_MAX, 1, true},               // by 2^32 - 2
      {INT_MIN, INT_MIN, INT_MIN, INT_MAX, true},   // by 2^32 - 1 near 2^63
      {INT_MIN, INT_MAX, INT_MIN, INT_MIN, false},
      {-1, 0, 0, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fartherFromOrigin(c.x1, c.y1, c.x2, c.y2), c.farther)
        << c.x1 << " " << c.y1 << " " << c.x2 << " " << c.y2;
  }
}

TEST(Plot, ExtendedPrecisionKeepsTheMarkThatSinglePrecisionLoses) {
  const Line line = litgrid::lineThrough(0, 3, 3, 8);
  ASSERT_LT(line.slope, 5.0L / 3.0L) << "the float just below 5/3";
  // Only the row test marks this cell: 9 * slope + 3 is just under 18 and truncates to 17, while
  // the column test gives 14 / slope, about 8.4, so column 8.
  EXPECT_TRUE(litgrid::marks(line, 9, 17));
  // The same test in single precision would round 9 * slope to 15.
  EXPECT_EQ(static_cast<int>(9.0f * line.slope + line.intercept), 18);
  // The column test alone marks this one, (2 - 3) / slope; the row test in column 0 gives row 3.
  EXPECT_TRUE(litgrid::marks(line, 0, 2)) << "-0.6 truncates to 0";
  EXPECT_FALSE(litgrid::marks(line, 0, 1)) << "-1.2 truncates to -1";
}

TEST(Plot, TestValuesBeyondIntOrNotFiniteMarkNothing) {
  struct Case {
    const char* name;
    float slope, intercept;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"infinite slope", inf, -inf},
      {"NaN slope", nan, nan},
      {"NaN intercept", 1.0f, nan},
      {"intercept far below", 1.0f, -3e38f},
      {"intercept 2^40 above", 0.5f, 1099511627776.0f},
      {"slope tiny, quotients beyond int", 1e-30f, 0.5f},
  };
  for (const Case& c : cases) {
    // Filled in directly, bypassing lineThrough, because some cases cannot come from int points:
    // the smallest nonzero slope there is 1 / (2^32 - 1), far above 1e-30.
    Line line;
    line.slope = c.slope;
    line.intercept = c.intercept;
    int marked = 0;
    for (int y = 0; y <= litgrid::kPlotTop; ++y) {
      for (int x = 0; x < litgrid::kPlotWidth; ++x) marked += litgrid::marks(line, x, y);
    }
    // The tiny slope marks all of row 0, through the row test alone.
    EXPECT_EQ(marked, c.slope == 1e-30f ? litgrid::kPlotWidth : 0) << c.name;
  }
}

TEST(Plot, RenderGivesTwoLinesAndTwentyOneRowsOfTwenty) {
  const std::string text = litgrid::render(litgrid::lineThrough(0, 0, 10, 20));
  const std::string head = "0 0 10 20\nslope: 2.000000 intercept: 0.000000\n";
  ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
  const std::string rows = text.substr(head.size());
  // Twenty cells and a newline make 21 characters in each of the 21 rows.
  ASSERT_EQ(rows.size(), 21u * 21u);
  for (int y = litgrid::kPlotTop, at = 0; y >= 0; --y, at += 21) {
    std::string want(20, '0');
    // On y = 2x the column test gives y / 2 truncated, so row 7 is marked at column 3. The row
    // test adds only cells (x, 2x), which are the same ones.
    want[static_cast<std::size_t>(y / 2)] = '1';
    EXPECT_EQ(rows.substr(at, 21), want + "\n") << "row " << y;
  }
}

// Takes the vector by value, so that adding the program name leaves the caller's case unchanged
// for its failure message.
Request parse(std::vector<const char*> args) {
  args.insert(args.begin(), "slopeplot");
  return litgrid::parseArguments(static_cast<int>(args.size()), args.data());
}

TEST(Arguments, KindsOfCommandLine) {
  struct Case {
    std::vector<const char*> args;
    Request::Kind kind;
  };
  // Unknown dashed words such as "-help" count as operands, whereas "--" itself does not. A fifth
  // operand is never converted, so 2147483648 is harmless there but refused in first place.
  const Case cases[] = {
      {{}, Request::kTooFewArguments},
      {{"1", "2", "3"}, Request::kTooFewArguments},
      {{"-h"}, Request::kHelp},
      {{"--help"}, Request::kHelp},
      {{"--version"}, Request::kVersion},
      {{"-help"}, Request::kTooFewArguments},
      // Help and version wherever they stand; "--" makes them operands.
      {{"-h", "1"}, Request::kHelp},
      {{"-h", "1", "2", "3"}, Request::kHelp},
      {{"1", "2", "3", "4", "--version"}, Request::kVersion},
      {{"--", "-h", "1", "2"}, Request::kTooFewArguments},
      {{"--", "-h", "1", "2", "3"}, Request::kPlot},
      {{"-5", "-", "--x", "-1"}, Request::kPlot},
      {{"1", "2", "3", "4"}, Request::kPlot},
      {{"1", "2", "3", "4", "2147483648"}, Request::kPlot},
      {{"2147483648", "2", "3", "4"}, Request::kBadArgument},
      {{"1", "2", "3", "-2147483649"}, Request::kBadArgument},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    EXPECT_EQ(parse(c.args).kind, c.kind) << shown;
  }
  // argv with only the program name, or none at all.
  EXPECT_EQ(litgrid::parseArguments(0, nullptr).kind, Request::kTooFewArguments);
}

TEST(Arguments, NumbersAreReadLikeAtoiWithinInt) {
  // "abc" and "-0" both read as 0, making the second point the origin, so lineThrough swaps the
  // pair.
  const Request r = parse({" -2147483648", "+2147483647x", "abc", "\t-0"});
  ASSERT_EQ(r.kind, Request::kPlot);
  // (0, 0) is the nearer point.
  EXPECT_EQ(r.line.x1, 0);
  EXPECT_EQ(r.line.y1, 0);
  EXPECT_EQ(r.line.x2, INT_MIN);
  EXPECT_EQ(r.line.y2, INT_MAX);
  const Request bad = parse({"1", "99999999999999999999", "3", "4"});
  EXPECT_EQ(bad.error, "y1 '99999999999999999999' does not fit in an int");
  // The leading white space is skipped when reading the number, but the message shows the whole
  // operand with its control characters escaped.
  const Request control = parse({"1", "2", "\v\r 4294967296", "4"});
  EXPECT_EQ(control.error, "x2 '\\x0b\\r 4294967296' does not fit in an int");
  const std::string longText(100, '9');
  EXPECT_EQ(parse({longText.c_str(), "2", "3", "4"}).error,
            "x1 '" + std::string(40, '9') + "...' does not fit in an int");
}

}  // namespace
