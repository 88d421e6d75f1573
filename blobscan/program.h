// program.h - the blobscan program: its command line, the report or the table
// of the blocks of a text grid or a picture, the tagged grid and the picture
// of the blocks. The analysis itself is the labelling core (labeler.h) and
// class image; this unit is not part of the installed library.
//
// Memory: the table of a text grid with no tagged grid and no picture asked
// for is labelled row by row as the grid is read (CSV and TSV written as the
// blocks are found; JSON keeps 80 bytes a block until the count is known):
// memory grows with the width and the open blocks, not the height. The
// tagged grid needs the grid (1 byte a cell) and 4 bytes a seed; the picture
// 4 bytes a cell of labels beside it, its neighbour pairs and its pixels. A
// picture input is decoded whole (4 bytes a pixel at most).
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
