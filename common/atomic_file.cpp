#include "common/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace litgrid {

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::fail(const char* what, int err) {
  if (error_.empty()) {
    error_ = what;
    if (err != 0) {
      error_ += ": ";
      error_ += std::strerror(err);
    }
  }
  ok_ = false;
}

void AtomicFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

bool AtomicFile::open() {
  discard();
  error_.clear();
  used_ = 0;
  // The temporary name shares the target's directory and starts with a dot so
  // that a directory listing during the write does not show a second output.
  std::string::size_type slash = target_.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  std::string pattern = dir + "." + base + ".tmpXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    fail("cannot create output", errno);
    return false;
  }
  fd_ = fd;
  temp_ = name.data();
  // mkstemp creates the file 0600; an output file gets the usual 0666 less umask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
  buffer_.resize(kBufferSize);
  ok_ = true;
  return true;
}

bool AtomicFile::flushBuffer() {
  if (!ok_) return false;
  const char* p = buffer_.data();
  std::size_t left = used_;
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write output", errno);
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  used_ = 0;
  return true;
}

bool AtomicFile::write(const char* data, std::size_t n) {
  if (!ok_) return false;
  while (n > 0) {
    if (used_ == buffer_.size() && !flushBuffer()) return false;
    std::size_t room = buffer_.size() - used_;
    std::size_t take = n < room ? n : room;
    std::memcpy(buffer_.data() + used_, data, take);
    used_ += take;
    data += take;
    n -= take;
  }
  return true;
}

bool AtomicFile::commit() {
  if (fd_ < 0) {
    if (error_.empty()) fail("output was not opened", 0);
    return false;
  }
  if (ok_) flushBuffer();
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  if (ok_ && rc != 0) fail("cannot write output", err);
  if (ok_ && ::rename(temp_.c_str(), target_.c_str()) != 0) {
    fail("cannot replace output", errno);
  }
  if (!ok_) {
    discard();
    return false;
  }
  temp_.clear();
  return true;
}

}  // namespace litgrid
