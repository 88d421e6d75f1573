// byte_sink.h - where formatted bytes go: a file of the shared writer,
// a file descriptor, or memory.
//
// Contract: write() appends bytes and says false once any write has failed;
// error() says why, in words fit for a message. Nothing throws.
#ifndef LITGRID_COMMON_BYTE_SINK_H
#define LITGRID_COMMON_BYTE_SINK_H

#include <cstddef>
#include <string>

namespace litgrid {

class AtomicFile;

// Where formatted bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends bytes; false once any write has failed (see error()).
  virtual bool write(const char* data, std::size_t n) = 0;
  // The same for a large block the caller prepared: a sink that can hands
  // it on without a copy.
  virtual bool writeLarge(const char* data, std::size_t n) { return write(data, n); }
  // Why the last write failed, in words fit for a message.
  virtual std::string error() const = 0;
};

// Writes into a shared-writer file; the caller opens it and commits it.
class AtomicFileSink : public ByteSink {
 public:
  explicit AtomicFileSink(AtomicFile& file) : file_(file) {}
  bool write(const char* data, std::size_t n) override;
  bool writeLarge(const char* data, std::size_t n) override;
  std::string error() const override;

 private:
  AtomicFile& file_;
};

// Writes to a file descriptor (standard output: FdSink(1)) through a buffer.
// Every write is checked, short writes are resumed and EINTR retried; the
// caller must call flush() and check it before reporting success.
class FdSink : public ByteSink {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 16;
  explicit FdSink(int fd) : fd_(fd) {}
  bool write(const char* data, std::size_t n) override;
  // Hands every buffered byte to the descriptor; false on any failure so far.
  bool flush();
  std::string error() const override { return error_; }

 private:
  bool writeAll(const char* data, std::size_t n);
  int fd_;
  char buffer_[kBufferSize];  // inside the object: writing needs no allocation
  std::size_t used_ = 0;
  std::string error_;
  bool ok_ = true;
};

// A sink collecting bytes in memory (tests, hosts that post-process).
class StringSink : public ByteSink {
 public:
  bool write(const char* data, std::size_t n) override;
  std::string error() const override { return error_; }
  std::string text;

 private:
  std::string error_;
};

}  // namespace litgrid

#endif
