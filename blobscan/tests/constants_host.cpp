// A host that takes the addresses of image's limits (std::min binds them to
// const references), built as C++11, C++14 and C++17 against an installed
// toolkit: before C++17 that needs the library's out-of-line definitions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <blobscan/image.h>
#include <floodkit/floodkit.h>
#include <regionrec/block.h>

static const std::int64_t& cellLimit() { return image::kMaxCells; }

int main() {
  const int blocks = std::min(1000, image::kMaxBlocks);
  const std::int64_t row_cost = std::max(std::int64_t{0}, image::kRowCost);
  const std::size_t spans = std::min(std::size_t{1} << 30, image::kMaxPendingSpans);
  block b;
  b.block_xmax = b.block_ymax = 2;
  std::printf("%d %lld %lld %zu %d %.1f\n", blocks, static_cast<long long>(cellLimit()),
              static_cast<long long>(row_cost), spans, b.checkContained(1, 1) ? 1 : 0,
              static_cast<double>(f_add(1.0f, 0.5f)));
  return 0;
}
