#include "common/leading_int.h"

#include <climits>
#include <cstring>

namespace litgrid {

namespace {
// Far beyond any int, yet 10 * kSaturate + 9 cannot overflow int64_t.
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
    if (v < kSaturate) v = v * 10 + (text[i] - '0');
  }
  if (v > kSaturate) v = kSaturate;
  r.value = negative ? -v : v;
  r.fits_int = r.value >= INT_MIN && r.value <= INT_MAX;
  return r;
}

LeadingInt parseLeadingInt(const char* text) { return parseLeadingInt(text, std::strlen(text)); }

}  // namespace litgrid
