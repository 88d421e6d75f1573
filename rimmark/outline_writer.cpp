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
          filterOutlineRows(cells, width, height, mark, y0, std::min(height, y0 + rows),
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

bool writeOutline(const char* cells, std::size_t width, std::size_t height, const MarkCell& mark,
                  const std::string& path, std::string& error) {
  ThreadPool one(1);
  return writeOutline(cells, width, height, mark, path, error, one);
}

}  // namespace litgrid
