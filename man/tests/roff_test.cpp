/*
 * Compares the output of roffText() and manPage() with exact strings, so no man formatter is
 * needed. The first test covers escaping one string at a time; the others render whole pages, two
 * from a record full of roff markup and one from a nearly empty record. Between them they check
 * that record text cannot act as a request, that sections keep their order, and that optional
 * sections without content disappear.
 */
#include "man/roff.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace litgrid {
namespace {

// Inputs and results are both C++ literals, so "\\-" stands for the two characters \- in the page.
// A bad UTF-8 sequence costs one U+FFFD per byte, because the decoder steps only one byte after a
// failure: ED A0 80 decodes to D800, is refused as a surrogate, and A0 and 80 then fail on their
// own as lead bytes, giving three. F4 90 80 80 decodes to 110000, just past the limit, and gives
// four.
TEST(RoffText, EscapesEveryCharacterRoffWouldReadAsMarkup) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"plain words", "plain words"},
      {"--grid", "\\-\\-grid"},
      {"a\\fBb", "a\\efBb"},                       // a font switch in the text stays text
      {".so /etc/passwd", "\\&.so /etc/passwd"},  // a leading dot is no request
      {"a .b", "a .b"},                           // a dot later on is just a dot
      {"'br", "\\(aqbr"},                         // nor is a leading apostrophe
      {"'1' and `x`", "\\(aq1\\(aq and \\(gax\\(ga"},
      {"say \"hi\"", "say \\(dqhi\\(dq"},
      {"2^30 ~ 1e9", "2\\(ha30 \\(ti 1e9"},
      {"   indented", "indented"},                // leading blanks would break the line
      {"tab\there\x7f", "tab here "},
      {"", ""},
      {"caf\xc3\xa9", "caf\\[u00E9]"},
      {"\xe2\x80\x94", "\\[u2014]"},
      {"\xf0\x9f\x98\x80", "\\[u1F600]"},
      {"\xff", "\\[uFFFD]"},
      {"\xc3", "\\[uFFFD]"},                      // cut short at the end
      {"\xc3x", "\\[uFFFD]x"},                    // cut short by a plain byte
      {"\xc0\xaf", "\\[uFFFD]\\[uFFFD]"},         // overlong '/'
      {"\xed\xa0\x80", "\\[uFFFD]\\[uFFFD]\\[uFFFD]"},  // a surrogate
      {"\xf4\x90\x80\x80", "\\[uFFFD]\\[uFFFD]\\[uFFFD]\\[uFFFD]"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roffText(c.input), c.expected) << "input: " << c.input;
  }
}

// A record that tries every trick: the page must keep its text as text.
const Program kHostile{
    "tricky",
    "[-x] [--level N] FILE...",
    ".TH FAKE 9\n'br\n\nsecond \\fBparagraph\\fR -- with \"quotes\"",
    {{"FILE...", ".sp 10"}},
    {{1, "-x", nullptr, nullptr, "short only"},
     {2, nullptr, "--level", "N", "long with a value"},
     {3, "-q", "--quiet", nullptr, ""}},
    {{"0", "fine"}, {"7", "odd"}},
};

// Splits as roff reads its input, line by line. Empty lines inside the text are kept, but the
// newline that ends the page adds no extra one.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ManPage, NoTextOfTheRecordBecomesARequest) {
  // The requests manPage() writes itself, the first being the roff comment. A new macro in
  // manPage() that shows up in this page has to be added here.
  const std::set<std::string> requests = {".\\\"", ".TH", ".SH", ".PP", ".TP", ".RS", ".RE",
                                          ".nf", ".fi", ".BR"};
  const std::string page = manPage(kHostile, PageExtras{}, "1.2.3");
  for (const std::string& line : linesOf(page)) {
    if (line.empty()) continue;
    // Roff also takes a leading apostrophe as the start of a request, and manPage() writes none
    // itself.
    ASSERT_NE(line[0], '\'') << line;
    if (line[0] != '.') continue;
    // The name runs to the first space; a line without one, such as ".PP", is compared whole.
    EXPECT_EQ(requests.count(line.substr(0, line.find(' '))), 1u) << "unexpected request: " << line;
  }
  // The loop alone would miss this case: an unguarded ".TH FAKE 9" begins with a permitted
  // request. These searches also show that the hostile text was kept rather than dropped.
  EXPECT_NE(page.find("\\&.TH FAKE 9\n"), std::string::npos);
  EXPECT_NE(page.find("\\&.sp 10\n"), std::string::npos);
  EXPECT_NE(page.find("second \\efBparagraph\\efR \\-\\- with \\(dqquotes\\(dq\n"), std::string::npos);
}

TEST(ManPage, SectionsComeFromTheRecordInOrder) {
  PageExtras extras;
  extras.summary = "do tricks";
  extras.files = {{"out.txt", "what it writes"}};
  extras.examples = {{"tricky -x a", "Does the trick:"}};
  extras.notes = "A note.";
  extras.see_also = {"litgrid(3)", "other(1)"};
  const std::string page = manPage(kHostile, extras, "1.2.3");
  // Fragments in page order. The record's "-q" option has empty help, so its body is the
  // zero-width "\\&", and "-h" follows the record's own options. In SEE ALSO the comma joins the
  // section of each entry but the last, giving "(3)," and then "(1)".
  const std::string expected_parts[] = {
      ".TH TRICKY 1 \"\" \"litgrid 1.2.3\" \"litgrid manual\"\n",
      ".SH NAME\ntricky \\- do tricks\n",
      ".SH SYNOPSIS\n\\fBtricky\\fR [\\-x] [\\-\\-level N] FILE...\n",
      ".SH DESCRIPTION\n.PP\n\\&.TH FAKE 9\n.PP\n\\(aqbr\n.PP\nsecond",  // the empty paragraph dropped
      ".SH OPERANDS\n.TP\n\\fIFILE...\\fR\n\\&.sp 10\n",
      ".SH OPTIONS\n.TP\n\\fB\\-x\\fR\nshort only\n"
      ".TP\n\\fB\\-\\-level\\fR \\fIN\\fR\nlong with a value\n"
      ".TP\n\\fB\\-q\\fR, \\fB\\-\\-quiet\\fR\n\\&\n"
      ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n",
      ".SH EXIT STATUS\n.TP\n\\fB0\\fR\nfine\n.TP\n\\fB7\\fR\nodd\n",
      ".SH FILES\n.TP\n\\fIout.txt\\fR\nwhat it writes\n",
      ".SH EXAMPLES\n.PP\nDoes the trick:\n.PP\n.RS 4\n.nf\n\\fBtricky \\-x a\\fR\n.fi\n.RE\n",
      ".SH NOTES\n.PP\nA note.\n",
      ".SH SEE ALSO\n.BR \"litgrid\" \"(3),\"\n.BR \"other\" \"(1)\"\n",
  };
  std::size_t at = 0;
  for (const std::string& part : expected_parts) {
    const std::size_t found = page.find(part, at);
    // Stops the test here, since the next search position is computed from this match.
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\nin:\n" << page;
    // Searching on from the end of the match is what makes the loop check order as well as
    // presence.
    at = found + part.size();
  }
  // Searches from the top of the page, so only the presence of the version entry is checked, not
  // its place.
  EXPECT_NE(page.find("\\fB\\-\\-version\\fR\nshow the version and exit\n"), std::string::npos);
}

TEST(ManPage, SectionsWithoutContentAreLeftOut) {
  // Name, then empty synopsis and description, then no operands, options or exit statuses.
  const Program bare{"bare", "", "", {}, {}, {}};
  const std::string page = manPage(bare, PageExtras{}, "1");
  // DESCRIPTION is not listed because manPage() writes its heading even when there is no text for
  // it.
  for (const char* title : {".SH OPERANDS", ".SH EXIT STATUS", ".SH FILES", ".SH EXAMPLES", ".SH NOTES",
                            ".SH SEE ALSO"}) {
    EXPECT_EQ(page.find(title), std::string::npos) << title;
  }
  // Help and version are every program's, so OPTIONS is never empty.
  EXPECT_NE(page.find(".SH OPTIONS\n.TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n"), std::string::npos);
  // With no summary the name stands without a trailing " \\- ", and an empty synopsis adds no
  // space after the bold name.
  EXPECT_NE(page.find(".SH NAME\nbare\n.SH SYNOPSIS\n\\fBbare\\fR\n"), std::string::npos);
}

}  // namespace
}  // namespace litgrid
