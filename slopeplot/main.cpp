// slopeplot X1 Y1 X2 Y2: the line through two points and its plot.
#include "slopeplot/slopeplot.h"

int main(int argc, char** argv) { return litgrid::runSlopeplot(argc, argv); }
