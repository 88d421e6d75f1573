// lit_rule.h - which pixels of a picture are lit: a rule of channel tests.
//
// Contract:
//  - A rule is one or more tests joined by commas, all of which must hold:
//    CHANNEL OP VALUE with no blanks, CHANNEL one of red green blue alpha gray,
//    OP one of = != < <= > >=, VALUE a decimal number from 0 to 255
//    ("red=255", "red>=200,green<=80,blue<=80", "alpha>0,gray<128").
//  - gray is the integer (299 red + 587 green + 114 blue + 500) / 1000, the
//    rounded luma of ITU-R BT.601, so that black is 0 and white is 255; alpha
//    is 255 for a picture without one.
//  - The default rule is red=255: a picture's grid has always lit exactly the
//    pixels of full red.
//  - A picture's own threshold: VALUE may be otsu with the channel gray
//    ("gray>otsu" lights the light objects on a dark ground, "gray<=otsu"
//    the dark ones on a light ground); the rule auto is gray>otsu. otsu is
//    the grey level t that maximises the between-class variance of the
//    picture's 256-bin grey histogram when the pixels are split into gray <=
//    t and gray > t (Otsu's method), compared exactly in integers; of equal
//    maxima the lowest t wins. Only levels that leave both classes non-empty
//    count; a picture of a single grey level has that level as its otsu
//    (gray>otsu lights nothing). Every pixel counts, whatever its alpha.
//    Such a rule needs the picture's levels before its first row: resolve()
//    turns otsu into the level; a rule not resolved lights no pixel.
//  - parse() refuses a rule that does not read with a message naming the bad
//    part and, for a bad channel or comparison, the valid ones ("'grean>3':
//    unknown channel 'grean' (channels: red green blue alpha gray)"); the
//    caller adds the option.
//  - cells() turns a row of pixels into '1' (lit) and '0' cells; the default
//    rule on 3-byte pixels runs 64 or 16 pixels at a time where the CPU can.
#ifndef LITGRID_PICTURE_LIT_RULE_H
#define LITGRID_PICTURE_LIT_RULE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

namespace litgrid {

class Grid;
class Picture;
struct DecodedRows;

// How many pixels of a picture have each level, per channel (red, green,
// blue, alpha, gray, in LitRule::Channel order; alpha 255 without one).
struct PictureLevels {
  std::array<std::array<std::uint64_t, 256>, 5> count{};
  std::uint64_t pixels = 0;
  // The lowest and the highest level of channel c present; 0 and 0 for no pixels.
  int lowest(int c) const;
  int highest(int c) const;
};
PictureLevels pictureLevels(const DecodedRows& rows);
// The Otsu level of a histogram (see the contract above) of at most 2^28
// pixels, a picture's limit, within which the exact comparison cannot overflow.
int otsuLevel(const std::array<std::uint64_t, 256>& histogram);

// The rule's spelling for a program's help: every channel, operator and
// value, and what otsu and auto mean.
constexpr const char kLitRuleHelp[] =
    "which pixels are lit: tests joined by commas, all of which must hold, each CHANNEL OP VALUE "
    "with CHANNEL red, green, blue, alpha (255 in a picture without one) or gray ((299 red + 587 "
    "green + 114 blue + 500) / 1000), OP one of = != < <= > >= and VALUE 0 to 255, or otsu for "
    "gray: the picture's own threshold by Otsu's method. auto is gray>otsu (light objects on a "
    "dark ground); gray<=otsu lights dark objects on a light ground. Default red=255. Examples: "
    "red>=200,green<=80 auto";

class LitRule {
 public:
  enum Channel { kRed, kGreen, kBlue, kAlpha, kGray };
  enum Op { kEq, kNe, kLt, kLe, kGt, kGe };
  struct Test {
    Channel channel;
    Op op;
    int value;
    bool otsu = false;  // value is the picture's Otsu level (0, holding for none, until resolved)
    bool operator==(const Test& o) const {
      return channel == o.channel && op == o.op && value == o.value && otsu == o.otsu;
    }
  };
  static constexpr int kChannels = 5;
  // The spellings, in Channel and Op order, for help texts and messages.
  static const char* channelName(int c);
  static const char* opName(Op op);

  LitRule();  // red=255
  static Status parse(const std::string& text, LitRule& out);

  const std::vector<Test>& tests() const { return tests_; }
  // The rule as text that parse() reads back to the same tests (otsu as
  // "otsu" until resolved, as its level after).
  std::string toString() const;

  // True when a test's value is otsu and resolve() has not set it.
  bool needsLevels() const { return needs_levels_; }
  // Sets every otsu value to the Otsu level of levels' gray histogram.
  void resolve(const PictureLevels& levels);
  // This rule for the picture of rows: resolved from its levels when it
  // needs them (a pass over every pixel), else as it is.
  LitRule resolvedFor(const DecodedRows& rows) const;
  // The Otsu level a resolved rule uses, or -1 for a rule without otsu.
  int threshold() const { return threshold_; }

  bool lit(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) const {
    return (pass_[kRed][r] & pass_[kGreen][g] & pass_[kBlue][b] & pass_[kAlpha][a] &
            (uses_gray_ ? pass_[kGray][gray(r, g, b)] : 1)) != 0;
  }
  static std::uint8_t gray(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
  }

  // Writes width cells for the pixels at row (channels bytes each: red,
  // green, blue, then alpha when channels is 4).
  void cells(const std::uint8_t* row, int channels, int width, char* out) const;

 private:
  void build();

  std::vector<Test> tests_;
  // pass_[channel][v]: 1 when every test on that channel holds for value v,
  // else 0; bytes, so that a pixel's cell is an AND of lookups, no branches.
  std::array<std::array<std::uint8_t, 256>, 5> pass_{};
  bool uses_gray_ = false;
  bool red_only_ = false;   // no test but on red
  bool full_red_ = false;   // exactly the default rule's pixels
  bool needs_levels_ = false;
  int threshold_ = -1;
};

// The grid of picture under rule: one cell a pixel, '1' where the pixel is
// lit and '0' elsewhere, rows from the top as the picture is displayed; a
// rule that needs the picture's levels is resolved on a copy first. A
// failure (lack of memory) leaves grid empty.
Status litGrid(const Picture& picture, const LitRule& rule, Grid& grid);

}  // namespace litgrid

#endif
