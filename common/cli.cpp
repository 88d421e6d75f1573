#include "common/cli.h"

#include <cstdio>
#include <cstring>

#include "common/version.h"

namespace litgrid {

int fail(const char* program, const std::string& message, int status) {
  std::fflush(stdout);  // keep the order of lines when both streams go to one place
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  return status;
}

bool isHelpOption(const char* arg) {
  return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0;
}

bool isVersionOption(const char* arg) { return std::strcmp(arg, "--version") == 0; }

void printVersion(const char* program) { std::printf("%s %s\n", program, LITGRID_VERSION); }

}  // namespace litgrid
