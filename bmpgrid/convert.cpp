#include "bmpgrid/convert.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "bmpgrid/band_writer.h"
#include "common/cli.h"
#include "common/output_names.h"

namespace litgrid {
namespace {

constexpr char kProgram[] = "bmpgrid";
// Must be kReplacedSuffix characters long: convertOperand compares that many last characters of
// the name with it, and a suffix of another length would never match.
constexpr char kGridSuffix[] = "txt";

constexpr char kLitOption[] = "--lit";
constexpr int kLitId = 1;
constexpr int kSummaryId = 2;

const Program kBmpgrid{
    kProgram,
    "[--lit RULE] [--summary] [--threads N] PICTURE",
    "Writes the text grid of the picture PICTURE (BMP, PNG, JPEG, TIFF, GIF or PNM, told by its "
    "content, not its name) beside it, under its name with the last three characters replaced by "
    "\"txt\" (pics/cat.bmp gives pics/cat.txt): the width, the height, then one line per pixel "
    "row, top row first, with 1 where the pixel is lit and 0 elsewhere. Further operands are "
    "ignored.",
    {{"PICTURE", "the picture to convert"}},
    {{kLitId, nullptr, kLitOption, "RULE", kLitRuleHelp},
     {kSummaryId, nullptr, "--summary", nullptr,
      "once the grid is written, print one line on standard output: each channel's lowest and "
      "highest level, the rule as applied (otsu as its level) and the lit pixels, e.g. \"red "
      "0..252 green 0..252 blue 0..252 alpha 255..255 gray 0..252 rule gray>107 lit 20563\""},
     kThreadsOptionEntry},
    {{"0", "converted"}, {"1", "picture unreadable or grid not written"}, {"2", "usage error"}},
};

}  // namespace

std::string gridName(const std::string& path) {
  // The cut is by count, not at the dot: pics/cat.jpeg becomes pics/cat.jtxt.
  return path.substr(0, path.size() - kReplacedSuffix) + kGridSuffix;
}

bool writeGrid(const Picture& picture, const LitRule& rule, AtomicFile& out, int threads) {
  BandWriter bands(rule, out, threads);
  // The picture is already decoded, so finish(true) alone releases all its rows; it is skipped
  // when start() fails.
  return bands.start(picture.rows()) && bands.finish(true);
}

namespace {

// Writes the grid while the picture decodes, a line as each row of cells
// comes, into a block of lines of its own (the file's buffer size, or one
// line when a line is longer) that goes to the file without a second copy.
// The output is opened at the size, once the picture's header has been
// read, and a failure to open or write it is kept for after the read: an
// unreadable picture is reported as such whatever happens to its grid.
class GridLines final : public CellSink {
 public:
  GridLines(AtomicFile& out, bool summary, std::uint64_t max_any)
      : out_(out), summary_(summary), max_any_(max_any) {}

  Status begin(int width, int height) override {
    const std::uint64_t w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
    if (h > max_any_ / w) {
      return Status::failure("picture of " + std::to_string(w) + " x " + std::to_string(h) +
                             " pixels is larger than the limit of " + std::to_string(max_any_) + " pixels");
    }
    opened_ = true;
    failed_ = !out_.open();
    const std::string header = std::to_string(width) + "\n" + std::to_string(height) + "\n";
    if (!failed_) failed_ = !out_.write(header.data(), header.size());
    width_ = static_cast<std::size_t>(width);
    const std::size_t line = width_ + 1;
    try {
      lines_.resize(std::max<std::size_t>(1, AtomicFile::kBufferSize / line) * line);
    } catch (const std::bad_alloc&) {
      failed_ = true;
    }
    return Status();
  }
  Status cells(int, const char* row) override {
    if (summary_) lit_ += static_cast<std::uint64_t>(std::count(row, row + width_, '1'));
    if (failed_) return Status();
    char* line = lines_.data() + used_;
    std::memcpy(line, row, width_);
    line[width_] = '\n';
    used_ += width_ + 1;
    if (used_ == lines_.size()) flush();
    return Status();
  }
  // After the last row: the lines still in the block.
  void finish() {
    if (!failed_ && used_ > 0) flush();
  }
  void ruleApplied(const LitRule& rule) override { rule_ = rule; }
  bool wantsLevels() const override { return summary_; }
  void levels(const PictureLevels& levels) override { levels_ = levels; }
  bool written() const { return opened_ && !failed_; }

  // The --summary line: each channel's lowest and highest level, the rule
  // as applied and the lit pixels.
  std::string summary() const {
    std::string line;
    for (int c = 0; c < LitRule::kChannels; ++c) {
      line += std::string(c == 0 ? "" : " ") + LitRule::channelName(c) + " " + std::to_string(levels_.lowest(c)) +
              ".." + std::to_string(levels_.highest(c));
    }
    return line + " rule " + rule_.toString() + " lit " + std::to_string(lit_);
  }

 private:
  AtomicFile& out_;
  bool summary_;
  std::uint64_t max_any_;
  LitRule rule_;
  PictureLevels levels_;
  std::uint64_t lit_ = 0;
  void flush() {
    failed_ = !out_.writeDirect(lines_.data(), used_);
    used_ = 0;
  }

  std::size_t width_ = 0;
  std::vector<char> lines_;
  std::size_t used_ = 0;
  bool opened_ = false;
  bool failed_ = false;
};

}  // namespace

Conversion convertPicture(const std::string& path, const LitRule& rule, std::uint64_t max_pixels, int threads,
                          bool summary, std::uint64_t max_any) {
  (void)threads;  // one decode, one stream of lines: nothing to share out
  Conversion result;
  AtomicFile out(gridName(path));
  GridLines grid(out, summary, max_any);
  const Status read = readPictureCells(path, rule, grid, max_pixels);
  if (read) grid.finish();
  if (!read) {
    result.outcome = Conversion::kReadFailed;
    result.message = path + ": " + read.message();
    return result;
  }
  if (!grid.written() || !out.commit()) {
    result.outcome = Conversion::kWriteFailed;
    result.message = out.target() + ": " + (out.error().empty() ? "out of memory" : out.error());
    return result;
  }
  if (summary) result.summary = grid.summary();
  return result;
}

namespace {

int convertOperand(const CommandLine& line) {
  LitRule rule;
  if (const std::string* text = line.value(kLitId)) {
    const Status parsed = LitRule::parse(*text, rule);
    if (!parsed) return fail(kProgram, std::string(kLitOption) + ": " + parsed.message(), kExitUsage);
  }
  if (line.operands.empty()) return fail(kProgram, "no picture given (usage: bmpgrid PICTURE)", kExitUsage);
  const std::string& path = line.operands[0];
  if (path.size() < kReplacedSuffix) {
    return fail(kProgram, "'" + path + "': the name is shorter than three characters", kExitUsage);
  }
  // Its grid would take the picture's own name and replace it.
  if (path.compare(path.size() - kReplacedSuffix, kReplacedSuffix, kGridSuffix) == 0) {
    return fail(kProgram, path + ": the name ends in txt, so the grid would replace the picture",
                kExitUsage);
  }
  unsigned threads = 1;
  const Status counted = threadCount(line, threads);
  if (!counted) return fail(kProgram, counted.message(), kExitUsage);
  // Nor under another name: a link, or a second hard link, of the picture.
  RunFiles files;
  files.addOutput(gridName(path), "the grid " + gridName(path), "the grid's output");
  files.addInput(path, "picture " + path);
  if (!files.clash()) return fail(kProgram, files.clash().message(), kExitUsage);
  const Conversion c =
      convertPicture(path, rule, kMaxWholePixels, static_cast<int>(threads), line.has(kSummaryId));
  if (c.outcome == Conversion::kConverted) {
    if (c.summary.empty()) return kExitOk;
    std::fputs((c.summary + "\n").c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail(kProgram, "cannot write standard output", kExitIo);
    return kExitOk;
  }
  const int status = fail(kProgram, c.message, kExitIo);
  // The reason comes first, on standard error; then the line that has always
  // told a user that the picture was not read.
  if (c.outcome == Conversion::kReadFailed) {
    std::fputs("Invalid file name!\n", stdout);
    std::fflush(stdout);
  }
  return status;
}

}  // namespace

const Program& bmpgridProgram() { return kBmpgrid; }

int runBmpgrid(int argc, char** argv) { return runProgram(kBmpgrid, argc, argv, convertOperand); }

}  // namespace litgrid
