#include "bmpgrid/convert.h"

#include <cstdio>
#include <vector>

#include "common/cli.h"

namespace litgrid {
namespace {

constexpr char kProgram[] = "bmpgrid";
constexpr char kGridSuffix[] = "txt";
constexpr std::uint8_t kLitRed = 255;

constexpr char kHelp[] =
    "Usage: bmpgrid PICTURE\n"
    "Writes the text grid of the BMP picture PICTURE beside it, under its name with\n"
    "the last three characters replaced by \"txt\" (pics/cat.bmp gives pics/cat.txt):\n"
    "the width, the height, then one line per pixel row, top row first, with 1\n"
    "where the pixel's red is 255 and 0 elsewhere. Further arguments are ignored.\n"
    "Exit status: 0 converted, 1 picture unreadable or grid not written, 2 usage.\n";

// One row's cells; the pixel step is a constant here so that the loop over a
// row compiles to straight-line code for the usual 3- and 4-byte pixels.
template <int kStep>
void fillRow(const std::uint8_t* red, int width, char* cells) {
  for (int i = 0; i < width; ++i) cells[i] = static_cast<char>('0' + (red[i * kStep] == kLitRed));
}

void fillRowAnyStep(const std::uint8_t* red, int step, int width, char* cells) {
  for (int i = 0; i < width; ++i) cells[i] = static_cast<char>('0' + (red[i * step] == kLitRed));
}

}  // namespace

std::string gridName(const std::string& path) {
  return path.substr(0, path.size() - kReplacedSuffix) + kGridSuffix;
}

bool writeGrid(const BmpReader& picture, AtomicFile& out) {
  const int width = picture.width();
  std::string header = std::to_string(width) + '\n' + std::to_string(picture.height()) + '\n';
  if (!out.write(header.data(), header.size())) return false;
  std::vector<char> line(static_cast<std::size_t>(width) + 1);
  line[static_cast<std::size_t>(width)] = '\n';
  const int step = picture.pixelStep();
  for (int j = 0; j < picture.height(); ++j) {
    const std::uint8_t* red = picture.redRow(j);
    if (step == 3) {
      fillRow<3>(red, width, line.data());
    } else if (step == 4) {
      fillRow<4>(red, width, line.data());
    } else {
      fillRowAnyStep(red, step, width, line.data());
    }
    if (!out.write(line.data(), line.size())) return false;
  }
  return true;
}

Conversion convertPicture(const std::string& path, std::uint64_t max_pixels) {
  Conversion result;
  BmpReader picture;
  if (!picture.read(path, max_pixels)) {
    result.outcome = Conversion::kReadFailed;
    result.message = path + ": " + picture.error();
    return result;
  }
  AtomicFile out(gridName(path));
  if (!out.open() || !writeGrid(picture, out) || !out.commit()) {
    result.outcome = Conversion::kWriteFailed;
    result.message = out.target() + ": " + out.error();
  }
  return result;
}

int runBmpgrid(int argc, char** argv) {
  if (argc < 2) return fail(kProgram, "no picture given (usage: bmpgrid PICTURE)", kExitUsage);
  const std::string path = argv[1];
  if (isHelpOption(argv[1])) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (isVersionOption(argv[1])) {
    printVersion(kProgram);
    return kExitOk;
  }
  if (path.size() < kReplacedSuffix) {
    return fail(kProgram, "'" + path + "': the name is shorter than three characters", kExitUsage);
  }
  // Its grid would take the picture's own name and replace it.
  if (path.compare(path.size() - kReplacedSuffix, kReplacedSuffix, kGridSuffix) == 0) {
    return fail(kProgram, path + ": the name ends in txt, so the grid would replace the picture",
                kExitUsage);
  }
  const Conversion c = convertPicture(path);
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
