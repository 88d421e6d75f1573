#include "rimmark/program.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/output_names.h"
#include "rimmark/lit_sums.h"
#include "rimmark/outline_filter.h"
#include "rimmark/outline_writer.h"

namespace litgrid {
namespace {

constexpr const char* kProgram = "rimmark";

const Program kRimmark{
    kProgram,
    "[--threads N] GRID",
    "Reads the text grid GRID (width line, height line, one line of cells per row; only '1' is "
    "lit), prints the centroid of its lit cells as the lines \"xCentroid: X\" and \"yCentroid: Y\", "
    "and writes the outline grid to GRID with its last four characters replaced by \"_b.txt\": "
    "border cells as they are, each interior cell \"1\" when 3 to 6 of its 3 x 3 cells are lit, "
    "else \"0\", and the centroid cell \"X\". Operands after GRID are ignored.",
    {{"GRID", "the text grid to read"}},
    {kThreadsOptionEntry},
    {{"0", "done"},
     {"1", "the grid cannot be read or the outline cannot be written"},
     {"2", "usage error"}},
};

// Prints the centroid lines; on failure returns its status with message set.
int printCentroid(const LitSums& sums, std::string& message) {
  // With no lit cell both coordinates are NaN; they are printed like any other value and the run
  // goes on, with no cell marked.
  const Centroid centroid = centroidOf(sums.lit_count, sums.column_sum, sums.row_sum);
  std::printf("xCentroid: %f\n", static_cast<double>(centroid.x));
  std::printf("yCentroid: %f\n", static_cast<double>(centroid.y));
  // printf may only fill the buffer, so a full disk can show up first at the flush. Flushing here
  // reports it before the outline is put in place.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    message = std::string("standard output: ") + std::strerror(errno);
    return kExitIo;
  }
  return kExitOk;
}

// Does the whole run; on failure returns its status with message set.
int markGrid(const CommandLine& line, std::string& message) {
  if (line.operands.empty()) {
    message = "usage: rimmark GRID (try 'rimmark --help')";
    return kExitUsage;
  }
  const std::string& input = line.operands[0];
  std::string output;
  if (!outlineName(input, output)) {
    message = input + ": the name is shorter than four characters, so it gives no output name";
    return kExitUsage;
  }

  unsigned threads = 1;
  const Status counted = threadCount(line, threads);
  if (!counted) {
    message = counted.message();
    return kExitUsage;
  }
  // The outline's name is never the grid's, but it may be a link to it or
  // a second hard link of it.
  RunFiles files;
  files.addOutput(output, "the outline grid " + output, "the outline grid's output");
  files.addInput(input, "input " + input);
  if (!files.clash()) {
    message = files.clash().message();
    return kExitUsage;
  }
  ThreadPool pool(threads);

  // With more threads, a regular file of one layout goes in one pass of
  // bands; anything else, and one thread, in two passes: the whole grid read,
  // then its outline written.
  if (threads > 1) {
    BandedOutline banded(pool);
    if (banded.run(input, output)) {
      const int printed = printCentroid(banded.sums(), message);
      if (printed != kExitOk) return printed;
      std::string error;
      const LitSums& t = banded.sums();
      const Centroid centroid = centroidOf(t.lit_count, t.column_sum, t.row_sum);
      if (!banded.finish(markCell(centroid, banded.width(), banded.height()), error)) {
        message = output + ": " + error;
        return kExitIo;
      }
      return kExitOk;
    }
  }

  Grid grid;
  LitSums sums;
  const Status read = readLitGridFile(input, grid, sums, pool);
  if (!read) {
    message = input + ": " + read.message();
    return kExitIo;
  }
  const int printed = printCentroid(sums, message);
  if (printed != kExitOk) return printed;
  const Centroid centroid = centroidOf(sums.lit_count, sums.column_sum, sums.row_sum);
  const MarkCell mark = markCell(centroid, grid.width(), grid.height());
  std::string error;
  if (!writeOutline(grid.data(), grid.width(), grid.height(), mark, output, error, pool)) {
    message = output + ": " + error;
    return kExitIo;
  }
  return kExitOk;
}

// The one place where a failure becomes its message.
int work(const CommandLine& line) {
  std::string message;
  const int status = markGrid(line, message);
  if (status != kExitOk) return fail(kProgram, message, status);
  return status;
}

}  // namespace

const Program& rimmarkProgram() { return kRimmark; }

int runRimmark(int argc, char** argv) { return runProgram(kRimmark, argc, argv, work); }

}  // namespace litgrid
