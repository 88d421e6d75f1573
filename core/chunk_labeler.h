// chunk_labeler.h - the labelling core on several threads for a grid whose
// rows come in chunks: the streaming Labeler's records, in the same order,
// with the bands of each chunk labelled at once.
//
// Contract:
//  - Rows are fed top to bottom in chunks of any number of rows (addRows),
//    each row a pointer to `width` bytes that is only read during the call.
//    Coordinates, lit cells, connectivity, the sizes filter and the limit are
//    those of the Labeler (core/labeler.h), and so are the records: the
//    same BlockStats, the same ids (1, 2, ... in scan order of first cells,
//    no gaps), for every chunking and every thread count.
//  - Method: a chunk is cut into as many bands of rows as the pool has
//    threads (fewer when it has fewer rows, and no more than kBandColumns
//    columns in all: a band's labeller holds a few hundred bytes a column,
//    about 90 MB for 2^18 columns; and bands of kEdgeBandRows rows at least
//    after a chunk whose blocks mostly touched its bands' edge rows, as a
//    comb's teeth do: such a band costs its edges whatever its rows), each
//    labelled on its own
//    (labelBandEdges); then the bands are joined on the pool too: each
//    joins the blocks of its first row with those of the row above (the band
//    above's last row, or the open blocks carried from the chunk above)
//    through one union-find over their ids shared by the bands' tasks (the
//    earlier first cell stays the root, whatever the order of the links),
//    gathers its pieces of each block and places its finished blocks in
//    order in its own storage. The caller's thread walks the ids once to
//    their roots and hands the bands' blocks out in order, a run of a band's
//    storage between two blocks that stay open into the next chunk: its
//    serial work grows with the edge blocks and the open blocks, not with
//    the blocks.
//  - Streaming: a finished block is handed out (finishedRuns, takeFinished)
//    once every block with an earlier first cell is finished too. The
//    blocks of a band that touch neither its first nor its last row are
//    handed out from the band's own storage when nothing earlier is open;
//    only the others go through the join. Memory grows with the runs of a
//    row (those of the last row fed, and two rows' per band), one chunk's bands (their records, 88 bytes a
//    block of the chunk, 4 bytes a seed while labelled: the chunk's size is
//    the caller's bound, whatever the threads), the open blocks and the
//    finished records that wait for an earlier open block (88 bytes each),
//    not with the height: a block open from top to bottom holds back every
//    later record until the grid ends, as in the Labeler. Records not taken
//    after a call are kept (copied) until taken.
//  - The pool is the caller's, used only during addRows(); one job at a time.
//  - Nothing throws: lack of memory, a bad option or a call out of order is
//    a failure Status, after which the labeller must be begun anew.
#ifndef LITGRID_CORE_CHUNK_LABELER_H
#define LITGRID_CORE_CHUNK_LABELER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/block_stats.h"
#include "core/labeler.h"
#include "common/status.h"

namespace litgrid {

class ThreadPool;

class ChunkLabeler {
 public:
  // The most columns of all of a chunk's bands together (bands x width).
  static constexpr std::size_t kBandColumns = std::size_t{1} << 18;
  // The least rows of a band when the bands of the last chunk were mostly
  // edges (see addRows).
  static constexpr std::size_t kEdgeBandRows = 64;

  ChunkLabeler() = default;
  ChunkLabeler(const ChunkLabeler&) = delete;
  ChunkLabeler& operator=(const ChunkLabeler&) = delete;

  // Starts a grid of rows `width` cells wide, labelled on pool's threads
  // (options.threads is not read). Forgets any earlier grid.
  Status begin(std::size_t width, const LabelOptions& options, ThreadPool& pool);
  // The next `count` rows, top to bottom.
  Status addRows(const char* const* rows, std::size_t count);
  // No more rows: every open block is finished and handed out.
  Status end();
  // The records handed out and not yet taken, in id order, as runs that
  // point into the labeller's storage: valid until the next call of any
  // other member. Most records of a chunk are handed out so, without a copy.
  const std::vector<RecordRun>& finishedRuns();
  // Forgets them.
  void dropFinished();
  // Appends them to out as records with their ids, and forgets them.
  Status takeFinished(std::vector<BlockStats>& out);

  std::int64_t rowsFed() const { return y_; }
  std::int64_t blocksKept() const { return next_id_; }
  // The rows of the last chunk labelled on the threads, and the records its
  // bands held (every block of each band, the edge ones too): what a caller
  // sizes its next chunks from.
  std::size_t lastChunkRows() const { return last_rows_; }
  std::size_t lastChunkRecords() const { return last_records_; }

  // The join of a chunk's bands goes on the pool's threads when the chunk
  // has this many edge blocks and runs of edge rows at least; a smaller one
  // is done on the caller's thread, the same steps band after band, the
  // records the same. For tests, which take both ways.
  static constexpr std::size_t kJoinOnThreads = std::size_t{1} << 16;
  void joinOnThreadsFrom(std::size_t items) { join_on_threads_ = items; }

 private:
  // A band of the chunk being labelled. After split(): `blocks` holds the
  // band's blocks in scan order, every one finished but its edge blocks
  // (touching its first or its last row): edge j is blocks[edge_at[j]];
  // first and last hold the runs of the band's first and last rows, each
  // with the 1-based index j + 1 of its block's edge.
  //
  // The join (see joinChunk) then gives each edge block its root, the index
  // of its block's earliest piece: `offset` + 1 + j is edge j's index.
  // `foreign` holds, sorted, root << 32 | p for each root that lies before
  // the band (a carried block or an earlier band's edge block), partials[p]
  // the record of all the band's pieces of that root. After
  // place(), blocks[start, end) holds in scan order the band's finished
  // blocks of kept sizes and, listed in `opens` (each at blocks[at]), the
  // blocks that stay open into the next chunk, the edge ones with every
  // piece merged in.
  struct Open {
    std::size_t at;
    std::uint32_t edge;
  };
  struct Band {
    std::size_t y0 = 0, y1 = 0;  // rows of the chunk
    std::vector<BlockStats> blocks;
    std::vector<std::size_t> edge_at;
    std::vector<LabeledRun> first, last;
    std::vector<std::uint32_t> slot;  // split()'s scratch, then each edge block's root
    std::uint32_t offset = 0;
    std::vector<std::uint64_t> foreign;
    std::vector<BlockStats> partials;
    std::vector<Open> opens;
    std::size_t start = 0;
    std::unique_ptr<Labeler> labeler;  // kept from chunk to chunk with its storage
    Status status;
    BlockStats& edge(std::size_t j) { return blocks[edge_at[j]]; }
    const BlockStats& edge(std::size_t j) const { return blocks[edge_at[j]]; }
  };
  // Waiting for an earlier open block: a finished block, a block still open
  // (its root), one joined into an earlier block since, or a range of inner
  // blocks (`count` of band `band` from `from`; kHeld: of held_).
  enum : std::uint32_t { kOpen, kFinished, kJoined, kRange };
  struct Entry {
    BlockStats record;
    std::uint32_t state;
    std::ptrdiff_t band;
    std::size_t from, count;
  };
  static constexpr std::ptrdiff_t kReady = -1, kHeld = -2;
  // Records handed out: `count` of band `band` (kReady: of ready_, kHeld: of
  // held_) from `begin`.
  struct Piece {
    std::ptrdiff_t band;
    std::size_t begin, count;
    std::int64_t first_id;
  };

  void split(Band& band, std::int64_t dy) const;
  void joinChunk(std::size_t n);
  void uniteAcross(std::size_t b);
  void findRoots(std::size_t b, std::size_t n);
  void gatherInto(std::size_t b, std::size_t n);
  void place(Band& band);
  void emitRange(std::size_t b, std::size_t from, std::size_t to);
  void emitOne(const BlockStats& record);
  void emitPiece(std::ptrdiff_t band, std::size_t from, std::size_t count);
  void trimHeld();
  void handOut();
  void holdRanges();
  void keepFinished();
  Status fail(Status s) {
    phase_ = Phase::kFailed;
    return s;
  }

  enum class Phase { kIdle, kFeeding, kEnded, kFailed } phase_ = Phase::kIdle;
  std::size_t width_ = 0;
  LabelOptions opt_;
  ThreadPool* pool_ = nullptr;
  std::int64_t y_ = 0;
  std::vector<Band> bands_;
  // The open blocks that reach the last row fed: their ids 1 .. m in id
  // order, the runs of that row with them in carry_row_, each one's entry in
  // carry_entry_[id] (slot 0 unused).
  std::vector<LabeledRun> carry_row_;
  std::vector<std::uint64_t> carry_entry_;
  // Records not yet handed out, entry e at entries_[e - entries_base_].
  std::vector<Entry> entries_;
  std::size_t entries_head_ = 0;
  std::uint64_t entries_base_ = 0;
  // joinChunk's scratch: the union-find over carried and edge ids (shared by
  // the bands' tasks), whether each root's block stays open, and the new
  // carried ids.
  std::unique_ptr<std::atomic<std::uint32_t>[]> parent_;
  std::size_t parent_size_ = 0;
  std::vector<std::uint8_t> open_;
  std::vector<std::uint32_t> carried_id_;
  std::vector<std::uint64_t> next_carry_;
  // The inner blocks of ranges still waiting when their chunk's bands are
  // used again, record o at held_[o - held_base_].
  std::vector<BlockStats> held_;
  std::size_t held_base_ = 0;
  // Handed out and not taken: the records of earlier calls (kept_), then
  // pieces of this call's bands and of ready_.
  std::vector<BlockStats> kept_;
  std::vector<BlockStats> ready_;
  std::vector<Piece> pieces_;
  std::vector<RecordRun> runs_;
  std::int64_t next_id_ = 0;
  std::size_t join_on_threads_ = kJoinOnThreads;
  std::size_t last_rows_ = 0, last_records_ = 0;
  bool edge_bound_ = false;  // most blocks of the last chunk's bands were edge ones
  // All but 1 in kRepeatingShare rows of the last chunk repeated the row
  // above; the runs of an edge row of its bands, on average.
  static constexpr std::uint64_t kRepeatingShare = 16, kCellsPerEdgeRun = 256;
  bool repeating_ = false;
  std::uint64_t edge_row_runs_ = 0;
};

}  // namespace litgrid

#endif
