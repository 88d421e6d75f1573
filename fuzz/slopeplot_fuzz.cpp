// Drives slopeplot's argument handling and plot with arbitrary command lines:
// the input is split at NUL bytes into the arguments after the program name.
// Beyond the sanitizers' checks it holds the output to its fixed shape and the
// ordering to its rule.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "slopeplot/slopeplot.h"

namespace {

constexpr std::size_t kMaxArguments = 8;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Whether spelling is among args[1..] before the first "--" (or is that "--").
bool isOption(const std::vector<std::string>& args, const std::string& spelling) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == spelling) return true;
    if (args[i] == "--") return false;
  }
  return false;
}

void checkPlot(const litgrid::Line& line) {
  const std::string text = litgrid::render(line);
  // Two text lines, then 21 rows of 20 cells.
  const std::size_t rows = static_cast<std::size_t>(litgrid::kPlotTop + 1);
  const std::size_t rowBytes = static_cast<std::size_t>(litgrid::kPlotWidth + 1);
  std::size_t first = text.find('\n');
  check(first != std::string::npos);
  std::size_t second = text.find('\n', first + 1);
  check(second != std::string::npos);
  check(text.size() - (second + 1) == rows * rowBytes);
  for (std::size_t i = second + 1, column = 0; i < text.size(); ++i) {
    if (column == rowBytes - 1) {
      check(text[i] == '\n');
      column = 0;
    } else {
      check(text[i] == '0' || text[i] == '1');
      ++column;
    }
  }
  check(text.compare(first + 1, 7, "slope: ") == 0);
  check(!litgrid::fartherFromOrigin(line.x1, line.y1, line.x2, line.y2));
  // Given the other way round, points at different distances give the same line.
  if (litgrid::fartherFromOrigin(line.x2, line.y2, line.x1, line.y1)) {
    const litgrid::Line back = litgrid::lineThrough(line.x2, line.y2, line.x1, line.y1);
    check(back.x1 == line.x1 && back.y1 == line.y1 && back.x2 == line.x2 && back.y2 == line.y2);
    check(litgrid::render(back) == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1, "slopeplot");
  std::string current;
  for (std::size_t i = 0; i < size && args.size() <= kMaxArguments; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (args.size() <= kMaxArguments && (size == 0 || data[size - 1] != 0)) args.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  const litgrid::Request r = litgrid::parseArguments(static_cast<int>(args.size()), argv.data());
  switch (r.kind) {
    case litgrid::Request::kPlot:
      check(args.size() > 4);
      checkPlot(r.line);
      break;
    case litgrid::Request::kBadArgument:
      check(!r.error.empty() && r.error.find('\n') == std::string::npos);
      break;
    case litgrid::Request::kTooFewArguments:
      check(args.size() < 5 + (isOption(args, "--") ? 1 : 0));
      break;
    case litgrid::Request::kHelp:
      check(isOption(args, "-h") || isOption(args, "--help"));
      break;
    case litgrid::Request::kVersion:
      check(isOption(args, "--version"));
      break;
  }
  return 0;
}
