#include "slopeplot/slopeplot.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "common/cli.h"
#include "common/leading_int.h"

namespace litgrid {

namespace {

constexpr long double kInfinity = std::numeric_limits<long double>::infinity();
// A NaN is printed as "nan", without the sign that the hardware's own NaN
// would carry.
constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();

// v * v exactly: |v| <= 2^31, so the square is at most 2^62 and the sum of two
// at most 2^63, which fits in 64 unsigned bits but not in 64 signed ones.
std::uint64_t square(int v) {
  const std::uint64_t magnitude =
      v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return magnitude * magnitude;
}

// Whether v, cut toward zero, is cell. An infinity or NaN is no cell, and so
// is any value whose truncation lies outside int: cell is a plot coordinate.
bool truncatesTo(long double v, int cell) { return std::isfinite(v) && std::trunc(v) == cell; }

// The argument as shown in a message: kept short, so that it is recognised
// without filling the line.
constexpr std::size_t kShownChars = 40;

const litgrid::Program kSlopeplot{
    kProgram,
    "X1 Y1 X2 Y2",
    "Prints the two points (nearer the origin first), the slope and intercept of the line through "
    "them, and the line on a plot of columns 0..19, rows 20..0.",
    {{"X1 Y1 X2 Y2", "the two points, whole numbers within int"}},
    {},
    {{"0", "plotted"},
     {"1", "standard output cannot be written"},
     {"2", "usage error: fewer than four numbers, or one beyond int"}},
};

void appendLine(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendLine(std::string& out, const char* format, ...) {
  // Enough for two floats under "%f" (at most 47 characters each) and the text.
  char buffer[160];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(n) < sizeof buffer ? n : sizeof buffer - 1);
}

}  // namespace

}  // namespace litgrid

long double getSlope(int x1, int y1, int x2, int y2) {
  const std::int64_t rise = std::int64_t{y2} - y1;
  const std::int64_t run = std::int64_t{x2} - x1;
  // A vertical line: the infinity with the sign of the rise, or NaN for one
  // point given twice, as IEEE division would give, without dividing by zero.
  if (run == 0) return rise > 0 ? litgrid::kInfinity : rise < 0 ? -litgrid::kInfinity : litgrid::kNaN;
  return static_cast<long double>(rise) / static_cast<long double>(run);
}

long double getIntercept(int x, int y, float slope) {
  const long double intercept = y - x * static_cast<long double>(slope);
  return std::isnan(intercept) ? litgrid::kNaN : intercept;
}

namespace litgrid {

bool fartherFromOrigin(int x1, int y1, int x2, int y2) {
  return square(x1) + square(y1) > square(x2) + square(y2);
}

Line lineThrough(int x1, int y1, int x2, int y2) {
  if (fartherFromOrigin(x1, y1, x2, y2)) {
    std::swap(x1, x2);
    std::swap(y1, y2);
  }
  Line line;
  line.x1 = x1;
  line.y1 = y1;
  line.x2 = x2;
  line.y2 = y2;
  // |slope| <= 2^32 and |intercept| < 2^64: both lie well within float's range.
  line.slope = static_cast<float>(getSlope(x1, y1, x2, y2));
  line.intercept = static_cast<float>(getIntercept(x1, y1, line.slope));
  return line;
}

bool marks(const Line& line, int x, int y) {
  const long double slope = line.slope;
  const long double intercept = line.intercept;
  // The column of the line in row y keeps steep lines unbroken; a level line
  // has no such column (the quotient would be an infinity or NaN).
  if (slope != 0 && truncatesTo((y - intercept) / slope, x)) return true;
  // The row of the line in column x keeps shallow lines unbroken.
  return truncatesTo(x * slope + intercept, y);
}

std::string render(const Line& line) {
  std::string out;
  appendLine(out, "%d %d %d %d\n", line.x1, line.y1, line.x2, line.y2);
  appendLine(out, "slope: %f intercept: %f\n", static_cast<double>(line.slope),
             static_cast<double>(line.intercept));
  for (int y = kPlotTop; y >= 0; --y) {
    for (int x = 0; x < kPlotWidth; ++x) out += marks(line, x, y) ? '1' : '0';
    out += '\n';
  }
  return out;
}

Request plotRequest(const std::vector<std::string>& operands) {
  static constexpr const char* kNames[kCoordinates] = {"x1", "y1", "x2", "y2"};
  Request request;
  if (operands.size() < static_cast<std::size_t>(kCoordinates)) {
    request.kind = Request::kTooFewArguments;
    return request;
  }
  int v[kCoordinates];
  for (int i = 0; i < kCoordinates; ++i) {
    const litgrid::LeadingInt n = litgrid::parseLeadingInt(operands[i].c_str());
    if (!n.fits_int) {
      request.kind = Request::kBadArgument;
      request.error = std::string(kNames[i]) + " '" + litgrid::escaped(operands[i], kShownChars) +
                      "' does not fit in an int";
      return request;
    }
    v[i] = static_cast<int>(n.value);
  }
  request.kind = Request::kPlot;
  request.line = lineThrough(v[0], v[1], v[2], v[3]);
  return request;
}

Request parseArguments(int argc, const char* const* argv) {
  const litgrid::CommandLine line = litgrid::parseCommandLine(kSlopeplot, argc, argv);
  Request request;
  switch (line.action) {
    case litgrid::CommandLine::kHelp:
      request.kind = Request::kHelp;
      return request;
    case litgrid::CommandLine::kVersion:
      request.kind = Request::kVersion;
      return request;
    case litgrid::CommandLine::kUsageError:
      request.kind = Request::kBadArgument;
      request.error = line.error;
      return request;
    case litgrid::CommandLine::kRun:
      break;
  }
  return plotRequest(line.operands);
}

}  // namespace litgrid

namespace litgrid {
namespace {

int plot(const CommandLine& line) {
  const litgrid::Request request = litgrid::plotRequest(line.operands);
  if (request.kind == litgrid::Request::kBadArgument) {
    return fail(litgrid::kProgram, request.error, kExitUsage);
  }
  if (request.kind == litgrid::Request::kTooFewArguments) {
    // The line the plotter has always printed here, now with a usage status.
    std::puts(litgrid::kFormatMessage);
  } else {
    const std::string text = litgrid::render(request.line);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int err = errno;
    return fail(litgrid::kProgram, std::string("cannot write standard output: ") + std::strerror(err),
                kExitIo);
  }
  return request.kind == litgrid::Request::kTooFewArguments ? kExitUsage : kExitOk;
}

}  // namespace

const Program& slopeplotProgram() { return litgrid::kSlopeplot; }

int runSlopeplot(int argc, char** argv) { return runProgram(litgrid::kSlopeplot, argc, argv, plot); }

}  // namespace litgrid
