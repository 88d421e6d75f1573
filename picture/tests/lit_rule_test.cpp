/*
 * Checks pixel rules, such as "red>=200,green<=80", from their text to the cells they light. Rule
 * text is parsed, then applied one pixel at a time through lit() and a row at a time through
 * cells(), and both must give the same answer. Expected cells come from a table worked out by hand
 * and, for longer pseudo-random rows, from a slow evaluator that walks the parsed tests. Further
 * cases cover parse errors, printing a rule and reading it back, and a small in-memory picture
 * turned into a grid.
 */
#include "picture/lit_rule.h"

#include "common/grid.h"
#include "picture/picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using litgrid::LitRule;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed parse is
// therefore recorded and the caller carries on with whatever the rule then holds.
LitRule parsed(const std::string& text) {
  LitRule rule;
  const litgrid::Status s = LitRule::parse(text, rule);
  EXPECT_TRUE(s) << text << ": " << s.message();
  return rule;
}

struct Px {
  std::uint8_t r, g, b, a;
};
// Gray of each, worked out by hand from 0.299 R + 0.587 G + 0.114 B, rounded.
const Px kPixels[] = {
    {255, 0, 0, 255},      // red: gray 76.2 -> 76
    {255, 255, 255, 255},  // white: 255
    {0, 0, 0, 255},        // black: 0
    {254, 0, 0, 255},      // 75.9 -> 76
    {200, 80, 80, 255},    // 59.8 + 47.0 + 9.1 = 115.9 -> 116
    {201, 81, 79, 255},    // 60.1 + 47.5 + 9.0 = 116.6 -> 117
    {255, 0, 0, 0},        // transparent red
    {0, 255, 0, 128},      // half-transparent green: 149.7 -> 150
    {128, 128, 128, 255},  // 128
    {100, 150, 200, 255},  // 29.9 + 88.05 + 22.8 = 140.75 -> 141
};

// Character i of a lit string belongs to kPixels[i], so a new pixel needs a new character in each
// case. For "gray=76" the string 1001001000 lights pixels 0, 3 and 6: both opaque reds and the
// transparent one, since alpha plays no part in gray.
TEST(LitRule, PixelsAgainstRules) {
  const struct {
    const char* rule;
    const char* lit;  // one cell per pixel of kPixels
  } cases[] = {
      {"red=255", "1100001000"},  // white is lit too: red alone decides
      {"red>=200,green<=80,blue<=80", "1001101000"},
      {"red>200,green<81,blue<80", "1001001000"},
      {"alpha>0,gray<128", "1011110000"},
      {"alpha<255", "0000001100"},
      {"alpha=255", "1111110011"},
      {"gray=76", "1001001000"},
      {"gray>=116,gray<=117", "0000110000"},
      {"gray=150", "0000000100"},
      {"gray=128", "0000000010"},
      {"gray=141", "0000000001"},
      {"gray=255", "0100000000"},
      {"gray=0", "0010000000"},
      {"green!=0", "0100110111"},
      {"blue>=0", "1111111111"},
      {"red<0", "0000000000"},
      {"red>255", "0000000000"},
      {"red=255,red!=255", "0000000000"},
      {"red>=100,red<=128", "0000000011"},
      {"red=0255", "1100001000"},
  };
  for (const auto& c : cases) {
    const LitRule rule = parsed(c.rule);
    std::string got;
    for (const Px& p : kPixels) got += rule.lit(p.r, p.g, p.b, p.a) ? '1' : '0';
    EXPECT_EQ(got, c.lit) << c.rule;
    // The same through cells(), on 4-byte pixels.
    std::vector<std::uint8_t> row;
    for (const Px& p : kPixels) row.insert(row.end(), {p.r, p.g, p.b, p.a});
    // Filled with '?' so that a cell left unwritten shows up as a mismatch. The string has exactly
    // one place per pixel.
    std::string cells(std::size(kPixels), '?');
    rule.cells(row.data(), 4, static_cast<int>(std::size(kPixels)), &cells[0]);
    EXPECT_EQ(cells, c.lit) << c.rule << " on 4-byte pixels";
  }
}

TEST(LitRule, TheDefaultIsFullRed) {
  EXPECT_EQ(LitRule().toString(), "red=255");
  EXPECT_EQ(LitRule().tests(), parsed("red=255").tests());
}

// A plain reading of a rule, to check the tables and fast paths against.
bool reference(const std::vector<LitRule::Test>& tests, int r, int g, int b, int a) {
  // Integer form of the weighted sum, with 500 added to round to nearest. For 200, 80, 80 the sum
  // is 115880, plus 500 is 116380, and the division gives 116. The weights add up to 1000, so
  // white gives exactly 255.
  const int gray = (299 * r + 587 * g + 114 * b + 500) / 1000;
  for (const LitRule::Test& t : tests) {
    const int v = t.channel == LitRule::kRed     ? r
                  : t.channel == LitRule::kGreen ? g
                  : t.channel == LitRule::kBlue  ? b
                  : t.channel == LitRule::kAlpha ? a
                                                 : gray;
    // Starts false, so an operator the switch doesn't list fails the test.
    bool ok = false;
    switch (t.op) {
      case LitRule::kEq: ok = v == t.value; break;
      case LitRule::kNe: ok = v != t.value; break;
      case LitRule::kLt: ok = v < t.value; break;
      case LitRule::kLe: ok = v <= t.value; break;
      case LitRule::kGt: ok = v > t.value; break;
      case LitRule::kGe: ok = v >= t.value; break;
    }
    // Tests are joined by "and": the first that fails settles the pixel, and an empty list would
    // light it.
    if (!ok) return false;
  }
  return true;
}

// cells() takes 16 pixels at a time for the default rule on 3-byte pixels,
// and a table for rules on red alone: every width, both pixel sizes, values
// close to the thresholds.
TEST(LitRule, RowsAgreeWithAPlainReadingAtEveryWidth) {
  const char* rules[] = {"red=255", "red>=255", "red<128", "red!=254,red>250", "gray<128", "alpha>0,red=255",
                         "green=255,blue=255"};
  // Eight values, matching the % 8 below. With "red!=254,red>250" only 251 and 255 are lit, so the
  // cells have a gap at 254.
  const std::uint8_t values[] = {0, 1, 127, 128, 250, 251, 254, 255};
  std::uint32_t seed = 7;
  for (const char* text : rules) {
    const LitRule rule = parsed(text);
    for (int channels : {3, 4}) {
      // Widths just below, at and just above 16 and 32 show errors where whole blocks end and
      // leftover pixels begin; 100 is six blocks and 4 pixels.
      for (int width : {1, 15, 16, 17, 31, 32, 33, 64, 100}) {
        // The 64 extra bytes lie past the last pixel. They get pseudo-random values too, but the
        // expected cells never depend on them.
        std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * channels + 64);
        for (auto& v : row) {
          // A fixed seed and wrapping unsigned arithmetic repeat the same data each run. Bits 16
          // to 18 pick the value, because the lowest bits of such a generator repeat after a few
          // steps. The seed runs on between cases, so reordering them changes the rows.
          seed = seed * 1103515245u + 12345u;
          v = values[(seed >> 16) % 8];
        }
        std::string cells(static_cast<std::size_t>(width), '?');
        rule.cells(row.data(), channels, width, &cells[0]);
        std::string expected;
        for (int i = 0; i < width; ++i) {
          const std::uint8_t* p = &row[static_cast<std::size_t>(i) * channels];
          // Three-byte pixels count as opaque, so "alpha>0,red=255" there depends on red alone.
          expected += reference(rule.tests(), p[0], p[1], p[2], channels == 4 ? p[3] : 255) ? '1' : '0';
        }
        EXPECT_EQ(cells, expected) << text << ", " << channels << " channels, width " << width;
      }
    }
  }
}

// Messages quote just the failing test, so "red=255,gray~3" names only 'gray~3'. In "red=>3" the
// operator is '=', which leaves '>3' as the value. The twenty-digit value exceeds 64 bits and must
// still be reported as above 255, not wrap into range.
TEST(LitRule, RulesThatDoNotParseNameTheBadPart) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "empty rule"},
      {"grean>3", "'grean>3': unknown channel 'grean'"},
      {"Red=255", "'Red=255': no channel before the comparison"},
      {"red=255,", "empty test in the rule"},
      {",red=255", "empty test in the rule"},
      {"red=255,,green=0", "empty test in the rule"},
      {"red", "'red': no comparison (= != < <= > >=) after 'red'"},
      {"red==255", "'red==255': value '=255' is not a number from 0 to 255"},
      {"red=>3", "'red=>3': value '>3' is not a number from 0 to 255"},
      {"red=", "'red=': no value after 'red='"},
      {"red>=", "'red>=': no value after 'red>='"},
      {"red=256", "'red=256': value 256 is above 255"},
      {"red=99999999999999999999", "'red=99999999999999999999': value 99999999999999999999 is above 255"},
      {"red=-1", "'red=-1': value '-1' is not a number from 0 to 255"},
      {"red=+1", "'red=+1': value '+1' is not a number from 0 to 255"},
      {"red= 1", "'red= 1': value ' 1' is not a number from 0 to 255"},
      {"red =1", "'red =1': no comparison (= != < <= > >=) after 'red'"},
      {"red=1x", "'red=1x': value '1x' is not a number from 0 to 255"},
      {"=5", "'=5': no channel before the comparison"},
      {"red=255,gray~3", "'gray~3': no comparison (= != < <= > >=) after 'gray'"},
      {"red=1\n", "'red=1\\x0a': value '1\\x0a' is not a number from 0 to 255"},
  };
  for (const auto& c : cases) {
    // Starts from a rule other than the default, so a reset to the default would be noticed as
    // well as a partial change.
    LitRule rule = parsed("green=7");
    const litgrid::Status s = LitRule::parse(c.text, rule);
    EXPECT_FALSE(s) << c.text;
    EXPECT_EQ(s.message(), c.message) << c.text;
    EXPECT_EQ(rule.toString(), "green=7") << "a failed parse changed the rule: " << c.text;
  }
}

TEST(LitRule, PrintedRulesReadBackTheSame) {
  const struct {
    const char* text;
    const char* printed;
  } cases[] = {
      {"red=255", "red=255"},
      {"red>=200,green<=80,blue<=80", "red>=200,green<=80,blue<=80"},
      {"alpha>0,gray<128", "alpha>0,gray<128"},
      {"red!=007", "red!=7"},
      {"blue<0000", "blue<0"},
  };
  for (const auto& c : cases) {
    const LitRule rule = parsed(c.text);
    EXPECT_EQ(rule.toString(), c.printed);
    // Compares the parsed tests, not the text, since "red!=007" prints as "red!=7".
    EXPECT_EQ(parsed(rule.toString()).tests(), rule.tests()) << c.text;
  }
}

// A picture's grid holds one cell a pixel, lit where the rule holds, and a
// picture is told by its first bytes, never by a name.
TEST(LitGrid, CellsOfAPictureAndItsFormat) {
  // Binary pixels contain zero bytes, so the length is given: 3 x 2 pixels of 3 bytes make 18.
  const std::string ppm = std::string("P6\n3 2\n255\n") +
                          std::string("\xff\x00\x00\x10\x10\x10\xff\xff\xff"
                                      "\x00\x00\x00\xff\x01\x02\xc8\x00\x00",
                                      18);
  litgrid::Picture picture;
  ASSERT_TRUE(picture.readBytes(ppm.data(), ppm.size()).ok());
  struct Case {
    const char* rule;
    const char* rows[2];
  };
  // For "gray<128" the top row has grays 76, 16 and 255, giving 110; the bottom row has 0, 77 and
  // 60, giving 111.
  const Case cases[] = {{"red=255", {"101", "010"}},
                        {"red>=200,green<=80", {"100", "011"}},
                        {"gray<128", {"110", "111"}}};
  for (const Case& c : cases) {
    litgrid::LitRule rule;
    ASSERT_TRUE(litgrid::LitRule::parse(c.rule, rule).ok());
    litgrid::Grid grid;
    ASSERT_TRUE(litgrid::litGrid(picture, rule, grid).ok());
    // The size must be right before the three cells of rows 0 and 1 are read below.
    ASSERT_EQ(grid.width(), 3u);
    ASSERT_EQ(grid.height(), 2u);
    EXPECT_EQ(std::string(grid.row(0), 3), c.rows[0]) << c.rule;
    EXPECT_EQ(std::string(grid.row(1), 3), c.rows[1]) << c.rule;
  }
  const struct {
    const char* bytes;
    // Length is explicit because the "II*" signature ends in a zero byte. It also allows a cut-off
    // signature: four of PNG's eight bytes must not be recognised.
    std::size_t n;
    const char* format;
  } magic[] = {{"BM", 2, "bmp"},         {"\x89PNG\r\n\x1a\n", 8, "png"}, {"\xff\xd8\xff", 3, "jpeg"},
               {"GIF89a", 6, "gif"},     {"II*\0", 4, "tiff"},              {"P4", 2, "pnm"},
               {"3\n2\n", 4, nullptr},   {"\x89PNG", 4, nullptr},            {"", 0, nullptr}};
  for (const auto& m : magic) {
    const char* f = litgrid::pictureFormat(reinterpret_cast<const unsigned char*>(m.bytes), m.n);
    // A null format becomes "none" first, as a std::string can't be built from a null pointer.
    EXPECT_EQ(f == nullptr ? std::string("none") : std::string(f),
              m.format == nullptr ? std::string("none") : std::string(m.format))
        << m.bytes;
  }
}

}  // namespace
