/*
 * Checks a parser of leading integers against a table of texts, comparing value, digit flag and
 * int-range flag, then checks that an explicit length cuts the text short.
 */
#include "common/leading_int.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct Case {
  const char* text;
  std::int64_t value;
  bool has_digits;
  bool fits_int;
};

TEST(LeadingInt, FollowsAtoiAndNeverOverflows) {
  // A text without digits gives 0 and still fits an int, so has_digits alone tells "abc" from "0".
  // The 26 nines stop at 2^62 with fits_int false, while 2147483648 keeps its exact value.
  const Case cases[] = {
      {"42\n", 42, true, true},
      {"  \t-17abc", -17, true, true},
      {"+8", 8, true, true},
      {"3\r\n", 3, true, true},
      {"", 0, false, true},
      {"abc", 0, false, true},
      {"-", 0, false, true},
      {"- 5", 0, false, true},
      {"2147483647", 2147483647, true, true},
      {"-2147483648", -2147483648LL, true, true},
      {"2147483648", 2147483648LL, true, false},
      {"-2147483649", -2147483649LL, true, false},
      {"99999999999999999999999999", std::int64_t{1} << 62, true, false},
      {"007", 7, true, true},
  };
  for (const Case& c : cases) {
    litgrid::LeadingInt r = litgrid::parseLeadingInt(c.text);
    EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(r.has_digits, c.has_digits) << '"' << c.text << '"';
    EXPECT_EQ(r.fits_int, c.fits_int) << '"' << c.text << '"';
  }
}

TEST(LeadingInt, StopsAtTheGivenLength) {
  EXPECT_EQ(litgrid::parseLeadingInt("12345", 2).value, 12);
  EXPECT_FALSE(litgrid::parseLeadingInt("12345", 0).has_digits);
}

}  // namespace
