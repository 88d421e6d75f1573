/*
 * Checks what writeToFile leaves on disk, what echo sends to std::cout, and that getZval and
 * tagObjects leave a grid alone. The file tests call writeToFile in a scratch working directory,
 * then look at three things: the return value, the bytes of out.txt and the list of directory
 * entries. That list is what reveals a leftover temporary file or a file that should not exist.
 * Failures are provoked through directory modes, a removed directory, planted links and a file
 * size limit, and the old content must survive them.
 */
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "floodkit/floodkit.h"

namespace {

// Each test runs in a scratch directory of its own, since the writer's output
// name is fixed.
class LabelGridFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    home_ = here;
    std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string pattern = base + "/floodkit-test.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated buffer rather than
    // the string's c_str().
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name.data();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  // The mode comes back first: a test that stops between its two chmod calls leaves the directory
  // at 0500, and rm could not empty it as an ordinary user. The process then steps out before the
  // directory is removed.
  void TearDown() override {
    chmod(dir_.c_str(), 0700);
    if (chdir(home_.c_str()) != 0) return;
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }

  // A missing file reads as an empty string, the same as an empty one, so callers that care also
  // check entries().
  static std::string readOut() {
    std::ifstream in("out.txt", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Names in the working directory, hidden ones included.
  static std::vector<std::string> entries() {
    // The order is whatever readdir gives; sort before comparing more than one name. A directory
    // that cannot be opened also yields an empty list.
    std::vector<std::string> names;
    DIR* d = opendir(".");
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
  }

  std::string home_;
  std::string dir_;
};

// Row pointers onto a vector of rows.
struct Rows {
  // rows points into the buffers owned by cells, so cells must not be resized after construction,
  // and a copied Rows would still point into its source.
  std::vector<std::vector<int>> cells;
  std::vector<int*> rows;
  explicit Rows(std::vector<std::vector<int>> c) : cells(std::move(c)) {
    for (auto& r : cells) rows.push_back(r.data());
  }
  // An empty grid becomes a null pointer. The width 0 and width -1 cases therefore pass null with
  // a positive height, and writeToFile must emit their newlines without reading a row pointer.
  int** data() { return rows.empty() ? nullptr : rows.data(); }
};

TEST_F(LabelGridFile, WritesOneBytePerCellAndOneLinePerRow) {
  struct Case {
    const char* name;
    int height, width;
    std::vector<std::vector<int>> cells;
    std::string bytes;
  };
  // Only the low eight bits of a cell reach the file: 321 is 256 + 65 and gives 0x41, -1 gives
  // 0xff. Expected strings with NUL bytes carry an explicit length, as a plain literal would end
  // at the first NUL.
  const Case cases[] = {
      {"2 x 3 letters", 2, 3, {{65, 66, 67}, {97, 98, 99}}, "ABC\nabc\n"},
      {"low eight bits", 1, 4, {{0, -1, 256, 321}}, std::string("\x00\xff\x00\x41\n", 5)},
      {"more low bits", 1, 4, {{-256, 255, INT_MIN, INT_MAX}}, std::string("\x00\xff\x00\xff\n", 5)},
      {"only the given part", 1, 2, {{49, 50, 51}, {52, 53, 54}}, "12\n"},
      {"height 0", 0, 3, {}, ""},
      {"negative height", -2, 3, {}, ""},
      {"width 0", 2, 0, {}, "\n\n"},
      {"negative width", 3, -1, {}, "\n\n\n"},
  };
  for (const Case& c : cases) {
    Rows grid(c.cells);
    EXPECT_EQ(writeToFile(c.height, c.width, grid.data()), 0) << c.name;
    EXPECT_EQ(readOut(), c.bytes) << c.name;
    EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"}) << c.name;
  }
}

// The 5000 old bytes must vanish entirely; any tail left behind the three new ones would show up
// in readOut().
TEST_F(LabelGridFile, LongerExistingFileIsCut) {
  { std::ofstream("out.txt") << std::string(5000, 'z'); }
  Rows grid(std::vector<std::vector<int>>{{72, 105}});
  EXPECT_EQ(writeToFile(1, 2, grid.data()), 0);
  EXPECT_EQ(readOut(), "Hi\n");
}

// Mode 0500 forbids new directory entries, yet out.txt itself stays writable to its owner. A
// writer that simply truncated the file in place would succeed here and fail the test.
TEST_F(LabelGridFile, ReadOnlyDirectoryIsAFailureAndLeavesTheOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  { std::ofstream("out.txt") << "old"; }
  ASSERT_EQ(chmod(".", 0500), 0);
  Rows grid(std::vector<std::vector<int>>{{65}});
  EXPECT_NE(writeToFile(1, 1, grid.data()), 0);
  ASSERT_EQ(chmod(".", 0700), 0);
  EXPECT_EQ(readOut(), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"});
}

// Holds for root too: no one can create a file in a removed directory.
TEST_F(LabelGridFile, RemovedWorkingDirectoryIsAFailure) {
  ASSERT_EQ(mkdir("gone", 0700), 0);
  ASSERT_EQ(chdir("gone"), 0);
  // The directory is removed by its full path while it is still the working directory, which
  // leaves the process in a place without a name.
  ASSERT_EQ(rmdir((dir_ + "/gone").c_str()), 0);
  Rows grid(std::vector<std::vector<int>>{{65, 66}});
  EXPECT_EQ(writeToFile(1, 2, grid.data()), 1);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// out.txt in a sticky, world-writable working directory, as a link another
// user planted there: not followed, whether it names a file or a name not yet
// there; the caller's own link is written through.
TEST_F(LabelGridFile, LinkOfAnotherUserInAStickyDirectoryIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "links owned by another user can only be made by root";
  constexpr uid_t kOtherUser = 43210;
  struct Case {
    const char* to;
    uid_t owner;
    int result;
  };
  // The test runs as root, so owner 0 is the caller. Each owner is tried with a target that exists
  // and with a dangling link.
  const Case cases[] = {
      {"victim.txt", kOtherUser, 1}, {"new.txt", kOtherUser, 1}, {"victim.txt", 0, 0}, {"new.txt", 0, 0}};
  ASSERT_EQ(chmod(".", 01777), 0);
  for (const Case& c : cases) {
    const std::string name = std::string(c.to) + " of " + std::to_string(c.owner);
    // An earlier case may have created this file; when it is absent the failure is harmless and
    // ignored.
    unlink("new.txt");
    { std::ofstream("victim.txt") << "victim"; }
    ASSERT_EQ(symlink(c.to, "out.txt"), 0);
    // lchown changes the link itself, where chown would follow it to the target. A group of -1
    // leaves the group as it is.
    ASSERT_EQ(lchown("out.txt", c.owner, static_cast<gid_t>(-1)), 0);
    Rows grid(std::vector<std::vector<int>>{{65}});
    EXPECT_EQ(writeToFile(1, 1, grid.data()), c.result) << name;
    std::ifstream in(c.to, std::ios::binary);
    std::ostringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), c.result == 0 ? "A\n" : std::string(c.to) == "victim.txt" ? "victim" : "") << name;
    std::vector<std::string> want{"out.txt", "victim.txt"};
    // out.txt stays in the list in every case, and new.txt may appear only when the link was
    // followed.
    if (c.result == 0 && std::string(c.to) == "new.txt") want.push_back("new.txt");
    std::vector<std::string> have = entries();
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(have, want) << name;
    ASSERT_EQ(unlink("out.txt"), 0);
  }
}

// 0600 differs from the mode a new file gets under a common umask such as 022, so a replacement
// that does not carry the mode over is noticed.
TEST_F(LabelGridFile, ReplacedFileKeepsItsMode) {
  { std::ofstream("out.txt") << "old"; }
  ASSERT_EQ(chmod("out.txt", 0600), 0);
  Rows grid(std::vector<std::vector<int>>{{65}});
  EXPECT_EQ(writeToFile(1, 1, grid.data()), 0);
  EXPECT_EQ(readOut(), "A\n");
  struct stat st {};
  ASSERT_EQ(stat("out.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LabelGridFile, WriteRefusedMidwayIsAFailureAndLeavesTheOldFile) {
  { std::ofstream("out.txt") << "old"; }
  // A grid of a few MiB against a 1 KiB file size limit, set in a child so
  // that it does not reach the test runner.
  const int height = 2000;
  const int width = 2000;
  std::vector<std::vector<int>> cells(height, std::vector<int>(width, 65));
  Rows grid(cells);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ would kill the child at the limit. Ignored, it lets the write fail with
    // an error that writeToFile has to report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1024, 1024};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(20);
    // The output would be 2000 * 2001 = 4002000 bytes. _exit keeps the child from running the test
    // runner's exit handlers or flushing its copied buffers. Status 20 means the limit could not
    // be set.
    _exit(writeToFile(height, width, grid.data()) == 0 ? 10 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the failed write was reported as success";
  EXPECT_EQ(readOut(), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"});
}

// Captures what std::cout receives while it lives.
class CoutText {
 public:
  // text_ is declared before saved_, so its buffer exists when it is installed here. The
  // destructor puts the old buffer back before text_ goes away.
  CoutText() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CoutText() { std::cout.rdbuf(saved_); }
  std::string str() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

TEST(Echo, WritesTheValueAndANewline) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain pointer, and each one fixes the argument type
    // that echo is called with.
    void (*call)();
    std::string out;
  };
  const Case cases[] = {
      {"int -5", [] { echo(-5); }, "-5\n"},
      {"int 0", [] { echo(0); }, "0\n"},
      {"int INT_MIN", [] { echo(INT_MIN); }, "-2147483648\n"},
      {"char 65", [] { echo(static_cast<char>(65)); }, "A\n"},
      {"char NUL", [] { echo('\0'); }, std::string("\0\n", 2)},
      {"empty string", [] { echo(std::string()); }, "\n"},
      {"string", [] { echo(std::string("two words")); }, "two words\n"},
      {"string with NUL", [] { echo(std::string("a\0b", 3)); }, std::string("a\0b\n", 4)},
  };
  for (const Case& c : cases) {
    CoutText capture;
    c.call();
    EXPECT_EQ(capture.str(), c.out) << c.name;
  }
}

TEST(GridStubs, DoNoWork) {
  EXPECT_EQ(getZval(0, 0, nullptr), 0);
  // With a null grid, an attempt to read a cell would crash, so these calls show that the sizes
  // are not used to index it.
  EXPECT_EQ(getZval(-1, INT_MAX, nullptr), 0);
  std::vector<std::vector<int>> cells = {{1, 0, -1}, {0, 0, 7}};
  Rows grid(cells);
  EXPECT_EQ(getZval(2, 3, grid.data()), 0);
  tagObjects(2, 3, grid.data());
  tagObjects(5, 5, nullptr);
  // Rows holds its own copy of the values, so the local vector is an untouched record to compare
  // with.
  EXPECT_EQ(grid.cells, cells);
}

}  // namespace
