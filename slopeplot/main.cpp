// slopeplot X1 Y1 X2 Y2: the line through two points and its plot.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/cli.h"
#include "slopeplot/slopeplot.h"

int main(int argc, char** argv) {
  using slopeplot::Request;
  const Request request = slopeplot::parseArguments(argc, argv);
  int status = litgrid::kExitOk;
  std::string error;
  switch (request.kind) {
    case Request::kHelp:
      std::fputs(slopeplot::kUsage, stdout);
      break;
    case Request::kVersion:
      litgrid::printVersion(slopeplot::kProgram);
      break;
    case Request::kTooFewArguments:
      // The line the plotter has always printed here, now with a usage status.
      std::puts(slopeplot::kFormatMessage);
      status = litgrid::kExitUsage;
      break;
    case Request::kBadArgument:
      error = request.error;
      status = litgrid::kExitUsage;
      break;
    case Request::kPlot: {
      const std::string text = slopeplot::render(request.line);
      std::fwrite(text.data(), 1, text.size(), stdout);
      break;
    }
  }
  if (error.empty() && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    error = std::string("cannot write standard output: ") + std::strerror(errno);
    status = litgrid::kExitIo;
  }
  if (!error.empty()) return litgrid::fail(slopeplot::kProgram, error, status);
  return status;
}
