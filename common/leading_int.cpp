#include "common/leading_int.h"

#include <climits>
#include <cstring>

namespace litgrid {

namespace {
// Far beyond any int; values that would pass it stop there, so the
// accumulation never overflows.
constexpr std::int64_t kSaturate = std::int64_t{1} << 62;
}  // namespace

LeadingInt parseLeadingInt(const char* text, std::size_t n) {
  LeadingInt r;
  std::size_t i = 0;
  while (i < n && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t v = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    r.has_digits = true;
    int digit = text[i] - '0';
    v = v <= (kSaturate - digit) / 10 ? v * 10 + digit : kSaturate;
  }
  r.value = negative ? -v : v;
  r.fits_int = r.value >= INT_MIN && r.value <= INT_MAX;
  return r;
}

LeadingInt parseLeadingInt(const char* text) { return parseLeadingInt(text, std::strlen(text)); }

}  // namespace litgrid
