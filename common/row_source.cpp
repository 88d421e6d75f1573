/*
 * Feeds in-memory row pointers to a taker chunk by chunk, stopping at the first failure.
 */
#include "common/row_source.h"

#include <algorithm>

namespace litgrid {

Status RowTaker::unlitRows(std::size_t count) {
  (void)count;
  return Status::failure("the rows left of the grid cannot be taken as unlit");
}

Status MemoryRows::feed(RowTaker& taker) {
  Status s = taker.begin(width_, static_cast<std::int64_t>(height_));
  // A chunk of zero would never advance y.
  const std::size_t chunk = std::max<std::size_t>(1, taker.chunkRows());
  // Ten rows with chunk 4 go as 4, 4, 2.
  for (std::size_t y = 0; s && y < height_; y += chunk) s = taker.take(rows_ + y, std::min(chunk, height_ - y));
  return s;
}

}  // namespace litgrid
