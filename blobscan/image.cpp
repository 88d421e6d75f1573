#include "blobscan/image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <new>
#include <unistd.h>

#include "blobscan/labeler.h"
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

// Writes c over cells x0..x1. Most runs of thin shapes are a cell or two
// long, far too short for a call.
void paintRun(char* row, std::int64_t x0, std::int64_t x1, char c) {
  if (x1 - x0 < 32) {
    for (std::int64_t x = x0; x <= x1; ++x) row[x] = c;
  } else {
    std::memset(row + x0, c, static_cast<std::size_t>(x1 - x0 + 1));
  }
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
  const std::int64_t room =
      std::max<std::int64_t>(0, kMaxBlocks - static_cast<std::int64_t>(first_new));
  if (room == 0) {
    // No tag is left: all that is to know is whether a block is left lit.
    for (const std::vector<char>& row : img_array) {
      if (!row.empty() && std::memchr(row.data(), kLit, row.size()) != nullptr) {
        search_stopped = true;
        break;
      }
    }
    return;
  }
  // First pass: every block measured on the loaded cells, up to the row where
  // the blocks that get a tag are all finished (no later row holds a cell of
  // theirs); second pass: the same rows again, each run painted with its
  // block's tag. Only then are the marks written, so that no mark hides a cell
  // from a later block.
  litgrid::Labeler labeler;
  std::vector<litgrid::BlockStats> found;
  litgrid::LabelOptions options;
  options.max_blocks = room;
  litgrid::Status s = labeler.begin(static_cast<std::size_t>(width), options, true);
  for (const std::vector<char>& row : img_array) {
    if (!s || labeler.limitReached()) break;
    s = labeler.addRow(row.data());
  }
  if (s) s = labeler.end();
  if (s) s = labeler.takeFinished(found);
  if (!s) throw std::bad_alloc();  // the only way the labelling of a whole grid fails
  const int first_tag = kFirstTag + static_cast<int>(first_new);
  block_array.reserve(first_new + found.size());
  for (const litgrid::BlockStats& f : found) {
    block* b = new block();
    block_array.push_back(b);  // cannot throw: room is reserved
    b->block_size = static_cast<int>(f.size);
    b->block_xmin = static_cast<int>(f.xmin);
    b->block_xmax = static_cast<int>(f.xmax);
    b->block_ymin = static_cast<int>(f.ymin);
    b->block_ymax = static_cast<int>(f.ymax);
    b->block_tag = first_tag + static_cast<int>(f.id);
    b->centroid_x = truncatedMean(static_cast<std::int64_t>(f.col_sum), b->block_size,
                                  b->block_xmin, b->block_xmax);
    b->centroid_y = truncatedMean(static_cast<std::int64_t>(f.row_sum), b->block_size,
                                  b->block_ymin, b->block_ymax);
  }
  for (std::int64_t y = 0; y < labeler.rowsFed(); ++y) {
    std::vector<char>& row = img_array[static_cast<std::size_t>(y)];
    const litgrid::LabeledRun* runs = nullptr;
    std::size_t n = 0;
    if (!labeler.replayRow(row.data(), runs, n)) throw std::bad_alloc();
    for (std::size_t k = 0; k < n; ++k) {
      const litgrid::LabeledRun& r = runs[k];
      if (r.id != 0) paintRun(row.data(), r.x0, r.x1, static_cast<char>(first_tag + static_cast<int>(r.id)));
    }
  }
  // Blocks past the last tag keep '1'; whether there are any is told by the
  // cells, since the first pass may have stopped early.
  for (const std::vector<char>& row : img_array) {
    if (!row.empty() && std::memchr(row.data(), kLit, row.size()) != nullptr) {
      search_stopped = true;
      break;
    }
  }
  for (std::size_t k = first_new; k < block_array.size(); ++k) {
    const block* b = block_array[k];
    img_array[static_cast<std::size_t>(b->centroid_y)][static_cast<std::size_t>(b->centroid_x)] =
        kMark;
  }
}

void image::tagBlock(int x, int y, int tag, int& size, int& xmax, int& xmin, int& ymax,
                     int& ymin) {
  // Cheap checks first: a call that does nothing costs nothing.
  if (x < 0 || x >= height || y < 0 || y >= width) return;
  if (static_cast<std::size_t>(x) >= img_array.size()) return;
  const char t = static_cast<char>(tag);
  const std::vector<char>& seed_row = img_array[static_cast<std::size_t>(x)];
  if (seed_row.size() != static_cast<std::size_t>(width) || t == kLit ||
      seed_row[static_cast<std::size_t>(y)] != kLit)
    return;
  // The block is labelled in raster order inside a window around the seed.
  // While the block reaches an inner edge of the window, the window grows to
  // the block's box widened by the box's own width and height on each side:
  // each round at least doubles the box in one direction, so the rounds cost
  // a small multiple of the block's box together, on any shape.
  int c0 = y, c1 = y, r0 = x, r1 = x;
  litgrid::Labeler labeler;
  std::vector<litgrid::BlockStats> found;
  for (;;) {
    for (int r = r0; r <= r1; ++r) {
      if (static_cast<std::size_t>(r) >= img_array.size() ||
          img_array[static_cast<std::size_t>(r)].size() != static_cast<std::size_t>(width))
        return;
    }
    const std::size_t w = static_cast<std::size_t>(c1 - c0 + 1);
    litgrid::Status s = labeler.begin(w, litgrid::LabelOptions(), true);
    for (int r = r0; s && r <= r1; ++r) s = labeler.addRow(img_array[static_cast<std::size_t>(r)].data() + c0);
    if (s) s = labeler.end();
    found.clear();
    if (s) s = labeler.takeFinished(found);
    if (!s) return;  // out of memory: nothing was changed
    std::uint32_t id = 0;
    for (int r = r0; r <= x; ++r) {
      const litgrid::LabeledRun* runs = nullptr;
      std::size_t n = 0;
      if (!labeler.replayRow(img_array[static_cast<std::size_t>(r)].data() + c0, runs, n)) return;
      if (r < x) continue;
      for (std::size_t k = 0; k < n; ++k) {
        if (runs[k].x0 <= y - c0 && y - c0 <= runs[k].x1) id = runs[k].id;
      }
    }
    if (id == 0 || id > found.size()) return;
    const litgrid::BlockStats& f = found[id - 1];
    const int bx0 = c0 + static_cast<int>(f.xmin), bx1 = c0 + static_cast<int>(f.xmax);
    const int by0 = r0 + static_cast<int>(f.ymin), by1 = r0 + static_cast<int>(f.ymax);
    const bool whole = !((bx0 == c0 && c0 > 0) || (bx1 == c1 && c1 < width - 1) ||
                         (by0 == r0 && r0 > 0) || (by1 == r1 && r1 < height - 1));
    if (!whole) {
      const int bw = bx1 - bx0 + 1, bh = by1 - by0 + 1;
      c0 = std::max(0, bx0 - bw);
      c1 = static_cast<int>(std::min<std::int64_t>(width - 1, std::int64_t{bx1} + bw));
      r0 = std::max(0, by0 - bh);
      r1 = static_cast<int>(std::min<std::int64_t>(height - 1, std::int64_t{by1} + bh));
      continue;
    }
    labeler.restartReplay();
    for (int r = r0; r <= r1; ++r) {
      char* row = img_array[static_cast<std::size_t>(r)].data() + c0;
      const litgrid::LabeledRun* runs = nullptr;
      std::size_t n = 0;
      if (!labeler.replayRow(row, runs, n)) return;  // cannot fail: the rows are the same
      for (std::size_t k = 0; k < n; ++k) {
        if (runs[k].id == id) paintRun(row, runs[k].x0, runs[k].x1, t);
      }
    }
    size += static_cast<int>(f.size);
    xmin = std::min(xmin, bx0);
    xmax = std::max(xmax, bx1);
    ymin = std::min(ymin, by0);
    ymax = std::max(ymax, by1);
    return;
  }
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
      b->block_ymax >= height || img_array.size() <= static_cast<std::size_t>(b->block_ymax))
    return;
  for (int r = b->block_ymin; r <= b->block_ymax; ++r) {
    if (img_array[static_cast<std::size_t>(r)].size() != static_cast<std::size_t>(width)) return;
  }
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
