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

constexpr char kHelp[] =
    "Usage: bmpgrid [--lit RULE] [--] PICTURE\n"
    "Writes the text grid of the picture PICTURE (BMP, PNG, JPEG, TIFF, GIF or PNM,\n"
    "told by its content, not its name) beside it, under its name with the last\n"
    "three characters replaced by \"txt\" (pics/cat.bmp gives pics/cat.txt): the\n"
    "width, the height, then one line per pixel row, top row first, with 1 where the\n"
    "pixel is lit and 0 elsewhere. Further arguments are ignored.\n"
    "Options:\n"
    "  --lit RULE     which pixels are lit: tests joined by commas, all of which must\n"
    "                 hold, each CHANNEL OP VALUE with CHANNEL red, green, blue, alpha\n"
    "                 or gray ((299 red + 587 green + 114 blue + 500) / 1000), OP one\n"
    "                 of = != < <= > >= and VALUE 0 to 255; alpha is 255 in a picture\n"
    "                 without one. Default red=255. Example: red>=200,green<=80\n"
    "  -h, --help     this text\n"
    "  --version      the version\n"
    "Exit status: 0 converted, 1 picture unreadable or grid not written, 2 usage.\n";

constexpr char kLitOption[] = "--lit";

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

int runBmpgrid(int argc, char** argv) {
  if (argc < 2) return fail(kProgram, "no picture given (usage: bmpgrid PICTURE)", kExitUsage);
  if (isHelpOption(argv[1])) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (isVersionOption(argv[1])) {
    printVersion(kProgram);
    return kExitOk;
  }
  // Options come before the picture; everything after it is ignored, as it
  // always has been.
  LitRule rule;
  int next = 1;
  while (next < argc && std::strcmp(argv[next], kLitOption) == 0) {
    if (next + 1 >= argc) return fail(kProgram, std::string(kLitOption) + " needs a rule", kExitUsage);
    const Status parsed = LitRule::parse(argv[next + 1], rule);
    if (!parsed) return fail(kProgram, std::string(kLitOption) + ": " + parsed.message(), kExitUsage);
    next += 2;
  }
  if (next < argc && std::strcmp(argv[next], "--") == 0) ++next;
  if (next >= argc) return fail(kProgram, "no picture given (usage: bmpgrid PICTURE)", kExitUsage);
  const std::string path = argv[next];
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

}  // namespace litgrid
