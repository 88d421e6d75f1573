// leading_int.h - the number at the start of a text, read the way the tools agree.
//
// The rule is that of atoi: leading white space (space, \t, \n, \v, \f, \r) is
// skipped, an optional '+' or '-' is taken, then decimal digits up to the first
// other character. Unlike atoi the result is never undefined: the value is
// accumulated in 64 bits and saturates, and the caller learns whether digits
// were present and whether the value fits in an int.
#ifndef LITGRID_COMMON_LEADING_INT_H
#define LITGRID_COMMON_LEADING_INT_H

#include <cstddef>
#include <cstdint>

namespace litgrid {

struct LeadingInt {
  std::int64_t value = 0;  // saturated at +-2^62 when the digits go beyond that
  bool has_digits = false; // false: the text does not start with a number (value 0)
  bool fits_int = true;    // value lies within [INT_MIN, INT_MAX]
};

// Reads the leading number of the n bytes at text (no terminator needed).
LeadingInt parseLeadingInt(const char* text, std::size_t n);
// Same, for a NUL-terminated text.
LeadingInt parseLeadingInt(const char* text);

}  // namespace litgrid

#endif
