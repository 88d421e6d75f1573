/*
 * Strict box test, so a box under three columns or rows contains nothing.
 */
#include "regionrec/block.h"

bool block::checkContained(int x, int y) const {
  return block_xmin < x && x < block_xmax && block_ymin < y && y < block_ymax;
}
