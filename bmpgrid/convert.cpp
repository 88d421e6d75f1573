#include "bmpgrid/convert.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/cli.h"

namespace litgrid {
namespace {

constexpr char kProgram[] = "bmpgrid";
constexpr char kGridSuffix[] = "txt";

constexpr char kLitOption[] = "--lit";
constexpr int kLitId = 1;

const Program kBmpgrid{
    kProgram,
    "[--lit RULE] PICTURE",
    "Writes the text grid of the picture PICTURE (BMP, PNG, JPEG, TIFF, GIF or PNM, told by its "
    "content, not its name) beside it, under its name with the last three characters replaced by "
    "\"txt\" (pics/cat.bmp gives pics/cat.txt): the width, the height, then one line per pixel "
    "row, top row first, with 1 where the pixel is lit and 0 elsewhere. Further operands are "
    "ignored.",
    {{"PICTURE", "the picture to convert"}},
    {{kLitId, nullptr, kLitOption, "RULE",
      "which pixels are lit: tests joined by commas, all of which must hold, each CHANNEL OP "
      "VALUE with CHANNEL red, green, blue, alpha or gray ((299 red + 587 green + 114 blue + "
      "500) / 1000), OP one of = != < <= > >= and VALUE 0 to 255; alpha is 255 in a picture "
      "without one. Default red=255. Example: red>=200,green<=80"}},
    {{"0", "converted"}, {"1", "picture unreadable or grid not written"}, {"2", "usage error"}},
};

}  // namespace

std::string gridName(const std::string& path) {
  return path.substr(0, path.size() - kReplacedSuffix) + kGridSuffix;
}

bool writeGrid(const Picture& picture, const LitRule& rule, AtomicFile& out) {
  const int width = picture.width();
  std::string header = std::to_string(width) + '\n' + std::to_string(picture.height()) + '\n';
  if (!out.write(header.data(), header.size())) return false;
  std::vector<char> line;
  try {
    line.resize(static_cast<std::size_t>(width) + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  line[static_cast<std::size_t>(width)] = '\n';
  for (int j = 0; j < picture.height(); ++j) {
    rule.cells(picture.row(j), picture.channels(), width, line.data());
    if (!out.write(line.data(), line.size())) return false;
  }
  return true;
}

Conversion convertPicture(const std::string& path, const LitRule& rule, std::uint64_t max_pixels) {
  Conversion result;
  Picture picture;
  const Status read = picture.read(path, max_pixels);
  if (!read) {
    result.outcome = Conversion::kReadFailed;
    result.message = path + ": " + read.message();
    return result;
  }
  AtomicFile out(gridName(path));
  if (!out.open() || !writeGrid(picture, rule, out) || !out.commit()) {
    result.outcome = Conversion::kWriteFailed;
    result.message = out.target() + ": " + (out.error().empty() ? "out of memory" : out.error());
  }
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
  const Conversion c = convertPicture(path, rule);
  if (c.outcome == Conversion::kConverted) return kExitOk;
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
