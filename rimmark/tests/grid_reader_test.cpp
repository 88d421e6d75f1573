/*
 * Feeds text grids to GridReader and compares cells, sums and error messages with expected ones.
 * readText drives the reader: it feeds pieces until the grid is complete or refused, calls
 * finish(), and copies the result out. The two table tests pass their cases on to
 * expectSameInEveryPiece, which repeats the read with other cuts and with the size known or not. A
 * random test checks against a plain count, and the last test covers paths that cannot be opened
 * or read.
 */
#include "rimmark/grid_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace rimmark {
namespace {

// The defaults are also the expectation for a refused grid: ok false, no cells and zero sums, so a
// refusal case sets just the error.
struct Read {
  bool ok = false;
  std::string error;
  std::string cells;  // width * height bytes when ok
  std::size_t width = 0, height = 0;
  std::uint64_t lit = 0, column_sum = 0, row_sum = 0;
};

// Feeds text in pieces of at most `piece` bytes, telling the reader the size
// when known is true.
Read readText(const std::string& text, std::size_t piece, bool known = true) {
  // The size is a hint given before the first byte; kUnknownSize stands for input whose length
  // cannot be told ahead.
  GridReader reader(known ? text.size() : GridReader::kUnknownSize);
  // Stopping at complete() leaves text after the last row unfed, and min keeps the last piece
  // inside the text. Empty text feeds nothing, so finish() alone has to report the missing width
  // line.
  for (std::size_t at = 0; at < text.size() && !reader.complete(); at += piece) {
    // A refusal ends the feeding but not the read: finish() below still has to return false, and
    // error() gives the reason.
    if (!reader.feed(text.data() + at, std::min(piece, text.size() - at))) break;
  }
  Read r;
  r.ok = reader.finish();
  r.error = reader.error();
  if (r.ok) {
    Grid& g = reader.grid();
    r.width = g.width;
    r.height = g.height;
    // The length is given because cells may be NUL bytes, at which a plain C string copy would
    // stop.
    r.cells.assign(g.cells.get(), g.width * g.height);
    r.lit = g.lit_count;
    r.column_sum = g.column_sum;
    r.row_sum = g.row_sum;
  }
  return r;
}

// Every way of cutting the text into pieces must read the same: one piece,
// single bytes, and a few sizes in between that cut rows at every offset.
void expectSameInEveryPiece(const std::string& text, const Read& want, const std::string& name) {
  // Pieces of one byte part every CR from its LF, so the reader has to carry a pending CR from one
  // feed to the next. The last size exceeds the text and gives it in one feed.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                            std::size_t{9}, std::size_t{64}, text.size() + 1}) {
    for (bool known : {true, false}) {
      Read got = readText(text, piece, known);
      EXPECT_EQ(got.ok, want.ok) << name << " piece " << piece;
      EXPECT_EQ(got.error, want.error) << name << " piece " << piece;
      EXPECT_EQ(got.cells, want.cells) << name << " piece " << piece;
      EXPECT_EQ(got.lit, want.lit) << name << " piece " << piece;
      EXPECT_EQ(got.column_sum, want.column_sum) << name << " piece " << piece;
      EXPECT_EQ(got.row_sum, want.row_sum) << name << " piece " << piece;
    }
  }
}

// Sums use column and row numbers from zero. In "crlf everywhere" the rows 010 and 001 are lit at
// column 1 of row 0 and column 2 of row 1, giving 2 lit cells, column sum 3 and row sum 1.
TEST(GridReader, AcceptsGridsAndKeepsEveryCell) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width, height;
    std::string cells;
    std::uint64_t lit, column_sum, row_sum;
  };
  // The NUL case passes its length, 7, since the string would otherwise end at the NUL, and splits
  // the literal so that the digit 1 does not join the escape as "\01". A CR counts as part of the
  // line end when it is the last character before the LF or the end of the file; elsewhere it is a
  // cell.
  const std::vector<Case> cases = {
      {"plain", "3\n2\n010\n000\n", 3, 2, "010000", 1, 1, 0},
      {"crlf everywhere", "3\r\n2\r\n010\r\n001\r\n", 3, 2, "010001", 2, 3, 1},
      {"no line feed after the last row", "3\n2\n010\n001", 3, 2, "010001", 2, 3, 1},
      {"carriage return ends the file", "3\n2\n010\n001\r", 3, 2, "010001", 2, 3, 1},
      {"other characters are unlit cells", "3\n2\na1\t\n\x7f 1\n", 3, 2, "a1\t\x7f 1", 2, 3, 1},
      {"nul bytes are cells", std::string("2\n1\n\0" "1\n", 7), 2, 1, std::string("\0" "1", 2), 1,
       1, 0},
      {"a carriage return inside a row is a cell", "3\n1\n1\r1\n", 3, 1, "1\r1", 2, 2, 0},
      {"one of two carriage returns is a cell", "3\n1\n01\r\r\n", 3, 1, "01\r", 1, 1, 0},
      {"header by atoi rules", " +3 cells\n\t2\n111\n111\n", 3, 2, "111111", 6, 6, 3},
      {"what follows the last row is not read", "1\n1\n1\nnot a row at all", 1, 1, "1", 1, 0, 0},
      {"one by one", "1\n1\n0\n", 1, 1, "0", 0, 0, 0},
  };
  for (const Case& c : cases) {
    Read want;
    want.ok = true;
    want.width = c.width;
    want.height = c.height;
    want.cells = c.cells;
    want.lit = c.lit;
    want.column_sum = c.column_sum;
    want.row_sum = c.row_sum;
    Read got = readText(c.text, c.text.size());
    EXPECT_TRUE(got.ok) << c.name << ": " << got.error;
    // Width and height are checked on this one read; the repeated reads below compare the cells
    // and the sums.
    EXPECT_EQ(got.width, c.width) << c.name;
    EXPECT_EQ(got.height, c.height) << c.name;
    expectSameInEveryPiece(c.text, want, c.name);
  }
}

TEST(GridReader, RefusesWhatIsNotAGridNamingTheLine) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The limit is inclusive: 65536 x 65536 is exactly 4294967296 cells and passes, 65536 x 65537 is
  // 65536 cells more and fails. An overlong row is counted to its end, so the message says 22
  // cells, not just more than 3. Of the two CRs in "010\r\r\n" one belongs to the line end and the
  // other is the fourth cell.
  const std::vector<Case> cases = {
      {"", "line 1 is missing: the file ends before the width"},
      {"3\n", "line 2 is missing: the file ends before the height"},
      {"3", "line 2 is missing: the file ends before the height"},
      {"3\n2", "line 3 is missing: the file ends after 0 of 2 rows"},
      {"wide\n2\n", "line 1: the width is not a number"},
      {"3\n\n010\n", "line 2: the height is not a number"},
      {"- 3\n2\n", "line 1: the width is not a number"},
      {"0\n2\n", "line 1: the width 0 is below 1"},
      {"3\n-2\n", "line 2: the height -2 is below 1"},
      {"3\n-99999999999\n", "line 2: the height is below 1"},
      {"3000000000\n1\n", "line 1: the width is beyond 2147483647"},
      {"3\n" + std::string(200, '9') + "\n", "line 2: the height is beyond 2147483647"},
      {"2000000000\n2000000000\n",
       "line 2: a grid of 2000000000 x 2000000000 cells is beyond the limit of 4294967296 cells"},
      {"65536\n65537\n",
       "line 2: a grid of 65536 x 65537 cells is beyond the limit of 4294967296 cells"},
      // Exactly at the bound the header is taken; the rows are then missing.
      {"65536\n65536\n", "line 3 is missing: the file ends after 0 of 65536 rows"},
      {"2147483647\n2\n0", "line 3 has 1 cell, expected 2147483647"},
      {"3\n2\n01\n000\n", "line 3 has 2 cells, expected 3"},
      {"3\n2\n0101\n000\n", "line 3 has 4 cells, expected 3"},
      {"3\n2\n000\n0101\n", "line 4 has 4 cells, expected 3"},
      {"3\n2\n010\n", "line 4 is missing: the file ends after 1 of 2 rows"},
      {"3\n2\n010\n\n", "line 4 has 0 cells, expected 3"},
      {"3\n2\n010\n00", "line 4 has 2 cells, expected 3"},
      {"3\n2\n010\n0000000000000000000000", "line 4 has 22 cells, expected 3"},
      {"3\n2\n01\r\n000\n", "line 3 has 2 cells, expected 3"},
      {"3\n1\n01\r", "line 3 has 2 cells, expected 3"},
      {"3\n2\n010\r\r\n000\n", "line 3 has 4 cells, expected 3"},
      {"3\n2\n010\rx\r\n000\n", "line 3 has 5 cells, expected 3"},
      {"3\n2\n010\r\r", "line 3 has 4 cells, expected 3"},
      {"1\n1\n\r\n", "line 3 has 0 cells, expected 1"},
      {"8\n4\n11110000\n00001111\n", "line 5 is missing: the file ends after 2 of 4 rows"},
  };
  for (const Case& c : cases) {
    Read want;
    want.error = c.error;
    Read got = readText(c.text, c.text.size());
    EXPECT_FALSE(got.ok) << c.text;
    EXPECT_EQ(got.error, c.error) << c.text;
    expectSameInEveryPiece(c.text, want, c.text);
  }
}

// A size that lies (too small, as for a file still growing) costs a
// reallocation, not a wrong grid.
TEST(GridReader, ToleratesAWrongSizeHint) {
  std::string text = "4\n3\n1111\n0110\n1001\n";
  // The text is 19 bytes long, so all three hints are too small.
  for (std::uint64_t hint : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{13}}) {
    GridReader reader(hint);
    for (char c : text) reader.feed(&c, 1);
    ASSERT_TRUE(reader.finish()) << reader.error();
    // 12 is 4 x 3: the stored cells hold no line ends. The rows have 4, 2 and 2 lit cells, which
    // makes the 8 below.
    EXPECT_EQ(std::string(reader.grid().cells.get(), 12), "111101101001") << hint;
    EXPECT_EQ(reader.grid().lit_count, 8u);
  }
}

// Random grids of random bytes, written with random line ends, read in random
// pieces: the cells and sums match a plain count.
TEST(GridReader, RandomGridsMatchAPlainCount) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(12345);
  const char alphabet[] = "0101010110x\r";
  for (int round = 0; round < 300; ++round) {
    std::size_t w = 1 + rng() % 40, h = 1 + rng() % 12;
    std::string cells(w * h, '0');
    // sizeof counts the terminating NUL, so one is taken off: 12 characters to draw from, five of
    // them '1'. The x and the CR test that other bytes are kept but not counted.
    for (char& c : cells) c = alphabet[rng() % (sizeof alphabet - 1)];
    std::string text = std::to_string(w) + "\n" + std::to_string(h) + "\n";
    Read want;
    want.ok = true;
    for (std::size_t y = 0; y < h; ++y) {
      text.append(cells, y * w, w);
      bool last = y + 1 == h;
      int end = static_cast<int>(rng() % 3);  // LF, CR LF, or (last row) nothing
      if (end == 1) text += "\r\n";
      // A draw of 2 leaves out the line end on the last row only; on an earlier row it gives an
      // LF, without which two rows would run together.
      if (end == 0 || (end == 2 && !last)) text += "\n";
      for (std::size_t x = 0; x < w; ++x) {
        if (cells[y * w + x] == '1') {
          ++want.lit;
          want.column_sum += x;
          want.row_sum += y;
        }
      }
    }
    // A CR as the last cell of a row reads as a line end; keep such rows out.
    bool cr_at_end = false;
    // With width 3, the row "01\r" followed by an LF would be read as 2 cells and refused. The
    // whole round is dropped if any row ends this way.
    for (std::size_t y = 0; y < h; ++y) cr_at_end |= cells[y * w + w - 1] == '\r';
    if (cr_at_end) continue;
    want.cells = cells;
    Read got = readText(text, 1 + rng() % 50, rng() % 2 == 0);
    ASSERT_TRUE(got.ok) << got.error << " in round " << round;
    EXPECT_EQ(got.cells, want.cells) << round;
    EXPECT_EQ(got.lit, want.lit) << round;
    EXPECT_EQ(got.column_sum, want.column_sum) << round;
    EXPECT_EQ(got.row_sum, want.row_sum) << round;
  }
}

// The two paths fail at different steps: the first cannot be opened, while a directory can be
// opened for reading and fails at the read. The message names the step, then the system's reason.
TEST(GridReader, FileErrorsSayWhy) {
  Grid grid;
  std::string error;
  EXPECT_FALSE(readGridFile("no/such/file.txt", grid, error));
  EXPECT_EQ(error, "cannot open: No such file or directory");
  EXPECT_FALSE(readGridFile(".", grid, error));
  EXPECT_EQ(error, "cannot read: Is a directory");
}

}  // namespace
}  // namespace rimmark
