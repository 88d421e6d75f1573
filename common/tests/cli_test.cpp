/*
 * Checks the command-line layer from the outside: splitting arguments into options and operands,
 * reading bounded whole numbers, escaping control bytes, laying out help text and running a
 * program's work with its exit status. Much of it is table driven, with rows of input and expected
 * result that one loop feeds to the function under test. The parser, help and run tests build on
 * the sample program description, through small helpers that put a program name in front of the
 * arguments. The run and failure tests also capture stderr, since the message there matters as
 * much as the status.
 */
#include "common/cli.h"

#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <string>
#include <vector>

namespace litgrid {
namespace {

// These ids are the first field of the options in kSample and come back in GivenOption::id, which
// is how a result is matched to its option whichever spelling was used.
enum { kGrid, kThreads, kFormat };

// The fourth field of an option separates the two kinds: nullptr makes a flag, a name such as "N"
// makes it take a value, and that name reappears in the missing-value message. A missing spelling
// is nullptr too, as for the short form of --threads. Help and version are not listed, yet the
// parser must know them.
const Program kSample{
    "sample",
    "[--grid] [--threads N] [GRID]",
    "Does what a sample does.",
    {{"GRID", "the grid"}},
    {{kGrid, "-g", "--grid", nullptr, "also print the grid"},
     {kThreads, nullptr, "--threads", "N", "use N threads"},
     {kFormat, "-f", "--format", "FORMAT", "write FORMAT"}},
    {{"0", "done"}, {"2", "usage error"}},
};

// Takes the vector by value because the name is inserted at the front, while the rows of the test
// table are const.
CommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "sample");
  return parseCommandLine(kSample, static_cast<int>(args.size()), args.data());
}

// The brackets keep argument borders and empty arguments visible in a failure message: "a" and ""
// show as [a][].
std::string joined(const std::vector<const char*>& args) {
  std::string s;
  for (const char* a : args) s += std::string("[") + a + "]";
  return s;
}

// The same rule written out plainly: what each argument is, one at a time.
TEST(CommandLine, OptionsOperandsAndValues) {
  struct Case {
    std::vector<const char*> args;
    CommandLine::Action action;
    std::vector<std::string> operands;
    std::vector<std::pair<int, std::string>> options;
  };
  // Order decides between similar rows: in "--help --threads" help is met first, so the missing
  // value no longer matters, while in "--threads --help" the second word is consumed as the value
  // and the program runs.
  const Case cases[] = {
      {{}, CommandLine::kRun, {}, {}},
      {{"a.txt"}, CommandLine::kRun, {"a.txt"}, {}},
      {{"--grid", "a.txt"}, CommandLine::kRun, {"a.txt"}, {{kGrid, ""}}},
      {{"a.txt", "-g"}, CommandLine::kRun, {"a.txt"}, {{kGrid, ""}}},
      // Dashed arguments that are no spelling of the program's are operands.
      {{"-g.txt", "-", "-5", "--grids", "-x"}, CommandLine::kRun, {"-g.txt", "-", "-5", "--grids", "-x"}, {}},
      {{"-gg", "---grid", "-G"}, CommandLine::kRun, {"-gg", "---grid", "-G"}, {}},
      // "--" ends the options, once: a second one is an operand.
      {{"--", "--grid", "-h", "--"}, CommandLine::kRun, {"--grid", "-h", "--"}, {}},
      {{"--grid", "--", "--version"}, CommandLine::kRun, {"--version"}, {{kGrid, ""}}},
      // Values: next argument or after '=', whatever they hold.
      {{"--threads", "4", "a"}, CommandLine::kRun, {"a"}, {{kThreads, "4"}}},
      {{"--threads=4"}, CommandLine::kRun, {}, {{kThreads, "4"}}},
      {{"--threads="}, CommandLine::kRun, {}, {{kThreads, ""}}},
      {{"--threads=a=b"}, CommandLine::kRun, {}, {{kThreads, "a=b"}}},
      {{"--threads", "--grid"}, CommandLine::kRun, {}, {{kThreads, "--grid"}}},
      {{"--threads", "--"}, CommandLine::kRun, {}, {{kThreads, "--"}}},
      {{"-f", "csv", "--format=text"}, CommandLine::kRun, {}, {{kFormat, "csv"}, {kFormat, "text"}}},
      // '=' only for long value options; a flag with '=' is an operand.
      {{"-f=csv", "--grid=1", "--help=x", "--threadsx=1"}, CommandLine::kRun,
       {"-f=csv", "--grid=1", "--help=x", "--threadsx=1"}, {}},
      // Help and version anywhere before "--"; the first one wins.
      {{"-h"}, CommandLine::kHelp, {}, {}},
      {{"a", "--help"}, CommandLine::kHelp, {}, {}},
      {{"--version", "--help"}, CommandLine::kVersion, {}, {}},
      {{"--help", "--threads"}, CommandLine::kHelp, {}, {}},
      {{"--threads", "--help"}, CommandLine::kRun, {}, {{kThreads, "--help"}}},
      // A value option at the end without its value.
      {{"--threads"}, CommandLine::kUsageError, {}, {}},
      {{"a", "-f"}, CommandLine::kUsageError, {}, {}},
  };
  for (const Case& c : cases) {
    const CommandLine line = parse(c.args);
    EXPECT_EQ(line.action, c.action) << joined(c.args);
    // For help, version and usage errors only the action is compared, so the empty lists in those
    // rows are fillers: "a --help" has an operand that its row does not list.
    if (line.action != CommandLine::kRun) continue;
    EXPECT_EQ(line.operands, c.operands) << joined(c.args);
    // Rebuilt as pairs so that one comparison covers ids, values, order and repeats; "-f csv
    // --format=text" must yield two entries, not one.
    std::vector<std::pair<int, std::string>> options;
    for (const GivenOption& o : line.options) options.emplace_back(o.id, o.value);
    EXPECT_EQ(options, c.options) << joined(c.args);
    EXPECT_TRUE(line.error.empty()) << joined(c.args);
  }
}

TEST(CommandLine, MissingValueNamesTheOption) {
  EXPECT_EQ(parse({"a", "--threads"}).error, "--threads: a value N is needed (try 'sample --help')");
  EXPECT_EQ(parse({"-f"}).error, "-f: a value FORMAT is needed (try 'sample --help')");
}

TEST(CommandLine, ValueIsTheLastGiven) {
  const CommandLine line = parse({"--threads=2", "--grid", "--threads", "3"});
  // ASSERT rather than EXPECT, because the next line dereferences the pointer and must not run
  // when it is null.
  ASSERT_NE(line.value(kThreads), nullptr);
  EXPECT_EQ(*line.value(kThreads), "3");
  EXPECT_TRUE(line.has(kGrid));
  EXPECT_FALSE(line.has(kFormat));
  EXPECT_EQ(line.value(kFormat), nullptr);
  // With a count of 0 and a null array there is not even a program name, so the parser must not
  // touch argv[0].
  EXPECT_EQ(parseCommandLine(kSample, 0, nullptr).action, CommandLine::kRun);
}

TEST(WholeNumber, RangeAndMessage) {
  struct Case {
    const char* text;
    long min, max;
    bool ok;
    long value;
  };
  // The rows one past LONG_MAX and LONG_MIN use those limits as the bounds, so a conversion that
  // clamps would still pass the range check; overflow has to be detected separately. The digits
  // assume a 64-bit long.
  const Case cases[] = {
      {"1", 1, 1024, true, 1},        {"1024", 1, 1024, true, 1024}, {"+7", 1, 1024, true, 7},
      {"007", 1, 1024, true, 7},      {"0", 1, 1024, false, 0},      {"1025", 1, 1024, false, 0},
      {"-3", -5, 5, true, -3},        {"-6", -5, 5, false, 0},       {"", 1, 1024, false, 0},
      {"-", 0, 9, false, 0},          {"+", 0, 9, false, 0},         {" 4", 1, 1024, false, 0},
      {"4 ", 1, 1024, false, 0},      {"4x", 1, 1024, false, 0},     {"0x10", 0, 100, false, 0},
      {"1e3", 1, 5000, false, 0},     {"99999999999999999999999", 1, 1024, false, 0},
      {"9223372036854775807", 0, LONG_MAX, true, LONG_MAX},
      {"-9223372036854775808", LONG_MIN, 0, true, LONG_MIN},
      {"9223372036854775808", 0, LONG_MAX, false, 0},
      {"-9223372036854775809", LONG_MIN, 0, false, 0},
  };
  for (const Case& c : cases) {
    // -99 is no row's expected value, so the check below also shows that a refused text leaves the
    // output variable untouched.
    long value = -99;
    const Status s = parseWholeNumber("--n", c.text, c.min, c.max, value);
    EXPECT_EQ(s.ok(), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(value, c.ok ? c.value : -99) << "'" << c.text << "'";
  }
  long value = 0;
  EXPECT_EQ(parseWholeNumber("--threads", "x", 1, 1024, value).message(),
            "--threads: 'x' is not a whole number from 1 to 1024");
  EXPECT_EQ(parseWholeNumber("--threads", "1\n2", 1, 1024, value).message(),
            "--threads: '1\\n2' is not a whole number from 1 to 1024");
}

TEST(Escaped, ControlBytesOnly) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string shown;
  };
  // The limit counts input bytes, not shown characters: four line feeds with a limit of 2 give two
  // escapes, then "...". The dots appear only when something was cut, so "abc" with 3 stays whole.
  // The explicit length 4 keeps the zero byte, where a plain literal would end after "n".
  const Case cases[] = {
      {"plain name.txt", std::string::npos, "plain name.txt"},
      {"a\nb", std::string::npos, "a\\nb"},
      {"\r\t\v", std::string::npos, "\\r\\t\\x0b"},
      {std::string("n\0ul", 4), std::string::npos, "n\\x00ul"},
      {"\x1b[31m\x7f", std::string::npos, "\\x1b[31m\\x7f"},
      {"caf\xc3\xa9 back\\slash", std::string::npos, "caf\xc3\xa9 back\\slash"},
      {"abcdef", 3, "abc..."},
      {"abc", 3, "abc"},
      {"\n\n\n\n", 2, "\\n\\n..."},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.text, c.max), c.shown) << c.shown;
}

TEST(Help, LayoutFromTheTable) {
  const Program wrapped{
      "sample",
      "[-v] FILE...",
      "First paragraph whose words run on past the width of one line, so that they go on in the "
      "next line.\nSecond paragraph.",
      {{"FILE", "a file"}},
      {{1, "-v", "--verbose", nullptr,
        "say what is done, in words enough to need a second line under the first one, indented"},
       {2, nullptr, "--threads", "N", "use N threads"}},
      {{"0", "done"}, {"2", "usage error"}},
  };
  // The first wrapped line has 78 characters, and " on" would make it 81. Descriptions start after
  // 17 columns in all three lists: two spaces, the 13 characters of "-v, --verbose" and two more
  // spaces; continuation lines are indented to match.
  EXPECT_EQ(helpText(wrapped),
            "usage: sample [-v] FILE...\n"
            "First paragraph whose words run on past the width of one line, so that they go\n"
            "on in the next line.\n"
            "Second paragraph.\n"
            "Operands:\n"
            "  FILE           a file\n"
            "Options:\n"
            "  -v, --verbose  say what is done, in words enough to need a second line under\n"
            "                 the first one, indented\n"
            "  --threads N    use N threads\n"
            "  -h, --help     show this help and exit\n"
            "  --version      show the version and exit\n"
            "Exit status:\n"
            "  0              done\n"
            "  2              usage error\n");
  // Every option the parser knows has its line in the help.
  const std::string help = helpText(kSample);
  for (const Option& o : optionsOf(kSample)) {
    // An option needs at least one spelling, as building a string from a null pointer is
    // undefined. The search for its help below expects unbroken text, so help in kSample must be
    // short enough not to wrap.
    const std::string spelling = o.long_name != nullptr ? o.long_name : o.short_name;
    EXPECT_NE(help.find(spelling), std::string::npos) << spelling;
    EXPECT_NE(help.find(o.help), std::string::npos) << o.help;
  }
}

// What runProgram's work was given, for the checks below.
std::vector<std::string> seen_operands;

// The distinctive 7 shows that the status of the work passes through runProgram unchanged.
int recordOperands(const CommandLine& line) {
  seen_operands = line.operands;
  return 7;
}

// Throws from inside the work, so the exception has to be turned into a status and a message by
// runProgram itself.
int runOutOfMemory(const CommandLine&) { throw std::bad_alloc(); }

// Builds argv the way main receives it: a closing null pointer that the count, taken from args,
// leaves out. The const_cast only fits the parameter type; the strings are literals and must not
// be written to.
int runSample(std::vector<const char*> args, ProgramWork work, std::string& err) {
  args.insert(args.begin(), "sample");
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  testing::internal::CaptureStderr();
  const int status = runProgram(kSample, static_cast<int>(args.size()), argv.data(), work);
  err = testing::internal::GetCapturedStderr();
  return status;
}

TEST(RunProgram, OneBoundaryForEveryProgram) {
  std::string err;
  seen_operands.clear();
  // The unknown "-x" reaches the work as an operand, "--grid" is taken out as an option, and the
  // line feed arrives raw, since escaping belongs to messages and not to data.
  EXPECT_EQ(runSample({"-x", "--grid", "a\nb"}, recordOperands, err), 7);
  EXPECT_EQ(seen_operands, (std::vector<std::string>{"-x", "a\nb"}));
  EXPECT_EQ(err, "");
  seen_operands.clear();
  // The list was cleared just before, so finding it still empty shows that a usage error ends the
  // run without calling the work.
  EXPECT_EQ(runSample({"a", "--threads"}, recordOperands, err), kExitUsage);
  EXPECT_TRUE(seen_operands.empty());
  EXPECT_EQ(err, "sample: --threads: a value N is needed (try 'sample --help')\n");
  // Lack of memory is a failure with one line, not an abort.
  EXPECT_EQ(runSample({}, runOutOfMemory, err), kExitIo);
  EXPECT_EQ(err, "sample: out of memory\n");
}

TEST(Fail, MessageIsOneLine) {
  testing::internal::CaptureStderr();
  // The status passed in comes back as the result, so a caller can report and return in one
  // statement.
  EXPECT_EQ(fail("sample", "bad\nname\x01.txt: cannot open", 1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "sample: bad\\nname\\x01.txt: cannot open\n");
}

}  // namespace
}  // namespace litgrid
