#include "core/label.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/threads.h"
#include "tests/reference_labels.h"
#include "tests/scenes.h"

namespace {

using reference::expectSameBlocks;
using Rows = scenes::Rows;

// Rows read only during the call, cut into chunks of `chunk` rows (0: the
// plan's), from a copy that is scribbled over after each call, as a reader
// reusing its buffer would.
class StreamedRows final : public litgrid::RowSource {
 public:
  StreamedRows(const Rows& rows, std::size_t chunk) : rows_(rows), chunk_(chunk) {}
  litgrid::Status feed(litgrid::RowTaker& taker) override {
    const std::size_t w = rows_.empty() ? 0 : rows_[0].size();
    litgrid::Status s = taker.begin(w, static_cast<std::int64_t>(rows_.size()));
    const std::size_t chunk = chunk_ != 0 ? chunk_ : taker.chunkRows();
    for (std::size_t y = 0; s && y < rows_.size(); y += chunk) {
      const std::size_t n = std::min(chunk, rows_.size() - y);
      std::vector<std::string> copy(rows_.begin() + static_cast<std::ptrdiff_t>(y),
                                    rows_.begin() + static_cast<std::ptrdiff_t>(y + n));
      std::vector<const char*> p;
      for (const std::string& r : copy) p.push_back(r.data());
      s = taker.take(p.data(), n);
      for (std::string& r : copy) r.assign(r.size(), '1');
    }
    return s;
  }

 private:
  const Rows& rows_;
  std::size_t chunk_;
};

// Every record, and with runs an id per cell painted from the runs.
class Collect final : public litgrid::BlockSink {
 public:
  explicit Collect(litgrid::SinkWants wants) : wants_(wants) {}
  litgrid::SinkWants wants() const override { return wants_; }
  litgrid::Status begin(std::size_t width, std::int64_t height) override {
    width_ = width;
    if (wants_.runs) ids.assign(width * static_cast<std::size_t>(std::max<std::int64_t>(0, height)), 0xffffffffu);
    return litgrid::Status();
  }
  litgrid::Status blocks(const litgrid::RecordRun* runs, std::size_t count, litgrid::ThreadPool&) override {
    for (std::size_t k = 0; k < count; ++k) {
      EXPECT_EQ(runs[k].first_id, static_cast<std::int64_t>(records.size()) + 1);
      // A record's own id field is not read: its place in the run gives it.
      for (std::size_t i = 0; i < runs[k].count; ++i) {
        records.push_back(runs[k].blocks[i]);
        records.back().id = runs[k].first_id + static_cast<std::int64_t>(i);
      }
    }
    return litgrid::Status();
  }
  litgrid::Status runs(std::size_t y, const litgrid::LabeledRun* runs, std::size_t count, bool) override {
    std::uint32_t* row = ids.data() + y * width_;
    for (std::size_t x = 0; x < width_; ++x) row[x] = 0;
    for (std::size_t k = 0; k < count; ++k)
      for (std::int64_t x = runs[k].x0; x <= runs[k].x1; ++x) row[x] = runs[k].id;
    std::lock_guard<std::mutex> hold(lock_);
    ++rows_seen;
    return litgrid::Status();
  }
  litgrid::Status end(const litgrid::LabelSummary& s) override {
    summary = s;
    ++ends;
    return litgrid::Status();
  }

  std::vector<litgrid::BlockStats> records;
  std::vector<std::uint32_t> ids;
  litgrid::LabelSummary summary;
  std::size_t rows_seen = 0;
  int ends = 0;

 private:
  litgrid::SinkWants wants_;
  std::size_t width_ = 0;
  std::mutex lock_;
};

std::vector<const char*> pointers(const Rows& rows) {
  std::vector<const char*> p;
  for (const std::string& r : rows) p.push_back(r.data());
  return p;
}

std::int64_t litCells(const Rows& rows) {
  std::int64_t n = 0;
  for (const std::string& r : rows) n += std::count(r.begin(), r.end(), '1');
  return n;
}

struct Scene {
  const char* name;
  Rows rows;
};

std::vector<Scene> scenesToLabel() {
  return {{"spiral", scenes::spiral(61)},
          {"comb down", scenes::comb(70, 90, true)},
          {"comb up", scenes::comb(70, 90, false)},
          {"serpentine", scenes::serpentine(33, 80)},
          {"noise", scenes::noise(97, 130, 0.55, 7)},
          {"checkerboard", scenes::checkerboard(40, 41)},
          {"one row", scenes::noise(300, 1, 0.5, 3)},
          {"one column", scenes::noise(1, 300, 0.6, 4)}};
}

// Every output of label(), from a stream and from memory, on every thread
// count and chunking, is the plain labelling's: records, ids of every cell,
// lit cells and the count of blocks.
TEST(Label, EveryWayGivesThePlainLabelling) {
  for (const Scene& sc : scenesToLabel()) {
    for (int conn : {4, 8}) {
      for (std::int64_t min_size : {1, 3}) {
        const reference::Labelling want = reference::filter(reference::label(sc.rows, conn), min_size,
                                                             std::numeric_limits<std::int64_t>::max());
        litgrid::LabelOptions opt;
        opt.connectivity = conn;
        opt.min_size = min_size;
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
          litgrid::ThreadPool pool(threads);
          const std::string what = std::string(sc.name) + ", connectivity " + std::to_string(conn) + ", min " +
                                   std::to_string(min_size) + ", " + std::to_string(threads) + " threads";
          for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            StreamedRows source(sc.rows, chunk);
            litgrid::SinkWants wants;
            wants.lit = true;
            Collect sink(wants);
            litgrid::Status s = litgrid::label(source, opt, pool, sink);
            ASSERT_TRUE(s.ok()) << what << ": " << s.message();
            expectSameBlocks(sink.records, want.blocks, what + ", streamed in chunks of " + std::to_string(chunk));
            EXPECT_EQ(sink.summary.lit, litCells(sc.rows)) << what;
            EXPECT_EQ(sink.summary.kept, static_cast<std::int64_t>(want.blocks.size())) << what;
            EXPECT_EQ(sink.summary.height, static_cast<std::int64_t>(sc.rows.size())) << what;
            EXPECT_EQ(sink.ends, 1) << what;
          }
          const std::vector<const char*> p = pointers(sc.rows);
          litgrid::MemoryRows source(p.data(), sc.rows.size(), sc.rows[0].size());
          litgrid::SinkWants wants;
          wants.runs = true;
          Collect sink(wants);
          litgrid::Status s = litgrid::label(source, opt, pool, sink);
          ASSERT_TRUE(s.ok()) << what << ": " << s.message();
          expectSameBlocks(sink.records, want.blocks, what + ", with runs");
          EXPECT_EQ(sink.ids, want.labels) << what << ", with runs";
          EXPECT_EQ(sink.rows_seen, sc.rows.size()) << what;
          EXPECT_EQ(sink.summary.lit, 0) << what << ": not asked for";
        }
      }
    }
  }
}

// A sink done after its first blocks gets those records alone; the count
// says whether more are left, and the runs of later blocks are past the
// limit: where the first blocks are final within the first rows (noise),
// where only the last row settles them (bars from top to bottom), and where
// they are all the blocks there are.
TEST(Label, ASinkDoneAfterItsFirstBlocks) {
  Rows bars = scenes::blank(80, 300);
  for (std::size_t y = 0; y < bars.size(); ++y)
    for (std::size_t x = 0; x < 77; x += 3) bars[y][x] = '1';  // 26 bars
  bars[150][78] = '1';  // a dot beside the last bar, block 27
  struct Case {
    const char* name;
    Rows rows;
    std::int64_t limit;
  };
  const std::vector<Case> cases = {{"noise", scenes::noise(120, 150, 0.45, 11), 20},
                                   {"bars to the bottom", bars, 20},
                                   {"bars, fewer than the limit", bars, 28},
                                   {"bars, the dot past the limit", bars, 26},
                                   {"bars, all of them", bars, 27}};
  for (const Case& c : cases) {
    const reference::Labelling all = reference::label(c.rows, 4);
    const std::size_t limit = static_cast<std::size_t>(c.limit);
    const std::vector<const char*> p = pointers(c.rows);
    for (unsigned threads : {1u, 4u}) {
      litgrid::ThreadPool pool(threads);
      for (bool runs : {false, true}) {
        litgrid::SinkWants wants;
        wants.runs = runs;
        wants.max_blocks = c.limit;
        Collect sink(wants);
        litgrid::MemoryRows source(p.data(), c.rows.size(), c.rows[0].size());
        ASSERT_TRUE(litgrid::label(source, litgrid::LabelOptions(), pool, sink).ok());
        const std::vector<litgrid::BlockStats> first(
            all.blocks.begin(), all.blocks.begin() + static_cast<std::ptrdiff_t>(std::min(limit, all.blocks.size())));
        const std::string what =
            std::string(c.name) + ", " + std::to_string(threads) + " threads, runs " + std::to_string(runs);
        expectSameBlocks(sink.records, first, what);
        if (all.blocks.size() > limit) {
          EXPECT_GT(sink.summary.kept, c.limit) << what;
        } else {
          EXPECT_EQ(sink.summary.kept, static_cast<std::int64_t>(all.blocks.size())) << what;
        }
        if (!runs) continue;
        // Rows not labelled were not handed: their ids stay the sink's fill.
        for (std::size_t i = 0; i < sink.ids.size(); ++i) {
          const std::uint32_t want = all.labels[i], got = sink.ids[i];
          if (got == 0xffffffffu) continue;
          if (want <= limit) {
            EXPECT_EQ(got, want) << what << " at cell " << i;
          } else {
            EXPECT_EQ(got, litgrid::kIdPastLimit) << what << " at cell " << i;
          }
        }
      }
    }
  }
}

// Every record, with runs that need the ids of the first blocks alone (the
// table beside the tagged grid): the records are every block's, in id order,
// the runs carry the ids up to the limit, and the count is every block's.
// The rows handed are the top ones, every cell of a block within the limit
// among them; one of the limits is past every block (every row then).
TEST(Label, EveryRecordBesideRunsOfTheFirstBlocks) {
  struct Sizes {
    std::int64_t min, max;
  };
  const std::int64_t none = std::numeric_limits<std::int64_t>::max();
  for (const Scene& sc : scenesToLabel()) {
    for (Sizes sizes : {Sizes{1, none}, Sizes{3, none}, Sizes{1, 40}}) {
      const reference::Labelling want = reference::filter(reference::label(sc.rows, 4), sizes.min, sizes.max);
      litgrid::LabelOptions opt;
      opt.min_size = sizes.min;
      opt.max_size = sizes.max;
      const std::vector<const char*> p = pointers(sc.rows);
      for (std::int64_t limit : {std::int64_t{1}, std::int64_t{5}, std::int64_t{100000}}) {
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
          litgrid::ThreadPool pool(threads);
          const std::string what = std::string(sc.name) + ", sizes " + std::to_string(sizes.min) + " to " +
                                   std::to_string(sizes.max) + ", runs of " + std::to_string(limit) + ", " +
                                   std::to_string(threads) + " threads";
          litgrid::SinkWants wants;
          wants.runs = true;
          wants.lit = true;
          wants.runs_blocks = limit;
          Collect sink(wants);
          litgrid::MemoryRows source(p.data(), sc.rows.size(), sc.rows[0].size());
          litgrid::Status s = litgrid::label(source, opt, pool, sink);
          ASSERT_TRUE(s.ok()) << what << ": " << s.message();
          expectSameBlocks(sink.records, want.blocks, what);
          EXPECT_EQ(sink.summary.kept, static_cast<std::int64_t>(want.blocks.size())) << what;
          EXPECT_EQ(sink.summary.lit, litCells(sc.rows)) << what;
          EXPECT_EQ(sink.ends, 1) << what;
          const std::size_t width = sc.rows[0].size();
          ASSERT_LE(sink.rows_seen, sc.rows.size()) << what;
          if (limit > static_cast<std::int64_t>(want.blocks.size())) {
            EXPECT_EQ(sink.rows_seen, sc.rows.size()) << what;
          }
          for (std::size_t i = 0; i < sink.ids.size(); ++i) {
            const std::uint32_t id = want.labels[i], got = sink.ids[i];
            // A row below the labelling's stop: none of the first blocks' cells.
            if (i / width >= sink.rows_seen) {
              ASSERT_EQ(got, 0xffffffffu) << what << " at cell " << i << ": the rows handed are the top ones";
              ASSERT_FALSE(id != 0 && id <= limit) << what << " at cell " << i;
              continue;
            }
            if (id <= limit) {
              ASSERT_EQ(got, id) << what << " at cell " << i;
            } else {
              ASSERT_EQ(got, litgrid::kIdPastLimit) << what << " at cell " << i;
            }
          }
        }
      }
    }
  }
}

// A sink that formats its output at the end on the pool blocks() gave it
// (the JSON table), beside runs of the first blocks: that pool is label()'s.
class PoolAtTheEnd final : public litgrid::BlockSink {
 public:
  litgrid::SinkWants wants() const override {
    litgrid::SinkWants w;
    w.runs = true;
    w.runs_blocks = 3;
    return w;
  }
  litgrid::Status blocks(const litgrid::RecordRun* runs, std::size_t count, litgrid::ThreadPool& pool) override {
    for (std::size_t k = 0; k < count; ++k) records += runs[k].count;
    pool_ = &pool;
    return litgrid::Status();
  }
  litgrid::Status end(const litgrid::LabelSummary&) override {
    if (pool_ == nullptr) return litgrid::Status();
    return pool_->parallelFor(4, [this](std::size_t, unsigned) {
      ++tasks;
      return litgrid::Status();
    });
  }
  std::size_t records = 0;
  std::atomic<int> tasks{0};

 private:
  litgrid::ThreadPool* pool_ = nullptr;
};

TEST(Label, ThePoolOfTheRecordsLastsUntilTheEnd) {
  const Rows rows = scenes::noise(90, 120, 0.5, 5);
  const std::vector<const char*> p = pointers(rows);
  litgrid::ThreadPool pool(4);
  PoolAtTheEnd sink;
  litgrid::MemoryRows source(p.data(), rows.size(), rows[0].size());
  ASSERT_TRUE(litgrid::label(source, litgrid::LabelOptions(), pool, sink).ok());
  EXPECT_EQ(sink.records, reference::label(rows, 4).blocks.size());
  EXPECT_EQ(sink.tasks.load(), 4);
}

class FailingSink final : public litgrid::BlockSink {
 public:
  litgrid::Status blocks(const litgrid::RecordRun*, std::size_t, litgrid::ThreadPool&) override {
    return litgrid::Status::failure("disk full");
  }
};

class FailingSource final : public litgrid::RowSource {
 public:
  litgrid::Status feed(litgrid::RowTaker& taker) override {
    litgrid::Status s = taker.begin(3, 2);
    return s ? litgrid::Status::failure("cut short") : s;
  }
};

// Failures: the sink's is returned as its own, the source's as the input's,
// and runs asked of rows that do not stay are refused before any is read.
TEST(Label, FailuresSayWhoseTheyAre) {
  litgrid::ThreadPool pool(2);
  const Rows rows = scenes::noise(10, 10, 0.5, 1);
  StreamedRows stream(rows, 3);
  FailingSink failing;
  litgrid::LabelFailure why;
  litgrid::Status s = litgrid::label(stream, litgrid::LabelOptions(), pool, failing, &why);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "disk full");
  EXPECT_TRUE(why.sink);

  FailingSource broken;
  Collect sink{litgrid::SinkWants()};
  s = litgrid::label(broken, litgrid::LabelOptions(), pool, sink, &why);
  EXPECT_EQ(s.message(), "cut short");
  EXPECT_FALSE(why.sink);

  litgrid::SinkWants wants;
  wants.runs = true;
  Collect runs(wants);
  s = litgrid::label(stream, litgrid::LabelOptions(), pool, runs, &why);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(why.sink);
  EXPECT_EQ(runs.ends, 0);
}

// An empty grid, from either source, is one end() with nothing in it.
TEST(Label, EmptyGrids) {
  litgrid::ThreadPool pool(3);
  for (bool runs : {false, true}) {
    litgrid::SinkWants wants;
    wants.runs = runs;
    Collect sink(wants);
    litgrid::MemoryRows source(nullptr, 0, 0);
    ASSERT_TRUE(litgrid::label(source, litgrid::LabelOptions(), pool, sink).ok());
    EXPECT_TRUE(sink.records.empty());
    EXPECT_EQ(sink.ends, 1);
    EXPECT_EQ(sink.summary.kept, 0);
  }
}

// The plan: chunks bounded in cells whatever the threads, never more bands
// than rows, one thread one band.
TEST(Label, PlanFollowsTheWidthAndTheHeight) {
  for (std::size_t width : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20, std::size_t{1} << 30}) {
    for (unsigned threads : {1u, 15u, 1024u}) {
      for (std::int64_t height : {std::int64_t{3}, std::int64_t{1} << 20, litgrid::kUnknownHeight}) {
        const litgrid::LabelPlan plan = litgrid::planLabelling(width, height, threads);
        EXPECT_GE(plan.chunk_rows, 1u);
        EXPECT_LE(plan.bands, plan.chunk_rows);
        EXPECT_LE(plan.bands, threads);
        EXPECT_GE(plan.settle_rows, 1u);
        if (height >= 0) {
          EXPECT_LE(plan.chunk_rows, static_cast<std::size_t>(std::max<std::int64_t>(1, height)));
          EXPECT_LE(plan.settle_rows, static_cast<std::size_t>(std::max<std::int64_t>(1, height)));
        }
        if (plan.chunk_rows > 1) {
          EXPECT_LE(plan.chunk_rows * width, std::size_t{1} << 23);
        }
        if (threads == 1) {
          EXPECT_EQ(plan.bands, 1u);
          if (height >= 1) {
            EXPECT_EQ(plan.settle_rows, static_cast<std::size_t>(height));
          }
        }
      }
    }
  }
}

}  // namespace
