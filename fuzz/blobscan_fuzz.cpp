// Drives the block analysis with arbitrary bytes held in memory: an image is
// constructed from them and the report and the tagged grid are written (to a
// string standing in for the terminal). Beyond the sanitizers' checks the
// results are held to a plain breadth-first labelling of the same bytes, the
// header to a plain reading of its lines, and the tagged grid to its rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "blobscan/image.h"
#include "common/leading_int.h"

namespace {

// Grids above this are legal but only slow the search down; the header limit
// itself is still exercised by claims beyond image::kMaxCells.
constexpr std::int64_t kMaxFuzzCells = std::int64_t{1} << 16;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Header lines beyond this are refused by the reader (litgrid::kMaxLineBytes).
constexpr std::size_t kMaxLineBytes = 4096;

struct Lines {
  std::vector<std::string> lines;
  explicit Lines(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
  }
  // Header line i of a non-empty input must be there, start with a number
  // and be no longer than the bound; its value must lie in [0, INT_MAX].
  std::int64_t header(std::size_t i, bool& usable) const {
    if (i >= lines.size() || lines[i].size() > kMaxLineBytes) {
      usable = false;
      return 0;
    }
    litgrid::LeadingInt v = litgrid::parseLeadingInt(lines[i].data(), lines[i].size());
    if (!v.has_digits || !v.fits_int || v.value < 0) usable = false;
    return v.value;
  }
};

struct Component {
  int size, xmin, xmax, ymin, ymax;
};

// Lit cells joined through their sides, numbered in scan order.
std::vector<Component> referenceBlocks(const Lines& in, int w, int h) {
  std::vector<char> lit(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  for (int j = 0; j < h && static_cast<std::size_t>(j) + 2 < in.lines.size(); ++j) {
    const std::string& line = in.lines[static_cast<std::size_t>(j) + 2];
    for (int i = 0; i < w && static_cast<std::size_t>(i) < line.size(); ++i)
      lit[static_cast<std::size_t>(j) * w + i] = line[static_cast<std::size_t>(i)] == '1';
  }
  std::vector<Component> out;
  std::vector<std::size_t> queue;
  for (std::size_t start = 0; start < lit.size(); ++start) {
    if (!lit[start]) continue;
    Component c{0, w, -1, h, -1};
    queue.assign(1, start);
    lit[start] = 0;
    for (std::size_t k = 0; k < queue.size(); ++k) {
      const int r = static_cast<int>(queue[k] / w), col = static_cast<int>(queue[k] % w);
      ++c.size;
      c.xmin = std::min(c.xmin, col);
      c.xmax = std::max(c.xmax, col);
      c.ymin = std::min(c.ymin, r);
      c.ymax = std::max(c.ymax, r);
      const std::size_t p = queue[k];
      if (r + 1 < h && lit[p + w]) { lit[p + w] = 0; queue.push_back(p + w); }
      if (col + 1 < w && lit[p + 1]) { lit[p + 1] = 0; queue.push_back(p + 1); }
      if (r > 0 && lit[p - w]) { lit[p - w] = 0; queue.push_back(p - w); }
      if (col > 0 && lit[p - 1]) { lit[p - 1] = 0; queue.push_back(p - 1); }
    }
    out.push_back(c);
  }
  return out;
}

// Standard output as a string while it lives.
class CaptureStdout {
 public:
  CaptureStdout() : old_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CaptureStdout() { std::cout.rdbuf(old_); }
  std::string take() {
    std::string s = text_.str();
    text_.str(std::string());
    return s;
  }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Lines in(text);
  bool usable = true;
  const std::int64_t w = text.empty() ? 0 : in.header(0, usable);
  const std::int64_t h = text.empty() ? 0 : in.header(1, usable);
  // Both fit an int when usable, so the product cannot overflow.
  const std::int64_t charged = usable ? (w + image::kRowCost) * h : 0;
  if (usable && charged > kMaxFuzzCells && charged <= image::kMaxCells) return 0;

  CaptureStdout out;
  image img(text.data(), text.size());

  if (!usable || charged > image::kMaxCells) {
    check(img.load_failed && !img.load_error.empty());
  }
  check(img.load_failed == (!usable || charged > image::kMaxCells));
  if (img.load_failed) {
    check(img.width == 0 && img.height == 0 && img.img_array.empty() && img.block_array.empty());
    img.printBlockInfo();
    return 0;
  }
  check(img.width == w && img.height == h);

  // The records are the reference labelling, cut at kMaxBlocks.
  const std::vector<Component> want = referenceBlocks(in, img.width, img.height);
  const std::size_t tagged = std::min<std::size_t>(want.size(), image::kMaxBlocks);
  check(img.block_array.size() == tagged);
  check(img.search_stopped == (want.size() > tagged));
  for (std::size_t k = 0; k < tagged; ++k) {
    const block& b = *img.block_array[k];
    const Component& c = want[k];
    check(b.block_tag == 65 + static_cast<int>(k));
    check(b.block_size == c.size && b.block_xmin == c.xmin && b.block_xmax == c.xmax &&
          b.block_ymin == c.ymin && b.block_ymax == c.ymax);
    check(b.block_xmin <= b.centroid_x && b.centroid_x <= b.block_xmax);
    check(b.block_ymin <= b.centroid_y && b.centroid_y <= b.block_ymax);
    check(img.img_array[static_cast<std::size_t>(b.centroid_y)][static_cast<std::size_t>(b.centroid_x)] == '*');
  }
  // Cells hold '0', '*', a listed tag, or '1' only for blocks left untagged.
  check(img.img_array.size() == static_cast<std::size_t>(img.height));
  for (const std::vector<char>& row : img.img_array) {
    check(row.size() == static_cast<std::size_t>(img.width));
    for (char c : row) {
      check(c == '0' || c == '*' || (c == '1' && img.search_stopped) ||
            (c >= 65 && c < 65 + static_cast<int>(tagged)));
    }
  }

  img.printBlockInfo();
  out.take();
  img.writeToTerminal();
  const std::string shown = out.take();
  check(shown.size() == static_cast<std::size_t>(img.height) * (static_cast<std::size_t>(img.width) + 1));
  std::size_t at = 0;
  for (const std::vector<char>& row : img.img_array) {
    for (char c : row) check(shown[at++] == (c == '0' ? '-' : c));
    check(shown[at++] == '\n');
  }

  // A second search adds nothing and changes nothing.
  const std::vector<std::vector<char>> before = img.img_array;
  img.findAndTagBlocks();
  check(img.block_array.size() == tagged && img.img_array == before);
  return 0;
}
