// main.cpp - the blobscan program; all of it is in program.h.
#include "blobscan/program.h"

int main(int argc, char** argv) { return litgrid::runBlobscan(argc, argv); }
