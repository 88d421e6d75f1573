/*
 * Passes bytes on to a shared-writer file, a descriptor or a string; the descriptor path gathers
 * small writes in a buffer, and its first failure is final.
 */
#include "common/byte_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/atomic_file.h"

namespace litgrid {

bool AtomicFileSink::write(const char* data, std::size_t n) { return file_.write(data, n); }
bool AtomicFileSink::writeLarge(const char* data, std::size_t n) { return file_.writeDirect(data, n); }
std::string AtomicFileSink::error() const { return file_.error(); }

bool FdSink::write(const char* data, std::size_t n) {
  if (!ok_) return false;
  if (used_ + n > kBufferSize) {
    if (!flush()) return false;
    // The buffer is now empty, so a large block can't overtake earlier bytes; with 65000 held,
    // 1000 more flush first, then land at offset 0.
    if (n >= kBufferSize) return writeAll(data, n);
  }
  std::memcpy(buffer_ + used_, data, n);
  used_ += n;
  return true;
}

bool FdSink::flush() {
  if (!ok_) return false;
  const bool done = writeAll(buffer_, used_);
  // Emptied on failure too, since ok_ then refuses all later calls.
  used_ = 0;
  return done;
}

bool StringSink::write(const char* data, std::size_t n) {
  if (!error_.empty()) return false;
  try {
    // If this throws, text keeps its earlier contents.
    text.append(data, n);
  } catch (const std::bad_alloc&) {
    error_ = "not enough memory for the table";
    return false;
  }
  return true;
}

bool FdSink::writeAll(const char* data, std::size_t n) {
  while (n > 0 && ok_) {
    const ssize_t k = ::write(fd_, data, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      error_ = std::strerror(errno);
      ok_ = false;
    } else if (k == 0) {
      error_ = "nothing was written";
      ok_ = false;
    } else {
      data += k;
      n -= static_cast<std::size_t>(k);
    }
  }
  return ok_;
}

}  // namespace litgrid
