// program.h - the rimmark program: its command line, the run over one grid,
// its messages and exit status. main() only calls runRimmark.
#ifndef LITGRID_RIMMARK_PROGRAM_H
#define LITGRID_RIMMARK_PROGRAM_H

#include "common/cli.h"

namespace litgrid {

// Reads the grid named by the first operand, prints its centroid lines and
// writes its outline grid; returns the exit status (see the help text).
int runRimmark(int argc, char** argv);

// Its command line and help, as the module reads and prints them.
const Program& rimmarkProgram();

}  // namespace litgrid

#endif
