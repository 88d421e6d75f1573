#include "common/output_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A folder of files and links the cases name:
//   a, sub/, sub/a   files;  la -> a;  ha: a second hard link of a;
//   lsub -> sub;  d -> new (dangling);  d2 -> d.
class RunFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/run-files.XXXXXX";
    ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
    root_ = pattern;
    std::ofstream(at("a")) << "a\n";
    ASSERT_EQ(::mkdir(at("sub").c_str(), 0700), 0);
    std::ofstream(at("sub/a")) << "sub a\n";
    ASSERT_EQ(::symlink("a", at("la").c_str()), 0);
    ASSERT_EQ(::link(at("a").c_str(), at("ha").c_str()), 0);
    ASSERT_EQ(::symlink("sub", at("lsub").c_str()), 0);
    ASSERT_EQ(::symlink("new", at("d").c_str()), 0);
    ASSERT_EQ(::symlink("d", at("d2").c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0); }
  std::string at(const std::string& name) const { return name == "-" ? name : root_ + "/" + name; }

  std::string root_;
};

TEST_F(RunFilesTest, SameFileByResolvedNameOrInode) {
  enum Kind { kOutput, kInput };
  struct Case {
    const char* first;  // an output ("-": standard output)
    const char* second;
    Kind kind;
    bool clash;
  };
  const Case cases[] = {
      {"a", "a", kOutput, true},
      {"a", "./a", kOutput, true},
      {"a", "sub/../a", kOutput, true},
      {"a", "lsub/../a", kOutput, true},  // the link's folder's parent, as the kernel resolves it
      {"sub/x", "lsub/x", kOutput, true},  // absent, the same once the folder is resolved
      {"a", "la", kOutput, true},          // a link to it
      {"a", "ha", kOutput, true},          // a second hard link of it
      {"new", "d", kOutput, true},         // a dangling link creates it
      {"new", "d2", kOutput, true},        // through a chain of links
      {"-", "-", kOutput, true},           // standard output twice
      {"a", "b", kOutput, false},
      {"a", "sub/a", kOutput, false},
      {"sub/a", "lsub/../a", kOutput, false},
      {"-", "a", kOutput, false},  // standard output is no file
      {"a", "-", kOutput, false},
      {"a", "la", kInput, true},
      {"a", "ha", kInput, true},
      {"sub/x", "lsub/x", kInput, true},
      {"a", "sub/a", kInput, false},
      {"-", "a", kInput, false},
  };
  for (const Case& c : cases) {
    litgrid::RunFiles files;
    const auto output = [&](const std::string& name, const char* role) {
      if (litgrid::isStandardOutput(name)) {
        files.addStandardOutput(name, role);
      } else {
        files.addOutput(at(name), name, role);
      }
    };
    output(c.first, "the first");
    if (c.kind == kOutput) {
      output(c.second, "the second");
    } else {
      files.addInput(at(c.second), c.second);
    }
    EXPECT_EQ(!files.clash().ok(), c.clash) << c.first << " / " << c.second << (c.kind == kInput ? " (input)" : "");
    if (c.clash) {
      EXPECT_EQ(files.clash().message(), std::string(c.second) + " is also the first");
    }
  }
}

TEST_F(RunFilesTest, InputsNeverClashWithOneAnother) {
  litgrid::RunFiles files;
  files.addOutput(at("out"), "out", "the output");
  files.addInput(at("a"), "a");
  files.addInput(at("a"), "a");
  files.addInput(at("la"), "la");
  EXPECT_TRUE(files.clash().ok());
  files.addInput(at("out"), "out");
  EXPECT_EQ(files.clash().message(), "out is also the output");
}

}  // namespace
