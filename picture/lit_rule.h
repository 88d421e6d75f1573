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
//  - parse() refuses a rule that does not read with a message naming the bad
//    part ("'grean>3': unknown channel 'grean'"); the caller adds the option.
//  - cells() turns a row of pixels into '1' (lit) and '0' cells; the default
//    rule on 3-byte pixels runs 16 pixels at a time where the CPU can.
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

class LitRule {
 public:
  enum Channel { kRed, kGreen, kBlue, kAlpha, kGray };
  enum Op { kEq, kNe, kLt, kLe, kGt, kGe };
  struct Test {
    Channel channel;
    Op op;
    int value;
    bool operator==(const Test& o) const { return channel == o.channel && op == o.op && value == o.value; }
  };

  LitRule();  // red=255
  static Status parse(const std::string& text, LitRule& out);

  const std::vector<Test>& tests() const { return tests_; }
  // The rule as text that parse() reads back to the same tests.
  std::string toString() const;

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
};

// The grid of picture under rule: one cell a pixel, '1' where the pixel is
// lit and '0' elsewhere, rows from the top as the picture is displayed. A
// failure (lack of memory) leaves grid empty.
Status litGrid(const Picture& picture, const LitRule& rule, Grid& grid);

}  // namespace litgrid

#endif
