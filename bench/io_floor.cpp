// io_floor IN OUT BYTES - the read-plus-write floor of a program that reads IN
// and writes a file of BYTES bytes: IN is read whole in 1 MiB chunks into a
// 64-byte-aligned buffer, and OUT is written from that buffer as the chunks
// come (the last chunk again while OUT is still short). Nothing is computed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kAlign = 64;

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

int fail(const char* what) {
  std::fprintf(stderr, "io_floor: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: io_floor IN OUT BYTES\n", stderr);
    return 2;
  }
  unsigned long long left = std::strtoull(argv[3], nullptr, 10);
  char* buf = static_cast<char*>(std::aligned_alloc(kAlign, kChunk));
  if (buf == nullptr) return fail("buffer");
  std::memset(buf, '0', kChunk);
  int in = ::open(argv[1], O_RDONLY);
  if (in < 0) return fail(argv[1]);
  int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return fail(argv[2]);
  std::size_t last = kChunk;
  for (;;) {
    ssize_t n = ::read(in, buf, kChunk);
    if (n < 0) return fail(argv[1]);
    if (n == 0) break;
    last = static_cast<std::size_t>(n);
    std::size_t k = left < last ? static_cast<std::size_t>(left) : last;
    if (!writeAll(out, buf, k)) return fail(argv[2]);
    left -= k;
  }
  while (left > 0) {
    std::size_t k = left < last ? static_cast<std::size_t>(left) : last;
    if (!writeAll(out, buf, k)) return fail(argv[2]);
    left -= k;
  }
  if (::close(out) != 0) return fail(argv[2]);
  ::close(in);
  std::free(buf);
  return 0;
}
