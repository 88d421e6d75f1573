/*
 * Checks the conversion of a picture file into a text grid, from the derived output name through
 * the bytes written to the words reported on failure. A typical case writes its picture as p.bmp
 * in a scratch directory, calls convertPicture(), which puts the grid beside it as p.txt, and
 * compares that file whole. Small pictures are held to grids written out by hand. For suite files
 * and generated pictures, expectedGrid() builds the text from what litgrid::Picture reads of the
 * same p.bmp, so there the writer is held to the reader.
 */
#include "bmpgrid/convert.h"

#include <gtest/gtest.h>

#include <string>

#include "common/atomic_file.h"
#include "picture/tests/test_bmp.h"

namespace {

// The rule counts characters and looks for no dot: cat.jpeg loses "peg" and keeps its j, giving
// cat.jtxt, and a name of just three characters becomes a bare txt.
TEST(GridName, ReplacesTheLastThreeCharacters) {
  const struct {
    const char* picture;
    const char* grid;
  } cases[] = {
      {"pics/cat.bmp", "pics/cat.txt"}, {"cat.BMP", "cat.txt"}, {"cat.jpeg", "cat.jtxt"},
      {"photo", "phtxt"},               {"abc", "txt"},         {"a.b/c.bmp", "a.b/c.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(litgrid::gridName(c.picture), c.grid) << c.picture;
}

// Whole grids, byte for byte.
TEST(ConvertPicture, WritesTheWholeGrid) {
  // A grid is the width, the height, then a line of digits for each row. Pixels are 0xRRGGBB and
  // only a red of 255 gives 1, so 0xff0000, 0xfe0000, 0xffffff reads 101.
  const struct {
    const char* name;
    std::vector<std::vector<std::uint32_t>> rows;
    const char* grid;
  } cases[] = {
      {"one white pixel", {{0xffffff}}, "1\n1\n1\n"},
      {"one black pixel", {{0x000000}}, "1\n1\n0\n"},
      {"two rows", {{0xff0000, 0xfe0000, 0xffffff}, {0, 0, 0xff0000}}, "3\n2\n101\n001\n"},
      {"ten wide",
       {{0xff0000, 0, 0, 0, 0, 0, 0, 0, 0, 0xff0000}},
       "10\n1\n1000000001\n"},
  };
  for (const auto& c : cases) {
    bmptest::ScratchDir dir;
    bmptest::Picture p;
    p.rows = c.rows;
    bmptest::writeFile(dir.file("p.bmp"), bmptest::encode(p));
    const litgrid::Conversion result = litgrid::convertPicture(dir.file("p.bmp"));
    EXPECT_EQ(result.outcome, litgrid::Conversion::kConverted) << c.name << ": " << result.message;
    EXPECT_EQ(bmptest::readFile(dir.file("p.txt")), c.grid) << c.name;
  }
}

TEST(ConvertPicture, ReportsWhichFileFailedAndWhy) {
  bmptest::ScratchDir dir;
  // Starts with the BMP signature but is 12 bytes long, short of the 14-byte file header, so the
  // length is what fails.
  bmptest::writeFile(dir.file("p.bmp"), "BMnot really");
  litgrid::Conversion result = litgrid::convertPicture(dir.file("p.bmp"));
  EXPECT_EQ(result.outcome, litgrid::Conversion::kReadFailed);
  EXPECT_EQ(result.message, dir.file("p.bmp") + ": truncated header");

  bmptest::Picture p;
  p.rows = {{0xff0000}};
  bmptest::writeFile(dir.file("p.bmp"), bmptest::encode(p));
  result = litgrid::convertPicture(dir.file("p.bmp"));
  // Must hold before going on: the rm below has no -f and fails if there is no p.txt to remove.
  ASSERT_EQ(result.outcome, litgrid::Conversion::kConverted);
  // The grid's name is taken by a directory: the rename into place fails.
  ASSERT_EQ(std::system(("rm '" + dir.file("p.txt") + "' && mkdir '" + dir.file("p.txt") + "'").c_str()), 0);
  result = litgrid::convertPicture(dir.file("p.bmp"));
  EXPECT_EQ(result.outcome, litgrid::Conversion::kWriteFailed);
  // rfind with position 0 is a prefix test. AtomicFile::fail() appends the system's own error text
  // after these words, and that wording is left open.
  EXPECT_EQ(result.message.rfind(dir.file("p.txt") + ": cannot replace output", 0), 0u) << result.message;
}

}  // namespace

namespace {

std::string expectedGrid(const litgrid::Picture& reader) {
  std::string grid = std::to_string(reader.width()) + "\n" + std::to_string(reader.height()) + "\n";
  for (const std::string& row : bmptest::litRows(reader)) grid += row + "\n";
  return grid;
}

// The row writer takes 16 pixels at a time where it can: every cell must
// still be the reader's red == 255, at any width and with green and blue full
// beside an unlit red.
TEST(ConvertPicture, GridAgreesWithTheReaderCellByCell) {
  bmptest::ScratchDir dir;
  std::vector<std::string> pictures;
  for (const char* name : {"g/rgb24.bmp", "g/rgb32.bmp", "g/pal8rle.bmp", "g/pal1.bmp"}) {
    pictures.push_back(bmptest::readFile(std::string(BMPSUITE_DIR) + "/" + name));
  }
  std::uint32_t seed = 12345;
  // Three of the six are lit. Among the unlit ones, a red of 254 is the nearest miss, so a
  // comparison off by one shows.
  const std::uint32_t colours[] = {0xff0000, 0xfeffff, 0xffffff, 0x00ffff, 0xff00ff, 0xfe00ff};
  // Widths on either side of 16 and 32: 15 has no full group of 16, 17 has one and a single pixel
  // over, 50 has three and two over.
  for (int width : {15, 16, 17, 31, 32, 33, 50}) {
    for (int bpp : {24, 32}) {
      bmptest::Picture p;
      p.bpp = bpp;
      p.rows.assign(3, std::vector<std::uint32_t>(width));
      for (auto& row : p.rows) {
        for (auto& px : row) {
          seed = seed * 1103515245u + 12345u;
          // The low bits of such a generator repeat after short periods, so the index comes from
          // bit 16 up. The first step from 12345 gives 54236 there, and 54236 % 6 = 2 picks
          // 0xffffff.
          px = colours[(seed >> 16) % 6];
        }
      }
      pictures.push_back(bmptest::encode(p));
    }
  }
  // In a failure message k counts the four suite files first, then each width at 24 and 32 bits: k
  // = 9 is width 17 at 32 bits.
  for (std::size_t k = 0; k < pictures.size(); ++k) {
    bmptest::writeFile(dir.file("p.bmp"), pictures[k]);
    litgrid::Picture reader;
    ASSERT_TRUE(reader.read(dir.file("p.bmp"))) << k;
    const litgrid::Conversion result = litgrid::convertPicture(dir.file("p.bmp"));
    // A failed conversion could leave the previous picture's p.txt in place, so the test stops
    // here instead of comparing it.
    ASSERT_EQ(result.outcome, litgrid::Conversion::kConverted) << k << ": " << result.message;
    EXPECT_EQ(bmptest::readFile(dir.file("p.txt")), expectedGrid(reader)) << "picture " << k;
  }
}

// The lines are gathered in blocks of the file's buffer size: a grid of
// several blocks, one whose lines fill a block exactly, and lines longer than
// a block (one line a block) are still the reader's, byte for byte.
TEST(ConvertPicture, LinesAcrossBlocksAreTheReadersGrid) {
  // With 1048576 bytes to a block, 262143 cells and a newline make 262144 bytes, so four lines
  // fill it exactly. 2200 lines of 1001 bytes come to 2202200, just over two blocks.
  const std::size_t block = litgrid::AtomicFile::kBufferSize;
  const struct {
    const char* name;
    int width, height;
  } cases[] = {
      {"several blocks", 1000, 2200},
      {"lines that fill a block", static_cast<int>(block / 4 - 1), 9},
      {"lines longer than a block", static_cast<int>(block + 5), 3},
  };
  bmptest::ScratchDir dir;
  std::uint32_t seed = 4321;
  for (const auto& c : cases) {
    bmptest::Picture p;
    p.rows.assign(static_cast<std::size_t>(c.height), std::vector<std::uint32_t>(static_cast<std::size_t>(c.width)));
    for (auto& row : p.rows) {
      for (auto& px : row) {
        seed = seed * 1103515245u + 12345u;
        px = (seed >> 16) % 2 == 0 ? 0xff0000u : 0xfe0000u;
      }
    }
    bmptest::writeFile(dir.file("p.bmp"), bmptest::encode(p));
    litgrid::Picture reader;
    ASSERT_TRUE(reader.read(dir.file("p.bmp"))) << c.name;
    const litgrid::Conversion result = litgrid::convertPicture(dir.file("p.bmp"));
    ASSERT_EQ(result.outcome, litgrid::Conversion::kConverted) << c.name << ": " << result.message;
    EXPECT_EQ(bmptest::readFile(dir.file("p.txt")), expectedGrid(reader)) << c.name;
  }
}

}  // namespace

namespace {

// The grid of every picture is the same at every thread count: pictures
// whose rows arrive while they decode (BMP bottom-up and top-down, one row,
// one column, large enough for several bands) and pictures whose rows come
// at the end (run-length data, PNG).
TEST(ConvertPicture, EveryThreadCountWritesTheSameGrid) {
  bmptest::ScratchDir dir;
  std::vector<std::pair<std::string, std::string>> pictures;  // name, bytes
  for (const char* name : {"g/rgb24.bmp", "g/pal8topdown.bmp", "g/pal8rle.bmp", "g/pal1.bmp", "g/pal8os2.bmp",
                           "g/rgb32bf.bmp"}) {
    pictures.emplace_back(name, bmptest::readFile(std::string(BMPSUITE_DIR) + "/" + name));
  }
  pictures.emplace_back("basn6a08.png", bmptest::readFile(std::string(PNGSUITE_DIR) + "/basn6a08.png"));
  std::uint32_t seed = 99;
  // Takes seed by reference, so each generated picture carries on the sequence and the two of 1100
  // by 2500 differ in their pixels.
  auto colour = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % 3 == 0 ? 0xff0000u : 0x00ff00u;
  };
  const struct {
    const char* name;
    int width, height;
    bool top_down;
  } made[] = {{"one row", 400000, 1, false},         {"one column", 1, 700000, false},
              {"bottom-up, 3 bands", 1100, 2500, false}, {"top-down, 3 bands", 1100, 2500, true},
              {"one pixel", 1, 1, false}};
  for (const auto& m : made) {
    bmptest::Picture p;
    p.top_down = m.top_down;
    p.rows.assign(static_cast<std::size_t>(m.height), std::vector<std::uint32_t>(static_cast<std::size_t>(m.width)));
    for (auto& row : p.rows) {
      for (auto& px : row) px = colour();
    }
    pictures.emplace_back(m.name, bmptest::encode(p));
  }
  for (const auto& [name, bytes] : pictures) {
    // The PNG is stored as p.bmp too, so its format has to be told from the bytes, not the name.
    bmptest::writeFile(dir.file("p.bmp"), bytes);
    litgrid::Picture reader;
    ASSERT_TRUE(reader.read(dir.file("p.bmp"))) << name;
    const std::string expected = expectedGrid(reader);
    // The one-row and one-pixel pictures have fewer rows than most of these counts have threads.
    for (int threads : {1, 2, 3, 7, 16}) {
      const litgrid::Conversion result =
          litgrid::convertPicture(dir.file("p.bmp"), litgrid::LitRule(), litgrid::Picture::kMaxPixels, threads);
      // From the second count on, p.txt already holds the right grid from the round before, so the
      // outcome has to be checked as well as the bytes.
      ASSERT_EQ(result.outcome, litgrid::Conversion::kConverted) << name << ": " << result.message;
      ASSERT_EQ(bmptest::readFile(dir.file("p.txt")), expected) << name << ", " << threads << " threads";
    }
  }
}

}  // namespace
