#include "blobscan/image.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>

#include "core/labeler.h"
#include "common/atomic_file.h"
#include "common/text_grid.h"
#include "common/threads.h"
#include "floodkit/floodkit.h"

namespace {

constexpr char kLit = '1';
constexpr char kUnlit = '0';
constexpr char kMark = '*';
constexpr char kShownUnlit = '-';
// The writers translate a row this many cells at a time, so that writing needs
// no more than this beyond the grid, however wide a row is.
constexpr std::size_t kShowChunk = std::size_t{64} << 10;
// On several threads the tagged grid is formatted this many bytes at a time
// into one of two buffers per thread, written in order: large enough that a
// write costs nothing per byte, small enough that the buffers are no burden.
constexpr std::size_t kWriteBand = std::size_t{1} << 18;
constexpr std::size_t kMaxWriteSlots = 64;
// The rows the first pass tries on its own at least, whatever the threads.
constexpr std::size_t kFirstPassRows = 64;

// The tagged grid's form of a row: '-' for '0', every other cell as itself.
// Written without branches or aliasing so that it becomes vector code.
void showCells(char* __restrict dst, const char* __restrict src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] == kUnlit ? kShownUnlit : src[i];
}

// Hands the tagged form of row's first n cells to put, kShowChunk at a time.
template <typename Put>
bool showRow(const std::vector<char>& row, std::size_t n, std::vector<char>& buffer, Put put) {
  for (std::size_t at = 0; at < n; at += kShowChunk) {
    const std::size_t m = std::min(kShowChunk, n - at);
    showCells(buffer.data(), row.data() + at, m);
    if (!put(buffer.data(), m)) return false;
  }
  return true;
}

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

// Writes n copies of c from p as two stores of `bytes` each, one from each
// end (they overlap when n < 2 * bytes).
template <std::size_t kBytes>
inline void paintEnds(char* p, std::size_t n, char c) {
  char v[kBytes];
  std::memset(v, c, kBytes);
  std::memcpy(p, v, kBytes);
  std::memcpy(p + n - kBytes, v, kBytes);
}

// Writes c over cells x0..x1. Most runs of thin shapes are a cell or two
// long, far too short for a call: up to 16 cells are two stores of a fixed
// size, and no plain loop (which the compiler would turn into a call again).
inline void paintRun(char* row, std::int64_t x0, std::int64_t x1, char c) {
  char* p = row + x0;
  const std::size_t n = static_cast<std::size_t>(x1 - x0 + 1);
  if (n == 1) {
    *p = c;
  } else if (n < 4) {
    paintEnds<2>(p, n, c);
  } else if (n < 8) {
    paintEnds<4>(p, n, c);
  } else if (n <= 16) {
    paintEnds<8>(p, n, c);
  } else {
    std::memset(p, c, n);
  }
}

// True when every cell of row that is not lit equals the cell of above.
// Without branches, so that it becomes vector code.
bool sameBesideLit(const char* __restrict row, const char* __restrict above, std::size_t n) {
  unsigned char differ = 0;
  for (std::size_t i = 0; i < n; ++i) differ |= static_cast<unsigned char>((row[i] != kLit) & (row[i] != above[i]));
  return differ == 0;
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

// The centroid marks of the records from first on, in block order, once
// every block is measured, so that no mark hides a cell from a later block.
void writeMarks(image& img, std::size_t first) {
  for (std::size_t k = first; k < img.block_array.size(); ++k) {
    const block* b = img.block_array[k];
    img.img_array[static_cast<std::size_t>(b->centroid_y)][static_cast<std::size_t>(b->centroid_x)] = kMark;
  }
}

}  // namespace

image::image() : image(std::string("image.txt")) {}

namespace {
// The whole analysis; nothing throws out of it.
template <typename Read>
void analyse(image& img, Read read) {
  try {
    loadGrid(img, read);
    if (!img.load_failed) img.findAndTagBlocks();
  } catch (const std::bad_alloc&) {
    releaseAll(img);
    img.width = 0;
    img.height = 0;
    img.search_stopped = false;
    img.load_failed = true;
    img.load_error = "not enough memory for the grid";
  }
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
  analyse(*this, [&grid](litgrid::GridSink& rows) {
    // The same sink as a file's, so that the limit and its message are the same.
    litgrid::Status s = rows.begin(grid.width(), grid.height());
    for (std::size_t y = 0; s && y < grid.height() && grid.width() > 0; ++y) {
      char* cells = rows.cells(y, 0, grid.width());
      const char* from = grid.row(y);
      for (std::size_t x = 0; x < grid.width(); ++x) cells[x] = from[x] == kLit ? kLit : kUnlit;
    }
    return s;
  });
}

image::~image() { releaseAll(*this); }

void image::writeToFile() { writeToFile("out.txt"); }

namespace {
// The tagged grid of a whole image formatted in bands of kWriteBand bytes on
// the pool and written in order: the same bytes as one row after the other.
// False when the buffers cannot be had (nothing was written then) or a write
// failed (out tells why).
bool writeInBands(const image& img, litgrid::AtomicFile& out, unsigned threads, bool& wrote) {
  wrote = false;
  const std::uint64_t line = static_cast<std::uint64_t>(img.width) + 1;
  const std::uint64_t total = line * static_cast<std::uint64_t>(img.height);
  const std::size_t bands = static_cast<std::size_t>((total + kWriteBand - 1) / kWriteBand);
  // No more threads than bands, and buffers for kMaxWriteSlots bands at most
  // however many threads are asked for: formatting outruns the writes long
  // before, so more would only hold memory.
  litgrid::ThreadPool pool(static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, bands))));
  const std::size_t slots =
      std::min<std::size_t>({2 * static_cast<std::size_t>(pool.threads()), kMaxWriteSlots, std::max<std::size_t>(1, bands)});
  std::vector<std::unique_ptr<char[]>> buffers(slots);
  for (auto& b : buffers) {
    b.reset(new (std::nothrow) char[kWriteBand]);
    if (!b) return false;
  }
  wrote = true;
  auto bytesOf = [total](std::size_t band) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(kWriteBand, total - band * std::uint64_t{kWriteBand}));
  };
  const litgrid::Status s = pool.inOrder(
      bands, slots,
      [&](std::size_t band, std::size_t slot) {
        char* dst = buffers[slot].get();
        const std::uint64_t at = band * std::uint64_t{kWriteBand};
        std::size_t left = bytesOf(band);
        std::size_t y = static_cast<std::size_t>(at / line);
        std::size_t x = static_cast<std::size_t>(at % line);
        const std::size_t width = static_cast<std::size_t>(img.width);
        while (left > 0) {
          if (x < width) {
            const std::size_t n = std::min(width - x, left);
            showCells(dst, img.img_array[y].data() + x, n);
            dst += n;
            left -= n;
            x += n;
          } else {
            *dst++ = '\n';
            --left;
            x = 0;
            ++y;
          }
        }
        return litgrid::Status();
      },
      [&](std::size_t band, std::size_t slot) {
        return out.writeDirect(buffers[slot].get(), bytesOf(band)) ? litgrid::Status()
                                                                   : litgrid::Status::failure(out.error());
      });
  return static_cast<bool>(s);
}
}  // namespace

void image::writeToFile(const std::string& path) {
  litgrid::AtomicFile out(path);
  try {
    bool wrote = false;  // by bands, when the grid is whole and its buffers could be had
    const bool opened = out.open();
    if (opened && threads_ > 1 && gridIsWhole(*this) && img_array.size() > 1) {
      writeInBands(*this, out, static_cast<unsigned>(threads_), wrote);
    }
    if (opened && !wrote) {
      std::vector<char> buffer(kShowChunk);
      auto put = [&out](const char* p, std::size_t n) { return out.write(p, n); };
      for (const std::vector<char>& row : img_array) {
        // Sized by the row too: a host may have resized img_array itself.
        const std::size_t n = std::min(row.size(), static_cast<std::size_t>(width));
        if (!showRow(row, n, buffer, put) || !out.write("\n", 1)) break;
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

void image::writeToTerminal() const {
  try {
    std::vector<char> buffer(kShowChunk);
    auto put = [](const char* p, std::size_t n) {
      std::cout.write(p, static_cast<std::streamsize>(n));
      return true;
    };
    for (const std::vector<char>& row : img_array) {
      const std::size_t n = std::min(row.size(), static_cast<std::size_t>(width));
      showRow(row, n, buffer, put);
      std::cout << std::endl;
    }
  } catch (const std::bad_alloc&) {
    std::cout.setstate(std::ios::badbit);  // the host sees a failed stream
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
  // With a size filter every block is labelled, which the bands do on the
  // threads (on one thread too: they keep only the records of the blocks at
  // their edges and of their first tagged ones). Without one, on several
  // threads, the first pass tries a quarter of a band's rows on its own,
  // kFirstPassRows at least (where the tagged blocks end within them, as in
  // noise, that is all the work); past them the bands label and tag the grid on the threads.
  const bool filtered = min_size_ > 1 || max_size_ != INT64_MAX;
  std::size_t first_pass_rows = img_array.size();
  if (filtered) {
    if (tagInBands(room)) return;
  } else if (threads_ > 1) {
    first_pass_rows = std::max<std::size_t>(std::min<std::size_t>(img_array.size(), kFirstPassRows),
                                            img_array.size() / (8 * static_cast<std::size_t>(threads_)));
  }
  litgrid::Labeler labeler;
  std::vector<litgrid::BlockStats> found;
  litgrid::LabelOptions options;
  options.connectivity = connectivity_;
  options.min_size = min_size_;
  options.max_size = max_size_;
  // Without a size filter the first pass stops once the tagged blocks are
  // finished, and a run of no block (id 0) is one past the last tag. With one,
  // id 0 also marks a block left out: every block is labelled, so that those
  // past the last tag are told by their ids.
  if (!filtered) options.max_blocks = room;
  litgrid::Status s = labeler.begin(static_cast<std::size_t>(width), options, true);
  for (std::size_t y = 0; s && !labeler.limitReached() && y < img_array.size(); ++y) {
    if (y == first_pass_rows) {
      if (tagInBands(room)) return;
      first_pass_rows = img_array.size();  // a grid the bands do not take
    }
    s = labeler.addRow(img_array[y].data());
  }
  if (s) s = labeler.end();
  if (s) s = labeler.takeFinished(found);
  if (!s) throw std::bad_alloc();  // the only way the labelling of a whole grid fails
  // With a filter every block was labelled: those past the last tag are told
  // by their number.
  const bool beyond_room = found.size() > static_cast<std::size_t>(room);
  if (beyond_room) found.resize(static_cast<std::size_t>(room));
  appendRecords(*this, found, first_new);
  for (std::int64_t y = 0; y < labeler.rowsFed(); ++y) {
    std::vector<char>& row = img_array[static_cast<std::size_t>(y)];
    const litgrid::LabeledRun* runs = nullptr;
    std::size_t n = 0;
    if (!labeler.replayRow(row.data(), runs, n)) throw std::bad_alloc();
    for (std::size_t k = 0; k < n; ++k) {
      const litgrid::LabeledRun& r = runs[k];
      if (r.id == 0) {
        if (filtered) paintRun(row.data(), r.x0, r.x1, kUnlit);
      } else if (r.id <= static_cast<std::uint32_t>(room)) {
        paintRun(row.data(), r.x0, r.x1, litgrid::tagOf(static_cast<std::int64_t>(first_new + r.id)));
      }
    }
  }
  // Blocks past the last tag keep '1'; whether there are any is told by the
  // cells, since the first pass may have stopped early. With every row fed
  // and room for one more block, every block took a tag.
  const bool all_tagged = labeler.rowsFed() == static_cast<std::int64_t>(img_array.size()) && !labeler.limitReached();
  if (filtered) search_stopped = beyond_room;
  for (const std::vector<char>& row : img_array) {
    if (filtered) break;
    if (all_tagged) break;
    if (!row.empty() && std::memchr(row.data(), kLit, row.size()) != nullptr) {
      search_stopped = true;
      break;
    }
  }
  writeMarks(*this, first_new);
}

bool image::tagInBands(std::int64_t room) {
  if (img_array.size() < 2 || width == 0 || (connectivity_ != 4 && connectivity_ != 8)) return false;
  const std::size_t first_new = block_array.size();
  std::vector<const char*> rows(img_array.size());
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = img_array[y].data();
  litgrid::LabelOptions options;
  options.connectivity = connectivity_;
  options.min_size = min_size_;
  options.max_size = max_size_;
  options.max_blocks = room;
  options.threads = threads_;
  const bool filtered = min_size_ > 1 || max_size_ != INT64_MAX;
  litgrid::BandReplay result;
  // Each band paints its own rows: a dropped block's runs (id 0) become '0',
  // the first room blocks take their tags, later ones keep '1'.
  const litgrid::Status s = litgrid::labelAndReplayRows(
      rows.data(), rows.size(), static_cast<std::size_t>(width), options, result,
      [&](std::size_t y, const litgrid::LabeledRun* runs, std::size_t n, bool same_as_above) {
        char* row = img_array[y].data();
        // The runs and ids of the row above, painted just before: where the
        // cells that are not lit match too, the row is that row again.
        if (same_as_above && n > 0 && sameBesideLit(row, img_array[y - 1].data(), static_cast<std::size_t>(width))) {
          std::memcpy(row, img_array[y - 1].data(), static_cast<std::size_t>(width));
          return;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const litgrid::LabeledRun& r = runs[k];
          if (r.id == 0) {
            paintRun(row, r.x0, r.x1, kUnlit);
          } else if (r.id <= static_cast<std::uint32_t>(room)) {
            paintRun(row, r.x0, r.x1, litgrid::tagOf(static_cast<std::int64_t>(first_new + r.id)));
          }
        }
      });
  if (!s) throw std::bad_alloc();  // the only way the labelling of a whole grid fails
  appendRecords(*this, result.records, first_new);
  // As on one thread: with a filter the flag says whether blocks were left
  // untagged; without one a '1' left behind sets it.
  if (filtered) {
    search_stopped = result.kept > room;
  } else if (result.kept > room) {
    search_stopped = true;
  }
  writeMarks(*this, first_new);
  return true;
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
