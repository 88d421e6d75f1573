// rimmark GRID - prints the centroid of the grid's lit cells and writes its
// outline grid beside it (GRID with its last four characters replaced by
// "_b.txt"), the centroid cell marked "X".
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/cli.h"
#include "rimmark/lit_sums.h"
#include "rimmark/outline_filter.h"
#include "rimmark/outline_writer.h"

namespace {

constexpr const char* kProgram = "rimmark";

// The text is a printf format, so a literal percent sign added to it must be doubled. The exit
// numbers are typed out and have to follow the kExit constants.
void printHelp() {
  std::printf(
      "usage: rimmark GRID\n"
      "Reads the text grid GRID (width line, height line, one line of cells per row;\n"
      "only '1' is lit), prints the centroid of its lit cells as the lines\n"
      "\"xCentroid: X\" and \"yCentroid: Y\", and writes the outline grid to GRID with\n"
      "its last four characters replaced by \"_b.txt\": border cells as they are,\n"
      "each interior cell \"1\" when 3 to 6 of its 3 x 3 cells are lit, else \"0\",\n"
      "and the centroid cell \"X\". Arguments after GRID are ignored.\n"
      "  -h, --help     show this help and exit\n"
      "  --version      show the version and exit\n"
      "Exit status: 0 done, 1 the grid cannot be read or the outline cannot be\n"
      "written, 2 usage error.\n");
}

// Does the whole run; on failure returns its status with message set.
int run(int argc, char** argv, std::string& message) {
  if (argc < 2) {
    message = "usage: rimmark GRID (try 'rimmark --help')";
    return litgrid::kExitUsage;
  }
  // Only the first argument is examined: an option placed after GRID has no effect.
  const char* arg = argv[1];
  if (litgrid::isHelpOption(arg)) {
    printHelp();
    return litgrid::kExitOk;
  }
  if (litgrid::isVersionOption(arg)) {
    litgrid::printVersion(kProgram);
    return litgrid::kExitOk;
  }
  // A lone "-" is not taken as an option; it goes on as a grid name and is refused below as too
  // short.
  if (arg[0] == '-' && arg[1] != '\0') {
    message = std::string("unknown option ") + arg + " (a grid named so can be given as ./" + arg +
              ")";
    return litgrid::kExitUsage;
  }
  std::string input = arg;
  std::string output;
  // Checked before the grid is read, so an unusable name costs no reading. The last four
  // characters go whatever they are: "a.txt" gives "a_b.txt", and "grid" gives "_b.txt".
  if (!litgrid::outlineName(input, output)) {
    message = input + ": the name is shorter than four characters, so it gives no output name";
    return litgrid::kExitUsage;
  }

  litgrid::Grid grid;
  litgrid::LitSums sums;
  litgrid::Status read = litgrid::readLitGridFile(input, grid, sums);
  if (!read) {
    message = input + ": " + read.message();
    return litgrid::kExitIo;
  }
  // A grid without lit cells is no failure: both values are NaN, markCell() then gives no mark,
  // and the outline is written without an "X".
  litgrid::Centroid centroid = litgrid::centroidOf(sums.lit_count, sums.column_sum, sums.row_sum);
  std::printf("xCentroid: %f\n", static_cast<double>(centroid.x));
  std::printf("yCentroid: %f\n", static_cast<double>(centroid.y));
  // Buffered output may fail only when flushed, and ferror also catches an earlier failed write.
  // Checking here means that no outline is written once printing has failed.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    message = std::string("standard output: ") + std::strerror(errno);
    return litgrid::kExitIo;
  }
  // The mark truncates, not rounds: a centroid of (2.7, 3.2) marks column 2, row 3, provided that
  // cell is not on the border.
  litgrid::MarkCell mark = litgrid::markCell(centroid, grid.width(), grid.height());
  std::string error;
  // The centroid lines are already out by now, so only the exit status tells whether the outline
  // was written too.
  if (!litgrid::writeOutline(grid.data(), grid.width(), grid.height(), mark, output, error)) {
    message = output + ": " + error;
    return litgrid::kExitIo;
  }
  return litgrid::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::string message;
  int status = run(argc, argv, message);
  // run() fills message on each of its failure paths, which leaves the reporting to this one
  // place.
  if (status != litgrid::kExitOk) return litgrid::fail(kProgram, message, status);
  return status;
}
