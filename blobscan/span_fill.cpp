#include "blobscan/span_fill.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace litgrid {

namespace {

constexpr char kLit = '1';
// Eight lit cells, to test a machine word of cells at once.
constexpr std::uint64_t kLitWord = 0x3131313131313131ull;

std::uint64_t loadWord(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Index of the first byte of a nonzero word in memory order.
int firstByte(std::uint64_t d) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_clzll(d) / 8;
#else
  return __builtin_ctzll(d) / 8;
#endif
}

// Index of the last byte of a nonzero word in memory order.
int lastByte(std::uint64_t d) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return 7 - __builtin_ctzll(d) / 8;
#else
  return 7 - __builtin_clzll(d) / 8;
#endif
}

// Last column of the run of lit cells that starts at x (p[x] is lit). Blocks
// are mostly long runs, so the cells are tested a word at a time.
int runEnd(const char* p, int x, int width) {
  int i = x + 1;
  while (i + 8 <= width) {
    std::uint64_t d = loadWord(p + i) ^ kLitWord;
    if (d != 0) return i + firstByte(d) - 1;
    i += 8;
  }
  while (i < width && p[i] == kLit) ++i;
  return i - 1;
}

// First column of the run of lit cells that ends at x (p[x] is lit).
int runStart(const char* p, int x) {
  int i = x;  // p[i..x] is lit
  while (i >= 8) {
    std::uint64_t d = loadWord(p + i - 8) ^ kLitWord;
    if (d != 0) return i - 8 + lastByte(d) + 1;
    i -= 8;
  }
  while (i > 0 && p[i - 1] == kLit) --i;
  return i;
}

class Filler {
 public:
  Filler(std::vector<std::vector<char>>& grid, int width, int height, char tag,
         std::vector<Span>& work, std::size_t max_pending)
      : grid_(grid), width_(width), height_(height), tag_(tag), work_(work),
        max_pending_(std::max<std::size_t>(max_pending, 1)) {
    stats_.xmin = INT_MAX;
    stats_.ymin = INT_MAX;
    stats_.xmax = INT_MIN;
    stats_.ymax = INT_MIN;
  }

  FillStats run(int row, int col) {
    work_.clear();
    seed(row, col);
    drain();
    // Dropped spans left '1' cells beside claimed ones; each pass over the box
    // finds them (and whatever they lead to) until a pass drops nothing more.
    while (dropped_) {
      dropped_ = false;
      rescan();
    }
    return stats_;
  }

 private:
  void push(int row, int left, int right, int from) {
    if (row < 0 || row >= height_ || left > right) return;
    if (work_.size() >= max_pending_) {
      dropped_ = true;
      return;
    }
    work_.push_back(Span{row, left, right, from});
  }

  void claim(int row, int left, int right) {
    std::memset(grid_[row].data() + left, tag_, static_cast<std::size_t>(right - left + 1));
    std::int64_t n = right - left + 1;
    stats_.size += n;
    stats_.row_sum += static_cast<std::int64_t>(row) * n;
    stats_.col_sum += (static_cast<std::int64_t>(left) + right) * n / 2;
    stats_.xmin = std::min(stats_.xmin, left);
    stats_.xmax = std::max(stats_.xmax, right);
    stats_.ymin = std::min(stats_.ymin, row);
    stats_.ymax = std::max(stats_.ymax, row);
  }

  // Claims the run through the lit cell (row, col) and asks for both
  // neighbouring rows below it. Returns the run's last column.
  int seed(int row, int col) {
    const char* p = grid_[row].data();
    int right = runEnd(p, col, width_);
    int left = runStart(p, col);
    claim(row, left, right);
    push(row + 1, left, right, row);
    push(row - 1, left, right, row);
    return right;
  }

  void drain() {
    while (!work_.empty()) {
      Span s = work_.back();
      work_.pop_back();
      scan(s);
    }
  }

  void scan(const Span& s) {
    const char* p = grid_[s.row].data();
    const int away = 2 * s.row - s.from;  // the neighbouring row that is not `from`
    int x = s.left;
    while (x <= s.right) {
      const void* hit = std::memchr(p + x, kLit, static_cast<std::size_t>(s.right - x + 1));
      if (hit == nullptr) break;
      int at = static_cast<int>(static_cast<const char*>(hit) - p);
      int right = runEnd(p, at, width_);
      int left = runStart(p, at);
      claim(s.row, left, right);
      push(away, left, right, s.row);
      // Row `from` is claimed over s.left..s.right; only the overhang is new.
      if (left < s.left) push(s.from, left, s.left - 1, s.row);
      if (right > s.right) push(s.from, s.right + 1, right, s.row);
      x = right + 2;  // right + 1 is unlit
    }
  }

  bool besideTag(int row, int col) const {
    return (row > 0 && grid_[row - 1][col] == tag_) ||
           (row + 1 < height_ && grid_[row + 1][col] == tag_);
  }

  // Runs are claimed whole, so a lit cell missed through a dropped span lies
  // directly above or below a claimed cell, within the box's columns and at
  // most one row outside its rows.
  void rescan() {
    for (int row = std::max(stats_.ymin - 1, 0); row <= std::min(stats_.ymax + 1, height_ - 1);
         ++row) {
      const char* p = grid_[row].data();
      int x = stats_.xmin;
      while (x <= stats_.xmax) {
        const void* hit = std::memchr(p + x, kLit, static_cast<std::size_t>(stats_.xmax - x + 1));
        if (hit == nullptr) break;
        int at = static_cast<int>(static_cast<const char*>(hit) - p);
        if (besideTag(row, at)) {
          x = seed(row, at) + 2;
          drain();
        } else {
          x = at + 1;
        }
      }
    }
  }

  std::vector<std::vector<char>>& grid_;
  const int width_;
  const int height_;
  const char tag_;
  std::vector<Span>& work_;
  const std::size_t max_pending_;
  FillStats stats_;
  bool dropped_ = false;
};

}  // namespace

FillStats fillBlock(std::vector<std::vector<char>>& grid, int width, int height, int row, int col,
                    char tag, std::vector<Span>& work, std::size_t max_pending) {
  return Filler(grid, width, height, tag, work, max_pending).run(row, col);
}

}  // namespace litgrid
