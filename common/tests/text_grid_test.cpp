/*
 * Checks reading of textual grids (a width line, a height line, then rows of cells) in lenient and
 * strict mode, from memory and from files. Most tests go through readText, which feeds a reader in
 * pieces, finishes it and copies out either the grid or the refusal. expectSameInEveryPiece
 * repeats such a read at many piece sizes, because the reader must carry its state across calls to
 * feed. Tables of inputs then fix the accepted cells and the exact messages. The later tests use
 * sinks of their own, the growth of the builder and grid, and a temporary directory with a file
 * and a FIFO.
 */
#include "common/text_grid.h"

#include <gtest/gtest.h>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace litgrid {
namespace {

const GridMode kModes[] = {GridMode::kLenient, GridMode::kStrict};

const char* modeName(GridMode mode) { return mode == GridMode::kLenient ? "lenient" : "strict"; }

// The outcome copied out of the builder, so it outlives it. After a refusal the sizes stay 0 and
// the cells empty, so comparing two refused reads comes down to comparing their messages.
struct Read {
  bool ok = false;
  std::string error;
  std::size_t width = 0, height = 0;
  std::string cells;  // width * height bytes when ok
};

// Feeds text in pieces of at most `piece` bytes, telling the builder the size
// when known is true.
Read readText(const std::string& text, GridMode mode, std::size_t piece, bool known = true) {
  GridBuilder builder;
  // The hint must come before the header is complete: begin() sizes its first reservation by it
  // and does not look at it again.
  if (known) builder.expectBytes(text.size());
  TextGridReader reader(mode, builder);
  // A piece of 0 would never advance through a non-empty text, so piece must be at least 1. An
  // empty text feeds nothing at all, which is what lets lenient mode tell an empty input from one
  // with a blank first line.
  for (std::size_t at = 0; at < text.size() && !reader.complete(); at += piece) {
    if (!reader.feed(text.data() + at, std::min(piece, text.size() - at))) break;
  }
  // Needed after a refusal as well as after a full read: it returns the failure kept by feed, ends
  // a last line that has no line feed, and deals with rows that never came.
  Status s = reader.finish();
  Read r;
  r.ok = s.ok();
  r.error = s.message();
  if (r.ok) {
    const Grid& g = builder.grid();
    r.width = g.width();
    r.height = g.height();
    // A grid without cells may have no storage, so the null pointer is replaced before it reaches
    // assign.
    r.cells.assign(g.data() == nullptr ? "" : g.data(), g.cells());
  }
  return r;
}

// Every way of cutting the text into pieces of 1 to 64 bytes, with and without
// the size, must read as the whole text fed at once does.
void expectSameInEveryPiece(const std::string& text, GridMode mode, const std::string& name) {
  // One more than the size feeds the whole text in one call and is still a valid piece when the
  // text is empty.
  const Read want = readText(text, mode, text.size() + 1);
  // A piece of 1 puts a boundary between any two bytes, so a carriage return and its line feed, a
  // sign and its digit, or the cells of one row arrive in separate calls.
  for (std::size_t piece = 1; piece <= 64; ++piece) {
    for (bool known : {true, false}) {
      Read got = readText(text, mode, piece, known);
      // ASSERT leaves only this helper at the first difference; the calling test goes on with its
      // next case.
      ASSERT_EQ(got.ok, want.ok) << name << " piece " << piece;
      ASSERT_EQ(got.error, want.error) << name << " piece " << piece;
      ASSERT_EQ(got.width, want.width) << name << " piece " << piece;
      ASSERT_EQ(got.height, want.height) << name << " piece " << piece;
      ASSERT_EQ(got.cells, want.cells) << name << " piece " << piece;
    }
  }
}

// One table of header lines, each tried as the width line and as the height
// line, in both modes: the same value or the same refusal.
TEST(TextGrid, HeaderLinesReadTheSameInBothModes) {
  struct Case {
    const char* name;
    std::string line;
    std::size_t value;   // when accepted
    const char* error;   // %d: the line, %s: "width" or "height"; "" when accepted;
                         // nullptr: refused by each mode's own range rule
  };
  // Two literals, because "\05" in one would be a single octal escape. The explicit length keeps
  // the string from ending at the nul byte.
  const std::string nul("\0" "5", 2);
  // The bound counts the bytes before the line feed: 4095 spaces and a digit make 4096 and are
  // read, while 4096 spaces and a digit leave one byte that does not fit and are refused. A
  // carriage return needs no special care after a number, since parsing stops at the first byte
  // that is not a digit.
  const std::vector<Case> cases = {
      {"plain", "5", 5, ""},
      {"blanks", " \t\v\f5", 5, ""},
      {"70 spaces", std::string(70, ' ') + "5", 5, ""},
      {"100 zeros", std::string(100, '0') + "5", 5, ""},
      {"plus sign", "+5", 5, ""},
      {"rest of the line ignored", "5 cells wide", 5, ""},
      {"carriage return", "5\r", 5, ""},
      {"exactly the bound", std::string(kMaxLineBytes - 1, ' ') + "5", 5, ""},
      {"sign alone: plus", "+", 0, "line %d: the %s is not a number"},
      {"sign alone: minus", "-", 0, "line %d: the %s is not a number"},
      {"sign then blank", "- 5", 0, "line %d: the %s is not a number"},
      {"word", "abc", 0, "line %d: the %s is not a number"},
      {"empty line", "", 0, "line %d: the %s is not a number"},
      {"carriage return alone", "\r", 0, "line %d: the %s is not a number"},
      {"nul byte", nul, 0, "line %d: the %s is not a number"},
      {"one beyond the bound", std::string(kMaxLineBytes, ' ') + "5", 0,
       "line %d is longer than 4096 bytes%.0s"},
      {"negative", "-5", 0, nullptr},
      {"beyond an int", "99999999999", 0, nullptr},
      {"far below an int", "-99999999999", 0, nullptr},
  };
  for (const Case& c : cases) {
    for (int line = 1; line <= 2; ++line) {
      // The other header number is 1, and the rows fit a value of 5.
      std::string text = line == 1 ? c.line + "\n1\n11111\n" : "1\n" + c.line + "\n1\n1\n1\n1\n1\n";
      std::string name = std::string(c.name) + " on line " + std::to_string(line);
      Read got[2];
      for (int m = 0; m < 2; ++m) {
        got[m] = readText(text, kModes[m], text.size());
        expectSameInEveryPiece(text, kModes[m], name + " " + modeName(kModes[m]));
      }
      EXPECT_EQ(got[0].ok, got[1].ok) << name;
      if (c.error != nullptr && c.error[0] == '\0') {
        for (const Read& r : got) {
          EXPECT_TRUE(r.ok) << name << ": " << r.error;
          EXPECT_EQ(line == 1 ? r.width : r.height, c.value) << name;
        }
      } else if (c.error != nullptr) {
        char want[128];
        // Each format is given both arguments. The message about length has no use for the second,
        // so its %.0s consumes the word and prints nothing of it.
        std::snprintf(want, sizeof want, c.error, line, line == 1 ? "width" : "height");
        EXPECT_EQ(got[0].error, want) << name;
        EXPECT_EQ(got[1].error, want) << name;
      } else {
        // The modes word these refusals differently, for example "width -5 is below 0" against
        // "the width -5 is below 1", so only the refusal itself is checked here. The exact texts
        // are in the next test.
        EXPECT_FALSE(got[0].ok) << name;
        EXPECT_FALSE(got[1].error.empty()) << name;
      }
    }
  }
}

// Where the modes part on purpose: empty inputs and numbers out of range.
TEST(TextGrid, EachModeKeepsItsOwnRangeOfSizes) {
  struct Case {
    std::string text;
    const char* lenient;  // "" when it reads as an empty grid
    const char* strict;
  };
  // A header line is judged as soon as it ends, so "0" and a line feed fails on the width in
  // strict mode but on the missing height in lenient mode, where 0 is allowed. Strict mode tests
  // for a value below 1 before it tests the fit, and leaves out a number that does not fit an int:
  // -99999999999 gives "the height is below 1".
  const std::vector<Case> cases = {
      {"", "", "line 1 is missing: the file ends before the width"},
      {"0\n0\n", "", "line 1: the width 0 is below 1"},
      {"0\n5\n", "", "line 1: the width 0 is below 1"},
      {"5\n0\n", "", "line 2: the height 0 is below 1"},
      {"\n", "line 1: the width is not a number", "line 1: the width is not a number"},
      {"0\n", "line 2 is missing: the file ends before the height",
       "line 1: the width 0 is below 1"},
      {"5", "line 2 is missing: the file ends before the height",
       "line 2 is missing: the file ends before the height"},
      {"-5\n1\n", "line 1: width -5 is below 0", "line 1: the width -5 is below 1"},
      {"1\n-2\n", "line 2: height -2 is below 0", "line 2: the height -2 is below 1"},
      {"3000000000\n1\n", "line 1: width does not fit an int",
       "line 1: the width is beyond 2147483647"},
      {"1\n-99999999999\n", "line 2: height does not fit an int", "line 2: the height is below 1"},
  };
  for (const Case& c : cases) {
    Read lenient = readText(c.text, GridMode::kLenient, c.text.size() + 1);
    Read strict = readText(c.text, GridMode::kStrict, c.text.size() + 1);
    if (c.lenient[0] == '\0') {
      EXPECT_TRUE(lenient.ok) << c.text << ": " << lenient.error;
      EXPECT_EQ(lenient.cells, "") << c.text;
    } else {
      EXPECT_EQ(lenient.error, c.lenient) << c.text;
    }
    EXPECT_FALSE(strict.ok) << c.text;
    EXPECT_EQ(strict.error, c.strict) << c.text;
  }
}

TEST(TextGrid, StrictModeKeepsEveryCellAsRead) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width, height;
    std::string cells;
  };
  // A carriage return belongs to the line end only when it directly precedes the line feed or the
  // end of the input. With width 3, "01\r\r\n" has the cells 0, 1 and the first carriage return;
  // the second one ends the line. With a single carriage return the same row would count as 2
  // cells and be refused.
  const std::vector<Case> cases = {
      {"plain", "3\n2\n010\n000\n", 3, 2, "010000"},
      {"crlf everywhere", "3\r\n2\r\n010\r\n001\r\n", 3, 2, "010001"},
      {"no line feed after the last row", "3\n2\n010\n001", 3, 2, "010001"},
      {"carriage return ends the file", "3\n2\n010\n001\r", 3, 2, "010001"},
      {"other characters are unlit cells", "3\n2\na1\t\n\x7f 1\n", 3, 2, "a1\t\x7f 1"},
      {"nul bytes are cells", std::string("2\n1\n\0" "1\n", 7), 2, 1, std::string("\0" "1", 2)},
      {"a carriage return inside a row is a cell", "3\n1\n1\r1\n", 3, 1, "1\r1"},
      {"one of two carriage returns is a cell", "3\n1\n01\r\r\n", 3, 1, "01\r"},
      {"header by atoi rules", " +3 cells\n\t2\n111\n111\n", 3, 2, "111111"},
      {"what follows the last row is not read", "1\n1\n1\nnot a row at all", 1, 1, "1"},
      {"one by one", "1\n1\n0\n", 1, 1, "0"},
  };
  for (const Case& c : cases) {
    Read got = readText(c.text, GridMode::kStrict, c.text.size());
    EXPECT_TRUE(got.ok) << c.name << ": " << got.error;
    EXPECT_EQ(got.width, c.width) << c.name;
    EXPECT_EQ(got.height, c.height) << c.name;
    EXPECT_EQ(got.cells, c.cells) << c.name;
    expectSameInEveryPiece(c.text, GridMode::kStrict, c.name);
  }
}

TEST(TextGrid, StrictModeRefusesWhatIsNotAGridNamingTheLine) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Counts in the messages leave out a carriage return that ends the line. For "010\rx\r\n" with
  // width 3, three cells are stored, then the carriage return and x count 2 and the last carriage
  // return makes 3, less 1 for the line end: 3 + 3 - 1 = 5 cells. Counting stops once 4096 bytes
  // past the width are exceeded, so 3 + 4096 zeros are still counted as 4099 cells, and one zero
  // more is only called too long.
  const std::vector<Case> cases = {
      {"3\n", "line 2 is missing: the file ends before the height"},
      {"3\n2", "line 3 is missing: the file ends after 0 of 2 rows"},
      {"wide\n2\n", "line 1: the width is not a number"},
      {"3\n\n010\n", "line 2: the height is not a number"},
      {"3\n" + std::string(200, '9') + "\n", "line 2: the height is beyond 2147483647"},
      {"2000000000\n2000000000\n",
       "line 2: a grid of 2000000000 x 2000000000 cells is beyond the limit of 4294967296 cells"},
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
      {"3\n2\n" + std::string(3 + kMaxLineBytes, '0') + "\n000\n",
       "line 3 has 4099 cells, expected 3"},
      {"3\n2\n" + std::string(4 + kMaxLineBytes, '0') + "\n000\n",
       "line 3 is longer than 4099 bytes"},
  };
  for (const Case& c : cases) {
    Read got = readText(c.text, GridMode::kStrict, c.text.size());
    EXPECT_FALSE(got.ok) << c.text;
    EXPECT_EQ(got.error, c.error) << c.text;
    // The name is cut because some texts run to thousands of bytes.
    expectSameInEveryPiece(c.text, GridMode::kStrict, c.text.substr(0, 40));
  }
}

// The same malformed rows, read by each mode: lenient pads, cuts and fills in;
// strict refuses naming the line.
TEST(TextGrid, LenientRepairsWhatStrictRefuses) {
  struct Case {
    const char* name;
    std::string text;
    std::string lenient;  // the cells read
    const char* strict;   // the refusal, or "" when strict reads the same cells
  };
  // In "11\r\n" with width 3 the carriage return fills the third cell and loads as '0', just as
  // padding would, so lenient mode needs no rule for it. Strict mode sees the line feed right
  // after that cell and counts 2.
  const std::vector<Case> cases = {
      {"whole", "3\n2\n011\n100\n", "011100", ""},
      {"crlf", "3\r\n2\r\n011\r\n100\r\n", "011100", ""},
      {"no final line feed", "3\n2\n011\n100", "011100", ""},
      {"short row padded", "3\n2\n1\n111\n", "100111", "line 3 has 1 cell, expected 3"},
      {"short row with cr", "3\n2\n11\r\n111\n", "110111", "line 3 has 2 cells, expected 3"},
      {"long row cut", "3\n2\n11111\n101\n", "111101", "line 3 has 5 cells, expected 3"},
      {"missing row unlit", "3\n2\n111\n", "111000",
       "line 4 is missing: the file ends after 1 of 2 rows"},
      {"every row missing", "3\n2\n", "000000", "line 3 is missing: the file ends after 0 of 2 rows"},
      {"last row cut short by the end", "3\n2\n111\n1", "111100", "line 4 has 1 cell, expected 3"},
      {"other bytes unlit", "3\n1\na1*\n", "010", nullptr},
      {"long row of any length", "1\n2\n1" + std::string(kMaxLineBytes, '0') + "\n1\n", "11",
       "line 3 has 4097 cells, expected 1"},
      {"long row beyond the bound", "1\n2\n1" + std::string(kMaxLineBytes + 1, '0') + "\n1\n", "11",
       "line 3 is longer than 4097 bytes"},
  };
  for (const Case& c : cases) {
    Read lenient = readText(c.text, GridMode::kLenient, c.text.size());
    EXPECT_TRUE(lenient.ok) << c.name << ": " << lenient.error;
    EXPECT_EQ(lenient.cells, c.lenient) << c.name;
    Read strict = readText(c.text, GridMode::kStrict, c.text.size());
    // Both modes accept this row but store it differently: lenient mode turns "a1*" into "010",
    // strict mode keeps the bytes. So the cells are not compared.
    if (c.strict == nullptr) {
      EXPECT_TRUE(strict.ok) << c.name;
    } else if (c.strict[0] == '\0') {
      EXPECT_EQ(strict.cells, c.lenient) << c.name;
    } else {
      EXPECT_EQ(strict.error, c.strict) << c.name;
    }
    expectSameInEveryPiece(c.text, GridMode::kLenient, c.name);
    expectSameInEveryPiece(c.text, GridMode::kStrict, c.name);
  }
}

// An input that never ends a line is refused within a bound, however much
// more would come (as from /dev/zero): a header line or a strict row within
// kMaxLineBytes, a lenient row (which cuts long rows) within kMaxRowOverrun.
TEST(TextGrid, EndlessLinesAreRefusedAtOnce) {
  const std::string spaces(std::size_t{1} << 10, ' ');
  const std::string zeros(std::size_t{1} << 10, '\0');
  const std::string cells(std::size_t{1} << 10, '0');
  struct Case {
    const char* name;
    GridMode mode;
    std::string start;
    const std::string* endless;
    const char* error;
    std::size_t bound = kMaxLineBytes;  // the most that may be fed before the refusal
  };
  std::vector<Case> cases;
  for (GridMode mode : kModes) {
    cases.push_back({"spaces", mode, "", &spaces, "line 1 is longer than 4096 bytes"});
    cases.push_back({"nul bytes", mode, "", &zeros, "line 1: the width is not a number"});
    // The sign and the nul bytes arrive in separate calls, so the reader must remember the sign to
    // know that no number can follow.
    cases.push_back({"a sign then nul bytes", mode, " -", &zeros, "line 1: the width is not a number"});
    cases.push_back({"height line", mode, "3\n", &spaces, "line 2 is longer than 4096 bytes"});
  }
  cases.push_back({"a row", GridMode::kStrict, "3\n2\n", &cells, "line 3 is longer than 4099 bytes"});
  cases.push_back({"a row", GridMode::kLenient, "3\n2\n", &cells, "line 3 is longer than 1048579 bytes",
                   kMaxRowOverrun});
  cases.push_back({"nul bytes in a row", GridMode::kLenient, "3\n2\n", &zeros,
                   "line 3 is longer than 1048579 bytes", kMaxRowOverrun});
  // The endless row must not be the last one. A lenient reader is done once the last row has its
  // width, and from then on feed accepts and ignores whatever comes, so no refusal would follow.
  // Hence a height of 3 for a second row.
  cases.push_back({"the second row", GridMode::kLenient, "3\n3\n111\n", &cells,
                   "line 4 is longer than 1048579 bytes", kMaxRowOverrun});
  for (const Case& c : cases) {
    GridBuilder builder;
    TextGridReader reader(c.mode, builder);
    ASSERT_TRUE(reader.feed(c.start.data(), c.start.size()));
    std::size_t fed = 0;
    // Only accepted pieces are counted, and the cap of 1 GiB ends the loop if no refusal comes.
    while (fed < (std::size_t{1} << 30) && reader.feed(c.endless->data(), c.endless->size())) {
      fed += c.endless->size();
    }
    // The bound is met exactly by spaces: four pieces of 1024 fill the 4096 bytes of the header
    // line, and the fifth is refused, which leaves fed at 4096.
    EXPECT_LE(fed, c.bound) << c.name << " " << modeName(c.mode);
    EXPECT_EQ(reader.finish().message(), c.error) << c.name << " " << modeName(c.mode);
  }
}

// Lenient mode cuts a row that runs up to kMaxRowOverrun bytes past its width
// and refuses one a byte longer, however the input is cut.
TEST(TextGrid, LenientRowsAreCutUpToTheBound) {
  struct Case {
    std::size_t past;   // bytes after the width's cells, before the line feed
    const char* error;  // "" when the row is cut and read
  };
  // The message adds the width to the bound, 2 + 1048576 = 1048578. The line feed itself is not
  // counted, and reaching the bound exactly is still allowed.
  const Case cases[] = {{kMaxRowOverrun, ""}, {kMaxRowOverrun + 1, "line 3 is longer than 1048578 bytes"}};
  for (const Case& c : cases) {
    const std::string text = "2\n2\n10" + std::string(c.past, '1') + "\n01\n";
    for (std::size_t piece : {text.size(), std::size_t{4096}, std::size_t{7}}) {
      Read r = readText(text, GridMode::kLenient, piece);
      EXPECT_EQ(r.error, c.error) << c.past << " piece " << piece;
      if (c.error[0] == '\0') {
        EXPECT_EQ(r.cells, "1001") << c.past << " piece " << piece;
      }
    }
  }
}

// A sink that keeps one row only: rows come in order, whole, with padding
// for what is missing, so a grid of any height is read with one row of memory.
TEST(TextGrid, RowsStreamToASinkInOrder) {
  class OneRow : public GridSink {
   public:
    Status begin(std::size_t width, std::size_t height) override {
      // The marks show any cell of the first row that was never written. Later rows reuse the same
      // storage, so a cell left unwritten there would show the row before.
      row_.assign(width, '?');
      begun = std::to_string(width) + "x" + std::to_string(height);
      return Status();
    }
    char* cells(std::size_t y, std::size_t x, std::size_t n) override {
      EXPECT_EQ(y, rows.size());
      EXPECT_LE(x + n, row_.size());
      return &row_[x];
    }
    Status rowDone(std::size_t y) override {
      EXPECT_EQ(y, rows.size());
      rows.push_back(row_);
      // The count is at least 1 here, so the default stop_after of 0 never stops the read.
      if (rows.size() == stop_after) return Status::failure("the sink has had enough");
      return Status();
    }
    std::string begun;
    std::vector<std::string> rows;
    std::size_t stop_after = 0;

   private:
    std::string row_;
  };
  // The three rows cover three repairs: "1x1" has an unlit byte and lacks a cell, giving 1010;
  // "11111" is cut to 1111; the third is missing and must come out as 0000 although the sink still
  // holds 1111.
  const std::string text = "4\n3\n1x1\n11111\n";
  for (std::size_t piece = 1; piece <= text.size(); ++piece) {
    OneRow sink;
    TextGridReader reader(GridMode::kLenient, sink);
    for (std::size_t at = 0; at < text.size(); at += piece) {
      reader.feed(text.data() + at, std::min(piece, text.size() - at));
    }
    ASSERT_TRUE(reader.finish().ok()) << piece;
    EXPECT_EQ(sink.begun, "4x3");
    EXPECT_EQ(sink.rows, (std::vector<std::string>{"1010", "1111", "0000"})) << piece;
  }
  OneRow stopping;
  stopping.stop_after = 2;
  // A failure from rowDone ends the read and its message is passed on unchanged; the third row is
  // never asked for.
  EXPECT_EQ(readTextGrid(text.data(), text.size(), GridMode::kLenient, stopping).message(),
            "the sink has had enough");
  EXPECT_EQ(stopping.rows.size(), 2u);
}

// A sink that takes missing rows as unlit is given no cells for them, however
// many the header claims; a row cut short is still finished cell by cell.
TEST(TextGrid, MissingRowsGoToASinkAtOnce) {
  class Counting : public GridSink {
   public:
    Status begin(std::size_t width, std::size_t) override {
      row_.assign(width, '?');
      return Status();
    }
    char* cells(std::size_t, std::size_t x, std::size_t) override { return &row_[x]; }
    Status rowDone(std::size_t) override {
      rows.push_back(row_);
      return Status();
    }
    // Returning true tells the reader that all rows from y on are taken as unlit. It then finishes
    // at once; otherwise it would pad and complete about two billion rows one by one.
    bool unlitRows(std::size_t y) override {
      from = y;
      return true;
    }
    std::vector<std::string> rows;
    std::size_t from = 0;

   private:
    std::string row_;
  };
  struct Case {
    const char* text;
    std::vector<std::string> rows;
    std::size_t from;
  };
  // With "111\n1" the second row has begun, so it is padded to 100 and completed before unlitRows
  // is called with 2. With "111\n" no cell of the second row has come, so the call gets 1. The
  // last grid is whole and makes no call, leaving from at its initial 0.
  const Case cases[] = {
      {"3\n2000000000\n111\n1", {"111", "100"}, 2},
      {"3\n2000000000\n111\n", {"111"}, 1},
      {"4\n5\n", {}, 0},
      {"2\n2\n11\n01\n", {"11", "01"}, 0},
  };
  for (const Case& c : cases) {
    Counting sink;
    ASSERT_TRUE(readTextGrid(c.text, std::strlen(c.text), GridMode::kLenient, sink).ok()) << c.text;
    EXPECT_EQ(sink.rows, c.rows) << c.text;
    EXPECT_EQ(sink.from, c.from) << c.text;
  }
}

// The builder never holds more cells than the input has bytes when its size
// is known, however many the header claims.
TEST(TextGrid, BuilderMemoryFollowsTheInputNotTheHeader) {
  // begin() reserves the smaller of the cells claimed and the bytes announced: 16 for the first
  // text, though its header claims 65536 x 65536, and 12 for the third, whose 19 bytes include the
  // header and line feeds.
  for (const std::string& text : {std::string("65536\n65536\n0101"), std::string("2000000000\n2\n01"),
                                 std::string("4\n3\n1111\n0110\n1001\n")}) {
    GridBuilder builder;
    builder.expectBytes(text.size());
    TextGridReader reader(GridMode::kStrict, builder);
    reader.feed(text.data(), text.size());
    EXPECT_LE(builder.grid().capacity(), text.size()) << text;
  }
  // A size that lies (too small, as for a file still growing) costs a
  // reallocation, not a wrong grid.
  const std::string text = "4\n3\n1111\n0110\n1001\n";
  // The grid has 12 cells in 19 bytes of text. Hint 0 reserves nothing up front and hint 5 runs
  // out within the second row, so both grow while cells arrive, by at least doubling up to the
  // total. Hint 13 is too small for the text but enough for the cells.
  for (std::uint64_t hint : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{13}}) {
    GridBuilder builder;
    builder.expectBytes(hint);
    TextGridReader reader(GridMode::kStrict, builder);
    for (char c : text) reader.feed(&c, 1);
    ASSERT_TRUE(reader.finish().ok()) << hint;
    EXPECT_EQ(std::string(builder.grid().data(), 12), "111101101001") << hint;
  }
}

TEST(TextGrid, GridGrowsAndShrinksByRows) {
  Grid g;
  ASSERT_TRUE(g.allocate(3, 2, '0').ok());
  g.row(1)[2] = '1';
  ASSERT_TRUE(g.setHeight(4, 'x').ok());
  EXPECT_EQ(std::string(g.data(), g.cells()), "000001xxxxxx");
  ASSERT_TRUE(g.setHeight(1, 'x').ok());
  EXPECT_EQ(g.cells(), 3u);
  // Shrinking only lowers the height; the room for the four rows stays, so growing again within it
  // needs no allocation.
  EXPECT_GE(g.capacity(), 12u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(g.data()) % 64, 0u);
  // A height whose cells overflow is refused before any allocation.
  EXPECT_FALSE(g.setHeight(static_cast<std::size_t>(-1), 'x').ok());
  // A refused height leaves the grid as it was, both its size and its cells.
  EXPECT_EQ(g.height(), 1u);
  EXPECT_EQ(std::string(g.data(), g.cells()), "000");
}

class TextGridFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/text_grid_test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  // rmdir removes only an empty directory, so the entries go first. Removing one that a test did
  // not create fails without harm, and the result is ignored.
  void TearDown() override {
    std::remove((dir_ + "/grid.txt").c_str());
    std::remove((dir_ + "/fifo").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(TextGridFile, ReadsFilesAndFifosAndSaysWhyNot) {
  const std::string text = "3\r\n2\r\n010\r\n001";
  {
    std::FILE* f = std::fopen((dir_ + "/grid.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    // Closing flushes the buffered bytes, so the file is complete before it is read below.
    std::fclose(f);
  }
  for (GridMode mode : kModes) {
    Grid g;
    ASSERT_TRUE(readTextGridFile(dir_ + "/grid.txt", mode, g).ok());
    EXPECT_EQ(std::string(g.data(), g.cells()), "010001");
    EXPECT_EQ(readTextGridFile(dir_ + "/none.txt", mode, g).message(),
              "cannot open: No such file or directory");
    // A directory can be opened for reading, so the refusal comes from checking the type of the
    // open descriptor and is worded as a read error.
    EXPECT_EQ(readTextGridFile(dir_, mode, g).message(), "cannot read: Is a directory");
  }
  // A FIFO has no size: the grid grows as it comes.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  // The text has no final line feed, so a strict reader is not complete after the last cell and
  // reads on until this thread closes its end.
  std::thread writer([&] {
    int fd = ::open((dir_ + "/fifo").c_str(), O_WRONLY);
    if (fd < 0) return;
    for (char c : text) {
      if (::write(fd, &c, 1) != 1) break;
    }
    ::close(fd);
  });
  Grid g;
  Status s = readTextGridFile(dir_ + "/fifo", GridMode::kStrict, g);
  // Join before the assertion: ASSERT returns from the test on failure, and destroying a thread
  // that is still joinable would terminate the program.
  writer.join();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(std::string(g.data(), g.cells()), "010001");
}

}  // namespace
}  // namespace litgrid
