/*
 * Labels the 4-connected blocks of '1' cells in rows of text and makes repeatable random rows of
 * the same form. A row-major scan starts a breadth-first fill at each lit cell still labelled 0,
 * so ids run from 1 in scan order. Each fill gathers its block's statistics as it empties its
 * queue.
 */
#include "block_fixture.h"

#include <algorithm>
#include <deque>
#include <random>
#include <utility>

Labelled labelRows(const std::vector<std::string>& rows) {
  Labelled g;
  g.height = static_cast<std::int64_t>(rows.size());
  // The first row sets the width; no later row may be shorter, as lit() indexes up to it.
  g.width = rows.empty() ? 0 : static_cast<std::int64_t>(rows[0].size());
  g.labels.assign(static_cast<std::size_t>(g.width * g.height), 0);
  const auto lit = [&](std::int64_t x, std::int64_t y) {
    return x >= 0 && y >= 0 && x < g.width && y < g.height &&
           rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] == '1';
  };
  for (std::int64_t y = 0; y < g.height; ++y) {
    for (std::int64_t x = 0; x < g.width; ++x) {
      if (!lit(x, y)) continue;
      // Counted before the label test, so cells an earlier fill reached count too.
      ++g.lit;
      if (g.at(x, y) != 0) continue;
      litgrid::BlockStats s;
      s.id = static_cast<std::int64_t>(g.blocks.size()) + 1;
      // For rows "01", "11" the seed is column 1: first_x stays 1 while xmin drops to 0.
      s.xmin = s.xmax = s.first_x = x;
      s.ymin = s.ymax = s.first_y = y;
      std::deque<std::pair<std::int64_t, std::int64_t>> todo{{x, y}};
      g.labels[static_cast<std::size_t>(y * g.width + x)] = static_cast<std::uint32_t>(s.id);
      while (!todo.empty()) {
        auto [cx, cy] = todo.front();
        todo.pop_front();
        ++s.size;
        s.col_sum += static_cast<std::uint64_t>(cx);
        s.row_sum += static_cast<std::uint64_t>(cy);
        s.xmin = std::min(s.xmin, cx);
        s.xmax = std::max(s.xmax, cx);
        s.ymin = std::min(s.ymin, cy);
        s.ymax = std::max(s.ymax, cy);
        const std::int64_t step[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
        for (const auto& d : step) {
          const std::int64_t nx = cx + d[0], ny = cy + d[1];
          if (!lit(nx, ny)) continue;
          std::uint32_t& l = g.labels[static_cast<std::size_t>(ny * g.width + nx)];
          if (l != 0) continue;
          // Labelled on queueing, so a cell with two queued neighbours enters once.
          l = static_cast<std::uint32_t>(s.id);
          todo.emplace_back(nx, ny);
        }
      }
      g.blocks.push_back(s);
    }
  }
  return g;
}

std::vector<std::string> noiseRows(int width, int height, unsigned seed) {
  // Raw mt19937 bits, fixed by the standard, repeat for a given seed.
  std::mt19937 gen(seed);
  std::vector<std::string> rows(static_cast<std::size_t>(height),
                                std::string(static_cast<std::size_t>(width), '.'));
  for (auto& r : rows)
    for (auto& c : r) c = (gen() & 1) ? '1' : '.';
  return rows;
}
