/*
 * Gives each test a fresh temporary working directory, then steps back out and deletes it; the
 * file helpers resolve relative paths inside it.
 */
#include "tests/test_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

void InScratchDir::SetUp() {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  previous_ = cwd;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/blobscan_test.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable buffer.
  ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
  dir_ = pattern;
  ASSERT_EQ(chdir(dir_.c_str()), 0);
}

void InScratchDir::TearDown() {
  ASSERT_EQ(chdir(previous_.c_str()), 0);
  // Without owner permissions, rm could not empty the directory.
  chmod(dir_.c_str(), 0700);
  std::system(("rm -rf '" + dir_ + "'").c_str());
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as "".
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  // True for directories too.
  return stat(path.c_str(), &st) == 0;
}
