#include "common/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/atomic_file_testing.h"

namespace {

// Which kind of temporary file the writer uses: the unnamed one the file
// system gives on Linux, or the named one it falls back to.
enum class Temporary { kUnnamed, kNamed };
const char* describe(Temporary t) { return t == Temporary::kUnnamed ? "unnamed" : "named"; }
// Loops over this array call use() after making a CallsGuard or inside a forked child, so the
// choice of one round does not leak into the next.
const Temporary kBoth[] = {Temporary::kUnnamed, Temporary::kNamed};

// Puts the real system calls back when it goes out of scope.
class CallsGuard {
 public:
  // Copies the whole table, so a test may swap several entries. Where a test declares the guard
  // before its AtomicFile, the file is destroyed first, while the swapped calls are still in
  // place.
  CallsGuard() : saved_(litgrid::atomicFileCalls()) {}
  ~CallsGuard() { litgrid::atomicFileCalls() = saved_; }
  CallsGuard(const CallsGuard&) = delete;
  CallsGuard& operator=(const CallsGuard&) = delete;

 private:
  litgrid::AtomicFileCalls saved_;
};

int refuseUnnamed(int dir_fd, const char* name, int flags, mode_t mode) {
  // O_TMPFILE is made of several bits and includes O_DIRECTORY, so the whole mask is compared;
  // testing for a nonzero overlap would also refuse a plain open of a directory.
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::openat(dir_fd, name, flags, mode);
}

// Makes the writer behave as on a file system without unnamed files.
void use(Temporary t) {
  // Nothing is swapped for the unnamed kind, so those rounds rely on the file system under /tmp
  // supporting O_TMPFILE.
  if (t == Temporary::kNamed) litgrid::atomicFileCalls().openat = refuseUnnamed;
}

// The framework builds a new fixture object for every test, so no test sees the files of another.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the X's in place, so this must be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/atomic_file_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string slurp(const std::string& path) {
    // A file that is missing or cannot be read gives "", the same as an empty one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void spit(const std::string& path, const std::string& text) {
    // The stream is a temporary object, closed at the end of the statement, so the text is in the
    // file when spit() returns. An existing file is truncated and rewritten in place, keeping its
    // mode and its other links.
    std::ofstream(path, std::ios::binary) << text;
  }
  // Every name in a directory, hidden ones included, sorted.
  std::vector<std::string> names(const std::string& sub = "") const {
    std::vector<std::string> out;
    DIR* d = opendir((dir_ + "/" + sub).c_str());
    // A directory that cannot be opened lists as empty.
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    // The mask keeps the set-ID and sticky bits besides the permissions; a failed stat() gives 0.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Writes text through the writer; returns its error, "" on success.
  static std::string writeFile(const std::string& target, const std::string& text) {
    litgrid::AtomicFile f(target);
    if (!f.open()) return "open: " + f.error();
    // The result is not looked at here, because a failed write must also make commit() fail, with
    // the error of that write.
    f.write(text.data(), text.size());
    return f.commit() ? std::string() : "commit: " + f.error();
  }

  std::string dir_;
  const std::vector<std::string> only_out_{"out.txt"};
};

TEST_F(AtomicFileTest, CommitReplacesExistingFileWholeAndLeavesNoTemporary) {
  for (Temporary t : kBoth) {
    CallsGuard guard;
    use(t);
    const std::string target = path("out.txt");
    spit(target, "a much longer old content that must disappear\n");
    litgrid::AtomicFile f(target);
    ASSERT_TRUE(f.open()) << f.error();
    // Cross the buffer boundary so that both the buffered and the direct path run.
    std::string big(litgrid::AtomicFile::kBufferSize + 17, 'x');
    // These two bytes go in first, so the big write that follows starts with a buffer that is
    // already partly filled.
    for (char c : std::string("ab")) ASSERT_TRUE(f.put(c));
    ASSERT_TRUE(f.write(big.data(), big.size()));
    ASSERT_TRUE(f.write("cd", 2));
    ASSERT_TRUE(f.write(big.data(), 5));
    // Until commit, the old content stays; the new one is hidden.
    EXPECT_EQ(slurp(target), "a much longer old content that must disappear\n") << describe(t);
    // An unnamed temporary has no directory entry, so the listing holds just out.txt; a named one
    // adds its hidden name.
    EXPECT_EQ(names().size(), t == Temporary::kUnnamed ? 1u : 2u) << describe(t);
    ASSERT_TRUE(f.commit()) << f.error();
    // The pieces must arrive in the order written: 2 bytes, the big block, "cd", then the 5 x's
    // taken from the start of the block.
    EXPECT_EQ(slurp(target), "ab" + big + "cdxxxxx") << describe(t);
    EXPECT_EQ(names(), only_out_) << describe(t);
  }
}

TEST_F(AtomicFileTest, MissingDirectoryFailsAtOpen) {
  litgrid::AtomicFile f(dir_ + "/no/such/out.txt");
  EXPECT_FALSE(f.open());
  EXPECT_EQ(f.error(), "cannot create output: No such file or directory");
  // After a failed open the writer refuses further calls, and the first error must survive them
  // unchanged.
  EXPECT_FALSE(f.put('x'));
  EXPECT_FALSE(f.commit());
  EXPECT_EQ(f.error(), "cannot create output: No such file or directory");
}

TEST_F(AtomicFileTest, UncommittedFileLeavesTargetUntouched) {
  for (Temporary t : kBoth) {
    CallsGuard guard;
    use(t);
    const std::string target = path("out.txt");
    spit(target, "old");
    {
      litgrid::AtomicFile f(target);
      ASSERT_TRUE(f.open());
      // Three buffers' worth cannot wait in one buffer, so data has reached the temporary file
      // when the writer goes out of scope without commit().
      std::string big(3 * litgrid::AtomicFile::kBufferSize, 'n');
      f.write(big.data(), big.size());
    }
    EXPECT_EQ(slurp(target), "old") << describe(t);
    EXPECT_EQ(names(), only_out_) << describe(t);
  }
}

// Injected failures, one system call at a time.
ssize_t failWrite(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}
int failFsync(int) {
  errno = EIO;
  return -1;
}
// Closes for real, as close() does even when it reports an error.
int failClose(int fd) {
  ::close(fd);
  // Set after the real close(), which could otherwise overwrite it. Closing for real keeps the
  // descriptor from leaking in the test process.
  errno = EIO;
  return -1;
}
int failRename(int, const char*, int, const char*) {
  errno = EXDEV;
  return -1;
}

TEST_F(AtomicFileTest, EveryFailureLeavesTheOldTargetAndNoTemporary) {
  struct Case {
    const char* name;
    void (*inject)(litgrid::AtomicFileCalls&);
    const char* error;
  };
  // The rename case is expected to fail for the unnamed kind too, so that kind also has to reach
  // an existing target through renameat.
  const Case cases[] = {
      {"write", [](litgrid::AtomicFileCalls& c) { c.write = failWrite; },
       "cannot write output: No space left on device"},
      {"fsync", [](litgrid::AtomicFileCalls& c) { c.fsync = failFsync; },
       "cannot write output: Input/output error"},
      {"close", [](litgrid::AtomicFileCalls& c) { c.close = failClose; },
       "cannot write output: Input/output error"},
      {"rename", [](litgrid::AtomicFileCalls& c) { c.renameat = failRename; },
       "cannot replace output: Invalid cross-device link"},
  };
  for (Temporary t : kBoth) {
    for (const Case& c : cases) {
      CallsGuard guard;
      use(t);
      const std::string target = path("out.txt");
      spit(target, "old");
      litgrid::AtomicFile f(target);
      ASSERT_TRUE(f.open()) << f.error();
      // Injected after open(), so that opening uses working calls and the failure falls into
      // write() or commit().
      c.inject(litgrid::atomicFileCalls());
      f.write("new", 3);
      EXPECT_FALSE(f.commit()) << c.name << ", " << describe(t);
      EXPECT_EQ(f.error(), c.error) << c.name << ", " << describe(t);
      EXPECT_EQ(slurp(target), "old") << c.name << ", " << describe(t);
      EXPECT_EQ(names(), only_out_) << c.name << ", " << describe(t);
    }
  }
}

TEST_F(AtomicFileTest, TargetTurnedIntoADirectoryBeforeCommitIsAFailure) {
  for (Temporary t : kBoth) {
    CallsGuard guard;
    use(t);
    const std::string target = path("out.txt");
    litgrid::AtomicFile f(target);
    ASSERT_TRUE(f.open()) << f.error();
    f.write("new", 3);
    // Made after open(), since a target that is already a directory is refused there; this reaches
    // the check made at the replacement itself.
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    // The file inside shows later that the directory was neither emptied nor replaced.
    spit(target + "/inside", "x");
    EXPECT_FALSE(f.commit()) << describe(t);
    // rfind() from position 0 tests for a prefix; the system's own wording after it is left open.
    EXPECT_EQ(f.error().rfind("cannot replace output: ", 0), 0u) << f.error();
    EXPECT_EQ(names(), only_out_) << describe(t);
    EXPECT_EQ(names("out.txt"), std::vector<std::string>{"inside"}) << describe(t);
    // The directory must go, or open() would refuse the target in the next round.
    ASSERT_EQ(std::system(("rm -rf '" + target + "'").c_str()), 0);
  }
}

int failDirectoryFsync(int fd) {
  struct stat st {};
  // Tells the directory's descriptor from the file's by its type, so the sync of the data succeeds
  // and the one after the rename fails.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

// The rename has happened by then: the failure is told, the new content stays.
TEST_F(AtomicFileTest, FailureToSyncTheDirectoryIsReported) {
  CallsGuard guard;
  litgrid::atomicFileCalls().fsync = failDirectoryFsync;
  const std::string target = path("out.txt");
  spit(target, "old");
  EXPECT_EQ(writeFile(target, "new"), "commit: cannot write output directory: Input/output error");
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names(), only_out_);
}

// The syncs of a file, counted; the one numbered sync_fails (from 1) fails.
// Called from the file's own sync thread too.
std::atomic<int> syncs{0};
// Counting starts at 1, so 0 lets every sync through. It is a plain int, so it is set before the
// writer opens and left alone while a sync thread may read it.
int sync_fails = 0;
int countedFsync(int fd) {
  struct stat st {};
  const bool data = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The test of data comes first and stops the increment for a directory, so syncing the directory
  // does not shift the numbering.
  if (data && ++syncs == sync_fails) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

// A file of a few sync steps is synced behind the writes as well as at
// commit(); a failure of a sync behind the writes must fail commit(), since
// the kernel reports a write-back error only once.
TEST_F(AtomicFileTest, SyncsBehindTheWritesAndTheirFailures) {
  struct Case {
    const char* name;
    int fail;
    bool committed;
  };
  const Case cases[] = {
      {"every sync succeeds", 0, true},
      {"the first sync behind the writes fails", 1, false},
  };
  // Two full steps and a remainder, so that at least one sync falls due before commit().
  const std::size_t size = 2 * litgrid::AtomicFile::kSyncStep + 12345;
  std::string text(size, '0');
  // Puts a changing letter every 4093 bytes: offset 0 gets 'a', 4093 gets 'l' (4093 % 26 is 11),
  // 8186 gets 'w'. A block lost, repeated or moved then shows up in the comparison, which plain
  // zeros would hide.
  for (std::size_t i = 0; i < size; i += 4093) text[i] = static_cast<char>('a' + i % 26);
  for (Temporary t : kBoth) {
    for (const Case& c : cases) {
      CallsGuard guard;
      use(t);
      litgrid::atomicFileCalls().fsync = countedFsync;
      syncs = 0;
      sync_fails = c.fail;
      const std::string target = path("out.txt");
      spit(target, "old");
      litgrid::AtomicFile f(target);
      ASSERT_TRUE(f.open()) << f.error();
      // Writes in pieces of 1 MiB, the last one shorter, so that syncs can start while later
      // pieces are still coming.
      for (std::size_t at = 0; at < size; at += 1 << 20) {
        f.write(text.data() + at, std::min<std::size_t>(1 << 20, size - at));
      }
      EXPECT_EQ(f.commit(), c.committed) << c.name << ", " << describe(t);
      // At least one behind the writes, and the one in commit().
      if (c.committed) {
        EXPECT_GE(syncs.load(), 2) << c.name;
      } else {
        EXPECT_EQ(f.error(), "cannot write output: Input/output error") << c.name;
      }
      // Compared inside EXPECT_TRUE, so that a mismatch does not print the whole text.
      EXPECT_TRUE(slurp(target) == (c.committed ? text : "old")) << c.name << ", " << describe(t);
      EXPECT_EQ(names(), only_out_) << c.name << ", " << describe(t);
    }
  }
}

void* noMemory(std::size_t) { return nullptr; }

TEST_F(AtomicFileTest, NoMemoryForTheBufferIsAFailureOfOpen) {
  CallsGuard guard;
  litgrid::atomicFileCalls().allocate = noMemory;
  litgrid::AtomicFile f(path("out.txt"));
  EXPECT_FALSE(f.open());
  EXPECT_EQ(f.error(), "not enough memory");
  EXPECT_FALSE(f.put('x'));
  EXPECT_FALSE(f.write("xy", 2));
  EXPECT_FALSE(f.commit());
  EXPECT_EQ(f.error(), "not enough memory");
  // The failed open must not leave a temporary name or an empty target.
  EXPECT_TRUE(names().empty());
}

// Runs body in a child under a 1 KiB file size limit, so that the limit does
// not reach the test runner; returns the child's wait status.
int underFileSizeLimit(bool ignore_sigxfsz, int (*body)(const std::string&), const std::string& target) {
  pid_t pid = fork();
  // The child inherits a copy of the call table, so the kind of temporary chosen by the caller
  // holds here too. It leaves through _exit(), which skips the runner's exit handlers and the
  // flushing of its buffered output.
  if (pid == 0) {
    std::signal(SIGXFSZ, ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    // SIGXFSZ dumps core by default; a limit of 0 keeps core files away.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    rlimit lim{1024, 1024};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(20);
    _exit(body(target));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// The result becomes the child's exit status: 0 for the expected failure, 10 when open() failed,
// 11 when commit() claimed success, 12 for another error text.
int writeTooMuch(const std::string& target) {
  litgrid::AtomicFile f(target);
  if (!f.open()) return 10;
  std::string big(3 * litgrid::AtomicFile::kBufferSize, 'y');
  f.write(big.data(), big.size());
  if (f.commit()) return 11;
  return f.error() == "cannot write output: File too large" ? 0 : 12;
}

TEST_F(AtomicFileTest, WriteRefusedByFileSizeLimitIsAFailure) {
  for (Temporary t : kBoth) {
    CallsGuard guard;
    use(t);
    const std::string target = path("out.txt");
    spit(target, "old");
    // SIGXFSZ ignored, as the programs have it: the write fails with EFBIG.
    int status = underFileSizeLimit(true, writeTooMuch, target);
    ASSERT_TRUE(WIFEXITED(status)) << describe(t);
    EXPECT_EQ(WEXITSTATUS(status), 0) << describe(t) << " (11: reported as success, 12: wrong error)";
    EXPECT_EQ(slurp(target), "old") << describe(t);
    EXPECT_EQ(names(), only_out_) << describe(t);
  }
  // SIGXFSZ at its default kills the writer; the unnamed file goes with it.
  const std::string target = path("out.txt");
  // The guards of the loop are gone, so the real openat is back and the child uses an unnamed
  // file.
  int status = underFileSizeLimit(false, writeTooMuch, target);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names(), only_out_);
}

// A write that delivers its first piece, tells the test through a pipe that the
// writer is midway, and then waits for the signal that ends the process.
int g_midway_fd = -1;
ssize_t writeThenWait(int fd, const void* data, std::size_t n) {
  ssize_t done = ::write(fd, data, n);
  char byte = 'm';
  if (::write(g_midway_fd, &byte, 1) != 1) _exit(30);
  // pause() returns after a handled signal, hence the loop: the process can leave this point only
  // by ending, so the return below is never reached.
  for (;;) pause();
  return done;
}

TEST_F(AtomicFileTest, SignalDuringTheWriteLeavesNoTemporary) {
  struct Case {
    Temporary temporary;
    int signal;
  };
  // After SIGKILL a named temporary file cannot be removed; that is why the
  // unnamed one exists.
  const Case cases[] = {
      {Temporary::kUnnamed, SIGKILL}, {Temporary::kUnnamed, SIGTERM}, {Temporary::kUnnamed, SIGINT},
      {Temporary::kUnnamed, SIGHUP},  {Temporary::kNamed, SIGTERM},   {Temporary::kNamed, SIGINT},
      {Temporary::kNamed, SIGHUP},
  };
  const std::string target = path("out.txt");
  spit(target, "old");
  for (const Case& c : cases) {
    const std::string name = std::string(describe(c.temporary)) + ", signal " + std::to_string(c.signal);
    int midway[2];
    ASSERT_EQ(pipe(midway), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(midway[0]);
      g_midway_fd = midway[1];
      alarm(20);  // never outlive a broken test
      use(c.temporary);
      // Installed in the child, before the file is opened, so the handlers are ready when the
      // temporary name appears and the test runner's own signal handling is untouched.
      if (c.temporary == Temporary::kNamed && !litgrid::removeTemporaryFilesOnSignal()) _exit(31);
      litgrid::atomicFileCalls().write = writeThenWait;
      litgrid::AtomicFile f(target);
      if (!f.open()) _exit(32);
      // More than the buffer holds, so write() has to call writeThenWait. Status 33 below would
      // mean that it returned.
      std::string big(4 * litgrid::AtomicFile::kBufferSize, 'z');
      f.write(big.data(), big.size());
      _exit(33);
    }
    // With the parent's copy of the write end closed, a child that dies early makes read() return
    // 0 and the assertion fail; otherwise read() would wait for ever.
    close(midway[1]);
    char byte = 0;
    ASSERT_EQ(read(midway[0], &byte, 1), 1) << name;
    close(midway[0]);
    // Midway the named file is there (so the cleanup below is real work).
    EXPECT_EQ(names().size(), c.temporary == Temporary::kUnnamed ? 1u : 2u) << name;
    ASSERT_EQ(kill(pid, c.signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The process must end by the signal itself. A handler that cleaned up and then called exit
    // would hide from the parent why the child stopped.
    ASSERT_TRUE(WIFSIGNALED(status)) << name;
    EXPECT_EQ(WTERMSIG(status), c.signal) << name << ": the signal was not raised again";
    EXPECT_EQ(slurp(target), "old") << name;
    EXPECT_EQ(names(), only_out_) << name;
  }
}

TEST_F(AtomicFileTest, SignalCleanupLeavesIgnoredSignalsIgnored) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction saved[3];
  // Passing nullptr as the new action reads the current one without changing it. The call under
  // test runs in the runner's own process, so the three actions are put back at the end.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sigaction(signals[i], nullptr, &saved[i]), 0);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGHUP, SIG_IGN);  // as under nohup
  EXPECT_TRUE(litgrid::removeTemporaryFilesOnSignal());
  struct sigaction now {};
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGTERM, nullptr, &now);
  // Checked together with SIGHUP: a signal at its default gets a handler, an ignored one stays
  // ignored.
  EXPECT_NE(now.sa_handler, SIG_DFL);
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &saved[i], nullptr);
}

TEST_F(AtomicFileTest, SymbolicLinksAreWrittenThrough) {
  struct Case {
    const char* name;
    // link name -> what it holds, made in this order; "@" stands for the scratch directory
    std::vector<std::pair<std::string, std::string>> links;
    const char* written;  // the link the writer is given
    const char* real;     // the file that must get the content
    bool real_exists;
  };
  const Case cases[] = {
      {"relative", {{"out.txt", "real.txt"}}, "out.txt", "real.txt", true},
      {"absolute", {{"out.txt", "@/real.txt"}}, "out.txt", "real.txt", true},
      {"chain of two", {{"mid.txt", "real.txt"}, {"out.txt", "mid.txt"}}, "out.txt", "real.txt", true},
      {"into a subdirectory", {{"out.txt", "sub/real.txt"}}, "out.txt", "sub/real.txt", true},
      {"relative to the link's own directory", {{"sub/out.txt", "../real.txt"}}, "sub/out.txt", "real.txt",
       true},
      {"dangling", {{"out.txt", "new.txt"}}, "out.txt", "new.txt", false},
      {"a directory on the way", {{"dir", "sub"}}, "dir/real.txt", "sub/real.txt", true},
      {"a directory on the way, absolute", {{"dir", "@/sub"}}, "dir/real.txt", "sub/real.txt", true},
      {"a chain through a directory link", {{"dir", "sub"}, {"out.txt", "dir/../real.txt"}}, "out.txt",
       "real.txt", true},
  };
  for (Temporary t : kBoth) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + ", " + describe(t);
      ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'/* && mkdir '" + dir_ + "/sub'").c_str()), 0);
      if (c.real_exists) {
        spit(path(c.real), "old content, longer than the new one");
        ASSERT_EQ(chmod(path(c.real).c_str(), 0640), 0);
      }
      for (const auto& link : c.links) {
        std::string to = link.second[0] == '@' ? dir_ + link.second.substr(1) : link.second;
        ASSERT_EQ(symlink(to.c_str(), path(link.first).c_str()), 0) << name;
      }
      CallsGuard guard;
      use(t);
      EXPECT_EQ(writeFile(path(c.written), "new"), "") << name;
      EXPECT_EQ(slurp(path(c.real)), "new") << name;
      if (c.real_exists) {
        EXPECT_EQ(modeOf(path(c.real)), 0640u) << name;
      }
      for (const auto& link : c.links) {
        struct stat st {};
        ASSERT_EQ(lstat(path(link.first).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << ": " << link.first << " is no longer a link";
      }
      // Nothing else appeared, in either directory.
      std::vector<std::string> expected{"sub"};
      for (const auto& link : c.links) {
        if (link.first.find('/') == std::string::npos) expected.push_back(link.first);
      }
      if (std::string(c.real).find('/') == std::string::npos) expected.push_back(c.real);
      std::sort(expected.begin(), expected.end());
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
      EXPECT_EQ(names(), expected) << name;
      EXPECT_LE(names("sub").size(), 1u) << name;
    }
  }
}

// The kernel's limit on links followed in one path, counted over every link
// on the way.
TEST_F(AtomicFileTest, FortyLinksAreFollowedAndOneMoreIsALoop) {
  struct Case {
    int links;
    const char* error;
  };
  const Case cases[] = {{40, ""}, {41, "open: cannot create output: Too many levels of symbolic links"}};
  for (const Case& c : cases) {
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'/*").c_str()), 0);
    spit(path("real.txt"), "old");
    // l1 -> ./l2 -> l3 -> ... -> real.txt.
    for (int i = 1; i <= c.links; ++i) {
      const std::string to = i == c.links ? "real.txt" : (i % 2 ? "./l" : "l") + std::to_string(i + 1);
      ASSERT_EQ(symlink(to.c_str(), path("l" + std::to_string(i)).c_str()), 0);
    }
    EXPECT_EQ(writeFile(path("l1"), "new"), c.error) << c.links;
    EXPECT_EQ(slurp(path("real.txt")), c.error[0] == '\0' ? "new" : "old") << c.links;
  }
}

// A throwaway owner for links that the caller did not make: any number that
// is not the caller's does, no account needs to exist.
constexpr uid_t kOtherUser = 43210;
constexpr uid_t kDirectoryOwner = 43211;

void ownLink(const std::string& link, uid_t owner) {
  ASSERT_EQ(lchown(link.c_str(), owner, static_cast<gid_t>(-1)), 0) << link;
}

// The rule of fs.protected_symlinks, case by case: the folder's mode and
// owner, the link's owner, and whether the writer follows it. Each link sits
// at four places: the output's own name (to an existing file and to a name
// not yet there), a directory on the way, and the second hop of a chain.
TEST_F(AtomicFileTest, LinksInStickyWorldWritableFoldersFollowTheKernelsRule) {
  if (geteuid() != 0) GTEST_SKIP() << "links owned by another user can only be made by root";
  const uid_t me = geteuid();
  struct Case {
    mode_t mode;
    uid_t folder_owner;
    uid_t link_owner;
    bool followed;
  };
  const Case cases[] = {
      {01777, me, me, true},
      {01777, me, kOtherUser, false},
      {01777, kDirectoryOwner, kDirectoryOwner, true},
      {01777, kDirectoryOwner, kOtherUser, false},
      {01777, kDirectoryOwner, me, true},
      {01733, me, kOtherUser, false},
      {00777, me, kOtherUser, true},   // not sticky
      {01775, me, kOtherUser, true},   // not world-writable
      {01770, kDirectoryOwner, kOtherUser, true},
  };
  enum Place { kFinal, kFinalDangling, kOnTheWay, kSecondHop };
  const char* place_names[] = {"the output itself", "the output itself, dangling", "a directory on the way",
                               "the second hop"};
  for (Temporary t : kBoth) {
    for (const Case& c : cases) {
      for (Place place : {kFinal, kFinalDangling, kOnTheWay, kSecondHop}) {
        std::ostringstream name;
        name << std::oct << c.mode << std::dec << " folder of " << c.folder_owner << ", link of " << c.link_owner
             << ", " << place_names[place] << ", " << describe(t);
        ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'/* && mkdir '" + dir_ + "/shared' '" + dir_ +
                               "/victims' '" + dir_ + "/own' '" + dir_ + "/victims/sub'")
                                  .c_str()),
                  0);
        const std::string shared = path("shared");
        spit(path("victims/victim.txt"), "victim");
        spit(path("victims/sub/out.txt"), "victim");
        std::string written;
        if (place == kFinal || place == kFinalDangling) {
          const std::string to = path(place == kFinal ? "victims/victim.txt" : "victims/new.txt");
          ASSERT_EQ(symlink(to.c_str(), (shared + "/out.txt").c_str()), 0);
          ownLink(shared + "/out.txt", c.link_owner);
          written = shared + "/out.txt";
        } else if (place == kOnTheWay) {
          ASSERT_EQ(symlink(path("victims/sub").c_str(), (shared + "/dir").c_str()), 0);
          ownLink(shared + "/dir", c.link_owner);
          written = shared + "/dir/out.txt";
        } else {
          ASSERT_EQ(symlink("../victims/victim.txt", (shared + "/hop").c_str()), 0);
          ownLink(shared + "/hop", c.link_owner);
          ASSERT_EQ(symlink("../shared/hop", path("own/out.txt").c_str()), 0);
          written = path("own/out.txt");
        }
        ASSERT_EQ(chown(shared.c_str(), c.folder_owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
        CallsGuard guard;
        use(t);
        const std::string error = writeFile(written, "new");
        const std::string victim = path(place == kOnTheWay ? "victims/sub/out.txt"
                                        : place == kFinalDangling ? "victims/new.txt"
                                                                  : "victims/victim.txt");
        const std::vector<std::string> victims_before{"sub", "victim.txt"};
        if (c.followed) {
          EXPECT_EQ(error, "") << name.str();
          EXPECT_EQ(slurp(victim), "new") << name.str();
          continue;
        }
        const std::string link = place == kOnTheWay ? shared + "/dir"
                                 : place == kSecondHop ? path("own/../shared/hop")
                                                       : shared + "/out.txt";
        EXPECT_EQ(error, "open: cannot follow symbolic link '" + link +
                             "': another user's link in a sticky world-writable directory")
            << name.str();
        EXPECT_EQ(litgrid::refusedOutputLink(written), error.substr(6)) << name.str();
        EXPECT_EQ(slurp(path("victims/victim.txt")), "victim") << name.str();
        EXPECT_EQ(slurp(path("victims/sub/out.txt")), "victim") << name.str();
        EXPECT_EQ(names("victims"), victims_before) << name.str();
        EXPECT_EQ(names("victims/sub"), std::vector<std::string>{"out.txt"}) << name.str();
        EXPECT_EQ(names("shared").size(), 1u) << name.str();
        EXPECT_EQ(names("own").size(), place == kSecondHop ? 1u : 0u) << name.str();
      }
    }
  }
  EXPECT_EQ(litgrid::refusedOutputLink(path("none/out.txt")), "");
}

int noSync(int) { return 0; }

// A link flipped between one the writer may follow and another user's, as
// fast as a thread can, while the writer writes through it again and again:
// each write lands in the safe file or is refused, never in the victim. The
// flips are renames, so the name is always there; the syncs are left out, so
// that many writes meet the race.
TEST_F(AtomicFileTest, LinkSwappedDuringTheWriteNeverRedirectsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "links owned by another user can only be made by root";
  struct Case {
    const char* name;
    const char* link;      // the name in the shared folder that flips
    const char* safe;      // what the caller's link holds
    const char* victim;    // what the other user's link holds
    const char* written;   // the output, in the shared folder
    const char* landed;    // where a followed write lands
    const char* attacked;  // the victim's file
  };
  const Case cases[] = {
      {"the output itself", "out.txt", "../safe/out.txt", "../victims/out.txt", "out.txt", "safe/out.txt",
       "victims/out.txt"},
      {"a directory on the way", "dir", "../safe", "../victims", "dir/out.txt", "safe/out.txt", "victims/out.txt"},
  };
  constexpr int kWrites = 1500;
  for (Temporary t : kBoth) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + ", " + describe(t);
      ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'/* && mkdir '" + dir_ + "/shared' '" + dir_ + "/safe' '" + dir_ +
                             "/victims'")
                                .c_str()),
                0);
      ASSERT_EQ(chmod(path("shared").c_str(), 01777), 0);
      spit(path(c.landed), "safe");
      spit(path(c.attacked), "victim");
      const std::string shared = path("shared") + "/";
      ASSERT_EQ(symlink(c.safe, (shared + c.link).c_str()), 0);
      std::atomic<bool> stop{false};
      std::atomic<long> flips{0};
      std::thread flipper([&] {
        const std::string next = shared + ".next";
        for (long i = 0; !stop.load(); ++i) {
          const bool evil = i % 2 == 0;
          if (symlink(evil ? c.victim : c.safe, next.c_str()) != 0) return;
          if (evil && lchown(next.c_str(), kOtherUser, static_cast<gid_t>(-1)) != 0) return;
          if (rename(next.c_str(), (shared + c.link).c_str()) != 0) return;
          ++flips;
        }
      });
      CallsGuard guard;
      use(t);
      litgrid::atomicFileCalls().fsync = noSync;
      int written = 0, refused = 0, other = 0;
      std::string other_error;
      for (int i = 0; i < kWrites; ++i) {
        const std::string error = writeFile(shared + c.written, "new");
        if (error.empty()) {
          ++written;
        } else if (error.find("cannot follow symbolic link") != std::string::npos) {
          ++refused;
        } else {
          ++other;
          other_error = error;
        }
      }
      stop = true;
      flipper.join();
      EXPECT_EQ(slurp(path(c.attacked)), "victim") << name;
      EXPECT_EQ(names("victims"), std::vector<std::string>{"out.txt"}) << name;
      EXPECT_EQ(names("safe"), std::vector<std::string>{"out.txt"}) << name;
      EXPECT_EQ(other, 0) << name << ": " << other_error;
      // Both outcomes were met, so the race was run (and not one side only).
      EXPECT_GT(written, 0) << name << ", " << flips.load() << " flips";
      EXPECT_GT(refused, 0) << name << ", " << flips.load() << " flips";
    }
  }
}

TEST_F(AtomicFileTest, ReplacedFileKeepsItsModeAndOtherLinksKeepTheOldContent) {
  // 0444 is among them because replacing a file by rename needs write permission on the directory,
  // not on the file.
  const mode_t modes[] = {0600, 0640, 0604, 0755, 0444, 0700};
  for (Temporary t : kBoth) {
    for (mode_t mode : modes) {
      CallsGuard guard;
      use(t);
      const std::string target = path("out.txt");
      unlink(target.c_str());  // the last round may have left it read-only
      spit(target, "old");
      ASSERT_EQ(chmod(target.c_str(), mode), 0);
      // A second hard link to the old file: the rename points out.txt at a new file, while this
      // name goes on leading to the old content.
      ASSERT_EQ(link(target.c_str(), path("other.txt").c_str()), 0);
      EXPECT_EQ(writeFile(target, "new"), "") << describe(t) << " " << std::oct << mode;
      EXPECT_EQ(modeOf(target), mode) << describe(t) << " " << std::oct << mode;
      EXPECT_EQ(slurp(target), "new");
      EXPECT_EQ(slurp(path("other.txt")), "old") << "the other link is a different file now";
      EXPECT_EQ(names(), (std::vector<std::string>{"other.txt", "out.txt"})) << describe(t);
      // link() fails when the new name exists, so it is removed before the next round.
      ASSERT_EQ(unlink(path("other.txt").c_str()), 0);
    }
  }
}

TEST_F(AtomicFileTest, ReplacedFileKeepsItsOwnerWherePermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  for (Temporary t : kBoth) {
    CallsGuard guard;
    use(t);
    const std::string target = path("out.txt");
    spit(target, "old");
    ASSERT_EQ(chown(target.c_str(), 1234, 5678), 0);
    // Set after chown(), which can clear the set-group-ID bit that 02750 carries.
    ASSERT_EQ(chmod(target.c_str(), 02750), 0);
    EXPECT_EQ(writeFile(target, "new"), "") << describe(t);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u) << describe(t);
    EXPECT_EQ(st.st_gid, 5678u) << describe(t);
    EXPECT_EQ(st.st_mode & 07777, 02750u) << describe(t);
  }
}

TEST_F(AtomicFileTest, NewFileTakesTheUmaskWithoutChangingIt) {
  const mode_t saved = umask(022);
  const mode_t masks[] = {077, 022, 027, 0};
  for (Temporary t : kBoth) {
    for (mode_t mask : masks) {
      CallsGuard guard;
      use(t);
      const std::string target = path("new.txt");
      // The target has to be new in every round; an existing one would pass on its old mode
      // instead of taking the umask.
      unlink(target.c_str());
      umask(mask);
      EXPECT_EQ(writeFile(target, "x"), "") << describe(t);
      // umask() can be read only by setting it: the call returns the mask in force and sets the
      // same value again.
      EXPECT_EQ(umask(mask), mask) << describe(t) << ": the writer changed the umask";
      // With mask 027, for example, 0666 becomes 0640.
      EXPECT_EQ(modeOf(target), 0666u & ~mask) << describe(t) << " umask " << std::oct << mask;
    }
  }
  umask(saved);
}

// Setting the umask back at once is not enough: a thread of the host that
// creates a file in between gets the wrong mode. So a writer in a process where
// umask() kills it must still write.
TEST_F(AtomicFileTest, WriterNeverCallsUmask) {
  const std::string target = path("out.txt");
  spit(target, "old");
  for (Temporary t : kBoth) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // No guard is needed: the swap changes the child's copy of the table and ends with the
      // child.
      use(t);
      // Loads the system call number and compares it with SYS_umask: on a match the jump skips 0
      // instructions and reaches the kill, otherwise it skips 1 and reaches the allow. A filter
      // cannot be taken off again, hence the child process.
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_umask, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
      // Without no_new_privs the kernel refuses a filter from an unprivileged process.
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(20);
      }
      // Writes both an existing target, whose mode is carried over, and a new file, whose mode
      // comes from the umask, since the two get their mode in different ways.
      _exit(writeFile(target, "new").empty() && writeFile(path("fresh.txt"), "new").empty() ? 0 : 21);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 20) GTEST_SKIP() << "no seccomp filters here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << describe(t) << ": status " << status << (WIFSIGNALED(status) ? " (killed: umask() was called)" : "");
    EXPECT_EQ(slurp(target), "new") << describe(t);
    // The child worked in the shared scratch directory, so its results are undone before the next
    // round.
    unlink(path("fresh.txt").c_str());
    spit(target, "old");
  }
}

TEST_F(AtomicFileTest, NamesUpToNameMaxCanBeWritten) {
  for (Temporary t : kBoth) {
    // At 255 bytes a temporary name made by adding characters to the whole target name would be
    // too long, so the longest case catches that.
    for (std::size_t length : {1u, 32u, 33u, 245u, 255u}) {
      CallsGuard guard;
      use(t);
      const std::string name(length, 'n');
      const std::string target = path(name);
      spit(target, "old");
      EXPECT_EQ(writeFile(target, "new"), "") << describe(t) << " " << length;
      EXPECT_EQ(slurp(target), "new") << describe(t) << " " << length;
      EXPECT_EQ(names(), std::vector<std::string>{name}) << describe(t) << " " << length;
      unlink(target.c_str());
    }
    // One byte more is beyond what any file system takes.
    EXPECT_EQ(writeFile(path(std::string(256, 'n')), "new"), "open: cannot create output: File name too long");
  }
}

TEST_F(AtomicFileTest, TargetsThatAreNotRegularFilesAreRefusedAtOpen) {
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("dir", path("link-to-dir").c_str()), 0);
  // A link that names itself, so that following it ends in ELOOP.
  ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"dir", "open: cannot replace output: Is a directory"},
      {"link-to-dir", "open: cannot replace output: Is a directory"},
      // Opening a FIFO without a reader would block; it is not even opened.
      {"fifo", "open: cannot replace output: not a regular file"},
      {"loop", "open: cannot create output: Too many levels of symbolic links"},
      {"dir/", "open: cannot replace output: Is a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(writeFile(path(c.name), "x"), c.error) << c.name;
  // The four entries are still there and nothing was added, neither here nor, by the next check,
  // inside the directory.
  EXPECT_EQ(names(), (std::vector<std::string>{"dir", "fifo", "link-to-dir", "loop"}));
  EXPECT_TRUE(names("dir").empty());
}

}  // namespace
