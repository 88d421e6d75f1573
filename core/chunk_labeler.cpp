#include "core/chunk_labeler.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <new>

#include "common/threads.h"

namespace litgrid {

namespace {

Status noMemory() { return Status::failure("not enough memory for the labelling"); }

}  // namespace

Status ChunkLabeler::begin(std::size_t width, const LabelOptions& options, ThreadPool& pool) {
  phase_ = Phase::kIdle;
  if (options.connectivity != 4 && options.connectivity != 8) return fail(Status::failure("connectivity must be 4 or 8"));
  width_ = width;
  opt_ = options;
  pool_ = &pool;
  y_ = 0;
  next_id_ = 0;
  last_rows_ = last_records_ = 0;
  edge_bound_ = false;
  repeating_ = false;
  edge_row_runs_ = 0;
  entries_head_ = 0;
  entries_base_ = 0;
  std::vector<Band>().swap(bands_);
  std::vector<LabeledRun>().swap(carry_row_);
  std::vector<std::uint64_t>().swap(carry_entry_);
  std::vector<Entry>().swap(entries_);
  kept_.clear();
  ready_.clear();
  pieces_.clear();
  held_.clear();
  held_base_ = 0;
  try {
    carry_entry_.push_back(0);
  } catch (const std::bad_alloc&) {
    return fail(noMemory());
  }
  phase_ = Phase::kFeeding;
  return Status();
}

// Rows counted from the chunk's first to the grid's, and the band's edge
// blocks found.
void ChunkLabeler::split(Band& band, std::int64_t dy) const {
  std::vector<BlockStats>& blocks = band.blocks;
  for (BlockStats& k : blocks) {
    k.ymin += dy;
    k.ymax += dy;
    k.first_y += dy;
    k.row_sum += static_cast<std::uint64_t>(dy) * static_cast<std::uint64_t>(k.size);
  }
  const std::size_t n = blocks.size();
  std::vector<std::uint32_t>& slot = band.slot;
  slot.assign(n + 1, 0);
  for (const LabeledRun& r : band.first) slot[r.id] = 1;
  for (const LabeledRun& r : band.last) slot[r.id] = 1;
  band.edge_at.clear();
  std::uint32_t e = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (slot[k + 1] != 0) {
      slot[k + 1] = ++e;
      band.edge_at.push_back(k);
    }
  }
  for (LabeledRun& r : band.first) r.id = slot[r.id];
  for (LabeledRun& r : band.last) r.id = slot[r.id];
}

Status ChunkLabeler::addRows(const char* const* rows, std::size_t count) {
  if (phase_ != Phase::kFeeding) return Status::failure("rows fed out of order");
  try {
    keepFinished();
    trimHeld();
    if (count == 0) return Status();
    if (width_ == 0) {
      y_ += static_cast<std::int64_t>(count);
      return Status();
    }
    // Each band's labeller holds a few hundred bytes a column while it runs
    // (and its thread's heap keeps them): on wide rows, fewer bands.
    std::size_t n = std::min<std::size_t>(
        {static_cast<std::size_t>(pool_->threads()), count, std::max<std::size_t>(1, kBandColumns / width_)});
    // When most blocks of the last chunk's bands touched their edge rows (a
    // comb's teeth), a band's work was mostly its edges, the same for a thin
    // band as for a thick one: bands of kEdgeBandRows rows at least.
    if (edge_bound_ && count >= 2 * kEdgeBandRows) n = std::min(n, count / kEdgeBandRows);
    // When nearly every row of the last chunk repeated the row above and the
    // bands' edge rows would hold more runs than a band's cells warrant (a
    // run for fewer than kCellsPerEdgeRun cells: the teeth of a comb), one
    // labeller passes the rows at the cost of comparing masks, and bands
    // would only add edges to link and join: one band. Few runs at the
    // edges (a few large blocks) keep the bands, which share the masks'
    // making.
    if (repeating_ && 2 * edge_row_runs_ * kCellsPerEdgeRun * n > std::uint64_t{count} * width_) n = 1;
    if (bands_.size() < n) bands_.resize(n);
    for (std::size_t b = 0; b < n; ++b) {
      bands_[b].y0 = count * b / n;
      bands_[b].y1 = count * (b + 1) / n;
    }
    const std::int64_t base = y_;
    Status ran = pool_->parallelFor(n, [&](std::size_t b, unsigned) {
      Band& band = bands_[b];
      if (!band.labeler) band.labeler.reset(new (std::nothrow) Labeler());
      if (!band.labeler) return band.status = noMemory();
      band.status = labelBandEdges(rows + band.y0, band.y1 - band.y0, width_, opt_, band.blocks,
                                   band.first, band.last, *band.labeler);
      if (band.status) split(band, base + static_cast<std::int64_t>(band.y0));
      return band.status;
    });
    if (!ran) return fail(ran);
    last_rows_ = count;
    last_records_ = 0;
    std::size_t edges = 0;
    for (std::size_t b = 0; b < n; ++b) {
      last_records_ += bands_[b].blocks.size();
      edges += bands_[b].edge_at.size();
    }
    edge_bound_ = 2 * edges > last_records_;
    std::int64_t repeated = 0;
    for (std::size_t b = 0; b < n; ++b) repeated += bands_[b].labeler->rowsRepeated();
    std::uint64_t edge_runs = 0;
    for (std::size_t b = 0; b < n; ++b) edge_runs += bands_[b].first.size() + bands_[b].last.size();
    repeating_ = static_cast<std::uint64_t>(repeated) * kRepeatingShare > (kRepeatingShare - 1) * count;
    edge_row_runs_ = edge_runs / (2 * n);
    joinChunk(n);
    holdRanges();
    y_ += static_cast<std::int64_t>(count);
  } catch (const std::bad_alloc&) {
    return fail(noMemory());
  }
  return Status();
}

// A band's inner blocks [from, to), finished and of kept sizes: handed out
// where they are, or copied to wait behind an earlier open block.
void ChunkLabeler::emitRange(std::size_t b, std::size_t from, std::size_t to) {
  if (from == to) return;
  if (entries_head_ < entries_.size()) {
    // Referred to where it is while its chunk lasts (holdRanges).
    entries_.push_back({BlockStats(), kRange, static_cast<std::ptrdiff_t>(b), from, to - from});
    return;
  }
  emitPiece(static_cast<std::ptrdiff_t>(b), from, to - from);
}

void ChunkLabeler::emitPiece(std::ptrdiff_t band, std::size_t from, std::size_t count) {
  if (next_id_ >= opt_.max_blocks) return;
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(count), opt_.max_blocks - next_id_));
  pieces_.push_back({band, from, n, next_id_ + 1});
  next_id_ += static_cast<std::int64_t>(n);
}

// The ranges still waiting once a chunk is joined: copied, as the chunk's
// bands are used again.
void ChunkLabeler::holdRanges() {
  for (std::size_t h = entries_head_; h < entries_.size(); ++h) {
    Entry& e = entries_[h];
    if (e.state != kRange || e.band < 0) continue;
    const BlockStats* from = bands_[static_cast<std::size_t>(e.band)].blocks.data() + e.from;
    e.band = kHeld;
    e.from = held_base_ + held_.size();
    held_.insert(held_.end(), from, from + e.count);
  }
}

// A finished block whose turn has come: an id if its size is kept.
void ChunkLabeler::emitOne(const BlockStats& b) {
  if (b.size < opt_.min_size || b.size > opt_.max_size || next_id_ >= opt_.max_blocks) return;
  ready_.push_back(b);
  ready_.back().id = ++next_id_;
  if (!pieces_.empty() && pieces_.back().band == kReady) {
    ++pieces_.back().count;
  } else {
    pieces_.push_back({kReady, ready_.size() - 1, 1, next_id_});
  }
}

// The union-find shared by the bands' tasks of a join: a root is an index
// whose parent is itself, and a root is only ever linked under a smaller
// index (compare-and-swap), so that every parent is smaller than its child
// and each block's root, whatever the order of the links, is its smallest
// index: its earliest piece. Halving a path stores an ancestor, which any
// other task's store is too.
namespace {

using SharedParent = std::atomic<std::uint32_t>;

std::uint32_t findShared(SharedParent* parent, std::uint32_t a) {
  for (;;) {
    const std::uint32_t p = parent[a].load(std::memory_order_acquire);
    if (p == a) return a;
    const std::uint32_t g = parent[p].load(std::memory_order_acquire);
    if (g == p) return p;
    parent[a].store(g, std::memory_order_release);
    a = g;
  }
}

void uniteShared(SharedParent* parent, std::uint32_t a, std::uint32_t b) {
  for (;;) {
    a = findShared(parent, a);
    b = findShared(parent, b);
    if (a == b) return;
    if (a < b) std::swap(a, b);
    std::uint32_t expected = a;
    if (parent[a].compare_exchange_strong(expected, b, std::memory_order_acq_rel)) return;
  }
}

// joinEdgeRuns on the shared union-find.
void uniteEdgeRuns(SharedParent* parent, const LabeledRun* above, std::size_t na, std::uint32_t above_offset,
                   const LabeledRun* below, std::size_t nb, std::uint32_t below_offset, int connectivity) {
  const std::int64_t reach = connectivity == 8 ? 1 : 0;
  std::size_t i = 0;
  std::uint32_t last_a = 0, last_b = 0;
  for (std::size_t k = 0; k < nb; ++k) {
    const LabeledRun& c = below[k];
    while (i < na && above[i].x1 < c.x0 - reach) ++i;
    const std::uint32_t v = below_offset + c.id;
    for (std::size_t j = i; j < na && above[j].x0 <= c.x1 + reach; ++j) {
      const std::uint32_t u = above_offset + above[j].id;
      if (u == last_a && v == last_b) continue;  // the pair just joined
      uniteShared(parent, u, v);
      last_a = u;
      last_b = v;
    }
  }
}

}  // namespace

// Joins the chunk's n bands with each other and with the open blocks
// carried from the row above the chunk: indices 1 .. m are the carried
// blocks (in id order), then each band's edge blocks (in its scan order), so
// that the smaller index of two is always the earlier first cell. On the
// pool, each band joins its first row with the row above it, then finds its
// edge blocks' roots and gathers its pieces of each earlier root into one
// record, then merges into each root of its own the records that later
// bands gathered for it and places its finished blocks in order. Only the
// hand-out is left to the caller: the carried blocks (the open blocks of a
// row), then each band's blocks as runs of its storage, a run broken at each
// block that stays open. What reaches the chunk's last row is carried on.
void ChunkLabeler::joinChunk(std::size_t n) {
  const std::size_t m = carry_entry_.size() - 1;
  std::size_t total = m;
  for (std::size_t b = 0; b < n; ++b) {
    if (total + bands_[b].edge_at.size() + 1 >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    bands_[b].offset = static_cast<std::uint32_t>(total);
    total += bands_[b].edge_at.size();
  }
  if (parent_size_ < total + 1) {
    parent_.reset(new SharedParent[total + 1]);
    parent_size_ = total + 1;
  }
  SharedParent* const parent = parent_.get();
  for (std::size_t k = 0; k <= total; ++k) parent[k].store(static_cast<std::uint32_t>(k), std::memory_order_relaxed);
  open_.assign(total + 1, 0);
  if (carried_id_.size() < total + 1) carried_id_.resize(total + 1);
  // A small join is done on the caller's thread, band after band: the
  // same steps, without waking the pool three times.
  std::size_t work = carry_row_.size();
  for (std::size_t b = 0; b < n; ++b) work += bands_[b].edge_at.size() + bands_[b].first.size() + bands_[b].last.size();
  const bool here = n == 1 || work < join_on_threads_;
  auto run = [&](const std::function<void(std::size_t)>& task, std::size_t tasks) {
    if (here) {
      for (std::size_t b = 0; b < tasks; ++b) task(b);
      return;
    }
    Status s = pool_->parallelFor(tasks, [&](std::size_t b, unsigned) {
      task(b);
      return Status();
    });
    if (!s) throw std::bad_alloc();  // the tasks fail only for lack of memory
  };
  run([&](std::size_t b) { uniteAcross(b); }, n);
  // Every index's root in place: a parent is smaller than its child, so a
  // walk up from the first index finds each parent's root already there.
  for (std::size_t k = 1; k <= total; ++k) {
    const std::uint32_t p = parent[k].load(std::memory_order_relaxed);
    parent[k].store(parent[p].load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  run([&](std::size_t b) { findRoots(b, n); }, n);
  auto entry = [this](std::uint64_t e) -> Entry& { return entries_[entries_head_ + (e - entries_base_)]; };
  run(
      [&](std::size_t b) {
        if (b < n) {
          gatherInto(b, n);
          place(bands_[b]);
          return;
        }
        // What the bands gathered for carried roots: the smallest roots of
        // their lists, in the first bands (a block reaches a band through
        // all those above it).
        for (std::size_t a = 0; a < n; ++a) {
          const Band& band = bands_[a];
          std::size_t k = 0;
          for (; k < band.foreign.size() && (band.foreign[k] >> 32) <= m; ++k) {
            mergeInto(entry(carry_entry_[band.foreign[k] >> 32]).record,
                      band.partials[static_cast<std::uint32_t>(band.foreign[k])]);
          }
          if (k == 0) break;
        }
      },
      m > 0 ? n + 1 : n);

  next_carry_.assign(1, 0);
  if (m > 0) {
    for (std::uint32_t g = 1; g <= m; ++g) {
      const std::uint32_t r = parent[g].load(std::memory_order_relaxed);
      Entry& e = entry(carry_entry_[g]);
      if (r != g) {
        mergeInto(entry(carry_entry_[r]).record, e.record);
        e.state = kJoined;
      } else if (open_[g] != 0) {
        e.state = kOpen;
        next_carry_.push_back(carry_entry_[g]);
        carried_id_[g] = static_cast<std::uint32_t>(next_carry_.size() - 1);
      } else {
        e.state = kFinished;
      }
    }
    handOut();
  }
  for (std::size_t b = 0; b < n; ++b) {
    Band& band = bands_[b];
    std::size_t pos = band.start;
    for (const Open& o : band.opens) {
      emitRange(b, pos, o.at);
      pos = o.at + 1;
      next_carry_.push_back(entries_base_ + (entries_.size() - entries_head_));
      carried_id_[band.offset + 1 + o.edge] = static_cast<std::uint32_t>(next_carry_.size() - 1);
      entries_.push_back({band.blocks[o.at], kOpen, 0, 0, 0});
    }
    emitRange(b, pos, band.blocks.size());
  }
  const Band& last = bands_[n - 1];
  carry_row_.resize(last.last.size());
  for (std::size_t k = 0; k < last.last.size(); ++k) {
    const LabeledRun& r = last.last[k];
    carry_row_[k] = {r.x0, r.x1, carried_id_[last.slot[r.id - 1]]};
  }
  carry_entry_.swap(next_carry_);
}

// Band b's first row joined with the row above it: the last row of band
// b - 1, or for the first band the carried row.
void ChunkLabeler::uniteAcross(std::size_t b) {
  Band& band = bands_[b];
  SharedParent* const parent = parent_.get();
  if (b == 0) {
    if (!carry_row_.empty()) {
      uniteEdgeRuns(parent, carry_row_.data(), carry_row_.size(), 0, band.first.data(), band.first.size(),
                    band.offset, opt_.connectivity);
    }
    return;
  }
  const Band& above = bands_[b - 1];
  uniteEdgeRuns(parent, above.last.data(), above.last.size(), above.offset, band.first.data(), band.first.size(),
                band.offset, opt_.connectivity);
}

// Each edge block's root into band.slot, its record merged into its root's
// when that is the band's own; one record per earlier root gathering the
// band's pieces of it (in band.partials, listed in band.foreign);
// the last band marks the roots that reach the chunk's last row.
void ChunkLabeler::findRoots(std::size_t b, std::size_t n) {
  Band& band = bands_[b];
  SharedParent* const parent = parent_.get();
  const std::size_t e = band.edge_at.size();
  band.slot.resize(e);
  band.foreign.clear();
  for (std::size_t j = 0; j < e; ++j) {
    const std::uint32_t r = parent[band.offset + 1 + j].load(std::memory_order_relaxed);
    band.slot[j] = r;
    if (r <= band.offset) {
      band.foreign.push_back(std::uint64_t{r} << 32 | j);
    } else if (r != band.offset + 1 + j) {
      mergeInto(band.edge(r - band.offset - 1), band.edge(j));  // an earlier root of the band's own
    }
  }
  // In scan order the roots mostly come in order already.
  if (!std::is_sorted(band.foreign.begin(), band.foreign.end())) std::sort(band.foreign.begin(), band.foreign.end());
  band.partials.clear();
  std::size_t kept = 0;
  for (std::size_t k = 0; k < band.foreign.size(); ++k) {
    const std::uint64_t f = band.foreign[k];
    const BlockStats& piece = band.edge(static_cast<std::uint32_t>(f));
    if (kept > 0 && (band.foreign[kept - 1] >> 32) == (f >> 32)) {
      mergeInto(band.partials.back(), piece);
    } else {
      band.foreign[kept++] = (f >> 32) << 32 | band.partials.size();
      band.partials.push_back(piece);
    }
  }
  band.foreign.resize(kept);
  if (b + 1 == n) {
    for (const LabeledRun& r : band.last) open_[band.slot[r.id - 1]] = 1;
  }
}

// Into each root of band b the records later bands gathered for it (a
// block reaches a band through every band above it, so the first band with
// none ends the search). Their partials are read, never their blocks, which
// their own tasks move meanwhile (place).
void ChunkLabeler::gatherInto(std::size_t b, std::size_t n) {
  Band& band = bands_[b];
  const std::uint64_t lo = std::uint64_t{band.offset + 1} << 32;
  const std::uint64_t hi = std::uint64_t{band.offset + 1 + band.edge_at.size()} << 32;
  for (std::size_t later = b + 1; later < n; ++later) {
    const Band& l = bands_[later];
    auto k = std::lower_bound(l.foreign.begin(), l.foreign.end(), lo);
    if (k == l.foreign.end() || *k >= hi) break;
    for (; k != l.foreign.end() && *k < hi; ++k) {
      mergeInto(band.edge((*k >> 32) - band.offset - 1), l.partials[static_cast<std::uint32_t>(*k)]);
    }
  }
}

// The band's finished blocks of kept sizes and the blocks that stay open
// (listed), in scan order, moved to the end of its storage from band.start
// on (from the end, so that the blocks after the last one left out stay
// where they are: those left out are mostly the pieces of blocks from
// above, in the band's first row).
void ChunkLabeler::place(Band& band) {
  std::vector<BlockStats>& blocks = band.blocks;
  auto sized = [this](const BlockStats& k) { return k.size >= opt_.min_size && k.size <= opt_.max_size; };
  band.opens.clear();
  std::size_t to = blocks.size();
  std::size_t j = band.edge_at.size();
  for (std::size_t k = blocks.size(); k-- > 0;) {
    bool keep;
    if (j > 0 && band.edge_at[j - 1] == k) {
      --j;
      const std::uint32_t g = band.offset + 1 + static_cast<std::uint32_t>(j);
      if (band.slot[j] != g) {
        keep = false;  // a piece of an earlier root's block
      } else if (open_[g] != 0) {
        band.opens.push_back({to - 1, static_cast<std::uint32_t>(j)});  // kept in place, not handed out
        keep = true;
      } else {
        keep = sized(blocks[k]);
      }
    } else {
      keep = sized(blocks[k]);
    }
    if (keep && --to != k) blocks[to] = blocks[k];
  }
  band.start = to;
  std::reverse(band.opens.begin(), band.opens.end());
}

// Hands out, in id order, the waiting records before the first open one.
void ChunkLabeler::handOut() {
  const std::size_t size = entries_.size();
  std::size_t h = entries_head_;
  for (; h < size; ++h) {
    const Entry& e = entries_[h];
    if (e.state == kOpen) break;
    if (e.state == kFinished) emitOne(e.record);
    if (e.state == kRange) emitPiece(e.band, e.from, e.count);
  }
  entries_base_ += h - entries_head_;
  entries_head_ = h;
  if (entries_head_ == entries_.size()) {
    entries_.clear();
    entries_head_ = 0;
  } else if (entries_head_ > 4096 && entries_head_ > entries_.size() / 2) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_head_));
    entries_head_ = 0;
  }
}

Status ChunkLabeler::end() {
  if (phase_ != Phase::kFeeding) return Status::failure("end of a grid that is not being fed");
  try {
    keepFinished();
    for (std::size_t h = entries_head_; h < entries_.size(); ++h) {
      if (entries_[h].state == kOpen) entries_[h].state = kFinished;
    }
    handOut();
    carry_entry_.assign(1, 0);
    std::vector<LabeledRun>().swap(carry_row_);
    phase_ = Phase::kEnded;
  } catch (const std::bad_alloc&) {
    return fail(noMemory());
  }
  return Status();
}

const std::vector<RecordRun>& ChunkLabeler::finishedRuns() {
  runs_.clear();
  if (!kept_.empty()) runs_.push_back({kept_.data(), kept_.size(), kept_.front().id});
  for (const Piece& p : pieces_) {
    const BlockStats* from = p.band == kReady  ? ready_.data() + p.begin
                             : p.band == kHeld ? held_.data() + (p.begin - held_base_)
                                               : bands_[static_cast<std::size_t>(p.band)].blocks.data() + p.begin;
    runs_.push_back({from, p.count, p.first_id});
  }
  return runs_;
}

void ChunkLabeler::dropFinished() {
  kept_.clear();
  ready_.clear();
  pieces_.clear();
  runs_.clear();
}

// Forgets the held records that no waiting range refers to any more (those
// before the first that one does: ranges wait in order).
void ChunkLabeler::trimHeld() {
  std::size_t keep_from = held_base_ + held_.size();
  for (std::size_t h = entries_head_; h < entries_.size(); ++h) {
    if (entries_[h].state == kRange && entries_[h].band == kHeld) {
      keep_from = entries_[h].from;
      break;
    }
  }
  const std::size_t drop = keep_from - held_base_;
  if (drop == held_.size()) {
    held_.clear();
    held_base_ = keep_from;
  } else if (drop > 4096 && drop > held_.size() / 2) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
    held_base_ = keep_from;
  }
}

// Records not taken before the bands' storage is used again: copied.
void ChunkLabeler::keepFinished() {
  if (pieces_.empty()) return;
  for (const RecordRun& r : finishedRuns()) {
    if (r.blocks == kept_.data()) continue;
    for (std::size_t k = 0; k < r.count; ++k) {
      kept_.push_back(r.blocks[k]);
      kept_.back().id = r.first_id + static_cast<std::int64_t>(k);
    }
  }
  ready_.clear();
  pieces_.clear();
  runs_.clear();
}

Status ChunkLabeler::takeFinished(std::vector<BlockStats>& out) {
  try {
    for (const RecordRun& r : finishedRuns()) {
      for (std::size_t k = 0; k < r.count; ++k) {
        out.push_back(r.blocks[k]);
        out.back().id = r.first_id + static_cast<std::int64_t>(k);
      }
    }
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
  dropFinished();
  return Status();
}

}  // namespace litgrid
