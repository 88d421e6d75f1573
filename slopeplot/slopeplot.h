// slopeplot.h - the line through two integer points, its slope and intercept,
// and its character plot; the logic of the program slopeplot.
//
// Coordinates: x is the column, y the row of the plot, with row 0 at the
// bottom. The plot is a fixed window (columns 0..19, rows 20 down to 0) onto the
// whole line y = slope * x + intercept, not onto the segment between the points.
//
// Numbers: every int input is handled without overflow (squares and sums of
// squares in 64-bit unsigned arithmetic, which holds 2^63; differences in
// 64-bit signed), slope and intercept are computed in long double and kept as
// float, and the cell tests are evaluated in long double and truncated toward
// zero. A test value that is not finite, or whose truncation is no int, marks
// nothing. Equal x coordinates give an infinite or NaN slope and a blank plot.
//
// Apart from runSlopeplot, nothing here prints or exits: parseArguments says
// what the command line asks for, render returns the text to print.
#ifndef LITGRID_SLOPEPLOT_SLOPEPLOT_H
#define LITGRID_SLOPEPLOT_SLOPEPLOT_H

#include <string>
#include <vector>

#include "common/cli.h"

// The two functions the plotter is known by, at global scope.
// (y2 - y1) / (x2 - x1), the differences exact, the division in long double.
long double getSlope(int x1, int y1, int x2, int y2);
// y - x * slope in long double.
long double getIntercept(int x, int y, float slope);

namespace litgrid {

constexpr const char kProgram[] = "slopeplot";
constexpr int kPlotWidth = 20;  // columns x = 0..19
constexpr int kPlotTop = 20;    // rows y = 20 down to 0: 21 rows
constexpr int kCoordinates = 4; // x1 y1 x2 y2
// Printed on standard output when fewer than four arguments are given.
constexpr const char kFormatMessage[] = "incorrect input format, exiting";

// The line through two points: the points after ordering, the slope and the
// intercept as stored.
struct Line {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  float slope = 0.0f;
  float intercept = 0.0f;
};

// True when (x1, y1) lies farther from the origin than (x2, y2), compared
// exactly; at equal distance the given order stands.
bool fartherFromOrigin(int x1, int y1, int x2, int y2);

// Orders the points (nearer the origin first) and computes slope and intercept
// from the first point.
Line lineThrough(int x1, int y1, int x2, int y2);

// Whether the plot marks column x of row y: the line's column in row y, or
// its row in column x, truncated toward zero, is that cell.
bool marks(const Line& line, int x, int y);

// The whole output: "x1 y1 x2 y2", "slope: %f intercept: %f", then the 21 rows
// of 20 characters "1" or "0", top row first, each line ended by "\n".
std::string render(const Line& line);

// What a command line asks for.
struct Request {
  enum Kind { kPlot, kHelp, kVersion, kTooFewArguments, kBadArgument };
  Kind kind = kTooFewArguments;
  Line line;          // kPlot
  std::string error;  // kBadArgument: the message, without the program name
};

// Reads argv[1..] by the rule of common/cli.h: "-h"/"--help" or "--version"
// anywhere before "--"; fewer than four operands; otherwise the first four
// operands read as leading integers (text without digits is 0, further
// operands are ignored), refusing a value that does not fit in an int.
Request parseArguments(int argc, const char* const* argv);

// The plot request of the operands alone, as parseArguments reads them.
Request plotRequest(const std::vector<std::string>& operands);

}  // namespace litgrid

namespace litgrid {

// The program: command line, plot, messages and exit status.
int runSlopeplot(int argc, char** argv);

// Its command line and help, as the module reads and prints them.
const Program& slopeplotProgram();

}  // namespace litgrid

#endif
