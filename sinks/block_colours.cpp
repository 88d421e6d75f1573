#include "sinks/block_colours.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

namespace litgrid {

namespace {

// Each id's colour: a golden-angle step round the hue wheel per id, so that
// ids next to each other lie far apart in hue, at one lightness and
// saturation (a peak and a floor on each channel's ramp), well above the
// unlit grey. A block whose neighbour with a smaller id looks alike takes
// the next variant of its own colour: a third of a turn on and another
// lightness; past kVariants, colours of a plain enumeration.
constexpr int kVariants = 6;
constexpr int kPeak[kVariants] = {255, 255, 210, 255, 255, 210};
constexpr int kFloor[kVariants] = {70, 150, 40, 70, 150, 40};
// Two colours look alike when no channel differs by this much.
constexpr int kAlike = 48;
// Beyond the variants, bright triples one by one (red at least 128).
constexpr std::uint32_t kEnumerated = std::uint32_t{1} << 23;

// A hue on a wheel of six ramps of 256 steps, between a floor and a peak.
Rgb hueColour(std::uint32_t hue, int peak, int floor) {
  const int ramp = static_cast<int>(hue % 256);
  const int up = floor + (peak - floor) * ramp / 255;
  const int down = peak - (peak - floor) * ramp / 255;
  const auto c = [](int v) { return static_cast<std::uint8_t>(v); };
  switch (hue / 256) {
    case 0:
      return {c(peak), c(up), c(floor)};
    case 1:
      return {c(down), c(peak), c(floor)};
    case 2:
      return {c(floor), c(peak), c(up)};
    case 3:
      return {c(floor), c(down), c(peak)};
    case 4:
      return {c(up), c(floor), c(peak)};
    default:
      return {c(peak), c(floor), c(down)};
  }
}

bool alike(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) < kAlike && std::abs(a.g - b.g) < kAlike && std::abs(a.b - b.b) < kAlike;
}

std::uint32_t packed(Rgb c) { return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b; }

// Cells x0..x1 of one row holding one label.
struct Run {
  std::int64_t x0, x1;
  std::uint32_t id;
};

// Sorts the keys and drops repeats: a radix sort by 16-bit digits, passing
// over the digits no key uses (ids below 2^16 need two passes, below 2^32
// four), through scratch of the same size.
void sortUnique(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch) {
  constexpr int kDigit = 16;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
  std::uint64_t used = 0;
  for (std::uint64_t k : keys) used |= k;
  scratch.resize(keys.size());
  std::vector<std::size_t> start(kBuckets);
  for (int shift = 0; shift < 64; shift += kDigit) {
    if (((used >> shift) & (kBuckets - 1)) == 0) continue;
    std::fill(start.begin(), start.end(), 0);
    for (std::uint64_t k : keys) ++start[(k >> shift) & (kBuckets - 1)];
    std::size_t at = 0;
    for (std::size_t& b : start) {
      const std::size_t n = b;
      b = at;
      at += n;
    }
    for (std::uint64_t k : keys) scratch[start[(k >> shift) & (kBuckets - 1)]++] = k;
    keys.swap(scratch);
  }
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Remembers recently seen pairs so that the cells along one border do not
// each append the same pair: a pair comes back within a few rows, so the
// table holds a few rows' worth of them (kRecentPerCell a column, as a power
// of two between the bounds).
constexpr std::size_t kRecentPerCell = 8;
// Keys held before the first fold, whatever the grid.
constexpr std::size_t kFirstFold = std::size_t{1} << 16;
constexpr int kRecentMinBits = 12, kRecentMaxBits = 20;

}  // namespace

Rgb blockColour(std::uint32_t id, std::size_t variant) {
  if (variant < static_cast<std::size_t>(kVariants)) {
    // 2^32 / golden ratio: the golden angle as a fraction of a turn.
    const std::uint32_t turn = id * 2654435769u + static_cast<std::uint32_t>(variant % 3) * 0x55555555u;
    const std::uint32_t hue = static_cast<std::uint32_t>((std::uint64_t{turn} * 1536) >> 32);
    return hueColour(hue, kPeak[variant], kFloor[variant]);
  }
  const std::uint32_t m =
      static_cast<std::uint32_t>((variant - kVariants + std::size_t{id} * 7919) % kEnumerated);
  return {static_cast<std::uint8_t>(128 + (m & 127)), static_cast<std::uint8_t>((m >> 7) & 255),
          static_cast<std::uint8_t>((m >> 15) & 255)};
}

Status findNeighbours(const std::uint32_t* labels, std::int64_t width, std::int64_t height,
                      std::size_t count,
                      std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  pairs.clear();
  if (width <= 0 || height <= 0) return Status();
  if (count > UINT32_MAX) return Status::failure("too many blocks for 32-bit labels");
  try {
    // Key: larger id in the high half, so that sorting the keys sorts by it.
    std::vector<std::uint64_t> keys, scratch;
    int recent_bits = kRecentMinBits;
    while (recent_bits < kRecentMaxBits &&
           (std::size_t{1} << recent_bits) < kRecentPerCell * static_cast<std::size_t>(width))
      ++recent_bits;
    std::vector<std::uint64_t> recent(std::size_t{1} << recent_bits, 0);
    // Repeats are folded when the keys reach a quarter of the cells (two
    // bytes a cell, half the labels' own size) or twice what is left after
    // the last fold, whichever is more.
    const std::size_t cells = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::size_t compact_at = std::max(kFirstFold, cells / 4);
    const auto add = [&](std::uint32_t a, std::uint32_t b) {
      const std::uint64_t key = a < b ? (std::uint64_t{b} << 32) | a : (std::uint64_t{a} << 32) | b;
      std::uint64_t& slot = recent[(key * 0x9E3779B97F4A7C15ull) >> (64 - recent_bits)];
      if (slot == key) return;
      slot = key;
      keys.push_back(key);
      if (keys.size() >= compact_at) {
        sortUnique(keys, scratch);
        compact_at = std::max(compact_at, 2 * keys.size());
      }
    };
    const std::uint32_t top = static_cast<std::uint32_t>(count);
    const std::size_t w = static_cast<std::size_t>(width);
    // Rows as runs of one label: a long run costs one look per run it
    // faces, not one per cell. band[d] holds the runs of row y + d.
    std::vector<Run> band[kNearCells + 1];
    std::int64_t bad_x = -1, bad_y = -1;
    std::uint32_t bad_label = 0;
    const auto runsOf = [&](std::int64_t y, std::vector<Run>& runs) {
      runs.clear();
      if (y >= height) return;
      const std::uint32_t* row = labels + static_cast<std::size_t>(y) * w;
      std::int64_t x = 0;
      while (x < width) {
        const std::uint32_t id = row[x];
        if (id == 0) {
          ++x;
          continue;
        }
        if (id > top && bad_y < 0) {
          bad_x = x;
          bad_y = y;
          bad_label = id;
        }
        const std::int64_t start = x;
        while (x < width && row[x] == id) ++x;
        runs.push_back(Run{start, x - 1, id});
      }
    };
    for (int d = 0; d <= kNearCells; ++d) runsOf(d, band[d]);
    for (std::int64_t y = 0; y < height; ++y) {
      if (bad_y >= 0) break;
      const std::vector<Run>& here = band[0];
      std::size_t from[kNearCells + 1] = {};
      for (std::size_t i = 0; i < here.size(); ++i) {
        const Run& r = here[i];
        // Later runs of the same row, then the runs of the rows below that
        // come within kNearCells columns: each pair of runs is met once,
        // from the earlier one.
        for (std::size_t j = i + 1; j < here.size() && here[j].x0 <= r.x1 + kNearCells; ++j)
          if (here[j].id != r.id) add(r.id, here[j].id);
        for (int d = 1; d <= kNearCells; ++d) {
          const std::vector<Run>& below = band[d];
          std::size_t& j0 = from[d];
          while (j0 < below.size() && below[j0].x1 < r.x0 - kNearCells) ++j0;
          for (std::size_t j = j0; j < below.size() && below[j].x0 <= r.x1 + kNearCells; ++j)
            if (below[j].id != r.id) add(r.id, below[j].id);
        }
      }
      std::swap(band[0], band[1]);
      for (int d = 1; d < kNearCells; ++d) std::swap(band[d], band[d + 1]);
      runsOf(y + kNearCells + 1, band[kNearCells]);
    }
    if (bad_y >= 0) {
      pairs.clear();
      return Status::failure("cell (" + std::to_string(bad_x) + "," + std::to_string(bad_y) +
                             ") holds label " + std::to_string(bad_label) + ", beyond the " +
                             std::to_string(count) + " blocks");
    }
    sortUnique(keys, scratch);
    scratch = std::vector<std::uint64_t>();
    pairs.reserve(keys.size());
    for (std::uint64_t k : keys)
      pairs.emplace_back(static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(k >> 32));
  } catch (const std::bad_alloc&) {
    pairs.clear();
    pairs.shrink_to_fit();
    return Status::failure("not enough memory for the neighbours of the blocks");
  }
  return Status();
}

Status colourBlocks(const std::uint32_t* labels, std::int64_t width, std::int64_t height,
                    BlockStats* blocks, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k)
    if (blocks[k].id != static_cast<std::int64_t>(k) + 1)
      return Status::failure("record " + std::to_string(k) + " has id " +
                             std::to_string(blocks[k].id) + ", expected " + std::to_string(k + 1));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  Status s = findNeighbours(labels, width, height, count, pairs);
  if (!s) return s;
  try {
    std::vector<Rgb> colour(count);
    std::vector<Rgb> near;  // the colours of the earlier neighbours
    std::vector<std::uint32_t> taken;  // the same, packed and sorted
    std::size_t p = 0;
    // Past the variants a colour need only differ exactly; no block can need
    // more candidates than there are (2^23 neighbours), past that the last
    // one is kept.
    const std::size_t limit = kVariants + kEnumerated;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t id = static_cast<std::uint32_t>(k + 1);
      near.clear();
      taken.clear();
      for (; p < pairs.size() && pairs[p].second == id; ++p) {
        near.push_back(colour[pairs[p].first - 1]);
        taken.push_back(packed(near.back()));
      }
      std::sort(taken.begin(), taken.end());
      Rgb c = blockColour(id, 0);
      for (std::size_t v = 0; v < limit; ++v) {
        c = blockColour(id, v);
        const bool clash = v < static_cast<std::size_t>(kVariants)
                               ? std::any_of(near.begin(), near.end(), [&](Rgb n) { return alike(n, c); })
                               : std::binary_search(taken.begin(), taken.end(), packed(c));
        if (!clash) break;
      }
      colour[k] = c;
    }
    for (std::size_t k = 0; k < count; ++k) {
      blocks[k].r = colour[k].r;
      blocks[k].g = colour[k].g;
      blocks[k].b = colour[k].b;
    }
  } catch (const std::bad_alloc&) {
    return Status::failure("not enough memory for the colours of the blocks");
  }
  return Status();
}

}  // namespace litgrid
