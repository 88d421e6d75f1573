#include "sinks/block_sinks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/threads.h"
#include "core/centroid.h"
#include "sinks/tags.h"
#include "tests/reference_labels.h"
#include "tests/scenes.h"

namespace {

using Rows = scenes::Rows;

litgrid::Grid gridOf(const Rows& rows) {
  litgrid::Grid g;
  EXPECT_TRUE(g.allocate(rows.empty() ? 0 : rows[0].size(), rows.size(), '0').ok());
  for (std::size_t y = 0; y < rows.size(); ++y) std::copy(rows[y].begin(), rows[y].end(), g.row(y));
  return g;
}

std::vector<const char*> pointersOf(const litgrid::Grid& g) {
  std::vector<const char*> p;
  for (std::size_t y = 0; y < g.height(); ++y) p.push_back(g.row(y));
  return p;
}

// The tagged grid made the plain way from the plain labelling: tags, '0'
// for dropped cells, '1' kept past the tags, marks, then '-' for '0'.
std::string plainTaggedText(const Rows& rows, const reference::Labelling& want) {
  Rows out = rows;
  const std::size_t w = rows[0].size();
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (rows[y][x] != '1') continue;
      const std::uint32_t id = want.labels[y * w + x];
      if (id == 0) {
        out[y][x] = '0';
      } else if (id <= 63) {
        out[y][x] = static_cast<char>(64 + id);
      }
    }
  }
  for (std::size_t k = 0; k < want.blocks.size() && k < 63; ++k)
    out[static_cast<std::size_t>(litgrid::centroidY(want.blocks[k]))][litgrid::centroidX(want.blocks[k])] = '*';
  std::string text;
  for (const std::string& r : out) {
    for (char c : r) text += c == '0' ? '-' : c;
    text += '\n';
  }
  return text;
}

// One labelling through a fan-out of every sink: the tagged grid, the ids,
// the first records and the table are each what the plain labelling gives,
// on every thread count, and the tagged grid's text is the same on every
// count of writing threads.
TEST(BlockSinks, OneLabellingGivesEveryOutput) {
  struct Case {
    const char* name;
    Rows rows;
    std::int64_t min_size;
  };
  const std::vector<Case> cases = {{"noise, many blocks", scenes::noise(150, 170, 0.5, 5), 1},
                                   {"noise, sized", scenes::noise(150, 170, 0.5, 5), 4},
                                   {"comb", scenes::comb(90, 300, true), 1},
                                   {"few blocks", scenes::checkerboard(7, 5), 1}};
  for (const Case& c : cases) {
    const reference::Labelling want = reference::filter(reference::label(c.rows, 4), c.min_size,
                                                        std::numeric_limits<std::int64_t>::max());
    std::string want_table;
    {
      litgrid::StringSink text;
      litgrid::GridInfo info;
      info.width = static_cast<std::int64_t>(c.rows[0].size());
      info.height = static_cast<std::int64_t>(c.rows.size());
      ASSERT_TRUE(
          litgrid::writeBlockTable(text, litgrid::TableFormat::kCsv, true, info, want.blocks.data(), want.blocks.size())
              .ok());
      want_table = text.text;
    }
    const std::string want_grid = plainTaggedText(c.rows, want);
    for (unsigned threads : {1u, 3u, 8u}) {
      const std::string what = std::string(c.name) + ", " + std::to_string(threads) + " threads";
      litgrid::Grid g = gridOf(c.rows);
      const std::vector<const char*> p = pointersOf(g);
      litgrid::MemoryRows source(p.data(), g.height(), g.width());
      litgrid::TagPainter tags(g);
      litgrid::LabelMap ids;
      litgrid::RecordList first(5);
      // Two that keep every record: one is handed a copy, the last may take
      // the labelling's own storage over.
      litgrid::RecordList every, every_too;
      litgrid::StringSink text;
      litgrid::TableOptions topt;
      topt.tags = true;
      litgrid::BlockTableWriter writer(text, topt);
      litgrid::TableSink table(writer, litgrid::TableFormat::kCsv, litgrid::GridInfo());
      litgrid::FanOut all;
      all.add(tags);
      all.add(ids);
      all.add(first);
      all.add(every);
      all.add(table);
      all.add(every_too);
      litgrid::LabelOptions opt;
      opt.min_size = c.min_size;
      litgrid::ThreadPool pool(threads);
      litgrid::Status s = litgrid::label(source, opt, pool, all);
      ASSERT_TRUE(s.ok()) << what << ": " << s.message();
      ASSERT_TRUE(writer.finish().ok());
      EXPECT_EQ(text.text, want_table) << what;
      EXPECT_EQ(std::vector<std::uint32_t>(ids.ids(), ids.ids() + g.cells()), want.labels) << what;
      const std::vector<litgrid::BlockStats> want_first(
          want.blocks.begin(), want.blocks.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, want.blocks.size())));
      reference::expectSameBlocks(first.records, want_first, what);
      reference::expectSameBlocks(every.records, want.blocks, what + ", every record");
      reference::expectSameBlocks(every_too.records, want.blocks, what + ", every record, adopted");
      EXPECT_EQ(tags.untagged(), want.blocks.size() > 63) << what;
      for (unsigned writers : {1u, 2u, 7u}) {
        litgrid::StringSink grid_text;
        std::string error;
        ASSERT_TRUE(litgrid::writeTaggedGrid(g, grid_text, writers, error)) << error;
        EXPECT_EQ(grid_text.text, want_grid) << what << ", written on " << writers;
      }
    }
  }
}

// Rows a caller gives: the tags go on after tags_before, and a row whose
// runs are those of the row above but whose other cells differ (its own
// unlit bytes) keeps them: only its runs are painted.
TEST(BlockSinks, TagPainterOnRowsOfTheCallers) {
  Rows rows = scenes::comb(60, 80, true);  // teeth: each row below the first has the runs of the one above
  for (std::size_t y = 1; y < rows.size(); ++y)
    for (char& c : rows[y])
      if (c != '1') c = static_cast<char>('a' + y % 3);
  rows[50].assign(60, 'z');  // the teeth cut: 30 blocks of their own below
  const reference::Labelling want = reference::label(rows, 4);
  struct Case {
    std::int64_t tags_before;
    bool untagged;
  };
  for (const Case& c : std::vector<Case>{{0, false}, {40, true}, {62, true}}) {
    // The plain painting: each lit cell its block's tag past tags_before, or
    // '1' past the tags; the marks last; every other cell as it was.
    Rows plain = rows;
    const std::size_t w = rows[0].size();
    const std::int64_t tagged = std::min<std::int64_t>(63 - c.tags_before, static_cast<std::int64_t>(want.blocks.size()));
    for (std::size_t i = 0; i < want.labels.size(); ++i)
      if (want.labels[i] != 0 && want.labels[i] <= tagged)
        plain[i / w][i % w] = litgrid::tagOf(c.tags_before + want.labels[i]);
    for (std::int64_t k = 0; k < tagged; ++k)
      plain[static_cast<std::size_t>(litgrid::centroidY(want.blocks[static_cast<std::size_t>(k)]))]
           [litgrid::centroidX(want.blocks[static_cast<std::size_t>(k)])] = '*';
    for (unsigned threads : {1u, 3u, 8u}) {
      const std::string what = "tags after " + std::to_string(c.tags_before) + ", " + std::to_string(threads) + " threads";
      Rows cells = rows;
      struct Cells final : litgrid::WritableRows {
        explicit Cells(Rows& r) : rows(r) {}
        char* row(std::size_t y) override { return &rows[y][0]; }
        Rows& rows;
      } writable(cells);
      std::vector<const char*> p;
      for (const std::string& r : cells) p.push_back(r.data());
      litgrid::MemoryRows source(p.data(), cells.size(), w);
      litgrid::TagPainter painter(writable, c.tags_before);
      litgrid::ThreadPool pool(threads);
      ASSERT_TRUE(litgrid::label(source, litgrid::LabelOptions(), pool, painter).ok()) << what;
      EXPECT_TRUE(cells == plain) << what;
      EXPECT_EQ(painter.tagged().size(), static_cast<std::size_t>(tagged)) << what;
      EXPECT_EQ(painter.untagged(), c.untagged) << what;
    }
  }
}

// The id map in the caller's storage, alone or beside records, is written by
// the labelling itself on one thread (SinkWants::ids) and from the runs on
// several, or beside another sink of runs: the same ids every way, also
// with rows that lie in the storage the ids overwrite.
TEST(BlockSinks, IdMapInTheCallersStorageOnEveryPath) {
  struct Case {
    const char* name;
    Rows rows;
    std::int64_t min_size;
  };
  const std::vector<Case> cases = {{"noise", scenes::noise(130, 150, 0.5, 6), 1},
                                   {"noise, sized", scenes::noise(130, 150, 0.5, 6), 3},
                                   {"comb", scenes::comb(70, 200, true), 1},
                                   {"few blocks", scenes::checkerboard(7, 5), 1}};
  for (const Case& c : cases) {
    const reference::Labelling want = reference::filter(reference::label(c.rows, 4), c.min_size,
                                                        std::numeric_limits<std::int64_t>::max());
    const std::size_t h = c.rows.size(), w = c.rows[0].size();
    for (unsigned threads : {1u, 3u}) {
      for (int beside : {0, 1, 2}) {  // nothing, records, a sink of runs
        for (bool rows_in_ids : {false, true}) {
          const std::string what = std::string(c.name) + ", " + std::to_string(threads) + " threads, beside " +
                                   std::to_string(beside) + (rows_in_ids ? ", rows in the ids" : "");
          std::vector<std::uint32_t> storage(h * w, 0xdeadbeefu);
          litgrid::Grid g = gridOf(c.rows);
          std::vector<const char*> p = pointersOf(g);
          if (rows_in_ids) {
            for (std::size_t y = 0; y < h; ++y) {
              char* at = reinterpret_cast<char*>(storage.data() + y * w);
              std::copy(g.row(y), g.row(y) + w, at);
              p[y] = at;
            }
          }
          litgrid::MemoryRows source(p.data(), h, w);
          litgrid::LabelMap ids(storage.data());
          litgrid::RecordList records;
          litgrid::Grid painted = gridOf(c.rows);
          litgrid::TagPainter tags(painted);
          litgrid::FanOut all;
          all.add(ids);
          if (beside == 1) all.add(records);
          if (beside == 2) all.add(tags);
          EXPECT_EQ(all.wants().ids, beside == 2 ? nullptr : storage.data()) << what;
          litgrid::LabelOptions opt;
          opt.min_size = c.min_size;
          litgrid::ThreadPool pool(threads);
          litgrid::Status s = litgrid::label(source, opt, pool, all);
          ASSERT_TRUE(s.ok()) << what << ": " << s.message();
          EXPECT_EQ(storage, want.labels) << what;
          if (beside == 1) reference::expectSameBlocks(records.records, want.blocks, what);
        }
      }
    }
  }
}

// The tagged grid's writer on a grid of more than one band of bytes, on
// threads, gives the bytes of one thread; and a failed write is a failure.
TEST(BlockSinks, TaggedGridOnThreadsIsOneThreadsBytes) {
  const Rows rows = scenes::noise(1500, 700, 0.3, 9);  // about 1 MB: several bands
  litgrid::Grid g = gridOf(rows);
  litgrid::StringSink one, many;
  std::string error;
  ASSERT_TRUE(litgrid::writeTaggedGrid(g, one, 1, error));
  ASSERT_TRUE(litgrid::writeTaggedGrid(g, many, 6, error));
  EXPECT_EQ(one.text.size(), 1501u * 700u);
  EXPECT_TRUE(one.text == many.text);

  struct Full final : litgrid::ByteSink {
    std::size_t left = 300000;
    bool write(const char*, std::size_t n) override {
      if (n > left) return false;
      left -= n;
      return true;
    }
    std::string error() const override { return "No space left on device"; }
  };
  for (unsigned threads : {1u, 4u}) {
    Full full;
    EXPECT_FALSE(litgrid::writeTaggedGrid(g, full, threads, error)) << threads;
  }
}

// JSON states the count and the lit cells: the table sink gives the plain
// writer's bytes from a stream too.
TEST(BlockSinks, JsonTableFromAStream) {
  const Rows rows = scenes::noise(64, 90, 0.5, 2);
  const reference::Labelling want = reference::label(rows, 8);
  litgrid::GridInfo info;
  info.width = 64;
  info.height = 90;
  info.connectivity = 8;
  for (const std::string& r : rows) info.lit += std::count(r.begin(), r.end(), '1');
  litgrid::StringSink plain;
  ASSERT_TRUE(litgrid::writeBlockTable(plain, litgrid::TableFormat::kJson, true, info, want.blocks.data(),
                                       want.blocks.size())
                  .ok());
  litgrid::Grid g = gridOf(rows);
  const std::vector<const char*> p = pointersOf(g);
  litgrid::MemoryRows source(p.data(), g.height(), g.width());
  litgrid::StringSink text;
  litgrid::TableOptions topt;
  topt.format = litgrid::TableFormat::kJson;
  topt.tags = true;
  litgrid::BlockTableWriter writer(text, topt);
  litgrid::GridInfo given;
  given.connectivity = 8;
  litgrid::TableSink table(writer, litgrid::TableFormat::kJson, given);
  litgrid::LabelOptions opt;
  opt.connectivity = 8;
  litgrid::ThreadPool pool(4);
  ASSERT_TRUE(litgrid::label(source, opt, pool, table).ok());
  ASSERT_TRUE(writer.finish().ok());
  EXPECT_EQ(text.text, plain.text);
}

}  // namespace
