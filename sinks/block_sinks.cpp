#include "sinks/block_sinks.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/threads.h"
#include "core/centroid.h"
#include "sinks/tags.h"

namespace litgrid {
namespace {

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

Status noMemory() { return Status::failure("not enough memory for the labelling"); }

// Appends the records of runs to out with their ids, up to limit.
Status appendRecords(const RecordRun* records, std::size_t count, std::int64_t limit, std::vector<BlockStats>& out) {
  try {
    for (std::size_t k = 0; k < count; ++k) {
      const RecordRun& r = records[k];
      for (std::size_t i = 0; i < r.count; ++i) {
        const std::int64_t id = r.first_id + static_cast<std::int64_t>(i);
        if (id > limit) return Status();
        out.push_back(r.blocks[i]);
        out.back().id = id;
      }
    }
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
  return Status();
}

// The tagged grid's form of cells: '-' for '0', every other cell as itself.
// Written without branches or aliasing so that it becomes vector code.
void showCells(char* __restrict dst, const char* __restrict src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] == '0' ? '-' : src[i];
}

// Bytes of tagged grid a thread formats at once, and the most such buffers:
// formatting outruns the writes long before, so more would only hold memory.
constexpr std::size_t kWriteBand = std::size_t{1} << 18;
constexpr std::size_t kMaxWriteSlots = 64;
constexpr std::size_t kShowChunk = std::size_t{64} << 10;

class GridRows final : public RowsOf {
 public:
  explicit GridRows(const Grid& g) : g_(g) {}
  const char* row(std::size_t y) const override { return g_.row(y); }

 private:
  const Grid& g_;
};

}  // namespace

// ---- FanOut

SinkWants FanOut::wants() const {
  SinkWants w;
  w.max_blocks = sinks_.empty() ? kNoLimit : 0;
  w.runs_blocks = 0;
  for (const BlockSink* s : sinks_) {
    const SinkWants o = s->wants();
    // The ids are written in place of the runs: only for the one sink of runs.
    w.ids = o.runs ? (w.runs ? nullptr : o.ids) : w.ids;
    w.runs = w.runs || o.runs;
    w.lit = w.lit || o.lit;
    w.max_blocks = std::max(w.max_blocks, o.max_blocks);
    // The ids in the runs: those the sinks that take runs need.
    if (o.runs) w.runs_blocks = std::max(w.runs_blocks, std::min(o.max_blocks, o.runs_blocks));
  }
  if (!w.runs) w.runs_blocks = kNoLimit;
  return w;
}

Status FanOut::begin(std::size_t width, std::int64_t height) {
  try {
    limits_.clear();
    for (const BlockSink* s : sinks_) limits_.push_back(s->wants().max_blocks);
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
  for (BlockSink* s : sinks_) {
    Status st = s->begin(width, height);
    if (!st) return st;
  }
  return Status();
}

Status FanOut::blocks(const RecordRun* records, std::size_t count, ThreadPool& pool) {
  for (std::size_t k = 0; k < sinks_.size(); ++k) {
    Status st = blocksTo(k, records, count, pool);
    if (!st) return st;
  }
  return Status();
}

Status FanOut::blocksTo(std::size_t k, const RecordRun* records, std::size_t count, ThreadPool& pool) {
  if (!recordsUpTo(records, count, limits_[k], cut_)) return noMemory();
  return cut_.empty() ? Status() : sinks_[k]->blocks(cut_.data(), cut_.size(), pool);
}

Status FanOut::adoptBlocks(std::vector<BlockStats>& records, ThreadPool& pool) {
  // The last sink that takes every record may take the storage over.
  std::size_t last = sinks_.size();
  for (std::size_t k = 0; k < sinks_.size(); ++k) {
    if (limits_[k] >= static_cast<std::int64_t>(records.size())) last = k;
  }
  const RecordRun all{records.data(), records.size(), 1};
  for (std::size_t k = 0; k < sinks_.size(); ++k) {
    if (k == last) continue;
    Status st = blocksTo(k, &all, 1, pool);
    if (!st) return st;
  }
  return last < sinks_.size() ? sinks_[last]->adoptBlocks(records, pool) : Status();
}

Status FanOut::runs(std::size_t y, const LabeledRun* runs, std::size_t count, bool same_as_above) {
  for (BlockSink* s : sinks_) {
    Status st = s->runs(y, runs, count, same_as_above);
    if (!st) return st;
  }
  return Status();
}

Status FanOut::end(const LabelSummary& summary) {
  for (BlockSink* s : sinks_) {
    Status st = s->end(summary);
    if (!st) return st;
  }
  return Status();
}

// ---- RecordList

SinkWants RecordList::wants() const {
  SinkWants w;
  w.max_blocks = max_;
  return w;
}

Status RecordList::blocks(const RecordRun* r, std::size_t count, ThreadPool&) {
  return appendRecords(r, count, max_, records);
}

Status RecordList::adoptBlocks(std::vector<BlockStats>& all, ThreadPool& pool) {
  if (!records.empty() || max_ < static_cast<std::int64_t>(all.size())) {
    const RecordRun run{all.data(), all.size(), 1};
    return blocks(&run, 1, pool);
  }
  records.swap(all);
  for (std::size_t k = 0; k < records.size(); ++k) records[k].id = static_cast<std::int64_t>(k) + 1;
  return Status();
}

Status RecordList::end(const LabelSummary& s) {
  summary = s;
  return Status();
}

// ---- TagPainter

namespace {

// Writes n copies of c from p as two stores of kBytes each, one from each
// end (they overlap when n < 2 * kBytes).
template <std::size_t kBytes>
inline void paintEnds(char* p, std::size_t n, char c) {
  char v[kBytes];
  std::memset(v, c, kBytes);
  std::memcpy(p, v, kBytes);
  std::memcpy(p + n - kBytes, v, kBytes);
}

// Writes c over cells x0..x1. Most runs of thin shapes (noise) are a cell
// or two long, far too short for a call: up to 16 cells are two stores of a
// fixed size, and no plain loop (which the compiler would turn into a call).
inline void paintRun(char* row, std::int64_t x0, std::int64_t x1, char c) {
  char* p = row + x0;
  const std::size_t n = static_cast<std::size_t>(x1 - x0 + 1);
  if (n == 1) {
    *p = c;
  } else if (n < 4) {
    paintEnds<2>(p, n, c);
  } else if (n < 8) {
    paintEnds<4>(p, n, c);
  } else if (n <= 16) {
    paintEnds<8>(p, n, c);
  } else {
    std::memset(p, c, n);
  }
}

// True when every cell of row that is not lit equals the cell of above.
// Without branches, so that it becomes vector code.
bool sameBesideLit(const char* __restrict row, const char* __restrict above, std::size_t n) {
  unsigned char differ = 0;
  for (std::size_t i = 0; i < n; ++i) differ |= static_cast<unsigned char>((row[i] != '1') & (row[i] != above[i]));
  return differ == 0;
}

}  // namespace

SinkWants TagPainter::wants() const {
  SinkWants w;
  w.runs = true;
  w.max_blocks = limit();
  return w;
}

Status TagPainter::begin(std::size_t width, std::int64_t) {
  width_ = width;
  return Status();
}

Status TagPainter::blocks(const RecordRun* r, std::size_t count, ThreadPool&) {
  return appendRecords(r, count, limit(), tagged_);
}

Status TagPainter::runs(std::size_t y, const LabeledRun* runs, std::size_t count, bool same_as_above) {
  char* row = rows_.row(y);
  // The runs and ids of the row above, painted just before by this thread:
  // where the cells beside the runs match too, its cells are this row's.
  if (same_as_above && count > 0) {
    const char* above = rows_.row(y - 1);
    if (sameBesideLit(row, above, width_)) {
      std::memcpy(row, above, width_);
      return Status();
    }
  }
  const std::uint32_t last = static_cast<std::uint32_t>(limit());
  for (std::size_t k = 0; k < count; ++k) {
    const LabeledRun& r = runs[k];
    if (r.id == 0) {
      paintRun(row, r.x0, r.x1, '0');
    } else if (r.id <= last) {
      paintRun(row, r.x0, r.x1, tagOf(tags_before_ + r.id));
    }
  }
  return Status();
}

Status TagPainter::end(const LabelSummary& summary) {
  untagged_ = summary.kept > limit();
  for (const BlockStats& b : tagged_) rows_.row(static_cast<std::size_t>(centroidY(b)))[centroidX(b)] = '*';
  return Status();
}

// ---- The tagged grid's text

bool writeTaggedGrid(const RowsOf& rows, std::size_t width, std::size_t height, ByteSink& out, unsigned threads,
                     std::string& error) {
  error.clear();
  const std::uint64_t line = static_cast<std::uint64_t>(width) + 1;
  const std::uint64_t total = line * static_cast<std::uint64_t>(height);
  const std::size_t bands = static_cast<std::size_t>((total + kWriteBand - 1) / kWriteBand);
  bool whole = threads > 1 && bands > 1;
  for (std::size_t y = 0; whole && y < height; ++y) whole = rows.length(y, width) == width;
  if (whole) {
    ThreadPool pool(static_cast<unsigned>(std::min<std::size_t>(threads, bands)));
    const std::size_t slots = std::min<std::size_t>({2 * static_cast<std::size_t>(pool.threads()), kMaxWriteSlots, bands});
    std::vector<std::unique_ptr<char[]>> buffers(slots);
    bool had = true;
    for (auto& b : buffers) {
      b.reset(new (std::nothrow) char[kWriteBand]);
      had = had && b != nullptr;
    }
    if (had) {
      auto bytesOf = [total](std::size_t band) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(kWriteBand, total - band * std::uint64_t{kWriteBand}));
      };
      const Status s = pool.inOrder(
          bands, slots,
          [&](std::size_t band, std::size_t slot) {
            char* dst = buffers[slot].get();
            const std::uint64_t at = band * std::uint64_t{kWriteBand};
            std::size_t left = bytesOf(band);
            std::size_t y = static_cast<std::size_t>(at / line);
            std::size_t x = static_cast<std::size_t>(at % line);
            while (left > 0) {
              if (x < width) {
                const std::size_t n = std::min(width - x, left);
                showCells(dst, rows.row(y) + x, n);
                dst += n;
                left -= n;
                x += n;
              } else {
                *dst++ = '\n';
                --left;
                x = 0;
                ++y;
              }
            }
            return Status();
          },
          [&](std::size_t band, std::size_t slot) {
            return out.writeLarge(buffers[slot].get(), bytesOf(band)) ? Status() : Status::failure(out.error());
          });
      return static_cast<bool>(s);
    }
    // Without the buffers, one row after the other.
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kShowChunk]);
  if (buffer == nullptr) {
    error = "not enough memory for the tagged grid";
    return false;
  }
  for (std::size_t y = 0; y < height; ++y) {
    const char* row = rows.row(y);
    const std::size_t n = std::min(width, rows.length(y, width));
    for (std::size_t at = 0; at < n; at += kShowChunk) {
      const std::size_t m = std::min(kShowChunk, n - at);
      showCells(buffer.get(), row + at, m);
      if (!out.write(buffer.get(), m)) return false;
    }
    if (!out.write("\n", 1)) return false;
  }
  return true;
}

bool writeTaggedGrid(const Grid& grid, ByteSink& out, unsigned threads, std::string& error) {
  return writeTaggedGrid(GridRows(grid), grid.width(), grid.height(), out, threads, error);
}

// ---- LabelMap

// Every block's id: no limit on the records.
SinkWants LabelMap::wants() const {
  SinkWants w;
  w.runs = true;
  w.ids = storage_;  // the caller's storage: the labelling may write it itself
  return w;
}

Status LabelMap::begin(std::size_t width, std::int64_t height) {
  width_ = width;
  if (storage_ != nullptr) return Status();
  const std::size_t h = static_cast<std::size_t>(std::max<std::int64_t>(0, height));
  if (width != 0 && h > std::numeric_limits<std::size_t>::max() / sizeof(std::uint32_t) / width)
    return Status::failure("not enough memory for the labels");
  try {
    own_.assign(width * h, 0);
  } catch (const std::bad_alloc&) {
    return Status::failure("not enough memory for the labels");
  }
  return Status();
}

Status LabelMap::blocks(const RecordRun*, std::size_t, ThreadPool&) { return Status(); }

Status LabelMap::runs(std::size_t y, const LabeledRun* runs, std::size_t count, bool same_as_above) {
  std::uint32_t* row = cells() + y * width_;
  if (same_as_above) {
    std::memcpy(row, row - width_, width_ * sizeof(std::uint32_t));
    return Status();
  }
  std::size_t x = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const LabeledRun& r = runs[k];
    const std::size_t x0 = static_cast<std::size_t>(r.x0), x1 = static_cast<std::size_t>(r.x1);
    std::fill(row + x, row + x0, 0u);
    std::fill(row + x0, row + x1 + 1, r.id);
    x = x1 + 1;
  }
  std::fill(row + x, row + width_, 0u);
  return Status();
}

// ---- TableSink

SinkWants TableSink::wants() const {
  SinkWants w;
  w.lit = json_;
  return w;
}

Status TableSink::begin(std::size_t width, std::int64_t height) {
  info_.width = static_cast<std::int64_t>(width);
  info_.height = height;
  if (json_ || started_) return Status();
  started_ = true;
  return writer_.startPart();
}

Status TableSink::blocks(const RecordRun* records, std::size_t count, ThreadPool& pool) {
  pool_ = &pool;
  if (json_) return appendRecords(records, count, kNoLimit, all_);
  return writer_.addRuns(records, count, pool);
}

Status TableSink::end(const LabelSummary& summary) {
  if (!json_) return Status();
  info_.width = static_cast<std::int64_t>(summary.width);
  info_.height = summary.height;
  info_.lit = summary.lit;
  if (pool_ != nullptr) return writer_.add(info_, all_.data(), all_.size(), *pool_);
  return writer_.add(info_, all_.data(), all_.size());
}

}  // namespace litgrid
