// The parallel reader against the sequential one: the same grid or the same
// message, for every grid of the table, in both modes, for every thread count
// from 1 to more than the rows and for bands of one row up, into one block of
// rows and into rows that live apart.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include "common/tests/grid_cases.h"
#include "common/text_grid.h"
#include "common/threads.h"

namespace litgrid {
namespace {

using testing_grids::GridCase;

struct Read {
  bool ok = false;
  std::string error;
  std::size_t width = 0, height = 0;
  std::string cells;
};

Read take(const Status& s, const Grid& g) {
  Read r;
  r.ok = s.ok();
  r.error = s.message();
  if (r.ok) {
    r.width = g.width();
    r.height = g.height();
    r.cells.assign(g.data() == nullptr ? "" : g.data(), g.cells());
  }
  return r;
}

void expectSame(const Read& got, const Read& want, const std::string& where) {
  ASSERT_EQ(got.ok, want.ok) << where << ": " << got.error;
  ASSERT_EQ(got.error, want.error) << where;
  ASSERT_EQ(got.width, want.width) << where;
  ASSERT_EQ(got.height, want.height) << where;
  ASSERT_EQ(got.cells, want.cells) << where;
}

// A sink whose rows live apart, each allocated by the thread that fills it
// (as class image keeps its rows).
class RowsApart : public GridSink {
 public:
  Status begin(std::size_t width, std::size_t height) override {
    width_ = width;
    rows_.assign(height, std::string());
    return Status();
  }
  char* cells(std::size_t y, std::size_t x, std::size_t n) override {
    (void)n;
    if (x == 0) rows_[y].resize(width_);
    return &rows_[y][x];
  }
  bool separateRows() const override { return true; }
  char* rowCells(std::size_t y) override {
    ++apart_;
    rows_[y].resize(width_);
    return &rows_[y][0];
  }
  Read read(const Status& s) const {
    Read r;
    r.ok = s.ok();
    r.error = s.message();
    if (r.ok) {
      r.width = width_;
      r.height = rows_.size();
      for (const std::string& row : rows_) r.cells += row;
    }
    return r;
  }
  std::size_t apartCalls() const { return apart_; }

 private:
  std::size_t width_ = 0;
  std::vector<std::string> rows_;
  std::atomic<std::size_t> apart_{0};
};

class ParallelRead : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/parallel_read_test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    path_ = std::string(dir) + "/grid.txt";
    dir_ = dir;
  }
  void TearDown() override {
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(ParallelRead, GivesWhatOneThreadGivesOnEveryGrid) {
  // Every count from 2 to more than the rows of any grid in the table (12).
  std::vector<std::unique_ptr<ThreadPool>> pools;
  for (unsigned threads = 2; threads <= 14; ++threads) pools.push_back(std::make_unique<ThreadPool>(threads));
  for (const GridCase& c : testing_grids::gridCases()) {
    ASSERT_TRUE(testing_grids::writeText(path_, c.text));
    for (GridMode mode : {GridMode::kLenient, GridMode::kStrict}) {
      Grid one;
      const Read want = take(readTextGridFile(path_, mode, one), one);
      for (const auto& p : pools) {
        ThreadPool& pool = *p;
        const unsigned threads = pool.threads();
        for (std::size_t band : {std::size_t{1}, std::size_t{20}, std::size_t{64}, kReadChunk}) {
          Grid g;
          const Read got = take(readTextGridFile(path_, mode, g, pool, band), g);
          const std::string where = c.name + (mode == GridMode::kStrict ? ", strict" : ", lenient") +
                                    ", " + std::to_string(threads) + " threads, bands of " +
                                    std::to_string(band) + " bytes";
          ASSERT_NO_FATAL_FAILURE(expectSame(got, want, where));
          // Into separate rows, each row's room asked for by its reader;
          // well-formed grids are read in bands indeed.
          RowsApart apart;
          const Read in_rows = apart.read(readTextGridFile(path_, mode, apart, pool, band));
          ASSERT_NO_FATAL_FAILURE(expectSame(in_rows, want, where + ", rows apart"));
          if (c.name == "lf rows, last lf" || c.name == "crlf rows, last crlf") {
            EXPECT_EQ(apart.apartCalls(), want.height) << where;
          }
        }
      }
    }
  }
}

// A row wider than the read chunk is read in pieces within its band.
TEST_F(ParallelRead, RowsWiderThanTheReadChunk) {
  std::mt19937 rng(5);
  for (const char* end : {"\n", "\r\n"}) {
    const std::string text = testing_grids::gridText(kReadChunk + 3, 3, end, "", rng);
    ASSERT_TRUE(testing_grids::writeText(path_, text));
    Grid one, many;
    ThreadPool pool(3);
    const Read want = take(readTextGridFile(path_, GridMode::kStrict, one), one);
    const Read got = take(readTextGridFile(path_, GridMode::kStrict, many, pool, 1), many);
    ASSERT_TRUE(want.ok) << want.error;
    EXPECT_TRUE(got.ok == want.ok && got.cells == want.cells) << got.error;
  }
}

}  // namespace
}  // namespace litgrid
