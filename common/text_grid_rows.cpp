#include "common/text_grid_rows.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "common/grid.h"
#include "common/text_grid.h"

namespace litgrid {
namespace {

constexpr const char* kNoMemory = "not enough memory for the grid";

// The reader's rows gathered into chunks for the taker. The banded reader
// fills a chunk's room itself (room(), handRows()); the sequential reader
// goes through cells() and rowDone(), and when it takes over from the bands
// it reads from the top again: the rows the bands handed are skipped.
class ChunkRows final : public GridSink {
 public:
  explicit ChunkRows(RowTaker& taker) : taker_(taker) {}

  Status begin(std::size_t width, std::size_t height) override {
    if (begun_) {
      // The sequential reader after the bands: the same grid goes on.
      if (!began_) return began_;
      if (width != width_ || height != height_) return Status::failure("the grid changed while it was read");
      return Status();
    }
    begun_ = true;
    width_ = width;
    height_ = height;
    began_ = taker_.begin(width, static_cast<std::int64_t>(height));
    if (!began_) return began_;
    chunk_rows_ = std::max<std::size_t>(1, std::min(taker_.chunkRows(), std::max<std::size_t>(1, height)));
    return began_;
  }

  char* cells(std::size_t y, std::size_t x, std::size_t n) override {
    (void)n;
    if (y < skip_below_) {
      if (scratch_.size() != width_) {
        try {
          scratch_.resize(width_);
        } catch (const std::bad_alloc&) {
          return nullptr;
        }
      }
      return scratch_.data() + x;
    }
    char* rows = room();
    return rows == nullptr ? nullptr : rows + filled_ * width_ + x;
  }

  Status rowDone(std::size_t y) override {
    if (y < skip_below_) return Status();
    return ++filled_ == chunk_rows_ ? flush() : Status();
  }

  // The rows from y on are missing: unlit, handed so after the chunk so far.
  bool unlitRows(std::size_t y) override {
    if (y < skip_below_) return false;
    Status s = flush();
    if (s) s = taker_.unlitRows(height_ - y);
    if (!s) {
      failed_ = s;
      return true;
    }
    return true;
  }

  std::size_t width() const { return width_; }
  std::size_t chunkRows() const { return chunk_rows_; }
  // The chunk's room (chunkRows() rows of width() cells), made when the
  // first cell comes, so that a header claiming rows that never come costs
  // nothing; nullptr when no memory can be had.
  char* room() {
    if (chunk_ == nullptr || room_rows_ < chunk_rows_) {
      const std::size_t n = chunk_rows_ * width_;
      chunk_.reset(new (std::nothrow) char[n == 0 ? 1 : n]);
      room_rows_ = chunk_ == nullptr ? 0 : chunk_rows_;
    }
    return chunk_.get();
  }
  // n rows of the room are filled.
  Status handRows(std::size_t n) {
    filled_ = n;
    return flush();
  }
  // The rows above y are handed: a reader from the top skips them.
  void skipBelow(std::size_t y) { skip_below_ = y; }

  // After a successful read: the last chunk, and a failure of the taker's
  // met where the reader could not return it.
  Status finish() {
    if (!failed_) return failed_;
    return flush();
  }

 private:
  Status flush() {
    if (filled_ == 0) return Status();
    try {
      pointers_.resize(filled_);
    } catch (const std::bad_alloc&) {
      return Status::failure(kNoMemory);
    }
    for (std::size_t k = 0; k < filled_; ++k) pointers_[k] = chunk_.get() + k * width_;
    const std::size_t n = filled_;
    filled_ = 0;
    Status s = taker_.take(pointers_.data(), n);
    // The taker may ask for other chunks from now on (the room grows when
    // the next chunk's first cell comes).
    chunk_rows_ = std::max<std::size_t>(1, std::min(taker_.chunkRows(), std::max<std::size_t>(1, height_)));
    return s;
  }

  RowTaker& taker_;
  bool begun_ = false;
  Status began_;  // the taker's begin()
  Status failed_;
  std::size_t width_ = 0, height_ = 0;
  std::size_t chunk_rows_ = 1;
  std::size_t filled_ = 0;
  std::size_t skip_below_ = 0;
  std::unique_ptr<char[]> chunk_;
  std::size_t room_rows_ = 0;  // rows chunk_ holds
  std::vector<char> scratch_;
  std::vector<const char*> pointers_;
};

}  // namespace

Status TextGridRows::feed(RowTaker& taker) {
  ChunkRows rows(taker);
  GridBands file;
  if (pool_.threads() > 1 && file.open(path_, GridMode::kLenient, rows)) {
    const std::size_t width = file.width(), height = file.height();
    const std::size_t chunk = rows.chunkRows();
    const std::uint64_t chunk_bytes = std::uint64_t{chunk} * (width + 2);
    // A band of the chunk per thread, each of kMinReadBytes at least, each
    // through a buffer of its share of the chunk's bytes (kReadChunk at most).
    const std::size_t bands = static_cast<std::size_t>(std::min<std::uint64_t>(
        {pool_.threads(), chunk, std::max<std::uint64_t>(1, chunk_bytes / kMinReadBytes)}));
    const std::size_t share = static_cast<std::size_t>(
        std::min<std::uint64_t>(kReadChunk, std::max<std::uint64_t>(kMinReadBytes, chunk_bytes / bands)));
    std::vector<Grid> buffers;
    try {
      buffers.resize(bands);
    } catch (const std::bad_alloc&) {
      return Status::failure(kNoMemory);
    }
    for (Grid& b : buffers) {
      if (!b.reserve(share)) return Status::failure(kNoMemory);
    }
    bool banded = true;
    for (std::size_t y0 = 0; y0 < height;) {
      const std::size_t n = std::min(rows.chunkRows(), height - y0);
      char* dst = rows.room();
      if (dst == nullptr) return Status::failure(kNoMemory);
      const std::size_t parts = std::min(bands, n);
      const Status read = pool_.parallelFor(parts, [&](std::size_t b, unsigned) {
        const std::size_t a = n * b / parts, z = n * (b + 1) / parts;
        if (!file.readRows(y0 + a, y0 + z, dst + a * width, buffers[b])) return Status::failure("irregular");
        return Status();
      });
      if (!read) {
        // Rows of another layout from here on, or a read error: the
        // sequential reader takes over, and gives every message.
        rows.skipBelow(y0);
        banded = false;
        break;
      }
      Status s = rows.handRows(n);
      if (!s) return s;
      y0 += n;
    }
    if (banded) return rows.finish();
  }
  Status s = readTextGridFile(path_, GridMode::kLenient, rows);
  if (s) s = rows.finish();
  return s;
}

}  // namespace litgrid
