#include "blobscan/program.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sinks/block_colours.h"
#include "sinks/block_picture.h"
#include "sinks/block_picture_file.h"
#include "sinks/block_table.h"
#include "core/centroid.h"
#include "core/chunk_labeler.h"
#include "blobscan/image.h"
#include "core/labeler.h"
#include "sinks/tags.h"
#include "common/atomic_file.h"
#include "common/descriptors.h"
#include "common/grid.h"
#include "common/output_names.h"
#include "common/text_grid.h"
#include "common/threads.h"
#include "picture/lit_rule.h"
#include "picture/picture.h"

namespace litgrid {
namespace {

constexpr const char* kProgram = "blobscan";
constexpr const char* kDefaultGrid = "image.txt";
constexpr const char* kDefaultOutput = "out.txt";

enum OptionId {
  kGridOption,
  kFormatOption,
  kTableOption,
  kOutputOption,
  kNoOutputOption,
  kLitOption,
  kConnectivityOption,
  kMinSizeOption,
  kMaxSizeOption,
  kPictureOption,
  kBoxesOption,
  kPictureSizeOption,
  kOverlayOption,
};

const Program kBlobscan{
    kProgram,
    "[--grid] [OPTION]... [INPUT]...",
    "Finds the blocks of a text grid or a picture (lit cells joined through their four side "
    "neighbours, or eight with --connectivity 8). By default it prints six report lines per "
    "block for the first 63 blocks and writes the tagged grid to out.txt in the working "
    "directory. With --format it writes instead one record per block, with no limit on their "
    "number, as CSV, TSV or JSON: columns id, tag, size, xmin, xmax, ymin, ymax, centroid_x, "
    "centroid_y, mean_x, mean_y (x a column, y a row, the box inclusive); the tagged grid is "
    "still written unless --no-output.\n"
    "A picture (PNG, JPEG, TIFF, GIF, PNM or BMP) is told by its content; anything else is read "
    "as a text grid; a TIFF is decoded on the --threads, several strips or rows of tiles at once, and so is a baseline JPEG whose restart intervals start rows of blocks, several bands of those rows at once (the same cells). With --format, several INPUTs or a folder (its regular files in name "
    "order) make one table with the input's path as its first column (JSON: an array of one "
    "object per input), analysed on several threads, the same for every --threads.\n"
    "Memory: a table of a text grid or a picture with --no-output and no --picture is made "
    "row by row as the grid is read or the picture decoded, in memory that grows with the "
    "width and the open blocks, not the height; the tagged grid and the picture need the whole grid (5 bytes a cell with "
    "--picture).",
    {{"INPUT", "a text grid or a picture (default: image.txt); with --format, several, or a folder"}},
    {{kGridOption, nullptr, "--grid", nullptr, "also print the tagged grid after the report"},
     {kFormatOption, nullptr, "--format", "FORMAT",
      "write the table of every block as csv, tsv or json instead of the report"},
     {kTableOption, nullptr, "--table", "FILE",
      "write the table to FILE ('-': standard output, the default)"},
     {kOutputOption, nullptr, "--output", "FILE",
      "write the tagged grid to FILE ('-': standard output) instead of out.txt"},
     {kNoOutputOption, nullptr, "--no-output", nullptr, "write no tagged grid"},
     {kLitOption, nullptr, "--lit", "RULE", kLitRuleHelp},
     {kConnectivityOption, nullptr, "--connectivity", "N",
      "4 (side neighbours, the default) or 8 (diagonal ones too)"},
     {kMinSizeOption, nullptr, "--min-size", "N",
      "leave out blocks of fewer than N cells (their cells stay unlit in every output)"},
     {kMaxSizeOption, nullptr, "--max-size", "N", "leave out blocks of more than N cells"},
     {kPictureOption, nullptr, "--picture", "FILE",
      "write a PNG of the blocks to FILE ('-': standard output, with --table FILE): each block "
      "in its own colour by its id (golden-angle steps round the hue wheel at one lightness; a "
      "variant where a block near it looks alike), unlit cells dark, a cross at each centroid; "
      "written row by row at zlib's fastest level"},
     {kBoxesOption, nullptr, "--boxes", nullptr, "also outline each block's box in the picture"},
     {kPictureSizeOption, nullptr, "--picture-size", "PIXELS",
      "make the picture no larger than PIXELS (1 to 16384, the default) on its longer side"},
     {kOverlayOption, nullptr, "--overlay", nullptr,
      "draw the blocks over the input picture in the picture of the blocks: unlit pixels the "
      "input's, dimmed, blocks in their colours mixed with it; the input must be a picture, "
      "which is then read once more, row by row beside the drawing"},
     kThreadsOptionEntry},
    {{"0", "done"},
     {"1", "an input cannot be read or an output cannot be written"},
     {"2", "usage error"},
     {"3", "more than 63 blocks (only the first 63 are tagged)"}},
};

// ---- Settings from the command line

enum class GridOutput { kDefault, kFile, kStandardOutput, kNone };

struct Settings {
  bool table = false;
  TableFormat format = TableFormat::kCsv;
  const std::string* table_path = nullptr;  // nullptr: standard output
  GridOutput output = GridOutput::kDefault;
  std::string output_path = kDefaultOutput;
  bool print_grid = false;
  const std::string* lit_text = nullptr;
  LitRule rule;
  LabelOptions label;
  const std::string* picture_path = nullptr;
  PictureOptions picture;
  bool overlay = false;
  unsigned threads = 1;  // a batch's
};

Status usage(const std::string& message) { return Status::failure(message); }

Status readSettings(const CommandLine& line, Settings& st) {
  if (const std::string* f = line.value(kFormatOption)) {
    st.table = true;
    if (*f == "csv") {
      st.format = TableFormat::kCsv;
    } else if (*f == "tsv") {
      st.format = TableFormat::kTsv;
    } else if (*f == "json") {
      st.format = TableFormat::kJson;
    } else {
      return usage("--format: '" + escaped(*f, 40) + "' is not csv, tsv or json");
    }
  }
  st.print_grid = line.has(kGridOption);
  st.table_path = line.value(kTableOption);
  if (st.table_path != nullptr && !st.table) return usage("--table: a table needs --format");
  if (st.table_path != nullptr && st.table_path->empty()) return usage("--table: '' is no file name");
  const bool table_named = st.table_path != nullptr;
  if (table_named && isStandardOutput(*st.table_path)) st.table_path = nullptr;
  if (st.print_grid && st.table) {
    return usage("--grid goes with the report; with --format use --output - (and --table FILE)");
  }
  if (const std::string* o = line.value(kOutputOption)) {
    if (line.has(kNoOutputOption)) return usage("--output and --no-output both given");
    if (o->empty()) return usage("--output: '' is no file name");
    if (isStandardOutput(*o)) {
      st.output = GridOutput::kStandardOutput;
      if (st.table && !table_named)
        return usage("--output -: standard output carries the table; give --table FILE");
    } else {
      st.output = GridOutput::kFile;
      st.output_path = *o;
    }
  } else if (line.has(kNoOutputOption)) {
    st.output = GridOutput::kNone;
  }
  if ((st.lit_text = line.value(kLitOption)) != nullptr) {
    Status s = LitRule::parse(*st.lit_text, st.rule);
    if (!s) return usage("--lit: " + s.message());
  }
  if (const std::string* c = line.value(kConnectivityOption)) {
    if (*c == "4") {
      st.label.connectivity = 4;
    } else if (*c == "8") {
      st.label.connectivity = 8;
    } else {
      return usage("--connectivity: '" + escaped(*c, 40) + "' is not 4 or 8");
    }
  }
  long n = 0;
  if (const std::string* v = line.value(kMinSizeOption)) {
    Status s = parseWholeNumber("--min-size", *v, 0, LONG_MAX, n);
    if (!s) return s;
    st.label.min_size = std::max<std::int64_t>(1, n);
  }
  if (const std::string* v = line.value(kMaxSizeOption)) {
    Status s = parseWholeNumber("--max-size", *v, 0, LONG_MAX, n);
    if (!s) return s;
    st.label.max_size = n;
  }
  st.picture_path = line.value(kPictureOption);
  if (st.picture_path != nullptr && st.picture_path->empty()) return usage("--picture: '' is no file name");
  st.picture.boxes = line.has(kBoxesOption);
  if (st.picture.boxes && st.picture_path == nullptr) return usage("--boxes: needs --picture FILE");
  st.overlay = line.has(kOverlayOption);
  if (st.overlay && st.picture_path == nullptr) return usage("--overlay: needs --picture FILE");
  if (const std::string* v = line.value(kPictureSizeOption)) {
    if (st.picture_path == nullptr) return usage("--picture-size: needs --picture FILE");
    Status s = parseWholeNumber("--picture-size", *v, 1, kDefaultMaxSide, n);
    if (!s) return s;
    st.picture.max_side = n;
  }
  Status s = threadCount(line, st.threads);
  // A labelling of a whole grid in memory (the picture's) runs in bands on
  // them; the streaming one, and a batch's inputs, take one thread each.
  st.label.threads = static_cast<int>(st.threads);
  return s;
}

// ---- Inputs

// True when path names a regular file whose first bytes are a picture's.
// Anything that cannot be told so is read as a text grid, whose reader then
// says what is wrong with it.
bool isPicture(const std::string& path) {
  const int fd = openInput(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  unsigned char magic[kMagicBytes] = {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      n = ::pread(fd, magic, sizeof magic, 0);
    } while (n < 0 && errno == EINTR);
  }
  closeInput(fd);
  return n > 0 && pictureFormat(magic, static_cast<std::size_t>(n)) != nullptr;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The regular files of folder dir, in byte order of their names; not recursive.
Status folderFiles(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Status::failure(std::string("cannot open folder: ") + std::strerror(errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Status::failure(std::string("cannot read folder: ") + std::strerror(err));
  std::sort(names.begin(), names.end());
  const std::string prefix = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    if (isRegularFile(path)) out.push_back(path);
  }
  return Status();
}

// ---- Labelling one input

// The report's size limit (class image), so that every output that needs the
// grid in memory takes the same grids and refuses the others before anything
// is allocated.
Status withinReportLimit(std::size_t width, std::size_t height) {
  const std::int64_t w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
  if (w > image::kMaxCells || h > image::kMaxCells || (w + image::kRowCost) * h > image::kMaxCells) {
    return Status::failure("a grid of " + std::to_string(w) + " x " + std::to_string(h) +
                           " cells is beyond the limit of " + std::to_string(image::kMaxCells) + " cells");
  }
  return Status();
}

// A text grid kept whole within that limit.
class LimitedGrid : public GridBuilder {
 public:
  Status begin(std::size_t width, std::size_t height) override {
    Status s = withinReportLimit(width, height);
    return s ? GridBuilder::begin(width, height) : s;
  }
};

// A picture's cells, row by row as decoded, handed to a sink of text-grid
// rows: a picture goes down the same paths as a text grid.
class PictureRows final : public CellSink {
 public:
  PictureRows(GridSink& sink, GridInfo* info) : sink_(sink), info_(info) {}
  void ruleApplied(const LitRule& rule) override { threshold_ = rule.threshold(); }
  Status begin(int width, int height) override {
    width_ = static_cast<std::size_t>(width);
    Status s = sink_.begin(width_, static_cast<std::size_t>(height));
    // The Otsu level applied, for the table (after begin, which starts the
    // sink's record afresh).
    if (s && info_ != nullptr) info_->threshold = threshold_;
    return s;
  }
  Status cells(int y, const char* row) override {
    const std::size_t r = static_cast<std::size_t>(y);
    char* room = sink_.cells(r, 0, width_);
    if (room == nullptr) return Status::failure("not enough memory for the grid");
    std::memcpy(room, row, width_);
    return sink_.rowDone(r);
  }

 private:
  GridSink& sink_;
  GridInfo* info_;
  std::size_t width_ = 0;
  int threshold_ = -1;
};

// Reads the picture at path into sink under rule (a TIFF's strips or tiles, or a
// baseline JPEG's restart intervals, on up to threads threads); info, when given, gets the Otsu level applied.
Status readPicture(const std::string& path, const LitRule& rule, GridSink& sink, GridInfo* info = nullptr,
                   unsigned threads = 1) {
  PictureRows rows(sink, info);
  return readPictureCells(path, rule, rows, kMaxWholePixels, threads);
}

// Takes the rows of one input (a text grid through its reader, or a picture
// row by row), labels them as they come and counts the lit cells. With
// keep_grid the rows are kept in a Grid for the tagged grid, with labels
// each cell's block id too; without either only a row is held. With live,
// finished blocks go straight into the table as they are handed out (and
// with the grid kept, the first kTaggedBlocks of them into blocks, for the tags);
// otherwise they are collected in blocks.
class BlockFinder : public GridSink {
 public:
  BlockFinder(const LabelOptions& options, bool keep_grid, bool labels, BlockTableWriter* live)
      : options_(options), keep_grid_(keep_grid || labels), want_labels_(labels), live_(live) {}

  Status begin(std::size_t width, std::size_t height) override {
    begun_ = true;
    info.width = static_cast<std::int64_t>(width);
    info.height = static_cast<std::int64_t>(height);
    info.connectivity = options_.connectivity;
    if (keep_grid_) {
      Status s = withinReportLimit(width, height);
      if (s) s = grid.allocate(width, height, '0');
      if (!s) return s;
      if (want_labels_) {
        try {
          labels.assign(width * height, 0);
        } catch (const std::bad_alloc&) {
          return Status::failure("not enough memory for the labels");
        }
      }
    }
    return labeler.begin(width, options_, keep_grid_);
  }

  char* cells(std::size_t y, std::size_t x, std::size_t n) override {
    (void)n;
    if (keep_grid_) return grid.row(y) + x;
    // The row is made when the first cell comes, so that a header claiming
    // wide rows that never come costs nothing.
    if (row_.size() != static_cast<std::size_t>(info.width)) {
      try {
        row_.resize(static_cast<std::size_t>(info.width));
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    return row_.data() + x;
  }

  Status rowDone(std::size_t y) override {
    const char* row = keep_grid_ ? grid.row(y) : row_.data();
    const std::size_t w = static_cast<std::size_t>(info.width);
    info.lit += std::count(row, row + w, '1');
    Status s = labeler.addRow(row, want_labels_ ? labels.data() + y * w : nullptr);
    if (!s) return s;
    return collect();
  }

  // Missing rows add no cell to any block; the grid holds '0' there already.
  bool unlitRows(std::size_t) override { return true; }

  // After the last row (or an empty input).
  Status finish() {
    if (!begun_) {
      Status s = begin(0, 0);
      if (!s) return s;
    }
    Status s = labeler.end();
    if (s) s = collect();
    if (s && want_labels_ && !labeler.labelsAreIds()) {
      const std::size_t w = static_cast<std::size_t>(info.width);
      for (std::int64_t y = 0; s && y < labeler.rowsFed(); ++y)
        s = labeler.relabelRow(labels.data() + static_cast<std::size_t>(y) * w, w);
    }
    return s;
  }

  GridInfo info;
  std::vector<BlockStats> blocks;
  Grid grid;
  std::vector<std::uint32_t> labels;
  Labeler labeler;
  bool table_failed = false;  // the failure came from writing the table

 private:
  Status collect() {
    if (live_ == nullptr) return labeler.takeFinished(blocks);
    part_.clear();
    Status s = labeler.takeFinished(part_);
    if (!s) return s;
    if (part_.empty()) return Status();
    // The tagged grid needs the records of the tagged blocks alone.
    if (keep_grid_ && blocks.size() < static_cast<std::size_t>(kTaggedBlocks)) {
      const std::size_t n = std::min(part_.size(), static_cast<std::size_t>(kTaggedBlocks) - blocks.size());
      try {
        blocks.insert(blocks.end(), part_.begin(), part_.begin() + static_cast<std::ptrdiff_t>(n));
      } catch (const std::bad_alloc&) {
        return Status::failure("not enough memory for the labelling");
      }
    }
    s = live_->addPart(part_.data(), part_.size());
    if (!s) table_failed = true;
    return s;
  }

  LabelOptions options_;
  bool keep_grid_;
  bool want_labels_;
  BlockTableWriter* live_;
  bool begun_ = false;
  std::vector<char> row_;
  std::vector<BlockStats> part_;
};

// Reads path (a picture or a text grid) into finder.
Status findBlocks(const std::string& path, bool picture, const LitRule& rule, BlockFinder& finder,
                  unsigned threads = 1) {
  if (picture) {
    Status s = readPicture(path, rule, finder, &finder.info, threads);
    if (s) s = finder.finish();
    return s;
  }
  Status s = readTextGridFile(path, GridMode::kLenient, finder);
  if (s) s = finder.finish();
  return s;
}

// ---- The streaming table on several threads

// Cells of a band of a chunk: a chunk holds a band of about kBandCells cells
// per thread, so that its memory grows with the threads, not the height. A
// band has kMinBandRows rows at least, as long as that makes no more than
// kMaxBandCells cells: the join of two bands costs a walk of their edge rows
// on one thread, and thin bands of wide rows would spend their time there.
// A chunk holds kChunkCells cells at most (one row at least), whatever the
// threads and the width: its bands' records, seeds and runs are held while
// it is labelled, so they are what bounds the memory of many threads on wide
// grids; below it, at 15 threads, chunks up to 8000 cells wide keep their
// size and wider ones get thinner bands.
constexpr std::size_t kBandCells = std::size_t{1} << 19;
constexpr std::size_t kMaxBandCells = std::size_t{1} << 20;
constexpr std::size_t kMinBandRows = 64;
constexpr std::size_t kChunkCells = std::size_t{1} << 23;
constexpr std::size_t kMinReadBuffer = std::size_t{64} << 10;

// Takes the rows of one text grid in chunks (a band per thread), labels each
// chunk on the pool (ChunkLabeler) and hands its finished blocks to the table
// as they come (CSV, TSV), or collects them (JSON). Rows come from the
// sequential reader (any input), or a chunk at a time from fillChunk().
class ChunkTable : public GridSink {
 public:
  ChunkTable(const LabelOptions& options, ThreadPool& pool, BlockTableWriter* live)
      : options_(options), pool_(pool), live_(live) {}

  Status begin(std::size_t width, std::size_t height) override {
    if (skip_below_ > 0) {
      // The sequential reader after the banded one: the same grid goes on.
      if (static_cast<std::int64_t>(width) != info.width || static_cast<std::int64_t>(height) != info.height)
        return Status::failure("the grid changed while it was read");
      return Status();
    }
    begun_ = true;
    info = GridInfo();
    info.width = static_cast<std::int64_t>(width);
    info.height = static_cast<std::int64_t>(height);
    info.connectivity = options_.connectivity;
    filled_ = 0;
    const std::size_t w = std::max<std::size_t>(1, width);
    const std::size_t per_band =
        std::max<std::size_t>(1, std::max(kBandCells / w, std::min(kMinBandRows, kMaxBandCells / w)));
    // A band per thread, as many as the chunk labeller uses on rows this wide:
    // more threads than bands would only make the chunk's bands fatter.
    const std::size_t bands = std::min<std::size_t>(pool_.threads(), std::max<std::size_t>(1, ChunkLabeler::kBandColumns / w));
    const std::size_t chunk_rows = std::min(per_band * bands, std::max<std::size_t>(1, kChunkCells / w));
    chunk_rows_ = std::max<std::size_t>(1, std::min<std::size_t>(height, chunk_rows));
    chunk_.reset();
    return labeler_.begin(width, options_, pool_);
  }

  char* cells(std::size_t y, std::size_t x, std::size_t n) override {
    (void)n;
    if (y < skip_below_) {
      if (scratch_.size() != static_cast<std::size_t>(info.width)) {
        try {
          scratch_.resize(static_cast<std::size_t>(info.width));
        } catch (const std::bad_alloc&) {
          return nullptr;
        }
      }
      return scratch_.data() + x;
    }
    char* rows = chunk();
    return rows == nullptr ? nullptr : rows + filled_ * static_cast<std::size_t>(info.width) + x;
  }

  Status rowDone(std::size_t y) override {
    if (y < skip_below_) return Status();
    const std::size_t w = static_cast<std::size_t>(info.width);
    const char* row = chunk_.get() + filled_ * w;
    info.lit += std::count(row, row + w, '1');
    return ++filled_ == chunk_rows_ ? flush() : Status();
  }

  // Missing rows add no cell to any block.
  bool unlitRows(std::size_t) override { return true; }

  // The next chunk's room (rows of width cells), for a reader of its own.
  std::size_t chunkRows() const { return chunk_rows_; }
  char* chunk() {
    if (chunk_ == nullptr) {
      const std::size_t n = chunk_rows_ * static_cast<std::size_t>(info.width);
      chunk_.reset(new (std::nothrow) char[n == 0 ? 1 : n]);
    }
    return chunk_.get();
  }
  // n rows of it are filled, holding lit lit cells.
  Status chunkFilled(std::size_t n, std::int64_t lit) {
    info.lit += lit;
    filled_ = n;
    return flush();
  }
  // Rows already in memory (after begin()), a chunk at a time.
  // Their lit cells are counted on the pool's threads, a band of rows each.
  Status feedRows(const char* const* rows, std::size_t n) {
    const std::size_t w = static_cast<std::size_t>(info.width);
    const std::size_t bands = std::min<std::size_t>(pool_.threads(), n);
    try {
      lit_.assign(bands, 0);
    } catch (const std::bad_alloc&) {
      return Status::failure("not enough memory for the labelling");
    }
    Status s = pool_.parallelFor(bands, [&](std::size_t b, unsigned) {
      std::int64_t sum = 0;
      for (std::size_t k = n * b / bands; k < n * (b + 1) / bands; ++k) sum += std::count(rows[k], rows[k] + w, '1');
      lit_[b] = sum;
      return Status();
    });
    if (!s) return s;
    for (std::int64_t v : lit_) info.lit += v;
    s = labeler_.addRows(rows, n);
    return s ? collect() : s;
  }
  // The rows before y are in: a reader starting from the top skips them.
  void skipBelow(std::size_t y) { skip_below_ = y; }

  // After the last row (or an empty input).
  Status finish() {
    if (!begun_) {
      Status s = begin(0, 0);
      if (!s) return s;
    }
    Status s = flush();
    if (s) s = labeler_.end();
    if (s) s = collect();
    return s;
  }

  GridInfo info;
  std::vector<BlockStats> blocks;  // without live: every record
  bool table_failed = false;       // the failure came from writing the table

 private:
  Status flush() {
    if (filled_ == 0) return Status();
    try {
      rows_.resize(filled_);
    } catch (const std::bad_alloc&) {
      return Status::failure("not enough memory for the labelling");
    }
    const std::size_t w = static_cast<std::size_t>(info.width);
    for (std::size_t k = 0; k < filled_; ++k) rows_[k] = chunk_.get() + k * w;
    Status s = labeler_.addRows(rows_.data(), filled_);
    filled_ = 0;
    return s ? collect() : s;
  }

  Status collect() {
    if (live_ == nullptr) return labeler_.takeFinished(blocks);
    const std::vector<RecordRun>& runs = labeler_.finishedRuns();
    if (runs.empty()) return Status();
    Status s = live_->addRuns(runs.data(), runs.size(), pool_);
    labeler_.dropFinished();
    if (!s) table_failed = true;
    return s;
  }

  LabelOptions options_;
  ThreadPool& pool_;
  BlockTableWriter* live_;
  ChunkLabeler labeler_;
  bool begun_ = false;
  std::size_t chunk_rows_ = 1;
  std::size_t filled_ = 0;
  std::size_t skip_below_ = 0;
  std::unique_ptr<char[]> chunk_;
  std::vector<char> scratch_;
  std::vector<const char*> rows_;
  std::vector<std::int64_t> lit_;
};

// Reads the text grid at path into table: a regular file of one layout a
// chunk at a time, each chunk's bands read at once (GridBands); anything
// else, and the rest of a file found irregular, by the sequential reader.
Status readInChunks(const std::string& path, ChunkTable& table, ThreadPool& pool) {
  GridBands file;
  if (!file.open(path, GridMode::kLenient, table)) return readTextGridFile(path, GridMode::kLenient, table);
  const std::size_t width = file.width(), height = file.height();
  // A read buffer per thread, of its share of a chunk's bytes at most: a
  // MiB each would grow with the threads beyond the chunk's bound.
  // A read buffer per band of a chunk (no more than its rows, whatever the
  // threads), of a band's share of a chunk's bytes at most.
  std::vector<Grid> buffers(std::min<std::size_t>(pool.threads(), std::max<std::size_t>(1, table.chunkRows())));
  const std::size_t room =
      std::min(kReadChunk, std::max(kMinReadBuffer, table.chunkRows() * (width + 2) / buffers.size()));
  for (Grid& b : buffers) {
    if (!b.reserve(room)) return Status::failure("not enough memory for the grid");
  }
  std::vector<std::int64_t> lit(pool.threads());
  for (std::size_t y0 = 0; y0 < height;) {
    const std::size_t n = std::min(table.chunkRows(), height - y0);
    char* rows = table.chunk();
    if (rows == nullptr) return Status::failure("not enough memory for the grid");
    const std::size_t bands = std::min<std::size_t>(buffers.size(), n);
    std::fill(lit.begin(), lit.end(), 0);
    const Status read = pool.parallelFor(bands, [&](std::size_t b, unsigned) {
      const std::size_t a = n * b / bands, z = n * (b + 1) / bands;
      char* dst = rows + a * width;
      if (!file.readRows(y0 + a, y0 + z, dst, buffers[b])) return Status::failure("irregular");
      lit[b] = std::count(dst, dst + (z - a) * width, '1');
      return Status();
    });
    if (!read) {
      // Rows of another layout from here on, or a read error: the sequential
      // reader takes over, and gives every message.
      table.skipBelow(y0);
      return readTextGridFile(path, GridMode::kLenient, table);
    }
    std::int64_t sum = 0;
    for (std::int64_t v : lit) sum += v;
    Status s = table.chunkFilled(n, sum);
    if (!s) return s;
    y0 += n;
  }
  return Status();
}

// ---- Outputs

// Writes the tagged grid into its own cells: the first 63 blocks' letters,
// '0' for the cells of blocks left out, '1' kept for later blocks, then '*'
// at each tagged block's centroid, as class image makes it.
Status tagGrid(BlockFinder& f) {
  Grid& g = f.grid;
  const std::int64_t tagged = std::min<std::int64_t>(kTaggedBlocks, static_cast<std::int64_t>(f.blocks.size()));
  auto paint = [](char* row, std::int64_t x0, std::int64_t x1, std::int64_t id, std::int64_t tagged) {
    if (id == 0) {
      std::memset(row + x0, '0', static_cast<std::size_t>(x1 - x0 + 1));
    } else if (id <= tagged) {
      std::memset(row + x0, tagOf(id), static_cast<std::size_t>(x1 - x0 + 1));
    }
  };
  if (!f.labels.empty()) {
    for (std::size_t y = 0; y < g.height(); ++y) {
      char* row = g.row(y);
      const std::uint32_t* lab = f.labels.data() + y * g.width();
      for (std::size_t x = 0; x < g.width(); ++x) {
        if (row[x] == '1') paint(row, static_cast<std::int64_t>(x), static_cast<std::int64_t>(x), lab[x], tagged);
      }
    }
  } else {
    for (std::int64_t y = 0; y < f.labeler.rowsFed(); ++y) {
      char* row = g.row(static_cast<std::size_t>(y));
      const LabeledRun* runs = nullptr;
      std::size_t n = 0;
      Status s = f.labeler.replayRow(row, runs, n);
      if (!s) return s;
      for (std::size_t k = 0; k < n; ++k) paint(row, runs[k].x0, runs[k].x1, runs[k].id, tagged);
    }
  }
  for (std::int64_t k = 0; k < tagged; ++k) {
    const BlockStats& b = f.blocks[static_cast<std::size_t>(k)];
    g.row(static_cast<std::size_t>(centroidY(b)))[centroidX(b)] = '*';
  }
  return Status();
}

// The tagged grid's lines: '-' for an unlit cell, every other cell as itself.
bool writeTagged(const Grid& g, ByteSink& out) {
  constexpr std::size_t kChunk = std::size_t{64} << 10;
  std::vector<char> buffer(kChunk);
  for (std::size_t y = 0; y < g.height(); ++y) {
    const char* row = g.row(y);
    for (std::size_t at = 0; at < g.width(); at += kChunk) {
      const std::size_t m = std::min(kChunk, g.width() - at);
      for (std::size_t i = 0; i < m; ++i) buffer[i] = row[at + i] == '0' ? '-' : row[at + i];
      if (!out.write(buffer.data(), m)) return false;
    }
    if (!out.write("\n", 1)) return false;
  }
  return true;
}

// How a message names the picture's output.
std::string pictureName(const std::string& path) { return isStandardOutput(path) ? "--picture -" : path; }

// The picture of the blocks of the input at path (sinks/block_picture_file.h),
// their colours set in their records; with --overlay, drawn over the input,
// read again row by row beside the drawing.
Status drawBlocks(const Settings& st, const std::string& path, const std::vector<std::uint32_t>& labels,
                  std::int64_t width, std::int64_t height, std::vector<BlockStats>& blocks) {
  PictureFile file;
  file.path = *st.picture_path;
  file.options = st.picture;
  if (st.overlay) file.overlay = path;
  file.threads = st.threads;
  PictureFailure failure;
  Status s = writeBlockPictureFile(file, labels.data(), width, height, blocks.data(), blocks.size(), &failure);
  if (!s) return Status::failure((failure.overlay ? path : pictureName(*st.picture_path)) + ": " + s.message());
  return s;
}

// Standard output as a sink, checked at the end.
int failStdout(const std::string& why) {
  return fail(kProgram, "cannot write standard output" + (why.empty() ? std::string() : ": " + why), kExitIo);
}

// A run whose outputs include one the writer would refuse for a link on its
// way (atomic_file.h) is refused before any work, so that it writes none of
// them; the writer checks each again as it opens it.
int refuseLinkedOutputs(const Settings& st, bool table, bool grid) {
  const bool grid_file = grid && (st.output == GridOutput::kDefault || st.output == GridOutput::kFile);
  const std::string* outputs[] = {table ? st.table_path : nullptr, grid_file ? &st.output_path : nullptr,
                                  st.picture_path};
  for (const std::string* path : outputs) {
    if (path == nullptr) continue;
    const std::string why = refusedOutputLink(*path);
    if (!why.empty()) return fail(kProgram, *path + ": " + why, kExitIo);
  }
  return kExitOk;
}

// ---- The report (no --format)

int report(const Settings& st, const std::string& path) {
  const bool picture = isPicture(path);
  if (st.lit_text != nullptr && !picture)
    return fail(kProgram, "--lit: " + path + " is a text grid, not a picture", kExitUsage);
  if (st.overlay && !picture)
    return fail(kProgram, "--overlay: " + path + " is a text grid, not a picture", kExitUsage);
  if (const int refused = refuseLinkedOutputs(st, false, true)) return refused;
  std::unique_ptr<image> img;
  Grid grid;  // the lit cells, when the picture of the blocks needs them
  if (picture || st.picture_path != nullptr) {
    Status s;
    LimitedGrid rows;
    s = picture ? readPicture(path, st.rule, rows, nullptr, st.threads)
                : readTextGridFile(path, GridMode::kLenient, rows);
    if (s) grid = std::move(rows.grid());
    if (!s) return fail(kProgram, path + ": " + s.message(), kExitIo);
    img = std::make_unique<image>(grid, st.label);
    if (st.picture_path == nullptr) grid.clear();
  } else {
#ifdef M_TOP_PAD
    // On several threads each row is allocated by the thread that reads it,
    // from a heap of that thread's: heaps grown 32 MiB at a time rather than
    // a row at a time keep the threads from queueing on the lock of the
    // address space. Memory is taken only as rows are written.
    if (st.threads > 1) mallopt(M_TOP_PAD, 32 << 20);
#endif
    img = std::make_unique<image>(path, st.label);
  }
  if (img->load_failed) return fail(kProgram, path + ": " + img->load_error, kExitIo);
  if (st.picture_path != nullptr) {
    // The image tags 63 blocks at most; the picture shows them all, and the
    // tagged ones get their colours in their records too.
    std::vector<BlockStats> blocks;
    std::vector<std::uint32_t> labels;
    Status s;
    try {
      labels.assign(grid.cells(), 0);
    } catch (const std::bad_alloc&) {
      s = Status::failure("not enough memory for the labels");
    }
    if (s) s = labelGrid(grid, st.label, blocks, labels.data());
    if (s) {
      s = drawBlocks(st, path, labels, static_cast<std::int64_t>(grid.width()),
                     static_cast<std::int64_t>(grid.height()), blocks);
      if (!s) return fail(kProgram, s.message(), kExitIo);
    }
    if (!s) return fail(kProgram, pictureName(*st.picture_path) + ": " + s.message(), kExitIo);
    for (std::size_t k = 0; k < img->block_array.size() && k < blocks.size(); ++k) {
      img->block_array[k]->block_r = blocks[k].r;
      img->block_array[k]->block_g = blocks[k].g;
      img->block_array[k]->block_b = blocks[k].b;
    }
  }
  img->printBlockInfo();
  if (st.print_grid) img->writeToTerminal();
  if (st.output == GridOutput::kStandardOutput) img->writeToTerminal();
  std::cout.flush();
  if (!std::cout) return fail(kProgram, "cannot write standard output", kExitIo);
  if (st.output == GridOutput::kDefault || st.output == GridOutput::kFile) {
    img->writeToFile(st.output_path);
    if (img->write_failed) return fail(kProgram, st.output_path + ": " + img->write_error, kExitIo);
  }
  if (img->search_stopped) {
    return fail(kProgram,
                path + ": more than " + std::to_string(kTaggedBlocks) + " blocks; only the first " +
                    std::to_string(kTaggedBlocks) + " are tagged, the others keep '1'",
                kExitTooManyBlocks);
  }
  return kExitOk;
}

// ---- The table of one input

// Where the table goes: standard output, or a file committed only when whole.
class TableOut {
 public:
  explicit TableOut(const std::string* path) {
    if (path != nullptr) {
      file_ = std::make_unique<AtomicFile>(*path);
      file_sink_ = std::make_unique<AtomicFileSink>(*file_);
    } else {
      fd_sink_ = std::make_unique<FdSink>(1);
    }
  }
  bool open() { return file_ == nullptr || file_->open(); }
  ByteSink& sink() { return file_ != nullptr ? static_cast<ByteSink&>(*file_sink_) : *fd_sink_; }
  // Makes the table appear; the message on failure.
  Status close() {
    if (file_ != nullptr) return file_->commit() ? Status() : Status::failure(file_->error());
    return fd_sink_->flush() ? Status() : Status::failure(fd_sink_->error());
  }
  int failure(const std::string& why) const {
    if (file_ != nullptr)
      return fail(kProgram, file_->target() + ": " + (why.empty() ? file_->error() : why), kExitIo);
    return failStdout(why);
  }

 private:
  std::unique_ptr<AtomicFile> file_;
  std::unique_ptr<AtomicFileSink> file_sink_;
  std::unique_ptr<FdSink> fd_sink_;
};

TableOptions tableOptions(const Settings& st, bool batch) {
  TableOptions o;
  o.format = st.format;
  o.tags = true;
  o.with_path = batch;
  return o;
}

// The table of a text grid or a picture on pool's threads: its rows fed to
// the chunk table by feed (read in chunks, decoded, or from a grid in
// memory), labelled and formatted in chunks, the same bytes as one thread's.
template <typename Feed>
int tableInChunks(const Settings& st, const std::string& path, ThreadPool& pool, Feed feed) {
  TableOut out(st.table_path);
  if (!out.open()) return out.failure("");
  BlockTableWriter writer(out.sink(), tableOptions(st, false));
  const bool live = st.format != TableFormat::kJson;
  ChunkTable table(st.label, pool, live ? &writer : nullptr);
  Status s;
  if (live) {
    s = writer.startPart();
    if (!s) return out.failure(s.message());
  }
  s = feed(table);
  if (s) s = table.finish();
  if (!s) {
    if (table.table_failed) return out.failure(s.message());
    return fail(kProgram, path + ": " + s.message(), kExitIo);
  }
  if (!live) s = writer.add(table.info, table.blocks.data(), table.blocks.size(), pool);
  if (s) s = writer.finish();
  if (s) s = out.close();
  if (!s) return out.failure(s.message());
  return kExitOk;
}

// The table of a text grid or a picture alone (no tagged grid, no picture of
// the blocks) on st.threads threads. A picture's rows come from its decoder,
// one chunk of them labelled on the threads at a time.
int tableInChunks(const Settings& st, const std::string& path, bool picture) {
#ifdef M_MMAP_THRESHOLD
  // The bands of a chunk run on whichever threads are free, so their
  // storage is grown and freed from the heaps of every thread in turn. With
  // the allocator's threshold for blocks of their own left to rise with the
  // blocks freed, each thread's heap would keep up to tens of MiB of them:
  // memory that grew with the threads. A fixed threshold gives large
  // blocks back as they are freed.
  if (st.threads > 1) mallopt(M_MMAP_THRESHOLD, 128 << 10);
#endif
  ThreadPool pool(st.threads);
  return tableInChunks(st, path, pool, [&](ChunkTable& table) {
    return picture ? readPicture(path, st.rule, table, &table.info, st.threads) : readInChunks(path, table, pool);
  });
}

// The tagged grid in its own cells, as tagGrid makes it, labelled and painted
// in bands on the threads (labelAndReplayRows): the first kTaggedBlocks blocks'
// letters, '0' for the cells of blocks left out, '1' kept for later blocks,
// then the marks.
Status tagGridInBands(Grid& g, const std::vector<const char*>& rows, const LabelOptions& label) {
  LabelOptions options = label;
  options.max_blocks = kTaggedBlocks;
  BandReplay tags;
  Status s = labelAndReplayRows(rows.data(), g.height(), g.width(), options, tags,
                                [&g](std::size_t y, const LabeledRun* runs, std::size_t n, bool same) {
                                  char* row = g.row(y);
                                  // The runs and ids of the row above, painted just before by
                                  // this band: its cells are this row's.
                                  if (same) {
                                    std::memcpy(row, g.row(y - 1), g.width());
                                    return;
                                  }
                                  for (std::size_t k = 0; k < n; ++k) {
                                    const LabeledRun& r = runs[k];
                                    const std::size_t len = static_cast<std::size_t>(r.x1 - r.x0 + 1);
                                    if (r.id == 0) {
                                      std::memset(row + r.x0, '0', len);
                                    } else if (r.id <= static_cast<std::uint32_t>(kTaggedBlocks)) {
                                      std::memset(row + r.x0, tagOf(r.id), len);
                                    }
                                  }
                                });
  if (!s) return s;
  for (const BlockStats& b : tags.records) g.row(static_cast<std::size_t>(centroidY(b)))[centroidX(b)] = '*';
  return Status();
}

// The table and the tagged grid of a text grid on st.threads threads, from
// one read: the grid read whole (in row bands from a regular file, within
// the report's limit, refused before anything is written), the table made
// from its rows in memory as tableInChunks makes it, then the grid tagged in
// bands and written. Memory: the grid once, the table's chunks and the
// tagging bands.
int tableAndGridOnThreads(const Settings& st, const std::string& path) {
#ifdef M_TOP_PAD
  mallopt(M_TOP_PAD, 32 << 20);  // as for the report: see report()
#endif
  ThreadPool pool(st.threads);
  LimitedGrid read;
  Status s;
  {
    // Each reading thread holds a read buffer: past twice the cores, more
    // readers only hold more of them.
    ThreadPool readers(std::min(static_cast<unsigned>(st.threads), 2 * availableCores()));
    s = readTextGridFile(path, GridMode::kLenient, read, readers);
  }
  if (!s) return fail(kProgram, path + ": " + s.message(), kExitIo);
  Grid& g = read.grid();
  std::vector<const char*> rows;
  try {
    rows.resize(g.height());
  } catch (const std::bad_alloc&) {
    return fail(kProgram, path + ": not enough memory for the labelling", kExitIo);
  }
  for (std::size_t y = 0; y < g.height(); ++y) rows[y] = g.row(y);
  {
    // The table's threads end with it: the memory they freed is then there
    // for the tagging bands' threads (a live thread keeps its own heap).
    ThreadPool pool(st.threads);
    const int status = tableInChunks(st, path, pool, [&](ChunkTable& table) {
      Status fed = table.begin(g.width(), g.height());
      for (std::size_t y0 = 0; fed && y0 < g.height();) {
        const std::size_t n = std::min(table.chunkRows(), g.height() - y0);
        fed = table.feedRows(rows.data() + y0, n);
        y0 += n;
      }
      return fed;
    });
    if (status != kExitOk) return status;
  }
  s = tagGridInBands(g, rows, st.label);
  if (!s) return fail(kProgram, path + ": " + s.message(), kExitIo);
  if (st.output == GridOutput::kStandardOutput) {
    FdSink so(1);
    if (!writeTagged(g, so) || !so.flush()) return failStdout(so.error());
  } else {
    AtomicFile file(st.output_path);
    AtomicFileSink sink(file);
    if (!file.open() || !writeTagged(g, sink) || !file.commit())
      return fail(kProgram, st.output_path + ": " + file.error(), kExitIo);
  }
  return kExitOk;
}

int tableOfOne(const Settings& st, const std::string& path) {
  const bool picture = isPicture(path);
  if (st.lit_text != nullptr && !picture)
    return fail(kProgram, "--lit: " + path + " is a text grid, not a picture", kExitUsage);
  if (st.overlay && !picture)
    return fail(kProgram, "--overlay: " + path + " is a text grid, not a picture", kExitUsage);
  if (const int refused = refuseLinkedOutputs(st, true, true)) return refused;
  const bool tagged = st.output != GridOutput::kNone;
  const bool drawn = st.picture_path != nullptr;
  if (st.threads > 1 && !tagged && !drawn) return tableInChunks(st, path, picture);
  if (st.threads > 1 && !picture && !drawn) return tableAndGridOnThreads(st, path);
  TableOut out(st.table_path);
  if (!out.open()) return out.failure("");
  BlockTableWriter writer(out.sink(), tableOptions(st, false));
  // CSV and TSV rows go out as the blocks are found when nothing else needs
  // every record (the tagged grid keeps the tagged blocks' ones, the picture
  // all); JSON states the count before them.
  const bool live = st.format != TableFormat::kJson && !drawn;
  BlockFinder finder(st.label, tagged, drawn, live ? &writer : nullptr);
  if (live) {
    Status s = writer.startPart();
    if (!s) return out.failure(s.message());
  }
  Status s = findBlocks(path, picture, st.rule, finder, st.threads);
  if (!s) {
    if (finder.table_failed) return out.failure(s.message());
    return fail(kProgram, path + ": " + s.message(), kExitIo);
  }
  if (!live) s = writer.add(finder.info, finder.blocks.data(), finder.blocks.size());
  if (s) s = writer.finish();
  if (s) s = out.close();
  if (!s) return out.failure(s.message());
  if (tagged) {
    s = tagGrid(finder);
    if (!s) return fail(kProgram, path + ": " + s.message(), kExitIo);
    if (st.output == GridOutput::kStandardOutput) {
      FdSink so(1);
      if (!writeTagged(finder.grid, so) || !so.flush()) return failStdout(so.error());
    } else {
      AtomicFile file(st.output_path);
      AtomicFileSink sink(file);
      if (!file.open() || !writeTagged(finder.grid, sink) || !file.commit())
        return fail(kProgram, st.output_path + ": " + file.error(), kExitIo);
    }
  }
  if (drawn) {
    s = drawBlocks(st, path, finder.labels, finder.info.width, finder.info.height, finder.blocks);
    if (!s) return fail(kProgram, s.message(), kExitIo);
  }
  return kExitOk;
}

// ---- Batches

// What one input of a batch gave.
struct Result {
  int status = kExitOk;
  std::string message;  // the line for standard error when status is not 0
  bool starved = false;  // it failed because no descriptor could be had
  GridInfo info;
  std::vector<BlockStats> blocks;
};

Result analyseOne(const Settings& st, const std::string& path) {
  Result r;
  try {
    const bool picture = isPicture(path);
    if (lastOpenStarved()) {
      r.status = kExitIo;
      r.starved = true;
      return r;
    }
    if (st.lit_text != nullptr && !picture) {
      r.status = kExitUsage;
      r.message = "--lit: " + path + " is a text grid, not a picture";
      return r;
    }
    BlockFinder finder(st.label, false, false, nullptr);
    Status s = findBlocks(path, picture, st.rule, finder);
    if (!s) {
      r.status = kExitIo;
      r.message = path + ": " + s.message();
      r.starved = lastOpenStarved();
      return r;
    }
    r.info = finder.info;
    r.blocks.swap(finder.blocks);
  } catch (const std::bad_alloc&) {
    r = Result();
    r.status = kExitIo;
    r.message = path + ": not enough memory";
  }
  return r;
}

// Runs analyseOne over the inputs on the pool, each thread taking whole
// inputs, and hands the results to `take` in input order. A few results a
// thread wait for their turn, so that memory stays bounded however many
// inputs there are.
template <typename Take>
Status analyseAll(const Settings& st, const std::vector<std::string>& inputs, Take take) {
  ThreadPool pool(st.threads);
  std::vector<Result> slots(static_cast<std::size_t>(pool.threads()) * 4);
  return pool.inOrder(
      inputs.size(), slots.size(),
      [&](std::size_t i, std::size_t slot) {
        slots[slot] = analyseOne(st, inputs[i]);
        return Status();
      },
      [&](std::size_t i, std::size_t slot) {
        take(i, slots[slot]);
        slots[slot] = Result();
        return Status();
      });
}

// The inputs of a batch: each operand, a folder as its regular files. An
// operand that is a folder that cannot be listed gives its line in folder_errors.
std::vector<std::string> batchInputs(const std::vector<std::string>& operands,
                                     std::vector<std::string>& folder_errors) {
  std::vector<std::string> inputs;
  for (const std::string& op : operands) {
    if (!isDirectory(op)) {
      inputs.push_back(op);
      continue;
    }
    Status s = folderFiles(op, inputs);
    if (!s) folder_errors.push_back(op + ": " + s.message());
  }
  return inputs;
}

int tableOfMany(const Settings& st, const std::vector<std::string>& inputs,
                const std::vector<std::string>& folder_errors) {
  int status = kExitOk;
  for (const std::string& e : folder_errors) status = fail(kProgram, e, kExitIo);
  TableOut out(st.table_path);
  if (!out.open()) return out.failure("");
  BlockTableWriter writer(out.sink(), tableOptions(st, true));
  // Threads that share a full table of descriptors wait for the inputs'
  // ones; a decoder loaded during the run would need one of its own.
  if (st.threads > 1 && inputs.size() > 1) loadPictureDecoders();
  Status written;
  bool starved = false;  // no descriptor could be had for an input
  Status ran = analyseAll(st, inputs, [&](std::size_t i, const Result& r) {
    if (starved) return;
    if (r.starved) {
      starved = true;
      return;
    }
    if (r.status != kExitOk) {
      fail(kProgram, r.message, r.status);
      if (r.status == kExitUsage) {
        status = kExitUsage;
      } else if (status == kExitOk) {
        status = kExitIo;
      }
      return;
    }
    if (written) written = writer.add(r.info, r.blocks.data(), r.blocks.size(), inputs[i]);
  });
  if (!ran) return fail(kProgram, ran.message(), kExitIo);
  if (starved) {
    return fail(kProgram,
                "no file descriptor can be had for the inputs (ulimit -n): " +
                    std::string(std::strerror(EMFILE)),
                kExitIo);
  }
  if (written) written = writer.finish();
  if (written) written = out.close();
  if (!written) return out.failure(written.message());
  return status;
}

// ---- The program

// Lists the run's files, outputs first, and returns the first clash of two
// of them (a usage error), before any is opened.
Status clashOf(const Settings& st, bool batch, const std::vector<std::string>& inputs) {
  RunFiles files;
  // The report is standard output's; the tagged grid may follow it there.
  if (!st.table) files.addStandardOutput("the report", "the report's output");
  const std::string grid_role = "the tagged grid's output";
  if (!batch && (st.output == GridOutput::kDefault || st.output == GridOutput::kFile)) {
    files.addOutput(st.output_path, (st.output == GridOutput::kFile ? "--output " : grid_role + " ") + st.output_path,
                    grid_role);
  } else if (!batch && st.table && st.output == GridOutput::kStandardOutput) {
    files.addStandardOutput("--output -", grid_role);
  }
  if (st.table) {
    if (st.table_path != nullptr) {
      files.addOutput(*st.table_path, "--table " + *st.table_path, "the table's output");
    } else {
      files.addStandardOutput("--table -", "the table's output");
    }
  }
  if (const std::string* p = st.picture_path) {
    if (isStandardOutput(*p)) {
      files.addStandardOutput("--picture -", "the picture's output");
    } else {
      files.addOutput(*p, "--picture " + *p, "the picture's output");
    }
  }
  for (const std::string& in : inputs) files.addInput(in, "input " + in);
  return files.clash();
}

int scan(const CommandLine& line) {
  Settings st;
  Status s = readSettings(line, st);
  if (!s) return fail(kProgram, s.message(), kExitUsage);
  const std::vector<std::string> one{line.operands.empty() ? kDefaultGrid : line.operands[0]};
  if (!st.table) {
    if (line.operands.size() > 1) {
      return fail(kProgram, "more than one grid given (try --help)", kExitUsage);
    }
    s = clashOf(st, false, one);
    if (!s) return fail(kProgram, s.message(), kExitUsage);
    return report(st, one[0]);
  }
  if (line.operands.size() > 1 || (line.operands.size() == 1 && isDirectory(line.operands[0]))) {
    if (st.output == GridOutput::kFile || st.output == GridOutput::kStandardOutput)
      return fail(kProgram, "--output: a batch writes no tagged grid; give one input", kExitUsage);
    if (st.picture_path != nullptr)
      return fail(kProgram, "--picture: a batch draws no picture; give one input", kExitUsage);
    std::vector<std::string> folder_errors;
    const std::vector<std::string> inputs = batchInputs(line.operands, folder_errors);
    s = clashOf(st, true, inputs);
    if (!s) return fail(kProgram, s.message(), kExitUsage);
    return tableOfMany(st, inputs, folder_errors);
  }
  s = clashOf(st, false, one);
  if (!s) return fail(kProgram, s.message(), kExitUsage);
  return tableOfOne(st, one[0]);
}

}  // namespace

const Program& blobscanProgram() { return kBlobscan; }

int runBlobscan(int argc, char** argv) { return runProgram(kBlobscan, argc, argv, scan); }

}  // namespace litgrid
