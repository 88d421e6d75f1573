// rimmark read and written on many threads against one thread: the same grid
// and sums (or the same message) and the same outline file, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "common/tests/grid_cases.h"
#include "common/threads.h"
#include "rimmark/lit_sums.h"
#include "rimmark/outline_filter.h"
#include "rimmark/outline_writer.h"
#include "rimmark/tests/outline_reference.h"

namespace litgrid {
namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own temporary directory and 13 pools, which are reused for all grids and
// band sizes of that test.
class ParallelRimmark : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/parallel_rimmark_test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    for (unsigned t = 2; t <= 14; ++t) pools_.push_back(std::make_unique<ThreadPool>(t));
  }
  void TearDown() override {
    // rmdir takes only an empty directory, so the files go first. A test that never made out.txt
    // just has that remove fail, which is ignored.
    std::remove((dir_ + "/grid.txt").c_str());
    std::remove((dir_ + "/out.txt").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
  std::vector<std::unique_ptr<ThreadPool>> pools_;  // 2 to 14 threads
};

// Malformed grids are compared too: the message has to match the one from the read without a pool,
// and it is the same check that requires success where that read succeeded.
TEST_F(ParallelRimmark, ReadsTheSameGridAndSums) {
  const std::string path = dir_ + "/grid.txt";
  for (const auto& c : testing_grids::gridCases()) {
    ASSERT_TRUE(testing_grids::writeText(path, c.text));
    Grid want_grid;
    LitSums want;
    const Status want_s = readLitGridFile(path, want_grid, want);
    for (const auto& pool : pools_) {
      for (std::size_t band : {std::size_t{1}, std::size_t{33}}) {
        Grid grid;
        LitSums got;
        const Status s = readLitGridFile(path, grid, got, *pool, band);
        const std::string where = c.name + ", " + std::to_string(pool->threads()) + " threads";
        ASSERT_EQ(s.message(), want_s.message()) << where;
        // A grid without storage may give a null data(); the "" keeps std::string from being built
        // on a null pointer.
        ASSERT_EQ(std::string(grid.data() ? grid.data() : "", grid.cells()),
                  std::string(want_grid.data() ? want_grid.data() : "", want_grid.cells()))
            << where;
        ASSERT_EQ(got.lit_count, want.lit_count) << where;
        ASSERT_EQ(got.column_sum, want.column_sum) << where;
        ASSERT_EQ(got.row_sum, want.row_sum) << where;
      }
    }
  }
}

// The one-pass way equals the two-pass way on every grid it takes, and
// leaves nothing behind on every grid it hands back.
TEST_F(ParallelRimmark, OnePassGivesWhatTwoPassesGive) {
  const std::string path = dir_ + "/grid.txt";
  const std::string out = dir_ + "/out.txt";
  std::size_t taken = 0;
  for (const auto& c : testing_grids::gridCases()) {
    ASSERT_TRUE(testing_grids::writeText(path, c.text));
    Grid grid;
    LitSums want;
    const bool valid = readLitGridFile(path, grid, want).ok();
    std::string want_outline;
    if (valid) {
      const Centroid centroid = centroidOf(want.lit_count, want.column_sum, want.row_sum);
      std::string error;
      ASSERT_TRUE(writeOutline(grid.data(), grid.width(), grid.height(),
                               markCell(centroid, grid.width(), grid.height()), out, error))
          << error;
      want_outline = fileText(out);
      // The reference file has to go, or the check below that a declined run leaves nothing at out
      // would find this one.
      std::remove(out.c_str());
    }
    for (const auto& pool : pools_) {
      // One byte is less than any outline row, which has at least one cell and its line feed; the
      // largest size is 1 MiB.
      for (std::size_t band : {std::size_t{1}, std::size_t{25}, std::size_t{1} << 20}) {
        const std::string where = c.name + ", " + std::to_string(pool->threads()) +
                                  " threads, bands of " + std::to_string(band) + " bytes";
        BandedOutline banded(*pool, band);
        // Declining is allowed even for a valid grid, as long as no file is left at out; the count
        // in taken keeps the test from passing when nearly everything is declined.
        if (!banded.run(path, out)) {
          ASSERT_NE(::access(out.c_str(), F_OK), 0) << where;
          continue;
        }
        ASSERT_TRUE(valid) << where;
        // Counts runs, not grids: a grid taken throughout adds 13 pools x 3 bands = 39, so passing
        // 500 needs at least 13 such grids.
        ++taken;
        const LitSums& got = banded.sums();
        ASSERT_EQ(got.lit_count, want.lit_count) << where;
        ASSERT_EQ(got.column_sum, want.column_sum) << where;
        ASSERT_EQ(got.row_sum, want.row_sum) << where;
        const Centroid centroid = centroidOf(got.lit_count, got.column_sum, got.row_sum);
        std::string error;
        // The mark depends on the sums of the whole grid, so finish() comes after run(), and the
        // file can be read back only after finish().
        ASSERT_TRUE(banded.finish(markCell(centroid, banded.width(), banded.height()), error)) << error;
        ASSERT_EQ(fileText(out), want_outline) << where;
        std::remove(out.c_str());
      }
    }
  }
  // Most well-formed grids of the table are of one layout.
  EXPECT_GT(taken, 500u);
}

// Every band size from one row to the whole grid, with and without a mark,
// against the nine-read reference.
TEST_F(ParallelRimmark, WritesTheSameOutlineForEveryBandAndThreadCount) {
  std::mt19937 rng(99);
  const std::string out = dir_ + "/out.txt";
  // Rows of 40 and 70 cells take the sixteen-cell steps and a tail of words and cells.
  const std::size_t sizes[][2] = {{1, 1}, {1, 9},   {9, 1},  {2, 7},   {7, 2},
                                  {3, 3}, {17, 11}, {5, 13}, {40, 23}, {70, 9}};
  // Sizes with a side below 3 have border cells only, so they are copied through and get no mark.
  for (const auto& size : sizes) {
    const std::size_t w = size[0], h = size[1];
    std::string cells(w * h, '0');
    for (char& c : cells) c = "0111x"[rng() % 5];
    MarkCell mark;
    if (w >= 3 && h >= 3) {
      mark.present = true;
      // Interior columns run from 1 to w - 2: width 3 allows just column 1, width 17 columns 1 to
      // 15. Rows work the same way.
      mark.x = 1 + rng() % (w - 2);
      mark.y = 1 + rng() % (h - 2);
    }
    const std::string want = naiveOutline(cells.data(), w, h, mark);
    for (const auto& pool : pools_) {
      // (w + 1) * h is the size of the whole outline, line feeds included. The step grows by about
      // half the band, so a 3 x 3 grid, 12 bytes of outline, is tried with bands of 1, 2, 4, 7 and
      // 11 bytes.
      for (std::size_t band = 1; band <= (w + 1) * h + 1; band += 1 + band / 2) {
        std::string error;
        ASSERT_TRUE(writeOutline(cells.data(), w, h, mark, out, error, *pool, band)) << error;
        ASSERT_EQ(fileText(out), want) << w << " x " << h << ", " << pool->threads()
                                       << " threads, bands of " << band << " bytes";
      }
    }
    std::string error;
    // The overload without a pool is held to the same reference, so both ways of writing are tied
    // to the rule and not just to each other.
    ASSERT_TRUE(writeOutline(cells.data(), w, h, mark, out, error)) << error;
    ASSERT_EQ(fileText(out), want) << w << " x " << h << ", one thread";
  }
}

}  // namespace
}  // namespace litgrid
