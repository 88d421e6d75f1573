#include "core/label.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/threads.h"
#include "core/chunk_labeler.h"

namespace litgrid {
namespace {

// A band of a chunk holds about kBandCells cells; it has kMinBandRows rows
// at least, as long as that makes no more than kMaxBandCells cells: the
// join of two bands walks their edge rows, and thin bands of wide rows would
// spend their time there. A chunk holds kChunkCells cells at most (one row
// at least), whatever the threads and the width: its bands' records, seeds
// and runs are held while it is labelled, so they are what bounds the memory
// of many threads on wide grids.
constexpr std::size_t kBandCells = std::size_t{1} << 19;
constexpr std::size_t kMaxBandCells = std::size_t{1} << 20;
constexpr std::size_t kMinBandRows = 64;
constexpr std::size_t kChunkCells = std::size_t{1} << 23;
// Past the first chunk, a stream's chunk is taller than the plan's while its
// bands' records (every block of a band, as the chunk labeller holds them)
// stay within kBandRecordBytes a band at the last chunk's density, up to
// kChunkCells cells: the blocks of sparse rows (a comb) make little to
// hold, and thin bands of them spend their time on their edge rows.
constexpr std::size_t kBandRecordBytes = std::size_t{4} << 20;
// The rows from the top a limit without sizes is first settled on, at least.
constexpr std::size_t kSettleRows = 64;


// Records a one-thread stream lets pile up before they go to the sink.
constexpr std::size_t kHandOutRecords = 4096;

// The lit cells of count rows of width cells, counted on the pool.
Status countLit(const char* const* rows, std::size_t count, std::size_t width, char lit, ThreadPool& pool,
                std::vector<std::int64_t>& scratch, std::int64_t& total) {
  const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(pool.threads(), count));
  try {
    scratch.assign(parts, 0);
  } catch (const std::bad_alloc&) {
    return Status::failure("not enough memory for the labelling");
  }
  Status s = pool.parallelFor(parts, [&](std::size_t p, unsigned) {
    std::int64_t sum = 0;
    for (std::size_t k = count * p / parts; k < count * (p + 1) / parts; ++k)
      sum += std::count(rows[k], rows[k] + width, lit);
    scratch[p] = sum;
    return Status();
  });
  if (!s) return s;
  for (std::int64_t v : scratch) total += v;
  return Status();
}

// The sink's calls, each failure remembered as the sink's.
class Guarded {
 public:
  Guarded(BlockSink& sink, LabelFailure* failure) : sink_(sink), failure_(failure) {}
  Status check(Status s) {
    if (!s && failure_ != nullptr) failure_->sink = true;
    return s;
  }
  BlockSink* operator->() { return &sink_; }

 private:
  BlockSink& sink_;
  LabelFailure* failure_;
};

// Hands the records of runs with ids up to limit to the sink.
Status handRecords(const std::vector<RecordRun>& runs, std::int64_t limit, std::vector<RecordRun>& cut,
                   ThreadPool& pool, Guarded& sink) {
  if (runs.empty()) return Status();
  if (!recordsUpTo(runs.data(), runs.size(), limit, cut)) return Status::failure("not enough memory for the labelling");
  if (cut.empty()) return Status();
  return sink.check(sink->blocks(cut.data(), cut.size(), pool));
}

// Hands a replay's rows to the sink, top to bottom, each run's id through
// map (a kept block past a limit becomes kIdPastLimit), and says when a
// row's runs and ids are the row above's (the teeth of a comb), so that a
// sink may copy rather than paint.
class ReplayHandOut {
 public:
  template <typename Map>
  Status hand(Guarded& sink, std::size_t y, const LabeledRun* runs, std::size_t n, Map map) {
    const bool same =
        y > 0 && n == above_.size() && (n == 0 || std::memcmp(runs, above_.data(), n * sizeof(LabeledRun)) == 0);
    if (!same) {
      try {
        above_.assign(runs, runs + n);
        mapped_.assign(runs, runs + n);
      } catch (const std::bad_alloc&) {
        return Status::failure("not enough memory for the labelling");
      }
      for (LabeledRun& r : mapped_) r.id = map(r.id);
    }
    return sink.check(sink->runs(y, mapped_.data(), n, same));
  }

 private:
  std::vector<LabeledRun> above_, mapped_;
};

// Rows streamed a chunk at a time through the chunk labeller (on one
// thread, row by row through the streaming Labeler, which holds no bands):
// records as soon as they are final.
class StreamTaker final : public RowTaker {
 public:
  // Labels on pool; the sink's records are handed with work, its pool.
  StreamTaker(const LabelOptions& options, ThreadPool& pool, ThreadPool& work, Guarded& sink, const SinkWants& wants)
      : options_(options), pool_(pool), work_(work), sink_(sink), wants_(wants) {}

  Status begin(std::size_t width, std::int64_t height) override {
    if (begun_) return Status::failure("the grid's rows began twice");
    begun_ = true;
    width_ = width;
    plan_ = planLabelling(width, height, pool_.threads());
    chunk_rows_ = plan_.chunk_rows;
    most_rows_ = std::max<std::size_t>(1, kChunkCells / std::max<std::size_t>(1, width));
    if (height >= 0) most_rows_ = std::min<std::size_t>(most_rows_, static_cast<std::size_t>(std::max<std::int64_t>(1, height)));
    most_rows_ = std::max(most_rows_, plan_.chunk_rows);
    Status s = sink_.check(sink_->begin(width, height));
    if (!s) return s;
    return one_ ? row_labeler_.begin(width, options_) : labeler_.begin(width, options_, pool_);
  }
  std::size_t chunkRows() const override { return chunk_rows_; }
  Status take(const char* const* rows, std::size_t count) override {
    if (!begun_) return Status::failure("rows came before the grid's width");
    if (unlit_ > 0) return Status::failure("rows came after the grid's last rows");
    if (count == 0) return Status();
    if (wants_.lit) {
      Status s = countLit(rows, count, width_, options_.lit, pool_, scratch_, lit_);
      if (!s) return s;
    }
    Status s;
    if (one_) {
      // Records handed on as they pile up, not a chunk's at a time: a chunk
      // of wide rows of small blocks holds hundreds of thousands.
      for (std::size_t k = 0; s && k < count; ++k) {
        s = row_labeler_.addRow(rows[k]);
        if (s && row_labeler_.finishedCount() >= kHandOutRecords) s = handOut();
      }
      if (!s) return s;
      return handOut();
    } else {
      s = labeler_.addRows(rows, count);
      if (s) grow();
    }
    return s ? handOut() : s;
  }

  // No lit cell in them: no block reaches them, and the blocks open at the
  // last row fed end with it.
  Status unlitRows(std::size_t count) override {
    if (!begun_) return Status::failure("rows came before the grid's width");
    unlit_ += static_cast<std::int64_t>(count);
    return Status();
  }

  Status finish(LabelSummary& summary) {
    if (!begun_) {
      Status s = begin(0, 0);
      if (!s) return s;
    }
    Status s = one_ ? row_labeler_.end() : labeler_.end();
    if (s) s = handOut();
    if (!s) return s;
    summary.width = width_;
    summary.height = (one_ ? row_labeler_.rowsFed() : labeler_.rowsFed()) + unlit_;
    summary.lit = lit_;
    summary.kept = one_ ? row_labeler_.blocksKept() : labeler_.blocksKept();
    return Status();
  }

 private:
  // The next chunks' rows from the last one's records (kBandRecordBytes).
  void grow() {
    const std::size_t rows = labeler_.lastChunkRows();
    if (rows == 0) return;
    const std::size_t bytes = labeler_.lastChunkRecords() * sizeof(BlockStats);
    std::size_t want = most_rows_;
    if (bytes > 0) want = std::min(want, plan_.bands * kBandRecordBytes / std::max<std::size_t>(1, bytes / rows));
    chunk_rows_ = std::max(plan_.chunk_rows, want);
  }

  Status handOut() {
    if (one_) {
      Status s = row_labeler_.takeFinished(taken_);
      if (!s || taken_.empty()) return s;
      const std::int64_t first = next_id_;
      next_id_ += static_cast<std::int64_t>(taken_.size());
      try {
        taken_runs_.assign(1, RecordRun{taken_.data(), taken_.size(), first});
      } catch (const std::bad_alloc&) {
        return Status::failure("not enough memory for the labelling");
      }
      s = handRecords(taken_runs_, wants_.max_blocks, cut_, work_, sink_);
      taken_.clear();
      return s;
    }
    Status s = handRecords(labeler_.finishedRuns(), wants_.max_blocks, cut_, work_, sink_);
    labeler_.dropFinished();
    return s;
  }

  LabelOptions options_;
  ThreadPool& pool_;
  ThreadPool& work_;
  Guarded& sink_;
  SinkWants wants_;
  ChunkLabeler labeler_;
  const bool one_ = pool_.threads() == 1;
  Labeler row_labeler_;                // one_: in place of labeler_
  std::vector<BlockStats> taken_;      // one_: the records taken, handed at once
  std::vector<RecordRun> taken_runs_;
  std::int64_t next_id_ = 1;
  LabelPlan plan_;
  std::size_t chunk_rows_ = 1, most_rows_ = 1;
  bool begun_ = false;
  std::size_t width_ = 0;
  std::int64_t lit_ = 0;
  std::int64_t unlit_ = 0;  // rows handed as unlit, after the last one fed
  std::vector<std::int64_t> scratch_;
  std::vector<RecordRun> cut_;
};

// Rows that stay in memory, gathered for a labelling of the whole grid in
// bands whose runs are handed out with final ids.
class WholeTaker final : public RowTaker {
 public:
  explicit WholeTaker(unsigned threads) : threads_(threads) {}
  Status begin(std::size_t width, std::int64_t height) override {
    if (begun_) return Status::failure("the grid's rows began twice");
    begun_ = true;
    width_ = width;
    height_ = height;
    if (height > 0) {
      try {
        rows.reserve(static_cast<std::size_t>(height));
      } catch (const std::bad_alloc&) {
        return Status::failure("not enough memory for the labelling");
      }
    }
    return Status();
  }
  std::size_t chunkRows() const override { return planLabelling(width_, height_, threads_).chunk_rows; }
  Status take(const char* const* r, std::size_t count) override {
    try {
      rows.insert(rows.end(), r, r + count);
    } catch (const std::bad_alloc&) {
      return Status::failure("not enough memory for the labelling");
    }
    return Status();
  }
  std::size_t width() const { return width_; }

  std::vector<const char*> rows;

 private:
  unsigned threads_;
  bool begun_ = false;
  std::size_t width_ = 0;
  std::int64_t height_ = kUnknownHeight;
};

// A limit without sizes is settled once its first blocks are final, which
// for many small blocks (noise) takes a few rows: the plan's settle_rows
// from the top are first streamed through one labeller. When the limit is
// reached within them, or they are every row, those rows are replayed and
// handed out from it (the records only with records) and nothing else is
// labelled; otherwise (settled
// false, nothing handed out) the bands label the whole grid, and the rows
// streamed cost an eighth of a thread's share again at most. On one thread
// they are every row: the bands would be no faster there.
constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();

Status settleFromTheTop(const char* const* rows, std::size_t height, std::size_t width, const LabelOptions& o,
                        ThreadPool& pool, Guarded& sink, bool records, LabelSummary& summary, bool& settled) {
  settled = false;
  if (o.min_size > 1 || o.max_size != kUnlimited || o.max_blocks == kUnlimited || o.max_blocks <= 0) return Status();
  const std::size_t top =
      std::min(height, planLabelling(width, static_cast<std::int64_t>(height), pool.threads()).settle_rows);
  Labeler labeler;
  LabelOptions one = o;
  one.threads = 1;
  Status s = labeler.begin(width, one, true);
  std::size_t fed = 0;
  for (; s && fed < top && !labeler.limitReached(); ++fed) s = labeler.addRow(rows[fed]);
  if (!s) return s;
  if (fed < height && !labeler.limitReached()) return Status();
  s = labeler.end();
  std::vector<BlockStats> found;
  if (s) s = labeler.takeFinished(found);
  if (!s) return s;
  settled = true;
  // The labeller gives 0 for a block past the limit (there are no sizes).
  bool past = false;
  ReplayHandOut out;
  for (std::size_t y = 0; y < fed; ++y) {
    const LabeledRun* runs = nullptr;
    std::size_t n = 0;
    s = labeler.replayRow(rows[y], runs, n);
    if (s) {
      s = out.hand(sink, y, runs, n, [&past](std::uint32_t id) {
        if (id != 0) return id;
        past = true;
        return kIdPastLimit;
      });
    }
    if (!s) return s;
  }
  // Any lit cell below the rows labelled is a block past the limit.
  for (std::size_t y = fed; !past && y < height; ++y) past = std::memchr(rows[y], o.lit, width) != nullptr;
  if (!records) return Status();
  if (!found.empty()) {
    const RecordRun all{found.data(), found.size(), 1};
    s = sink.check(sink->blocks(&all, 1, pool));
    if (!s) return s;
  }
  summary.kept = labeler.blocksKept() + (past ? 1 : 0);
  return Status();
}

// The whole grid on one thread without a limit: the streaming Labeler keeps
// each seed's block and hands the records out as soon as they are final, a
// few thousand at a time (no record waits for the end), then the rows are
// fed again for their runs with final ids; with ids (SinkWants::ids), each
// row's labels are written there as it is fed, and turned into ids at the
// end, in place of the runs. Memory: the labeller's (4 bytes a seed, the
// records that wait for an earlier open block), not the records.
//
// With runs_limit (records beyond the ids the runs need, SinkWants::
// runs_blocks; no ids), the runs carry kIdPastLimit for a kept block past
// it; without sizes the seeds stop being remembered once the first
// runs_limit blocks are handed out, and only the rows fed until then are
// replayed (as settleFromTheTop hands them): the rows below hold no cell
// of theirs.
Status labelWholeStreaming(const char* const* rows, std::size_t height, std::size_t width,
                           const LabelOptions& options, ThreadPool& pool, Guarded& sink, std::uint32_t* ids,
                           std::int64_t& kept, std::int64_t runs_limit = std::numeric_limits<std::int64_t>::max()) {
  const bool limited = runs_limit != std::numeric_limits<std::int64_t>::max();
  const bool settles = limited && options.min_size <= 1 &&
                       options.max_size == std::numeric_limits<std::int64_t>::max();
  try {
    Labeler l;
    std::vector<BlockStats> taken;
    std::int64_t next_id = 1;
    Status s = l.begin(width, options, true);
    for (std::size_t y = 0; s && y < height; ++y) {
      // The row is read before its labels are written: it may lie in them.
      s = ids == nullptr ? l.addRow(rows[y])
                         : l.addRow(rows[y], ids + y * width, y > 0 ? ids + (y - 1) * width : nullptr);
      if (s && settles && l.blocksKept() >= runs_limit) l.keepNoMoreSeeds();
      if (s && y + 1 == height) s = l.end();
      if (s && (l.finishedCount() >= kHandOutRecords || y + 1 == height)) s = l.takeFinished(taken);
      if (s && !taken.empty()) {
        const RecordRun run{taken.data(), taken.size(), next_id};
        s = sink.check(sink->blocks(&run, 1, pool));
        next_id += static_cast<std::int64_t>(taken.size());
        taken.clear();
      }
    }
    if (!s) return s;
    kept = l.blocksKept();
    if (ids != nullptr) {
      if (l.labelsAreIds()) return s;
      for (std::size_t y = 0; s && y < height; ++y) s = l.relabelRow(ids + y * width, width);
      return s;
    }
    ReplayHandOut out;
    const std::size_t replayed = static_cast<std::size_t>(l.replayRows());
    for (std::size_t y = 0; s && y < replayed; ++y) {
      const LabeledRun* runs = nullptr;
      std::size_t n = 0;
      s = l.replayRow(rows[y], runs, n);
      if (s) {
        s = out.hand(sink, y, runs, n, [runs_limit](std::uint32_t id) {
          return static_cast<std::int64_t>(id) > runs_limit ? kIdPastLimit : id;
        });
      }
    }
    return s;
  } catch (const std::bad_alloc&) {
    return Status::failure("not enough memory for the labelling");
  }
}

Status labelWhole(RowSource& source, const LabelOptions& options, ThreadPool& pool, Guarded& sink,
                  const SinkWants& wants) {
  WholeTaker taker(pool.threads());
  Status s = source.feed(taker);
  if (!s) return s;
  const std::size_t width = taker.width();
  const std::size_t height = taker.rows.size();
  // The bands labelled at once follow the plan: a band's labeller holds a
  // few hundred bytes a column, so no more of them than the chunk labeller
  // would use on rows this wide, whatever the threads.
  const LabelPlan plan = planLabelling(width, static_cast<std::int64_t>(height), pool.threads());
  // Records past the ids the runs need: from the chunk labeller over the
  // rows, handed out as they are final, before any run (the runs' sinks may
  // change the rows once handed them).
  const std::int64_t runs_limit = std::min(wants.max_blocks, wants.runs_blocks);
  const bool streamed = runs_limit < wants.max_blocks;
  LabelSummary summary;
  // On one thread every record and the runs come from one streaming
  // labelling (labelWholeStreaming): its records go out as they are final,
  // as the chunk labeller's would, and its replay gives the runs.
  const bool one_pass = streamed && pool.threads() == 1 && wants.max_blocks == kUnlimited &&
                        options.max_blocks == kUnlimited && runs_limit >= 1 && wants.ids == nullptr;
  if (streamed && !one_pass) {
    // Labelled on threads of their own, which end with the pass: a live
    // thread keeps its heap, so the memory the pass freed is then there for
    // the bands'. The sink's work is on the caller's pool, which a sink may
    // use until end().
    ThreadPool own(static_cast<unsigned>(plan.bands));
    StreamTaker stream(options, own, pool, sink, wants);
    MemoryRows rows(taker.rows.data(), height, width);
    s = rows.feed(stream);
    if (s) s = stream.finish(summary);
    if (!s) return s;
  } else {
    s = sink.check(sink->begin(width, static_cast<std::int64_t>(height)));
    if (!s) return s;
    summary.width = width;
    summary.height = static_cast<std::int64_t>(height);
    if (wants.lit) {
      std::vector<std::int64_t> scratch;
      s = countLit(taker.rows.data(), height, width, options.lit, pool, scratch, summary.lit);
      if (!s) return s;
    }
  }
  LabelOptions o = options;
  o.threads = static_cast<int>(plan.bands);
  o.max_blocks = std::min(options.max_blocks, runs_limit);
  // (Without a limit nothing was streamed: the records come from here.)
  if (pool.threads() == 1 && (o.max_blocks == kUnlimited || one_pass) && height > 0 && width > 0) {
    o.max_blocks = kUnlimited;  // one pass: the runs' limit is the replay's
    s = labelWholeStreaming(taker.rows.data(), height, width, o, pool, sink, wants.ids, summary.kept,
                            one_pass ? runs_limit : kUnlimited);
    return s ? sink.check(sink->end(summary)) : s;
  }
  if (height > 0 && width > 0) {
    bool settled = false;
    s = settleFromTheTop(taker.rows.data(), height, width, o, pool, sink, !streamed, summary, settled);
    if (!s) return s;
    if (settled) return sink.check(sink->end(summary));
  }
  BandReplay result;
  std::mutex failed_lock;
  Status visited;
  if (height > 0 && width > 0) {
    s = labelAndReplayRows(taker.rows.data(), height, width, o, result,
                           [&](std::size_t y, const LabeledRun* runs, std::size_t count, bool same) {
                             Status v = sink->runs(y, runs, count, same);
                             if (!v) {
                               std::lock_guard<std::mutex> hold(failed_lock);
                               if (visited) visited = v;
                             }
                           });
    if (!s) return s;
    s = sink.check(visited);
    if (!s) return s;
  }
  if (!streamed) {
    if (!result.records.empty()) {
      s = sink.check(sink->adoptBlocks(result.records, pool));
      if (!s) return s;
    }
    summary.kept = result.kept;
  }
  return sink.check(sink->end(summary));
}

}  // namespace

bool recordsUpTo(const RecordRun* records, std::size_t count, std::int64_t limit, std::vector<RecordRun>& out) {
  out.clear();
  try {
    for (std::size_t k = 0; k < count; ++k) {
      const RecordRun& r = records[k];
      if (r.first_id > limit) break;
      RecordRun c = r;
      c.count = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(r.count), limit - r.first_id + 1));
      out.push_back(c);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

LabelPlan planLabelling(std::size_t width, std::int64_t height, unsigned threads) {
  const std::size_t w = std::max<std::size_t>(1, width);
  const std::size_t per_band =
      std::max<std::size_t>(1, std::max(kBandCells / w, std::min(kMinBandRows, kMaxBandCells / w)));
  // A band per thread, as many as the chunk labeller uses on rows this wide:
  // more threads than bands would only make the chunk's bands fatter.
  LabelPlan plan;
  plan.bands = std::min<std::size_t>(std::max(1u, threads), std::max<std::size_t>(1, ChunkLabeler::kBandColumns / w));
  std::size_t rows = std::min(per_band * plan.bands, std::max<std::size_t>(1, kChunkCells / w));
  if (height >= 0) rows = std::min<std::size_t>(rows, static_cast<std::size_t>(height));
  plan.chunk_rows = std::max<std::size_t>(1, rows);
  plan.bands = std::min(plan.bands, plan.chunk_rows);
  plan.settle_rows = kSettleRows;
  if (height >= 0) {
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t share = h / (8 * std::size_t{std::max(1u, threads)});
    plan.settle_rows = std::max<std::size_t>(1, threads <= 1 ? h : std::min(h, std::max(kSettleRows, share)));
  }
  return plan;
}

Status label(RowSource& rows, const LabelOptions& options, ThreadPool& pool, BlockSink& sink, LabelFailure* failure) {
  if (failure != nullptr) *failure = LabelFailure();
  Guarded guarded(sink, failure);
  const SinkWants wants = sink.wants();
  if (wants.runs) {
    if (!rows.rowsStay()) return Status::failure("the runs of the rows need the grid in memory");
    return labelWhole(rows, options, pool, guarded, wants);
  }
  StreamTaker taker(options, pool, pool, guarded, wants);
  Status s = rows.feed(taker);
  LabelSummary summary;
  if (s) s = taker.finish(summary);
  if (s) s = guarded.check(sink.end(summary));
  return s;
}

}  // namespace litgrid
