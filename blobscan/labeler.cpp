/*
 * Turns rows of cells into connected blocks by union-find over runs, holding just two rows of runs
 * at a time. addRow extracts the lit runs through a bit mask and links them to the runs above with
 * find and unite; closeRow then finishes the blocks that stopped growing and recycles their
 * labels. Finished records pass through the heap waiting_ into ready_, where takeFinished collects
 * them. With seed ids kept, end resolves seed_map_ in place and replayRow matches the same rows
 * against it, so calls go begin, addRow, end, replayRow, an order phase_ guards. labelRows and
 * labelGrid drive the whole sequence.
 */
#include "blobscan/labeler.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace litgrid {

namespace {

constexpr std::uint32_t kNone = 0xffffffffu;
// Marks a seed whose block was handed out: the low bits then hold its id.
constexpr std::uint32_t kRootFlag = 0x80000000u;
// Keeps seed numbers below 2^31, so a plain entry of seed_map_ can't be mistaken for one that
// carries kRootFlag.
constexpr std::uint64_t kMaxKeptSeeds = kRootFlag - 1;

Status noMemory() { return Status::failure("not enough memory for the labelling"); }

// One bit per cell of the row, set where the cell is lit; bits past width are 0.
void litMask(const char* row, std::size_t width, char lit, std::vector<std::uint64_t>& mask) {
  const std::size_t words = (width + 63) / 64;
  mask.resize(words);
  std::size_t i = 0;
  std::size_t w = 0;
#if defined(__SSE2__)
  const __m128i l = _mm_set1_epi8(lit);
  for (; i + 64 <= width; i += 64, ++w) {
    const auto* p = reinterpret_cast<const __m128i*>(row + i);
    std::uint64_t a = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p), l)));
    std::uint64_t b = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 1), l)));
    std::uint64_t c = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 2), l)));
    std::uint64_t d = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 3), l)));
    mask[w] = a | (b << 16) | (c << 32) | (d << 48);
  }
#endif
  // Takes the tail after the 64-byte steps, or the whole row without SSE2. Cells past width are
  // not read and their bits stay 0, which forEachRun relies on to end a run.
  for (; i < width; i += 64, ++w) {
    std::uint64_t m = 0;
    const std::size_t n = std::min<std::size_t>(64, width - i);
    for (std::size_t k = 0; k < n; ++k) m |= static_cast<std::uint64_t>(row[i + k] == lit) << k;
    mask[w] = m;
  }
}

// Calls emit(x0, x1) for each run of set bits, in order.
template <typename Emit>
void forEachRun(const std::vector<std::uint64_t>& mask, Emit emit) {
  bool in_run = false;
  std::int64_t start = 0;
  for (std::size_t w = 0; w < mask.size(); ++w) {
    std::uint64_t m = mask[w];
    const std::int64_t base = static_cast<std::int64_t>(w) * 64;
    // A run left open by the previous word ends before the first clear bit here. Cells 60 to 70:
    // word 0 sets start = 60, word 1 has z = 7, so 64 + 7 - 1 = 70 is emitted. With z = 0 the run
    // ended on the previous word's last bit.
    if (in_run) {
      const std::uint64_t inv = ~m;
      if (inv == 0) continue;
      const int z = __builtin_ctzll(inv);
      emit(start, base + z - 1);
      in_run = false;
      m &= ~0ull << z;  // z < 64: bits below z are the run's end
    }
    while (m != 0) {
      const int s = __builtin_ctzll(m);
      const std::uint64_t inv = ~m & (~0ull << s);
      // No clear bit above s means the run reaches bit 63 and may go on in the next word. The test
      // also keeps zero away from __builtin_ctzll, whose result is undefined for it.
      if (inv == 0) {
        in_run = true;
        start = base + s;
        break;
      }
      const int e = __builtin_ctzll(inv);
      emit(base + s, base + e - 1);
      m &= ~0ull << e;
    }
  }
  // Reached with a run open only when width is a multiple of 64; otherwise the zero padding bits
  // have already closed it.
  if (in_run) emit(start, static_cast<std::int64_t>(mask.size()) * 64 - 1);
}

// The standard heap functions keep the greatest element in front, so comparing with > puts the
// smallest seed there.
bool heapLater(const std::uint64_t a, const std::uint64_t b) { return a > b; }

}  // namespace

Status Labeler::begin(std::size_t width, const LabelOptions& options, bool keep_seed_ids) {
  release();
  if (options.connectivity != 4 && options.connectivity != 8) {
    phase_ = Phase::kFailed;
    return Status::failure("connectivity must be 4 or 8");
  }
  width_ = width;
  opt_ = options;
  keep_seeds_ = keep_seed_ids;
  phase_ = Phase::kFeeding;
  return Status();
}

void Labeler::release() {
  phase_ = Phase::kIdle;
  y_ = 0;
  seeds_ = 0;
  next_id_ = 0;
  replay_y_ = 0;
  replay_seed_ = 0;
  // Swapping with an empty temporary gives the storage back, where clear() would keep the capacity
  // of the earlier grid.
  std::vector<std::uint64_t>().swap(mask_);
  std::vector<Run>().swap(prev_);
  std::vector<Run>().swap(cur_);
  std::vector<Node>().swap(nodes_);
  std::vector<std::uint32_t>().swap(free_);
  std::vector<std::uint32_t>().swap(dead_);
  std::vector<Waiting>().swap(waiting_);
  std::vector<BlockStats>().swap(ready_);
  std::vector<std::uint32_t>().swap(seed_map_);
  std::vector<LabeledRun>().swap(replay_prev_);
  std::vector<LabeledRun>().swap(replay_cur_);
}

std::uint32_t Labeler::find(std::uint32_t a) {
  while (nodes_[a].parent != a) {
    const std::uint32_t p = nodes_[a].parent;
    nodes_[a].parent = nodes_[p].parent;  // path halving
    a = p;
  }
  return a;
}

// Joins two roots; the one with the earlier first cell stays the root.
std::uint32_t Labeler::unite(std::uint32_t a, std::uint32_t b) {
  // Keeping the earlier seed as root leaves first_x and first_y right without merging them, and
  // makes each merged entry of seed_map_ point to a smaller seed, as end() needs.
  if (nodes_[b].seed < nodes_[a].seed) std::swap(a, b);
  Node& w = nodes_[a];
  Node& l = nodes_[b];
  w.s.size += l.s.size;
  w.s.col_sum += l.s.col_sum;
  w.s.row_sum += l.s.row_sum;
  w.s.xmin = std::min(w.s.xmin, l.s.xmin);
  w.s.xmax = std::max(w.s.xmax, l.s.xmax);
  w.s.ymin = std::min(w.s.ymin, l.s.ymin);
  w.s.ymax = std::max(w.s.ymax, l.s.ymax);
  w.last_row = std::max(w.last_row, l.last_row);
  l.parent = a;
  // The label can't be reused yet: runs of prev_ and cur_ may still name it until closeRow has
  // resolved them.
  dead_.push_back(b);
  if (keep_seeds_) seed_map_[l.seed] = static_cast<std::uint32_t>(w.seed);
  return a;
}

Status Labeler::newLabel(std::int64_t x0, std::int64_t y, std::uint32_t& label) {
  if (keep_seeds_ && seeds_ >= kMaxKeptSeeds)
    return Status::failure("more seeds than the label ids can tell apart");
  if (free_.empty()) {
    if (nodes_.size() >= kNone) return Status::failure("more open blocks than labels");
    free_.push_back(static_cast<std::uint32_t>(nodes_.size()));
    nodes_.emplace_back();
  }
  label = free_.back();
  free_.pop_back();
  Node& n = nodes_[label];
  n.parent = label;
  n.done = false;
  n.last_row = y;
  n.seed = seeds_;
  // Clears what a recycled node held. The size starts at 0 because addRow adds the whole run, the
  // first one included.
  n.s = BlockStats();
  n.s.xmin = x0;
  n.s.xmax = x0;
  n.s.ymin = y;
  n.s.ymax = y;
  n.s.first_x = x0;
  n.s.first_y = y;
  if (keep_seeds_) seed_map_.push_back(static_cast<std::uint32_t>(seeds_));
  ++seeds_;
  return Status();
}

void Labeler::finishRoot(std::uint32_t r) {
  Node& n = nodes_[r];
  // Several runs of the row above can share this root; the flag stops closeRow from queueing the
  // block twice. The record is copied to the heap, so the node can be recycled.
  n.done = true;
  waiting_.push_back({n.seed, n.s});
  std::push_heap(waiting_.begin(), waiting_.end(),
                 [](const Waiting& a, const Waiting& b) { return heapLater(a.seed, b.seed); });
}

// Hands out, in first-cell order, every finished block whose first cell comes
// before that of every open block (below_seed): no block still open can take
// an earlier id.
void Labeler::handOut(std::uint64_t below_seed) {
  auto later = [](const Waiting& a, const Waiting& b) { return heapLater(a.seed, b.seed); };
  while (!waiting_.empty() && waiting_.front().seed < below_seed) {
    std::pop_heap(waiting_.begin(), waiting_.end(), later);
    Waiting& w = waiting_.back();
    std::uint32_t id = 0;
    // A block outside the size limits uses up no id and keeps id 0.
    if (w.s.size >= opt_.min_size && w.s.size <= opt_.max_size) {
      w.s.id = ++next_id_;
      id = static_cast<std::uint32_t>(w.s.id);
      ready_.push_back(w.s);
    }
    // The flag is set even for id 0, since a bare 0 would read as a link to seed 0.
    if (keep_seeds_) seed_map_[w.seed] = kRootFlag | id;
    waiting_.pop_back();
  }
}

// After the runs of row y (in cur_) are linked: points every run at its root,
// finishes the blocks of the row above that reached no run of row y, recycles
// the labels that no run refers to any more and hands out what it can.
Status Labeler::closeRow(std::int64_t y) {
  // Stays at the maximum when the row has no lit cell, which lets every waiting block out. If seed
  // 0 is still open, the minimum is 0 and a finished seed 1 has to wait.
  std::uint64_t open_min = ~0ull;
  for (Run& c : cur_) {
    c.label = find(c.label);
    open_min = std::min(open_min, nodes_[c.label].seed);
  }
  for (const Run& p : prev_) {
    const std::uint32_t r = find(p.label);
    if (!nodes_[r].done && nodes_[r].last_row < y) {
      finishRoot(r);
      dead_.push_back(r);
    }
  }
  // Labels are freed only now, after the runs of cur_ point at their roots and those of prev_ have
  // been looked up for the last time.
  for (std::uint32_t n : dead_) free_.push_back(n);
  dead_.clear();
  handOut(open_min);
  prev_.swap(cur_);
  return Status();
}

Status Labeler::addRow(const char* row) {
  if (phase_ != Phase::kFeeding) return Status::failure("rows fed out of order");
  try {
    const std::int64_t y = y_;
    cur_.clear();
    litMask(row, width_, opt_.lit, mask_);
    forEachRun(mask_, [this](std::int64_t a, std::int64_t b) { cur_.push_back({a, b, kNone}); });
    // Widens the overlap test by one column for diagonals. A run 0..2 above a run 3..5 is passed
    // over with d = 0, but joined with d = 1.
    const std::int64_t d = opt_.connectivity == 8 ? 1 : 0;
    std::size_t j = 0;
    const std::size_t np = prev_.size();
    for (Run& c : cur_) {
      while (j < np && prev_[j].x1 < c.x0 - d) ++j;
      std::uint32_t label = kNone;
      // Scans from j without moving it, because a wide run above may also touch the next run of
      // this row.
      for (std::size_t k = j; k < np && prev_[k].x0 <= c.x1 + d; ++k) {
        const std::uint32_t r = find(prev_[k].label);
        if (label == kNone) {
          label = r;
        } else if (r != label) {
          label = unite(label, r);
        }
      }
      if (label == kNone) {
        Status s = newLabel(c.x0, y, label);
        if (!s) {
          phase_ = Phase::kFailed;
          return s;
        }
      }
      // Taken only after newLabel, which may grow nodes_ and so move its elements.
      Node& n = nodes_[label];
      const std::uint64_t len = static_cast<std::uint64_t>(c.x1 - c.x0 + 1);
      n.s.size += static_cast<std::int64_t>(len);
      // The sum of the columns x0..x1; one of the two factors is even.
      const std::uint64_t ends = static_cast<std::uint64_t>(c.x0 + c.x1);
      // Halving the even factor first keeps the division exact: columns 2..5 give 4 / 2 * 7 = 14,
      // columns 2..4 give 6 / 2 * 3 = 9.
      n.s.col_sum += (len % 2 == 0) ? len / 2 * ends : ends / 2 * len;
      n.s.row_sum += static_cast<std::uint64_t>(y) * len;
      if (c.x0 < n.s.xmin) n.s.xmin = c.x0;
      if (c.x1 > n.s.xmax) n.s.xmax = c.x1;
      n.s.ymax = y;
      // Tells closeRow that the block reached this row and is still open.
      n.last_row = y;
      c.label = label;
    }
    closeRow(y);
    ++y_;
  } catch (const std::bad_alloc&) {
    // The row may be half linked at this point, so the labeller refuses further rows until begin
    // is called.
    phase_ = Phase::kFailed;
    return noMemory();
  }
  return Status();
}

Status Labeler::end() {
  if (phase_ != Phase::kFeeding) return Status::failure("end of a grid that is not being fed");
  try {
    // An empty row below the last one makes closeRow finish every block that is still open.
    cur_.clear();
    closeRow(y_);
    handOut(~0ull);
    if (keep_seeds_) {
      // A seed points at an earlier seed or holds its block's id: resolving in
      // seed order turns every entry into the id.
      for (std::size_t s = 0; s < seed_map_.size(); ++s) {
        const std::uint32_t v = seed_map_[s];
        // With entries {flag|1, 0, flag|2}, seed 1 follows its link to seed 0, already resolved to
        // 1, and the map becomes {1, 1, 2}.
        seed_map_[s] = (v & kRootFlag) ? (v & ~kRootFlag) : seed_map_[v];
      }
    }
    std::vector<Run>().swap(prev_);
    std::vector<Run>().swap(cur_);
    std::vector<Node>().swap(nodes_);
    std::vector<std::uint32_t>().swap(free_);
    phase_ = Phase::kEnded;
  } catch (const std::bad_alloc&) {
    phase_ = Phase::kFailed;
    return noMemory();
  }
  return Status();
}

void Labeler::takeFinished(std::vector<BlockStats>& out) {
  if (out.empty()) {
    // Hands over the whole buffer without copying the records.
    out.swap(ready_);
  } else {
    out.insert(out.end(), ready_.begin(), ready_.end());
  }
  ready_.clear();
}

Status Labeler::replayRow(const char* row, const std::vector<LabeledRun>*& runs) {
  runs = nullptr;
  if (phase_ != Phase::kEnded || !keep_seeds_ || replay_y_ >= y_)
    return Status::failure("rows replayed out of order");
  try {
    replay_cur_.clear();
    litMask(row, width_, opt_.lit, mask_);
    forEachRun(mask_, [this](std::int64_t a, std::int64_t b) { replay_cur_.push_back({a, b, 0}); });
    const std::int64_t d = opt_.connectivity == 8 ? 1 : 0;
    std::size_t j = 0;
    const std::size_t np = replay_prev_.size();
    for (LabeledRun& c : replay_cur_) {
      while (j < np && replay_prev_[j].x1 < c.x0 - d) ++j;
      // One touching run is enough: all the runs touching c belong to one block, and seed_map_
      // already holds final ids, so nothing needs uniting.
      if (j < np && replay_prev_[j].x0 <= c.x1 + d) {
        c.id = replay_prev_[j].id;  // touches a run above: the same block
      } else {
        // A seed, met in the same order as in the first pass.
        if (replay_seed_ >= seed_map_.size()) return Status::failure("rows replayed differ from the rows fed");
        c.id = seed_map_[replay_seed_++];
      }
    }
    // The row just labelled becomes both the result and the row above for the next call.
    replay_prev_.swap(replay_cur_);
    ++replay_y_;
    runs = &replay_prev_;
  } catch (const std::bad_alloc&) {
    phase_ = Phase::kFailed;
    return noMemory();
  }
  return Status();
}

void Labeler::restartReplay() {
  replay_y_ = 0;
  replay_seed_ = 0;
  // Without this, row 0 would be matched against the last row replayed and could skip seeds,
  // shifting the ids that follow.
  replay_prev_.clear();
}

Status labelRows(const char* const* rows, std::size_t height, std::size_t width,
                 const LabelOptions& options, std::vector<BlockStats>& out, std::uint32_t* labels) {
  Labeler l;
  Status s = l.begin(width, options, labels != nullptr);
  for (std::size_t y = 0; s && y < height; ++y) s = l.addRow(rows[y]);
  if (s) s = l.end();
  if (!s) return s;
  // The caller's records are replaced only once the whole labelling has succeeded.
  out.clear();
  l.takeFinished(out);
  if (labels == nullptr) return s;
  for (std::size_t y = 0; y < height; ++y) {
    const std::vector<LabeledRun>* runs = nullptr;
    s = l.replayRow(rows[y], runs);
    if (!s) return s;
    std::uint32_t* lab = labels + y * width;
    std::size_t x = 0;
    for (const LabeledRun& r : *runs) {
      const auto x0 = static_cast<std::size_t>(r.x0);
      const auto x1 = static_cast<std::size_t>(r.x1);
      // Gaps are zeroed explicitly, so labels may arrive uninitialised. With width 8 and a run
      // 2..4, cells 0 and 1 are cleared here, and 5 to 7 after the loop.
      if (x0 > x) std::memset(lab + x, 0, (x0 - x) * sizeof *lab);
      std::fill(lab + x0, lab + x1 + 1, r.id);
      x = x1 + 1;
    }
    if (x < width) std::memset(lab + x, 0, (width - x) * sizeof *lab);
  }
  return s;
}

Status labelGrid(const Grid& grid, const LabelOptions& options, std::vector<BlockStats>& out,
                 std::uint32_t* labels) {
  try {
    // Gathers row pointers only; the cells stay in the grid, which labelRows reads a second time
    // when labels are wanted.
    std::vector<const char*> rows(grid.height());
    for (std::size_t y = 0; y < grid.height(); ++y) rows[y] = grid.row(y);
    return labelRows(rows.data(), rows.size(), grid.width(), options, out, labels);
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
}

}  // namespace litgrid
