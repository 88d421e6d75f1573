#include "picture/lit_rule.h"

#include "common/grid.h"
#include "picture/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// cells() takes 64 or 16 pixels at a time for the default rule on 3-byte
// pixels (then 16 and 1 at a time for the rest of the row), and a table for
// rules on red alone: every width, both pixel sizes, values close to the
// thresholds.
TEST(LitRule, RowsAgreeWithAPlainReadingAtEveryWidth) {
  const char* rules[] = {"red=255", "red>=255", "red<128", "red!=254,red>250", "gray<128", "alpha>0,red=255",
                         "green=255,blue=255"};
  const std::uint8_t values[] = {0, 1, 127, 128, 250, 251, 254, 255};
  std::uint32_t seed = 7;
  for (const char* text : rules) {
    const LitRule rule = parsed(text);
    for (int channels : {3, 4}) {
      for (int width : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 79, 80, 100, 127, 128, 129, 191, 1000}) {
        std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * channels + 64);
        for (auto& v : row) {
          seed = seed * 1103515245u + 12345u;
          v = values[(seed >> 16) % 8];
        }
        std::string cells(static_cast<std::size_t>(width), '?');
        rule.cells(row.data(), channels, width, &cells[0]);
        std::string expected;
        for (int i = 0; i < width; ++i) {
          const std::uint8_t* p = &row[static_cast<std::size_t>(i) * channels];
          expected += reference(rule.tests(), p[0], p[1], p[2], channels == 4 ? p[3] : 255) ? '1' : '0';
        }
        EXPECT_EQ(cells, expected) << text << ", " << channels << " channels, width " << width;
      }
    }
  }
}

TEST(LitRule, RulesThatDoNotParseNameTheBadPart) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "empty rule"},
      {"grean>3", "'grean>3': unknown channel 'grean' (channels: red green blue alpha gray)"},
      {"red>otsu", "'red>otsu': otsu is a level of gray, not of red"},
      {"gray>otsu1", "'gray>otsu1': value 'otsu1' is not a number from 0 to 255 or otsu"},
      {"auto,", "empty test in the rule"},
      {"Auto", "'Auto': no channel before the comparison"},
      {"Red=255", "'Red=255': no channel before the comparison"},
      {"red=255,", "empty test in the rule"},
      {",red=255", "empty test in the rule"},
      {"red=255,,green=0", "empty test in the rule"},
      {"red", "'red': no comparison (= != < <= > >=) after 'red'"},
      {"red==255", "'red==255': value '=255' is not a number from 0 to 255 or otsu"},
      {"red=>3", "'red=>3': value '>3' is not a number from 0 to 255 or otsu"},
      {"red=", "'red=': no value after 'red='"},
      {"red>=", "'red>=': no value after 'red>='"},
      {"red=256", "'red=256': value 256 is above 255"},
      {"red=99999999999999999999", "'red=99999999999999999999': value 99999999999999999999 is above 255"},
      {"red=-1", "'red=-1': value '-1' is not a number from 0 to 255 or otsu"},
      {"red=+1", "'red=+1': value '+1' is not a number from 0 to 255 or otsu"},
      {"red= 1", "'red= 1': value ' 1' is not a number from 0 to 255 or otsu"},
      {"red =1", "'red =1': no comparison (= != < <= > >=) after 'red'"},
      {"red=1x", "'red=1x': value '1x' is not a number from 0 to 255 or otsu"},
      {"=5", "'=5': no channel before the comparison"},
      {"red=255,gray~3", "'gray~3': no comparison (= != < <= > >=) after 'gray'"},
      {"red=1\n", "'red=1\\x0a': value '1\\x0a' is not a number from 0 to 255 or otsu"},
  };
  for (const auto& c : cases) {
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
      {"auto", "gray>otsu"},
      {"gray<=otsu,alpha>0", "gray<=otsu,alpha>0"},
  };
  for (const auto& c : cases) {
    const LitRule rule = parsed(c.text);
    EXPECT_EQ(rule.toString(), c.printed);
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

// ---- A picture's own threshold

// Otsu's level the textbook way, for the tests: the between-class variance
// w0 w1 (mu0 - mu1)^2 of every split gray <= t | gray > t with both classes
// non-empty, the first largest winning; one level present: that level.
int referenceOtsu(const std::vector<int>& grays) {
  std::vector<double> h(256, 0.0);
  for (int g : grays) h[g] += 1;
  const double n = static_cast<double>(grays.size());
  int best = -1, only = 0;
  double best_var = -1;
  for (int v = 0; v < 256; ++v) {
    if (h[v] > 0) only = v;
  }
  for (int t = 0; t < 255; ++t) {
    double n0 = 0, s0 = 0, s1 = 0;
    for (int v = 0; v < 256; ++v) (v <= t ? s0 : s1) += h[v] * v;
    for (int v = 0; v <= t; ++v) n0 += h[v];
    const double n1 = n - n0;
    if (n0 == 0 || n1 == 0) continue;
    const double var = (n0 / n) * (n1 / n) * (s0 / n0 - s1 / n1) * (s0 / n0 - s1 / n1);
    if (var > best_var) {
      best_var = var;
      best = t;
    }
  }
  return best < 0 ? only : best;
}

int plainGray(int r, int g, int b) { return (299 * r + 587 * g + 114 * b + 500) / 1000; }

// A w x h PPM picture whose pixel i is px[i] (r, g, b).
std::string ppmOf(int w, int h, const std::vector<std::array<int, 3>>& px) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (const auto& p : px) {
    for (int c : p) s += static_cast<char>(c);
  }
  return s;
}

// Objects drawn as discs on a ground, each level spread by noise: light on
// dark and dark on light, grey and in colour; and the edge cases of the
// histogram (two levels, so that every split between them ties; one level).
TEST(LitRule, OtsuThresholdAgainstAPlainReference) {
  struct Case {
    const char* name;
    const char* rule;
    int ground, object, spread;  // grey levels; colour when spread < 0
    bool lit_is_light;           // the rule lights the class above the level
  };
  const Case cases[] = {
      {"light coins on dark", "auto", 40, 200, 30, true},
      {"light, named form", "gray>otsu", 70, 150, 40, true},
      {"dark ink on paper", "gray<=otsu", 215, 50, 35, false},
      {"dark on light, close levels", "gray<=otsu", 140, 100, 25, false},
      {"colour", "auto", 60, 190, -1, true},
      {"two levels", "auto", 50, 200, 0, true},
      {"one level", "auto", 90, 90, 0, true},
  };
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 8);
  };
  const int w = 61, h = 47;
  for (const Case& c : cases) {
    std::vector<std::array<int, 3>> px;
    std::vector<int> grays;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int dx = x % 20 - 10, dy = y % 16 - 8;
        const bool inside = dx * dx + dy * dy < 36;
        std::array<int, 3> p;
        if (c.spread < 0) {
          const int base = inside ? c.object : c.ground;
          for (int& v : p) v = std::min(255, std::max(0, base - 50 + next() % 101));
        } else {
          const int base = inside ? c.object : c.ground;
          const int v = c.spread == 0 ? base : std::min(255, std::max(0, base - c.spread + next() % (2 * c.spread + 1)));
          p = {v, v, v};
        }
        px.push_back(p);
        grays.push_back(plainGray(p[0], p[1], p[2]));
      }
    }
    const std::string bytes = ppmOf(w, h, px);
    litgrid::Picture picture;
    ASSERT_TRUE(picture.readBytes(bytes.data(), bytes.size()).ok()) << c.name;
    const int t = referenceOtsu(grays);
    const LitRule rule = parsed(c.rule);
    EXPECT_TRUE(rule.needsLevels()) << c.name;
    EXPECT_FALSE(rule.lit(255, 255, 255, 255) || rule.lit(0, 0, 0, 255)) << "a rule not resolved lights nothing";
    const LitRule resolved = rule.resolvedFor(picture.rows());
    EXPECT_FALSE(resolved.needsLevels()) << c.name;
    EXPECT_EQ(resolved.threshold(), t) << c.name;
    EXPECT_EQ(litgrid::otsuLevel(litgrid::pictureLevels(picture.rows()).count[LitRule::kGray]), t) << c.name;
    litgrid::Grid grid;
    ASSERT_TRUE(litgrid::litGrid(picture, rule, grid).ok()) << c.name;
    std::size_t wrong = 0, lit = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int g = grays[static_cast<std::size_t>(y * w + x)];
        const bool want = c.lit_is_light ? g > t : g <= t;
        const bool got = grid.row(static_cast<std::size_t>(y))[x] == '1';
        wrong += want != got;
        lit += got;
      }
    }
    EXPECT_EQ(wrong, 0u) << c.name << " at level " << t;
    if (std::string(c.name) == "two levels") {
      EXPECT_EQ(t, 50) << "of equal splits the lowest level";
    }
    if (std::string(c.name) == "one level") {
      EXPECT_EQ(t, 90);
      EXPECT_EQ(lit, 0u) << "a picture of one level has no objects";
    } else {
      // The objects are what is lit: about 28 % of the cells are inside a disc.
      EXPECT_GT(lit, static_cast<std::size_t>(w * h) / 5) << c.name;
      EXPECT_LT(lit, static_cast<std::size_t>(w * h) / 2) << c.name;
    }
  }
}

// Histograms of 2^28 pixels, where the variances' products need 192 bits
// (the levels were worked out in exact fractions), and the empty one.
TEST(LitRule, OtsuLevelOfExtremeHistograms) {
  std::array<std::uint64_t, 256> h{};
  EXPECT_EQ(litgrid::otsuLevel(h), 0);
  h[0] = (std::uint64_t{1} << 27) - 1;
  h[255] = (std::uint64_t{1} << 27) + 1;
  EXPECT_EQ(litgrid::otsuLevel(h), 0);
  h[128] = 1;  // one pixel between goes with the upper class (worked out in fractions)
  EXPECT_EQ(litgrid::otsuLevel(h), 0);
  h[128] = std::uint64_t{1} << 26;  // a third class of a quarter: 0 | 128 255 still wins
  EXPECT_EQ(litgrid::otsuLevel(h), 0);
  std::array<std::uint64_t, 256> flat{};
  flat.fill(std::uint64_t{1} << 20);
  EXPECT_EQ(litgrid::otsuLevel(flat), 127);
}

}  // namespace
