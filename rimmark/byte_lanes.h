// byte_lanes.h - eight cells at a time in one 64-bit word (internal to rimmark).
//
// The reader and the filter touch every cell of the grid once or twice; doing
// that one byte at a time costs several nanoseconds a cell, while handling a
// word of eight cells with plain integer operations keeps the whole run near
// the speed of copying the file, at any optimisation level and on any CPU.
// Every operation here works lane by lane (one byte = one cell) and no lane
// ever exceeds 255, so no carry crosses from one cell into the next. Words are
// loaded and stored with memcpy, which is safe at any alignment.
#ifndef LITGRID_RIMMARK_BYTE_LANES_H
#define LITGRID_RIMMARK_BYTE_LANES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace litgrid {
namespace lanes {

constexpr std::size_t kWidth = 8;  // cells per word
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

inline std::uint64_t load(const void* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline void store(void* p, std::uint64_t w) { std::memcpy(p, &w, sizeof w); }

// 0x80 in every lane of w that holds byte c, 0 elsewhere. Exact: unlike the
// shorter "haszero" trick it never marks a lane because of its neighbour.
inline std::uint64_t equalMask(std::uint64_t w, unsigned char c) {
  std::uint64_t t = w ^ (kOnes * c);
  return ~(((t & kLow7) + kLow7) | t | kLow7);
}

// 1 in every lane that holds '1' (a lit cell), 0 elsewhere.
inline std::uint64_t litLanes(std::uint64_t w) { return equalMask(w, '1') >> 7; }

// Sum of all lanes of a word whose lanes hold 0 or 1: the multiply adds every
// lane into the top one.
inline unsigned laneCount(std::uint64_t ones) {
  return static_cast<unsigned>((ones * kOnes) >> 56);
}

// Sum of lane index b (0 for the cell at the lowest address) over the lanes
// holding 1. The multiply by weights (7 - k) gathers lane b times weight
// (7 - (7 - b)) = b into the top lane; every partial sum stays below 256.
inline unsigned laneIndexSum(std::uint64_t ones) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  ones = __builtin_bswap64(ones);  // the lowest address must be lane 0
#endif
  constexpr std::uint64_t kIndexWeights = 0x0001020304050607ULL;
  return static_cast<unsigned>((ones * kIndexWeights) >> 56);
}

}  // namespace lanes
}  // namespace litgrid

#endif
