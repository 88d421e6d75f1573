#include "blobscan/image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <new>
#include <unistd.h>

#include "blobscan/span_fill.h"
#include "common/atomic_file.h"
#include "common/leading_int.h"
#include "floodkit/floodkit.h"

namespace {

constexpr char kLit = '1';
constexpr char kUnlit = '0';
constexpr char kMark = '*';
constexpr char kShownUnlit = '-';
constexpr int kFirstTag = 64;  // raised before each block: the first one is 65, 'A'
// Reads go through a buffer of this size, so that a grid of any size needs no
// more than its cells and this buffer.
constexpr std::size_t kReadChunk = std::size_t{1} << 18;
// A header number needs no more than this many characters after its sign and
// leading zeros: anything longer is far beyond an int anyway.
constexpr std::size_t kHeaderKeep = 24;

// The input file, read a chunk at a time.
class ChunkReader {
 public:
  explicit ChunkReader(int fd) : fd_(fd), buffer_(kReadChunk) {}

  // Makes at least one unread byte available. False at the end of the file or
  // on a read error (error() then holds errno).
  bool more() {
    if (pos_ < end_) return true;
    if (eof_ || error_ != 0) return false;
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error_ = errno;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
  const char* data() const { return buffer_.data() + pos_; }
  std::size_t available() const { return end_ - pos_; }
  void skip(std::size_t n) { pos_ += n; }
  int error() const { return error_; }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  int error_ = 0;
};

bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Reads one whole line and returns its leading number by the rules of atoi.
// The line may be of any length: only its first few meaningful characters are
// kept, the rest is skipped up to the line feed.
litgrid::LeadingInt readNumberLine(ChunkReader& in) {
  enum { kSpace, kSign, kZeros, kDigits, kRest } state = kSpace;
  char keep[kHeaderKeep + 2];
  std::size_t kept = 0;
  while (in.more()) {
    const char* p = in.data();
    std::size_t n = in.available();
    std::size_t i = 0;
    for (; i < n && state != kRest; ++i) {
      const char c = p[i];
      if (c == '\n') break;
      if (state == kSpace && isLineSpace(c)) continue;
      if (state == kSpace && (c == '+' || c == '-')) {
        keep[kept++] = c;
        state = kSign;
      } else if (state <= kZeros && c == '0') {
        // Leading zeros change nothing but the length; keep one.
        if (state != kZeros) keep[kept++] = c;
        state = kZeros;
      } else if (c >= '0' && c <= '9' && kept < sizeof keep) {
        if (state == kZeros) --kept;  // the kept zero is not needed before a digit
        keep[kept++] = c;
        state = kDigits;
      } else {
        state = kRest;  // the number has ended; the rest of the line is skipped
        break;
      }
    }
    if (i < n && p[i] == '\n') {
      in.skip(i + 1);
      return litgrid::parseLeadingInt(keep, kept);
    }
    if (state == kRest) {
      const void* nl = std::memchr(p + i, '\n', n - i);
      if (nl != nullptr) {
        in.skip(static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1);
        return litgrid::parseLeadingInt(keep, kept);
      }
    }
    in.skip(n);
  }
  return litgrid::parseLeadingInt(keep, kept);
}

// Only '1' is lit; every other character loads as '0'. The two translation
// loops are written (no branch, no aliasing) so that the compiler turns them
// into vector instructions: they touch every cell of the grid.
void loadCells(char* __restrict dst, const char* __restrict src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(kUnlit + (src[i] == kLit));
}

// The tagged grid's form of a row: '-' for '0', every other cell as itself.
void showCells(char* __restrict dst, const char* __restrict src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] == kUnlit ? kShownUnlit : src[i];
}

// Reads the next line into row, translated, keeping its first row.size()
// characters; the rest of the row keeps '0'. Returns false when no line is left.
bool readRow(ChunkReader& in, std::vector<char>& row) {
  if (!in.more()) return false;
  std::size_t col = 0;
  do {
    const char* p = in.data();
    std::size_t n = in.available();
    const void* nl = std::memchr(p, '\n', n);
    std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) : n;
    std::size_t take = std::min(len, row.size() - col);
    loadCells(row.data() + col, p, take);
    col += take;
    if (nl != nullptr) {
      in.skip(len + 1);
      return true;
    }
    in.skip(n);
  } while (in.more());
  return true;  // the last line had no line feed
}

std::string describeHeader(const char* what, const litgrid::LeadingInt& v) {
  if (!v.fits_int) return std::string(what) + " does not fit an int";
  return std::string(what) + " " + std::to_string(v.value) + " is below 0";
}

void releaseAll(image& img) {
  for (block* b : img.block_array) delete b;
  std::vector<block*>().swap(img.block_array);
  std::vector<std::vector<char>>().swap(img.img_array);
}

// Fills width, height and img_array from the text grid at path, or sets
// load_failed and load_error and leaves the image empty.
void loadGrid(image& img, const std::string& path) {
  auto failWith = [&img](std::string why) {
    releaseAll(img);
    img.width = 0;
    img.height = 0;
    img.load_failed = true;
    img.load_error = std::move(why);
  };
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failWith(std::string("cannot open: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  ChunkReader in(fd);
  litgrid::LeadingInt w = readNumberLine(in);
  litgrid::LeadingInt h = readNumberLine(in);
  if (in.error() != 0) return failWith(std::string("cannot read: ") + std::strerror(in.error()));
  if (!w.fits_int || w.value < 0) return failWith("line 1: " + describeHeader("width", w));
  if (!h.fits_int || h.value < 0) return failWith("line 2: " + describeHeader("height", h));
  // Both fit an int, so the product fits comfortably in 64 bits.
  if ((w.value + image::kRowCost) * h.value > image::kMaxCells) {
    return failWith("a grid of " + std::to_string(w.value) + " x " + std::to_string(h.value) +
                    " cells is beyond the limit of " + std::to_string(image::kMaxCells) +
                    " cells");
  }
  img.width = static_cast<int>(w.value);
  img.height = static_cast<int>(h.value);
  img.img_array.resize(static_cast<std::size_t>(img.height));
  bool lines_left = true;
  for (std::vector<char>& row : img.img_array) {
    // Cells beyond a short line, and every cell of a missing line, are unlit.
    row.assign(static_cast<std::size_t>(img.width), kUnlit);
    if (lines_left) lines_left = readRow(in, row);
  }
  if (in.error() != 0) return failWith(std::string("cannot read: ") + std::strerror(in.error()));
}

// The grid matches width and height, so the search may index it freely. Only a
// host that resized img_array itself can make this false.
bool gridIsWhole(const image& img) {
  if (img.height < 0 || img.width < 0 || img.img_array.size() != static_cast<std::size_t>(img.height))
    return false;
  for (const std::vector<char>& row : img.img_array) {
    if (row.size() != static_cast<std::size_t>(img.width)) return false;
  }
  return true;
}

// The mean sum / size as single-precision f_div, truncated. Beyond 2^24 single
// precision can carry the quotient past the box's edge; it is kept inside.
int truncatedMean(std::int64_t sum, int size, int lo, int hi) {
  float q = f_div(static_cast<float>(sum), static_cast<float>(size));
  if (!(q >= static_cast<float>(lo))) return lo;
  if (q >= static_cast<float>(hi)) return hi;
  return static_cast<int>(q);
}

}  // namespace

image::image() : image(std::string("image.txt")) {}

image::image(const std::string& path) {
  try {
    loadGrid(*this, path);
    if (!load_failed) findAndTagBlocks();
  } catch (const std::bad_alloc&) {
    releaseAll(*this);
    width = 0;
    height = 0;
    search_stopped = false;
    load_failed = true;
    load_error = "not enough memory for the grid";
  }
}

image::~image() { releaseAll(*this); }

void image::writeToFile() {
  litgrid::AtomicFile out("out.txt");
  if (out.open()) {
    // One row at a time; sized by the rows, since a grid without rows may
    // still claim a huge width.
    std::vector<char> line;
    for (const std::vector<char>& row : img_array) {
      const std::size_t n = std::min(row.size(), static_cast<std::size_t>(width));
      if (line.size() < n + 1) line.resize(n + 1);
      showCells(line.data(), row.data(), n);
      line[n] = '\n';
      if (!out.write(line.data(), n + 1)) break;
    }
  }
  write_failed = !out.commit();
  write_error = write_failed ? out.error() : std::string();
}

void image::writeToTerminal() {
  std::vector<char> line;
  for (const std::vector<char>& row : img_array) {
    const std::size_t n = std::min(row.size(), static_cast<std::size_t>(width));
    if (line.size() < n) line.resize(n);
    showCells(line.data(), row.data(), n);
    std::cout.write(line.data(), static_cast<std::streamsize>(n));
    std::cout << std::endl;
  }
}

void image::findAndTagBlocks() {
  if (!gridIsWhole(*this)) return;
  // Tags go on from the listed records so that none repeats.
  const std::size_t first_new = block_array.size();
  block_array.reserve(static_cast<std::size_t>(kMaxBlocks));
  int tag = kFirstTag + static_cast<int>(first_new);
  std::vector<litgrid::Span> work;
  bool stopped = false;
  for (int j = 0; j < height && !stopped; ++j) {
    char* row = img_array[static_cast<std::size_t>(j)].data();
    int i = 0;
    while (i < width) {
      const void* hit = std::memchr(row + i, kLit, static_cast<std::size_t>(width - i));
      if (hit == nullptr) break;
      i = static_cast<int>(static_cast<const char*>(hit) - row);
      if (block_array.size() >= static_cast<std::size_t>(kMaxBlocks)) {
        // The next tag would not fit a signed cell: leave this and later blocks lit.
        stopped = true;
        break;
      }
      ++tag;
      block* b = new block;
      block_array.push_back(b);  // cannot throw: room for kMaxBlocks is reserved
      litgrid::FillStats s = litgrid::fillBlock(img_array, width, height, j, i,
                                                static_cast<char>(tag), work, kMaxPendingSpans);
      b->block_size = static_cast<int>(s.size);
      b->block_xmin = s.xmin;
      b->block_xmax = s.xmax;
      b->block_ymin = s.ymin;
      b->block_ymax = s.ymax;
      b->block_tag = tag;
      b->centroid_x = truncatedMean(s.col_sum, b->block_size, s.xmin, s.xmax);
      b->centroid_y = truncatedMean(s.row_sum, b->block_size, s.ymin, s.ymax);
      ++i;
    }
  }
  if (stopped) search_stopped = true;
  // Every new block is measured on the loaded cells before any mark is
  // written, so that no mark hides a cell from a later block.
  for (std::size_t k = first_new; k < block_array.size(); ++k) {
    const block* b = block_array[k];
    img_array[static_cast<std::size_t>(b->centroid_y)][static_cast<std::size_t>(b->centroid_x)] =
        kMark;
  }
}

void image::tagBlock(int x, int y, int tag, int& size, int& xmax, int& xmin, int& ymax,
                     int& ymin) {
  if (x < 0 || x >= height || y < 0 || y >= width || !gridIsWhole(*this)) return;
  const char t = static_cast<char>(tag);
  if (t == kLit || img_array[static_cast<std::size_t>(x)][static_cast<std::size_t>(y)] != kLit)
    return;
  std::vector<litgrid::Span> work;
  litgrid::FillStats s = litgrid::fillBlock(img_array, width, height, x, y, t, work, kMaxPendingSpans);
  size += static_cast<int>(s.size);
  xmin = std::min(xmin, s.xmin);
  xmax = std::max(xmax, s.xmax);
  ymin = std::min(ymin, s.ymin);
  ymax = std::max(ymax, s.ymax);
}

void image::printBlockInfo() {
  for (const block* b : block_array) {
    std::cout << "Block " << static_cast<char>(b->block_tag) << ": " << std::endl
              << "   Block size: " << b->block_size << std::endl
              << "   X(min,max): " << b->block_xmin << "," << b->block_xmax << std::endl
              << "   Y(min.max): " << b->block_ymin << "," << b->block_ymax << std::endl
              << "   Centroid X: " << b->centroid_x << std::endl
              << "   Centroid Y: " << b->centroid_y << std::endl;
  }
}

void image::setCentroid(block* b) {
  if (b == nullptr || b->block_size < 1 || b->block_xmin < 0 || b->block_xmin > b->block_xmax ||
      b->block_xmax >= width || b->block_ymin < 0 || b->block_ymin > b->block_ymax ||
      b->block_ymax >= height || !gridIsWhole(*this))
    return;
  std::int64_t row_sum = 0;
  std::int64_t col_sum = 0;
  for (int r = b->block_ymin; r <= b->block_ymax; ++r) {
    const std::vector<char>& row = img_array[static_cast<std::size_t>(r)];
    for (int c = b->block_xmin; c <= b->block_xmax; ++c) {
      if (static_cast<signed char>(row[static_cast<std::size_t>(c)]) == b->block_tag) {
        row_sum += r;
        col_sum += c;
      }
    }
  }
  b->centroid_x = truncatedMean(col_sum, b->block_size, b->block_xmin, b->block_xmax);
  b->centroid_y = truncatedMean(row_sum, b->block_size, b->block_ymin, b->block_ymax);
  img_array[static_cast<std::size_t>(b->centroid_y)][static_cast<std::size_t>(b->centroid_x)] = kMark;
}

// Hosts built as C++11 or C++14 that odr-use these constants (std::min, a const
// reference) need one definition to link against. C++17 makes them inline
// variables, where the definition is redundant and merely deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"
constexpr int image::kMaxBlocks;
constexpr std::int64_t image::kMaxCells;
constexpr std::int64_t image::kRowCost;
constexpr std::size_t image::kMaxPendingSpans;
#pragma GCC diagnostic pop
