// program.h - the blobscan program: its command line, the report of one text
// grid on standard output, optionally the tagged grid after it, and the tagged
// grid in "out.txt" of the working directory. The analysis itself is class
// image; this unit is not part of the installed library.
#ifndef LITGRID_BLOBSCAN_PROGRAM_H
#define LITGRID_BLOBSCAN_PROGRAM_H

#include "common/cli.h"

namespace litgrid {

// Status when a 64th block was met: the report covers the first 63 only.
constexpr int kExitTooManyBlocks = 3;

// The whole program; returns its exit status (see the help text).
int runBlobscan(int argc, char** argv);

// Its command line and help, as the module reads and prints them.
const Program& blobscanProgram();

}  // namespace litgrid

#endif
