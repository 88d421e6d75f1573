#include "core/labeler.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/threads.h"

// The linking loop is kept out of its caller, whose values would otherwise
// crowd the loop's registers.
#if defined(__GNUC__)
#define LITGRID_NOINLINE __attribute__((noinline))
#else
#define LITGRID_NOINLINE
#endif

namespace litgrid {

namespace {

constexpr std::uint32_t kNone = 0xffffffffu;
// Marks a seed whose block was handed out: the low bits then hold its id.
constexpr std::uint32_t kRootFlag = 0x80000000u;
constexpr std::uint64_t kMaxKeptSeeds = kRootFlag - 1;
constexpr std::uint32_t kNoSlot = 0xffffffffu;
// The window's entry of a seed whose block is open and has it as its root.
constexpr std::uint32_t kOpen = 0xfffffffeu;
// A slot of the ring of parked records is its counter's low bits; the window
// keeps the counter up to kRingCounter, which the ring's size divides.
constexpr std::uint64_t kRingCounter = 0x7fffffffu;
// Run::hit: a run of the next row touches the run; one continues its stack.
constexpr std::uint32_t kTouched = 1;
constexpr std::uint32_t kContinued = 2;
// The columns of the run that ends the runs above in the linking.
constexpr std::int64_t kFarColumn = std::numeric_limits<std::int64_t>::max() / 2;
// Seeds of finished blocks that the streaming window may hold before they
// are walked past and dropped from its front.
constexpr std::size_t kWindowSlack = 4096;

// The most bands of rows that labelGrid and labelRows label at once.
constexpr std::size_t kMaxBands = 256;
// labelAndReplayRows: bands per thread.
constexpr std::int64_t kReplayBandsPerThread = 2;
// A band's labeller keeps a few hundred bytes a column until its rows are
// replayed, and its edge rows are joined: bands of this many rows at least,
// so that what they keep stays below the grid's own bytes.
constexpr std::size_t kReplayBandRows = 256;
// Labelling that may stop early: its first wave, of one band a thread, has
// bands as thin as this many a thread would be, and no thinner than this
// many rows.
constexpr std::int64_t kSettlingBandsPerThread = 8;
constexpr std::size_t kMinReplayBandRows = 32;

Status noMemory() { return Status::failure("not enough memory for the labelling"); }

// One bit per cell of the row, set where the cell is lit; bits past width are
// 0. Returns the number of runs of lit cells in the row, so that the arrays of
// runs grow with the runs a row holds, not with its width.
std::size_t litMask(const char* row, std::size_t width, char lit, std::vector<std::uint64_t>& mask) {
  const std::size_t words = (width + 63) / 64;
  mask.resize(words);
  std::size_t i = 0;
  std::size_t w = 0;
  std::size_t runs = 0;
  std::uint64_t carry = 0;  // the last bit of the word before
#if defined(__SSE2__)
  const __m128i l = _mm_set1_epi8(lit);
  for (; i + 64 <= width; i += 64, ++w) {
    const auto* p = reinterpret_cast<const __m128i*>(row + i);
    std::uint64_t a = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p), l)));
    std::uint64_t b = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 1), l)));
    std::uint64_t c = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 2), l)));
    std::uint64_t d = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 3), l)));
    const std::uint64_t m = a | (b << 16) | (c << 32) | (d << 48);
    mask[w] = m;
    runs += static_cast<std::size_t>(__builtin_popcountll(m & ~((m << 1) | carry)));
    carry = m >> 63;
  }
#endif
  for (; i < width; i += 64, ++w) {
    std::uint64_t m = 0;
    const std::size_t n = std::min<std::size_t>(64, width - i);
    for (std::size_t k = 0; k < n; ++k) m |= static_cast<std::uint64_t>(row[i + k] == lit) << k;
    mask[w] = m;
    runs += static_cast<std::size_t>(__builtin_popcountll(m & ~((m << 1) | carry)));
    carry = m >> 63;
  }
  return runs;
}

// Makes v at least n long, growing it by half again at least, so that a
// row with more runs than any before costs its runs, amortized.
template <typename T>
void atLeast(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(std::max(n, v.size() + v.size() / 2));
}

// Writes v into labels[from, to). A short span is written as eight slots at
// once, so up to eight slots from `from` on may be written, never at or past
// limit: a row's spans are written left to right, and each write starts where
// the last one's span ended, so what spills past a span is written over next.
inline void fillLabels(std::uint32_t* labels, std::int64_t from, std::int64_t to, std::int64_t limit,
                       std::uint32_t v) {
#if defined(__SSE2__)
  if (to - from <= 8 && from + 8 <= limit) {
    const __m128i x = _mm_set1_epi32(static_cast<int>(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(labels + from), x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(labels + from + 4), x);
    return;
  }
#else
  (void)limit;
#endif
  for (; from < to; ++from) labels[from] = v;
}

}  // namespace

Status Labeler::begin(std::size_t width, const LabelOptions& options, bool keep_seed_ids) {
  release(true);
  if (options.connectivity != 4 && options.connectivity != 8) {
    phase_ = Phase::kFailed;
    return Status::failure("connectivity must be 4 or 8");
  }
  if (width > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max() / 4)) {
    phase_ = Phase::kFailed;
    return Status::failure("rows too wide to label");
  }
  width_ = width;
  opt_ = options;
  keep_seeds_ = keep_seed_ids;
  seed_bound_ = std::numeric_limits<std::uint64_t>::max();
  seed_rows_ = std::numeric_limits<std::int64_t>::max();
  try {
    if (keep_seeds_) seed_map_.push_back(0);
  } catch (const std::bad_alloc&) {
    phase_ = Phase::kFailed;
    return noMemory();
  }
  phase_ = Phase::kFeeding;
  return Status();
}

void Labeler::release(bool keep_storage) {
  // Emptied, and freed unless kept.
  auto drop = [keep_storage](auto& v) {
    v.clear();
    if (!keep_storage) v.shrink_to_fit();
  };
  phase_ = Phase::kIdle;
  y_ = 0;
  repeats_ = 0;
  seeds_ = 0;
  next_id_ = 0;
  replay_y_ = 0;
  replay_seed_ = 0;
  n_prev_ = 0;
  shared_lo_ = shared_hi_ = 0;
  window_head_ = 0;
  window_base_ = 0;
  waiting_ = 0;
  drop(mask_);
  drop(prev_mask_);
  drop(prev_);
  drop(cur_);
  drop(tally_);
  drop(origin_);
  drop(free_);
  drop(freed_in_row_);
  drop(ended_);
  drop(went_on_);
  n_went_on_ = 0;
  ymax_deferred_ = false;
  drop(window_);
  drop(parked_);
  drop(parked_free_);
  ring_head_ = ring_tail_ = 0;
  drop(parked_seeds_);
  stale_seeds_ = 0;
  whole_ = false;
  band_mode_ = false;
  ending_ = false;
  keep_storage_ = false;
  inner_limit_ = std::numeric_limits<std::uint64_t>::max();
  inner_kept_ = inner_past_ = 0;
  ready_.clear();
  drop(seed_map_);
  replay_n_prev_ = 0;
  drop(replay_prev_);
  drop(replay_cur_);
}

// The runs of a row's mask from the bits where a run starts and where one
// ends: two chains of "lowest set bit", each one instruction long. Written
// straight into the caller's kind of run; of a Run only what the linking reads
// before it writes it, the columns and the hit flags.
inline void startRun(Labeler::Run& r, std::int64_t x0) {
  r.x0 = x0;
  r.hit = 0;
}
inline void startRun(LabeledRun& r, std::int64_t x0) { r = {x0, 0, 0}; }

template <typename R>
std::size_t Labeler::runsOfMask(R* out, const std::uint64_t* mask, std::int64_t m0, std::int64_t m1) const {
  if (m1 < m0) return 0;
  std::size_t ns = 0, ne = 0;
  const std::size_t w0 = static_cast<std::size_t>(m0 / 64), w1 = static_cast<std::size_t>(m1 / 64);
  const std::uint64_t first = ~0ull << (m0 % 64);
  const std::uint64_t last = m1 % 64 == 63 ? ~0ull : (1ull << (m1 % 64 + 1)) - 1;
  std::uint64_t carry = 0;  // the last bit of the word before
  for (std::size_t w = w0; w <= w1; ++w) {
    std::uint64_t m = mask[w];
    if (w == w0) m &= first;
    if (w == w1) m &= last;
    // Bit 0 of the next word is within the columns when there is one.
    const std::uint64_t next = w < w1 ? (mask[w + 1] & 1) : 0;
    std::uint64_t starts = m & ~((m << 1) | carry);
    std::uint64_t ends = m & ~((m >> 1) | (next << 63));
    carry = m >> 63;
    const std::int64_t base = static_cast<std::int64_t>(w) * 64;
    while (starts != 0) {
      startRun(out[ns++], base + __builtin_ctzll(starts));
      starts &= starts - 1;
    }
    while (ends != 0) {
      out[ne++].x1 = base + __builtin_ctzll(ends);
      ends &= ends - 1;
    }
  }
  return ns;
}

// The runs of the row above (prev, np of them, left to right) that are runs
// of this row too, as the words of the masks around them are the same: those
// before k and those from e on. A run above whose neighbour cells lie in
// words that did not change, and are unlit there, is a run of this row; no run
// of this row between them touches it, even at 8-connectivity, since those
// neighbours are unlit in this row too.
template <typename R>
void sharedRuns(const std::vector<std::uint64_t>& now, const std::vector<std::uint64_t>& above, const R* prev,
                std::size_t np, std::size_t& k, std::size_t& e) {
  const std::size_t nw = now.size();
  std::size_t wf = 0;
  while (wf < nw && now[wf] == above[wf]) ++wf;
  std::size_t wl = nw;
  while (wl > wf && now[wl - 1] == above[wl - 1]) --wl;
  // Words wf to wl - 1 differ.
  const std::int64_t before = static_cast<std::int64_t>(wf) * 64 - 2;  // the last x1 of a shared run
  const std::int64_t after = static_cast<std::int64_t>(wl) * 64 + 1;   // the first x0 of one
  k = static_cast<std::size_t>(std::partition_point(prev, prev + np, [before](const R& r) { return r.x1 <= before; }) - prev);
  e = static_cast<std::size_t>(std::partition_point(prev + k, prev + np, [after](const R& r) { return r.x0 < after; }) - prev);
}

// Joins two roots; the one with the earlier first cell stays the root.
std::uint32_t Labeler::unite(std::uint32_t a, std::uint32_t b) {
  if (origin_[b].seed < origin_[a].seed) std::swap(a, b);
  LabelTally& w = tally_[a];
  const LabelTally& l = tally_[b];
  w.size += l.size;
  w.col_sum2 += l.col_sum2;
  w.row_sum += l.row_sum;
  w.xmin = std::min(w.xmin, l.xmin);
  w.xmax = std::max(w.xmax, l.xmax);
  w.ymax = std::max(w.ymax, l.ymax);
  origin_[a].ymin = std::min(origin_[a].ymin, origin_[b].ymin);
  tally_[b].parent = a;
  freed_in_row_.push_back(b);
  merged_ = true;
  windowEntry(origin_[b].seed) = kNoSlot;  // no longer a root
  if (keptSeed(origin_[b].seed)) seed_map_[origin_[b].seed + 1] = static_cast<std::uint32_t>(origin_[a].seed + 1);
  return a;
}

// newLabel's rare part: no label free (one more is made), or no seed left.
LITGRID_NOINLINE bool Labeler::moreLabels() {
  if (keep_seeds_ && seeds_ >= kMaxKeptSeeds) {
    failure_ = Status::failure("more seeds than the label ids can tell apart");
    return false;
  }
  if (free_.empty()) {
    if (tally_.size() >= kNone - 1) {
      failure_ = Status::failure("more open blocks than labels");
      return false;
    }
    free_.push_back(static_cast<std::uint32_t>(tally_.size()));
    tally_.emplace_back();
    origin_.emplace_back();
  }
  return true;
}

inline std::uint32_t Labeler::newLabel(std::int64_t x0, std::int64_t y) {
  if ((free_.empty() || (keep_seeds_ && seeds_ >= kMaxKeptSeeds)) && !moreLabels()) return kNone;
  const std::uint32_t label = free_.back();
  free_.pop_back();
  LabelTally& h = tally_[label];
  h.parent = label;
  h.label_value = static_cast<std::uint32_t>(seeds_ + 1);  // below 2^31 when it is used
  h.size = 0;
  h.col_sum2 = 0;
  h.row_sum = 0;
  h.xmin = x0;
  h.xmax = x0;
  h.ymax = y;
  LabelOrigin& c = origin_[label];
  c.seed = seeds_;
  c.ymin = y;
  c.first_x = x0;
  c.first_y = y;
  if (keptSeed(seeds_)) seed_map_.push_back(static_cast<std::uint32_t>(seeds_ + 1));
  window_.push_back(kOpen);
  ++seeds_;
  return label;
}

// The record of root r, its id and colour left as they are.
inline void Labeler::recordOf(std::uint32_t r, BlockStats& b) const {
  const LabelTally& h = tally_[r];
  const LabelOrigin& c = origin_[r];
  b.size = h.size;
  b.xmin = h.xmin;
  b.xmax = h.xmax;
  b.ymin = c.ymin;
  b.ymax = h.ymax;
  b.first_x = c.first_x;
  b.first_y = c.first_y;
  b.col_sum = h.col_sum2 / 2;
  b.row_sum = h.row_sum;
}

// A whole grid's kept block, root r: its record appended in finish order;
// its id field holds its seed until it is numbered (numberWhole), so that a
// record moved there can be found.
inline void Labeler::parkWhole(std::uint32_t r) {
  const std::uint64_t seed = origin_[r].seed;
  if (parked_.size() >= kOpen) throw std::bad_alloc();
  window_[seed] = static_cast<std::uint32_t>(parked_.size());
  // Built in registers and stored once: not cleared in place first.
  BlockStats b;
  recordOf(r, b);
  b.id = static_cast<std::int64_t>(seed);
  parked_.push_back(b);
}

void Labeler::finishRoot(std::uint32_t r) {
  const LabelTally& h = tally_[r];
  LabelOrigin& c = origin_[r];

  windowEntry(c.seed) = kNoSlot;  // until it is parked
  // A band's inner block (reaching neither its first row nor its last, the
  // rows of blocks still open at end()) is whole: the sizes apply, and past
  // inner_limit_ kept ones it is only counted. Edge blocks are pieces, kept
  // whatever their size for the join.
  const bool inner = band_mode_ && !ending_ && c.ymin > 0;
  if ((!band_mode_ || inner) && (h.size < opt_.min_size || h.size > opt_.max_size)) return dropRoot(c.seed);
  if (inner && inner_limit_ != std::numeric_limits<std::uint64_t>::max()) {
    // The first inner_limit_ in seed order keep their records; blocks finish
    // out of seed order, so the seeds of those kept so far are a max-heap,
    // and an earlier seed takes the slot of the latest one. That one has a
    // later seed than this block, open until now, so it is not numbered yet.
    auto less = [](std::uint64_t a, std::uint64_t b) { return a < b; };
    if (inner_kept_ < inner_limit_) {
      ++inner_kept_;
      parked_seeds_.push_back(c.seed);
      std::push_heap(parked_seeds_.begin(), parked_seeds_.end(), less);
    } else {
      ++inner_past_;
      std::uint64_t past = c.seed;
      if (inner_limit_ > 0 && c.seed < parked_seeds_.front()) {
        std::pop_heap(parked_seeds_.begin(), parked_seeds_.end(), less);
        past = parked_seeds_.back();
        parked_seeds_.back() = c.seed;
        std::push_heap(parked_seeds_.begin(), parked_seeds_.end(), less);
        const std::uint32_t slot = window_[past];
        window_[past] = kNoSlot;
        window_[c.seed] = slot;
        recordOf(r, parked_[slot]);
        parked_[slot].id = static_cast<std::int64_t>(c.seed);
      }
      if (keptSeed(past)) seed_map_[past + 1] = kRootFlag | kIdPastLimit;
      return;
    }
  }
  if (whole_) return parkWhole(r);
  if (opt_.max_blocks != std::numeric_limits<std::int64_t>::max()) {
    // Every block handed out and every parked one with an earlier seed takes
    // an id before this one: beyond max_blocks of them, it is dropped.
    const std::uint64_t room = static_cast<std::uint64_t>(std::max<std::int64_t>(0, opt_.max_blocks - next_id_));
    auto less = [](std::uint64_t a, std::uint64_t b) { return a < b; };
    if (parked_seeds_.size() - stale_seeds_ >= room) {
      if (room == 0 || c.seed > parked_seeds_.front()) return dropRoot(c.seed);
      // This block takes the place of the latest parked one.
      std::pop_heap(parked_seeds_.begin(), parked_seeds_.end(), less);
      const std::uint64_t latest = parked_seeds_.back();
      parked_seeds_.pop_back();
      std::uint32_t& entry = window_[window_head_ + (latest - window_base_)];
      parked_free_.push_back(entry);
      entry = kNoSlot;
      --waiting_;
      dropRoot(latest);
    }
    parked_seeds_.push_back(c.seed);
    std::push_heap(parked_seeds_.begin(), parked_seeds_.end(), less);
  }
  std::uint32_t slot;
  if (opt_.max_blocks == std::numeric_limits<std::int64_t>::max()) {
    // Slots in finish order, round a ring: records are written one after the
    // other, and handed out nearly so, since finish order is near seed order.
    if (ring_tail_ - ring_head_ == parked_.size()) growRing();
    const std::uint64_t at = ring_tail_++;
    recordOf(r, parked_[at & (parked_.size() - 1)]);
    window_[window_head_ + (c.seed - window_base_)] = static_cast<std::uint32_t>(at & kRingCounter);
    ++waiting_;
    return;
  }
  BlockStats b;
  recordOf(r, b);
  if (parked_free_.empty()) {
    if (parked_.size() >= kOpen) throw std::bad_alloc();
    slot = static_cast<std::uint32_t>(parked_.size());
    parked_.push_back(b);
  } else {
    slot = parked_free_.back();
    parked_free_.pop_back();
    parked_[slot] = b;
  }
  window_[window_head_ + (c.seed - window_base_)] = slot;
  ++waiting_;
}

// The ring of parked records, full, twice as large: each record in use goes
// to the slot of its counter there, so that the window's entries stay valid.
void Labeler::growRing() {
  const std::size_t cap = parked_.size();
  const std::size_t grown = cap == 0 ? 64 : 2 * cap;
  if (grown > kRingCounter) throw std::bad_alloc();
  std::vector<BlockStats> ring(grown);
  for (std::uint64_t at = ring_head_; at < ring_tail_; ++at) ring[at & (grown - 1)] = parked_[at & (cap - 1)];
  parked_.swap(ring);
}

// Hands out, in first-cell order, every finished block whose first cell comes
// before that of every open block (the first seed of the window still open):
// no block still open can take an earlier id. Seeds before it belong to
// finished blocks or were merged into earlier seeds, so the window is walked
// once.
void Labeler::handOut() {
  while (window_head_ < window_.size() && window_[window_head_] != kOpen) {
    const std::uint32_t slot = window_[window_head_];
    if (slot != kNoSlot) {
      // Parked records are of kept sizes, and within max_blocks.
      const bool ring = opt_.max_blocks == std::numeric_limits<std::int64_t>::max();
      BlockStats& b = parked_[ring ? slot & (parked_.size() - 1) : slot];
      b.id = ++next_id_;
      ready_.push_back(b);
      if (keptSeed(window_base_)) seed_map_[window_base_ + 1] = kRootFlag | static_cast<std::uint32_t>(b.id);
      if (ring) {
        b.size = 0;  // free: kept records have cells
      } else {
        parked_free_.push_back(slot);
      }
      --waiting_;
      if (!parked_seeds_.empty()) ++stale_seeds_;  // left in the heap, below every live one
    }
    ++window_head_;
    ++window_base_;
  }
  const std::size_t mask = parked_.size() - 1;
  while (ring_head_ < ring_tail_ && parked_[ring_head_ & mask].size == 0) ++ring_head_;
  if (stale_seeds_ > 64 && stale_seeds_ > parked_seeds_.size() / 2) {
    const std::uint64_t base = window_base_;
    parked_seeds_.erase(std::remove_if(parked_seeds_.begin(), parked_seeds_.end(),
                                       [base](std::uint64_t v) { return v < base; }),
                        parked_seeds_.end());
    std::make_heap(parked_seeds_.begin(), parked_seeds_.end());
    stale_seeds_ = 0;
  }
  if (window_head_ > kWindowSlack && window_head_ > window_.size() / 2) {
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(window_head_));
    window_head_ = 0;
  }
}

// Adds the cells of the stack of r, rows r.y0 to y - 1, to its block, whose
// root is returned; the block reached row y - 1.
inline std::uint32_t Labeler::endStack(const Run& r, std::int64_t y) {
  const std::uint32_t root = find(r.label);
  LabelTally& h = tally_[root];
  h.ymax = std::max(h.ymax, y - 1);  // a stack that went on did not say so row by row
  const std::uint64_t len = static_cast<std::uint64_t>(r.x1 - r.x0 + 1);
  const std::uint64_t rows = static_cast<std::uint64_t>(y - r.y0);
  h.size += static_cast<std::int64_t>(len * rows);
  h.col_sum2 += static_cast<std::uint64_t>(r.x0 + r.x1) * len * rows;
  // The rows y0 .. y - 1 sum to (y0 + y - 1) * rows / 2; one factor is even.
  const std::uint64_t ends = static_cast<std::uint64_t>(r.y0 + y - 1);
  h.row_sum += len * ((rows % 2 == 0) ? rows / 2 * ends : ends / 2 * rows);
  return root;
}

// After the runs of row y (row, n_row of them) are linked to the runs above
// (above, n_above; those that were linked): finishes the blocks of the row
// above that reached no run of row y, recycles the labels that no run refers
// to any more and hands out what it can. Row y's runs are then the runs above
// the next row, in prev_: in place already, or else in cur_.
void Labeler::closeRow(std::int64_t y, bool merged, const Run* above, std::size_t n_above, Run* row,
                       std::size_t n_row, bool in_place) {
  if (merged) {
    // Some runs point at labels merged away in this row, which are recycled now.
    for (std::size_t i = 0; i < n_row; ++i) row[i].label = find(row[i].label);
  }
  // When every run above goes on in this row, no stack ended and no block did.
  const std::size_t n_prev = all_continued_ ? 0 : n_above;
  all_continued_ = false;
  // Every stack that ends adds its cells; the blocks of runs that no run of
  // row y touched may have ended, once all their stacks are added.
  std::uint32_t* const ended = ended_.data();
  std::size_t n_ended = 0;
  for (std::size_t i = 0; i < n_prev; ++i) {
    const Run& p = above[i];
    if (p.hit & kContinued) continue;
    ended[n_ended] = endStack(p, y);
    n_ended += p.hit == 0;
  }
  if (n_ended != 0) {
    // A block whose run above reached no run below may go on through a stack
    // that went on, which did not update its last row: told now, and only
    // now that it matters.
    for (std::size_t i = 0; i < n_went_on_; ++i) tally_[find(row[went_on_[i]].label)].ymax = y;
    // So do the runs shared with the row above, which were not linked.
    for (std::size_t i = 0; i < shared_lo_; ++i) tally_[find(row[i].label)].ymax = y;
    for (std::size_t i = shared_hi_; i < n_row; ++i) tally_[find(row[i].label)].ymax = y;
  }
  // Rows where blocks may end come in spells (noise) or are rare (shapes):
  // the next row tells its stacks' blocks at once after one of the first kind.
  ymax_deferred_ = n_ended == 0;
  for (std::size_t i = 0; i < n_ended; ++i) {
    const std::uint32_t r = ended[i];
    // A root met again is told apart by the last row set on finishing it,
    // so that a root that goes on never reads its LabelOrigin line here.
    if (tally_[r].ymax < y) {
      if (whole_ && !band_mode_) {
        // A whole grid's block, the most common kind: kept by its size alone.
        const std::int64_t size = tally_[r].size;
        if (size >= opt_.min_size && size <= opt_.max_size) {
          parkWhole(r);
        } else {
          window_[origin_[r].seed] = kNoSlot;
          dropRoot(origin_[r].seed);
        }
      } else {
        finishRoot(r);
      }
      tally_[r].ymax = y;
      freed_in_row_.push_back(r);
    }
  }
  for (std::uint32_t n : freed_in_row_) free_.push_back(n);
  freed_in_row_.clear();
  if (whole_) {
    if (parked_.size() > static_cast<std::size_t>(next_id_)) numberWhole();
  } else if (waiting_ != 0 || window_.size() - window_head_ > kWindowSlack) {
    // Also with nothing waiting (a size filter that drops every block): the
    // seeds of finished blocks are forgotten, not kept to the end.
    handOut();
  }
  if (!in_place) prev_.swap(cur_);
  n_prev_ = n_row;
}

// Links runs of row y_ (runs, nc of them, in columns x_begin to x_end - 1)
// to the runs above that they may touch (above, na, and then a run past
// every column), gathers their statistics
// and, with kLabels, writes their columns' provisional labels. Runs that go on
// are noted by their place in the row, went_on_base + their index. The
// connectivity and the labels are template arguments so that the loop holds
// few values and keeps them all in registers.
template <int kReach, bool kLabels>
LITGRID_NOINLINE bool Labeler::linkRow(Run* above, std::size_t na, Run* runs, std::size_t nc, std::uint32_t* labels,
                      const std::uint32_t* labels_above, std::int64_t x_begin, std::int64_t x_end,
                      std::size_t went_on_base) {
  const std::int64_t y = y_;
  Run* p = above;  // above[na] is a run past every column
  Run* const c_begin = runs;
  Run* c = c_begin;
  Run* const c_end = c + nc;
  LabelTally* tally = tally_.data();
  std::uint32_t* const went_on = went_on_.data();
  const bool ymax_deferred = ymax_deferred_;
  std::size_t n_went_on = 0;
  std::int64_t written = x_begin;  // labels written so far in this row
  // With the labels of the row above: cells from copy_from to written, which
  // are those of stacks that went on and the gaps between them, are copied
  // from there in one go (copy_from < 0: none). Gaps count only between
  // neighbouring runs above, so that they are unlit in both rows.
  std::int64_t copy_from = -1;
  const Run* copy_last = nullptr;  // the run above of the last stack copied
  const std::int64_t width = static_cast<std::int64_t>(width_);
  auto flush = [&] {
    if (copy_from >= 0) {
      std::memcpy(labels + copy_from, labels_above + copy_from,
                  static_cast<std::size_t>(written - copy_from) * sizeof *labels);
      copy_from = -1;
    }
  };
  for (; c != c_end; ++c) {
    const std::int64_t x0 = c->x0, x1 = c->x1;
    while (p->x1 < x0 - kReach) ++p;
    std::uint32_t label;
    if (((p->x0 ^ x0) | (p->x1 ^ x1)) == 0) {
      // The same columns as a run above, which then touches no other run of
      // this row, nor this run any other run above: the stack goes on, and
      // its block reached this row, which closeRow tells it if it needs to
      // (ymax_deferred) or which it is told now.
      p->hit = kTouched | kContinued;
      label = p->label;
      c->label = label;
      c->y0 = p->y0;
      if (ymax_deferred) {
        went_on[n_went_on++] = static_cast<std::uint32_t>(went_on_base + static_cast<std::size_t>(c - c_begin));
      } else {
        std::uint32_t r = label;
        while (tally[r].parent != r) r = tally[r].parent;
        tally[r].ymax = y;
      }
      if (kLabels) {
        if (labels_above != nullptr) {
          if (copy_from < 0 || p != copy_last + 1) {
            flush();
            fillLabels(labels, written, x0, width, 0);
            copy_from = x0;
          }
          copy_last = p;
          written = x1 + 1;
        } else {
          fillLabels(labels, written, x0, width, 0);
          fillLabels(labels, x0, x1 + 1, width, tally[label].label_value);
          written = x1 + 1;
        }
      }
      ++p;
      continue;
    }
    if (kLabels) flush();
    if (p->x0 <= x1 + kReach) {
      // Touches a run above: its block, joined with any further ones.
      Run* k = p;
      k->hit = kTouched;
      label = k->label;
      while (tally[label].parent != label) {
        const std::uint32_t q = tally[label].parent;
        tally[label].parent = tally[q].parent;  // path halving
        label = q;
      }
      // Neighbouring runs above mostly carry the same label (labels are
      // roots after a row with a merge): that one is joined already.
      for (std::uint32_t last = k->label; (++k)->x0 <= x1 + kReach;) {
        k->hit = kTouched;
        std::uint32_t r = k->label;
        if (r == last) continue;
        last = r;
        while (tally[r].parent != r) {
          const std::uint32_t q = tally[r].parent;
          tally[r].parent = tally[q].parent;  // path halving
          r = q;
        }
        if (r != label) label = unite(label, r);
      }
    } else {
      label = newLabel(x0, y);
      if (label == kNone) return false;
      tally = tally_.data();
    }
    // A new stack: its columns now, its cells when it ends.
    LabelTally& h = tally[label];
    h.xmin = std::min(h.xmin, x0);
    h.xmax = std::max(h.xmax, x1);
    h.ymax = y;
    c->label = label;
    c->y0 = y;
    if (kLabels) {
      fillLabels(labels, written, x0, width, 0);
      fillLabels(labels, x0, x1 + 1, width, h.label_value);
      written = x1 + 1;
    }
  }
  if (kLabels) {
    flush();
    fillLabels(labels, written, x_end, width, 0);
  }
  n_went_on_ = n_went_on;
  all_continued_ = n_went_on == na;
  return true;
}

// The runs above again: every stack goes on, which tells no block anything
// (see closeRow); only the labels are written.
void Labeler::repeatRow(std::uint32_t* labels, const std::uint32_t* labels_above) {
  LabelTally* tally = tally_.data();
  if (labels == nullptr) return;
  if (labels_above != nullptr) {
    // The same labels: a merge since only renamed a block, which the ids undo.
    std::memcpy(labels, labels_above, width_ * sizeof *labels);
    return;
  }
  const std::int64_t width = static_cast<std::int64_t>(width_);
  std::int64_t written = 0;
  for (std::size_t i = 0; i < n_prev_; ++i) {
    const Run& p = prev_[i];
    fillLabels(labels, written, p.x0, width, 0);
    fillLabels(labels, p.x0, p.x1 + 1, width, tally[p.label].label_value);
    written = p.x1 + 1;
  }
  fillLabels(labels, written, width, width, 0);
}

Status Labeler::addRow(const char* row, std::uint32_t* labels, const std::uint32_t* labels_above) {
  if (phase_ != Phase::kFeeding) return Status::failure("rows fed out of order");
  if (labels != nullptr && !keep_seeds_) {
    phase_ = Phase::kFailed;
    return Status::failure("labels of cells need the seeds kept");
  }
  try {
    const std::size_t n_runs = litMask(row, width_, opt_.lit, mask_);
    // cur_ holds at times the runs of two rows (the runs above between the
    // shared ones, a run past every column, then this row's), and the arrays
    // swap: both are sized for the runs of this row and the row above and
    // one more, as they come.
    atLeast(prev_, n_prev_ + n_runs + 1);
    atLeast(cur_, n_prev_ + n_runs + 1);
    atLeast(ended_, n_prev_ + 1);
    atLeast(went_on_, n_prev_ + 1);
    if (y_ > 0 && mask_ == prev_mask_) {
      // The lit cells of the row above again: every stack goes on and no
      // block begins, joins or ends; the runs above are this row's runs.
      repeatRow(labels, labels_above);
      ++y_;
      ++repeats_;
      return Status();
    }
    // Runs of the row above that are runs of this row too (the words of the
    // masks around them are the same) are stacks that go on: they keep their
    // place, their labels and, with the labels above, their cells' labels.
    // Only the runs between them are found and linked.
    Run* const prev = prev_.data();
    const std::size_t np = n_prev_;
    std::size_t k = 0, e = np;
    if (np != 0) sharedRuns(mask_, prev_mask_, prev, np, k, e);
    const bool in_place = k > 0 || e < np;
    const std::int64_t width = static_cast<std::int64_t>(width_);
    const std::int64_t m0 = k > 0 ? prev[k - 1].x1 + 1 : 0;
    const std::int64_t m1 = e < np ? prev[e].x0 - 1 : width - 1;
    // In place: the runs above between the shared ones, then this row's
    // runs there, in cur_; else the runs above in prev_ and this row's in cur_.
    Run* const above = in_place ? cur_.data() : prev;
    const std::size_t na = e - k;
    if (in_place) std::copy(prev + k, prev + e, above);
    // A run past every column ends the runs above, so that the linking never
    // asks whether there is one more.
    above[na] = Run{kFarColumn, kFarColumn, 0, 0, 0};
    Run* const mid = in_place ? above + na + 1 : cur_.data();
    const std::size_t nc = runsOfMask(mid, mask_.data(), m0, m1);
    mask_.swap(prev_mask_);
    if (labels != nullptr && in_place) {
      if (labels_above != nullptr) {
        std::memcpy(labels, labels_above, static_cast<std::size_t>(m0) * sizeof *labels);
      } else {
        std::int64_t written = 0;
        for (std::size_t i = 0; i < k; ++i) {
          fillLabels(labels, written, prev[i].x0, width, 0);
          fillLabels(labels, prev[i].x0, prev[i].x1 + 1, width, tally_[prev[i].label].label_value);
          written = prev[i].x1 + 1;
        }
        fillLabels(labels, written, m0, width, 0);
      }
    }
    merged_ = false;
    const bool eight = opt_.connectivity == 8;
    const bool ok = labels != nullptr
                        ? (eight ? linkRow<1, true>(above, na, mid, nc, labels, labels_above, m0, m1 + 1, k)
                                 : linkRow<0, true>(above, na, mid, nc, labels, labels_above, m0, m1 + 1, k))
                        : (eight ? linkRow<1, false>(above, na, mid, nc, nullptr, nullptr, m0, m1 + 1, k)
                                 : linkRow<0, false>(above, na, mid, nc, nullptr, nullptr, m0, m1 + 1, k));
    if (!ok) {
      phase_ = Phase::kFailed;
      return failure_;
    }
    if (labels != nullptr && in_place) {
      // After the runs between, whose last short write may reach past m1.
      if (labels_above != nullptr) {
        std::memcpy(labels + m1 + 1, labels_above + m1 + 1, static_cast<std::size_t>(width - m1 - 1) * sizeof *labels);
      } else {
        std::int64_t written = m1 + 1;
        for (std::size_t i = e; i < np; ++i) {
          fillLabels(labels, written, prev[i].x0, width, 0);
          fillLabels(labels, prev[i].x0, prev[i].x1 + 1, width, tally_[prev[i].label].label_value);
          written = prev[i].x1 + 1;
        }
        fillLabels(labels, written, width, width, 0);
      }
    }
    std::size_t n_row = nc;
    if (in_place) {
      std::memmove(prev + k + nc, prev + e, (np - e) * sizeof *prev);
      std::copy(mid, mid + nc, prev + k);
      n_row = k + nc + (np - e);
    }
    shared_lo_ = k;
    shared_hi_ = k + nc;
    closeRow(y_, merged_, above, na, in_place ? prev : mid, n_row, in_place);
    ++y_;
  } catch (const std::bad_alloc&) {
    phase_ = Phase::kFailed;
    return noMemory();
  }
  return Status();
}

Status Labeler::end() {
  if (phase_ != Phase::kFeeding) return Status::failure("end of a grid that is not being fed");
  try {
    // Every stack ends here.
    atLeast(ended_, n_prev_ + 1);
    ending_ = true;
    n_went_on_ = 0;
    shared_lo_ = shared_hi_ = 0;
    closeRow(y_, false, prev_.data(), n_prev_, cur_.data(), 0, false);
    if (whole_) {
      // closeRow numbered every record, as no block is open any more.
      ready_.swap(parked_);
    } else {
      handOut();
    }
    if (keep_seeds_) {
      // An entry points at an earlier one or holds its block's id: resolving
      // in order turns every entry into the id.
      for (std::size_t s = 1; s < seed_map_.size(); ++s) {
        const std::uint32_t v = seed_map_[s];
        seed_map_[s] = (v & kRootFlag) ? (v & ~kRootFlag) : seed_map_[v];
      }
    }
    // Freed, unless the labeller labels band after band: then kept for the
    // next one, so that its storage stays where it is, whatever thread runs it.
    auto drop = [this](auto& v) {
      v.clear();
      if (!keep_storage_) v.shrink_to_fit();
    };
    drop(prev_);
    drop(cur_);
    drop(tally_);
    drop(origin_);
    drop(free_);
    drop(ended_);
    drop(went_on_);
    drop(window_);
    drop(parked_);
    drop(parked_free_);
    phase_ = Phase::kEnded;
  } catch (const std::bad_alloc&) {
    phase_ = Phase::kFailed;
    return noMemory();
  }
  return Status();
}

namespace {
// a and b exchanged word by word, in registers: a swap through a record on
// the stack reads its last bytes across two stores, which stalls.
inline void swapRecords(BlockStats& a, BlockStats& b) {
  static_assert(sizeof(BlockStats) % 8 == 0 && std::is_trivially_copyable<BlockStats>::value,
                "records are moved as words");
  constexpr std::size_t kWords = sizeof(BlockStats) / 8;
  std::uint64_t x[kWords], y[kWords];
  std::memcpy(x, &a, sizeof a);
  std::memcpy(y, &b, sizeof b);
  std::memcpy(&a, y, sizeof a);
  std::memcpy(&b, x, sizeof b);
}
}  // namespace

// The kept records of a whole grid, parked in finish order, numbered in seed
// order (the order of first cells) and moved in place to their ids' slots, as
// far as no open block has an earlier first cell (the window walked once, as
// in handOut). Called after each row with new records, it moves them while
// they are still in cache; finish order is near seed order, so the record
// displaced goes to a slot close by.
void Labeler::numberWhole() {
  BlockStats* const b = parked_.data();
  std::uint32_t* const at = window_.data();
  const std::size_t n = window_.size();
  std::size_t s = window_head_;
  std::uint32_t next = static_cast<std::uint32_t>(next_id_);
  // The slots of the records a few seeds on are read ahead: finished late
  // behind an open block, they are often out of cache by now.
  constexpr std::size_t kAhead = 32;
  for (; s < n && at[s] != kOpen; ++s) {
    if (s + kAhead < n && at[s + kAhead] < kOpen) {
      const char* ahead = reinterpret_cast<const char*>(b + at[s + kAhead]);
      __builtin_prefetch(ahead, 1);
      __builtin_prefetch(ahead + sizeof(BlockStats) - 1, 1);
    }
    const std::uint32_t j = at[s];
    if (j == kNoSlot) continue;
    if (j != next) {
      // The record in slot next has a later seed: it goes to slot j.
      swapRecords(b[next], b[j]);
      at[static_cast<std::size_t>(b[j].id)] = j;
    }
    b[next].id = static_cast<std::int64_t>(next) + 1;
    ++next;
    if (keptSeed(s)) seed_map_[s + 1] = kRootFlag | next;
  }
  window_head_ = s;
  window_base_ = s;
  next_id_ = next;
}

Status Labeler::takeFinished(std::vector<BlockStats>& out) {
  try {
    if (out.empty() && out.capacity() < ready_.capacity()) {
      out.swap(ready_);
    } else {
      out.insert(out.end(), ready_.begin(), ready_.end());
    }
  } catch (const std::bad_alloc&) {
    return noMemory();  // the records stay here for another try
  }
  ready_.clear();
  return Status();
}

void Labeler::keepNoMoreSeeds() {
  if (phase_ != Phase::kFeeding || !keep_seeds_ || seed_rows_ < y_) return;
  seed_bound_ = seeds_;
  seed_rows_ = y_;
}

bool Labeler::labelsAreIds() const {
  if (phase_ != Phase::kEnded || !keep_seeds_ || seed_rows_ < y_) return false;
  for (std::size_t i = 0; i < seed_map_.size(); ++i) {
    if (seed_map_[i] != i) return false;
  }
  return true;
}

Status Labeler::rowRuns(std::vector<LabeledRun>& out) {
  out.clear();
  if (phase_ != Phase::kFeeding || !keep_seeds_) return Status::failure("runs of a row asked for out of order");
  try {
    out.resize(n_prev_);
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
  for (std::size_t i = 0; i < n_prev_; ++i) {
    const Run& r = prev_[i];
    out[i] = {r.x0, r.x1, tally_[find(r.label)].label_value};
  }
  return Status();
}

Status Labeler::relabelRuns(LabeledRun* runs, std::size_t n) const {
  if (phase_ != Phase::kEnded || !keep_seeds_) return Status::failure("labels turned into ids out of order");
  for (std::size_t i = 0; i < n; ++i) {
    if (runs[i].id >= seed_map_.size()) return Status::failure("labels that the labeller did not write");
    runs[i].id = seed_map_[runs[i].id];
  }
  return Status();
}

namespace {
// labels[i] into then(its seed's id); false when a label is not one of the
// map's. No branch per cell: a label out of range is found once all are done.
template <typename Then>
bool mapLabels(std::uint32_t* labels, std::size_t n, const std::vector<std::uint32_t>& seed_ids, Then then) {
  const std::uint32_t* map = seed_ids.data();
  const std::size_t size = seed_ids.size();
  bool bad = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = labels[i];
    bad |= v >= size;
    labels[i] = then(map[v < size ? v : 0]);
  }
  return !bad;
}
}  // namespace

Status Labeler::relabelRow(std::uint32_t* labels, std::size_t n) const {
  return relabelRow(labels, n, nullptr);
}

Status Labeler::relabelRow(std::uint32_t* labels, std::size_t n, const std::uint32_t* renumber) const {
  if (phase_ != Phase::kEnded || !keep_seeds_) return Status::failure("labels turned into ids out of order");
  const bool ok = renumber == nullptr
                      ? mapLabels(labels, n, seed_map_, [](std::uint32_t id) { return id; })
                      : mapLabels(labels, n, seed_map_,
                                  [renumber](std::uint32_t id) { return id == 0 ? 0 : renumber[id]; });
  return ok ? Status() : Status::failure("labels that the labeller did not write");
}

Status Labeler::replayRow(const char* row, const LabeledRun*& runs, std::size_t& count) {
  runs = nullptr;
  count = 0;
  if (phase_ != Phase::kEnded || !keep_seeds_ || replay_y_ >= std::min(y_, seed_rows_))
    return Status::failure("rows replayed out of order");
  try {
    // The runs above between the shared ones and this row's runs there.
    const std::size_t n_runs = litMask(row, width_, opt_.lit, mask_);
    atLeast(replay_cur_, replay_n_prev_ + n_runs + 1);
    atLeast(replay_prev_, replay_n_prev_ + n_runs + 1);
    if (replay_y_ > 0 && mask_ == prev_mask_) {
      // The lit cells of the row above again: the same runs of the same blocks.
      ++replay_y_;
      runs = replay_prev_.data();
      count = replay_n_prev_;
      return Status();
    }
    // Runs of the row above that are runs of this row too keep their place
    // and their ids; only the runs between them are found and linked.
    LabeledRun* const prev = replay_prev_.data();
    const std::size_t np = replay_n_prev_;
    std::size_t k = 0, e = np;
    if (np != 0) sharedRuns(mask_, prev_mask_, prev, np, k, e);
    const std::int64_t m0 = k > 0 ? prev[k - 1].x1 + 1 : 0;
    const std::int64_t m1 = e < np ? prev[e].x0 - 1 : static_cast<std::int64_t>(width_) - 1;
    // The runs above between them, then this row's runs there; with none
    // shared, the runs above where they are and this row's in the other array.
    const bool shared = k > 0 || e < np;
    LabeledRun* const above = shared ? replay_cur_.data() : prev;
    const std::size_t na = e - k;
    if (shared) std::copy(prev + k, prev + e, above);
    LabeledRun* const mid = shared ? above + na : replay_cur_.data();
    const std::size_t n = runsOfMask(mid, mask_.data(), m0, m1);
    mask_.swap(prev_mask_);
    const std::int64_t d = opt_.connectivity == 8 ? 1 : 0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < n; ++i) {
      LabeledRun& c = mid[i];
      while (j < na && above[j].x1 < c.x0 - d) ++j;
      if (j < na && above[j].x0 <= c.x1 + d) {
        c.id = above[j].id;  // touches a run above: the same block
        // The same columns: no later run touches that one.
        if (above[j].x0 == c.x0 && above[j].x1 == c.x1) ++j;
      } else {
        // A seed, met in the same order as in the first pass.
        if (replay_seed_ + 1 >= seed_map_.size())
          return Status::failure("rows replayed differ from the rows fed");
        c.id = seed_map_[++replay_seed_];
      }
    }
    if (shared) {
      std::memmove(prev + k + n, prev + e, (np - e) * sizeof *prev);
      std::copy(mid, mid + n, prev + k);
    } else {
      replay_prev_.swap(replay_cur_);
    }
    replay_n_prev_ = k + n + (np - e);
    ++replay_y_;
    runs = replay_prev_.data();
    count = replay_n_prev_;
  } catch (const std::bad_alloc&) {
    phase_ = Phase::kFailed;
    return noMemory();
  }
  return Status();
}

void Labeler::restartReplay() {
  replay_y_ = 0;
  replay_seed_ = 0;
  replay_n_prev_ = 0;
}

// Labels a whole grid in memory: a Labeler that hands nothing out before end().
struct WholeGridLabeling {
  static Status begin(Labeler& l, std::size_t width, const LabelOptions& options, bool keep_seed_ids) {
    const Status s = l.begin(width, options, keep_seed_ids);
    if (s && options.max_blocks == std::numeric_limits<std::int64_t>::max()) {
      l.whole_ = true;
      l.parked_.swap(l.ready_);  // the caller's storage, given by reuse()
    }
    return s;
  }
  // A band of a grid: the sizes of options apply to inner blocks only, and
  // past inner_limit kept inner blocks the others take no record and no id,
  // their seeds' id is kIdPastLimit.
  static Status beginBand(Labeler& l, std::size_t width, const LabelOptions& options, std::uint64_t inner_limit) {
    const Status s = begin(l, width, options, true);
    l.band_mode_ = true;
    l.inner_limit_ = inner_limit;
    return s;
  }
  // end() keeps the storage of the rows and labels for the next begin().
  static void keepStorage(Labeler& l) { l.keep_storage_ = true; }
  // Kept inner blocks that took no record.
  static std::uint64_t innerPastLimit(const Labeler& l) { return l.inner_past_; }
  // After end(): the provisional labels of rows it wrote into ids, each then
  // turned into renumber[id] when renumber is not null (0 stays 0). Unlike
  // relabelRow, no check per cell: every label is one that it wrote.
  static void relabel(const Labeler& l, std::uint32_t* labels, std::size_t n, const std::uint32_t* renumber,
                      std::vector<std::uint32_t>& scratch) {
    const std::uint32_t* map = l.seed_map_.data();
    if (renumber != nullptr) {
      // Both maps in one, per seed rather than per cell.
      scratch.resize(l.seed_map_.size());
      for (std::size_t s = 0; s < scratch.size(); ++s) scratch[s] = map[s] == 0 ? 0 : renumber[map[s]];
      map = scratch.data();
    }
    for (std::size_t i = 0; i < n; ++i) labels[i] = map[labels[i]];
  }
  // The provisional labels of the runs of the row just added, in column
  // order: the rows themselves give the runs again.
  static Status rowIds(Labeler& l, std::vector<std::uint32_t>& out) {
    out.clear();
    if (l.phase_ != Labeler::Phase::kFeeding || !l.keep_seeds_)
      return Status::failure("runs of a row asked for out of order");
    out.resize(l.n_prev_);
    for (std::size_t i = 0; i < l.n_prev_; ++i) out[i] = l.tally_[l.find(l.prev_[i].label)].label_value;
    return Status();
  }
  // After end(): such labels into the band's ids.
  static Status relabelIds(const Labeler& l, std::vector<std::uint32_t>& ids) {
    if (l.phase_ != Labeler::Phase::kEnded || !l.keep_seeds_)
      return Status::failure("labels turned into ids out of order");
    for (std::uint32_t& v : ids) {
      if (v >= l.seed_map_.size()) return Status::failure("labels that the labeller did not write");
      v = l.seed_map_[v];
    }
    return Status();
  }
  // The seeds met so far: a bound on the records the labeller holds.
  static std::uint64_t seeds(const Labeler& l) { return l.seeds_; }
  // Frees all it holds.
  static void release(Labeler& l) { l.release(); }
};



namespace {

Status labelOneBand(const char* const* rows, std::size_t height, std::size_t width,
                    const LabelOptions& options, std::vector<BlockStats>& out, std::uint32_t* labels) {
  Labeler l;
  l.reuse(out);
  Status s = WholeGridLabeling::begin(l, width, options, labels != nullptr);
  for (std::size_t y = 0; s && y < height; ++y) {
    s = labels == nullptr ? l.addRow(rows[y])
                          : l.addRow(rows[y], labels + y * width, y > 0 ? labels + (y - 1) * width : nullptr);
  }
  if (s) s = l.end();
  if (s) s = l.takeFinished(out);
  if (!s) {
    out.clear();
    return s;
  }
  // When every seed began a block of its own and every block was kept, the
  // provisional labels are the ids already.
  if (labels != nullptr && !l.labelsAreIds()) {
    std::vector<std::uint32_t> none;
    WholeGridLabeling::relabel(l, labels, height * width, nullptr, none);
  }
  return s;
}

// One band of rows labelled on its own: every block kept, ids 1, 2, ... in the
// band's scan order, and the ids of its first and last rows' cells (in the
// caller's labels when it gave them, else in two rows of the band's own). The
// labeller stays for the renumbering of the caller's labels.
struct Band {
  std::size_t y0 = 0, y1 = 0;  // rows y0 to y1 - 1
  Labeler labeler;
  std::vector<BlockStats> blocks;
  // The band ids of the runs of its first and last rows, in column order;
  // the rows, still in memory, give the runs' columns again (edgeRuns).
  std::vector<std::uint32_t> first, last;
  std::uint32_t offset = 0;  // ids before this band's in the whole grid
  std::size_t kept = 0;      // its blocks that are roots of kept blocks
  std::size_t out_at = 0;    // where the first of them goes in the output
  std::uint64_t past = 0;    // kept inner blocks past the inner limit, without a record
  Status status;
};

void labelBand(const char* const* rows, std::size_t width, const LabelOptions& options,
               std::uint32_t* labels, Band& band, bool band_mode, std::uint64_t inner_limit) {
  try {
    const std::size_t h = band.y1 - band.y0;
    Labeler& l = band.labeler;
    Status s = band_mode ? WholeGridLabeling::beginBand(l, width, options, inner_limit)
                         : WholeGridLabeling::begin(l, width, options, true);
    std::uint32_t* const mine = labels != nullptr ? labels + band.y0 * width : nullptr;
    for (std::size_t y = 0; s && y < h; ++y) {
      const char* row = rows[band.y0 + y];
      if (mine != nullptr) {
        s = l.addRow(row, mine + y * width, y > 0 ? mine + (y - 1) * width : nullptr);
      } else {
        s = l.addRow(row);
      }
      if (s && y == 0) s = WholeGridLabeling::rowIds(l, band.first);
      if (s && y + 1 == h) s = WholeGridLabeling::rowIds(l, band.last);
    }
    if (s) s = l.end();
    if (s) s = l.takeFinished(band.blocks);
    if (!s) {
      band.status = s;
      return;
    }
    band.past = WholeGridLabeling::innerPastLimit(l);
    // The edge runs in band ids now; with the caller's labels, the edge rows
    // too, the other rows at the renumbering.
    s = WholeGridLabeling::relabelIds(l, band.first);
    if (s) s = WholeGridLabeling::relabelIds(l, band.last);
    if (s && mine != nullptr && !l.labelsAreIds()) {
      s = l.relabelRow(mine, width);
      if (s && h > 1) s = l.relabelRow(mine + (h - 1) * width, width);
    }
    band.status = s;
  } catch (const std::bad_alloc&) {
    band.status = noMemory();
  }
}

// Band ids (0 unlit) to the whole grid's: ids[v].
void renumberIds(std::uint32_t* labels, std::size_t n, const std::uint32_t* ids) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = labels[i];
    labels[i] = v == 0 ? 0 : ids[v];
  }
}

// The runs of lit cells of a row, in column order, each with the next of
// ids: an edge row of a band, whose runs the band keeps as their ids alone
// (4 bytes a run rather than a run's 24). False when the row's runs are not
// ids.size().
bool edgeRuns(const char* row, std::size_t width, char lit, const std::vector<std::uint32_t>& ids,
              std::vector<LabeledRun>& out) {
  out.resize(ids.size());
  std::size_t k = 0;
  for (std::size_t x = 0; x < width; ++x) {
    if (row[x] != lit) continue;
    const std::size_t x0 = x;
    while (x + 1 < width && row[x + 1] == lit) ++x;
    if (k == ids.size()) return false;
    out[k] = {static_cast<std::int64_t>(x0), static_cast<std::int64_t>(x), ids[k]};
    ++k;
  }
  return k == ids.size();
}

// Joins, through parent, the pieces that meet across the edges between bands
// 0 to n - 1 (band b's ids are offset(b) + 1 on). Time: their edge rows.
template <typename Offset>
Status joinBandEdges(std::uint32_t* parent, const std::vector<Band>& bands, std::size_t n, Offset offset,
                     const char* const* rows, std::size_t width, char lit, int connectivity) {
  std::vector<LabeledRun> above, below;
  for (std::size_t b = 0; b + 1 < n; ++b) {
    if (!edgeRuns(rows[bands[b].y1 - 1], width, lit, bands[b].last, above) ||
        !edgeRuns(rows[bands[b + 1].y0], width, lit, bands[b + 1].first, below))
      return Status::failure("edge rows that changed while labelled");
    joinEdgeRuns(parent, above.data(), above.size(), offset(b), below.data(), below.size(), offset(b + 1),
                 connectivity);
  }
  return Status();
}

// The bands of a grid, labelled and joined: final_id[g] is the whole grid's
// id of the band block g (band b's blocks are offset + 1 on; 0: dropped), and
// next_id the number of kept blocks.
struct JoinedBands {
  std::vector<Band> bands;
  std::vector<std::uint32_t> final_id;
  std::uint32_t total = 0;
  std::int64_t next_id = 0;
  std::uint64_t past = 0;  // kept inner blocks of the bands past the inner limit
  std::size_t stopped_at = 0;  // the labelling stopped before this row (0: it did not)
  std::size_t used = std::numeric_limits<std::size_t>::max();  // with stopped_at: the bands labelled
};

// The grid cut into count bands of rows labelled on the pool; blocks
// that meet across a band's edge are then joined through a union-find over
// the band-wide ids of the edge rows. Blocks are numbered in the order of
// their first cells as on one thread, so every output is the same.
// The first `limit` blocks of bands 0 to n - 1, labelled, are final: in the
// order of first cells, the first `limit` roots of the join of their edges
// reach no cell of band n - 1's last row, so no later row can add to them,
// join them or put a block before them.
bool firstBlocksSettled(const std::vector<Band>& bands, std::size_t n, std::uint64_t limit,
                        const char* const* rows, std::size_t width, char lit, int connectivity) {
  std::vector<std::uint32_t> offset(n + 1, 0);
  for (std::size_t b = 0; b < n; ++b) {
    const std::uint64_t next = std::uint64_t{offset[b]} + bands[b].blocks.size();
    if (next >= kRootFlag) return false;
    offset[b + 1] = static_cast<std::uint32_t>(next);
  }
  const std::uint32_t total = offset[n];
  std::vector<std::uint32_t> parent(total + 1);
  for (std::uint32_t k = 0; k <= total; ++k) parent[k] = k;
  if (!joinBandEdges(parent.data(), bands, n, [&offset](std::size_t b) { return offset[b]; }, rows, width, lit,
                     connectivity))
    return false;
  std::vector<std::uint8_t> open(total + 1, 0);
  for (const std::uint32_t v : bands[n - 1].last) open[findJoined(parent.data(), offset[n - 1] + v)] = 1;
  std::uint64_t finished = 0;
  for (std::uint32_t g = 1; g <= total && finished < limit; ++g) {
    if (findJoined(parent.data(), g) != g) continue;
    if (open[g]) return false;
    ++finished;
  }
  return finished >= limit;
}

Status labelAndJoin(const char* const* rows, std::size_t height, std::size_t width,
                    const LabelOptions& options, std::size_t count, ThreadPool& pool,
                    std::uint32_t* labels, bool band_mode, std::uint64_t inner_limit, JoinedBands& j,
                    std::size_t wave = 0, std::uint64_t settle_limit = 0, std::size_t top = 0) {
  std::vector<Band>& bands = j.bands;
  bands = std::vector<Band>(count);
  // With a first wave of thinner bands (rows 0 to top - 1 in `wave` bands),
  // the rest of the rows in the other bands; else all in even bands.
  const std::size_t first = wave > 0 && wave < count && top > 0 && top < height ? wave : 0;
  for (std::size_t b = 0; b < first; ++b) {
    bands[b].y0 = top * b / first;
    bands[b].y1 = top * (b + 1) / first;
  }
  for (std::size_t b = first; b < count; ++b) {
    const std::size_t from = first > 0 ? top : 0, n = count - first;
    bands[b].y0 = from + (height - from) * (b - first) / n;
    bands[b].y1 = from + (height - from) * (b - first + 1) / n;
  }
  if (first > 0) wave = first;
  // The bands keep every block: the sizes and the limit apply to whole blocks.
  LabelOptions band_options = options;
  // In band mode, the bands' inner blocks are whole and take the sizes.
  if (!band_mode) {
    band_options.min_size = 1;
    band_options.max_size = std::numeric_limits<std::int64_t>::max();
  }
  band_options.max_blocks = std::numeric_limits<std::int64_t>::max();
  band_options.threads = 1;
  // In waves of `wave` bands from the top, when asked: once the first
  // settle_limit blocks are final, the bands below are not labelled.
  if (wave == 0) wave = count;
  Status ran;
  for (std::size_t from = 0; ran && from < count;) {
    // After a first wave of thinner bands, the rest in one.
    const std::size_t to = first > 0 && from >= first ? count : std::min(count, from + wave);
    ran = pool.parallelFor(to - from, [&](std::size_t k, unsigned) {
    Band& band = bands[from + k];
    labelBand(rows, width, band_options, labels, band, band_mode, inner_limit);
    // The band counted its rows from 0.
    const std::int64_t dy = static_cast<std::int64_t>(band.y0);
    for (BlockStats& k : band.blocks) {
      k.ymin += dy;
      k.ymax += dy;
      k.first_y += dy;
      k.row_sum += static_cast<std::uint64_t>(dy) * static_cast<std::uint64_t>(k.size);
    }
    return band.status;
    });
    from = to;
    if (ran && from < count && settle_limit > 0 && firstBlocksSettled(bands, from, settle_limit, rows, width, options.lit, options.connectivity)) {
      // The bands below stay empty: no block, no edge, nothing to replay.
      j.used = from;
      j.stopped_at = bands[from - 1].y1;
      break;
    }
  }
  for (const Band& band : bands) j.past += band.past;
  if (!ran) return ran;
  std::uint64_t total = 0;
  for (Band& band : bands) {
    if (!band.status) return band.status;
    band.offset = static_cast<std::uint32_t>(total);
    total += band.blocks.size();
    if (total >= kRootFlag) return Status::failure("too many blocks to label in bands");
  }
  j.total = static_cast<std::uint32_t>(total);
  // Index 0 stands for unlit cells; the blocks of band b are offset + 1 on.
  std::vector<std::uint32_t>& parent = j.final_id;
  parent.resize(total + 1);
  for (std::uint32_t k = 0; k <= total; ++k) parent[k] = k;
  {
    const Status joined = joinBandEdges(
        parent.data(), bands, std::min(count, j.used), [&bands](std::size_t b) { return bands[b].offset; }, rows,
        width, options.lit,
        options.connectivity);
    if (!joined) return joined;
  }
  // The record of index g: band lookups, so that no table of them is needed.
  auto bandOf = [&bands](std::uint32_t g) {
    std::size_t lo = 0, hi = bands.size();  // the last band whose offset is below g
    while (hi - lo > 1) {
      const std::size_t mid = (lo + hi) / 2;
      (bands[mid].offset < g ? lo : hi) = mid;
    }
    return lo;
  };
  // Every block into its root, in index order; the root has the smaller index.
  for (std::uint32_t g = 1; g <= total; ++g) {
    const std::uint32_t r = findJoined(parent.data(), g);
    parent[g] = r;
    if (r == g) continue;
    const std::size_t bg = bandOf(g), br = bandOf(r);
    const BlockStats& l = bands[bg].blocks[g - bands[bg].offset - 1];
    BlockStats& w = bands[br].blocks[r - bands[br].offset - 1];
    mergeInto(w, l);
  }
  // Ids for the kept roots in index order, which is the order of first cells;
  // each entry of parent becomes its block's id (0: dropped).
  std::vector<std::uint32_t>& final_id = parent;
  std::int64_t next_id = 0;
  {
    std::size_t band = 0;
    for (std::uint32_t g = 1; g <= total; ++g) {
      const std::uint32_t r = final_id[g];
      if (r != g) {
        final_id[g] = final_id[r];  // an earlier index: numbered already
        continue;
      }
      while (g > bands[band].offset + bands[band].blocks.size()) ++band;
      const BlockStats& b = bands[band].blocks[g - bands[band].offset - 1];
      const bool kept = b.size >= options.min_size && b.size <= options.max_size && next_id < options.max_blocks;
      final_id[g] = kept ? static_cast<std::uint32_t>(++next_id) : 0;
      if (kept) ++bands[band].kept;
    }
  }
  j.next_id = next_id;
  return Status();
}

// Sizes out for the records of ids 1 to min(next_id, limit) and tells each
// band where its first kept root goes.
void prepareRecords(JoinedBands& j, std::int64_t limit, std::vector<BlockStats>& out) {
  out.clear();
  out.resize(static_cast<std::size_t>(std::min(j.next_id, limit)));
  std::size_t at = 0;
  for (Band& band : j.bands) {
    band.out_at = at;
    at += band.kept;
  }
}

// Band b's kept records into out (those that fit), then its records freed.
// A root's id is the next one when met in index order, a joined block's an
// earlier one.
void copyRecords(JoinedBands& j, std::size_t b, std::vector<BlockStats>& out) {
  Band& band = j.bands[b];
  std::size_t to = band.out_at;
  for (std::size_t k = 0; k < band.blocks.size(); ++k) {
    const std::uint32_t id = j.final_id[band.offset + 1 + k];
    if (id == to + 1) {
      if (to < out.size()) {
        out[to] = band.blocks[k];
        out[to].id = id;
      }
      ++to;
    }
  }
  std::vector<BlockStats>().swap(band.blocks);
}

Status labelInBands(const char* const* rows, std::size_t height, std::size_t width,
                    const LabelOptions& options, std::size_t threads, std::vector<BlockStats>& out,
                    std::uint32_t* labels) {
  // As many bands as asked for, whatever threads the pool could start: the
  // outputs are those of the bands.
  ThreadPool pool(static_cast<unsigned>(threads));
  JoinedBands j;
  Status s = labelAndJoin(rows, height, width, options, threads, pool, labels,
                          false, std::numeric_limits<std::uint64_t>::max(), j);
  if (!s) return s;
  prepareRecords(j, j.next_id, out);
  // Each band's records copied by its own thread to their place; then the
  // caller's labels: band ids, and in the rows between the edges the band's
  // provisional labels, into the whole grid's ids.
  std::vector<Band>& bands = j.bands;
  return pool.parallelFor(threads, [&](std::size_t b, unsigned) {
    copyRecords(j, b, out);
    if (labels == nullptr) return Status();
    Band& band = bands[b];
    const std::uint32_t* ids = j.final_id.data() + band.offset;
    const std::uint32_t n = (b + 1 < bands.size() ? bands[b + 1].offset : j.total) - band.offset;
    bool same = true;  // the band's ids are the whole grid's (the first band, mostly)
    for (std::uint32_t k = 1; same && k <= n; ++k) same = ids[k] == k;
    const bool provisional = !band.labeler.labelsAreIds();
    if (same && !provisional) return Status();
    std::uint32_t* first = labels + band.y0 * width;
    const std::size_t h = band.y1 - band.y0;
    if (!same) renumberIds(first, width, ids);
    if (h > 1 && !same) renumberIds(first + (h - 1) * width, width, ids);
    if (h > 2) {
      try {
        std::vector<std::uint32_t> scratch;
        WholeGridLabeling::relabel(band.labeler, first + width, (h - 2) * width, same ? nullptr : ids, scratch);
      } catch (const std::bad_alloc&) {
        return noMemory();
      }
    }
    return Status();
  });
}

}  // namespace

Status labelAndReplayRows(const char* const* rows, std::size_t height, std::size_t width,
                          const LabelOptions& options, BandReplay& result, const RunVisitor& visit) {
  result.records.clear();
  result.kept = 0;
  if (options.threads < 1) return Status::failure("the labelling needs at least one thread");
  if (width == 0 || height == 0) return Status();
  if (options.connectivity != 4 && options.connectivity != 8)
    return Status::failure("the connectivity is 4 or 8");
  // A few bands per thread, so that a thread done with a light band takes
  // another while a heavy one is labelled: as many as the rows make useful
  // (kReplayBandRows each at least), and no more threads than half of them.
  // Without sizes, a limit is final once its blocks are finished: then a
  // first wave of one band a thread, each as thin as if there were eight a
  // thread, is labelled on its own, and the rest of the rows only when the
  // first max_blocks blocks are not final by then (as the one thread's
  // labelling stops once they are). The rest take the other bands, so that
  // a block open to the bottom (a comb) costs no more bands' edges than
  // without the first wave.
  const bool settles = options.min_size <= 1 && options.max_size == std::numeric_limits<std::int64_t>::max() &&
                       options.max_blocks != std::numeric_limits<std::int64_t>::max() && options.max_blocks > 0;
  const std::size_t most = std::max<std::size_t>(1, height / kReplayBandRows);
  const std::size_t bands = static_cast<std::size_t>(
      std::min<std::int64_t>(std::int64_t{options.threads} * kReplayBandsPerThread, static_cast<std::int64_t>(most)));
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(
      std::max<std::size_t>(1, bands / kReplayBandsPerThread), static_cast<std::size_t>(options.threads)));
  const std::size_t thinnest = std::max<std::size_t>(1, height / kMinReplayBandRows);
  const std::size_t thin = static_cast<std::size_t>(
      std::min<std::int64_t>(std::int64_t{threads} * kSettlingBandsPerThread, static_cast<std::int64_t>(thinnest)));
  const std::size_t top = settles && bands > threads && thin > bands ? height * threads / thin : 0;
  try {
    ThreadPool pool(threads);
    JoinedBands j;
    // Every kept block is numbered; max_blocks bounds the records alone.
    LabelOptions all = options;
    all.max_blocks = std::numeric_limits<std::int64_t>::max();
    // A band's inner blocks past the first max_blocks kept ones take ids past
    // it whatever the other bands hold: they are only counted.
    const std::int64_t limit = std::max<std::int64_t>(0, options.max_blocks);
    const std::uint64_t inner_limit = options.max_blocks == std::numeric_limits<std::int64_t>::max()
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(limit);
    Status s = labelAndJoin(rows, height, width, all, bands, pool, nullptr, true, inner_limit, j,
                            settles ? threads : 0, settles ? static_cast<std::uint64_t>(limit) : 0, top);
    if (!s) return s;
    prepareRecords(j, limit, result.records);
    result.kept = j.next_id + static_cast<std::int64_t>(j.past);
    if (j.stopped_at > 0 && result.kept <= limit) {
      // Any lit cell below the rows labelled is a block past the limit.
      for (std::size_t y = j.stopped_at; y < height; ++y) {
        if (std::memchr(rows[y], options.lit, width) != nullptr) {
          result.kept = limit + 1;
          break;
        }
      }
    }
    const std::uint32_t last_id =
        static_cast<std::uint32_t>(std::min<std::int64_t>(limit, std::int64_t{kIdPastLimit} - 1));
    // Each band replays its own rows; its ids become the whole grid's.
    s = pool.parallelFor(bands, [&](std::size_t b, unsigned) {
      copyRecords(j, b, result.records);
      if (b >= j.used) return Status();
      Band& band = j.bands[b];
      const std::uint32_t* ids = j.final_id.data() + band.offset;
      std::vector<LabeledRun> mine;   // the row's runs with the whole grid's ids
      std::vector<LabeledRun> above;  // the band's own runs of the row above
      std::size_t n_above = 0;
      for (std::size_t y = band.y0; y < band.y1; ++y) {
        const LabeledRun* runs = nullptr;
        std::size_t n = 0;
        Status r = band.labeler.replayRow(rows[y], runs, n);
        if (!r) return r;
        // The runs of the row above again (the teeth of a comb): the ids are
        // those already given, and a visitor may copy rather than paint.
        const bool same = y > band.y0 && n == n_above &&
                          (n == 0 || std::memcmp(runs, above.data(), n * sizeof(LabeledRun)) == 0);
        if (!same) {
          if (mine.size() < n) {
            mine.resize(n);
            above.resize(n);
          }
          if (n > 0) std::memcpy(above.data(), runs, n * sizeof(LabeledRun));
          for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t v = runs[k].id;
            // 0: an inner block the sizes dropped.
            const std::uint32_t id = v == 0 ? 0 : v == kIdPastLimit ? kIdPastLimit : ids[v];
            mine[k] = {runs[k].x0, runs[k].x1, id > last_id ? kIdPastLimit : id};
          }
          n_above = n;
        }
        visit(y, mine.data(), n, same);
      }
      WholeGridLabeling::release(band.labeler);
      return Status();
    });
    if (!s) {
      result.records.clear();
      result.kept = 0;
    }
    return s;
  } catch (const std::bad_alloc&) {
    result.records.clear();
    result.kept = 0;
    return noMemory();
  }
}

Status labelBandEdges(const char* const* rows, std::size_t height, std::size_t width,
                      const LabelOptions& options, std::vector<BlockStats>& blocks,
                      std::vector<LabeledRun>& first_runs, std::vector<LabeledRun>& last_runs, Labeler& l) {
  blocks.clear();
  first_runs.clear();
  last_runs.clear();
  if (height == 0) return Status();
  LabelOptions band_options = options;
  band_options.min_size = 1;
  band_options.max_size = std::numeric_limits<std::int64_t>::max();
  band_options.max_blocks = std::numeric_limits<std::int64_t>::max();
  band_options.threads = 1;
  try {
    l.reuse(blocks);
    Status s = WholeGridLabeling::begin(l, width, band_options, true);
    WholeGridLabeling::keepStorage(l);
    for (std::size_t y = 0; s && y < height; ++y) {
      s = l.addRow(rows[y]);
      if (s && y == 0) s = l.rowRuns(first_runs);
      if (s && y + 1 == height) s = l.rowRuns(last_runs);
    }
    if (s) s = l.end();
    if (s) s = l.takeFinished(blocks);
    if (s) s = l.relabelRuns(first_runs.data(), first_runs.size());
    if (s) s = l.relabelRuns(last_runs.data(), last_runs.size());
    if (!s) blocks.clear();
    return s;
  } catch (const std::bad_alloc&) {
    blocks.clear();
    return noMemory();
  }
}

Status labelRows(const char* const* rows, std::size_t height, std::size_t width,
                 const LabelOptions& options, std::vector<BlockStats>& out, std::uint32_t* labels) {
  if (options.threads < 1) {
    out.clear();
    return Status::failure("the labelling needs at least one thread");
  }
  const std::size_t threads = static_cast<std::size_t>(std::min<std::int64_t>(
      options.threads, static_cast<std::int64_t>(std::min<std::size_t>(height, kMaxBands))));
  if (threads <= 1 || width == 0 || (options.connectivity != 4 && options.connectivity != 8))
    return labelOneBand(rows, height, width, options, out, labels);
  try {
    Status s = labelInBands(rows, height, width, options, threads, out, labels);
    if (!s) out.clear();
    return s;
  } catch (const std::bad_alloc&) {
    out.clear();
    return noMemory();
  }
}

Status labelGrid(const Grid& grid, const LabelOptions& options, std::vector<BlockStats>& out,
                 std::uint32_t* labels) {
  try {
    std::vector<const char*> rows(grid.height());
    for (std::size_t y = 0; y < grid.height(); ++y) rows[y] = grid.row(y);
    return labelRows(rows.data(), rows.size(), grid.width(), options, out, labels);
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
}

}  // namespace litgrid
