/*
 * Owns the cell buffer of a grid and keeps its pointer, shape and capacity in step. Buffers come
 * from one aligned allocator and go back through free(). Growth runs from setHeight() to
 * reserve(), which moves the cells to a larger buffer; a reader may also reserve first, write
 * through data(), and count the rows in afterwards.
 */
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

// n bytes on the grid's alignment, or nullptr.
char* allocateCells(std::size_t n) {
  const std::size_t align = n >= kHugePageWorth ? kHugePage : kAlignment;
  void* p = nullptr;
  if (::posix_memalign(&p, align, n) != 0) return nullptr;
  // The advice is a hint, so its result is not looked at; madvise() needs a page-aligned address,
  // which the 2 MiB alignment chosen above gives.
  if (n >= kHugePageWorth) ::madvise(p, n, MADV_HUGEPAGE);
  return static_cast<char*>(p);
}

std::string sizeText(std::size_t width, std::size_t height) {
  return std::to_string(width) + " x " + std::to_string(height) + " cells";
}
}  // namespace

Grid::~Grid() { clear(); }

Grid::Grid(Grid&& other) noexcept
    : data_(other.data_), width_(other.width_), height_(other.height_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.width_ = 0;
  other.height_ = 0;
  other.capacity_ = 0;
}

Grid& Grid::operator=(Grid&& other) noexcept {
  // Without this test a self-move would free the buffer and then take over the nulls clear() left,
  // losing the cells.
  if (this != &other) {
    clear();
    data_ = other.data_;
    width_ = other.width_;
    height_ = other.height_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.width_ = 0;
    other.height_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

void Grid::clear() {
  std::free(data_);
  data_ = nullptr;
  width_ = 0;
  height_ = 0;
  capacity_ = 0;
}

Status Grid::allocate(std::size_t width, std::size_t height, char fill) {
  clear();
  // Dividing avoids a product that wraps; the test for width 0 comes first because it guards the
  // division.
  if (width != 0 && height > static_cast<std::size_t>(-1) / width) {
    return Status::failure("a grid of " + sizeText(width, height) + " does not fit in memory");
  }
  const std::size_t n = width * height;
  // With no cells there is no buffer, but the shape is still recorded, so a 5 x 0 grid can grow
  // later through setHeight().
  if (n != 0) {
    data_ = allocateCells(n);
    if (data_ == nullptr) {
      return Status::failure("not enough memory for a grid of " + sizeText(width, height));
    }
    std::memset(data_, fill, n);
    capacity_ = n;
  }
  width_ = width;
  height_ = height;
  return Status();
}

Status Grid::reserve(std::size_t cells) {
  if (cells <= capacity_) return Status();
  char* p = allocateCells(cells);
  if (p == nullptr) {
    return Status::failure("not enough memory for " + std::to_string(cells) + " cells of a grid " +
                           std::to_string(width_) + " cells wide");
  }
  // Every cell of the old room: a reader may have written beyond the rows it
  // has counted in.
  if (data_ != nullptr) std::memcpy(p, data_, capacity_);
  std::free(data_);
  data_ = p;
  capacity_ = cells;
  return Status();
}

Status Grid::setHeight(std::size_t height, char fill) {
  const std::size_t before = cells();
  Status s = setHeight(height);
  if (s && cells() > before) std::memset(data_ + before, fill, cells() - before);
  return s;
}

Status Grid::setHeight(std::size_t height) {
  if (width_ != 0 && height > static_cast<std::size_t>(-1) / width_) {
    return Status::failure("a grid of " + sizeText(width_, height) + " does not fit in memory");
  }
  const std::size_t n = width_ * height;
  if (n > capacity_) {
    // Grows to exactly n: at width 10 and capacity 20, height 3 asks for 30 cells, and height 4
    // would copy them all again.
    Status grown = reserve(n);
    if (!grown) return Status::failure("not enough memory for a grid of " + sizeText(width_, height));
  }
  height_ = height;
  return Status();
}

}  // namespace litgrid
