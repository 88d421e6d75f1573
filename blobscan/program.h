// program.h - the blobscan program: its command line, the report or the table
// of the blocks of a text grid or a picture, the tagged grid and the picture
// of the blocks. The analysis itself is the labelling core (labeler.h) and
// class image; this unit is not part of the installed library.
//
// One pipeline for every output of one input: the settings, one source of
// rows (common/row_source.h: the text grid streamed, a picture decoded, or
// the grid kept whole), one fan-out of the sinks the options ask for
// (sinks/block_sinks.h: the table, the tag painter, the id of every cell
// and the records for the picture), one label() (core/label.h), then the
// files committed. The report is class image's, whose one labelling also
// feeds the picture's sinks.
//
// Memory: the table of a text grid or a picture with no tagged grid and no
// picture asked for is labelled a chunk of rows at a time as the grid is
// read or the picture decoded (CSV and TSV written as the blocks are final;
// JSON keeps 88 bytes a block until the count is known): memory grows with
// the width and the open blocks, not the height. The tagged grid needs the
// grid (1 byte a cell) and 8 bytes a seed while its bands are labelled; the
// picture 4 bytes a cell of ids beside it, every record, its neighbour
// pairs and a row of pixels.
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
