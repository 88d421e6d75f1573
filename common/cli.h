// cli.h - the one command-line module: what every program of the toolkit
// shares on its command line, from the first line it runs to its exit status.
//
// The rule, the same for every program:
//  - An argument is an option only when it is exactly one of the program's own
//    spellings ("-h", "--help", "--version" and the ones in its table), or
//    "--name=VALUE" for a long option that takes a value. Options may come
//    before, between or after the operands.
//  - An option that takes a value takes it from "--name=VALUE" or from the
//    next argument, whatever that holds ("--name VALUE"); one at the end with
//    no value is a usage error.
//  - "--" makes every later argument an operand.
//  - Every other argument is an operand, one that starts with '-' included
//    ("-g.txt", "-5", a lone "-").
//  - "-h"/"--help" prints the help text, "--version" the version line (each
//    in one write()); the first of them met wins and the rest of the line is
//    not looked at.
//
// Exit status: kExitOk on success, kExitIo when an input cannot be read or an
// output cannot be written, kExitUsage for a usage error; a program may add
// its own (blobscan's 3). Messages of the tools' own go to standard error as
// one line "PROGRAM: MESSAGE", control bytes escaped.
//
// Help texts share one layout, made here from a program's Program record:
// the usage line, what the program does, its operands, its options (from the
// same table the parser reads, so help and parser never disagree) and its exit
// statuses. The record is plain data, so that manual pages can be made from it.
#ifndef LITGRID_COMMON_CLI_H
#define LITGRID_COMMON_CLI_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace litgrid {

constexpr int kExitOk = 0;
constexpr int kExitIo = 1;
constexpr int kExitUsage = 2;

// One option of a program's table.
struct Option {
  int id;                  // the program's own key for it; negative ids are the module's
  const char* short_name;  // "-g", or nullptr
  const char* long_name;   // "--grid", or nullptr
  const char* value_name;  // nullptr for a flag; the value's name in the help ("N")
  const char* help;        // what it does, a few words
};

// The module's own options, which every program has.
constexpr int kHelpOption = -1;
constexpr int kVersionOption = -2;
// --threads N, which a program that runs on several cores puts in its table
// (kThreadsOptionEntry), so that each spells and explains it the same way.
constexpr int kThreadsOption = -3;
extern const Option kThreadsOptionEntry;
// The variable that sets the thread count when --threads is not given.
constexpr const char* kThreadsVariable = "LITGRID_THREADS";

// A named piece of the help text: an operand ("GRID") or an exit status ("3").
struct HelpItem {
  const char* name;
  const char* help;
};

// What a program is, for the parser and for its help text.
struct Program {
  const char* name;         // "blobscan"
  const char* synopsis;     // after the name on the usage line: "[--grid] [GRID]"
  const char* description;  // what it does; paragraphs separated by "\n", wrapped here
  std::vector<HelpItem> operands;
  std::vector<Option> options;  // the program's own; help and version are added
  std::vector<HelpItem> exit_statuses;
};

// Every option of the program, its own first, then "-h, --help" and "--version".
std::vector<Option> optionsOf(const Program& program);

// The whole help text, every line ended by "\n", no line longer than 79 bytes
// unless a single word is.
std::string helpText(const Program& program);

// One option given on the command line; value is empty for a flag.
struct GivenOption {
  int id;
  std::string value;
};

struct CommandLine {
  enum Action { kRun, kHelp, kVersion, kUsageError };
  Action action = kRun;
  std::vector<std::string> operands;  // in the order given
  std::vector<GivenOption> options;   // in the order given
  std::string error;                  // kUsageError: the message, without the program name

  bool has(int id) const;
  // The value given last for option id, or nullptr when it was not given.
  const std::string* value(int id) const;
};

// Reads argv[1..argc-1] by the rule above. Never prints.
CommandLine parseCommandLine(const Program& program, int argc, const char* const* argv);

// text with every control byte (below 0x20, and 0x7f) written as an escape
// ("\n", "\r", "\t", "\xHH"), so that it prints as part of one line; bytes from
// 0x80 up stay as they are (names in UTF-8 read as they are). When text holds
// more than max_bytes bytes, only the first max_bytes are shown, then "...".
std::string escaped(std::string_view text, std::size_t max_bytes = std::string_view::npos);

// The value text of option `option` ("--threads") as a whole number from min
// to max: decimal digits with an optional sign, nothing else. On failure value
// is left alone and the message says "--threads: 'x' is not a whole number
// from 1 to 1024" (a usage error, kExitUsage).
Status parseWholeNumber(const char* option, const std::string& text, long min, long max,
                        long& value);

// The thread count of a run: the value of --threads, else that of
// LITGRID_THREADS (when set and not empty), else the number of cores the
// process may run on. Each must be a whole number from 1 to kMaxThreads
// (threads.h); a bad one is a usage error naming the option or the variable
// ("LITGRID_THREADS: 'x' is not a whole number from 1 to 1024").
Status threadCount(const CommandLine& line, unsigned& threads);
// The same rule for a count given elsewhere than on a command line (the
// Python module's threads=): given, the count's text, named `name` in the
// message, or nullptr for the variable, else the cores.
Status threadCount(const char* name, const std::string* given, unsigned& threads);

// Writes "program: message\n" to standard error, the message escaped, in one
// write() (so that the lines of runs sharing a terminal never interleave), and
// returns status, so that a program's single error path reads `return fail(...)`.
// It needs no memory for a line of up to 4096 bytes.
int fail(const char* program, const std::string& message, int status);

// The part of a program that runs once its command line was read without a
// usage error and asked for no help or version: returns the exit status.
using ProgramWork = int (*)(const CommandLine& command_line);

// The one way every program starts: readies the process (SIGXFSZ ignored, so
// that a write past the file size limit is a write failure with status 1, not
// a kill), reads the command line, answers help, version and usage errors
// (a help or version text that cannot be written is status 1 with one line),
// then runs work. Lack of memory anywhere in it is status 1 with one line.
int runProgram(const Program& program, int argc, char** argv, ProgramWork work);

}  // namespace litgrid

#endif
