// atomic_file.h - write an output file so that it is either complete or absent.
//
// Contract:
//  - open() creates a temporary file beside the target (same directory, so the
//    final rename stays on one file system). Nothing at the target path changes
//    until commit() succeeds.
//  - put()/write() go through an in-memory buffer of kBufferSize bytes, so
//    callers may emit one character at a time without a system call per byte.
//  - commit() flushes, closes and renames the temporary file over the target.
//    After any failure (open, write, flush, close, rename) the temporary file is
//    removed, an existing file at the target is left untouched, and error()
//    tells why in words fit for a message ("No such file or directory", ...).
//  - Destroying an uncommitted AtomicFile removes its temporary file.
//  - A write that the kernel refuses midway (disk full, RLIMIT_FSIZE with
//    SIGXFSZ ignored) is reported as a failure, never as success.
// Not thread-safe; one object per output file.
#ifndef LITGRID_COMMON_ATOMIC_FILE_H
#define LITGRID_COMMON_ATOMIC_FILE_H

#include <cstddef>
#include <string>
#include <vector>

namespace litgrid {

class AtomicFile {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;

  explicit AtomicFile(std::string target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file. Returns false (see error()) when the target's
  // directory does not exist or is not writable.
  bool open();

  // Appends bytes. Returns false once any write has failed; later calls are
  // ignored so that a caller may check only at commit().
  bool write(const char* data, std::size_t n);
  bool put(char c) {
    if (used_ == buffer_.size() && !flushBuffer()) return false;
    buffer_[used_++] = c;
    return ok_;
  }

  // Makes the file appear at the target path. Returns false on any failure,
  // including one from an earlier write.
  bool commit();

  const std::string& target() const { return target_; }
  const std::string& error() const { return error_; }

 private:
  bool flushBuffer();
  void fail(const char* what, int err);
  void discard();

  std::string target_;
  std::string temp_;
  std::string error_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace litgrid

#endif
