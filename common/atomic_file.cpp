#include "common/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "common/atomic_file_testing.h"

namespace litgrid {
namespace {

constexpr std::align_val_t kBufferAlignment{64};
// How much of the target's name the temporary name repeats: enough to tell
// whose it is, short enough that ".PREFIX.XXXXXX" stays far below NAME_MAX.
constexpr std::size_t kTempPrefix = 32;
constexpr std::size_t kTempRandom = 6;
constexpr int kTempTries = 100;
// Write-back to disk is started every this many bytes, so that the disk works
// while the caller produces the rest and the sync in commit() waits for little.
constexpr off_t kWriteBackStep = off_t{8} << 20;
// The kernel's own limit on a chain of symbolic links.
constexpr int kMaxLinks = 40;

int realOpenat(int dir_fd, const char* name, int flags, mode_t mode) {
  return ::openat(dir_fd, name, flags, mode);
}
ssize_t realWrite(int fd, const void* data, std::size_t n) { return ::write(fd, data, n); }
// fdatasync: the data and the size reach the disk; the other metadata need not.
int realFsync(int fd) { return ::fdatasync(fd); }
int realClose(int fd) { return ::close(fd); }
int realRenameat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}
void* realAllocate(std::size_t bytes) { return ::operator new(bytes, kBufferAlignment, std::nothrow); }

AtomicFileCalls calls = {realOpenat, realWrite, realFsync, realClose, realRenameat, realAllocate};

// Built at start-up, so that reporting a lack of memory needs none.
const std::string kNoMemory = "not enough memory";

// The named temporary files that a signal handler may have to remove. Only
// lock-free atomics and fixed arrays, since the handler may run at any point.
// A slot goes free -> filling -> live -> free; the handler takes live slots to
// cleaning and never gives them back, because the process ends right after.
enum SlotState : int { kFree, kFilling, kLive, kCleaning };
struct Slot {
  std::atomic<int> state{kFree};
  int dir_fd = -1;
  char name[NAME_MAX + 1] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");
// More outputs at once than this are rare; beyond it a file is still written,
// only not removed on a signal.
constexpr int kSlots = 64;
Slot slots[kSlots];

int registerTemporary(int dir_fd, const char* name) {
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (slots[i].state.compare_exchange_strong(expected, kFilling)) {
      slots[i].dir_fd = dir_fd;
      std::memcpy(slots[i].name, name, std::strlen(name) + 1);
      slots[i].state.store(kLive);
      return i;
    }
  }
  return -1;
}

void unregisterTemporary(int slot) {
  if (slot < 0) return;
  int expected = kLive;
  slots[slot].state.compare_exchange_strong(expected, kFree);
}

void removeTemporariesAndDie(int sig) {
  const int saved = errno;
  for (Slot& slot : slots) {
    int expected = kLive;
    if (slot.state.compare_exchange_strong(expected, kCleaning)) ::unlinkat(slot.dir_fd, slot.name, 0);
  }
  errno = saved;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Pending until the handler returns and unblocks it; then it ends the process
  // with the status the signal would have given.
  ::raise(sig);
}

// ".PREFIX.XXXXXX" with random letters and digits; O_EXCL (or linkat's EEXIST)
// guards against a clash, the randomness only makes one unlikely.
void makeTempName(char* out, const std::string& base) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<unsigned> counter{0};
  unsigned char random[kTempRandom];
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                             (static_cast<unsigned long long>(::getpid()) << 20) ^
                             (static_cast<unsigned long long>(counter++) << 40);
    for (unsigned char& r : random) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      r = static_cast<unsigned char>(mix >> 56);
    }
  }
  const std::size_t keep = base.size() < kTempPrefix ? base.size() : kTempPrefix;
  char* p = out;
  *p++ = '.';
  std::memcpy(p, base.data(), keep);
  p += keep;
  *p++ = '.';
  for (unsigned char r : random) *p++ = kAlphabet[r % (sizeof kAlphabet - 1)];
  *p = '\0';
}

// An unnamed file is given a name through its /proc/self/fd entry, which any
// process may link (AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH).
void procPath(char (&out)[32], int fd) { std::snprintf(out, sizeof out, "/proc/self/fd/%d", fd); }

// Where an output's path leads: the directory that holds its final name, and
// what is there now.
struct Resolved {
  int dir_fd = -1;      // O_PATH descriptor of that directory, the caller's to close
  std::string base;     // the final name in it
  bool exists = false;  // a file other than a link is there (st tells what)
  struct stat st {};
  int err = 0;           // on failure: the errno, when no link was refused
  std::string refused;   // on failure: the link not followed, named as walked
};

// The kernel's rule for following a link (fs.protected_symlinks): a link in a
// sticky, world-writable directory is followed only by its owner, or when it
// belongs to the directory's owner. Another user could otherwise plant a link
// in /tmp that turns a write of the caller's onto a file of their choice.
bool mayFollow(const struct stat& dir, const struct stat& link) {
  if (link.st_uid == ::geteuid()) return true;
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == dir.st_uid;
}

std::string refusalWords(const std::string& link) {
  return "cannot follow symbolic link '" + link + "': another user's link in a sticky world-writable directory";
}

// Walks target one name at a time from the root or the working directory,
// holding a descriptor of each directory reached and never letting the kernel
// follow a link itself (O_NOFOLLOW): each link is opened as itself (O_PATH),
// judged by mayFollow against the directory that holds it, read through that
// same descriptor, and its text walked on from there. So the links judged are
// exactly the links followed, and a name swapped once it has been opened
// changes nothing. Links in the directories on the way count as the last
// one's do, kMaxLinks at most in all. False on failure, with r.err or
// r.refused set.
bool resolveOutput(const std::string& target, Resolved& r) {
  if (target.empty()) {
    r.err = ENOENT;
    return false;
  }
  std::string rest = target;
  std::string walked = rest[0] == '/' ? "/" : "";
  int dir = ::open(rest[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int node = -1;
  auto failWith = [&](int err) {
    r.err = err;
    if (node >= 0) ::close(node);
    if (dir >= 0) ::close(dir);
    return false;
  };
  if (dir < 0) return failWith(errno);
  int links = 0;
  std::size_t at = 0;
  for (;;) {
    while (at < rest.size() && rest[at] == '/') ++at;
    if (at == rest.size()) {
      // The path ends in a directory ("/", "sub/").
      if (::fstat(dir, &r.st) != 0) return failWith(errno);
      r.exists = true;
      r.dir_fd = dir;
      r.base = ".";
      return true;
    }
    const std::size_t end = rest.find('/', at);
    const bool last = end == std::string::npos;
    const std::string name = rest.substr(at, last ? std::string::npos : end - at);
    node = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (node < 0) {
      const int err = errno;
      if (err != ENOENT || !last) return failWith(err);
      r.dir_fd = dir;
      r.base = name;
      return true;
    }
    struct stat st {};
    if (::fstat(node, &st) != 0) return failWith(errno);
    if (S_ISLNK(st.st_mode)) {
      struct stat dir_st {};
      if (::fstat(dir, &dir_st) != 0) return failWith(errno);
      if (!mayFollow(dir_st, st)) {
        r.refused = walked + name;
        return failWith(0);
      }
      if (++links > kMaxLinks) return failWith(ELOOP);
      char text[PATH_MAX];
      const ssize_t n = ::readlinkat(node, "", text, sizeof text);
      if (n <= 0 || static_cast<std::size_t>(n) == sizeof text) {
        return failWith(n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG);
      }
      ::close(node);
      node = -1;
      std::string next(text, static_cast<std::size_t>(n));
      if (!last) next.append(rest, end, std::string::npos);
      rest.swap(next);
      at = 0;
      if (rest[0] == '/') {
        ::close(dir);
        dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return failWith(errno);
        walked = "/";
      }
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return failWith(ENOTDIR);
      ::close(dir);
      dir = node;
      node = -1;
      walked += name + "/";
      at = end;
      continue;
    }
    ::close(node);
    r.dir_fd = dir;
    r.base = name;
    r.st = st;
    r.exists = true;
    return true;
  }
}

}  // namespace

AtomicFileCalls& atomicFileCalls() { return calls; }

std::string refusedOutputLink(const std::string& target) {
  try {
    Resolved found;
    if (resolveOutput(target, found)) {
      ::close(found.dir_fd);
      return std::string();
    }
    return found.refused.empty() ? std::string() : refusalWords(found.refused);
  } catch (const std::bad_alloc&) {
    return std::string();  // open() meets the lack of memory and tells it
  }
}

bool removeTemporaryFilesOnSignal() {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction act {};
  act.sa_handler = removeTemporariesAndDie;
  sigemptyset(&act.sa_mask);
  for (int sig : signals) sigaddset(&act.sa_mask, sig);
  act.sa_flags = SA_RESTART;
  bool ok = true;
  for (int sig : signals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) {
      ok = false;
      continue;
    }
    const bool is_default = (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL;
    if (is_default && ::sigaction(sig, &act, nullptr) != 0) ok = false;
  }
  return ok;
}

// Syncs the file behind the writes: on a disk whose cache flush costs in
// proportion to the bytes not yet flushed (a virtual disk on a host's page
// cache, most of all), a sync of the whole file at the end waits for all of
// them, while syncs made as the file grows overlap the caller's work.
struct AtomicFile::Syncer {
  std::mutex mutex;
  std::condition_variable asked;
  off_t wanted = 0;  // under mutex: the bytes to have synced
  bool stop = false;
  int error = 0;     // the first failure, an errno
  std::thread thread;

  void run(int fd) {
    std::unique_lock<std::mutex> lock(mutex);
    off_t synced = 0;
    for (;;) {
      // A sync asked for before stop is still made, so that a failure is
      // never lost: the kernel reports a write-back error once per file.
      asked.wait(lock, [&] { return stop || wanted > synced; });
      if (wanted <= synced) return;
      const off_t target = wanted;
      lock.unlock();
      const int failed = calls.fsync(fd) != 0 ? errno : 0;
      lock.lock();
      if (failed != 0 && error == 0) error = failed;
      synced = target;
    }
  }
};

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {}

void AtomicFile::askSync() {
  if (!syncer_) {
    syncer_.reset(new (std::nothrow) Syncer);
    if (!syncer_) return;
    try {
      syncer_->thread = std::thread([s = syncer_.get(), fd = fd_] { s->run(fd); });
    } catch (const std::system_error&) {
      syncer_.reset();
      asked_ = written_;  // no thread: the sync is all in commit()
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(syncer_->mutex);
    syncer_->wanted = written_;
  }
  syncer_->asked.notify_one();
  asked_ = written_;
}

bool AtomicFile::stopSync() {
  if (!syncer_) return true;
  {
    std::lock_guard<std::mutex> lock(syncer_->mutex);
    syncer_->stop = true;
  }
  syncer_->asked.notify_one();
  syncer_->thread.join();
  const int err = syncer_->error;
  syncer_.reset();
  if (err == 0) return true;
  fail("cannot write output", err);
  return false;
}

AtomicFile::~AtomicFile() {
  discard();
  ::operator delete(buffer_, kBufferAlignment);
}

const std::string& AtomicFile::error() const { return out_of_memory_ ? kNoMemory : error_; }

void AtomicFile::fail(const char* what, int err) {
  ok_ = false;
  if (!error_.empty() || out_of_memory_) return;
  try {
    error_ = what;
    if (err != 0) {
      error_ += ": ";
      error_ += std::strerror(err);
    }
  } catch (const std::bad_alloc&) {
    error_.clear();
    out_of_memory_ = true;
  }
}

void AtomicFile::dropName() {
  unregisterTemporary(slot_);
  slot_ = -1;
  temp_[0] = '\0';
}

void AtomicFile::discard() {
  stopSync();
  if (fd_ >= 0) {
    calls.close(fd_);
    fd_ = -1;
  }
  if (temp_[0] != '\0') {
    ::unlinkat(dir_fd_, temp_, 0);
    dropName();
  }
  if (dir_fd_ >= 0) {
    ::close(dir_fd_);
    dir_fd_ = -1;
  }
  unnamed_ = false;
}

bool AtomicFile::open() {
  discard();
  error_.clear();
  out_of_memory_ = false;
  ok_ = false;
  used_ = 0;
  written_ = 0;
  started_ = 0;
  asked_ = 0;
  if (buffer_ == nullptr) {
    buffer_ = static_cast<char*>(calls.allocate(kBufferSize));
    if (buffer_ == nullptr) {
      out_of_memory_ = true;
      return false;
    }
    capacity_ = kBufferSize;
  }
  bool ready = false;
  try {
    ready = prepare();
  } catch (const std::bad_alloc&) {
    error_.clear();
    out_of_memory_ = true;
  }
  if (!ready) {
    discard();
    return false;
  }
  ok_ = true;
  return true;
}

bool AtomicFile::prepare() {
  Resolved found;
  if (!resolveOutput(target_, found)) {
    if (!found.refused.empty()) {
      fail(refusalWords(found.refused).c_str(), 0);
    } else {
      fail("cannot create output", found.err);
    }
    return false;
  }
  dir_fd_ = found.dir_fd;
  base_.swap(found.base);
  const struct stat& old = found.st;
  const bool exists = found.exists;
  if (exists && S_ISDIR(old.st_mode)) {
    fail("cannot replace output", EISDIR);
    return false;
  }
  if (exists && !S_ISREG(old.st_mode)) {
    fail("cannot replace output: not a regular file", 0);
    return false;
  }
  if (base_.size() > NAME_MAX) {
    fail("cannot create output", ENAMETOOLONG);
    return false;
  }
  // A directory removed since (the working directory of a run, say) takes no
  // new names.
  struct stat dir_st {};
  if (::fstat(dir_fd_, &dir_st) != 0) {
    fail("cannot create output", errno);
    return false;
  }
  if (dir_st.st_nlink == 0) {
    fail("cannot create output", ENOENT);
    return false;
  }

  // Mode 0666, so that the kernel applies the umask (or the directory's ACL).
  fd_ = calls.openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  int err = errno;
  if (fd_ >= 0) {
    char proc[32];
    procPath(proc, fd_);
    struct stat seen {};
    if (::stat(proc, &seen) == 0) {
      unnamed_ = true;
    } else {
      calls.close(fd_);
      fd_ = -1;
      err = EOPNOTSUPP;  // no /proc: the file could not be given its name
    }
  }
  if (fd_ < 0) {
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) {
      fail("cannot create output", err);
      return false;
    }
    for (int i = 0; i < kTempTries && fd_ < 0; ++i) {
      makeTempName(temp_, base_);
      fd_ = calls.openat(dir_fd_, temp_, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
      err = errno;
      if (fd_ < 0 && err != EEXIST) break;
    }
    if (fd_ < 0) {
      temp_[0] = '\0';
      fail("cannot create output", err);
      return false;
    }
    slot_ = registerTemporary(dir_fd_, temp_);
  }

  if (exists) {
    // The owner first: changing it may clear the set-ID bits.
    mode_t mode = old.st_mode & 07777;
    struct stat now {};
    if (::fstat(fd_, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd_, old.st_uid, old.st_gid) != 0) {
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    if (::fchmod(fd_, mode) != 0 && errno != EPERM && errno != EOPNOTSUPP) {
      fail("cannot create output", errno);
      return false;
    }
  }
  return true;
}

bool AtomicFile::writeAll(const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t done = calls.write(fd_, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      fail("cannot write output", errno);
      return false;
    }
    if (done == 0) {
      fail("cannot write output", EIO);
      return false;
    }
    data += done;
    n -= static_cast<std::size_t>(done);
    written_ += done;
  }
  if (written_ - started_ >= kWriteBackStep) {
    // Only a hint: a failure shows again at fsync().
    ::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
  if (static_cast<std::uint64_t>(written_ - asked_) >= kSyncStep) askSync();
  return true;
}

bool AtomicFile::flushBuffer() {
  if (!ok_ || !writeAll(buffer_, used_)) return false;
  used_ = 0;
  return true;
}

bool AtomicFile::write(const char* data, std::size_t n) {
  if (!ok_) return false;
  while (n > 0) {
    // A large piece goes to the file directly, without a copy.
    if (used_ == 0 && n >= capacity_) return writeAll(data, n);
    const std::size_t room = capacity_ - used_;
    const std::size_t take = n < room ? n : room;
    std::memcpy(buffer_ + used_, data, take);
    used_ += take;
    data += take;
    n -= take;
    if (used_ == capacity_ && !flushBuffer()) return false;
  }
  return true;
}

bool AtomicFile::writeDirect(const char* data, std::size_t n) {
  if (!ok_ || (used_ > 0 && !flushBuffer())) return false;
  return writeAll(data, n);
}

bool AtomicFile::rewrite(std::uint64_t offset, const char* data, std::size_t n) {
  if (!ok_) return false;
  if (offset + n > static_cast<std::uint64_t>(written_) + used_) {
    fail("cannot write output", EINVAL);
    return false;
  }
  if (offset + n > static_cast<std::uint64_t>(written_) && !flushBuffer()) return false;
  while (n > 0) {
    const ssize_t done = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      fail("cannot write output", done < 0 ? errno : EIO);
      return false;
    }
    data += done;
    n -= static_cast<std::size_t>(done);
    offset += static_cast<std::uint64_t>(done);
  }
  return true;
}

bool AtomicFile::nameTemporary() {
  char proc[32];
  procPath(proc, fd_);
  int err = EEXIST;
  for (int i = 0; i < kTempTries && err == EEXIST; ++i) {
    makeTempName(temp_, base_);
    if (::linkat(AT_FDCWD, proc, dir_fd_, temp_, AT_SYMLINK_FOLLOW) == 0) {
      slot_ = registerTemporary(dir_fd_, temp_);
      return true;
    }
    err = errno;
  }
  temp_[0] = '\0';
  fail("cannot replace output", err);
  return false;
}

bool AtomicFile::commit() {
  if (fd_ < 0) {
    if (error_.empty()) fail("output was not opened", 0);
    return false;
  }
  if (ok_) flushBuffer();
  stopSync();
  if (ok_ && calls.fsync(fd_) != 0) fail("cannot write output", errno);
  if (ok_ && unnamed_) nameTemporary();
  if (ok_) {
    // Some file systems report a failed write only here. EINTR is no such
    // report: Linux has closed the descriptor, and the data is synced.
    const int fd = fd_;
    fd_ = -1;
    if (calls.close(fd) != 0 && errno != EINTR) fail("cannot write output", errno);
  }
  if (ok_ && calls.renameat(dir_fd_, temp_, dir_fd_, base_.c_str()) != 0) {
    fail("cannot replace output", errno);
  }
  if (!ok_) {
    discard();
    return false;
  }
  dropName();
  bool synced = true;
  // The rename itself lives in the directory. A directory that may not be
  // read cannot be opened to sync it; some file systems cannot sync one.
  const int dir = calls.openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir >= 0) {
    if (calls.fsync(dir) != 0 && errno != EINVAL && errno != EOPNOTSUPP) {
      fail("cannot write output directory", errno);
      synced = false;
    }
    calls.close(dir);
  }
  ::close(dir_fd_);
  dir_fd_ = -1;
  unnamed_ = false;
  // Later writes have no file to go to.
  ok_ = false;
  return synced;
}

}  // namespace litgrid
