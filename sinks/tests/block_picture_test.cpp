/*
 * Checks the block picture's pixels: its size and scale, block colours, centroid crosses, bounding
 * boxes, overviews and refused input. Most tests label rows of text into a grid, let render()
 * colour the blocks and draw them, then compare pixels with values worked out from the labels and
 * records. Colouring has to come before drawing, because the drawing takes its colours from the
 * block records. Crosses cover whatever lies under them, so the pixel loops work out or recognise
 * cross pixels and leave them out.
 */
#include "sinks/block_picture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sinks/block_colours.h"
#include "core/centroid.h"
#include "tests/block_fixture.h"

namespace {

using litgrid::Rgb;

struct Picture {
  std::vector<std::uint8_t> rgb;
  litgrid::PictureSize size;
  // Pixels lie row after row, three bytes each with no padding: at width 13, pixel (2,1) starts at
  // byte 3 * (1 * 13 + 2) = 45. Nothing checks the bounds, and an x past the width would read from
  // the next row, so callers must clip first.
  Rgb at(std::int64_t x, std::int64_t y) const {
    const std::size_t i = 3 * static_cast<std::size_t>(y * size.width + x);
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// Writes colours into g.blocks as well as drawing, which is why g is not const: tests compare
// pixels with those records afterwards. A max_side of 0 leaves the renderer's own limit in force.
Picture render(Labelled& g, std::int64_t max_side, bool boxes) {
  EXPECT_TRUE(
      litgrid::colourBlocks(g.labels.data(), g.width, g.height, g.blocks.data(), g.blocks.size())
          .ok());
  Picture p;
  litgrid::PictureOptions options;
  options.max_side = max_side;
  options.boxes = boxes;
  litgrid::Status s = litgrid::renderBlockPicture(
      g.labels.data(), g.width, g.height, g.blocks.data(), g.blocks.size(), options, p.rgb, p.size);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(p.rgb.size(), static_cast<std::size_t>(3 * p.size.width * p.size.height));
  return p;
}

// Holds the painted colour only once render() or colourBlocks() has filled in the record.
Rgb colourOf(const litgrid::BlockStats& b) { return {b.r, b.g, b.b}; }

// Judges by colour alone, so it can tell a mark from a cell only while neither a block colour nor
// the unlit grey is pure black or pure white.
bool isCrossColour(Rgb c) { return c == Rgb{0, 0, 0} || c == Rgb{255, 255, 255}; }

// The scale is the longer side divided by max_side, rounded up, and each side is then divided by
// the scale, also rounding up. So 10 x 5 at 4 gives scale 3 and 4 x 2 pixels. With max_side 0 the
// limit is 16384, so a width of 16385 already halves the picture. A grid with an empty side gives
// 0 x 0 at scale 1.
TEST(BlockPicture, Size) {
  struct Case {
    std::int64_t width, height, max_side, pw, ph, scale;
  };
  const Case cases[] = {
      {10, 5, 0, 10, 5, 1},
      {10, 5, 10, 10, 5, 1},
      {10, 5, 9, 5, 3, 2},
      {10, 5, 4, 4, 2, 3},
      {10, 5, 1, 1, 1, 10},
      {7, 7, 3, 3, 3, 3},
      {5, 10, 4, 2, 4, 3},
      {1, 1, 1, 1, 1, 1},
      {16384, 100, 0, 16384, 100, 1},
      {16385, 100, 0, 8193, 50, 2},
      {100, 40000, 0, 34, 13334, 3},
      {100000, 20000, 2000, 2000, 400, 50},
      {0, 5, 0, 0, 0, 1},
      {5, 0, 7, 0, 0, 1},
  };
  for (const Case& c : cases) {
    const litgrid::PictureSize s = litgrid::pictureSize(c.width, c.height, c.max_side);
    EXPECT_EQ(s.width, c.pw) << c.width << "x" << c.height << " at " << c.max_side;
    EXPECT_EQ(s.height, c.ph) << c.width << "x" << c.height << " at " << c.max_side;
    EXPECT_EQ(s.scale, c.scale) << c.width << "x" << c.height << " at " << c.max_side;
  }
}

// Blocks far enough apart that no cross reaches another block.
const std::vector<std::string> kApart = {
    "111..........", "111.......1..", "111......111.", "..........1..",
    ".............", "1111111......", "1111111....11",
};

TEST(BlockPicture, CellsCarryTheirBlockColourAndCentroidsACross) {
  Labelled g = labelRows(kApart);
  const Picture p = render(g, 0, false);
  ASSERT_EQ(p.size.width, g.width);
  ASSERT_EQ(p.size.height, g.height);
  // May hold positions outside the grid; they do no harm, as the set is only searched for pixels
  // inside it.
  std::set<std::pair<std::int64_t, std::int64_t>> cross;
  for (const auto& b : g.blocks) {
    const std::int64_t cx = litgrid::centroidX(b), cy = litgrid::centroidY(b);
    for (int d = -2; d <= 2; ++d) {
      cross.emplace(cx + d, cy);
      cross.emplace(cx, cy + d);
    }
    const Rgb mark = p.at(cx, cy);
    EXPECT_TRUE(isCrossColour(mark)) << "block " << b.id;
    // The mark stands out from the block it sits on.
    const int luma = (299 * b.r + 587 * b.g + 114 * b.b) / 1000;
    // Luma below 128 takes a white mark, otherwise a black one. Colour (70,124,255) has luma 122
    // and gets white; (179,255,70) has 211 and gets black.
    EXPECT_EQ(mark, luma >= 128 ? (Rgb{0, 0, 0}) : (Rgb{255, 255, 255})) << "block " << b.id;
    for (int d = -2; d <= 2; ++d) {
      if (cx + d >= 0 && cx + d < g.width) {
        EXPECT_EQ(p.at(cx + d, cy), mark) << "block " << b.id;
      }
      if (cy + d >= 0 && cy + d < g.height) {
        EXPECT_EQ(p.at(cx, cy + d), mark) << "block " << b.id;
      }
    }
  }
  for (std::int64_t y = 0; y < g.height; ++y)
    for (std::int64_t x = 0; x < g.width; ++x) {
      if (cross.count({x, y})) continue;
      const std::uint32_t id = g.at(x, y);
      EXPECT_EQ(p.at(x, y), id == 0 ? litgrid::kUnlitColour : colourOf(g.blocks[id - 1]))
          << "cell " << x << "," << y;
    }
  // The crosses of the blocks at the right edge and the bottom are clipped.
  EXPECT_EQ(litgrid::centroidX(g.blocks[3]), 11);
  EXPECT_EQ(litgrid::centroidY(g.blocks[3]), 6);
}

TEST(BlockPicture, BoxesWhereTheRecordsSay) {
  Labelled g = labelRows({
      "1...........",
      "11..........",
      ".11.........",
      "..11........",
      "...1........",
      "............",
      ".......1....",
  });
  const Picture plain = render(g, 0, false);
  const Picture boxed = render(g, 0, true);
  const litgrid::BlockStats& b = g.blocks[0];
  ASSERT_EQ(b.xmax, 3);
  ASSERT_EQ(b.ymax, 4);
  for (std::int64_t y = 0; y < g.height; ++y)
    for (std::int64_t x = 0; x < g.width; ++x) {
      const bool edge = x >= b.xmin && x <= b.xmax && y >= b.ymin && y <= b.ymax &&
                        (x == b.xmin || x == b.xmax || y == b.ymin || y == b.ymax);
      // Block 1's centroid is (1,2), so its arms reach the box edge at places such as (3,2) and
      // (1,0). Marks there would fail the colour checks below.
      if (isCrossColour(boxed.at(x, y))) continue;
      if (edge) {
        EXPECT_EQ(boxed.at(x, y), colourOf(b)) << x << "," << y;
      } else if (g.at(x, y) == 0 && !(x == 7 && y == 6)) {
        EXPECT_EQ(boxed.at(x, y), litgrid::kUnlitColour) << x << "," << y;
      }
    }
  // Without boxes the unlit corner of the box stays unlit.
  EXPECT_EQ(plain.at(3, 0), litgrid::kUnlitColour);
  EXPECT_EQ(boxed.at(3, 0), colourOf(b));
  EXPECT_EQ(plain.at(0, 4), litgrid::kUnlitColour);
  EXPECT_EQ(boxed.at(0, 4), colourOf(b));
}

TEST(BlockPicture, OverviewShowsTheFirstLitCellOfEachSquare) {
  // At 2 cells a pixel, pixel (5,5) covers cells 10..11 x 10..11: block 1 (a
  // column) at (11,10) and block 2 (a row) at (10,11). Scan order puts block
  // 1 first. Neither cross reaches that pixel.
  std::vector<std::string> rows(20, std::string(20, '.'));
  // Stopping at 10 leaves cell (11,11) unlit, so the column and the row meet only at a corner and
  // count as two blocks. Lighting that cell would join them.
  for (int y = 0; y <= 10; ++y) rows[static_cast<std::size_t>(y)][11] = '1';
  for (int x = 0; x <= 10; ++x) rows[11][static_cast<std::size_t>(x)] = '1';
  Labelled g = labelRows(rows);
  ASSERT_EQ(g.blocks.size(), 2u);
  const Picture p = render(g, 10, false);
  ASSERT_EQ(p.size.scale, 2);
  ASSERT_EQ(p.size.width, 10);
  ASSERT_EQ(p.size.height, 10);
  // The search goes along each row before moving down, so (11,10) is met before (10,11). Going
  // down columns first would show block 2 here.
  EXPECT_EQ(p.at(5, 5), colourOf(g.blocks[0]));
  EXPECT_TRUE(isCrossColour(p.at(4, 5)));  // block 2's arm
  EXPECT_EQ(p.at(6, 6), litgrid::kUnlitColour);
  // The crosses at the scaled centroids: (11,5) -> (5,2), (5,11) -> (2,5).
  EXPECT_TRUE(isCrossColour(p.at(5, 2)));
  EXPECT_TRUE(isCrossColour(p.at(5, 0)));
  EXPECT_TRUE(isCrossColour(p.at(2, 5)));
  EXPECT_TRUE(isCrossColour(p.at(0, 5)));
  EXPECT_TRUE(isCrossColour(p.at(5, 4)));  // block 1's arm
  EXPECT_TRUE(isCrossColour(p.at(7, 2)));
  EXPECT_EQ(p.at(8, 2), litgrid::kUnlitColour);  // just past the arm
}

// Every pixel the crosses leave alone shows the first lit cell of its square.
TEST(BlockPicture, OverviewPixelsAgainstAPlainRendering) {
  Labelled g = labelRows(noiseRows(37, 29, 11));
  for (std::int64_t max_side : {37, 19, 13, 5, 2, 1}) {
    const Picture p = render(g, max_side, false);
    const std::int64_t s = p.size.scale;
    std::set<std::pair<std::int64_t, std::int64_t>> cross;
    for (const auto& b : g.blocks) {
      // The centroid is cut to a whole cell first and only then divided by the scale, the order
      // the expected crosses depend on.
      const std::int64_t cx = litgrid::centroidX(b) / s, cy = litgrid::centroidY(b) / s;
      for (int d = -2; d <= 2; ++d) {
        cross.emplace(cx + d, cy);
        cross.emplace(cx, cy + d);
      }
    }
    for (std::int64_t py = 0; py < p.size.height; ++py)
      for (std::int64_t px = 0; px < p.size.width; ++px) {
        if (cross.count({px, py})) continue;
        std::uint32_t first = 0;
        // Both loops stop at the first nonzero label. The bounds are cut to the grid because the
        // last square may be partial: at max_side 13 the scale is 3, and the 13th pixel covers
        // column 36 alone.
        for (std::int64_t y = py * s; y < std::min(g.height, (py + 1) * s) && first == 0; ++y)
          for (std::int64_t x = px * s; x < std::min(g.width, (px + 1) * s) && first == 0; ++x)
            first = g.at(x, y);
        EXPECT_EQ(p.at(px, py), first == 0 ? litgrid::kUnlitColour : colourOf(g.blocks[first - 1]))
            << "max_side " << max_side << " pixel " << px << "," << py;
      }
  }
}

TEST(BlockPicture, Refusals) {
  Labelled g = labelRows({"1.1"});
  ASSERT_TRUE(
      litgrid::colourBlocks(g.labels.data(), g.width, g.height, g.blocks.data(), g.blocks.size())
          .ok());
  // Starts with bytes in it, so finding it empty later shows that a refusal clears the output.
  std::vector<std::uint8_t> rgb = {1, 2, 3};
  litgrid::PictureSize size;
  std::vector<std::uint32_t> bad = g.labels;
  bad[0] = 9;
  litgrid::Status s = litgrid::renderBlockPicture(bad.data(), g.width, g.height, g.blocks.data(),
                                                  g.blocks.size(), {}, rgb, size);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "cell (0,0) holds label 9, beyond the 2 blocks");
  EXPECT_TRUE(rgb.empty());
  EXPECT_EQ(size.width, 0);

  // In an overview the cell named is the one the pixel would show.
  Labelled four = labelRows({"....", "....", "..1.", "...."});
  std::vector<std::uint32_t> hidden = four.labels;
  // Cell (3,1) is the only lit one in the square of pixel (1,0), which covers x 2 to 3 and y 0 to
  // 1. The real block at (2,2) falls in another pixel.
  hidden[1 * 4 + 3] = 7;
  litgrid::PictureOptions overview;
  overview.max_side = 2;
  s = litgrid::renderBlockPicture(hidden.data(), 4, 4, four.blocks.data(), four.blocks.size(),
                                  overview, rgb, size);
  EXPECT_EQ(s.message(), "cell (3,1) holds label 7, beyond the 1 blocks");

  litgrid::PictureOptions negative;
  negative.max_side = -1;
  EXPECT_FALSE(litgrid::renderBlockPicture(g.labels.data(), g.width, g.height, g.blocks.data(),
                                           g.blocks.size(), negative, rgb, size)
                   .ok());

  // An empty grid is accepted with null pointers and gives no bytes, whereas writeBlockPicture
  // turns the same grid into one unlit pixel.
  EXPECT_TRUE(litgrid::renderBlockPicture(nullptr, 0, 0, nullptr, 0, {}, rgb, size).ok());
  EXPECT_TRUE(rgb.empty());
}

}  // namespace
