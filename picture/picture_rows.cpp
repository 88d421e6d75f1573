/*
 * Copies decoded rows into one reused buffer and passes them to a RowTaker in groups. feed() gives
 * readPictureCells a ChunkCells sink: begin() tells the taker the size and makes the buffer,
 * cells() fills it, and flush() hands over what has gathered. The applied level goes back through
 * a reference to the source's threshold_.
 */
#include "picture/picture_rows.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "picture/picture.h"

namespace litgrid {
namespace {

constexpr const char* kNoMemory = "not enough memory for the grid";

// The decoder's rows gathered into chunks for the taker.
class ChunkCells final : public CellSink {
 public:
  ChunkCells(RowTaker& taker, int& threshold) : taker_(taker), threshold_(threshold) {}
  void ruleApplied(const LitRule& rule) override { threshold_ = rule.threshold(); }
  Status begin(int width, int height) override {
    width_ = static_cast<std::size_t>(width);
    Status s = taker_.begin(width_, height);
    if (!s) return s;
    // At least one row, even if the taker asks for none, and at most the picture's height: a taker
    // asking for 64 rows of a 10-row picture gets a 10-row buffer.
    chunk_rows_ = std::max<std::size_t>(1, std::min<std::size_t>(taker_.chunkRows(), static_cast<std::size_t>(height)));
    const std::size_t n = chunk_rows_ * width_;
    chunk_.reset(new (std::nothrow) char[n == 0 ? 1 : n]);
    if (chunk_ == nullptr) return Status::failure(kNoMemory);
    try {
      pointers_.resize(chunk_rows_);
    } catch (const std::bad_alloc&) {
      return Status::failure(kNoMemory);
    }
    for (std::size_t k = 0; k < chunk_rows_; ++k) pointers_[k] = chunk_.get() + k * width_;
    return s;
  }
  Status cells(int y, const char* row) override {
    (void)y;
    std::memcpy(chunk_.get() + filled_ * width_, row, width_);
    return ++filled_ == chunk_rows_ ? flush() : Status();
  }
  Status flush() {
    const std::size_t n = filled_;
    filled_ = 0;
    return n == 0 ? Status() : taker_.take(pointers_.data(), n);
  }

 private:
  RowTaker& taker_;
  int& threshold_;
  std::size_t width_ = 0;
  std::size_t chunk_rows_ = 1;
  std::size_t filled_ = 0;
  std::unique_ptr<char[]> chunk_;
  std::vector<const char*> pointers_;
};

}  // namespace

Status PictureRowSource::feed(RowTaker& taker) {
  threshold_ = -1;
  ChunkCells cells(taker, threshold_);
  Status s = readPictureCells(path_, rule_, cells, kMaxWholePixels, threads_);
  // The last chunk may be short: 10 rows in chunks of 4 arrive as 4, 4 and 2, the 2 sent here.
  // After a failed decode the gathered rows are dropped.
  return s ? cells.flush() : s;
}

}  // namespace litgrid
