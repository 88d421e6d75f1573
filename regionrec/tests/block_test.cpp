/*
 * Checks that a fresh record reads as zeros and that containment excludes the box edges, the
 * latter from a table of boxes and points.
 */
#include "regionrec/block.h"

#include <gtest/gtest.h>

namespace {

// Minimum comes before maximum here, while block declares them the other way round.
block boxOf(int xmin, int xmax, int ymin, int ymax) {
  block b;
  b.block_xmin = xmin;
  b.block_xmax = xmax;
  b.block_ymin = ymin;
  b.block_ymax = ymax;
  return b;
}

TEST(Block, StartsAtZero) {
  block b;
  const int fields[] = {b.centroid_x, b.centroid_y, b.block_xmax, b.block_xmin,
                        b.block_ymax, b.block_ymin, b.block_r,    b.block_g,
                        b.block_b,    b.block_size, b.block_tag};
  for (int f : fields) EXPECT_EQ(f, 0);
  // Without parentheses, new zeroes nothing itself, so the 0 comes from the member initialisers.
  block* heap = new block;  // the analysis creates its records this way
  EXPECT_EQ(heap->block_size, 0);
  delete heap;
}

TEST(Block, CheckContainedIsStrictOnEveryEdge) {
  struct Case {
    int xmin, xmax, ymin, ymax, x, y;
    bool inside;
  };
  // Box {5, 5, 0, 9} is one column wide: 5 < 5 fails, so even its own column is outside. Point (1,
  // 5) in {0, 10, 0, 2} would pass if x and y were swapped.
  const Case cases[] = {
      {2, 4, 2, 4, 3, 3, true},   {2, 4, 2, 4, 2, 3, false},  {2, 4, 2, 4, 4, 3, false},
      {2, 4, 2, 4, 3, 2, false},  {2, 4, 2, 4, 3, 4, false},  {5, 5, 0, 9, 5, 4, false},
      {0, 9, 5, 5, 4, 5, false},  {3, 3, 3, 3, 3, 3, false},  {0, 10, 0, 2, 5, 1, true},
      {0, 10, 0, 2, 1, 5, false}, {-5, 5, -5, 5, -1, -1, true}, {0, 10, 0, 10, -1, 5, false},
      {0, 10, 0, 10, 5, 100, false},
  };
  for (const Case& c : cases) {
    block b = boxOf(c.xmin, c.xmax, c.ymin, c.ymax);
    EXPECT_EQ(b.checkContained(c.x, c.y), c.inside)
        << "box x " << c.xmin << ".." << c.xmax << " y " << c.ymin << ".." << c.ymax
        << " point (" << c.x << ", " << c.y << ")";
  }
}

}  // namespace
