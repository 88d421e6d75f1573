// label.h - the one entry point of the labelling core: rows of cells from a
// source, labelled on a pool's threads, blocks handed to a sink.
//
// Contract:
//  - label(rows, options, pool, sink) asks the sink what it wants, has the
//    source feed every row of one grid, top to bottom, labels them on the
//    pool's threads, and hands the sink the blocks: their records (BlockStats,
//    core/block_stats.h) in id order, each once, and, when the sink asks for
//    them, the runs of every row with their blocks' final ids. Cells, ids,
//    connectivity, the sizes filter and the limit are those of LabelOptions
//    (core/labeler.h); options.threads is not read (the pool's threads are).
//    The outputs are the same for every thread count and every way the
//    source cuts its rows into chunks.
//  - One read whatever the sink wants: a sink made of several (FanOut,
//    sinks/) gets every output from the same rows. A grid in memory whose
//    runs are asked for is labelled in bands and replayed (labelAndReplayRows);
//    when more records are asked for than the runs need ids (the table beside
//    the tagged grid's 63 tags: SinkWants::runs_blocks), the records come
//    from the chunk labeller going over the same rows first, as a stream's
//    do, so that they are never all held, and the bands then stop once the
//    blocks the runs need are final; on one thread the one streaming
//    labelling gives both (below).
//  - Rows that are only streamed (a text grid read, a picture decoded) are
//    held a chunk at a time; their records come out as soon as they are final
//    (the memory of ChunkLabeler, core/chunk_labeler.h). The runs of each row
//    with final ids need the rows again once the whole grid is labelled: a
//    sink asks for them only with a source whose rows stay in memory
//    (RowSource::rowsStay, common/row_source.h); otherwise label() fails
//    before any row is read. On one thread without a limit (max_blocks) the
//    records of such a labelling are handed out as they are final, before
//    the runs, and none is held for the end (the streaming Labeler's memory,
//    core/labeler.h, 4 bytes a seed; without sizes, with runs_blocks, only
//    the seeds met until the first runs_blocks blocks are out); otherwise
//    they are handed out after the runs.
//  - The plan (planLabelling) owns every band and chunk size: from the
//    width, the height when known, the threads and a memory budget.
//  - Nothing throws: lack of memory, a source's or a sink's failure ends the
//    labelling with that Status. The first failure of a sink is returned as
//    it gave it, so that a caller can tell its outputs' failures from the
//    input's (LabelFailure).
#ifndef LITGRID_CORE_LABEL_H
#define LITGRID_CORE_LABEL_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/row_source.h"
#include "common/status.h"
#include "core/block_stats.h"
#include "core/labeler.h"

namespace litgrid {

class ThreadPool;

// What a sink wants of the labelling, asked once before any row.
struct SinkWants {
  // The runs of each row with their blocks' final ids (BlockSink::runs).
  bool runs = false;
  // The lit cells of the grid counted (LabelSummary::lit).
  bool lit = false;
  // The sink is done after its max_blocks-th record: later records are not
  // handed to it, and, without a sizes filter, the labelling stops once the
  // first max_blocks blocks are final; the rows below are then not labelled
  // (no cell of theirs is of one of those blocks) and their runs not handed.
  std::int64_t max_blocks = std::numeric_limits<std::int64_t>::max();
  // With runs: width x height slots of the sink's, row after row, in which a
  // labelling on one thread without a limit writes each cell's final id (0
  // unlit or dropped) in place of handing the runs (runs() is then not
  // called): each row's provisional labels as it is read (the row may lie in
  // them, as runs() may change it), turned into ids once the grid has ended.
  std::uint32_t* ids = nullptr;
  // With runs: the ids the runs need are those of the first runs_blocks
  // blocks (and of no more than max_blocks); a later kept block's runs may
  // carry kIdPastLimit, however many records are asked for.
  std::int64_t runs_blocks = std::numeric_limits<std::int64_t>::max();
};

// What the labelling found, handed to BlockSink::end().
struct LabelSummary {
  std::size_t width = 0;
  std::int64_t height = 0;  // the rows fed (those handed as unlit too)
  std::int64_t lit = 0;     // lit cells, when asked for (else 0)
  // Blocks kept by the sizes; with max_blocks, above it when some block past
  // it is left, counted within the rows labelled.
  std::int64_t kept = 0;
};

// What is made of the blocks.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  virtual SinkWants wants() const { return SinkWants(); }
  // Once, when the source has told the grid's shape (height: kUnknownHeight
  // while a stream has not ended).
  virtual Status begin(std::size_t width, std::int64_t height) {
    (void)width;
    (void)height;
    return Status();
  }
  // Records in id order (each once; ids count on from one call to the next),
  // as soon as they are final, on label()'s thread; pool (label()'s, valid
  // until label() returns) may be used for the work on them, in this call
  // or in end(). The records are valid only during the call.
  virtual Status blocks(const RecordRun* records, std::size_t count, ThreadPool& pool) = 0;
  // The same for every record of the grid at once (blocks 1 to
  // records.size(), id fields set), in storage the sink may take over by
  // swapping it out, so that a whole grid's records are never held twice.
  // By default they are handed to blocks().
  virtual Status adoptBlocks(std::vector<BlockStats>& records, ThreadPool& pool) {
    if (records.empty()) return Status();
    const RecordRun all{records.data(), records.size(), 1};
    return blocks(&all, 1, pool);
  }
  // With SinkWants::runs, once the grid is labelled: the runs of row y in
  // column order, each with its block's final id (0: dropped by the sizes;
  // kIdPastLimit: kept, past max_blocks). Called from several threads at
  // once, one thread taking a band's rows in order; the source's row y may
  // be changed from this call on (the core has read it), no other row.
  // same_as_above: row y - 1 went to the same thread just before, with the
  // same runs and ids.
  virtual Status runs(std::size_t y, const LabeledRun* runs, std::size_t count, bool same_as_above) {
    (void)y;
    (void)runs;
    (void)count;
    (void)same_as_above;
    return Status();
  }
  // After every record and run.
  virtual Status end(const LabelSummary& summary) {
    (void)summary;
    return Status();
  }
};

// The records of count runs whose ids are at most limit, as runs into out
// (replacing what it held): the records a sink done after its limit-th one
// takes. False when out cannot grow.
bool recordsUpTo(const RecordRun* records, std::size_t count, std::int64_t limit, std::vector<RecordRun>& out);

// The band and chunk sizes of one labelling.
struct LabelPlan {
  std::size_t chunk_rows = 1;  // rows held and labelled at once by a stream
  std::size_t bands = 1;       // bands of a chunk labelled at once
  // Rows in memory whose runs a sink wants, under a limit without sizes:
  // the rows from the top streamed through one labeller first, where the
  // first blocks may be final (many small ones), before the bands.
  std::size_t settle_rows = 1;
};
// The plan for rows of width cells (height, when known, bounds the chunk) on
// threads threads: a chunk holds about a band of 2^19 cells per thread, bands
// of 64 rows at least while that stays within 2^20 cells, and 2^23 cells in
// all whatever the threads and the width; never more bands than rows. The
// rows to settle from: on one thread every row (the one labeller is then
// all the labelling), on several 64, or an eighth of the height per thread
// if more; never more than the height when known.
LabelPlan planLabelling(std::size_t width, std::int64_t height, unsigned threads);

// Labels the grid of rows into sink on pool. Returns the first failure: of
// the source, of the sink (flagged by LabelFailure::sink) or of the core.
struct LabelFailure {
  bool sink = false;  // the failure came from the sink
};
Status label(RowSource& rows, const LabelOptions& options, ThreadPool& pool, BlockSink& sink,
             LabelFailure* failure = nullptr);

}  // namespace litgrid

#endif
