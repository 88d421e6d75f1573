// atomic_file_testing.h - the system calls of AtomicFile, replaceable by tests.
//
// Tests swap an entry to inject a failure the kernel rarely gives on demand (a
// close() or fsync() error, a file system without unnamed files, no memory)
// and put the saved table back afterwards. Product code never includes this.
// A replacement keeps the signature and errno convention of the call it
// replaces; allocate returns nullptr or memory from the default entry.
#ifndef LITGRID_COMMON_ATOMIC_FILE_TESTING_H
#define LITGRID_COMMON_ATOMIC_FILE_TESTING_H

#include <cstddef>
#include <sys/types.h>

namespace litgrid {

struct AtomicFileCalls {
  int (*openat)(int dir_fd, const char* name, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, std::size_t n);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
  void* (*allocate)(std::size_t bytes);
};

// The table AtomicFile calls through; starts with the real calls.
AtomicFileCalls& atomicFileCalls();

}  // namespace litgrid

#endif
