// io_floor [--durable] [--writeback STEP] [--wait] [--sync-behind STEP] IN OUT BYTES - the
// read-plus-write floor of a program that reads IN and writes a file of BYTES
// bytes: IN is read whole in 1 MiB chunks into a 64-byte-aligned buffer, and
// OUT is written from that buffer as the chunks come (the last chunk again
// while OUT is still short). Nothing is computed.
//
// --durable: the same job done as the shared writer does it, so that OUT is
// whole or absent also after a power cut: the bytes go to a new hidden file
// beside OUT, which is synced (fdatasync), closed and renamed over OUT, and
// the directory is synced. The floor of every program's output.
// --writeback STEP: write-back to disk is started (sync_file_range) every
// STEP bytes, as the shared writer does, so that the disk works while the
// rest is written. --wait: also wait for the range before the last one, so
// that at most two steps are ever in flight. --sync-behind STEP: a second
// thread syncs the file (fdatasync) each time STEP more bytes are written, as
// the shared writer does (AtomicFile::kSyncStep). bench/lib.sh's durable
// floor gives --durable with the writer's two steps; --wait and other steps
// are for measuring the writer's choices.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kAlign = 64;

// The syncs behind the writes of --sync-behind.
struct Behind {
  std::mutex mutex;
  std::condition_variable asked;
  off_t wanted = 0;
  bool stop = false;
  std::thread thread;

  void run(int fd) {
    std::unique_lock<std::mutex> lock(mutex);
    off_t synced = 0;
    for (;;) {
      asked.wait(lock, [&] { return stop || wanted > synced; });
      if (wanted <= synced) return;
      const off_t target = wanted;
      lock.unlock();
      ::fdatasync(fd);
      lock.lock();
      synced = target;
    }
  }
  void ask(off_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    wanted = bytes;
    asked.notify_one();
  }
  void finish() {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    asked.notify_one();
    thread.join();
  }
};

struct Writer {
  int fd = -1;
  Behind behind;
  off_t behind_step = 0;
  off_t behind_asked = 0;
  off_t written = 0;
  off_t started = 0;
  off_t waited = 0;
  off_t step = 0;
  bool wait = false;

  bool writeAll(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t k = ::write(fd, p, n);
      if (k < 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
      written += k;
    }
    if (step > 0 && written - started >= step) {
      if (wait && started > waited) {
        ::sync_file_range(fd, waited, started - waited,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        waited = started;
      }
      ::sync_file_range(fd, started, written - started, SYNC_FILE_RANGE_WRITE);
      started = written;
    }
    if (behind_step > 0 && written - behind_asked >= behind_step) {
      if (!behind.thread.joinable()) behind.thread = std::thread([this] { behind.run(fd); });
      behind.ask(written);
      behind_asked = written;
    }
    return true;
  }
};

int fail(const char* what) {
  std::fprintf(stderr, "io_floor: %s: %s\n", what, std::strerror(errno));
  return 1;
}

int usage() {
  std::fputs("usage: io_floor [--durable] [--writeback STEP] [--wait] [--sync-behind STEP] IN OUT BYTES\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool durable = false;
  Writer out;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    if (std::strcmp(argv[i], "--durable") == 0) {
      durable = true;
    } else if (std::strcmp(argv[i], "--wait") == 0) {
      out.wait = true;
    } else if (std::strcmp(argv[i], "--sync-behind") == 0 && i + 1 < argc) {
      out.behind_step = static_cast<off_t>(std::strtoull(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--writeback") == 0 && i + 1 < argc) {
      out.step = static_cast<off_t>(std::strtoull(argv[++i], nullptr, 10));
    } else {
      return usage();
    }
  }
  if (argc - i != 3) return usage();
  const char* in_path = argv[i];
  const std::string target = argv[i + 1];
  unsigned long long left = std::strtoull(argv[i + 2], nullptr, 10);
  char* buf = static_cast<char*>(std::aligned_alloc(kAlign, kChunk));
  if (buf == nullptr) return fail("buffer");
  std::memset(buf, '0', kChunk);
  int in = ::open(in_path, O_RDONLY);
  if (in < 0) return fail(in_path);
  const std::string::size_type slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string temp = dir + "/." + target.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
  const std::string& path = durable ? temp : target;
  out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out.fd < 0) return fail(path.c_str());
  std::size_t last = kChunk;
  for (;;) {
    ssize_t n = ::read(in, buf, kChunk);
    if (n < 0) return fail(in_path);
    if (n == 0) break;
    last = static_cast<std::size_t>(n);
    std::size_t k = left < last ? static_cast<std::size_t>(left) : last;
    if (!out.writeAll(buf, k)) return fail(path.c_str());
    left -= k;
  }
  while (left > 0) {
    std::size_t k = left < last ? static_cast<std::size_t>(left) : last;
    if (!out.writeAll(buf, k)) return fail(path.c_str());
    left -= k;
  }
  out.behind.finish();
  if (durable && ::fdatasync(out.fd) != 0) return fail(path.c_str());
  if (::close(out.fd) != 0) return fail(path.c_str());
  if (durable) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(target.c_str());
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (d < 0 || ::fsync(d) != 0) return fail(dir.c_str());
    ::close(d);
  }
  ::close(in);
  std::free(buf);
  return 0;
}
