// test_dir.h - a scratch working directory per test: the analysis reads
// "image.txt" and writes "out.txt" in the working directory.
#ifndef LITGRID_BLOBSCAN_TESTS_TEST_DIR_H
#define LITGRID_BLOBSCAN_TESTS_TEST_DIR_H

#include <gtest/gtest.h>

#include <string>

class InScratchDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;

 private:
  std::string previous_;
};

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

#endif
