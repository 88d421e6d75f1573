// labeler.h - the labelling core of the toolkit: finds every block of a grid of
// one-byte cells and measures it, row by row.
//
// Contract:
//  - A cell is lit when its byte equals the chosen lit value (default '1').
//    A block is a maximal group of lit cells joined through their 4 side
//    neighbours, or through their 8 neighbours with connectivity 8.
//  - Rows are fed top to bottom, each as a pointer to `width` bytes that the
//    core only reads during the call. Coordinates: x is a column (0 at the
//    left), y a row (0 at the top, the first row fed).
//  - Every block gets one BlockStats record, gathered in the same pass: size,
//    box, first cell, 64-bit column and row sums. Colour slots stay 0.
//  - Ids: blocks are ordered by their first cell in scan order (top row first,
//    left to right). Blocks outside [min_size, max_size] are dropped, and the
//    kept ones are numbered 1, 2, ... in that order: ids have no gaps.
//  - Streaming: a finished block is handed out (takeFinished) as soon as every
//    block with an earlier first cell is finished too, so records come out in
//    id order. Memory grows with the width, the open blocks and the finished
//    records that wait for an earlier open block; never with the height.
//  - Labels of cells: with keep_seed_ids, the core also remembers which block
//    each "seed" belongs to (a run of lit cells touching no lit cell of the row
//    above: 4 bytes each, so memory then grows with the seeds). After end(),
//    the same rows fed again to replayRow() come back as runs carrying their
//    block's final id (0 for a dropped block); labelGrid() writes them out.
//  - No limit on the number of blocks; with keep_seed_ids at most 2^31 - 1
//    seeds. Nothing throws: lack of memory, a bad option or a call out of
//    order is a failure Status, after which the labeller must be begun anew.
#ifndef LITGRID_BLOBSCAN_LABELER_H
#define LITGRID_BLOBSCAN_LABELER_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "blobscan/block_stats.h"
#include "common/grid.h"
#include "common/status.h"

namespace litgrid {

struct LabelOptions {
  int connectivity = 4;  // 4 or 8
  char lit = '1';
  std::int64_t min_size = 1;  // blocks with fewer cells are dropped
  std::int64_t max_size = std::numeric_limits<std::int64_t>::max();  // and with more
};

// One run of lit cells of a row, columns x0 to x1 inclusive, and the final id
// of its block (0 when the block was dropped by the size filter).
struct LabeledRun {
  std::int64_t x0, x1;
  std::uint32_t id;
};

class Labeler {
 public:
  Labeler() = default;
  Labeler(const Labeler&) = delete;
  Labeler& operator=(const Labeler&) = delete;

  // Starts a grid of rows `width` cells wide. Forgets any earlier grid.
  Status begin(std::size_t width, const LabelOptions& options, bool keep_seed_ids = false);
  // The next row, top to bottom.
  Status addRow(const char* row);
  // No more rows: every open block is finished and handed out.
  Status end();
  // Appends the records handed out so far, in id order, and forgets them.
  void takeFinished(std::vector<BlockStats>& out);

  // After end() with keep_seed_ids: feed the same rows again, top to bottom,
  // starting with row 0; each call returns that row's runs in column order
  // with their block ids (valid until the next call). The row may be changed
  // by the caller once the call has returned. Fails after the last row.
  Status replayRow(const char* row, const std::vector<LabeledRun>*& runs);
  // Starts the replay again from row 0.
  void restartReplay();

  std::int64_t rowsFed() const { return y_; }
  std::int64_t blocksKept() const { return next_id_; }

 private:
  struct Run {
    std::int64_t x0, x1;
    std::uint32_t label;
  };
  struct Node {
    std::uint32_t parent;
    bool done;
    std::int64_t last_row;
    std::uint64_t seed;  // creation order: the scan order of the block's first cell
    BlockStats s;
  };

  std::uint32_t find(std::uint32_t a);
  std::uint32_t unite(std::uint32_t a, std::uint32_t b);
  Status newLabel(std::int64_t x0, std::int64_t y, std::uint32_t& label);
  void finishRoot(std::uint32_t r);
  void release();
  void handOut(std::uint64_t below_seed);
  Status closeRow(std::int64_t y);

  std::size_t width_ = 0;
  LabelOptions opt_;
  bool keep_seeds_ = false;
  enum class Phase { kIdle, kFeeding, kEnded, kFailed } phase_ = Phase::kIdle;
  std::int64_t y_ = 0;
  std::vector<std::uint64_t> mask_;  // lit cells of the row being fed, one bit each
  std::vector<Run> prev_, cur_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> free_, dead_;
  std::uint64_t seeds_ = 0;
  struct Waiting {
    std::uint64_t seed;
    BlockStats s;
  };
  std::vector<Waiting> waiting_;  // finished, not yet handed out: a min-heap on seed
  std::vector<BlockStats> ready_;
  std::int64_t next_id_ = 0;
  // With keep_seed_ids: the seed each seed was merged into, and after end()
  // the final id of each seed's block (in place).
  std::vector<std::uint32_t> seed_map_;
  // Replay state.
  std::int64_t replay_y_ = 0;
  std::uint64_t replay_seed_ = 0;
  std::vector<LabeledRun> replay_prev_, replay_cur_;
};

// Labels a whole grid in memory: the kept blocks' records in id order, and
// when labels is not null the id of every cell (0 unlit or dropped) into
// labels[y * width + x], which the caller provides with width * height slots.
Status labelGrid(const Grid& grid, const LabelOptions& options, std::vector<BlockStats>& out,
                 std::uint32_t* labels = nullptr);
// The same for rows given as pointers, each `width` bytes.
Status labelRows(const char* const* rows, std::size_t height, std::size_t width,
                 const LabelOptions& options, std::vector<BlockStats>& out,
                 std::uint32_t* labels = nullptr);

}  // namespace litgrid

#endif
