#include "core/chunk_labeler.h"

#include <algorithm>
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

// Rows counted from the chunk's first to the grid's, and the band's blocks
// sorted into inner ones (kept sizes only) and edge ones.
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
  band.edges.clear();
  band.edge_at.clear();
  std::size_t kept = 0;
  std::uint32_t e = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (slot[k + 1] != 0) {
      slot[k + 1] = ++e;
      band.edges.push_back(blocks[k]);
      band.edge_at.push_back(kept);
    } else if (blocks[k].size >= opt_.min_size && blocks[k].size <= opt_.max_size) {
      if (kept != k) blocks[kept] = blocks[k];
      ++kept;
    }
  }
  blocks.resize(kept);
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
    const std::size_t n = std::min<std::size_t>(
        {static_cast<std::size_t>(pool_->threads()), count, std::max<std::size_t>(1, kBandColumns / width_)});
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
    for (std::size_t b = 0; b < n; ++b) joinBand(b);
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

// Joins a band's edge blocks with the open blocks carried from the row above
// it: indices 1 .. m are the carried blocks (in id order), m + 1 .. m + e
// the band's edge blocks (in its scan order), so the smaller index of two is
// always the earlier first cell. Only pairs of a carried block and an edge
// block are joined, so an edge block is either alone or part of a carried
// block's block. What reaches the band's last row is carried on; the inner
// blocks, finished, are handed out between the edge blocks.
void ChunkLabeler::joinBand(std::size_t b) {
  Band& band = bands_[b];
  const std::size_t m = carry_entry_.size() - 1;
  const std::size_t n = band.edges.size();
  if (m + n + 1 >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  const std::uint32_t total = static_cast<std::uint32_t>(m + n);
  const std::uint32_t off = static_cast<std::uint32_t>(m);
  parent_.resize(total + 1);
  for (std::uint32_t k = 0; k <= total; ++k) parent_[k] = k;
  std::uint32_t* const parent = parent_.data();
  if (m > 0) {
    joinEdgeRuns(parent, carry_row_.data(), carry_row_.size(), 0, band.first.data(), band.first.size(), off,
                 opt_.connectivity);
  }
  constexpr std::uint8_t kStaysOpen = 1, kGathered = 2;
  flags_.assign(total + 1, 0);
  std::uint8_t* const flags = flags_.data();
  for (const LabeledRun& r : band.last) flags[findJoined(parent, off + r.id)] |= kStaysOpen;
  auto entry = [this](std::uint64_t e) -> Entry& { return entries_[entries_head_ + (e - entries_base_)]; };
  next_carry_.assign(1, 0);
  carried_id_.assign(total + 1, 0);
  if (m > 0) {
    // The edge blocks of carried blocks into their roots' records, each once.
    for (std::uint32_t g = off + 1; g <= total; ++g) {
      const std::uint32_t r = findJoined(parent, g);
      if (r > m) continue;
      mergeInto(entry(carry_entry_[r]).record, band.edges[g - off - 1]);
      flags[g] |= kGathered;
    }
    for (std::uint32_t g = 1; g <= m; ++g) {
      const std::uint32_t r = findJoined(parent, g);
      Entry& e = entry(carry_entry_[g]);
      if (r != g) {
        mergeInto(entry(carry_entry_[r]).record, e.record);
        e.state = kJoined;
      } else if (flags[g] & kStaysOpen) {
        e.state = kOpen;
        next_carry_.push_back(carry_entry_[g]);
        carried_id_[g] = static_cast<std::uint32_t>(next_carry_.size() - 1);
      } else {
        e.state = kFinished;
      }
    }
    handOut();
  }
  // The band's own blocks in order, inner ones between the edge ones.
  std::size_t pos = 0;
  for (std::uint32_t j = 0; j < n; ++j) {
    emitRange(b, pos, band.edge_at[j]);
    pos = band.edge_at[j];
    const std::uint32_t g = off + 1 + j;
    const std::uint8_t f = flags[g];
    if (f & kGathered) continue;
    const BlockStats& k = band.edges[j];
    if (f & kStaysOpen) {
      next_carry_.push_back(entries_base_ + (entries_.size() - entries_head_));
      carried_id_[g] = static_cast<std::uint32_t>(next_carry_.size() - 1);
      entries_.push_back({k, kOpen, 0, 0, 0});
    } else if (entries_head_ < entries_.size()) {
      entries_.push_back({k, kFinished, 0, 0, 0});
    } else {
      emitOne(k);
    }
  }
  emitRange(b, pos, band.blocks.size());
  carry_row_.resize(band.last.size());
  for (std::size_t k = 0; k < band.last.size(); ++k) {
    const LabeledRun& r = band.last[k];
    carry_row_[k] = {r.x0, r.x1, carried_id_[findJoined(parent, off + r.id)]};
  }
  carry_entry_.swap(next_carry_);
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
