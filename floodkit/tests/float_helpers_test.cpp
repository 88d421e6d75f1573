/*
 * Checks f_add, f_sub, f_mul, f_div and fixEdge by exact bit pattern. The tests walk tables of
 * cases and compare 32-bit integers from bits, so +0 and -0 differ and an error in the last place
 * fails. NaN results go through std::isnan instead, since NaN has many patterns.
 */
#include "floodkit/floodkit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float fromBits(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(FloatHelpers, ArithmeticIsOneSinglePrecisionOperation) {
  struct Case {
    float (*fn)(float, float);
    float a, b;
    std::uint32_t expected;
    const char* name;
  };
  // 16777217 is 2^24 + 1, which a float cannot hold: the argument is already 16777216 before f_div
  // divides by 1.
  const Case cases[] = {
      {f_div, 1.0f, 0.0f, bits(kInf), "1/0"},
      {f_div, -1.0f, 0.0f, bits(-kInf), "-1/0"},
      {f_div, 7.0f, 2.0f, bits(3.5f), "7/2"},
      {f_div, 1.0f, 3.0f, 0x3EAAAAABu, "1/3 rounds to nearest"},
      {f_div, 16777217.0f, 1.0f, bits(16777216.0f), "operands are floats"},
      {f_mul, 3.0f, 0.5f, bits(1.5f), "3*0.5"},
      {f_mul, 1e30f, 1e30f, bits(kInf), "overflow"},
      {f_add, 16777216.0f, 1.0f, bits(16777216.0f), "ties to even"},
      {f_add, 0.1f, 0.2f, bits(0.1f + 0.2f), "0.1+0.2"},
      {f_sub, 1.0f, 1.0f, bits(0.0f), "1-1 is +0"},
      {f_sub, 2.5f, 4.0f, bits(-1.5f), "2.5-4"},
  };
  for (const Case& c : cases) EXPECT_EQ(bits(c.fn(c.a, c.b)), c.expected) << c.name;
  EXPECT_TRUE(std::isnan(f_div(0.0f, 0.0f)));
  EXPECT_TRUE(std::isnan(f_add(kNaN, 1.0f)));
  EXPECT_TRUE(std::isnan(f_mul(kInf, 0.0f)));
}

TEST(FloatHelpers, FixEdgeMovesOnlyTheExactEnds) {
  const float belowOne = std::nextafter(1.0f, 0.0f);
  const float aboveZero = std::numeric_limits<float>::denorm_min();
  struct Case {
    float in;
    std::uint32_t out;
  };
  // Both zeros map to the same small value, while belowOne and aboveZero, the floats nearest the
  // two ends, must pass unchanged.
  const Case cases[] = {
      {1.0f, 0x3F7FFFEFu}, {0.0f, 0x358637BDu},          {-0.0f, 0x358637BDu},
      {0.5f, bits(0.5f)},  {belowOne, bits(belowOne)},   {aboveZero, bits(aboveZero)},
      {kInf, bits(kInf)},  {-kInf, bits(-kInf)},         {-1.0f, bits(-1.0f)},
  };
  for (const Case& c : cases) EXPECT_EQ(bits(fixEdge(c.in)), c.out) << c.in;
  EXPECT_TRUE(std::isnan(fixEdge(kNaN)));
  // Ties the hex patterns in the table to the decimal values they encode.
  EXPECT_EQ(fromBits(0x3F7FFFEFu), 0.999999f);
  EXPECT_EQ(fromBits(0x358637BDu), 0.000001f);
}

}  // namespace
