// roff.h - the manual page of a program, made from the same Program record as
// its help text (common/cli.h), so that page and help never disagree.
//
// Contract:
//  - manPage() returns a whole page in the man macro language for section 1:
//    NAME, SYNOPSIS, DESCRIPTION, OPERANDS, OPTIONS (every option of
//    optionsOf(), in its order), EXIT STATUS from the record, then the page's
//    own FILES, EXAMPLES, NOTES and SEE ALSO where it has them.
//  - Every piece of text is escaped by roffText(), so no record can start a
//    request, switch fonts or lose a character: text is set as written.
//  - Text is UTF-8; a byte sequence that is not UTF-8 is set as U+FFFD, control
//    bytes as a space.
//  - Nothing here prints, reads files or fails; the output depends only on the
//    arguments, so the pages are the same on every build.
#ifndef LITGRID_MAN_ROFF_H
#define LITGRID_MAN_ROFF_H

#include <string>
#include <string_view>
#include <vector>

#include "common/cli.h"

namespace litgrid {

// What a page says beyond the record: the files it reads or writes under fixed
// names, invocations to try, and the pages to read next.
struct PageExtras {
  const char* summary = nullptr;   // the NAME line's few words after the name
  std::vector<HelpItem> files;     // {"out.txt", "the tagged grid, written ..."}
  std::vector<HelpItem> examples;  // {"blobscan --grid shapes.txt", "what it does"}
  // paragraphs separated by "\n", or nullptr; a line "# Title" starts a
  // subsection, and lines that start with two spaces are set as written.
  const char* notes = nullptr;
  std::vector<const char*> see_also;  // "rimmark(1)", ...
};

// text as roff input for one text line or a macro's argument: backslash as
// "\e", '-' as "\-", the quotes and accents that roff would curl as named
// glyphs, a leading '.' or '\'' guarded, '"' as "\(dq", non-ASCII as \[uXXXX].
std::string roffText(std::string_view text);

// The section-1 page of program; version is the toolkit's ("0.1.0").
std::string manPage(const Program& program, const PageExtras& extras, std::string_view version);

}  // namespace litgrid

#endif
