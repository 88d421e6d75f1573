#include "common/grid.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>

namespace litgrid {

namespace {
constexpr std::size_t kAlignment = 64;
// Beyond this a grid is worth huge pages: fewer TLB misses on row hops.
constexpr std::size_t kHugePageWorth = std::size_t{8} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

Grid::~Grid() { clear(); }

Grid::Grid(Grid&& other) noexcept
    : data_(other.data_), width_(other.width_), height_(other.height_) {
  other.data_ = nullptr;
  other.width_ = 0;
  other.height_ = 0;
}

Grid& Grid::operator=(Grid&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = other.data_;
    width_ = other.width_;
    height_ = other.height_;
    other.data_ = nullptr;
    other.width_ = 0;
    other.height_ = 0;
  }
  return *this;
}

void Grid::clear() {
  std::free(data_);
  data_ = nullptr;
  width_ = 0;
  height_ = 0;
}

Status Grid::allocate(std::size_t width, std::size_t height, char fill) {
  clear();
  if (width != 0 && height > static_cast<std::size_t>(-1) / width) {
    return Status::failure("a grid of " + std::to_string(width) + " x " + std::to_string(height) +
                           " cells does not fit in memory");
  }
  const std::size_t n = width * height;
  if (n == 0) {
    width_ = width;
    height_ = height;
    return Status();
  }
  const std::size_t align = n >= kHugePageWorth ? kHugePage : kAlignment;
  void* p = nullptr;
  if (::posix_memalign(&p, align, n) != 0) {
    return Status::failure("not enough memory for a grid of " + std::to_string(width) + " x " +
                           std::to_string(height) + " cells");
  }
  if (n >= kHugePageWorth) ::madvise(p, n, MADV_HUGEPAGE);
  std::memset(p, fill, n);
  data_ = static_cast<char*>(p);
  width_ = width;
  height_ = height;
  return Status();
}

}  // namespace litgrid
