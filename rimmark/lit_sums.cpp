/*
 * Counts the '1' cells of a text grid and sums their column and row numbers while the grid is
 * read. The read functions at the end hand a LitSumBuilder to the shared reader and pass the
 * outcome through take(). A row reaches the totals by one of two routes: rowDone() adds to them
 * directly, while rowFilled() adds to its band's own sums, which allRowsDone() folds in. begin()
 * resets both, and bands() has to make the entries before rowFilled() indexes them.
 */
#include "rimmark/lit_sums.h"

#include "rimmark/byte_lanes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace litgrid {

void addRowSums(const char* row, std::size_t width, std::size_t y, LitSums& sums) {
  // A word of eight cells at a time: the row was just written, so this pass
  // runs from the cache.
  std::uint64_t count = 0;
  std::uint64_t index_sum = 0;
  std::size_t x = 0;
#if defined(__SSE2__)
  // Sixteen cells at a time on every x86-64: per half of the vector, the lit
  // cells counted and their offsets summed (psadbw), the offset of the
  // vector added once per lit cell.
  {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi8(1);
    const __m128i offsets = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i counts = zero, offset_sums = zero, base_sums = zero;
    for (; x + 16 <= width; x += 16) {
      const __m128i lit =
          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), _mm_set1_epi8('1'));
      // Widening to 64-bit lanes in every round keeps byte counters from overflowing on long rows.
      // With x = 16 and lit cells in columns 18 and 25, c is (1, 1), the offsets are (2, 9) and
      // the bases (16, 16), in all 43 = 18 + 25.
      const __m128i c = _mm_sad_epu8(_mm_and_si128(lit, ones), zero);
      counts = _mm_add_epi64(counts, c);
      offset_sums = _mm_add_epi64(offset_sums, _mm_sad_epu8(_mm_and_si128(lit, offsets), zero));
      // Widths stay below 2^31: x fits the 32 bits that the multiply takes.
      base_sums = _mm_add_epi64(base_sums, _mm_mul_epu32(c, _mm_set1_epi64x(static_cast<long long>(x))));
    }
    alignas(16) std::uint64_t lanes_out[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes_out), counts);
    count += lanes_out[0] + lanes_out[1];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes_out), _mm_add_epi64(offset_sums, base_sums));
    index_sum += lanes_out[0] + lanes_out[1];
  }
#endif
  // x carries on from the vector loop: 29 cells go as 16, then 8, then 5 single ones.
  for (; x + lanes::kWidth <= width; x += lanes::kWidth) {
    std::uint64_t ones = lanes::litLanes(lanes::load(row + x));
    unsigned c = lanes::laneCount(ones);
    count += c;
    index_sum += std::uint64_t{c} * x + lanes::laneIndexSum(ones);
  }
  for (; x < width; ++x) {
    if (row[x] == '1') {
      ++count;
      index_sum += x;
    }
  }
  sums.lit_count += count;
  sums.column_sum += index_sum;
  // All lit cells of the row share y, so 3 of them in row 5 add 15.
  sums.row_sum += count * y;
}

Status LitSumBuilder::begin(std::size_t width, std::size_t height) {
  sums_ = LitSums();
  band_sums_.clear();
  return GridBuilder::begin(width, height);
}

Status LitSumBuilder::bands(std::size_t n) {
  band_sums_.assign(n, LitSums());
  return Status();
}

// Touches only this band's entry, so calls for different bands share no sums.
void LitSumBuilder::rowFilled(std::size_t band, std::size_t y) {
  addRowSums(grid_.data() + y * grid_.width(), grid_.width(), y, band_sums_[band]);
}

// Without bands the loop adds nothing and the total from rowDone() stands. The band sums are not
// cleared here, so a second call without begin() would count them twice.
Status LitSumBuilder::allRowsDone() {
  for (const LitSums& b : band_sums_) {
    sums_.lit_count += b.lit_count;
    sums_.column_sum += b.column_sum;
    sums_.row_sum += b.row_sum;
  }
  return GridBuilder::allRowsDone();
}

Status LitSumBuilder::rowDone(std::size_t y) {
  Status s = GridBuilder::rowDone(y);
  // A row the base class refuses adds nothing.
  if (s) addRowSums(grid_.row(y), grid_.width(), y, sums_);
  return s;
}

namespace {
// The read is itself an argument of this call and builder comes by reference, so the grid and sums
// are taken only after the read has ended.
Status take(Status s, LitSumBuilder& builder, Grid& grid, LitSums& sums) {
  if (s) {
    grid = std::move(builder.grid());
    sums = builder.sums();
  } else {
    grid.clear();
    sums = LitSums();
  }
  return s;
}
}  // namespace

Status readLitGridFile(const std::string& path, Grid& grid, LitSums& sums) {
  LitSumBuilder builder;
  return take(readTextGridFile(path, GridMode::kStrict, builder), builder, grid, sums);
}

Status readLitGridFile(const std::string& path, Grid& grid, LitSums& sums, ThreadPool& pool,
                       std::size_t band_bytes) {
  LitSumBuilder builder;
  return take(readTextGridFile(path, GridMode::kStrict, builder, pool, band_bytes), builder, grid,
              sums);
}

Status readLitGrid(const char* data, std::size_t size, Grid& grid, LitSums& sums) {
  LitSumBuilder builder;
  return take(readTextGrid(data, size, GridMode::kStrict, builder), builder, grid, sums);
}

}  // namespace litgrid
