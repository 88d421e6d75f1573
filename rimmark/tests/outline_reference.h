// outline_reference.h - the outline grid as the rule states it, nine reads per
// interior cell, for holding the filter to in the unit tests and the fuzzer.
#ifndef LITGRID_RIMMARK_TESTS_OUTLINE_REFERENCE_H
#define LITGRID_RIMMARK_TESTS_OUTLINE_REFERENCE_H

#include <cstddef>
#include <string>

#include "rimmark/outline_filter.h"

namespace litgrid {

inline std::string naiveOutline(const char* cells, std::size_t w, std::size_t h,
                                const MarkCell& mark) {
  std::string out;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      char c = cells[y * w + x];
      if (x > 0 && y > 0 && x + 1 < w && y + 1 < h) {
        int count = 0;
        for (std::size_t yy = y - 1; yy <= y + 1; ++yy) {
          for (std::size_t xx = x - 1; xx <= x + 1; ++xx) count += cells[yy * w + xx] == '1';
        }
        c = count >= 3 && count <= 6 ? '1' : '0';
        if (mark.present && mark.x == x && mark.y == y) c = 'X';
      }
      out += c;
    }
    out += '\n';
  }
  return out;
}

// The filter's rows gathered into one string.
inline std::string outlineText(const char* cells, std::size_t w, std::size_t h,
                               const MarkCell& mark) {
  std::string out;
  filterOutline(cells, w, h, mark, [&out](const char* row, std::size_t n) {
    out.append(row, n);
    return true;
  });
  return out;
}

}  // namespace litgrid

#endif
