// source.h - the bytes a picture is decoded from: a regular file read by
// offset, or a buffer in memory. Internal to the picture module.
#ifndef LITGRID_PICTURE_SOURCE_H
#define LITGRID_PICTURE_SOURCE_H

#include <cstddef>
#include <cstdint>

namespace litgrid {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly n bytes at offset; false on an I/O error or an early end
  // (errno tells which, 0 for an end).
  virtual bool readAt(std::uint64_t offset, unsigned char* out, std::size_t n) const = 0;
  // All size() bytes at once, where they can be had without a copy (a
  // buffer, or a file mapped read-only); nullptr otherwise. release() lets a
  // mapping go.
  virtual const unsigned char* map() const { return nullptr; }
  virtual void release(const unsigned char* mapped) const { (void)mapped; }
};

class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool readAt(std::uint64_t offset, unsigned char* out, std::size_t n) const override;
  const unsigned char* map() const override;
  void release(const unsigned char* mapped) const override;

 private:
  int fd_;
  std::uint64_t size_;
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool readAt(std::uint64_t offset, unsigned char* out, std::size_t n) const override;
  const unsigned char* map() const override { return data_; }

 private:
  const unsigned char* data_;
  std::size_t size_;
};

}  // namespace litgrid

#endif
