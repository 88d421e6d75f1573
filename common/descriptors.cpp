#include "common/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace litgrid {
namespace {

std::mutex gate_mutex;
std::condition_variable gate_freed;
unsigned held = 0;             // descriptors openInput has given out
std::uint64_t closes = 0;      // closeInput calls so far
thread_local unsigned held_here = 0;  // those of the calling thread
thread_local bool starved_here = false;

int openOnce(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int openInput(const char* path, int flags) {
  starved_here = false;
  for (;;) {
    std::uint64_t before;
    {
      std::lock_guard<std::mutex> lock(gate_mutex);
      before = closes;
    }
    const int fd = openOnce(path, flags);
    if (fd >= 0) {
      std::lock_guard<std::mutex> lock(gate_mutex);
      ++held;
      ++held_here;
      return fd;
    }
    const int err = errno;
    if (err != EMFILE && err != ENFILE) return -1;
    std::unique_lock<std::mutex> lock(gate_mutex);
    // A close since the attempt began may have freed one already: try again.
    if (closes != before) continue;
    if (held_here > 0 || held == 0) {
      starved_here = true;
      errno = err;
      return -1;
    }
    gate_freed.wait(lock, [&] { return closes != before; });
  }
}

void closeInput(int fd) {
  ::close(fd);
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    --held;
    --held_here;
    ++closes;
  }
  gate_freed.notify_all();
}

bool lastOpenStarved() { return starved_here; }

}  // namespace litgrid
