// test_bmp.h - a tiny BMP writer and file helpers for the picture and bmpgrid tests.
//
// Pictures are given as rows, top row first, each a list of pixel values: a
// palette index for 1, 4 and 8 bits; 0xRRGGBB for 24 and 32 bits; the raw
// 16-bit value for 16 bits. The writer emits a 40-byte header, the masks of a
// bit-field file, the palette, `gap` spare bytes, then the rows in file order.
#ifndef LITGRID_PICTURE_TESTS_TEST_BMP_H
#define LITGRID_PICTURE_TESTS_TEST_BMP_H

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "picture/picture.h"

namespace bmptest {

struct Picture {
  int bpp = 24;
  bool top_down = false;
  std::vector<std::uint32_t> palette;  // 0xRRGGBB entries
  std::vector<std::uint32_t> masks;    // red, green, blue: a bit-field file when given
  std::uint32_t gap = 0;               // spare bytes before the pixel data
  std::vector<std::vector<std::uint32_t>> rows;
};

inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

inline std::string encode(const Picture& p) {
  const int height = static_cast<int>(p.rows.size());
  const int width = height > 0 ? static_cast<int>(p.rows[0].size()) : 0;
  const std::uint32_t row_bytes = (static_cast<std::uint32_t>(width) * p.bpp + 31) / 32 * 4;
  const std::uint32_t offset = 14 + 40 + 12 * !p.masks.empty() +
                               4 * static_cast<std::uint32_t>(p.palette.size()) + p.gap;
  std::string s = "BM";
  put32(s, offset + row_bytes * height);
  put32(s, 0);
  put32(s, offset);
  put32(s, 40);
  put32(s, static_cast<std::uint32_t>(width));
  put32(s, static_cast<std::uint32_t>(p.top_down ? -height : height));
  put16(s, 1);
  put16(s, static_cast<std::uint32_t>(p.bpp));
  put32(s, p.masks.empty() ? 0 : 3);
  put32(s, row_bytes * height);
  put32(s, 2835);
  put32(s, 2835);
  put32(s, static_cast<std::uint32_t>(p.palette.size()));
  put32(s, 0);
  for (std::uint32_t m : p.masks) put32(s, m);
  for (std::uint32_t c : p.palette) put32(s, c);  // stored blue, green, red, 0
  s.append(p.gap, '\x5a');
  for (int k = 0; k < height; ++k) {
    const std::vector<std::uint32_t>& row = p.rows[p.top_down ? k : height - 1 - k];
    std::string bytes(row_bytes, '\0');
    for (int i = 0; i < width; ++i) {
      const std::uint32_t v = row[i];
      if (p.bpp < 8) {
        const int bit = i * p.bpp;
        bytes[bit / 8] = static_cast<char>(bytes[bit / 8] | v << (8 - p.bpp - bit % 8));
      } else {
        for (int b = 0; b < p.bpp / 8; ++b) bytes[i * p.bpp / 8 + b] = static_cast<char>(v >> (8 * b));
      }
    }
    s += bytes;
  }
  return s;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The red == 255 cells of a read picture, one string per row, top row first.
inline std::vector<std::string> litRows(const litgrid::Picture& r) {
  std::vector<std::string> rows;
  for (int j = 0; j < r.height(); ++j) {
    std::string row;
    for (int i = 0; i < r.width(); ++i) row += r.pixel(i, j).r == 255 ? '1' : '0';
    rows.push_back(row);
  }
  return rows;
}

// A scratch directory removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/litgrid_testXXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace bmptest

#endif
