#include "rimmark/outline_writer.h"

#include <algorithm>
#include <new>
#include <vector>

#include "common/grid.h"

#include "common/atomic_file.h"

namespace litgrid {

bool outlineName(const std::string& input, std::string& output) {
  if (input.size() < kReplacedChars) return false;
  output = input.substr(0, input.size() - kReplacedChars) + "_b.txt";
  return true;
}

namespace {
// What the bands in flight may hold together.
constexpr std::size_t kBandMemory = std::size_t{64} << 20;
// The read size of a band in one pass: its buffer stays in the cache.
constexpr std::size_t kBandReadBytes = std::size_t{256} << 10;
}  // namespace

bool writeOutline(const char* cells, std::size_t width, std::size_t height, const MarkCell& mark,
                  const std::string& path, std::string& error, ThreadPool& pool,
                  std::size_t band_bytes) {
  // Destroying the file uncommitted removes its temporary file, so a lack of
  // memory (the bands, the file's buffer) leaves nothing behind.
  try {
    AtomicFile file(path);
    if (!file.open()) {
      error = file.error();
      return false;
    }
    const std::size_t line = width + 1;
    const std::size_t rows = std::max<std::size_t>(1, std::min(height, band_bytes / line));
    const std::size_t bands = (height + rows - 1) / rows;
    std::size_t slots = 1;
    if (pool.threads() > 1) {
      slots = std::max<std::size_t>(2, std::min<std::size_t>(2 * pool.threads(),
                                                             kBandMemory / (rows * line)));
    }
    std::vector<Grid> buffers(slots);
    bool written = true;  // false once a write failed: commit() tells why
    const Status s = pool.inOrder(
        bands, slots,
        [&](std::size_t band, std::size_t slot) {
          Grid& buffer = buffers[slot];
          if (buffer.capacity() == 0) {
            Status room = buffer.reserve(rows * line);
            if (!room) throw std::bad_alloc();
          }
          const std::size_t y0 = band * rows;
          filterOutlineRows(cells, 0, width, height, mark, y0, std::min(height, y0 + rows),
                            buffer.data());
          return Status();
        },
        [&](std::size_t band, std::size_t slot) {
          const std::size_t y0 = band * rows;
          const std::size_t n = (std::min(height, y0 + rows) - y0) * line;
          written = file.writeDirect(buffers[slot].data(), n);
          return written ? Status() : Status::failure(file.error());
        });
    // The only other failure is a lack of memory for a band.
    if (!s && written) {
      error = "not enough memory to write the outline";
      return false;
    }
    if (file.commit()) return true;
    error = file.error();
    return false;
  } catch (const std::bad_alloc&) {
    error = "not enough memory to write the outline";
    return false;
  }
}

namespace {
// Only the header's checks: the rows go to BandedOutline's own bands.
class HeaderOnly : public GridSink {
 public:
  Status begin(std::size_t, std::size_t) override { return Status(); }
  char* cells(std::size_t, std::size_t, std::size_t) override { return nullptr; }
};
}  // namespace

bool BandedOutline::run(const std::string& input, const std::string& output) {
  try {
    file_ = std::make_unique<AtomicFile>(output);
    if (file_->open() && runBands(input)) return true;
  } catch (const std::bad_alloc&) {
  }
  file_.reset();  // drops the new file
  return false;
}

bool BandedOutline::runBands(const std::string& input) {
  GridBands bands;
  HeaderOnly header;
  if (!bands.open(input, GridMode::kStrict, header)) return false;
  width_ = bands.width();
  height_ = bands.height();
  const std::size_t w = width_, h = height_;
  const std::size_t line = w + 1;
  const std::size_t rows = std::max<std::size_t>(1, std::min(h, band_bytes_ / line));
  const std::size_t count = (h + rows - 1) / rows;
  // One band more than the threads keeps every producer busy while one is
  // written; few, so that their memory is reused while still in the cache.
  std::size_t slots = std::max<std::size_t>(
      2, std::min<std::size_t>(pool_.threads() + 1, kBandMemory / (rows * (line + w))));

  struct Slot {
    Grid cells;    // the band's rows with one of overlap above and below
    Grid outline;  // its outline rows
    Grid read;     // the read buffer
  };
  std::vector<Slot> slot_room(slots);
  std::vector<LitSums> band_sums(count);
  bool written = true;
  const Status s = pool_.inOrder(
      count, slots,
      [&](std::size_t band, std::size_t slot) {
        Slot& room = slot_room[slot];
        if (room.cells.capacity() == 0 &&
            (!room.cells.reserve((rows + 2) * w) || !room.outline.reserve(rows * line) ||
             !room.read.reserve(kBandReadBytes))) {
          throw std::bad_alloc();
        }
        const std::size_t y0 = band * rows;
        const std::size_t y1 = std::min(h, y0 + rows);
        const std::size_t first = y0 > 0 ? y0 - 1 : 0;
        const std::size_t last = std::min(h, y1 + 1);
        if (!bands.readRows(first, last, room.cells.data(), room.read)) {
          return Status::failure("irregular");
        }
        for (std::size_t y = y0; y < y1; ++y) {
          addRowSums(room.cells.data() + (y - first) * w, w, y, band_sums[band]);
        }
        filterOutlineRows(room.cells.data(), first, w, h, MarkCell(), y0, y1, room.outline.data());
        return Status();
      },
      [&](std::size_t band, std::size_t slot) {
        const std::size_t y0 = band * rows;
        const std::size_t n = (std::min(h, y0 + rows) - y0) * line;
        written = file_->writeDirect(slot_room[slot].outline.data(), n);
        return written ? Status() : Status::failure("write");
      });
  if (!s) return false;
  sums_ = LitSums();
  for (const LitSums& b : band_sums) {
    sums_.lit_count += b.lit_count;
    sums_.column_sum += b.column_sum;
    sums_.row_sum += b.row_sum;
  }
  return true;
}

bool BandedOutline::finish(const MarkCell& mark, std::string& error) {
  if (!file_) {
    error = "output was not opened";
    return false;
  }
  const char x = 'X';
  if (mark.present) file_->rewrite(std::uint64_t{mark.y} * (width_ + 1) + mark.x, &x, 1);
  const bool ok = file_->commit();
  if (!ok) error = file_->error();
  file_.reset();
  return ok;
}

bool writeOutline(const char* cells, std::size_t width, std::size_t height, const MarkCell& mark,
                  const std::string& path, std::string& error) {
  ThreadPool one(1);
  return writeOutline(cells, width, height, mark, path, error, one);
}

}  // namespace litgrid
