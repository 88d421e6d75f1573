// centroid.h - the report's truncated centroid of a block, for every output.
//
// The report, the table and the picture mark a block at the same cell: the
// mean column (row) computed as one single-precision f_div of the float value
// of the sum by the float value of the size, truncated toward zero, and kept
// inside the block's inclusive box [lo, hi]. Beyond 2^24 single precision can
// carry the quotient past the box's edge (or give NaN for a size of 0); the
// result is then lo or hi, never a cell outside the box.
#ifndef LITGRID_CORE_CENTROID_H
#define LITGRID_CORE_CENTROID_H

#include <cstdint>

#include "core/block_stats.h"
#include "floodkit/floodkit.h"

namespace litgrid {

inline std::int64_t truncatedMean(std::uint64_t sum, std::int64_t size, std::int64_t lo,
                                  std::int64_t hi) {
  const float q = f_div(static_cast<float>(sum), static_cast<float>(size));
  if (!(q >= static_cast<float>(lo))) return lo;
  if (q >= static_cast<float>(hi)) return hi;
  return static_cast<std::int64_t>(q);
}

inline std::int64_t centroidX(const BlockStats& s) {
  return truncatedMean(s.col_sum, s.size, s.xmin, s.xmax);
}
inline std::int64_t centroidY(const BlockStats& s) {
  return truncatedMean(s.row_sum, s.size, s.ymin, s.ymax);
}

}  // namespace litgrid

#endif
