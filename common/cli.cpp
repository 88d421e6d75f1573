#include "common/cli.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/threads.h"
#include "common/version.h"

namespace litgrid {
namespace {

constexpr std::size_t kLineWidth = 79;
// Value text shown in a message about it is cut here: enough to recognise it.
constexpr std::size_t kShownValueBytes = 40;

const Option kModuleOptions[] = {
    {kHelpOption, "-h", "--help", nullptr, "show this help and exit"},
    {kVersionOption, nullptr, "--version", nullptr, "show the version and exit"},
};

// Writes the escape of byte c to out (room for 4 bytes, no terminator) and
// returns its length; 0 when c needs none.
std::size_t escapeByte(unsigned char c, char* out) {
  if (c >= 0x20 && c != 0x7f) return 0;
  out[0] = '\\';
  switch (c) {
    case '\n': out[1] = 'n'; return 2;
    case '\r': out[1] = 'r'; return 2;
    case '\t': out[1] = 't'; return 2;
    default: break;
  }
  static const char kHex[] = "0123456789abcdef";
  out[1] = 'x';
  out[2] = kHex[c >> 4];
  out[3] = kHex[c & 0xf];
  return 4;
}

bool matches(const char* spelling, const char* arg) {
  return spelling != nullptr && std::strcmp(spelling, arg) == 0;
}

// "-h, --help" or "--threads N".
std::string label(const Option& o) {
  std::string s;
  if (o.short_name != nullptr) s += o.short_name;
  if (o.short_name != nullptr && o.long_name != nullptr) s += ", ";
  if (o.long_name != nullptr) s += o.long_name;
  if (o.value_name != nullptr) s += std::string(" ") + o.value_name;
  return s;
}

// Appends text wrapped at kLineWidth: the first line after `first` (already
// holding the label part), later lines indented by indent spaces.
void appendWrapped(std::string& out, std::string first, std::size_t indent, std::string_view text) {
  std::string line = std::move(first);
  bool line_has_word = false;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    if (end == at) break;
    const std::string_view word = text.substr(at, end - at);
    if (line_has_word && line.size() + 1 + word.size() > kLineWidth) {
      out += line + '\n';
      line.assign(indent, ' ');
      line_has_word = false;
    }
    if (line_has_word) line += ' ';
    // The first word goes right after the label, which ends in its padding.
    line += word;
    line_has_word = true;
    at = end;
  }
  out += line + '\n';
}

// A section of labelled lines, the help texts starting in column `column`.
void appendSection(std::string& out, const char* title, const std::vector<HelpItem>& items,
                   std::size_t column) {
  if (items.empty()) return;
  out += title;
  out += '\n';
  for (const HelpItem& item : items) {
    std::string first = "  " + std::string(item.name);
    first.resize(std::max(column, first.size() + 1), ' ');
    appendWrapped(out, first, column, item.help);
  }
}

// Hands n bytes to the kernel in one write(), more only when it takes part of
// them, so that lines of programs sharing a terminal or a log never interleave.
// False with errno set when a write fails.
bool writeWhole(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd, data, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (done == 0) errno = EIO;
      return false;
    }
    data += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

// Writes text to standard output; a write that fails is status 1, one line.
int printOut(const char* program, const std::string& text) {
  if (std::fflush(stdout) != 0 || !writeWhole(STDOUT_FILENO, text.data(), text.size())) {
    const int err = errno;
    return fail(program, std::string("cannot write standard output: ") + std::strerror(err), kExitIo);
  }
  return kExitOk;
}

// The length of the line "program: message\n", the message escaped.
std::size_t lineBytes(const char* program, const std::string& message) {
  std::size_t n = std::strlen(program) + 3;  // ": " and the line feed
  char escape[4];
  for (const char c : message) {
    const std::size_t e = escapeByte(static_cast<unsigned char>(c), escape);
    n += e == 0 ? 1 : e;
  }
  return n;
}

// Makes that line in out (room for lineBytes()); returns its length.
std::size_t formatLine(const char* program, const std::string& message, char* out) {
  char* p = out;
  const std::size_t name = std::strlen(program);
  std::memcpy(p, program, name);
  p += name;
  *p++ = ':';
  *p++ = ' ';
  for (const char c : message) {
    const std::size_t e = escapeByte(static_cast<unsigned char>(c), p);
    if (e == 0) *p = c;
    p += e == 0 ? 1 : e;
  }
  *p++ = '\n';
  return static_cast<std::size_t>(p - out);
}

// What every program's process needs before it reads its command line or
// opens an output, set up once here for all of them.
void prepareProcess() {
  // A write past the file size limit then fails with EFBIG and reaches the
  // program's error path, instead of killing the process mid-write.
  std::signal(SIGXFSZ, SIG_IGN);
  // Where a file system has no unnamed files, an interrupted write would leave
  // its hidden temporary name behind.
  removeTemporaryFilesOnSignal();
}

}  // namespace

const Option kThreadsOptionEntry = {
    kThreadsOption, nullptr, "--threads", "N",
    "use N threads, 1 to 1024 (default: LITGRID_THREADS, else the number of cores); the output "
    "is the same for every N"};

Status threadCount(const CommandLine& line, unsigned& threads) {
  return threadCount("--threads", line.value(kThreadsOption), threads);
}

Status threadCount(const char* name, const std::string* given, unsigned& threads) {
  long n = 0;
  if (given != nullptr) {
    Status s = parseWholeNumber(name, *given, 1, kMaxThreads, n);
    if (!s) return s;
  } else if (const char* env = std::getenv(kThreadsVariable); env != nullptr && env[0] != '\0') {
    Status s = parseWholeNumber(kThreadsVariable, env, 1, kMaxThreads, n);
    if (!s) return s;
  } else {
    n = availableCores();
  }
  threads = static_cast<unsigned>(n);
  return Status();
}

std::vector<Option> optionsOf(const Program& program) {
  std::vector<Option> all = program.options;
  all.insert(all.end(), std::begin(kModuleOptions), std::end(kModuleOptions));
  return all;
}

std::string helpText(const Program& program) {
  std::string out = std::string("usage: ") + program.name;
  if (program.synopsis != nullptr && program.synopsis[0] != '\0') out += std::string(" ") + program.synopsis;
  out += '\n';
  std::string_view description = program.description != nullptr ? program.description : "";
  while (!description.empty()) {
    std::size_t end = description.find('\n');
    if (end == std::string_view::npos) end = description.size();
    appendWrapped(out, "", 0, description.substr(0, end));
    description.remove_prefix(end == description.size() ? end : end + 1);
  }
  std::vector<std::string> labels;
  std::vector<HelpItem> options;
  const std::vector<Option> all = optionsOf(program);
  labels.reserve(all.size());
  for (const Option& o : all) labels.push_back(label(o));
  for (std::size_t i = 0; i < all.size(); ++i) options.push_back({labels[i].c_str(), all[i].help});
  // One column for the words of all three sections, two spaces past the
  // longest name.
  std::size_t width = 0;
  const std::vector<HelpItem>* sections[] = {&program.operands, &options, &program.exit_statuses};
  for (const std::vector<HelpItem>* items : sections) {
    for (const HelpItem& item : *items) width = std::max(width, std::strlen(item.name));
  }
  const std::size_t column = 2 + width + 2;
  appendSection(out, "Operands:", program.operands, column);
  appendSection(out, "Options:", options, column);
  appendSection(out, "Exit status:", program.exit_statuses, column);
  return out;
}

bool CommandLine::has(int id) const { return value(id) != nullptr; }

const std::string* CommandLine::value(int id) const {
  const std::string* found = nullptr;
  for (const GivenOption& o : options) {
    if (o.id == id) found = &o.value;
  }
  return found;
}

CommandLine parseCommandLine(const Program& program, int argc, const char* const* argv) {
  const std::vector<Option> all = optionsOf(program);
  CommandLine line;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (options_done) {
      line.operands.emplace_back(arg);
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      options_done = true;
      continue;
    }
    const Option* option = nullptr;
    const char* value = nullptr;
    for (const Option& o : all) {
      if (matches(o.short_name, arg) || matches(o.long_name, arg)) {
        option = &o;
        break;
      }
      // "--name=VALUE", for a long option that takes a value.
      if (o.value_name != nullptr && o.long_name != nullptr) {
        const std::size_t n = std::strlen(o.long_name);
        if (std::strncmp(arg, o.long_name, n) == 0 && arg[n] == '=') {
          option = &o;
          value = arg + n + 1;
          break;
        }
      }
    }
    if (option == nullptr) {
      line.operands.emplace_back(arg);
      continue;
    }
    if (option->id == kHelpOption || option->id == kVersionOption) {
      line.action = option->id == kHelpOption ? CommandLine::kHelp : CommandLine::kVersion;
      return line;
    }
    if (option->value_name != nullptr && value == nullptr) {
      if (i + 1 == argc) {
        line.action = CommandLine::kUsageError;
        line.error = std::string(arg) + ": a value " + option->value_name + " is needed (try '" +
                     program.name + " --help')";
        return line;
      }
      value = argv[++i];
    }
    line.options.push_back({option->id, value != nullptr ? value : ""});
  }
  return line;
}

std::string escaped(std::string_view text, std::size_t max_bytes) {
  std::string s;
  char escape[4];
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == max_bytes) {
      s += "...";
      break;
    }
    const std::size_t n = escapeByte(static_cast<unsigned char>(text[i]), escape);
    if (n == 0) {
      s += text[i];
    } else {
      s.append(escape, n);
    }
  }
  return s;
}

Status parseWholeNumber(const char* option, const std::string& text, long min, long max,
                        long& value) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  bool ok = i < text.size();
  // Accumulated toward the sign, so that the most negative long is read too;
  // past the range it stops, as no digit can bring it back.
  long v = 0;
  for (; ok && i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    const int digit = c - '0';
    if (negative ? v < (min - (-digit)) / 10 : v > (max - digit) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + (negative ? -digit : digit);
  }
  if (ok && v >= min && v <= max) {
    value = v;
    return Status();
  }
  return Status::failure(std::string(option) + ": '" + escaped(text, kShownValueBytes) +
                         "' is not a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max));
}

int fail(const char* program, const std::string& message, int status) {
  std::fflush(stdout);  // keep the order of lines when both streams go to one place
  std::fflush(stderr);  // and after anything a library printed there
  // The whole line in one write. A line of the usual length is made on the
  // stack, so that a lack of memory can be reported too; a longer one (a long
  // name, escaped) is made on the heap, or failing that, goes out in pieces.
  char local[4096];
  const std::size_t n = lineBytes(program, message);
  if (n <= sizeof local) {
    writeWhole(STDERR_FILENO, local, formatLine(program, message, local));
    return status;
  }
  if (char* line = new (std::nothrow) char[n]) {
    writeWhole(STDERR_FILENO, line, formatLine(program, message, line));
    delete[] line;
    return status;
  }
  const std::size_t name = std::strlen(program);
  writeWhole(STDERR_FILENO, program, name);
  writeWhole(STDERR_FILENO, ": ", 2);
  std::size_t used = 0;
  for (const char c : message) {
    if (used + 4 > sizeof local) {
      writeWhole(STDERR_FILENO, local, used);
      used = 0;
    }
    const std::size_t e = escapeByte(static_cast<unsigned char>(c), local + used);
    if (e == 0) local[used] = c;
    used += e == 0 ? 1 : e;
  }
  local[used++] = '\n';
  writeWhole(STDERR_FILENO, local, used);
  return status;
}

int runProgram(const Program& program, int argc, char** argv, ProgramWork work) {
  prepareProcess();
  try {
    const CommandLine line = parseCommandLine(program, argc, argv);
    switch (line.action) {
      case CommandLine::kHelp:
        return printOut(program.name, helpText(program));
      case CommandLine::kVersion:
        return printOut(program.name, std::string(program.name) + " " + LITGRID_VERSION + "\n");
      case CommandLine::kUsageError:
        return fail(program.name, line.error, kExitUsage);
      case CommandLine::kRun:
        break;
    }
    return work(line);
  } catch (const std::bad_alloc&) {
    return fail(program.name, "out of memory", kExitIo);
  }
}

}  // namespace litgrid
