#include "bmpgrid/band_writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

namespace litgrid {
namespace {

// Band buffers start on a page: the kernel copies from them fastest there.
constexpr std::align_val_t kBufferAlignment{4096};

const char kStopped[] = "stopped";

}  // namespace

BandWriter::BandWriter(const LitRule& rule, AtomicFile& out, int threads, std::size_t band_bytes)
    : rule_(rule), out_(out), threads_(threadCount(threads)), band_bytes_(std::max<std::size_t>(1, band_bytes)) {}

BandWriter::~BandWriter() {
  if (started_) finish(false);
  for (Buffer& b : buffers_) ::operator delete(b.data, kBufferAlignment);
}

unsigned BandWriter::threadCount(int threads) {
  return threads > 0 ? std::min(static_cast<unsigned>(threads), kMaxThreads) : availableCores();
}

bool BandWriter::start(const DecodedRows& rows) {
  rows_ = rows;
  const std::size_t line = static_cast<std::size_t>(rows.width) + 1;
  const int height = std::max(rows.height, 0);
  band_rows_ = static_cast<int>(std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(height), (band_bytes_ + line - 1) / line)));
  // Band 0 holds the header, even of a picture without rows.
  bands_ = std::max(1, (height + band_rows_ - 1) / band_rows_);
  // Threads past the number of bands would have nothing to do.
  threads_ = std::min(threads_, static_cast<unsigned>(bands_));
  try {
    header_ = std::to_string(rows.width) + '\n' + std::to_string(rows.height) + '\n';
    buffers_.resize(threads_);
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
  if (threads_ > 1) {
    band_ready_.reset(new (std::nothrow) std::condition_variable[buffers_.size()]);
    try {
      if (band_ready_ == nullptr) throw std::bad_alloc();
      driver_ = std::thread(&BandWriter::drive, this);
    } catch (const std::exception&) {
      // No thread to drive the pool: the bands run on the caller's thread.
      threads_ = 1;
    }
  }
  return true;
}

int BandWriter::bandEnd(int band) const { return std::min(rows_.height, (band + 1) * band_rows_); }

std::size_t BandWriter::convert(int band, char* buffer) const {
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

void BandWriter::drive() {
  const auto produce = [this](std::size_t i, std::size_t slot) {
    const int band = static_cast<int>(i);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      band_ready_[slot].wait(lock, [&] { return stop_ || ready_ >= bandEnd(band); });
      if (stop_) return Status::failure(kStopped);
    }
    buffers_[slot].used = convert(band, buffers_[slot].data);
    return Status();
  };
  // On the driver's thread alone, band after band: the file is never used by two threads.
  const auto consume = [this](std::size_t, std::size_t slot) {
    if (out_.writeDirect(buffers_[slot].data, buffers_[slot].used)) return Status();
    // Bands waiting for rows give up at once.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wakeAll();
    return Status::failure("write failed");
  };
  Status s;
  try {
    ThreadPool pool(threads_);
    s = pool.inOrder(static_cast<std::size_t>(bands_), buffers_.size(), produce, consume);
  } catch (const std::bad_alloc&) {
    s = Status::failure("not enough memory");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(s);
    // A failed write stops whatever still waits for rows.
    stop_ = true;
  }
  wakeAll();
}

void BandWriter::wakeAll() {
  for (std::size_t i = 0; i < buffers_.size(); ++i) band_ready_[i].notify_all();
}

void BandWriter::rowsReady(int rows) {
  if (!started_) return;
  if (threads_ == 1) {
    ready_ = rows;
    while (!stop_ && next_band_ < bands_ && bandEnd(next_band_) <= ready_) {
      const std::size_t n = convert(next_band_, buffers_[0].data);
      if (!out_.writeDirect(buffers_[0].data, n)) stop_ = true;
      ++next_band_;
    }
    return;
  }
  int first = 0, end = 0;  // the bands that these rows complete
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = ready_ / band_rows_;
    ready_ = rows;
    end = first;
    while (end < bands_ && bandEnd(end) <= rows) ++end;
  }
  // Bands wait for all their rows: a row that completes none wakes nobody.
  for (int band = first; band < end; ++band) band_ready_[static_cast<std::size_t>(band) % buffers_.size()].notify_one();
}

bool BandWriter::finish(bool complete) {
  if (!started_) return false;
  if (complete) rowsReady(rows_.height);
  started_ = false;
  if (threads_ == 1) return complete && !stop_ && next_band_ == bands_;
  if (!complete) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wakeAll();
  }
  driver_.join();
  return complete && static_cast<bool>(job_);
}

}  // namespace litgrid
