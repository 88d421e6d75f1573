// reference_labels.h - a plain breadth-first labelling for the tests to hold
// the labelling core against: obviously right, slow, and sharing no code.
#ifndef LITGRID_BLOBSCAN_TESTS_REFERENCE_LABELS_H
#define LITGRID_BLOBSCAN_TESTS_REFERENCE_LABELS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/block_stats.h"

namespace reference {

struct Labelling {
  std::vector<litgrid::BlockStats> blocks;  // ids 1.. in first-cell scan order
  std::vector<std::uint32_t> labels;        // row after row; 0 unlit
};

// Labels rows (all of one width) where `lit` is lit. Blocks are numbered when
// the scan first meets them, which is their first cell in scan order.
inline Labelling label(const std::vector<std::string>& rows, int connectivity, char lit = '1') {
  Labelling out;
  const std::int64_t h = static_cast<std::int64_t>(rows.size());
  const std::int64_t w = h == 0 ? 0 : static_cast<std::int64_t>(rows[0].size());
  out.labels.assign(static_cast<std::size_t>(w * h), 0);
  auto at = [&](std::int64_t x, std::int64_t y) -> std::uint32_t& {
    return out.labels[static_cast<std::size_t>(y * w + x)];
  };
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      if (rows[y][x] != lit || at(x, y) != 0) continue;
      litgrid::BlockStats b;
      b.id = static_cast<std::int64_t>(out.blocks.size()) + 1;
      b.first_x = b.xmin = b.xmax = x;
      b.first_y = b.ymin = b.ymax = y;
      std::deque<std::pair<std::int64_t, std::int64_t>> todo{{x, y}};
      at(x, y) = static_cast<std::uint32_t>(b.id);
      while (!todo.empty()) {
        auto [cx, cy] = todo.front();
        todo.pop_front();
        ++b.size;
        b.col_sum += static_cast<std::uint64_t>(cx);
        b.row_sum += static_cast<std::uint64_t>(cy);
        b.xmin = std::min(b.xmin, cx);
        b.xmax = std::max(b.xmax, cx);
        b.ymin = std::min(b.ymin, cy);
        b.ymax = std::max(b.ymax, cy);
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            if ((dx == 0 && dy == 0) || (connectivity == 4 && dx != 0 && dy != 0)) continue;
            const std::int64_t nx = cx + dx, ny = cy + dy;
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
            if (rows[ny][nx] != lit || at(nx, ny) != 0) continue;
            at(nx, ny) = static_cast<std::uint32_t>(b.id);
            todo.push_back({nx, ny});
          }
        }
      }
      out.blocks.push_back(b);
    }
  }
  return out;
}

// Keeps the blocks of min_size to max_size cells, numbered 1.. again in the
// same order; the labels of the others become 0.
inline Labelling filter(Labelling l, std::int64_t min_size, std::int64_t max_size) {
  std::vector<std::uint32_t> renumber(l.blocks.size() + 1, 0);
  std::vector<litgrid::BlockStats> kept;
  for (litgrid::BlockStats b : l.blocks) {
    if (b.size < min_size || b.size > max_size) continue;
    renumber[static_cast<std::size_t>(b.id)] = static_cast<std::uint32_t>(kept.size() + 1);
    b.id = static_cast<std::int64_t>(kept.size() + 1);
    kept.push_back(b);
  }
  for (std::uint32_t& v : l.labels) v = renumber[v];
  l.blocks = kept;
  return l;
}

// A record in words, for failure messages.
inline std::string describe(const litgrid::BlockStats& b) {
  std::ostringstream s;
  s << "{id " << b.id << " size " << b.size << " x " << b.xmin << ".." << b.xmax << " y " << b.ymin
    << ".." << b.ymax << " first " << b.first_x << "," << b.first_y << " sums " << b.col_sum << ","
    << b.row_sum << "}";
  return s.str();
}

// The records are the same, field by field, in the same order, with their
// colour slots still unset.
inline void expectSameBlocks(const std::vector<litgrid::BlockStats>& got,
                             const std::vector<litgrid::BlockStats>& want, const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t k = 0; k < want.size(); ++k) {
    const litgrid::BlockStats& g = got[k];
    const litgrid::BlockStats& w = want[k];
    const bool same = g.id == w.id && g.size == w.size && g.xmin == w.xmin && g.xmax == w.xmax &&
                      g.ymin == w.ymin && g.ymax == w.ymax && g.first_x == w.first_x &&
                      g.first_y == w.first_y && g.col_sum == w.col_sum && g.row_sum == w.row_sum &&
                      g.r == 0 && g.g == 0 && g.b == 0;
    ASSERT_TRUE(same) << name << " block " << k << ": got " << describe(g) << ", want " << describe(w);
  }
}

}  // namespace reference

#endif
