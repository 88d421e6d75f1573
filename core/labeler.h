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
//    box, first cell, 64-bit column and row sums. Colour slots stay 0 (the
//    picture's colourBlocks, sinks/block_colours.h, sets them).
//  - Ids: blocks are ordered by their first cell in scan order (top row first,
//    left to right). Blocks outside [min_size, max_size] are dropped, and the
//    kept ones are numbered 1, 2, ... in that order: ids have no gaps.
//  - Streaming: a finished block is handed out (takeFinished) as soon as every
//    block with an earlier first cell is finished too, so records come out in
//    id order. Memory grows with the width, the open blocks, the finished
//    records that wait for an earlier open block (88 bytes each, in a ring
//    of up to twice the slots in use, which also holds records handed out
//    while one that finished before them waits: fewer than the blocks open
//    when it finished) and 4 bytes for each seed met since the first cell of
//    the earliest open block; not with the height as such. A block open from top to bottom holds back
//    every later record until the grid ends.
//  - Labels of cells: with keep_seed_ids, the core also remembers which block
//    each "seed" belongs to (a run of lit cells touching no lit cell of the row
//    above: 4 bytes each, so memory then grows with the seeds). After end(),
//    the same rows fed again to replayRow() come back as runs carrying their
//    block's final id (0 for a dropped block); labelGrid() writes them out.
//  - Method: runs of lit cells of each row are joined to the runs of the row
//    above through a union-find over labels that are recycled once no run
//    refers to them. Time is linear in the cells on every shape, and a
//    label's statistics are touched once per run, or once per stack of runs
//    repeating the same columns (the teeth of a comb, the sides of a ring).
//    A row whose lit cells are those of the row above (compared as bit
//    masks) is not split into runs again, in the feeding nor in the replay;
//    nor are the runs of a row that the row above has too where the 64-cell
//    words of the two masks around them are the same: they go on in place,
//    with their labels, and only the runs between them are found and linked.
//  - No limit on the number of blocks; with keep_seed_ids at most 2^31 - 1
//    seeds. Nothing throws: lack of memory, a bad option or a call out of
//    order is a failure Status, after which the labeller must be begun anew.
//
// Words of the core (here, in labeler.cpp and in chunk_labeler.*):
//  - run: a maximal stretch of lit cells of one row, columns x0 to x1.
//  - stack: a run and the runs with the same columns straight above it in
//    consecutive rows, each joined to no other run; their cells are added to
//    the block at once, when the stack ends.
//  - label: a union-find node for a piece of a block while it is open; the
//    root of a block's nodes holds its statistics (a LabelTally, what every
//    run updates, and a LabelOrigin, its seed and first cell). A label is
//    reused from the row after the one where it was merged into another or
//    its block finished.
//  - seed: a run joined to no lit cell of the row above, where a label is
//    made. Seeds are numbered in scan order, so the earliest seed of a block
//    is its first cell and the seed order is the id order.
//  - open block: one with a run in the last row linked; it may grow.
//    Finished: it reached no run of the row below (or the grid ended).
//  - window: one entry per seed from the earliest one that may still be
//    open, telling whether it is an open root, the slot of its parked record,
//    or nothing; it moves down as the earliest open blocks finish.
//  - parked: a finished block's record that waits for an earlier seed's
//    block to finish (in a ring, or in free slots with max_blocks).
//  - hand-out: giving finished records to the caller in id order (numbered,
//    filtered by size, cut at max_blocks) as soon as nothing earlier is open.
//  - replay: feeding the same rows again after end() to get each run with
//    its block's final id, through the seed map (seed -> id).
//  - band: consecutive rows of one grid labelled on their own by one thread;
//    a band's inner blocks touch neither its first nor its last row and are
//    whole, its edge pieces touch one of them and are joined across the
//    edges between bands.
//  - wave: a group of bands labelled at once, from the top, so that the
//    labelling can stop once the first blocks asked for are settled (final:
//    nothing below can join them).
//  - chunk (ChunkLabeler): the rows of one addRows() call, cut into bands;
//    the blocks reaching its last row stay open into the next chunk.
//  - carry (ChunkLabeler): the open blocks that reach the last row fed, with
//    the runs of that row, joined with the first row of the next band.
//  - entry (ChunkLabeler): a record waiting in id order for an earlier open
//    block: open, finished, joined into an earlier one, or a range of a
//    band's inner blocks.
//  - held (ChunkLabeler): inner blocks copied out of a band whose storage is
//    needed again while an earlier open block still holds them back.
#ifndef LITGRID_CORE_LABELER_H
#define LITGRID_CORE_LABELER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "core/block_stats.h"
#include "common/grid.h"
#include "common/status.h"

namespace litgrid {

struct LabelOptions {
  int connectivity = 4;  // 4 or 8
  char lit = '1';
  std::int64_t min_size = 1;  // blocks with fewer cells are dropped
  std::int64_t max_size = std::numeric_limits<std::int64_t>::max();  // and with more
  // Only blocks 1 to max_blocks are handed out; later ones are dropped as soon
  // as that is sure, so no more than max_blocks records ever wait. Once
  // limitReached(), no later row can hold a cell of a kept block.
  std::int64_t max_blocks = std::numeric_limits<std::int64_t>::max();
  // labelGrid and labelRows: the rows are cut into this many bands (at most
  // 256, and no more than the rows), labelled at once on a thread pool
  // (common/threads.h) of as many threads; the outputs are the same for every
  // count. The streaming Labeler uses one thread whatever this says (rows
  // that come in chunks are labelled on a pool by ChunkLabeler,
  // core/chunk_labeler.h). Below 1 is a failure.
  int threads = 1;
};

// One run of lit cells of a row, columns x0 to x1 inclusive, and the final id
// of its block (0 when the block was dropped by the size filter or the limit;
// labelAndReplayRows: kIdPastLimit for a kept block past max_blocks).
struct LabeledRun {
  std::int64_t x0, x1;
  std::uint32_t id;
};
constexpr std::uint32_t kIdPastLimit = 0x7fffffffu;

class Labeler {
 public:
  Labeler() = default;
  Labeler(const Labeler&) = delete;
  Labeler& operator=(const Labeler&) = delete;

  // Starts a grid of rows `width` cells wide. Forgets any earlier grid.
  Status begin(std::size_t width, const LabelOptions& options, bool keep_seed_ids = false);
  // The next row, top to bottom. With keep_seed_ids, labels (if not null)
  // receives `width` provisional labels for the row, which relabelRow() turns
  // into block ids once the grid has ended. labels_above, if not null, holds
  // the labels written for the row above, unchanged since: the cells of runs
  // that go on from the row above (a whole row with its lit cells, the runs
  // it shares with it, a run with the same columns) then take a copy of them.
  // The row is read before any label is written: it may lie in labels.
  Status addRow(const char* row, std::uint32_t* labels = nullptr, const std::uint32_t* labels_above = nullptr);
  // No more rows: every open block is finished and handed out.
  Status end();
  // Appends the records handed out so far, in id order, and forgets them.
  Status takeFinished(std::vector<BlockStats>& out);

  // After end() with keep_seed_ids: feed the same rows again, top to bottom,
  // starting with row 0; each call gives that row's `count` runs in column
  // order with their block ids (valid until the next call). The row may be
  // changed by the caller once the call has returned. Fails after the last
  // row fed; stopping earlier is fine.
  Status replayRow(const char* row, const LabeledRun*& runs, std::size_t& count);
  // Starts the replay again from row 0.
  void restartReplay();
  // With keep_seed_ids, while feeding: the seeds met from now on are not
  // remembered (4 bytes each saved), so that a replay gives the rows fed so
  // far (replayRows() of them) and fails past them; the blocks of those rows
  // still get their final ids, whenever they finish. The records are as
  // without it. Once per grid; later calls change nothing.
  void keepNoMoreSeeds();
  std::int64_t replayRows() const { return std::min(y_, seed_rows_); }
  // After end(): turns `n` provisional labels written by addRow into ids.
  Status relabelRow(std::uint32_t* labels, std::size_t n) const;
  // The same, each id then turned into renumber[id] (0 stays 0; null: none).
  Status relabelRow(std::uint32_t* labels, std::size_t n, const std::uint32_t* renumber) const;
  // With keep_seed_ids, after addRow(): the runs of the row just fed into
  // out (replacing what it held), in column order, each id a provisional
  // label that relabelRuns() turns into its block's id once the grid has
  // ended. Memory: the row's runs, not its width.
  Status rowRuns(std::vector<LabeledRun>& out);
  // After end(): the provisional labels of runs given by rowRuns() into ids.
  Status relabelRuns(LabeledRun* runs, std::size_t n) const;
  // After end(): true when relabelRow() would change nothing (every seed began
  // a block of its own and no block was dropped).
  bool labelsAreIds() const;
  // Gives the labeller storage for its records, so that its capacity is used
  // again (what it holds is dropped).
  void reuse(std::vector<BlockStats>& storage) {
    storage.clear();
    ready_.swap(storage);
  }

  std::int64_t rowsFed() const { return y_; }
  bool limitReached() const { return next_id_ >= opt_.max_blocks; }
  std::int64_t blocksKept() const { return next_id_; }
  // Rows fed since begin() whose lit cells were those of the row above: they
  // cost a comparison of masks and no linking.
  std::int64_t rowsRepeated() const { return repeats_; }
  // Records handed out and not yet taken.
  std::size_t finishedCount() const { return ready_.size(); }

 private:
  // A run, and the stack of identical runs straight above it from row y0 on,
  // whose size and sums are added to its block only when the stack ends.
  struct Run {
    std::int64_t x0, x1;
    std::uint32_t label;
    std::uint32_t hit;  // kTouched, kContinued: what the runs of the next row did
    std::int64_t y0;
  };
  // A label's statistics that every run updates, in one cache line; the rest
  // in its LabelOrigin.
  struct alignas(64) LabelTally {
    std::uint32_t parent;
    std::uint32_t label_value;  // its seed + 1: what the cells' labels hold
    std::int64_t size;
    std::uint64_t col_sum2;  // twice the column sum: no halving per run
    std::uint64_t row_sum;
    std::int64_t xmin, xmax;
    std::int64_t ymax;  // also the last row the block reached
  };
  // What a label's runs seldom touch: where its block began.
  struct LabelOrigin {
    std::uint64_t seed;  // creation order: the scan order of the block's first cell
    std::int64_t ymin, first_x, first_y;
  };

  std::uint32_t find(std::uint32_t a) {
    while (tally_[a].parent != a) {
      const std::uint32_t p = tally_[a].parent;
      tally_[a].parent = tally_[p].parent;  // path halving
      a = p;
    }
    return a;
  }
  std::uint32_t unite(std::uint32_t a, std::uint32_t b);
  std::uint32_t newLabel(std::int64_t x0, std::int64_t y);  // kNone on failure (failure_)
  bool moreLabels();
  void recordOf(std::uint32_t r, BlockStats& b) const;
  void finishRoot(std::uint32_t r);
  void parkWhole(std::uint32_t r);
  // Forgets the grid; keep_storage keeps the capacity of every buffer for
  // the next begin(), otherwise it is freed.
  void release(bool keep_storage = false);
  void handOut();
  void closeRow(std::int64_t y, bool merged, const Run* above, std::size_t n_above, Run* row, std::size_t n_row,
                bool in_place);
  std::uint32_t endStack(const Run& r, std::int64_t y);
  template <int kReach, bool kLabels>
  bool linkRow(Run* above, std::size_t na, Run* runs, std::size_t nc, std::uint32_t* labels,
               const std::uint32_t* labels_above, std::int64_t x_begin, std::int64_t x_end, std::size_t went_on_base);
  bool merged_ = false;  // two labels were joined in the row being linked
  bool all_continued_ = false;  // every run above continued its stack in this row
  template <typename R>
  // The runs of mask within columns m0 to m1, the cells beyond taken as unlit.
  std::size_t runsOfMask(R* out, const std::uint64_t* mask, std::int64_t m0, std::int64_t m1) const;
  void repeatRow(std::uint32_t* labels, const std::uint32_t* labels_above);
  friend void startRun(Run& r, std::int64_t x0);

  std::size_t width_ = 0;
  Status failure_;
  LabelOptions opt_;
  bool keep_seeds_ = false;
  // keepNoMoreSeeds(): seeds from seed_bound_ on are not in seed_map_, and
  // the replay stops after row seed_rows_ - 1.
  std::uint64_t seed_bound_ = std::numeric_limits<std::uint64_t>::max();
  std::int64_t seed_rows_ = std::numeric_limits<std::int64_t>::max();
  bool keptSeed(std::uint64_t seed) const { return keep_seeds_ && seed < seed_bound_; }
  enum class Phase { kIdle, kFeeding, kEnded, kFailed } phase_ = Phase::kIdle;
  std::int64_t y_ = 0;
  std::int64_t repeats_ = 0;  // rows fed whose lit cells were the row above's
  std::vector<std::uint64_t> mask_;  // lit cells of the row being fed, one bit each
  std::vector<std::uint64_t> prev_mask_;  // and of the row above, once linked
  std::vector<Run> prev_, cur_;      // sized for the most runs a row can hold
  std::size_t n_prev_ = 0;
  // The runs of the row just linked that it shares with the row above: those
  // before shared_lo_ and from shared_hi_ on.
  std::size_t shared_lo_ = 0, shared_hi_ = 0;
  std::vector<LabelTally> tally_;
  std::vector<LabelOrigin> origin_;
  // Labels to reuse, and those let go in the row being linked (merged or
  // finished), free from the next row on.
  std::vector<std::uint32_t> free_, freed_in_row_;
  std::vector<std::uint32_t> ended_;  // closeRow: roots of runs that reached no run below
  // The runs of the row just linked (in cur_) whose stack went on: their
  // blocks' ymax is only brought up to date when a block may have ended.
  std::vector<std::uint32_t> went_on_;
  std::size_t n_went_on_ = 0;
  bool ymax_deferred_ = false;  // the row being linked leaves ymax to closeRow
  std::uint64_t seeds_ = 0;
  // One entry per seed from window_base_ on, in seed order: kOpen while it is
  // the root of an open block, then the slot in parked_ of its finished block
  // until that is handed out, else kNoSlot (merged, dropped, handed out).
  std::vector<std::uint32_t> window_;
  std::size_t window_head_ = 0;
  std::uint64_t window_base_ = 0;  // the seed of window_[window_head_]
  std::uint32_t& windowEntry(std::uint64_t seed) {
    return window_[window_head_ + static_cast<std::size_t>(seed - window_base_)];
  }
  std::size_t waiting_ = 0;        // finished blocks not handed out yet
  // Without max_blocks, parked_ is a ring whose size is a power of 2: the
  // records from counter ring_head_ to ring_tail_ (handed out ones among them
  // have size 0). With max_blocks, the slots free are in parked_free_.
  std::vector<BlockStats> parked_;
  std::vector<std::uint32_t> parked_free_;
  std::uint64_t ring_head_ = 0, ring_tail_ = 0;
  void growRing();
  // With max_blocks: the seeds of the parked records, a max-heap.
  std::vector<std::uint64_t> parked_seeds_;
  std::size_t stale_seeds_ = 0;  // seeds in it that were handed out since
  void dropRoot(std::uint64_t seed) {
    if (keptSeed(seed)) seed_map_[seed + 1] = 0x80000000u;  // a block without an id
  }
  std::vector<BlockStats> ready_;
  std::int64_t next_id_ = 0;
  // A whole grid in memory (labelGrid, labelRows; never with max_blocks):
  // nothing is handed out before end(). A finished block's record is appended
  // to parked_ in finish order, window_ (from seed 0, never trimmed) keeps its
  // slot, and after each row numberWhole() puts those before the first open
  // seed in seed order in place and numbers them.
  bool whole_ = false;
  // A band of a grid labelled apart (labelAndReplayRows): see finishRoot.
  bool band_mode_ = false;
  bool ending_ = false;  // end() finishes the blocks still open
  bool keep_storage_ = false;  // end() keeps the capacity of its buffers (set after begin())
  std::uint64_t inner_limit_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t inner_kept_ = 0, inner_past_ = 0;
  void numberWhole();
  friend struct WholeGridLabeling;
  // With keep_seed_ids, entry seed + 1 (entry 0 is 0, for unlit cells): the
  // entry of the seed it was merged into, or its block's id once handed out;
  // after end() the final id of each seed's block.
  std::vector<std::uint32_t> seed_map_;
  // Replay state.
  std::int64_t replay_y_ = 0;
  std::uint64_t replay_seed_ = 0;
  std::vector<LabeledRun> replay_prev_, replay_cur_;  // sized for the most runs
  std::size_t replay_n_prev_ = 0;
};

// Labels a whole grid in memory: the kept blocks' records in id order, and
// when labels is not null the id of every cell (0 unlit or dropped) into
// labels[y * width + x], which the caller provides with width * height slots.
// With options.threads above 1, each band of rows is labelled by a Labeler of
// its own and the blocks that meet across the edge between two bands are then
// joined (a union-find over the ids of the two edge rows); ids stay in the
// order of first cells. Without max_blocks, no record waits apart from the
// output: each is built in place (on one thread in the output's own storage)
// as its block ends, and moved in place to its id's slot once no block with
// an earlier first cell is open, which costs 4 bytes per seed while labelling
// (with max_blocks, the streaming Labeler's memory). Memory beyond
// one thread's: two rows of labels per band without labels, 4 bytes per seed
// (each band keeps its seeds' ids), and the records of blocks that the sizes
// or the limit drop, until the join.
Status labelGrid(const Grid& grid, const LabelOptions& options, std::vector<BlockStats>& out,
                 std::uint32_t* labels = nullptr);
// The same for rows given as pointers, each `width` bytes.
Status labelRows(const char* const* rows, std::size_t height, std::size_t width,
                 const LabelOptions& options, std::vector<BlockStats>& out,
                 std::uint32_t* labels = nullptr);

// Labelling that hands each row's runs out in bands (class image's tagging):
// the rows are cut into two bands per thread (bands of 256 rows at least, or
// one: a band's labeller keeps a few hundred bytes a column until the replay),
// labelled on options.threads threads (no more than half the bands) and
// joined as in labelRows
// (without sizes, with a limit, the first wave of one band a thread is
// thinner, and the rest is labelled only when needed: see below);
// then each band replays its own rows on one thread and hands every row's
// runs, in column order, to visit(y, runs, count, same_as_above), each run
// with its block's id in the whole grid: 0 for a block dropped by min_size or
// max_size, kIdPastLimit for a kept block past max_blocks. Ids are in the
// order of first cells as on one thread; max_blocks bounds the records and
// the ids handed out. Without sizes (min_size 1, max_size unbounded) the
// labelling stops, as on one thread, once the first max_blocks blocks are
// final: the rows below are not handed out (no cell of theirs is of a block
// within the limit), and `kept`, which counts every kept block, then counts
// those of the rows labelled, and is above max_blocks if any block is left.
// visit is called from several threads at once, one band's rows in order by
// one thread; it may change row y once it is called (the replay has read it)
// but no other row. same_as_above: row y - 1 was handed to the same thread
// just before, with the same runs and ids.
// No label per cell, and any number of blocks: memory beyond one thread's is,
// per band, the runs of two rows, 4 bytes a run of its edge rows (the rows
// give the runs' columns again at the join), 8 bytes per seed (the
// seed's block, and its place while the band is labelled), and the records
// (88 bytes each) of the blocks that reach the band's first or last row and
// of its first max_blocks kept blocks that reach neither: a block that
// reaches neither is whole, and past the first max_blocks of its band it
// takes an id past max_blocks whatever the other bands hold, so it is only
// counted.
struct BandReplay {
  std::vector<BlockStats> records;  // blocks 1 to min(kept, max_blocks), in id order
  std::int64_t kept = 0;            // every kept block (past the limit: see above)
};
using RunVisitor =
    std::function<void(std::size_t y, const LabeledRun* runs, std::size_t count, bool same_as_above)>;
Status labelAndReplayRows(const char* const* rows, std::size_t height, std::size_t width,
                          const LabelOptions& options, BandReplay& result, const RunVisitor& visit);

// The join of pieces of blocks labelled apart (bands of rows): a union-find
// over indices in which the smaller index, the piece with the earlier first
// cell, stays the root. findJoined gives the root of a, halving the path.
inline std::uint32_t findJoined(std::uint32_t* parent, std::uint32_t a) {
  while (parent[a] != a) {
    parent[a] = parent[parent[a]];
    a = parent[a];
  }
  return a;
}
inline void joinPieces(std::uint32_t* parent, std::uint32_t a, std::uint32_t b) {
  a = findJoined(parent, a);
  b = findJoined(parent, b);
  if (a < b) {
    parent[b] = a;
  } else if (b < a) {
    parent[a] = b;
  }
}
// Joins the pieces that meet across the edge between the runs of a row
// (above, na of them, in column order, each id v standing for the index
// above_offset + v) and the runs of the row below it (below, nb): runs that
// share a column, and with connectivity 8 those that touch at a corner.
// Time: the runs of both rows.
inline void joinEdgeRuns(std::uint32_t* parent, const LabeledRun* above, std::size_t na,
                         std::uint32_t above_offset, const LabeledRun* below, std::size_t nb,
                         std::uint32_t below_offset, int connectivity) {
  const std::int64_t reach = connectivity == 8 ? 1 : 0;
  std::size_t i = 0;
  for (std::size_t k = 0; k < nb; ++k) {
    const LabeledRun& c = below[k];
    while (i < na && above[i].x1 < c.x0 - reach) ++i;
    const std::uint32_t v = below_offset + c.id;
    for (std::size_t j = i; j < na && above[j].x0 <= c.x1 + reach; ++j)
      joinPieces(parent, above_offset + above[j].id, v);
  }
}

// For a host that labels a grid's bands itself and joins them (ChunkLabeler,
// core/chunk_labeler.h): the `height` rows of one band labelled on their
// own, every block kept whatever the sizes and the limit of options say, ids
// 1, 2, ... in the band's scan order, rows counted from the band's first.
// first_runs and last_runs receive the runs of the band's first and last
// rows, in column order, each with its block's id; with one row both hold
// it. labeler does the work and keeps its storage for the next call
// (a caller that labels band after band allocates it once). Memory: the
// band's records, 4 bytes per seed and the labeller's rows.
Status labelBandEdges(const char* const* rows, std::size_t height, std::size_t width,
                      const LabelOptions& options, std::vector<BlockStats>& blocks,
                      std::vector<LabeledRun>& first_runs, std::vector<LabeledRun>& last_runs,
                      Labeler& labeler);

}  // namespace litgrid

#endif
