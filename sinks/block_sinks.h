// block_sinks.h - what the outputs make of the blocks that label() hands out
// (core/label.h): the records kept, the tagged grid's tags, an id per cell,
// the table, and a fan-out that gives one labelling to several of them.
//
// Contract:
//  - Each is a BlockSink. A sink that needs the runs of every row says so in
//    wants(), and then needs a source whose rows stay in memory.
//  - FanOut hands every call to each of its sinks in the order added; what
//    it wants is what any of them wants (max_blocks: the most any asks for;
//    runs_blocks: the most ids any that takes runs needs; ids: those of its
//    one sink of runs), and each one's records stop at its own max_blocks.
//    Its first failure ends the labelling.
//  - Memory: RecordList holds the records it keeps (88 bytes each);
//    TagPainter nothing beyond the grid it paints and the records of its
//    tagged blocks; LabelMap the ids (4 bytes a cell) in storage of its own
//    or the caller's; TableSink what BlockTableWriter holds, and for JSON
//    every record (JSON states the count before the blocks).
//  - Nothing throws: lack of memory is a failure Status.
#ifndef LITGRID_SINKS_BLOCK_SINKS_H
#define LITGRID_SINKS_BLOCK_SINKS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/grid.h"
#include "common/status.h"
#include "core/block_stats.h"
#include "core/label.h"
#include "sinks/block_table.h"
#include "sinks/tags.h"

namespace litgrid {

// One labelling for several sinks.
class FanOut final : public BlockSink {
 public:
  void add(BlockSink& sink) { sinks_.push_back(&sink); }
  SinkWants wants() const override;
  Status begin(std::size_t width, std::int64_t height) override;
  Status blocks(const RecordRun* records, std::size_t count, ThreadPool& pool) override;
  // Copies to each sink but the last that takes them all, which may adopt them.
  Status adoptBlocks(std::vector<BlockStats>& records, ThreadPool& pool) override;
  Status runs(std::size_t y, const LabeledRun* runs, std::size_t count, bool same_as_above) override;
  Status end(const LabelSummary& summary) override;

 private:
  Status blocksTo(std::size_t k, const RecordRun* records, std::size_t count, ThreadPool& pool);
  std::vector<BlockSink*> sinks_;
  std::vector<std::int64_t> limits_;  // each sink's max_blocks
  std::vector<RecordRun> cut_;
};

// Keeps the records of blocks 1 to max_blocks (every one by default), their
// id fields set, and the summary.
class RecordList final : public BlockSink {
 public:
  explicit RecordList(std::int64_t max_blocks = std::numeric_limits<std::int64_t>::max()) : max_(max_blocks) {}
  SinkWants wants() const override;
  Status blocks(const RecordRun* records, std::size_t count, ThreadPool& pool) override;
  // Takes the records over when it holds none yet and keeps them all.
  Status adoptBlocks(std::vector<BlockStats>& records, ThreadPool& pool) override;
  Status end(const LabelSummary& summary) override;

  std::vector<BlockStats> records;
  LabelSummary summary;

 private:
  std::int64_t max_;
};

// Rows of cells that a sink writes into: row(y) gives row y's cells, as
// many as the labelling's width.
class WritableRows {
 public:
  virtual ~WritableRows() = default;
  virtual char* row(std::size_t y) = 0;
};

// The tagged grid, painted into the cells of the labelling's source (rows
// that stay): the cells of the first kTaggedBlocks blocks take their tags
// (sinks/tags.h), those of blocks left out by the sizes '0', later blocks
// keep '1'; then '*' at each tagged block's centroid (core/centroid.h).
// Lit cells are '1' (rows of another lit byte are painted the same way:
// each run's cells are written, whatever they held); every other cell is
// left as it is, so that a row may hold bytes of its own beside the runs.
// With tags_before, the tags go on from the tagged blocks already in the
// rows: block n (its record's id) takes the tag of block tags_before + n,
// and only kTaggedBlocks - tags_before blocks are tagged. The rows are a
// Grid, or any rows a caller gives through WritableRows (kept by the
// caller, alive while the painter is used).
class TagPainter final : public BlockSink {
 public:
  explicit TagPainter(Grid& grid) : grid_rows_(&grid), rows_(grid_rows_) {}
  explicit TagPainter(WritableRows& rows, std::int64_t tags_before = 0)
      : rows_(rows), tags_before_(std::max<std::int64_t>(0, std::min<std::int64_t>(tags_before, kTaggedBlocks))) {}
  TagPainter(const TagPainter&) = delete;
  TagPainter& operator=(const TagPainter&) = delete;
  SinkWants wants() const override;
  Status begin(std::size_t width, std::int64_t height) override;
  Status blocks(const RecordRun* records, std::size_t count, ThreadPool& pool) override;
  Status runs(std::size_t y, const LabeledRun* runs, std::size_t count, bool same_as_above) override;
  Status end(const LabelSummary& summary) override;

  // The records of the tagged blocks, for the report (ids from 1).
  const std::vector<BlockStats>& tagged() const { return tagged_; }
  // More blocks than tags (the report's exit status 3).
  bool untagged() const { return untagged_; }

 private:
  class GridRows final : public WritableRows {
   public:
    explicit GridRows(Grid* grid) : grid_(grid) {}
    char* row(std::size_t y) override { return grid_->row(y); }

   private:
    Grid* grid_;
  };
  std::int64_t limit() const { return kTaggedBlocks - tags_before_; }
  GridRows grid_rows_{nullptr};
  WritableRows& rows_;
  std::int64_t tags_before_ = 0;
  std::size_t width_ = 0;
  std::vector<BlockStats> tagged_;
  bool untagged_ = false;
};

// The tagged grid's text: a line per row, '-' for an unlit cell ('0'),
// every other cell as itself. row(y) gives row y's width cells, or
// length(y, width) of them when a row says it holds fewer (a host's grid
// whose rows it cut: such a grid is written on one thread). On several
// threads it is formatted in bands and written in order: the same bytes.
// False when a write failed (out says why) or memory ran out (error then
// says so).
class RowsOf {
 public:
  virtual ~RowsOf() = default;
  virtual const char* row(std::size_t y) const = 0;
  virtual std::size_t length(std::size_t y, std::size_t width) const {
    (void)y;
    return width;
  }
};
bool writeTaggedGrid(const RowsOf& rows, std::size_t width, std::size_t height, ByteSink& out, unsigned threads,
                     std::string& error);
bool writeTaggedGrid(const Grid& grid, ByteSink& out, unsigned threads, std::string& error);

// An id per cell (0 unlit or dropped; kIdPastLimit past the limit), row
// after row, width per row: into the caller's storage of width x height
// slots, or its own when given none. The caller's storage is also its
// SinkWants::ids: on one thread the labelling writes the ids there itself.
class LabelMap final : public BlockSink {
 public:
  explicit LabelMap(std::uint32_t* storage = nullptr) : storage_(storage) {}
  SinkWants wants() const override;
  Status begin(std::size_t width, std::int64_t height) override;
  Status blocks(const RecordRun* records, std::size_t count, ThreadPool& pool) override;
  Status runs(std::size_t y, const LabeledRun* runs, std::size_t count, bool same_as_above) override;

  const std::uint32_t* ids() const { return storage_ != nullptr ? storage_ : own_.data(); }
  std::vector<std::uint32_t>& own() { return own_; }

 private:
  std::uint32_t* cells() { return storage_ != nullptr ? storage_ : own_.data(); }
  std::uint32_t* storage_;
  std::vector<std::uint32_t> own_;
  std::size_t width_ = 0;
};

// The table of one input through writer: CSV and TSV rows as the records
// come, formatted on the pool; JSON once every record is in. grid gives the
// JSON's threshold; width, height and lit come from the labelling.
class TableSink final : public BlockSink {
 public:
  TableSink(BlockTableWriter& writer, TableFormat format, const GridInfo& grid)
      : writer_(writer), json_(format == TableFormat::kJson), info_(grid) {}
  SinkWants wants() const override;
  Status begin(std::size_t width, std::int64_t height) override;
  Status blocks(const RecordRun* records, std::size_t count, ThreadPool& pool) override;
  Status end(const LabelSummary& summary) override;
  void setThreshold(int threshold) { info_.threshold = threshold; }

 private:
  BlockTableWriter& writer_;
  bool json_;
  GridInfo info_;
  bool started_ = false;
  std::vector<BlockStats> all_;  // JSON
  ThreadPool* pool_ = nullptr;
};

}  // namespace litgrid

#endif
