// litgrid_manpage PROGRAM OUTPUT - writes the section-1 manual page of one of
// the toolkit's programs, made from the program's own command-line record, to
// OUTPUT. Run by the build; what a page says beyond the record is in the table
// below.
#include <cstring>
#include <iostream>
#include <string>

#include "blobscan/program.h"
#include "bmpgrid/convert.h"
#include "common/atomic_file.h"
#include "common/cli.h"
#include "common/version.h"
#include "man/roff.h"
#include "rimmark/program.h"
#include "slopeplot/slopeplot.h"

namespace litgrid {
namespace {

constexpr const char* kGenerator = "litgrid_manpage";

// Ties a program's command-line record to what its page says beyond it. The record is held as a
// function to call, so building the table only stores an address, and the record is fetched when
// run() reaches the row.
struct Page {
  const Program& (*program)();
  PageExtras extras;
};

// Each row's extras follow the field order of PageExtras: summary, files, examples, notes,
// see_also. An empty list or a null notes pointer drops that section from the page, as the first
// three rows do for FILES and the blobscan row does for NOTES. In an example the command comes
// first, but manPage() prints the sentence above it, which is why those sentences end in a colon.
const Page kPages[] = {
    {bmpgridProgram,
     {"convert a BMP picture into a text grid",
      {},
      {{"bmpgrid shapes.bmp", "Writes the grid of shapes.bmp to shapes.txt beside it:"}},
      "The grid is written whole or not at all: a grid that cannot be written in full leaves "
      "no file behind and an existing file of that name untouched.",
      {"blobscan(1)", "rimmark(1)", "slopeplot(1)", "litgrid(3)"}}},
    {rimmarkProgram,
     {"centroid and outline grid of a text grid",
      {},
      {{"rimmark shapes.txt",
        "Prints the centroid of the lit cells of shapes.txt and writes its outline grid to "
        "shapes_b.txt:"}},
      "The outline grid is written whole or not at all.",
      {"bmpgrid(1)", "blobscan(1)", "slopeplot(1)", "litgrid(3)"}}},
    {slopeplotProgram,
     {"slope, intercept and plot of the line through two points",
      {},
      {{"slopeplot 1 2 5 9",
        "Prints \"1 2 5 9\", \"slope: 1.750000 intercept: 0.250000\" and the 21 rows of the plot:"}},
      "With fewer than four numbers the program prints \"incorrect input format, exiting\" on "
      "standard output and exits with status 2.",
      {"bmpgrid(1)", "blobscan(1)", "rimmark(1)"}}},
    {blobscanProgram,
     {"find, tag and measure the blocks of a text grid or a picture",
      {{"image.txt", "the grid read when no GRID is given, in the working directory"},
       {"out.txt",
        "the tagged grid, written in the working directory whole or not at all: '-' for an "
        "unlit cell, the block's tag ('A', 'B', ...) for a lit one, '*' at each centroid"}},
      {{"blobscan --grid shapes.txt",
        "Reports the blocks of shapes.txt, prints its tagged grid after the report and writes "
        "the same grid to out.txt:"},
       {"blobscan", "Analyses image.txt of the working directory:"},
       {"blobscan --format csv --no-output --connectivity 8 --picture blocks.png shapes.bmp",
        "Prints the table of every block of the picture shapes.bmp, its diagonal neighbours "
        "joined, and draws the blocks into blocks.png:"}},
      nullptr,
      {"bmpgrid(1)", "rimmark(1)", "slopeplot(1)", "litgrid(3)"}}},
};

// Finds the row whose record carries the requested name, renders its page and writes it out,
// returning the exit status for main().
int run(int argc, char** argv) {
  if (argc != 3) return fail(kGenerator, "usage: litgrid_manpage PROGRAM OUTPUT", kExitUsage);
  for (const Page& page : kPages) {
    const Program& program = page.program();
    // The match is on the record's own name, exact and case-sensitive, so the table needs no
    // second copy of the names.
    if (std::strcmp(program.name, argv[1]) != 0) continue;
    // The page is complete in memory before the output is opened.
    const std::string text = manPage(program, page.extras, LITGRID_VERSION);
    AtomicFile out(argv[2]);
    // The short-circuit keeps the order open, write, commit: a step runs only if the one before it
    // succeeded, and the message below comes from the same object.
    if (!out.open() || !out.write(text.data(), text.size()) || !out.commit()) {
      return fail(kGenerator, std::string(argv[2]) + ": " + out.error(), kExitIo);
    }
    return kExitOk;
  }
  // Reached only when no row matched, so no output has been opened.
  return fail(kGenerator, std::string("no program named '") + argv[1] + "'", kExitUsage);
}

}  // namespace
}  // namespace litgrid

int main(int argc, char** argv) {
  try {
    return litgrid::run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Running out of memory while building or writing the page exits with the same status as a
    // failed write.
    return litgrid::fail("litgrid_manpage", "out of memory", litgrid::kExitIo);
  }
}
