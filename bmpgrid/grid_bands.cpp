/*
 * Converts decoded rows to grid text in bands of whole rows, on several threads, yet writes the
 * bands in order. start() fixes the band size and launches the workers, rowsReady() publishes how
 * many rows are decoded, and finish() waits for the last band and joins the threads. Each worker
 * fills its own buffer, then waits for next_band_ to reach its band before writing. With workers
 * running, mutex_ guards the progress counters and flags, and changed_ announces their changes;
 * without workers, rowsReady() does the work itself.
 */
#include "bmpgrid/grid_bands.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

namespace litgrid {
namespace {

// Band buffers start on a page: the kernel copies from them fastest there.
constexpr std::align_val_t kBufferAlignment{4096};

}  // namespace

GridBands::GridBands(const LitRule& rule, AtomicFile& out, int threads, std::size_t band_bytes)
    : rule_(rule), out_(out), threads_(threadCount(threads)), band_bytes_(std::max<std::size_t>(1, band_bytes)) {}

GridBands::~GridBands() {
  // Workers must be joined before the buffers they fill are freed.
  if (started_) finish(false);
  for (Buffer& b : buffers_) ::operator delete(b.data, kBufferAlignment);
}

int GridBands::threadCount(int threads) {
  if (threads > 0) return threads;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

bool GridBands::start(const DecodedRows& rows) {
  rows_ = rows;
  const std::size_t line = static_cast<std::size_t>(rows.width) + 1;
  const int height = std::max(rows.height, 0);
  // Rounded up to whole lines: 250 band bytes and lines of 100 give 3 rows. The lower bound of 1
  // keeps the division below valid for a picture without rows.
  band_rows_ = static_cast<int>(std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(height), (band_bytes_ + line - 1) / line)));
  // Band 0 holds the header, even of a picture without rows.
  bands_ = std::max(1, (height + band_rows_ - 1) / band_rows_);
  // Workers past the number of bands would have nothing to do.
  const int buffers = std::min(threads_, bands_);
  try {
    header_ = std::to_string(rows.width) + '\n' + std::to_string(rows.height) + '\n';
    buffers_.resize(static_cast<std::size_t>(buffers));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const std::size_t size = header_.size() + line * static_cast<std::size_t>(band_rows_);
  for (Buffer& b : buffers_) {
    b.data = static_cast<char*>(::operator new(size, kBufferAlignment, std::nothrow));
    if (b.data == nullptr) return false;
    b.size = size;
  }
  started_ = true;
  if (buffers > 1) {
    try {
      for (int w = 0; w < buffers; ++w) workers_.emplace_back(&GridBands::work, this, w);
    } catch (const std::system_error&) {
      // Fewer workers than asked for: those running share out all the bands.
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The stride is the number of threads that really started, which is why workers wait for
    // running_. With 3 of 4 started, worker 0 takes bands 0, 3, 6; a stride of 4 would leave band
    // 3 unwritten and block all later ones.
    stride_ = static_cast<int>(workers_.size());
    running_ = true;
    changed_.notify_all();
  }
  return true;
}

// One past the band's last row; 10 rows in bands of 3 end at 3, 6, 9 and 10.
int GridBands::bandEnd(int band) const { return std::min(rows_.height, (band + 1) * band_rows_); }

// Reads only what start() fixed and rows already reported ready, so workers run it without the
// lock.
std::size_t GridBands::convert(int band, char* buffer) const {
  char* p = buffer;
  if (band == 0) {
    std::memcpy(p, header_.data(), header_.size());
    p += header_.size();
  }
  const std::size_t width = static_cast<std::size_t>(rows_.width);
  for (int y = band * band_rows_, end = bandEnd(band); y < end; ++y) {
    rule_.cells(rows_.row(y), rows_.channels, rows_.width, p);
    p[width] = '\n';
    p += width + 1;
  }
  return static_cast<std::size_t>(p - buffer);
}

void GridBands::work(int worker) {
  int stride;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || running_; });
    stride = stride_;
  }
  for (int band = worker; band < bands_; band += stride) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || failed_ || ready_ >= bandEnd(band); });
      if (stop_ || failed_) return;
    }
    const std::size_t n = convert(band, buffers_[static_cast<std::size_t>(worker)].data);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || failed_ || next_band_ == band; });
    if (stop_ || failed_) return;
    lock.unlock();
    // Only the band whose turn it is writes: the file is never used by two threads at once.
    const bool written = out_.write(buffers_[static_cast<std::size_t>(worker)].data, n);
    lock.lock();
    if (!written) failed_ = true;
    // Advances even after a failed write; finish() tells the two apart by failed_.
    ++next_band_;
    changed_.notify_all();
  }
}

void GridBands::rowsReady(int rows) {
  if (!started_) return;
  if (workers_.empty()) {
    ready_ = rows;
    // One report can complete several bands: with bands of 3, a count of 7 writes bands 0 and 1
    // and leaves row 6 for later.
    while (!failed_ && next_band_ < bands_ && bandEnd(next_band_) <= ready_) {
      const std::size_t n = convert(next_band_, buffers_[0].data);
      if (!out_.write(buffers_[0].data, n)) failed_ = true;
      ++next_band_;
    }
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The last band may be short, so the full height also wakes workers: 9 to 10 rows in bands of 3
  // leaves the quotient at 3 but completes the grid.
  const int before = ready_;
  ready_ = rows;
  // Workers wait for whole bands: a row that completes none wakes nobody.
  if (rows / band_rows_ != before / band_rows_ || rows == rows_.height) changed_.notify_all();
}

void GridBands::stopWorkers() {
  {
    // Setting the flag under the lock keeps a worker from missing it just before it sleeps; the
    // lock is released before join() because workers need it to leave.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

bool GridBands::finish(bool complete) {
  if (!started_) return false;
  if (complete) rowsReady(rows_.height);
  // Cleared only after rowsReady(), which ignores calls once it is false; a second finish() then
  // returns false.
  started_ = false;
  if (!workers_.empty()) {
    if (complete) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return failed_ || next_band_ == bands_; });
    }
    stopWorkers();
  }
  return complete && !failed_ && next_band_ == bands_;
}

}  // namespace litgrid
