#include "rimmark/outline_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "rimmark/byte_lanes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace litgrid {

namespace {

__extension__ typedef unsigned __int128 Wide;

// Significant bits of a float, the hidden one included.
constexpr int kFloatBits = std::numeric_limits<float>::digits;  // 24

int bitLength(std::uint64_t v) {
  int n = 0;
  while (v != 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

// The neighbourhood counts that make an interior cell part of an outline:
// edges (6) and corners (4) of a shape and the unlit cells just outside (3).
constexpr unsigned kOutlineMin = 3;
constexpr unsigned kOutlineMax = 6;

// Per lane: the top bit of (count + kAtLeastMin) is set when count >= 3, the
// top bit of (count + kAboveMax) when count > 6; counts never pass 9, so
// neither sum reaches 256.
constexpr std::uint64_t kAtLeastMin = lanes::kOnes * (0x80 - kOutlineMin);
constexpr std::uint64_t kAboveMax = lanes::kOnes * (0x80 - kOutlineMax - 1);

inline char outlineCell(unsigned count) {
  return count >= kOutlineMin && count <= kOutlineMax ? '1' : '0';
}

inline std::uint8_t lit(char c) { return c == '1' ? 1 : 0; }

#if defined(__SSE2__)
// Sixteen cells at a time where every x86-64 has the instructions; the words
// of byte_lanes.h finish the row and serve every other machine. A lane of
// lit16 is 0xFF (-1) for a lit cell, 0 elsewhere: counts are subtracted.
constexpr std::size_t kVector = 16;
inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline __m128i lit16(const char* p) { return _mm_cmpeq_epi8(load16(p), _mm_set1_epi8('1')); }
#endif

// column[i] = lit cells at column i of rows a, b and c.
void columnCounts(std::uint8_t* column, const char* a, const char* b, const char* c,
                  std::size_t width) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + kVector <= width; i += kVector) {
    const __m128i sum = _mm_add_epi8(_mm_add_epi8(lit16(a + i), lit16(b + i)), lit16(c + i));
    store16(column + i, _mm_sub_epi8(_mm_setzero_si128(), sum));
  }
#endif
  for (; i + lanes::kWidth <= width; i += lanes::kWidth) {
    lanes::store(column + i, lanes::litLanes(lanes::load(a + i)) +
                                 lanes::litLanes(lanes::load(b + i)) +
                                 lanes::litLanes(lanes::load(c + i)));
  }
  for (; i < width; ++i) column[i] = static_cast<std::uint8_t>(lit(a[i]) + lit(b[i]) + lit(c[i]));
}

// Moves the three-row window down by one row. The leaving row was counted
// in every lane, so adding first and subtracting after never borrows.
void slideColumnCounts(std::uint8_t* column, const char* leaving, const char* entering,
                       std::size_t width) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + kVector <= width; i += kVector) {
    const __m128i c = _mm_sub_epi8(load16(column + i), lit16(entering + i));
    store16(column + i, _mm_add_epi8(c, lit16(leaving + i)));
  }
#endif
  for (; i + lanes::kWidth <= width; i += lanes::kWidth) {
    std::uint64_t c = lanes::load(column + i) + lanes::litLanes(lanes::load(entering + i));
    lanes::store(column + i, c - lanes::litLanes(lanes::load(leaving + i)));
  }
  for (; i < width; ++i) {
    column[i] = static_cast<std::uint8_t>(column[i] + lit(entering[i]) - lit(leaving[i]));
  }
}

// out[i] for the interior columns 1 .. width - 2 from the column counts of
// columns i - 1, i and i + 1.
void outlineRow(const std::uint8_t* column, char* out, std::size_t width) {
  constexpr std::uint64_t kZeros = lanes::kOnes * '0';
  std::size_t i = 1;
#if defined(__SSE2__)
  for (; i + kVector <= width - 1; i += kVector) {
    const __m128i count = _mm_add_epi8(_mm_add_epi8(load16(column + i - 1), load16(column + i)),
                                       load16(column + i + 1));
    // count - 3 is at most 3 exactly when count is 3 to 6; below 3 it wraps high.
    const __m128i over = _mm_sub_epi8(count, _mm_set1_epi8(static_cast<char>(kOutlineMin)));
    const __m128i in_range = _mm_cmpeq_epi8(
        _mm_min_epu8(over, _mm_set1_epi8(static_cast<char>(kOutlineMax - kOutlineMin))), over);
    store16(out + i, _mm_sub_epi8(_mm_set1_epi8('0'), in_range));  // '0' - (-1) is '1'
  }
#endif
  for (; i + lanes::kWidth <= width - 1; i += lanes::kWidth) {
    std::uint64_t count = lanes::load(column + i - 1) + lanes::load(column + i) +
                          lanes::load(column + i + 1);
    std::uint64_t in_range = (count + kAtLeastMin) & ~(count + kAboveMax) & lanes::kHigh;
    lanes::store(out + i, kZeros | (in_range >> 7));  // '0' | 1 is '1'
  }
  for (; i < width - 1; ++i) {
    out[i] = outlineCell(unsigned{column[i - 1]} + column[i] + column[i + 1]);
  }
}

}  // namespace

float roundedQuotient(std::uint64_t numerator, std::uint64_t denominator) {
  if (numerator == 0) return 0.0f;
  // Scale by 2^shift so that the integer quotient q has exactly kFloatBits
  // bits; the remainder then decides the rounding of the last one. The first
  // guess of the shift is at most one too small.
  int shift = kFloatBits - 1 - (bitLength(numerator) - bitLength(denominator));
  Wide q = 0;
  Wide rem = 0;
  Wide divisor = 0;
  for (;;) {
    Wide num = numerator;
    divisor = denominator;
    if (shift >= 0) {
      num <<= shift;
    } else {
      divisor <<= -shift;
    }
    q = num / divisor;
    rem = num % divisor;
    if (q >= (Wide{1} << (kFloatBits - 1))) break;
    ++shift;
  }
  if (2 * rem > divisor || (2 * rem == divisor && (q & 1) != 0)) ++q;  // q may reach 2^24: exact
  return std::ldexp(static_cast<float>(static_cast<std::uint64_t>(q)), -shift);
}

Centroid centroidOf(std::uint64_t lit_count, std::uint64_t column_sum, std::uint64_t row_sum) {
  Centroid c;
  if (lit_count == 0) {
    c.x = c.y = -std::numeric_limits<float>::quiet_NaN();
    return c;
  }
  c.x = roundedQuotient(column_sum, lit_count);
  c.y = roundedQuotient(row_sum, lit_count);
  return c;
}

MarkCell markCell(const Centroid& centroid, std::size_t width, std::size_t height) {
  MarkCell mark;
  if (!std::isfinite(centroid.x) || !std::isfinite(centroid.y)) return mark;
  double x = std::trunc(static_cast<double>(centroid.x));
  double y = std::trunc(static_cast<double>(centroid.y));
  // Sizes stay below 2^31, so they are exact as doubles.
  if (x < 1 || y < 1 || x > static_cast<double>(width) - 2 || y > static_cast<double>(height) - 2) {
    return mark;
  }
  mark.present = true;
  mark.x = static_cast<std::size_t>(x);
  mark.y = static_cast<std::size_t>(y);
  return mark;
}

void filterOutlineRows(const char* rows, std::size_t first, std::size_t width, std::size_t height,
                       const MarkCell& mark, std::size_t y0, std::size_t y1, char* out) {
  auto row = [&](std::size_t y) { return rows + (y - first) * width; };
  std::vector<std::uint8_t> column;
  for (std::size_t y = y0; y < y1; ++y, out += width + 1) {
    out[width] = '\n';
    if (width < 3 || y == 0 || y + 1 >= height) {
      std::memcpy(out, row(y), width);  // a border row
      continue;
    }
    if (column.empty()) {
      column.resize(width);
      columnCounts(column.data(), row(y - 1), row(y), row(y + 1), width);
    } else {
      slideColumnCounts(column.data(), row(y - 2), row(y + 1), width);
    }
    out[0] = row(y)[0];
    out[width - 1] = row(y)[width - 1];
    outlineRow(column.data(), out, width);
    if (mark.present && mark.y == y) out[mark.x] = 'X';
  }
}

bool filterOutline(const char* cells, std::size_t width, std::size_t height, const MarkCell& mark,
                   const RowSink& sink) {
  // Bands of a few rows, so that the column counts carry from row to row.
  constexpr std::size_t kBandRows = 64;
  std::vector<char> out(kBandRows * (width + 1));
  for (std::size_t y0 = 0; y0 < height; y0 += kBandRows) {
    const std::size_t y1 = std::min(height, y0 + kBandRows);
    filterOutlineRows(cells, 0, width, height, mark, y0, y1, out.data());
    for (std::size_t y = y0; y < y1; ++y) {
      if (!sink(out.data() + (y - y0) * (width + 1), width + 1)) return false;
    }
  }
  return true;
}

}  // namespace litgrid
