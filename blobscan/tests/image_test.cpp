#include "blobscan/image.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "core/labeler.h"
#include "common/atomic_file_testing.h"
#include "common/grid.h"
#include "common/text_grid.h"
#include "floodkit/floodkit.h"
#include "sinks/block_sinks.h"
#include "tests/reference_labels.h"
#include "tests/test_dir.h"
#include "tests/scenes.h"

// Copying would hand the same records to two owners.
static_assert(!std::is_copy_constructible<image>::value, "image must not be copyable");
static_assert(!std::is_copy_assignable<image>::value, "image must not be assignable");

namespace {

// One expected block. Braced lists fill the fields by position, so their order must stay: {'A', 3,
// 4, 6, 2, 2, 5, 2} is tag 65, three cells, columns 4 to 6, row 2, mark at column 5, row 2. The x
// values are columns and the y values are rows.
struct Rec {
  int tag, size, xmin, xmax, ymin, ymax, cx, cy;
};

// A text grid as the converter writes it.
std::string textGrid(const std::vector<std::string>& rows) {
  std::string s = std::to_string(rows.empty() ? 0 : rows[0].size()) + "\n" +
                  std::to_string(rows.size()) + "\n";
  for (const std::string& r : rows) s += r + "\n";
  return s;
}

// Builds the expected report from plain records without calling the image, so a change in
// printBlockInfo's wording or spacing shows up as a difference. An empty list gives an empty
// string, which is also the report expected from an image without blocks.
std::string reportOf(const std::vector<Rec>& recs) {
  std::ostringstream s;
  for (const Rec& r : recs) {
    // The tag is held as an int, so the cast is what makes 65 print as A and not as the number.
    // The point in "Y(min.max)" belongs to the expected text, unlike the comma in the X line.
    s << "Block " << static_cast<char>(r.tag) << ": \n"
      << "   Block size: " << r.size << "\n"
      << "   X(min,max): " << r.xmin << "," << r.xmax << "\n"
      << "   Y(min.max): " << r.ymin << "," << r.ymax << "\n"
      << "   Centroid X: " << r.cx << "\n"
      << "   Centroid Y: " << r.cy << "\n";
  }
  return s.str();
}

// GoogleTest allows one capture of standard output at a time, so the capture opened here must be
// closed by GetCapturedStdout before the next begins. Two calls within one EXPECT_EQ are fine, as
// each finishes its own capture.
std::string reportOf(image& img) {
  testing::internal::CaptureStdout();
  img.printBlockInfo();
  return testing::internal::GetCapturedStdout();
}

std::string terminalOf(image& img) {
  testing::internal::CaptureStdout();
  img.writeToTerminal();
  return testing::internal::GetCapturedStdout();
}

// Compares the listed records one by one, in order. The size is asserted first because the loop
// indexes block_array by the length of want; a mismatch there leaves this helper, while the
// calling test goes on.
void expectRecords(const image& img, const std::vector<Rec>& want, const std::string& name) {
  ASSERT_EQ(img.block_array.size(), want.size()) << name;
  for (std::size_t k = 0; k < want.size(); ++k) {
    const block& b = *img.block_array[k];
    const Rec& w = want[k];
    EXPECT_EQ(b.block_tag, w.tag) << name << " block " << k;
    EXPECT_EQ(b.block_size, w.size) << name << " block " << k;
    EXPECT_EQ(b.block_xmin, w.xmin) << name << " block " << k;
    EXPECT_EQ(b.block_xmax, w.xmax) << name << " block " << k;
    EXPECT_EQ(b.block_ymin, w.ymin) << name << " block " << k;
    EXPECT_EQ(b.block_ymax, w.ymax) << name << " block " << k;
    EXPECT_EQ(b.centroid_x, w.cx) << name << " block " << k;
    EXPECT_EQ(b.centroid_y, w.cy) << name << " block " << k;
    EXPECT_EQ(b.block_r + b.block_g + b.block_b, 0) << name << " colour slots stay 0";
  }
}

class ImageTest : public InScratchDir {};

// The report's layout, spelled out once in full.
TEST_F(ImageTest, ReportAndOutFileOfOneCellByteForByte) {
  // The header gives the width before the height, so this is 3 columns by 2 rows. A block of one
  // cell has its mark on that cell, so the letter A appears in the report but not in the written
  // grid.
  writeFile("image.txt", "3\n2\n010\n000\n");
  image img;
  EXPECT_FALSE(img.load_failed);
  EXPECT_EQ(img.width, 3);
  EXPECT_EQ(img.height, 2);
  EXPECT_EQ(reportOf(img),
            "Block A: \n"
            "   Block size: 1\n"
            "   X(min,max): 1,1\n"
            "   Y(min.max): 0,0\n"
            "   Centroid X: 1\n"
            "   Centroid Y: 0\n");
  img.writeToFile();
  EXPECT_FALSE(img.write_failed);
  EXPECT_EQ(readFile("out.txt"), "-*-\n---\n");
  EXPECT_EQ(terminalOf(img), "-*-\n---\n");
}

// The grid text is a std::string and not a C string because one case holds a NUL byte, which would
// otherwise cut the text short.
struct GridCase {
  const char* name;
  std::string file;            // the whole of image.txt
  std::vector<Rec> blocks;     // expected records, in order
  std::string out;             // expected out.txt
};

// Each case runs through the file constructor, the in-memory constructor, the report and both grid
// writers, so one line of the table pins them together.
TEST_F(ImageTest, GridsGiveTheirBlocksReportAndTaggedGrid) {
  // Centroids are the mean column and row, cut to whole numbers, and '*' goes to that cell whoever
  // owns it. The U shape has column sum 7 and row sum 8 over 7 cells, so its mark lands at 1,1, an
  // unlit cell. In "mark on an earlier block", B has column sum 22 and row sum 32 over 11 cells,
  // giving column 2, row 2, which is a cell of A: the grid shows '*' there, yet A's size stays 3.
  const GridCase cases[] = {
      {"single cell at row 3, column 5", textGrid({"000000", "000000", "000000", "000001"}),
       {{'A', 1, 5, 5, 3, 3, 5, 3}}, "------\n------\n------\n-----*\n"},
      {"single cell at row 1, column 5 of 6 x 2", textGrid({"000000", "000001"}),
       {{'A', 1, 5, 5, 1, 1, 5, 1}}, "------\n-----*\n"},
      {"corner contact does not join", textGrid({"10", "01"}),
       {{'A', 1, 0, 0, 0, 0, 0, 0}, {'B', 1, 1, 1, 1, 1, 1, 1}}, "*-\n-*\n"},
      {"numbered by first cell in the scan", textGrid({"001", "100"}),
       {{'A', 1, 2, 2, 0, 0, 2, 0}, {'B', 1, 0, 0, 1, 1, 0, 1}}, "--*\n*--\n"},
      {"three in a row", textGrid({"0000000", "0000000", "0000111"}),
       {{'A', 3, 4, 6, 2, 2, 5, 2}}, "-------\n-------\n----A*A\n"},
      {"2 x 2 centroid is truncated", textGrid({"11", "11"}),
       {{'A', 4, 0, 1, 0, 1, 0, 0}}, "*A\nAA\n"},
      {"U shape: mark in the gap", textGrid({"101", "101", "111"}),
       {{'A', 7, 0, 2, 0, 2, 1, 1}}, "A-A\nA*A\nAAA\n"},
      {"ring without a centre", textGrid({"11111", "10001", "10001", "10001", "11111"}),
       {{'A', 16, 0, 4, 0, 4, 2, 2}}, "AAAAA\nA---A\nA-*-A\nA---A\nAAAAA\n"},
      // The ring's mark falls on the centre block, which is still found.
      {"ring with a lit centre", textGrid({"11111", "10001", "10101", "10001", "11111"}),
       {{'A', 16, 0, 4, 0, 4, 2, 2}, {'B', 1, 2, 2, 2, 2, 2, 2}},
       "AAAAA\nA---A\nA-*-A\nA---A\nAAAAA\n"},
      // The ring's mark falls on the middle of the bar, its only link.
      {"ring mark on the link of a later block",
       textGrid({"1111111", "1000001", "1000001", "1011101", "1000001", "1000001", "1111111"}),
       {{'A', 24, 0, 6, 0, 6, 3, 3}, {'B', 3, 2, 4, 3, 3, 3, 3}},
       "AAAAAAA\nA-----A\nA-----A\nA-B*B-A\nA-----A\nA-----A\nAAAAAAA\n"},
      // B's mean cell (column 2, row 2) is a cell of A; A keeps its record.
      {"mark on an earlier block", textGrid({"00100", "10101", "10101", "10001", "11111"}),
       {{'A', 3, 2, 2, 0, 2, 2, 1}, {'B', 11, 0, 4, 1, 4, 2, 2}},
       "--A--\nB-*-B\nB-*-B\nB---B\nBBBBB\n"},
      {"no lit cell", textGrid({"000", "000"}), {}, "---\n---\n"},
      {"all lit", textGrid({"111", "111", "111"}), {{'A', 9, 0, 2, 0, 2, 1, 1}},
       "AAA\nA*A\nAAA\n"},
      {"width 0: empty rows", "0\n3\n", {}, "\n\n\n"},
      {"height 0: no rows", "5\n0\n", {}, ""},
      {"empty file", "", {}, ""},
      {"huge width with no rows", "2147483647\n0\n", {}, ""},
      {"carriage returns before every line feed", "3\r\n2\r\n010\r\n000\r\n",
       {{'A', 1, 1, 1, 0, 0, 1, 0}}, "-*-\n---\n"},
      {"carriage return inside the row is unlit", "3\n1\n1\r1\n",
       {{'A', 1, 0, 0, 0, 0, 0, 0}, {'B', 1, 2, 2, 0, 0, 2, 0}}, "*-*\n"},
      {"no final line feed", "3\n2\n010\n000", {{'A', 1, 1, 1, 0, 0, 1, 0}}, "-*-\n---\n"},
      {"long line cut, later lines ignored", "3\n1\n1110111\n111\nxyz\n",
       {{'A', 3, 0, 2, 0, 0, 1, 0}}, "A*A\n"},
      {"short lines: rest unlit", "4\n2\n1001\n11\n",
       {{'A', 3, 0, 1, 0, 1, 0, 0}, {'B', 1, 3, 3, 0, 0, 3, 0}}, "*--*\nAA--\n"},
      {"missing rows are unlit", "4\n4\n0110\n", {{'A', 2, 1, 2, 0, 0, 1, 0}},
       "-*A-\n----\n----\n----\n"},
      {"empty lines are unlit rows", "2\n3\n\n\n11\n", {{'A', 2, 0, 1, 2, 2, 0, 2}},
       "--\n--\n*A\n"},
      {"only '1' is lit", "4\n1\n0a1x\n", {{'A', 1, 2, 2, 0, 0, 2, 0}}, "--*-\n"},
      {"NUL and high bytes are unlit", std::string("4\n1\n1\0\xff" "1\n", 9),
       {{'A', 1, 0, 0, 0, 0, 0, 0}, {'B', 1, 3, 3, 0, 0, 3, 0}}, "*--*\n"},
      {"header by atoi rules", " \t+3 cells\n02xyz\n010\n000\n",
       {{'A', 1, 1, 1, 0, 0, 1, 0}}, "-*-\n---\n"},
      {"many leading zeros", std::string(40, '0') + "3\n-" + std::string(30, '0') + "\n111\n", {}, ""},
      {"minus zero height", "3\n-0\n111\n", {}, ""},
  };
  for (const GridCase& c : cases) {
    // Replaces the grid of the round before; out.txt is likewise written anew below, so no case
    // sees another's result.
    writeFile("image.txt", c.file);
    image img;
    EXPECT_FALSE(img.load_failed) << c.name << ": " << img.load_error;
    EXPECT_FALSE(img.search_stopped) << c.name;
    expectRecords(img, c.blocks, c.name);
    EXPECT_EQ(reportOf(img), reportOf(c.blocks)) << c.name;
    img.writeToFile();
    EXPECT_FALSE(img.write_failed) << c.name << ": " << img.write_error;
    EXPECT_EQ(readFile("out.txt"), c.out) << c.name;
    // Both writers must give the same bytes for the same image, hence one expected string for the
    // file and the terminal.
    EXPECT_EQ(terminalOf(img), c.out) << c.name;
    // The same bytes from memory give the same image.
    image from_memory(c.file.data(), c.file.size());
    // The pointer comes with a length, so the case with the NUL byte is read past that byte here
    // too.
    EXPECT_FALSE(from_memory.load_failed) << c.name;
    EXPECT_EQ(from_memory.img_array, img.img_array) << c.name;
    EXPECT_EQ(reportOf(from_memory), reportOf(c.blocks)) << c.name;
  }
}

// Rows wider than the writers' translation chunk come out whole: every cell
// of a 200000-cell row, chunk edges included, against a plain translation.
TEST_F(ImageTest, WideRowsAreWrittenWhole) {
  std::string row(200000, '0');
  // Lights every seventh column, which makes far more than 63 blocks. Those after the 63rd keep
  // '1', so the written rows hold tags, marks, dashes and '1' together.
  for (std::size_t x = 0; x < row.size(); x += 7) row[x] = '1';
  // None of these three columns is a multiple of 7, so they have to be lit by hand. They put lit
  // cells on both sides of the step from 65535 to 65536 and at 131072, where a cell lost or
  // doubled at a chunk edge would show.
  row[65535] = row[65536] = row[131072] = '1';
  const std::string file = std::to_string(row.size()) + "\n2\n" + row + "\n" + row + "\n";
  image img(file.data(), file.size());
  ASSERT_FALSE(img.load_failed) << img.load_error;
  std::string want;
  for (const std::vector<char>& r : img.img_array) {
    // '0' is the one byte the writers change; tags, marks and cells still lit pass through as they
    // are. The expected text is taken from the image's own cells, so this tests the writing and
    // not the search.
    for (char c : r) want += c == '0' ? '-' : c;
    want += '\n';
  }
  img.writeToFile();
  EXPECT_FALSE(img.write_failed) << img.write_error;
  EXPECT_EQ(readFile("out.txt"), want);
  EXPECT_EQ(terminalOf(img), want);
}

TEST_F(ImageTest, NoLitCellIsLeftAndEveryRecordHoldsItsInvariants) {
  writeFile("image.txt", textGrid({"1101011", "0111001", "1000111", "1111101", "0010111"}));
  image img;
  // The grid has 35 cells, so it cannot reach 63 blocks and the search has no reason to leave a
  // cell lit.
  for (const std::vector<char>& row : img.img_array) {
    for (char c : row) EXPECT_NE(c, '1');
  }
  for (const block* b : img.block_array) {
    EXPECT_GE(b->block_size, 1);
    // A block never has more cells than its bounding box; both ends of the box are inclusive,
    // hence the + 1 on each side.
    EXPECT_LE(b->block_size, (b->block_xmax - b->block_xmin + 1) * (b->block_ymax - b->block_ymin + 1));
    // The centroid must lie in the box, though not necessarily on a cell of the block, as a ring
    // or a U shows.
    EXPECT_TRUE(b->block_xmin <= b->centroid_x && b->centroid_x <= b->block_xmax);
    EXPECT_TRUE(b->block_ymin <= b->centroid_y && b->centroid_y <= b->block_ymax);
  }
}

// 63 vertical pairs: the top cell of each holds the mark, the bottom one shows
// the tag, so the tagged grid holds every code from 65 to 127.
std::string pairs(int n) {
  std::string top;
  // Pair k stands in column 2k with an unlit column before it, so neighbours never touch: n = 3
  // gives "10101" twice. The mean row of a pair is 0.5, cut to 0, which is why the mark takes the
  // top cell.
  for (int k = 0; k < n; ++k) top += k == 0 ? "1" : "01";
  return textGrid({top, top});
}

TEST_F(ImageTest, SixtyThreeBlocksUseTheCodes65To127) {
  writeFile("image.txt", pairs(63));
  image img;
  EXPECT_FALSE(img.search_stopped);
  std::vector<Rec> want;
  std::string marks, tags;
  for (int k = 0; k < 63; ++k) {
    // For k = 26 this is tag 91, two cells, column 52, rows 0 to 1, mark at row 0. The codes run
    // straight on after 'Z' (90) with no jump to the lower-case letters.
    want.push_back({65 + k, 2, 2 * k, 2 * k, 0, 1, 2 * k, 0});
    marks += k == 0 ? "*" : "-*";
    tags += std::string(k == 0 ? "" : "-") + static_cast<char>(65 + k);
  }
  expectRecords(img, want, "63 pairs");
  std::string report = reportOf(img);
  EXPECT_EQ(report, reportOf(want));
  EXPECT_NE(report.find("Block [: \n   Block size: 2\n   X(min,max): 52,52\n"), std::string::npos)
      << "the 27th block is tagged with code 91";
  // Code 127 is a control character, yet the report must carry it as one raw byte like the other
  // tags.
  EXPECT_NE(report.find("Block \x7f: "), std::string::npos);
  img.writeToFile();
  EXPECT_EQ(readFile("out.txt"), marks + "\n" + tags + "\n");
}

TEST_F(ImageTest, SixtyFourthBlockStopsTheSearchAndKeepsItsCellsLit) {
  // Three pairs more than there are tags: 63 are tagged, and the last three columns of pairs must
  // come out as they went in.
  writeFile("image.txt", pairs(66));
  image img;
  EXPECT_TRUE(img.search_stopped);
  // Running out of tags is no load failure: the records found so far stay listed and the flag
  // search_stopped alone tells the host.
  EXPECT_FALSE(img.load_failed);
  ASSERT_EQ(img.block_array.size(), 63u);
  EXPECT_EQ(img.block_array.back()->block_tag, 127);
  img.writeToFile();
  const std::string first = readFile("out.txt");
  std::string marks, tags;
  for (int k = 0; k < 63; ++k) {
    marks += k == 0 ? "*" : "-*";
    tags += std::string(k == 0 ? "" : "-") + static_cast<char>(65 + k);
  }
  // The untagged pairs show '1' in both lines, so a reader of out.txt can tell them from unlit
  // cells and from tagged ones.
  EXPECT_EQ(first, marks + "-1-1-1\n" + tags + "-1-1-1\n");
  // A second run adds nothing and changes nothing.
  img.findAndTagBlocks();
  // The 63 listed records still hold the whole range of codes, so the new search finds lit cells
  // but has no tag for them and must report the stop again.
  EXPECT_TRUE(img.search_stopped);
  EXPECT_EQ(img.block_array.size(), 63u);
  img.writeToFile();
  EXPECT_EQ(readFile("out.txt"), first);
}

TEST_F(ImageTest, SecondSearchOnAConstructedImageAddsNothing) {
  // The 11 cells form one block with column sum 22 and row sum 12, so the mark goes to column 2,
  // row 1, a gap between the arms. A second search must take neither the tags nor that '*' for lit
  // cells.
  writeFile("image.txt", textGrid({"11011", "10001", "11111"}));
  image img;
  ASSERT_EQ(img.block_array.size(), 1u);
  const std::vector<std::vector<char>> before = img.img_array;
  img.findAndTagBlocks();
  EXPECT_EQ(img.block_array.size(), 1u);
  EXPECT_EQ(img.img_array, before);
}

TEST_F(ImageTest, TagsGoOnAfterTheListedRecords) {
  writeFile("image.txt", textGrid({"100", "000"}));
  image img;
  ASSERT_EQ(img.block_array.size(), 1u);
  // img_array is indexed by row and then column, so this is row 1, column 2, apart from the block
  // at the top left.
  img.img_array[1][2] = '1';  // a host lights a cell and searches again
  img.findAndTagBlocks();
  ASSERT_EQ(img.block_array.size(), 2u);
  // The tag follows from the number of records already listed: with one there, the next is 65 + 1.
  // Starting again at 'A' would give two blocks the same letter.
  EXPECT_EQ(img.block_array[1]->block_tag, 'B');
  EXPECT_EQ(img.img_array[1][2], '*');
}

TEST_F(ImageTest, PathConstructorReadsThatFile) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  writeFile("sub/grid.txt", textGrid({"011", "011"}));
  // A decoy: had the constructor read the default name, the result would be one block of one cell
  // and not one of four.
  writeFile("image.txt", textGrid({"1"}));
  image img("sub/grid.txt");
  // Four cells with column sum 6 and row sum 2 give 1.5 and 0.5, cut to column 1 and row 0.
  expectRecords(img, {{'A', 4, 1, 2, 0, 1, 1, 0}}, "sub/grid.txt");
}

struct FailCase {
  const char* name;
  std::string file;
  std::string error;  // the whole of load_error
};

// Covers headers that are malformed and headers that are well formed but ask for too much. The
// whole message is compared, since it names the line and the values a user needs to find the
// mistake.
TEST_F(ImageTest, UnusableHeadersFailBeforeAnythingIsAllocated) {
  const FailCase cases[] = {
      {"negative width", "-1\n2\n11\n11\n", "line 1: width -1 is below 0"},
      {"negative height", "2\n-7\n", "line 2: height -7 is below 0"},
      {"width beyond int", "99999999999\n1\n1\n", "line 1: width does not fit an int"},
      {"height beyond int", "1\n" + std::string(200, '9') + "\n1\n",
       "line 2: height does not fit an int"},
      // A file that is no grid is a failure, not an empty image.
      {"width line without a number", "abc\n2\n111\n111\n", "line 1: the width is not a number"},
      {"both headers without numbers", "x\ny\n111\n", "line 1: the width is not a number"},
      {"sign alone", "-\n2\n11\n", "line 1: the width is not a number"},
      {"height line without a number", "2\n\n11\n", "line 2: the height is not a number"},
      {"height line missing", "2\n", "line 2 is missing: the file ends before the height"},
      {"a picture, not a grid", std::string("BM\x3e\0\0\0\0\0\0\0\x3e\0\0\0", 14),
       "line 1: the width is not a number"},
      {"header line beyond the bound", std::string(litgrid::kMaxLineBytes, ' ') + "3\n1\n111\n",
       "line 1 is longer than 4096 bytes"},
      {"two lines claiming 2e9 by 2e9", "2000000000\n2000000000\n",
       "a grid of 2000000000 x 2000000000 cells is beyond the limit of 1073741824 cells"},
      {"just past the limit", "16777168\n65\n",
       "a grid of 16777168 x 65 cells is beyond the limit of 1073741824 cells"},
      {"rows cost memory even when empty", "0\n2000000000\n",
       "a grid of 0 x 2000000000 cells is beyond the limit of 1073741824 cells"},
  };
  for (const FailCase& c : cases) {
    writeFile("image.txt", c.file);
    image img;
    EXPECT_TRUE(img.load_failed) << c.name;
    EXPECT_EQ(img.load_error, c.error) << c.name;
    // Width and height return to 0 even if one of them was read properly: "2" followed by "-7"
    // must not leave a width of 2 beside an empty grid.
    EXPECT_EQ(img.width, 0) << c.name;
    EXPECT_EQ(img.height, 0) << c.name;
    EXPECT_TRUE(img.img_array.empty()) << c.name;
    EXPECT_TRUE(img.block_array.empty()) << c.name;
    EXPECT_EQ(reportOf(img), "") << c.name;
  }
}

TEST_F(ImageTest, HeaderLinesUpToTheBound) {
  // Blanks and zeros fill each header line to the reader's bound; the rest of
  // line 1 is ignored by atoi rules.
  const std::string line1 = std::string(2000, ' ') + "03" + std::string(litgrid::kMaxLineBytes - 2002, 'x') + "\n";
  // Both lines hold exactly kMaxLineBytes bytes before the line feed: 2000 + 2 + (bound - 2002) in
  // the first, (bound - 2) + 2 in this one. One byte more is the failure tested above.
  const std::string line2 = std::string(litgrid::kMaxLineBytes - 2, '0') + "12\n";
  writeFile("image.txt", line1 + line2 + "111\n");
  image img;
  EXPECT_FALSE(img.load_failed) << img.load_error;
  EXPECT_EQ(img.width, 3);
  EXPECT_EQ(img.height, 12);
  // One of the twelve promised rows is present; the other eleven count as unlit and add no block.
  expectRecords(img, {{'A', 3, 0, 2, 0, 0, 1, 0}}, "long header lines");
}

TEST_F(ImageTest, RowLineLongerThanAReadChunk) {
  std::string row(700000, '0');
  // The far cell lies well past the width of 4 and must be dropped. The reader has to skip the
  // rest of that long line before it takes row 1, or the second record would come out wrong.
  row[0] = row[699999] = '1';
  writeFile("image.txt", "4\n2\n" + row + "\n0011\n");
  image img;
  expectRecords(img, {{'A', 1, 0, 0, 0, 0, 0, 0}, {'B', 2, 2, 3, 1, 1, 2, 1}}, "long row");
}

TEST_F(ImageTest, MissingOrUnreadableGridIsAnEmptyImageThatSaysWhy) {
  {
    image img;
    EXPECT_TRUE(img.load_failed);
    // Opening fails here, whereas the directory below can be opened and fails at the first read;
    // the message must tell the two apart.
    EXPECT_EQ(img.load_error, "cannot open: No such file or directory");
    EXPECT_EQ(img.width, 0);
    EXPECT_EQ(img.height, 0);
    EXPECT_TRUE(img.block_array.empty());
  }
  {
    ASSERT_EQ(mkdir("image.txt", 0755), 0);
    image img;
    EXPECT_TRUE(img.load_failed);
    EXPECT_EQ(img.load_error, "cannot read: Is a directory");
    // The name has to be free again before the next block can write a regular file under it.
    ASSERT_EQ(rmdir("image.txt"), 0);
  }
  // Root is not held back by permission bits, so the check would fail for that user and is left
  // out.
  if (geteuid() != 0) {
    writeFile("image.txt", "1\n1\n1\n");
    ASSERT_EQ(chmod("image.txt", 0), 0);
    image img;
    EXPECT_TRUE(img.load_failed);
    EXPECT_EQ(img.load_error, "cannot open: Permission denied");
  }
}

TEST_F(ImageTest, WriteToFileReplacesTheWholeFileEachTime) {
  // The old file is much longer than the new one of 6 bytes, so any tail left behind would show.
  // Writing twice likewise shows that the second write does not append.
  writeFile("out.txt", std::string(1000, 'x'));
  writeFile("image.txt", textGrid({"01", "10"}));
  image img;
  img.writeToFile();
  img.writeToFile();
  EXPECT_FALSE(img.write_failed);
  EXPECT_EQ(img.write_error, "");
  EXPECT_EQ(readFile("out.txt"), "-*\n*-\n");
}

TEST_F(ImageTest, WriteToFileFailureIsReportedAndLeavesTheOldFile) {
  writeFile("image.txt", textGrid({"01", "10"}));
  image img;
  if (geteuid() != 0) {
    writeFile("out.txt", "old\n");
    // Without write permission on the directory no new file can be made in it, although out.txt
    // itself could still be opened for writing. The expected error therefore shows that output is
    // first created as a new file, which is what leaves the old one whole on failure.
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    img.writeToFile();
    EXPECT_TRUE(img.write_failed);
    EXPECT_EQ(img.write_error, "cannot create output: Permission denied");
    EXPECT_EQ(readFile("out.txt"), "old\n");
    // Restored before the next step, which has to create a directory here.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  // The working directory itself is gone: nothing can be created in it.
  ASSERT_EQ(mkdir("gone", 0755), 0);
  // The process steps into the directory and then removes it from under itself. The removal and
  // the way back use dir_ as an absolute path, as relative names no longer lead anywhere.
  // Permissions play no part, so this half runs for root too.
  ASSERT_EQ(chdir("gone"), 0);
  ASSERT_EQ(rmdir((dir_ + "/gone").c_str()), 0);
  img.writeToFile();
  EXPECT_TRUE(img.write_failed);
  EXPECT_EQ(img.write_error, "cannot create output: No such file or directory");
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // A later success clears the failure.
  img.writeToFile();
  // Both fields describe the latest write alone; a success must clear the flag and the text of the
  // failure before it.
  EXPECT_FALSE(img.write_failed);
  EXPECT_EQ(img.write_error, "");
}

TEST_F(ImageTest, DestroyingAnImageFreesEveryRecordOnce) {
  // Run under LeakSanitizer: a record left behind or freed twice fails here.
  writeFile("image.txt", pairs(40));
  // Each round builds and destroys an image with 40 records, so a leak would grow with the rounds.
  for (int round = 0; round < 3; ++round) {
    image img;
    EXPECT_EQ(img.block_array.size(), 40u);
  }
}

// A record's pointer is the host's to read while the image lives.
TEST_F(ImageTest, RecordsAreHeapObjectsInScanOrder) {
  // Row 1 column 0 and row 2 column 1 touch at a corner only, so B and C stay two blocks. The
  // order follows the first cell met row by row, which puts the cell at the right of row 0 first.
  writeFile("image.txt", textGrid({"0001", "1000", "0110"}));
  image img;
  expectRecords(img,
                {{'A', 1, 3, 3, 0, 0, 3, 0}, {'B', 1, 0, 0, 1, 1, 0, 1}, {'C', 2, 1, 2, 2, 2, 1, 2}},
                "scan order");
}

TEST_F(ImageTest, SetCentroidCountsOnlyCellsHoldingTheTag) {
  writeFile("image.txt", textGrid({"111", "111", "111"}));
  image img;
  ASSERT_EQ(img.block_array.size(), 1u);
  block* b = img.block_array[0];
  // The constructor has already put the mark on the middle cell, so that cell no longer holds the
  // tag when the centroid is measured again.
  ASSERT_EQ(img.img_array[1][1], '*');
  // Eight cells still hold 'A'; the sums are divided by the size, 9: 8/9 -> 0.
  img.setCentroid(b);
  // Nine cells would have a column sum of 9; without the middle one it is 8, and 8/9 is cut to 0.
  // The rows give the same.
  EXPECT_EQ(b->centroid_x, 0);
  EXPECT_EQ(b->centroid_y, 0);
  // Measuring also writes the mark, here over the tag at row 0, column 0. A repeated call is
  // therefore not neutral: it changes the cells that the next one counts.
  EXPECT_EQ(img.img_array[0][0], '*');
}

// Three records must be turned away without touching the grid: a null pointer, one of size 0,
// which would mean dividing by zero, and one whose box leaves the grid, which would mean reading
// past a row.
TEST_F(ImageTest, SetCentroidIgnoresRecordsItCannotMeasure) {
  writeFile("image.txt", textGrid({"11", "11"}));
  image img;
  const std::vector<std::vector<char>> before = img.img_array;
  img.setCentroid(nullptr);
  block empty;  // size 0
  empty.block_tag = 'A';
  img.setCentroid(&empty);
  // A copy, so that spoiling its box leaves the image's own record as it was.
  block outside = *img.block_array[0];
  outside.block_xmax = 2;  // one column past the grid
  // No centroid can be -1, so finding it unchanged afterwards shows that the call returned before
  // storing anything.
  outside.centroid_x = outside.centroid_y = -1;
  img.setCentroid(&outside);
  EXPECT_EQ(outside.centroid_x, -1);
  EXPECT_EQ(empty.centroid_x, 0);
  EXPECT_EQ(img.img_array, before);
}

TEST_F(ImageTest, TagBlockFillsWithTheRowInX) {
  writeFile("image.txt", "0\n0\n");
  image img;
  // The three fields must describe the same grid, since the fill compares them; setting one
  // without the others makes tagBlock do nothing.
  img.width = 4;
  img.height = 3;
  img.img_array = {{'0', '1', '1', '0'}, {'0', '0', '1', '0'}, {'1', '0', '1', '1'}};
  // The box starts inside out: the maxima at 0 and the minima one past the last column and row, so
  // that the first cell painted can pull each of them in.
  int size = 0, xmax = 0, xmin = img.width, ymax = 0, ymin = img.height;
  // The first argument is the row and the second the column, the reverse of the usual x, y. From
  // row 1, column 2 the fill reaches five cells, in columns 1 to 3 and rows 0 to 2; the lit cell
  // at row 2, column 0 has no side in common with them and stays '1'.
  img.tagBlock(1, 2, 'Q', size, xmax, xmin, ymax, ymin);  // row 1, column 2
  EXPECT_EQ(size, 5);
  EXPECT_EQ(xmin, 1);
  EXPECT_EQ(xmax, 3);
  EXPECT_EQ(ymin, 0);
  EXPECT_EQ(ymax, 2);
  const std::vector<std::vector<char>> want = {
      {'0', 'Q', 'Q', '0'}, {'0', '0', 'Q', '0'}, {'1', '0', 'Q', 'Q'}};
  EXPECT_EQ(img.img_array, want);
  // Outside the grid, on a cell that is not lit, or with '1' as the tag: nothing.
  img.tagBlock(3, 0, 'R', size, xmax, xmin, ymax, ymin);
  img.tagBlock(0, -1, 'R', size, xmax, xmin, ymax, ymin);
  img.tagBlock(0, 0, 'R', size, xmax, xmin, ymax, ymin);
  // A fill tells painted cells from waiting ones by their byte, so '1' cannot serve as a tag.
  img.tagBlock(2, 0, '1', size, xmax, xmin, ymax, ymin);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(img.img_array, want);
  // A grid that does not match width and height is left alone.
  img.img_array[2].pop_back();
  img.tagBlock(2, 0, 'R', size, xmax, xmin, ymax, ymin);
  EXPECT_EQ(img.img_array[2][0], '1');
}

// Divides in floats through f_div and not in integers. Sums above 2^24 may be rounded on the way
// to float, so an exact integer mean could differ from the image's by one cell.
int expectedMean(std::int64_t sum, std::int64_t size) {
  return static_cast<int>(f_div(static_cast<float>(sum), static_cast<float>(size)));
}

std::vector<std::vector<char>> cellsOf(const std::vector<std::string>& rows) {
  std::vector<std::vector<char>> c;
  for (const std::string& r : rows) c.emplace_back(r.begin(), r.end());
  return c;
}

// The search on any grid is the plain labelling, its first 63 blocks tagged
// in scan order, the rest left '1', and the marks written after all of them.
void expectSearchLikeReference(const std::vector<std::string>& rows, const std::string& name) {
  const int w = static_cast<int>(rows[0].size()), h = static_cast<int>(rows.size());
  // This constructor reads image.txt, so callers first write a 0 x 0 grid there; the three fields
  // are then replaced as a set.
  image img;
  img.width = w;
  img.height = h;
  img.img_array = cellsOf(rows);
  img.findAndTagBlocks();
  const reference::Labelling ref = reference::label(rows, 4);
  std::vector<std::vector<char>> want = cellsOf(rows);
  std::vector<Rec> recs;
  for (const litgrid::BlockStats& b : ref.blocks) {
    // Ids start at 1 in scan order, so the first one above 63 ends the records the image can list.
    // Tag 64 + id makes id 1 an 'A' and id 63 code 127.
    if (b.id > image::kMaxBlocks) break;
    recs.push_back({static_cast<int>(64 + b.id), static_cast<int>(b.size),
                    static_cast<int>(b.xmin), static_cast<int>(b.xmax),
                    static_cast<int>(b.ymin), static_cast<int>(b.ymax),
                    expectedMean(static_cast<std::int64_t>(b.col_sum), b.size),
                    expectedMean(static_cast<std::int64_t>(b.row_sum), b.size)});
  }
  // The labels lie row after row: with w = 3, index 7 is row 2, column 1. Id 0 stands for an unlit
  // cell, and ids above 63 are passed over so that their cells keep '1'.
  for (std::size_t i = 0; i < ref.labels.size(); ++i) {
    const std::uint32_t id = ref.labels[i];
    if (id >= 1 && id <= image::kMaxBlocks)
      want[i / static_cast<std::size_t>(w)][i % static_cast<std::size_t>(w)] = static_cast<char>(64 + id);
  }
  // Marks go in after the last tag. Set earlier, a mark that falls on another block's cell, like
  // that of a ring around a lit centre, could be painted over by that block's tag.
  for (const Rec& r : recs) want[static_cast<std::size_t>(r.cy)][static_cast<std::size_t>(r.cx)] = '*';
  expectRecords(img, recs, name);
  EXPECT_EQ(img.search_stopped, ref.blocks.size() > image::kMaxBlocks) << name;
  EXPECT_EQ(img.img_array, want) << name;
}

TEST_F(ImageTest, SearchMatchesThePlainLabellingOnRandomGrids) {
  writeFile("image.txt", "0\n0\n");
  unsigned seed = 0;
  for (int w : {1, 9, 64, 71}) {
    for (int h : {1, 6, 40}) {
      for (double density : {0.1, 0.5, 0.62, 0.9}) {
        const std::vector<std::string> rows = scenes::noise(w, h, density, ++seed);
        expectSearchLikeReference(rows, "random grid " + std::to_string(seed));
      }
    }
  }
}

// Runs of every length from 1 to 20 cells, each painted whole and no cell
// more, at the start, the middle and the end of a row; rows given again and
// again (the same runs of the same blocks), between unlit rows.
TEST_F(ImageTest, SearchPaintsRunsOfEveryLength) {
  writeFile("image.txt", "0\n0\n");
  std::string runs;
  for (int len = 1; len <= 20; ++len) runs += std::string(static_cast<std::size_t>(len), '1') + "0";
  const std::string unlit(runs.size(), '0');
  for (int repeats : {1, 2, 5}) {
    // Three rows of equal width, 230 cells. The first begins with a run at column 0; the second is
    // shifted by one, so the run of 20 ends at the right edge; the third begins unlit and ends
    // with a single lit cell in the last column.
    for (const std::string& row : {runs, "0" + runs.substr(0, runs.size() - 1), runs.substr(1) + "1"}) {
      std::vector<std::string> rows(static_cast<std::size_t>(repeats), row);
      // The unlit row cuts the two groups apart. Each group makes 20 blocks, 40 in all, which
      // stays under 63, so each run is tagged and none is left lit for want of a letter.
      rows.push_back(unlit);
      rows.insert(rows.end(), static_cast<std::size_t>(repeats), row);
      expectSearchLikeReference(rows, row.substr(0, 8) + "... given " + std::to_string(repeats) + " times");
    }
  }
}

// tagBlock against a plain breadth-first fill from the same cell, on the
// shapes that defeat a fill with a bounded work list, from many seed cells.
TEST_F(ImageTest, TagBlockMatchesAPlainFillOnEveryShape) {
  writeFile("image.txt", "0\n0\n");
  const struct {
    const char* name;
    std::vector<std::string> rows;
  } cases[] = {
      {"comb hanging down", scenes::comb(61, 40, true)},
      {"comb standing up", scenes::comb(61, 40, false)},
      {"serpentine", scenes::serpentine(33, 41)},
      {"random", scenes::noise(70, 50, 0.6, 5)},
  };
  for (const auto& c : cases) {
    const int w = static_cast<int>(c.rows[0].size()), h = static_cast<int>(c.rows.size());
    for (int sy = 0; sy < h; sy += 7) {
      for (int sx = 0; sx < w; sx += 5) {
        const std::string name = std::string(c.name) + " from row " + std::to_string(sy) +
                                 ", column " + std::to_string(sx);
        image img;
        img.width = w;
        img.height = h;
        img.img_array = cellsOf(c.rows);
        int size = 3, xmax = 0, xmin = w, ymax = 0, ymin = h;
        img.tagBlock(sy, sx, 'Q', size, xmax, xmin, ymax, ymin);
        // The plain fill.
        std::vector<std::vector<char>> want = cellsOf(c.rows);
        int wsize = 3, wxmax = 0, wxmin = w, wymax = 0, wymin = h;
        std::vector<std::pair<int, int>> todo;
        if (want[sy][sx] == '1') {
          want[sy][sx] = 'Q';
          todo.push_back({sy, sx});
        }
        while (!todo.empty()) {
          auto [r, col] = todo.back();
          todo.pop_back();
          ++wsize;
          wxmin = std::min(wxmin, col);
          wxmax = std::max(wxmax, col);
          wymin = std::min(wymin, r);
          wymax = std::max(wymax, r);
          const int nbr[4][2] = {{r + 1, col}, {r, col + 1}, {r - 1, col}, {r, col - 1}};
          for (const auto& n : nbr) {
            if (n[0] < 0 || n[0] >= h || n[1] < 0 || n[1] >= w || want[n[0]][n[1]] != '1') continue;
            want[n[0]][n[1]] = 'Q';
            todo.push_back({n[0], n[1]});
          }
        }
        ASSERT_EQ(img.img_array, want) << name;
        EXPECT_EQ(size, wsize) << name;
        EXPECT_EQ(xmin, wxmin) << name;
        EXPECT_EQ(xmax, wxmax) << name;
        EXPECT_EQ(ymin, wymin) << name;
        EXPECT_EQ(ymax, wymax) << name;
      }
    }
  }
}

// Writes a grid file row by row, without holding it whole.
template <typename RowFn>
void writeBigGrid(const std::string& path, int w, int h, RowFn row_of) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "%d\n%d\n", w, h);
  // One byte longer than the grid is wide: the last one is the line feed and goes out with each
  // row. The string is reused, so row_of must set all w cells each time and stop before the final
  // byte.
  std::string row(static_cast<std::size_t>(w) + 1, '\n');
  for (int j = 0; j < h; ++j) {
    row_of(j, row);
    std::fwrite(row.data(), 1, row.size(), f);
  }
  // Closing flushes what is still buffered, so a failure to write the tail of the file would show
  // here.
  ASSERT_EQ(std::fclose(f), 0);
}

// A recursive fill would nest 10^8 levels deep here; the sums pass 2^31.
TEST_F(ImageTest, SolidBlockOfTenThousandSquared) {
  const int n = 10000;
  writeBigGrid("image.txt", n, n, [](int, std::string& row) {
    std::fill(row.begin(), row.end() - 1, '1');
  });
  image img;
  ASSERT_FALSE(img.load_failed) << img.load_error;
  // The mean is 4999.5 in both directions. The half cell to either side leaves room for rounding
  // in single precision, so the cut to 4999 holds.
  expectRecords(img, {{'A', n * n, 0, n - 1, 0, n - 1, 4999, 4999}}, "solid");
  EXPECT_EQ(img.img_array[4999][4999], '*');
  EXPECT_EQ(img.img_array[n - 1][n - 1], 'A');
}

// Full rows joined at alternating ends: one block of 32 million cells whose
// every row is reached through the one before it.
TEST_F(ImageTest, SerpentineOfTensOfMillionsOfCells) {
  const int w = 8000, h = 7999;
  writeBigGrid("image.txt", w, h, [w](int j, std::string& row) {
    for (int x = 0; x < w; ++x) row[static_cast<std::size_t>(x)] = scenes::serpentineLit(x, j, w) ? '1' : '0';
  });
  std::int64_t size = 0, row_sum = 0, col_sum = 0;
  for (std::int64_t j = 0; j < h; ++j) {
    if (j % 2 == 0) {
      size += w;
      row_sum += j * w;
      col_sum += std::int64_t{w} * (w - 1) / 2;
    } else {
      size += 1;
      row_sum += j;
      col_sum += (j / 2) % 2 == 0 ? w - 1 : 0;
    }
  }
  image img;
  ASSERT_FALSE(img.load_failed) << img.load_error;
  expectRecords(img,
                {{'A', static_cast<int>(size), 0, w - 1, 0, h - 1, expectedMean(col_sum, size),
                  expectedMean(row_sum, size)}},
                "serpentine");
}

// Past 2^24 columns single precision rounds the quotient beyond the block: the
// centroid is kept on the block's own column.
TEST_F(ImageTest, CentroidStaysInsideTheBoxBeyondSinglePrecision) {
  // The width is 16777220, so the lit cell stands in column 16777219. Floats above 2^24 step by 2,
  // and this value rounds up to 16777220, one past the end of the row.
  const int w = (1 << 24) + 4;
  std::string row(static_cast<std::size_t>(w), '0');
  row[static_cast<std::size_t>(w - 1)] = '1';
  // Proves the premise first: if the quotient were exact here, the test below would pass without
  // testing the bound.
  ASSERT_GT(static_cast<double>(f_div(static_cast<float>(w - 1), 1.0f)), w - 1.0);
  writeFile("image.txt", std::to_string(w) + "\n1\n" + row + "\n");
  image img;
  expectRecords(img, {{'A', 1, w - 1, w - 1, 0, 0, w - 1, 0}}, "wide");
  EXPECT_EQ(img.img_array[0][static_cast<std::size_t>(w - 1)], '*');
}

// With labelling options the image keeps the blocks whose size is in range,
// numbered in scan order, tags the first 63 and unlights the others' cells,
// held against the plain reference labelling; a grid in memory gives the
// same image as its text.
TEST(ImageOptions, FiltersAndJoinsAsTheReferenceSays) {
  struct Range {
    std::int64_t min, max;
  };
  const Range ranges[] = {{1, INT64_MAX}, {2, INT64_MAX}, {1, 3}, {3, 6}, {9, 2}};
  std::vector<std::vector<std::string>> grids = {{"1"}, {"0"}, {"1010", "0101", "1010"},
                                                 {"11011", "10001", "11111"}};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> rows(static_cast<std::size_t>(5 + seed * 3), std::string(31, '0'));
    for (std::string& r : rows)
      for (char& c : r) c = rng() % 5 < 2 ? '1' : '0';
    grids.push_back(rows);
  }
  // More than 63 blocks kept, many of them inner blocks of one band of the
  // labelling: those past the last tag keep their cells, the dropped ones not.
  for (unsigned seed = 7; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> rows(70, std::string(90, '0'));
    for (std::string& r : rows)
      for (char& c : r) c = rng() % 5 < 2 ? '1' : '0';
    grids.push_back(rows);
  }
  for (const std::vector<std::string>& rows : grids) {
    const std::string text = textGrid(rows);
    litgrid::Grid grid;
    ASSERT_TRUE(litgrid::readTextGrid(text.data(), text.size(), litgrid::GridMode::kLenient, grid).ok());
    for (int connectivity : {4, 8}) {
      for (const Range& range : ranges) {
        litgrid::LabelOptions options;
        options.connectivity = connectivity;
        options.min_size = range.min;
        options.max_size = range.max;
        const std::string name = rows[0] + "... c" + std::to_string(connectivity) + " " +
                                 std::to_string(range.min) + "-" + std::to_string(range.max);
        const reference::Labelling ref = reference::label(rows, connectivity);
        std::vector<int> kept_index(ref.blocks.size() + 1, -1);
        std::vector<const litgrid::BlockStats*> kept;
        for (const litgrid::BlockStats& b : ref.blocks) {
          if (b.size < range.min || b.size > range.max) continue;
          kept_index[static_cast<std::size_t>(b.id)] = static_cast<int>(kept.size());
          kept.push_back(&b);
        }
        std::vector<std::string> cells = rows;
        const std::size_t w = rows[0].size();
        for (std::size_t y = 0; y < rows.size(); ++y) {
          for (std::size_t x = 0; x < w; ++x) {
            const int k = kept_index[ref.labels[y * w + x]];
            if (rows[y][x] != '1' || k < 0) {
              cells[y][x] = '0';
            } else if (k < image::kMaxBlocks) {
              cells[y][x] = static_cast<char>('A' + k);
            }
          }
        }
        std::vector<Rec> expected;
        for (std::size_t k = 0; k < kept.size() && k < 63; ++k) {
          const litgrid::BlockStats& b = *kept[k];
          const Rec r{static_cast<int>('A' + k), static_cast<int>(b.size), static_cast<int>(b.xmin),
                      static_cast<int>(b.xmax), static_cast<int>(b.ymin), static_cast<int>(b.ymax),
                      static_cast<int>(f_div(static_cast<float>(b.col_sum), static_cast<float>(b.size))),
                      static_cast<int>(f_div(static_cast<float>(b.row_sum), static_cast<float>(b.size)))};
          expected.push_back(r);
          cells[static_cast<std::size_t>(r.cy)][static_cast<std::size_t>(r.cx)] = '*';
        }
        image img(grid, options);
        ASSERT_FALSE(img.load_failed) << name;
        EXPECT_EQ(reportOf(img), reportOf(expected)) << name;
        std::vector<std::string> got;
        for (const std::vector<char>& r : img.img_array) got.emplace_back(r.begin(), r.end());
        EXPECT_EQ(got, cells) << name;
        EXPECT_EQ(img.search_stopped, kept.size() > 63) << name;
        if (range.min == 1 && range.max == INT64_MAX && connectivity == 4) {
          image from_text(text.data(), text.size());
          EXPECT_EQ(reportOf(from_text), reportOf(img)) << name;
          EXPECT_EQ(from_text.img_array, img.img_array) << name;
        }
      }
    }
  }
}

// A grid in memory has the limit of one read from a file, and reads any byte
// but '1' as unlit.
TEST(ImageOptions, GridInMemory) {
  litgrid::Grid grid;
  // Width, height and filling byte. The 'x' cells must come out as '-', which shows that the image
  // turns other bytes into unlit ones and does not carry them along.
  ASSERT_TRUE(grid.allocate(3, 2, 'x').ok());
  grid.row(0)[1] = '1';
  grid.row(1)[1] = '1';
  image img(grid, litgrid::LabelOptions());
  ASSERT_FALSE(img.load_failed);
  EXPECT_EQ(terminalOf(img), "-*-\n-A-\n");
  litgrid::Grid wide;
  // Each row counts kRowCost cells more: 22 MB of cells are past the limit.
  ASSERT_TRUE(wide.allocate(1, 22000000, '0').ok());
  // The cells alone are far below the limit. Spread over 22000000 rows the limit allows about 48.8
  // cells each, so the refusal rests on the cost added per row.
  image big(wide, litgrid::LabelOptions());
  EXPECT_TRUE(big.load_failed);
  EXPECT_EQ(big.load_error, "a grid of 1 x 22000000 cells is beyond the limit of 1073741824 cells");
}

// ---- Several threads: the same analysis as one thread, byte for byte

std::vector<std::string> plainGrid(std::size_t w, std::size_t h) {
  return std::vector<std::string>(h, std::string(w, '0'));
}

struct ParallelCase {
  std::string name;
  std::string file;  // the whole of the grid file
  int connectivity;
  std::int64_t min_size, max_size;
  std::vector<int> threads;  // counts beside 1; empty: 2 to more than the rows
};

std::vector<ParallelCase> parallelCases() {
  std::vector<ParallelCase> cases;
  auto add = [&](std::string name, const std::vector<std::string>& rows, int connectivity = 4,
                 std::int64_t min_size = 1, std::int64_t max_size = INT64_MAX, std::vector<int> threads = {}) {
    cases.push_back({std::move(name), textGrid(rows), connectivity, min_size, max_size, std::move(threads)});
  };
  std::vector<std::string> column = plainGrid(3, 17);
  for (std::string& r : column) r[1] = '1';
  add("a column through every band", column);
  std::vector<std::string> u(13, "10001");
  u.back() = "11111";
  add("a U whose arms meet in the last band", u);
  add("a spiral", scenes::spiral(23));
  const std::vector<std::string> checker = scenes::checkerboard(13, 14);
  add("a checkerboard at 8", checker, 8);
  add("a checkerboard at 4: 91 blocks", checker, 4);
  // 63 dots in the first rows, the 64th block in the last band.
  std::vector<std::string> many = plainGrid(21, 12);
  for (int k = 0; k < 63; ++k) many[static_cast<std::size_t>(k / 11 * 2 % 8)][static_cast<std::size_t>(k % 11 * 2)] = '1';
  many[11][20] = '1';
  add("the 64th block in the last band", many);
  std::vector<std::string> sixty_three = many;
  sixty_three[11][20] = '0';
  add("63 blocks: none left", sixty_three);
  add("size filter 3 to 9 at 8", scenes::noise(31, 19, 0.4, 3), 8, 3, 9);
  add("size filter 2 up, more than 63 kept", scenes::noise(40, 25, 0.35, 4), 4, 2, INT64_MAX);
  add("size filter up to 5, a large block dropped", scenes::noise(30, 20, 0.55, 5), 4, 1, 5);
  add("more bands than rows", scenes::noise(9, 3, 0.5, 6), 4, 1, INT64_MAX, {2, 3, 4, 5, 17});
  // More than a write band of out.txt, and a band of the labelling that holds
  // more seeds than it may at 2 threads (the streaming pass then tags it).
  add("a wide random grid", scenes::noise(1501, 800, 0.3, 7), 4, 1, INT64_MAX, {2, 3, 16});
  const std::vector<std::string> board = scenes::checkerboard(1024, 600);
  add("a large checkerboard at 4", board, 4, 1, INT64_MAX, {2, 16});
  add("a large checkerboard at 8", board, 8, 1, INT64_MAX, {2, 16});
  // Irregular files, read again by the sequential reader.
  cases.push_back({"short, long and CR rows", "6\n5\n101\r\n1111111\n010101\n\n1x1\n", 4, 1, INT64_MAX, {}});
  cases.push_back({"missing rows", "5\n9\n10101\n11111\n", 4, 1, INT64_MAX, {}});
  return cases;
}

// All that a host can observe of an image, kept as plain values so that it can be compared after
// the image is gone.
struct Analysis {
  std::string report, terminal, out;
  std::vector<std::vector<char>> cells;
  bool stopped = false, load_failed = false;
};

Analysis analyse(image& img, const std::string& out_path) {
  Analysis a;
  a.load_failed = img.load_failed;
  a.report = reportOf(img);
  // Copied before the grid is printed or written, so the comparison shows the cells as the search
  // left them.
  a.cells = img.img_array;
  a.stopped = img.search_stopped;
  a.terminal = terminalOf(img);
  img.writeToFile(out_path);
  EXPECT_FALSE(img.write_failed) << img.write_error;
  a.out = readFile(out_path);
  return a;
}

class ImageParallel : public InScratchDir {};

// Read, tagged and written on several threads, every image is the one-thread
// image: records, cells after tagging, the stop flag, the terminal grid and
// out.txt, from a file and from a grid in memory.
TEST_F(ImageParallel, EveryThreadCountGivesTheOneThreadImage) {
  for (const ParallelCase& c : parallelCases()) {
    writeFile("grid.txt", c.file);
    litgrid::LabelOptions options;
    options.connectivity = c.connectivity;
    options.min_size = c.min_size;
    options.max_size = c.max_size;
    // The yardstick of the case: threads is still at its default here and is set for the images
    // compared with it.
    image one("grid.txt", options);
    const Analysis want = analyse(one, "one.txt");
    ASSERT_FALSE(want.load_failed) << c.name;
    litgrid::Grid grid;
    ASSERT_TRUE(litgrid::readTextGridFile("grid.txt", litgrid::GridMode::kLenient, grid).ok());
    std::vector<int> counts = c.threads;
    for (int t = 2; counts.empty() && t <= one.height + 2; ++t) counts.push_back(t);
    for (int t : c.threads.empty() ? counts : c.threads) {
      options.threads = t;
      const std::string name = c.name + ", " + std::to_string(t) + " threads";
      image many("grid.txt", options);
      const Analysis got = analyse(many, "many.txt");
      EXPECT_EQ(got.report, want.report) << name;
      // Compared inside EXPECT_TRUE so that a mismatch prints the case name and not both grids,
      // which run to more than a million cells in the wide case.
      EXPECT_TRUE(got.cells == want.cells) << name;
      EXPECT_EQ(got.stopped, want.stopped) << name;
      EXPECT_TRUE(got.terminal == want.terminal) << name;
      EXPECT_TRUE(got.out == want.out) << name;
      // The grid was read once per case and goes through the other constructor, so the search is
      // checked apart from the threaded reading of the file.
      image from_grid(grid, options);
      const Analysis in_memory = analyse(from_grid, "grid_out.txt");
      EXPECT_EQ(in_memory.report, want.report) << name << " from a grid";
      EXPECT_TRUE(in_memory.cells == want.cells) << name << " from a grid";
      EXPECT_EQ(in_memory.stopped, want.stopped) << name << " from a grid";
    }
  }
}

// The disk fills up halfway through out.txt: on every thread count the same
// failure, and the earlier file stays.
std::size_t g_room = 0;  // bytes the next writes may still put down
ssize_t writeUntilFull(int fd, const void* data, std::size_t n) {
  // Stands in for write() on a disk with g_room bytes left. A request larger than the room is cut
  // and returns a short count, as the real call may; the error comes with the next call. A caller
  // must therefore go on with the remainder to learn of the full disk.
  if (g_room == 0) {
    errno = ENOSPC;
    return -1;
  }
  const std::size_t k = std::min(n, g_room);
  const ssize_t done = ::write(fd, data, k);
  if (done > 0) g_room -= static_cast<std::size_t>(done);
  return done;
}

TEST_F(ImageParallel, FullDiskFailsTheWriteOnEveryThreadCount) {
  writeFile("grid.txt", textGrid(scenes::noise(1501, 800, 0.3, 9)));
  for (int t : {1, 2, 7}) {
    litgrid::LabelOptions options;
    options.threads = t;
    image img("grid.txt", options);
    writeFile("out.txt", "old\n");
    litgrid::AtomicFileCalls& calls = litgrid::atomicFileCalls();
    const litgrid::AtomicFileCalls saved = calls;
    calls.write = writeUntilFull;
    g_room = 600000;
    img.writeToFile("out.txt");
    calls = saved;
    EXPECT_TRUE(img.write_failed) << t << " threads";
    EXPECT_EQ(img.write_error, "cannot write output: No space left on device") << t << " threads";
    EXPECT_EQ(readFile("out.txt"), "old\n") << t << " threads";
  }
}

// A second search on several threads adds what one thread adds: tags go on
// from the listed records, and cells a host changed are labelled as they are.
TEST_F(ImageParallel, SecondSearchGoesOnAsOnOneThread) {
  writeFile("grid.txt", textGrid(scenes::noise(20, 30, 0.45, 8)));
  std::vector<std::vector<char>> want_cells;
  std::string want_report;
  bool want_stopped = false;
  for (int t : {1, 2, 5, 40}) {
    litgrid::LabelOptions options;
    options.threads = t;
    image img("grid.txt", options);
    // Make room for tags: drop all but the first ten records, and light the
    // cells of a few rows again with bytes the search reads as unlit.
    for (std::size_t k = 10; k < img.block_array.size(); ++k) delete img.block_array[k];
    img.block_array.resize(std::min<std::size_t>(10, img.block_array.size()));
    for (std::size_t y = 12; y < 20; ++y)
      for (std::size_t x = 0; x < 20; ++x) img.img_array[y][x] = (x + y) % 3 ? '1' : 'q';
    img.search_stopped = false;
    img.findAndTagBlocks();
    if (t == 1) {
      want_cells = img.img_array;
      want_report = reportOf(img);
      want_stopped = img.search_stopped;
      continue;
    }
    EXPECT_TRUE(img.img_array == want_cells) << t << " threads";
    EXPECT_EQ(reportOf(img), want_report) << t << " threads";
    EXPECT_EQ(img.search_stopped, want_stopped) << t << " threads";
  }
}

// ---- The host's sink beside the image: one labelling for both

litgrid::Grid gridOfRows(const std::vector<std::string>& rows, char unlit = '0') {
  litgrid::Grid g;
  EXPECT_TRUE(g.allocate(rows.empty() ? 0 : rows[0].size(), rows.size(), unlit).ok());
  for (std::size_t y = 0; y < rows.size(); ++y)
    for (std::size_t x = 0; x < rows[y].size(); ++x)
      if (rows[y][x] == '1') g.row(y)[x] = '1';
  return g;
}

// The sink given to the constructor gets every record and the id of every
// cell of the plain labelling (the reference's), whatever the 63 tags, on
// every thread count; the image is the image of image(grid, options).
TEST_F(ImageParallel, HostSinkGetsThePlainLabellingOfTheImagesLabelling) {
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    int connectivity;
    std::int64_t min_size, max_size;
    char unlit;  // the grid's unlit byte: any byte but '1' is unlit
  };
  const std::vector<Case> cases = {
      {"noise: hundreds of blocks", scenes::noise(70, 50, 0.5, 11), 4, 1, INT64_MAX, '0'},
      {"noise at 8, sized 2 to 30", scenes::noise(90, 41, 0.45, 12), 8, 2, 30, '0'},
      {"a comb open to the bottom", scenes::comb(40, 70, true), 4, 1, INT64_MAX, '0'},
      {"a checkerboard at 8, unlit 'x'", scenes::checkerboard(33, 20), 8, 1, INT64_MAX, 'x'},
      {"a spiral, dropped by its size", scenes::spiral(23), 4, 1, 10, '0'},
      {"a wide random grid", scenes::noise(1501, 300, 0.3, 13), 4, 1, INT64_MAX, '0'},
  };
  for (const Case& c : cases) {
    const reference::Labelling want =
        reference::filter(reference::label(c.rows, c.connectivity), c.min_size, c.max_size);
    const litgrid::Grid grid = gridOfRows(c.rows, c.unlit);
    litgrid::LabelOptions options;
    options.connectivity = c.connectivity;
    options.min_size = c.min_size;
    options.max_size = c.max_size;
    for (int t : {1, 2, 5, 16}) {
      const std::string name = c.name + ", " + std::to_string(t) + " threads";
      options.threads = t;
      image plain(grid, options);
      litgrid::LabelMap ids;
      litgrid::RecordList all;
      litgrid::RecordList first(5);
      litgrid::FanOut also;
      also.add(ids);
      also.add(all);
      also.add(first);
      image img(grid, options, also);
      ASSERT_FALSE(img.load_failed) << name << ": " << img.load_error;
      EXPECT_EQ(std::vector<std::uint32_t>(ids.ids(), ids.ids() + grid.cells()), want.labels) << name;
      reference::expectSameBlocks(all.records, want.blocks, name);
      EXPECT_EQ(all.summary.kept, static_cast<std::int64_t>(want.blocks.size())) << name;
      EXPECT_EQ(first.records.size(), std::min<std::size_t>(5, want.blocks.size())) << name;
      // The image is the one without the sink.
      EXPECT_EQ(reportOf(img), reportOf(plain)) << name;
      EXPECT_TRUE(img.img_array == plain.img_array) << name;
      EXPECT_EQ(img.search_stopped, plain.search_stopped) << name;
      EXPECT_EQ(img.search_stopped, want.blocks.size() > image::kMaxBlocks) << name;
      // Records alone: no runs asked for, every record all the same.
      litgrid::RecordList records;
      image by_records(grid, options, records);
      reference::expectSameBlocks(records.records, want.blocks, name + ", records alone");
      EXPECT_EQ(reportOf(by_records), reportOf(plain)) << name << ", records alone";
      EXPECT_TRUE(by_records.img_array == plain.img_array) << name << ", records alone";
    }
  }
}

// A failure of the host's sink ends the analysis with its message; a load
// failure calls nothing of the sink's.
TEST(ImageOptions, HostSinkFailureEndsTheAnalysis) {
  struct Refusing final : litgrid::BlockSink {
    bool begun = false;
    litgrid::Status begin(std::size_t, std::int64_t) override {
      begun = true;
      return litgrid::Status();
    }
    litgrid::Status blocks(const litgrid::RecordRun*, std::size_t, litgrid::ThreadPool&) override {
      return litgrid::Status::failure("the host refused");
    }
  };
  const litgrid::Grid grid = gridOfRows(scenes::noise(30, 20, 0.4, 3));
  for (int t : {1, 3}) {
    litgrid::LabelOptions options;
    options.threads = t;
    Refusing sink;
    image img(grid, options, sink);
    EXPECT_TRUE(img.load_failed) << t;
    EXPECT_EQ(img.load_error, "the host refused") << t;
    EXPECT_TRUE(img.img_array.empty() && img.block_array.empty() && img.width == 0 && img.height == 0) << t;
  }
  litgrid::Grid tall;
  ASSERT_TRUE(tall.allocate(1, 22000000, '0').ok());
  Refusing sink;
  image big(tall, litgrid::LabelOptions(), sink);
  EXPECT_TRUE(big.load_failed);
  EXPECT_FALSE(sink.begun);
}

// Rows a host cut shorter are written short, by the file and the terminal
// writers alike, on every thread count.
TEST_F(ImageParallel, RowsCutByTheHostAreWrittenShort) {
  const std::vector<std::string> rows = scenes::noise(700, 900, 0.2, 14);  // several bands of out.txt
  for (int t : {1, 4}) {
    litgrid::LabelOptions options;
    options.threads = t;
    image img(gridOfRows(rows), options);
    img.img_array[3].resize(10);
    img.img_array[500].clear();
    std::string want;
    for (const std::vector<char>& row : img.img_array) {
      for (char c : row) want += c == '0' ? '-' : c;
      want += '\n';
    }
    img.writeToFile("cut.txt");
    ASSERT_FALSE(img.write_failed) << img.write_error;
    EXPECT_TRUE(readFile("cut.txt") == want) << t;
    EXPECT_TRUE(terminalOf(img) == want) << t;
  }
}

}  // namespace
