#include "blobscan/image.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>

#include "core/label.h"
#include "core/labeler.h"
#include "common/atomic_file.h"
#include "common/byte_sink.h"
#include "common/row_source.h"
#include "common/text_grid.h"
#include "common/threads.h"
#include "floodkit/floodkit.h"
#include "sinks/block_sinks.h"

namespace {

constexpr char kLit = '1';
constexpr char kUnlit = '0';
constexpr char kMark = '*';
// The grid is handed to the labelling this many rows at a time at most, so
// that its row pointers are no burden however tall the grid.
constexpr std::size_t kSourceRows = 4096;

void releaseAll(image& img) {
  for (block* b : img.block_array) delete b;
  std::vector<block*>().swap(img.block_array);
  std::vector<std::vector<char>>().swap(img.img_array);
}

// The shared reader's lenient rows go straight into img_array, so loading
// holds no second copy of the grid. The size limit is the image's own.
class ImageRows : public litgrid::GridSink {
 public:
  explicit ImageRows(image& img) : img_(img) {}

  litgrid::Status begin(std::size_t width, std::size_t height) override {
    // The lenient reader gives both within [0, INT_MAX]: the sum and product fit.
    const std::int64_t w = static_cast<std::int64_t>(width);
    const std::int64_t h = static_cast<std::int64_t>(height);
    if ((w + image::kRowCost) * h > image::kMaxCells) {
      return litgrid::Status::failure("a grid of " + std::to_string(w) + " x " + std::to_string(h) +
                                      " cells is beyond the limit of " +
                                      std::to_string(image::kMaxCells) + " cells");
    }
    img_.width = static_cast<int>(w);
    img_.height = static_cast<int>(h);
    img_.img_array.resize(height);  // a lack of memory is the reader's to report
    return litgrid::Status();
  }

  char* cells(std::size_t y, std::size_t x, std::size_t n) override {
    (void)n;
    std::vector<char>& row = img_.img_array[y];
    if (x == 0) row.resize(static_cast<std::size_t>(img_.width));
    return row.data() + x;
  }

  // Read in bands, each row is allocated and filled by the thread reading it.
  bool separateRows() const override { return true; }
  char* rowCells(std::size_t y) override {
    try {
      std::vector<char>& row = img_.img_array[y];
      row.resize(static_cast<std::size_t>(img_.width));
      return row.data();
    } catch (const std::bad_alloc&) {
      return nullptr;  // the sequential reader then tells of it
    }
  }

 private:
  image& img_;
};

// Fills width, height and img_array from the text grid that read() hands to
// its sink, or sets load_failed and load_error and leaves the image empty.
template <typename Read>
void loadGrid(image& img, Read read) {
  ImageRows rows(img);
  litgrid::Status s = read(rows);
  if (s) return;
  releaseAll(img);
  img.width = 0;
  img.height = 0;
  img.load_failed = true;
  img.load_error = s.message();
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

// Appends a record for each of found, tagged as block first_new + its id.
void appendRecords(image& img, const std::vector<litgrid::BlockStats>& found, std::size_t first_new) {
  img.block_array.reserve(img.block_array.size() + found.size());
  for (const litgrid::BlockStats& f : found) {
    block* b = new block();
    img.block_array.push_back(b);  // cannot throw: room is reserved
    b->block_size = static_cast<int>(f.size);
    b->block_xmin = static_cast<int>(f.xmin);
    b->block_xmax = static_cast<int>(f.xmax);
    b->block_ymin = static_cast<int>(f.ymin);
    b->block_ymax = static_cast<int>(f.ymax);
    b->block_tag = litgrid::tagOf(static_cast<std::int64_t>(first_new) + f.id);
    b->centroid_x = truncatedMean(static_cast<std::int64_t>(f.col_sum), b->block_size,
                                  b->block_xmin, b->block_xmax);
    b->centroid_y = truncatedMean(static_cast<std::int64_t>(f.row_sum), b->block_size,
                                  b->block_ymin, b->block_ymax);
  }
}

// img_array's rows as the labelling's source: they stay in memory, and are
// handed kSourceRows at a time at most.
class ImageSource final : public litgrid::RowSource {
 public:
  explicit ImageSource(image& img) : img_(img) {}
  litgrid::Status feed(litgrid::RowTaker& taker) override {
    const std::size_t height = img_.img_array.size();
    litgrid::Status s = taker.begin(static_cast<std::size_t>(img_.width), static_cast<std::int64_t>(height));
    if (!s) return s;
    const std::size_t chunk = std::max<std::size_t>(1, std::min(taker.chunkRows(), kSourceRows));
    std::vector<const char*> rows;
    try {
      rows.resize(std::min(chunk, height));
    } catch (const std::bad_alloc&) {
      return litgrid::Status::failure("not enough memory for the labelling");
    }
    for (std::size_t y = 0; s && y < height; y += chunk) {
      const std::size_t n = std::min(chunk, height - y);
      for (std::size_t k = 0; k < n; ++k) rows[k] = img_.img_array[y + k].data();
      s = taker.take(rows.data(), n);
    }
    return s;
  }
  bool rowsStay() const override { return true; }

 private:
  image& img_;
};

// img_array's rows for the tag painter.
class ImageCells final : public litgrid::WritableRows {
 public:
  explicit ImageCells(image& img) : img_(img) {}
  char* row(std::size_t y) override { return img_.img_array[y].data(); }

 private:
  image& img_;
};

// img_array's rows for the tagged grid's writer: each row's first width
// cells, or all of them when a host cut it shorter.
class ImageText final : public litgrid::RowsOf {
 public:
  explicit ImageText(const image& img) : img_(img) {}
  const char* row(std::size_t y) const override { return img_.img_array[y].data(); }
  std::size_t length(std::size_t y, std::size_t width) const override {
    return std::min(img_.img_array[y].size(), width);
  }
  std::size_t height() const { return img_.img_array.size(); }

 private:
  const image& img_;
};

// The host's sink beside the image's own: every call handed on, and
// whether a failure was its own.
class HostSink final : public litgrid::BlockSink {
 public:
  explicit HostSink(litgrid::BlockSink& sink) : sink_(sink) {}
  litgrid::SinkWants wants() const override { return sink_.wants(); }
  litgrid::Status begin(std::size_t width, std::int64_t height) override {
    return watch(sink_.begin(width, height));
  }
  litgrid::Status blocks(const litgrid::RecordRun* records, std::size_t count, litgrid::ThreadPool& pool) override {
    return watch(sink_.blocks(records, count, pool));
  }
  litgrid::Status runs(std::size_t y, const litgrid::LabeledRun* runs, std::size_t count,
                       bool same_as_above) override {
    return watch(sink_.runs(y, runs, count, same_as_above));
  }
  litgrid::Status end(const litgrid::LabelSummary& summary) override { return watch(sink_.end(summary)); }
  bool failed() const { return failed_.load(); }

 private:
  litgrid::Status watch(litgrid::Status s) {
    if (!s) failed_.store(true);
    return s;
  }
  litgrid::BlockSink& sink_;
  std::atomic<bool> failed_{false};  // runs() comes from several threads
};

}  // namespace

image::image() : image(std::string("image.txt")) {}

namespace {
// The whole analysis: the grid loaded by read(), then search(), which
// returns a failure only when the message is to be load_error (a host's
// sink failed); nothing throws out of it.
template <typename Read, typename Search>
void analyse(image& img, Read read, Search search) {
  std::string why = "not enough memory for the grid";
  try {
    loadGrid(img, read);
    if (img.load_failed) return;
    const litgrid::Status s = search();
    if (s) return;
    why = s.message();
  } catch (const std::bad_alloc&) {
  }
  releaseAll(img);
  img.width = 0;
  img.height = 0;
  img.search_stopped = false;
  img.load_failed = true;
  img.load_error = why;
}
template <typename Read>
void analyse(image& img, Read read) {
  analyse(img, read, [&img] {
    img.findAndTagBlocks();
    return litgrid::Status();
  });
}

// Loads the cells of grid: '1' lit, any other byte '0'. Through the same
// sink as a file's, so that the limit and its message are the same.
litgrid::Status copyGrid(const litgrid::Grid& grid, litgrid::GridSink& rows) {
  litgrid::Status s = rows.begin(grid.width(), grid.height());
  for (std::size_t y = 0; s && y < grid.height() && grid.width() > 0; ++y) {
    char* cells = rows.cells(y, 0, grid.width());
    const char* from = grid.row(y);
    for (std::size_t x = 0; x < grid.width(); ++x) cells[x] = from[x] == kLit ? kLit : kUnlit;
  }
  return s;
}
}  // namespace

image::image(const std::string& path) {
  analyse(*this, [&path](litgrid::GridSink& rows) {
    return litgrid::readTextGridFile(path, litgrid::GridMode::kLenient, rows);
  });
}

image::image(const char* bytes, std::size_t size) {
  analyse(*this, [bytes, size](litgrid::GridSink& rows) {
    return litgrid::readTextGrid(bytes, size, litgrid::GridMode::kLenient, rows);
  });
}

image::image(const std::string& path, const litgrid::LabelOptions& options)
    : connectivity_(options.connectivity),
      min_size_(options.min_size),
      max_size_(options.max_size),
      threads_(std::max(1, options.threads)) {
  const int threads = threads_;
  analyse(*this, [&path, threads](litgrid::GridSink& rows) {
    if (threads == 1) return litgrid::readTextGridFile(path, litgrid::GridMode::kLenient, rows);
    // Each reading thread holds a read buffer: past twice the cores, more
    // readers only hold more of them.
    litgrid::ThreadPool pool(std::min(static_cast<unsigned>(threads), 2 * litgrid::availableCores()));
    return litgrid::readTextGridFile(path, litgrid::GridMode::kLenient, rows, pool);
  });
}

image::image(const litgrid::Grid& grid, const litgrid::LabelOptions& options)
    : connectivity_(options.connectivity),
      min_size_(options.min_size),
      max_size_(options.max_size),
      threads_(std::max(1, options.threads)) {
  analyse(*this, [&grid](litgrid::GridSink& rows) { return copyGrid(grid, rows); });
}

image::image(const litgrid::Grid& grid, const litgrid::LabelOptions& options, litgrid::BlockSink& also)
    : connectivity_(options.connectivity),
      min_size_(options.min_size),
      max_size_(options.max_size),
      threads_(std::max(1, options.threads)) {
  analyse(
      *this, [&grid](litgrid::GridSink& rows) { return copyGrid(grid, rows); },
      [this, &also] { return search(&also); });
}

image::~image() { releaseAll(*this); }

void image::writeToFile() { writeToFile("out.txt"); }

void image::writeToFile(const std::string& path) {
  litgrid::AtomicFile out(path);
  try {
    if (out.open()) {
      // On several threads in bands when every row is whole (writeTaggedGrid).
      const ImageText rows(*this);
      litgrid::AtomicFileSink sink(out);
      std::string error;
      if (!litgrid::writeTaggedGrid(rows, static_cast<std::size_t>(std::max(0, width)), rows.height(), sink,
                                    static_cast<unsigned>(threads_), error) &&
          !error.empty()) {
        throw std::bad_alloc();
      }
    }
    write_failed = !out.commit();
    write_error = write_failed ? out.error() : std::string();
  } catch (const std::bad_alloc&) {
    // out is destroyed uncommitted: its temporary file goes with it.
    write_failed = true;
    write_error = "not enough memory to write the grid";
  }
}

namespace {
// Standard output as writeToTerminal prints the tagged grid: the cells as
// they come, and each row's line feed as std::endl, a flush per row. The
// line feeds are told by counting each row's cells.
class TerminalLines final : public litgrid::ByteSink {
 public:
  TerminalLines(const ImageText& rows, std::size_t width) : rows_(rows), width_(width) { startRow(); }
  bool write(const char* data, std::size_t n) override {
    if (left_ == 0 && y_ < rows_.height()) {
      std::cout << std::endl;
      ++y_;
      startRow();
      return true;
    }
    std::cout.write(data, static_cast<std::streamsize>(n));
    left_ -= std::min(left_, n);
    return true;
  }
  std::string error() const override { return std::string(); }

 private:
  void startRow() { left_ = y_ < rows_.height() ? rows_.length(y_, width_) : 0; }
  const ImageText& rows_;
  std::size_t width_;
  std::size_t y_ = 0;
  std::size_t left_ = 0;  // cells of row y_ still to come
};
}  // namespace

void image::writeToTerminal() const {
  try {
    const ImageText rows(*this);
    const std::size_t w = static_cast<std::size_t>(std::max(0, width));
    TerminalLines out(rows, w);
    std::string error;
    if (!litgrid::writeTaggedGrid(rows, w, rows.height(), out, 1, error) && !error.empty())
      std::cout.setstate(std::ios::badbit);  // the host sees a failed stream
  } catch (const std::bad_alloc&) {
    std::cout.setstate(std::ios::badbit);
  }
}

void image::findAndTagBlocks() {
  if (!search(nullptr)) throw std::bad_alloc();  // the only way the labelling of a whole grid fails
}

litgrid::Status image::search(litgrid::BlockSink* also) {
  if (!gridIsWhole(*this)) return litgrid::Status();
  // Tags go on from the listed records so that none repeats.
  const std::size_t first_new = block_array.size();
  const std::int64_t room =
      std::max<std::int64_t>(0, kMaxBlocks - static_cast<std::int64_t>(first_new));
  if (room == 0 && also == nullptr) {
    // No tag is left: all that is to know is whether a block is left lit.
    for (const std::vector<char>& row : img_array) {
      if (!row.empty() && std::memchr(row.data(), kLit, row.size()) != nullptr) {
        search_stopped = true;
        break;
      }
    }
    return litgrid::Status();
  }
  // One labelling: the painter tags the first room blocks' cells and turns
  // those of blocks the sizes leave out into '0', later blocks keep '1'; it
  // writes the centroid marks once every block is measured, so that no mark
  // hides a cell from a later block. Without a size filter the labelling
  // stops once the tagged blocks are final (SinkWants::max_blocks), unless
  // the host's sink wants more.
  ImageSource source(*this);
  ImageCells cells(*this);
  litgrid::TagPainter painter(cells, static_cast<std::int64_t>(first_new));
  std::unique_ptr<HostSink> host;
  litgrid::FanOut both;
  if (also != nullptr) {
    host = std::make_unique<HostSink>(*also);
    both.add(*host);
    both.add(painter);
  }
  litgrid::LabelOptions options;
  options.connectivity = connectivity_;
  options.min_size = min_size_;
  options.max_size = max_size_;
  // No more threads than rows: the labelling cuts none finer.
  litgrid::ThreadPool pool(static_cast<unsigned>(
      std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(threads_), img_array.size()))));
  const litgrid::Status s =
      litgrid::label(source, options, pool, also != nullptr ? static_cast<litgrid::BlockSink&>(both) : painter);
  if (!s) {
    if (host != nullptr && host->failed()) return s;
    throw std::bad_alloc();
  }
  appendRecords(*this, painter.tagged(), first_new);
  // With a filter the flag says whether blocks were left untagged; without
  // one it is set once a block is left with '1'.
  const bool filtered = min_size_ > 1 || max_size_ != INT64_MAX;
  if (filtered) {
    search_stopped = painter.untagged();
  } else if (painter.untagged()) {
    search_stopped = true;
  }
  return litgrid::Status();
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
        if (runs[k].id == id) std::memset(row + runs[k].x0, t, static_cast<std::size_t>(runs[k].x1 - runs[k].x0 + 1));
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

void image::printBlockInfo() const {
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
