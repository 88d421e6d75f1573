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
#include "sinks/block_sinks.h"
#include "sinks/block_table.h"
#include "core/label.h"
#include "blobscan/image.h"
#include "core/labeler.h"
#include "sinks/tags.h"
#include "common/atomic_file.h"
#include "common/descriptors.h"
#include "common/grid.h"
#include "common/output_names.h"
#include "common/row_source.h"
#include "common/text_grid.h"
#include "common/text_grid_rows.h"
#include "common/threads.h"
#include "picture/lit_rule.h"
#include "picture/picture.h"
#include "picture/picture_rows.h"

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
    "a chunk of rows at a time as the grid is read or the picture decoded, in memory that grows with the "
    "width and the open blocks, not the height; the tagged grid and the picture need the whole grid (5 bytes a cell with "
    "--picture), read and labelled once for every output.",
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
  // One input is labelled on them (label()'s pool, class image's bands);
  // a batch's inputs take one thread each.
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
// rows: a picture kept whole is kept as a text grid is.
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

// A grid kept whole in memory as a source: its rows stay until the labelling
// is over, so that the tagged grid can be painted into them and the id of
// every cell set from their runs.
class KeptGrid final : public RowSource {
 public:
  explicit KeptGrid(const Grid& grid) : grid_(grid) {}
  Status feed(RowTaker& taker) override {
    try {
      rows_.resize(grid_.height());
    } catch (const std::bad_alloc&) {
      return Status::failure("not enough memory for the labelling");
    }
    for (std::size_t y = 0; y < grid_.height(); ++y) rows_[y] = grid_.row(y);
    MemoryRows rows(rows_.data(), grid_.height(), grid_.width());
    return rows.feed(taker);
  }
  bool rowsStay() const override { return true; }

 private:
  const Grid& grid_;
  std::vector<const char*> rows_;
};

// The readers of a text grid kept whole: each holds a read buffer of
// kReadChunk bytes, so they follow the file, one per kReadShare bytes of it
// (the buffers stay within a sixteenth of the grid), and st.threads at most.
constexpr std::uint64_t kReadShare = std::uint64_t{16} * kReadChunk;
unsigned gridReaders(const std::string& path, unsigned threads) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 1;
  const std::uint64_t share = static_cast<std::uint64_t>(st.st_size) / kReadShare;
  return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, share)));
}

// Reads the input at path whole into grid, within the report's limit (refused
// before anything is allocated): a picture decoded (threshold gets its Otsu
// level), a text grid in row bands on threads from a regular file.
Status readWholeGrid(const Settings& st, const std::string& path, bool picture, Grid& grid, int& threshold) {
  LimitedGrid rows;
  Status s;
  if (picture) {
    GridInfo info;
    s = readPicture(path, st.rule, rows, &info, st.threads);
    threshold = info.threshold;
  } else {
#ifdef M_TOP_PAD
    // On several threads each thread's heap grows 32 MiB at a time rather
    // than a row at a time, as for the report: see report().
    if (st.threads > 1) mallopt(M_TOP_PAD, 32 << 20);
#endif
    ThreadPool readers(gridReaders(path, st.threads));
    s = readTextGridFile(path, GridMode::kLenient, rows, readers);
  }
  if (s) grid = std::move(rows.grid());
  return s;
}

// A sink whose failures are told apart from the input's: its output's.
class Watched final : public BlockSink {
 public:
  explicit Watched(BlockSink& sink) : sink_(sink) {}
  SinkWants wants() const override { return sink_.wants(); }
  Status begin(std::size_t width, std::int64_t height) override { return watch(sink_.begin(width, height)); }
  Status blocks(const RecordRun* records, std::size_t count, ThreadPool& pool) override {
    return watch(sink_.blocks(records, count, pool));
  }
  Status runs(std::size_t y, const LabeledRun* runs, std::size_t count, bool same_as_above) override {
    return watch(sink_.runs(y, runs, count, same_as_above));
  }
  Status end(const LabelSummary& summary) override { return watch(sink_.end(summary)); }

  bool failed = false;

 private:
  Status watch(Status s) {
    if (!s) failed = true;
    return s;
  }
  BlockSink& sink_;
};

// Gives the table the Otsu level of a picture decoded as its rows come: the
// decoder has applied its rule before the first row.
class OtsuLevel final : public BlockSink {
 public:
  OtsuLevel(const PictureRowSource& picture, TableSink& table) : picture_(picture), table_(table) {}
  SinkWants wants() const override {
    SinkWants w;
    w.max_blocks = 0;
    return w;
  }
  Status begin(std::size_t, std::int64_t) override {
    table_.setThreshold(picture_.threshold());
    return Status();
  }
  Status blocks(const RecordRun*, std::size_t, ThreadPool&) override { return Status(); }

 private:
  const PictureRowSource& picture_;
  TableSink& table_;
};

// What a batch keeps of an input beside its records: its size and, for
// JSON, its lit cells.
class GridFacts final : public BlockSink {
 public:
  explicit GridFacts(bool lit) : lit_(lit) {}
  SinkWants wants() const override {
    SinkWants w;
    w.lit = lit_;
    w.max_blocks = 0;
    return w;
  }
  Status blocks(const RecordRun*, std::size_t, ThreadPool&) override { return Status(); }
  Status end(const LabelSummary& s) override {
    summary = s;
    return Status();
  }

  LabelSummary summary;

 private:
  bool lit_;
};

// ---- Outputs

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
  const bool drawn = st.picture_path != nullptr;
  std::unique_ptr<image> img;
  // The picture of the blocks rides on the image's one labelling: the id of
  // every cell and every block's record.
  LabelMap ids;
  RecordList records;
  FanOut drawing;
  drawing.add(ids);
  drawing.add(records);
  Watched also(drawing);
  Grid grid;  // the lit cells of a picture, or of a grid whose blocks are drawn
  if (picture || drawn) {
    int threshold = -1;
    Status s = readWholeGrid(st, path, picture, grid, threshold);
    if (!s) return fail(kProgram, path + ": " + s.message(), kExitIo);
    img = drawn ? std::make_unique<image>(grid, st.label, also) : std::make_unique<image>(grid, st.label);
    if (also.failed) return fail(kProgram, pictureName(*st.picture_path) + ": " + img->load_error, kExitIo);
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
  if (drawn) {
    // The image tags 63 blocks at most; the picture shows them all, and the
    // tagged ones get their colours in their records too.
    Status s = drawBlocks(st, path, ids.own(), static_cast<std::int64_t>(grid.width()),
                          static_cast<std::int64_t>(grid.height()), records.records);
    if (!s) return fail(kProgram, s.message(), kExitIo);
    for (std::size_t k = 0; k < img->block_array.size() && k < records.records.size(); ++k) {
      img->block_array[k]->block_r = records.records[k].r;
      img->block_array[k]->block_g = records.records[k].g;
      img->block_array[k]->block_b = records.records[k].b;
    }
  }
  grid.clear();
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

// Writes the tagged grid g where st says (standard output or a file that
// appears only when whole).
int writeTaggedOutput(const Settings& st, const Grid& g) {
  std::string error;
  if (st.output == GridOutput::kStandardOutput) {
    FdSink so(1);
    if (!writeTaggedGrid(g, so, st.threads, error) || !so.flush()) return failStdout(error.empty() ? so.error() : error);
    return kExitOk;
  }
  AtomicFile file(st.output_path);
  AtomicFileSink sink(file);
  if (!file.open() || !writeTaggedGrid(g, sink, st.threads, error) || !file.commit())
    return fail(kProgram, st.output_path + ": " + (error.empty() ? file.error() : error), kExitIo);
  return kExitOk;
}

// The table of one input and the outputs beside it, from one read and one
// labelling on st.threads threads. With the tagged grid or the picture of
// the blocks the input is read whole first (within the report's limit,
// refused before any output is opened), and the tags are painted into its
// cells; otherwise its rows stream, a chunk at a time, and the table's CSV
// or TSV rows go out as the blocks are final. Then the table is written,
// the tagged grid, the picture.
int tableOfOne(const Settings& st, const std::string& path) {
  const bool picture = isPicture(path);
  if (st.lit_text != nullptr && !picture)
    return fail(kProgram, "--lit: " + path + " is a text grid, not a picture", kExitUsage);
  if (st.overlay && !picture)
    return fail(kProgram, "--overlay: " + path + " is a text grid, not a picture", kExitUsage);
  if (const int refused = refuseLinkedOutputs(st, true, true)) return refused;
  const bool tagged = st.output != GridOutput::kNone;
  const bool drawn = st.picture_path != nullptr;
  ThreadPool pool(st.threads);
  GridInfo info;
  info.connectivity = st.label.connectivity;
  Grid grid;
  std::unique_ptr<KeptGrid> kept;
  std::unique_ptr<PictureRowSource> decoded;
  std::unique_ptr<TextGridRows> read;
  RowSource* source = nullptr;
  if (tagged || drawn) {
    Status s = readWholeGrid(st, path, picture, grid, info.threshold);
    if (!s) return fail(kProgram, path + ": " + s.message(), kExitIo);
    kept = std::make_unique<KeptGrid>(grid);
    source = kept.get();
  } else {
#ifdef M_MMAP_THRESHOLD
    // The bands of a chunk run on whichever threads are free, so their
    // storage is grown and freed from the heaps of every thread in turn. With
    // the allocator's threshold for blocks of their own left to rise with the
    // blocks freed, each thread's heap would keep up to tens of MiB of them:
    // memory that grew with the threads (and on one thread, the growing rows
    // and records of the one labeller). A fixed threshold gives large blocks
    // back as they are freed.
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
#endif
    if (picture) {
      decoded = std::make_unique<PictureRowSource>(path, st.rule, st.threads);
      source = decoded.get();
    } else {
      read = std::make_unique<TextGridRows>(path, pool);
      source = read.get();
    }
  }
  TableOut out(st.table_path);
  if (!out.open()) return out.failure("");
  BlockTableWriter writer(out.sink(), tableOptions(st, false));
  TableSink table(writer, st.format, info);
  Watched table_sink(table);
  TagPainter painter(grid);
  LabelMap ids;
  RecordList records;
  FanOut sinks;
  std::unique_ptr<OtsuLevel> level;
  if (decoded != nullptr) {
    level = std::make_unique<OtsuLevel>(*decoded, table);
    sinks.add(*level);
  }
  sinks.add(table_sink);
  if (tagged) sinks.add(painter);
  if (drawn) {
    sinks.add(ids);
    sinks.add(records);
  }
  Status s = label(*source, st.label, pool, sinks);
  if (!s) {
    if (table_sink.failed) return out.failure(s.message());
    return fail(kProgram, path + ": " + s.message(), kExitIo);
  }
  s = writer.finish();
  if (s) s = out.close();
  if (!s) return out.failure(s.message());
  if (tagged) {
    const int status = writeTaggedOutput(st, grid);
    if (status != kExitOk) return status;
  }
  if (drawn) {
    s = drawBlocks(st, path, ids.own(), static_cast<std::int64_t>(grid.width()),
                   static_cast<std::int64_t>(grid.height()), records.records);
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

// One input of a batch on the calling thread: its rows streamed (a chunk of
// them held), labelled once, every record kept for the table.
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
    ThreadPool one(1);
    PictureRowSource decoded(path, st.rule);
    TextGridRows read(path, one);
    RowSource& source = picture ? static_cast<RowSource&>(decoded) : read;
    RecordList records;
    GridFacts facts(st.format == TableFormat::kJson);
    FanOut sinks;
    sinks.add(records);
    sinks.add(facts);
    Status s = label(source, st.label, one, sinks);
    if (!s) {
      r.status = kExitIo;
      r.message = path + ": " + s.message();
      r.starved = lastOpenStarved();
      return r;
    }
    r.info.width = static_cast<std::int64_t>(facts.summary.width);
    r.info.height = facts.summary.height;
    r.info.connectivity = st.label.connectivity;
    r.info.lit = facts.summary.lit;
    r.info.threshold = picture ? decoded.threshold() : -1;
    r.blocks.swap(records.records);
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
