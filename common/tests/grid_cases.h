// grid_cases.h - text grids for the tests that read the same input with one
// thread and with many: well-formed ones in every line-end layout, and ones
// that are wrong or irregular in every way the parallel reader must hand back
// to the sequential one (test code only).
#ifndef LITGRID_COMMON_TESTS_GRID_CASES_H
#define LITGRID_COMMON_TESTS_GRID_CASES_H

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace litgrid {
namespace testing_grids {

struct GridCase {
  std::string name;
  std::string text;
};

// w x h cells of random '0'/'1' (and, with other_bytes, any byte but '\n'),
// each row ended by line_end, the last by last_end.
inline std::string gridText(std::size_t w, std::size_t h, const std::string& line_end,
                            const std::string& last_end, std::mt19937& rng, bool other_bytes = false) {
  std::string s = std::to_string(w) + "\n" + std::to_string(h) + "\n";
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      char c = rng() % 2 ? '1' : '0';
      if (other_bytes && rng() % 5 == 0) {
        c = static_cast<char>(rng() % 256);
        if (c == '\n') c = 'x';
      }
      s += c;
    }
    s += y + 1 < h ? line_end : last_end;
  }
  return s;
}

inline std::vector<GridCase> gridCases() {
  std::mt19937 rng(77);
  std::vector<GridCase> cases;
  auto add = [&](std::string name, std::string text) { cases.push_back({std::move(name), std::move(text)}); };
  for (const char* last : {"\n", "", "\r", "\r\n"}) {
    const std::string l(last);
    const std::string tag = l == "\n" ? "lf" : l.empty() ? "none" : l == "\r" ? "cr" : "crlf";
    add("lf rows, last " + tag, gridText(9, 11, "\n", l, rng));
    add("crlf rows, last " + tag, gridText(9, 11, "\r\n", l, rng));
    add("one row, end " + tag, gridText(13, 1, "\n", l, rng));
    add("one column, end " + tag, gridText(1, 10, "\n", l, rng));
    add("any bytes, last " + tag, gridText(8, 12, "\n", l, rng, true));
    add("any bytes crlf, last " + tag, gridText(8, 12, "\r\n", l, rng, true));
  }
  add("padded header", "  5 x\r\n+3\n10101\n01010\n11111\n");
  add("cr cells inside rows", "4\n3\n1\r01\n0\r\r1\n1111\n");
  add("cr as last cell", "3\n3\n101\n10\r\n111\n");
  add("cr as last cell of last row", "3\n2\n101\n10\r\n");
  add("cr cell, then crlf", "3\n2\n10\r\r\n111\r\n");
  add("trailing bytes", "3\n2\n101\n111\nmore text\n");
  add("trailing bytes after cr", "3\n2\n101\n111\rX");
  add("last row long", "3\n2\n101\n1110\n");
  add("short row", "5\n4\n10101\n1010\n10101\n11111\n");
  add("long row", "5\n4\n10101\n101011\n1010\n11111\n");
  add("short then long row", "4\n4\n1010\n101\n10101\n1111\n");
  add("line feed among cells", "4\n3\n1010\n1\n01\n1111\n");
  add("mixed line ends", "4\n4\n1010\r\n1010\n1010\r\n1111\n");
  add("mixed, lf first", "4\n3\n1010\n1010\r\n1111\n");
  add("missing rows", "4\n6\n1010\n0101\n1111\n");
  add("missing last cells", "4\n3\n1010\n0101\n11");
  add("empty", "");
  add("header only", "4\n3\n");
  add("zero width", "0\n3\n\n\n\n");
  add("zero height", "3\n0\n");
  add("bad header", "4\nx\n1010\n");
  add("empty row lines", "3\n3\n\n\n\n");
  // Random damage to well-formed grids: a byte dropped, added or replaced by
  // a line end.
  for (int i = 0; i < 60; ++i) {
    std::string text = gridText(1 + rng() % 12, 1 + rng() % 12, i % 2 ? "\r\n" : "\n", "\n", rng);
    const std::size_t at = text.find('\n', text.find('\n') + 1) + 1 + rng() % 40;
    if (at < text.size()) {
      switch (i % 4) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, rng() % 2 ? '1' : '\r'); break;
        case 2: text[at] = '\n'; break;
        default: text[at] = '\r'; break;
      }
    }
    add("damaged " + std::to_string(i), text);
  }
  return cases;
}

// Writes text to path; false when it cannot.
inline bool writeText(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace testing_grids
}  // namespace litgrid

#endif
