// scenes.h - the scenes that the tests and the benchmark label: a square
// spiral, a comb, a serpentine, noise, a checkerboard, a ring and a filled
// box. Header only, for tests and bench/ alone.
//
// Each scene is drawn by `light`, any callable light(x, y) that lights the
// cell of column x and row y (std::int64_t each), inside the box whose top
// left corner is (x0, y0); it lights cells only, so that scenes drawn side by
// side on one grid make a larger one. Each also comes as rows of '0' and '1'
// (scenes::Rows) for the tests that label rows of text.
#ifndef LITGRID_TESTS_SCENES_H
#define LITGRID_TESTS_SCENES_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace scenes {

using Rows = std::vector<std::string>;

// h rows of w cells `unlit`.
inline Rows blank(std::int64_t w, std::int64_t h, char unlit = '0') {
  return Rows(static_cast<std::size_t>(h), std::string(static_cast<std::size_t>(w), unlit));
}

// The light of rows: sets the cell to `lit`.
inline auto lightOf(Rows& rows, char lit = '1') {
  return [&rows, lit](std::int64_t x, std::int64_t y) {
    rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = lit;
  };
}

// Every cell from (x0, y0) to (x1, y1), both corners included.
template <class Light>
void box(Light&& light, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  for (std::int64_t y = y0; y <= y1; ++y)
    for (std::int64_t x = x0; x <= x1; ++x) light(x, y);
}

// A square spiral of side n walking inwards clockwise from its top left
// corner, with `gap` unlit cells between its turns: legs of n-1, n-1, n-1,
// then two each of n-1-(gap+1), n-1-2(gap+1), ... One block, one cell wide.
template <class Light>
void spiral(Light&& light, std::int64_t x0, std::int64_t y0, std::int64_t n, std::int64_t gap = 1) {
  std::int64_t x = 0, y = 0, dx = 1, dy = 0;
  light(x0, y0);
  const std::int64_t step = gap + 1;
  for (int leg = 0;; ++leg) {
    const std::int64_t len = leg < 3 ? n - 1 : n - 1 - step * ((leg - 1) / 2);
    if (len <= 0) break;
    for (std::int64_t k = 0; k < len; ++k) {
      x += dx;
      y += dy;
      light(x0 + x, y0 + y);
    }
    const std::int64_t turn = dx;  // turn right
    dx = -dy;
    dy = turn;
  }
}

inline Rows spiral(std::int64_t n, std::int64_t gap = 1) {
  Rows g = blank(n, n);
  spiral(lightOf(g), 0, 0, n, gap);
  return g;
}

// Teeth in every other column (the first, the third, ...) of h rows, joined
// by a full first row (hanging down) or a full last row (standing up).
template <class Light>
void comb(Light&& light, std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h, bool down) {
  const std::int64_t back = down ? y0 : y0 + h - 1;
  box(light, x0, back, x0 + w - 1, back);
  for (std::int64_t x = x0; x < x0 + w; x += 2)
    for (std::int64_t y = y0; y < y0 + h; ++y)
      if (y != back) light(x, y);
}

inline Rows comb(std::int64_t w, std::int64_t h, bool down) {
  Rows g = blank(w, h);
  comb(lightOf(g), 0, 0, w, h, down);
  return g;
}

// Full rows joined at alternating ends: row 0 full, row 1 lit at its right
// end, row 2 full, row 3 lit at its left end, and so on. One block whose
// every row is reached through the one before it.
inline bool serpentineLit(std::int64_t x, std::int64_t y, std::int64_t w) {
  return y % 2 == 0 || x == ((y / 2) % 2 == 0 ? w - 1 : 0);
}

template <class Light>
void serpentine(Light&& light, std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h) {
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x)
      if (serpentineLit(x, y, w)) light(x0 + x, y0 + y);
}

inline Rows serpentine(std::int64_t w, std::int64_t h) {
  Rows g = blank(w, h);
  serpentine(lightOf(g), 0, 0, w, h);
  return g;
}

// Each cell lit with chance `density`, drawn in row order from a Mersenne
// twister seeded with `seed`: the same cells for the same arguments.
template <class Light>
void noise(Light&& light, std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h, double density,
           unsigned seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution lit(density);
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x)
      if (lit(rng)) light(x0 + x, y0 + y);
}

inline Rows noise(std::int64_t w, std::int64_t h, double density, unsigned seed) {
  Rows g = blank(w, h);
  noise(lightOf(g), 0, 0, w, h, density, seed);
  return g;
}

// The cells whose column and row add up to an even number, the top left one
// among them: single cells at 4-connectivity, one block at 8.
template <class Light>
void checkerboard(Light&& light, std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h) {
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x)
      if ((x + y) % 2 == 0) light(x0 + x, y0 + y);
}

inline Rows checkerboard(std::int64_t w, std::int64_t h, char unlit = '0') {
  Rows g = blank(w, h, unlit);
  checkerboard(lightOf(g), 0, 0, w, h);
  return g;
}

// The frame of the w x h box, `thickness` cells wide: one block around a hole.
template <class Light>
void ring(Light&& light, std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h, std::int64_t thickness) {
  for (std::int64_t y = y0; y < y0 + h; ++y)
    for (std::int64_t x = x0; x < x0 + w; ++x)
      if (y < y0 + thickness || y >= y0 + h - thickness || x < x0 + thickness || x >= x0 + w - thickness)
        light(x, y);
}

inline Rows ring(std::int64_t w, std::int64_t h, std::int64_t thickness) {
  Rows g = blank(w, h);
  ring(lightOf(g), 0, 0, w, h, thickness);
  return g;
}

}  // namespace scenes

#endif  // LITGRID_TESTS_SCENES_H
