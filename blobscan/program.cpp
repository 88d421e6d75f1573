#include "blobscan/program.h"

#include <iostream>
#include <string>

#include "blobscan/image.h"

namespace litgrid {
namespace {

constexpr const char* kProgram = "blobscan";
constexpr const char* kDefaultGrid = "image.txt";

enum OptionId { kGridOption };

const Program kBlobscan{
    kProgram,
    "[--grid] [--threads N] [GRID]",
    "Finds the blocks of a text grid (lit cells '1' joined through their four side neighbours), "
    "prints six report lines per block and writes the tagged grid to out.txt in the working "
    "directory.",
    {{"GRID", "the text grid to analyse (default: image.txt)"}},
    {{kGridOption, nullptr, "--grid", nullptr, "also print the tagged grid after the report"},
     kThreadsOptionEntry},
    {{"0", "done"},
     {"1", "the grid cannot be read or out.txt cannot be written"},
     {"2", "usage error"},
     {"3", "more than 63 blocks (only the first 63 are tagged)"}},
};

int scan(const CommandLine& line) {
  if (line.operands.size() > 1) {
    return fail(kProgram, "more than one grid given (try --help)", kExitUsage);
  }
  // Checked here, so that a bad count is refused before any work; the
  // labelling takes it on once it runs in bands.
  unsigned threads = 1;
  const Status counted = threadCount(line, threads);
  if (!counted) return fail(kProgram, counted.message(), kExitUsage);
  const std::string grid = line.operands.empty() ? kDefaultGrid : line.operands[0];
  image img(grid);
  if (img.load_failed) return fail(kProgram, grid + ": " + img.load_error, kExitIo);
  img.printBlockInfo();
  if (line.has(kGridOption)) img.writeToTerminal();
  std::cout.flush();
  if (!std::cout) return fail(kProgram, "cannot write standard output", kExitIo);
  img.writeToFile();
  if (img.write_failed) return fail(kProgram, "out.txt: " + img.write_error, kExitIo);
  if (img.search_stopped) {
    return fail(kProgram,
                grid + ": more than " + std::to_string(image::kMaxBlocks) + " blocks; only the first " +
                    std::to_string(image::kMaxBlocks) + " are tagged, the others keep '1'",
                kExitTooManyBlocks);
  }
  return kExitOk;
}

}  // namespace

const Program& blobscanProgram() { return kBlobscan; }

int runBlobscan(int argc, char** argv) { return runProgram(kBlobscan, argc, argv, scan); }

}  // namespace litgrid
