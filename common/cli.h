// cli.h - the conventions every program of the toolkit shares on the command line.
//
// Exit status: kExitOk on success, kExitIo when an input cannot be read or an
// output cannot be written, kExitUsage for a usage error. Messages of the tools'
// own go to standard error as one line "PROGRAM: MESSAGE".
#ifndef LITGRID_COMMON_CLI_H
#define LITGRID_COMMON_CLI_H

#include <string>

namespace litgrid {

constexpr int kExitOk = 0;
constexpr int kExitIo = 1;
constexpr int kExitUsage = 2;

// Writes "program: message\n" to standard error and returns status, so that a
// program's single error path reads `return fail(...)`.
int fail(const char* program, const std::string& message, int status);

// True when arg is exactly "-h" or "--help" / exactly "--version".
bool isHelpOption(const char* arg);
bool isVersionOption(const char* arg);

// Prints "program VERSION" on standard output.
void printVersion(const char* program);

}  // namespace litgrid

#endif
