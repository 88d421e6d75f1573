// bmpgrid PICTURE - writes the text grid of a picture beside it.
#include "bmpgrid/convert.h"

int main(int argc, char** argv) { return litgrid::runBmpgrid(argc, argv); }
