// rimmark GRID - prints the centroid of the grid's lit cells and writes its
// outline grid beside it (GRID with its last four characters replaced by
// "_b.txt"), the centroid cell marked "X".
#include "rimmark/program.h"

int main(int argc, char** argv) { return litgrid::runRimmark(argc, argv); }
