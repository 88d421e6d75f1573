#include "man/roff.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace litgrid {
namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

// The code point of the UTF-8 sequence at text[at], advancing at past it; a
// byte that starts no valid sequence is one U+FFFD. Overlong forms,
// surrogates and values past U+10FFFF are not valid.
std::uint32_t nextCodePoint(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t value = 0;
  std::uint32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, least = 0x10000;
  }
  if (length == 0 || at + length > text.size()) {
    ++at;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0u) != 0x80u) {
      ++at;
      return kReplacement;
    }
    value = (value << 6) | (byte(at + i) & 0x3Fu);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++at;
    return kReplacement;
  }
  at += length;
  return value;
}

// A paragraph per "\n"-separated part of text, empty parts dropped.
void appendParagraphs(std::string& out, std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    const std::string line = roffText(text.substr(0, end));
    if (!line.empty()) out += ".PP\n" + line + "\n";
    text.remove_prefix(end == text.size() ? end : end + 1);
  }
}

// The NOTES text: paragraphs as appendParagraphs sets them, a line "# Title"
// as a subsection heading, and a run of lines that start with two spaces as
// one display set as written (commands to copy).
void appendNotes(std::string& out, std::string_view text) {
  bool display = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == text.size() ? end : end + 1);
    const bool literal = line.size() > 2 && line.substr(0, 2) == "  ";
    if (display && !literal) {
      out += ".fi\n.RE\n";
      display = false;
    }
    if (literal) {
      if (!display) out += ".PP\n.RS 4\n.nf\n";
      display = true;
      out += roffText(line.substr(2)) + "\n";
    } else if (line.size() > 2 && line.substr(0, 2) == "# ") {
      out += ".SS " + roffText(line.substr(2)) + "\n";
    } else {
      appendParagraphs(out, line);
    }
  }
  if (display) out += ".fi\n.RE\n";
}

// One tagged paragraph: the tag on its own line, then its text.
void appendTagged(std::string& out, const std::string& tag, const char* text) {
  out += ".TP\n" + tag + "\n";
  const std::string body = roffText(text != nullptr ? text : "");
  // An empty body would leave the tag alone, which the macros take as an
  // unfinished paragraph; a zero-width character keeps the layout.
  out += (body.empty() ? std::string("\\&") : body) + "\n";
}

std::string font(char f, const char* text) {
  return std::string("\\f") + f + roffText(text != nullptr ? text : "") + "\\fR";
}

std::string upper(const char* text) {
  std::string s = text != nullptr ? text : "";
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string roffText(std::string_view text) {
  // Leading blanks would break the line in filled text.
  std::size_t first = 0;
  while (first < text.size() && (text[first] == ' ' || text[first] == '\t')) ++first;
  text.remove_prefix(first);
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  // A '.' starting the line would be read as a request.
  if (!text.empty() && text[0] == '.') out += "\\&";
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\[u%04X]", static_cast<unsigned>(nextCodePoint(text, at)));
      out += buffer;
      continue;
    }
    ++at;
    switch (c) {
      case '\\': out += "\\e"; break;
      case '-': out += "\\-"; break;
      case '\'': out += "\\(aq"; break;
      case '`': out += "\\(ga"; break;
      case '^': out += "\\(ha"; break;
      case '~': out += "\\(ti"; break;
      case '"': out += "\\(dq"; break;
      default: out += (u < 0x20 || u == 0x7f) ? ' ' : c;
    }
  }
  return out;
}

std::string manPage(const Program& program, const PageExtras& extras, std::string_view version) {
  const std::string name = program.name != nullptr ? program.name : "";
  std::string out;
  out += ".\\\" Made from the program's command-line record; do not edit.\n";
  out += ".TH " + roffText(upper(program.name)) + " 1 \"\" \"litgrid " + roffText(version) +
         "\" \"litgrid manual\"\n";

  out += ".SH NAME\n" + roffText(name);
  if (extras.summary != nullptr) out += " \\- " + roffText(extras.summary);
  out += "\n";

  out += ".SH SYNOPSIS\n" + font('B', program.name);
  if (program.synopsis != nullptr && program.synopsis[0] != '\0') out += " " + roffText(program.synopsis);
  out += "\n";

  out += ".SH DESCRIPTION\n";
  appendParagraphs(out, program.description != nullptr ? program.description : "");

  if (!program.operands.empty()) {
    out += ".SH OPERANDS\n";
    for (const HelpItem& item : program.operands) appendTagged(out, font('I', item.name), item.help);
  }

  out += ".SH OPTIONS\n";
  for (const Option& o : optionsOf(program)) {
    std::string tag;
    if (o.short_name != nullptr) tag += font('B', o.short_name);
    if (o.short_name != nullptr && o.long_name != nullptr) tag += ", ";
    if (o.long_name != nullptr) tag += font('B', o.long_name);
    if (o.value_name != nullptr) tag += " " + font('I', o.value_name);
    appendTagged(out, tag, o.help);
  }

  if (!program.exit_statuses.empty()) {
    out += ".SH EXIT STATUS\n";
    for (const HelpItem& item : program.exit_statuses) appendTagged(out, font('B', item.name), item.help);
  }

  if (!extras.files.empty()) {
    out += ".SH FILES\n";
    for (const HelpItem& item : extras.files) appendTagged(out, font('I', item.name), item.help);
  }

  if (!extras.examples.empty()) {
    out += ".SH EXAMPLES\n";
    for (const HelpItem& example : extras.examples) {
      appendParagraphs(out, example.help != nullptr ? example.help : "");
      out += ".PP\n.RS 4\n.nf\n" + font('B', example.name) + "\n.fi\n.RE\n";
    }
  }

  if (extras.notes != nullptr) {
    out += ".SH NOTES\n";
    appendNotes(out, extras.notes);
  }

  if (!extras.see_also.empty()) {
    out += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < extras.see_also.size(); ++i) {
      // "rimmark(1)": the name in bold, the section after it in roman.
      const std::string_view page = extras.see_also[i];
      const std::size_t open = page.find('(');
      const std::string_view title = page.substr(0, open);
      const std::string_view section = open == std::string_view::npos ? "" : page.substr(open);
      out += ".BR \"" + roffText(title) + "\" \"" + roffText(section) +
             (i + 1 < extras.see_also.size() ? "," : "") + "\"\n";
    }
  }
  return out;
}

}  // namespace litgrid
