#include "common/atomic_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/atomic_file_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  int entries() {
    int n = 0;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.');
    closedir(d);
    return n;
  }
  std::string dir_;
};

TEST_F(AtomicFileTest, CommitReplacesExistingFileWholeAndLeavesNoTemporary) {
  std::string target = dir_ + "/out.txt";
  { std::ofstream(target) << "a much longer old content that must disappear\n"; }
  litgrid::AtomicFile f(target);
  ASSERT_TRUE(f.open());
  // Cross the buffer boundary so that both the buffered and the direct path run.
  std::string big(litgrid::AtomicFile::kBufferSize + 17, 'x');
  for (char c : std::string("ab")) ASSERT_TRUE(f.put(c));
  ASSERT_TRUE(f.write(big.data(), big.size()));
  ASSERT_TRUE(f.commit()) << f.error();
  EXPECT_EQ(slurp(target), "ab" + big);
  EXPECT_EQ(entries(), 1);
}

TEST_F(AtomicFileTest, MissingDirectoryFailsAtOpen) {
  litgrid::AtomicFile f(dir_ + "/no/such/out.txt");
  EXPECT_FALSE(f.open());
  EXPECT_NE(f.error().find("No such file or directory"), std::string::npos) << f.error();
  EXPECT_FALSE(f.commit());
}

TEST_F(AtomicFileTest, UncommittedFileLeavesTargetUntouched) {
  std::string target = dir_ + "/out.txt";
  { std::ofstream(target) << "old"; }
  {
    litgrid::AtomicFile f(target);
    ASSERT_TRUE(f.open());
    f.write("new", 3);
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entries(), 1);
}

TEST_F(AtomicFileTest, WriteRefusedByFileSizeLimitIsAFailure) {
  std::string target = dir_ + "/out.txt";
  { std::ofstream(target) << "old"; }
  // The limit is set in a child so that it does not reach the test runner.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    litgrid::AtomicFile f(target);
    if (!f.open()) _exit(10);
    std::string big(3 * litgrid::AtomicFile::kBufferSize, 'y');
    f.write(big.data(), big.size());
    _exit(f.commit() ? 11 : (f.error().find("File too large") != std::string::npos ? 0 : 12));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entries(), 1);
}

}  // namespace
