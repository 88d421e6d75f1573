// main.cpp - the blobscan program: the block report of one text grid on
// standard output, optionally the tagged grid after it, and the tagged grid in
// "out.txt" of the working directory. The analysis itself is class image.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "blobscan/image.h"
#include "common/cli.h"

namespace {

constexpr const char* kProgram = "blobscan";
constexpr const char* kDefaultGrid = "image.txt";
// Status when a 64th block was met: the report covers the first 63 only.
constexpr int kExitTooManyBlocks = 3;

constexpr const char* kUsage =
    "usage: blobscan [--grid] [GRID]\n"
    "Finds the blocks of a text grid (lit cells '1' joined through their four side\n"
    "neighbours), prints six report lines per block and writes the tagged grid to\n"
    "out.txt in the working directory.\n"
    "  GRID       the text grid to analyse (default: image.txt)\n"
    "  --grid     also print the tagged grid after the report\n"
    "  -h, --help print this help\n"
    "  --version  print the version\n"
    "Exit status: 0 done, 1 the grid cannot be read or out.txt cannot be written,\n"
    "2 usage error, 3 more than 63 blocks (only the first 63 are tagged).\n";

}  // namespace

int main(int argc, char** argv) {
  bool show_grid = false;
  bool options_done = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!options_done && arg[0] == '-' && arg[1] != '\0') {
      if (litgrid::isHelpOption(arg)) {
        std::fputs(kUsage, stdout);
        return litgrid::kExitOk;
      }
      if (litgrid::isVersionOption(arg)) {
        litgrid::printVersion(kProgram);
        return litgrid::kExitOk;
      }
      if (std::strcmp(arg, "--grid") == 0) {
        show_grid = true;
      } else if (std::strcmp(arg, "--") == 0) {
        options_done = true;
      } else {
        return litgrid::fail(kProgram, std::string("unknown option '") + arg + "' (try --help)",
                             litgrid::kExitUsage);
      }
      continue;
    }
    if (path != nullptr) {
      return litgrid::fail(kProgram, "more than one grid given (try --help)", litgrid::kExitUsage);
    }
    path = arg;
  }

  const std::string grid = path != nullptr ? path : kDefaultGrid;
  image img(grid);
  if (img.load_failed) return litgrid::fail(kProgram, grid + ": " + img.load_error, litgrid::kExitIo);
  img.printBlockInfo();
  if (show_grid) img.writeToTerminal();
  std::cout.flush();
  if (!std::cout) return litgrid::fail(kProgram, "cannot write standard output", litgrid::kExitIo);
  img.writeToFile();
  if (img.write_failed) return litgrid::fail(kProgram, "out.txt: " + img.write_error, litgrid::kExitIo);
  if (img.search_stopped) {
    return litgrid::fail(kProgram,
                         grid + ": more than " + std::to_string(image::kMaxBlocks) +
                             " blocks; only the first " + std::to_string(image::kMaxBlocks) +
                             " are tagged, the others keep '1'",
                         kExitTooManyBlocks);
  }
  return litgrid::kExitOk;
}
