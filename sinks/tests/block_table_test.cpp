/*
 * Checks the block table writer's bytes for CSV, TSV and JSON against fixed text, a strict JSON
 * reader and independent arithmetic. Grids are labelled, or records made by hand, then written
 * into a string in memory; the result is compared whole or split back into fields. The same
 * records also go through the writer in parts, in runs and on a thread pool, and must give the
 * bytes of one plain call. The last tests turn to failure: records and call orders that are
 * refused, sinks that run out of room, and descriptors whose errors show late.
 */
#include "sinks/block_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/block_fixture.h"
#include "common/atomic_file.h"
#include "common/threads.h"
#include "tests/test_dir.h"

namespace {

using litgrid::BlockStats;
using litgrid::GridInfo;
using litgrid::StringSink;
using litgrid::TableFormat;

// A strict JSON reader (RFC 8259): whatever it accepts is JSON, and it keeps
// every value for the checks below.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  // For true, false and null it holds the word itself, which is what tells the two kBool values
  // apart.
  std::string text;  // a number's characters, a string's decoded bytes
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;  // in the order written
  // A linear search, so with a repeated key the first one written wins. A missing key throws,
  // which gtest reports as a failed test instead of letting a default value slip through a
  // comparison.
  const Json& operator[](const std::string& key) const {
    for (const auto& m : members)
      if (m.first == key) return m.second;
    throw std::runtime_error("no key " + key);
  }
  // The reader has already checked the grammar, so strtod consumes the whole text. The result is
  // compared for exact equality with the record's double, not within a tolerance.
  double number() const { return std::strtod(text.c_str(), nullptr); }
};

// A recursive descent parser with a single cursor. Each reading step starts at i_ and leaves it
// just past what it consumed, and an error leaves by exception, so no half-read value is returned.
class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}
  // Whitespace after the value is allowed, since the tables end in a newline; any other byte left
  // over is an error, which catches output written twice or closed too early.
  Json document() {
    Json v = value();
    ws();
    if (i_ != s_.size()) fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& why) {
    throw std::runtime_error(why + " at byte " + std::to_string(i_));
  }
  // Just the four whitespace bytes that JSON names; isspace would also let form feed and vertical
  // tab through.
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  // Gives NUL at the end of the text, so the grammar code can look ahead without a bounds check. A
  // real NUL byte looks the same, but no rule accepts one, so both end in fail().
  char peek() { return i_ < s_.size() ? s_[i_] : '\0'; }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected ") + c);
    ++i_;
  }
  bool digit() { return peek() >= '0' && peek() <= '9'; }
  // Reads one value of any kind after optional whitespace, calling itself for members and items.
  // The first byte alone decides the kind.
  Json value() {
    ws();
    Json v;
    const char c = peek();
    if (c == '{') {
      v.kind = Json::kObject;
      ++i_;
      ws();
      // The empty object is settled before the loop because the loop demands a key each time
      // round. That is also how a trailing comma is refused: after ',' the next value() meets '}'
      // and fails.
      if (peek() == '}') {
        ++i_;
        return v;
      }
      for (;;) {
        ws();
        // The key goes through value() like anything else, so a number or an array in its place is
        // parsed first and then refused by its kind.
        Json key = value();
        if (key.kind != Json::kString) fail("key is not a string");
        ws();
        expect(':');
        v.members.emplace_back(key.text, value());
        ws();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.kind = Json::kArray;
      ++i_;
      ws();
      // As with objects, the empty array is taken here, and "[1,]" fails because an item must
      // follow each comma.
      if (peek() == ']') {
        ++i_;
        return v;
      }
      for (;;) {
        v.items.push_back(value());
        ws();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.kind = Json::kString;
      v.text = str();
      return v;
    }
    if (c == '-' || digit()) {
      v.kind = Json::kNumber;
      const std::size_t start = i_;
      if (peek() == '-') ++i_;
      // A leading 0 ends the integer part. In "01" the number read is 0, and the 1 left behind is
      // refused by the caller, which expects a comma, a closing bracket or the end.
      if (peek() == '0')
        ++i_;
      else if (digit())
        while (digit()) ++i_;
      else
        fail("bad number");
      if (peek() == '.') {
        ++i_;
        // At least one digit must follow the point, so "1." is refused, as is "1e" by the same
        // check on the exponent.
        if (!digit()) fail("bad fraction");
        while (digit()) ++i_;
      }
      if (peek() == 'e' || peek() == 'E') {
        ++i_;
        if (peek() == '+' || peek() == '-') ++i_;
        if (!digit()) fail("bad exponent");
        while (digit()) ++i_;
      }
      // The characters are kept as written, so a test can tell 0.5 from 0.50 or 5e-1, which
      // number() cannot.
      v.text = s_.substr(start, i_ - start);
      return v;
    }
    for (const char* word : {"true", "false", "null"}) {
      // Near the end of the text compare() sees a shorter piece, which simply does not match.
      // Letters that follow a matched word, as in "nullx", are left for the caller to refuse.
      if (s_.compare(i_, std::strlen(word), word) == 0) {
        i_ += std::strlen(word);
        v.kind = word[0] == 'n' ? Json::kNull : Json::kBool;
        v.text = word;
        return v;
      }
    }
    fail("no value");
  }
  // Appends one code point as UTF-8, the leading byte giving the length and each later byte
  // carrying six bits. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, that
  // is E2 82 AC.
  static void utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 63));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 63));
      out += static_cast<char>(0x80 | (cp & 63));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 63));
      out += static_cast<char>(0x80 | ((cp >> 6) & 63));
      out += static_cast<char>(0x80 | (cp & 63));
    }
  }
  // Reads exactly four hex digits of either case, shifting the value left by four bits before each
  // one: "20ac" gives 0x20AC. The cursor ends after the fourth digit; the end of the text counts
  // as a bad digit.
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      const char c = peek();
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        fail("bad \\u escape");
    }
    return v;
  }
  // Decodes from the opening quote past the closing one, so the result can be compared byte for
  // byte with the string that was written.
  std::string str() {
    expect('"');
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      // Bytes below 0x20 must come escaped. DEL (0x7F) is legal as a raw byte, so this reader does
      // not notice whether the writer escaped it.
      if (c < 0x20) fail("raw control byte in a string");
      if (c == '\\') {
        ++i_;
        const char e = peek();
        // The cursor is now past both the backslash and the letter, so in the 'u' case hex4()
        // starts at the first digit.
        ++i_;
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            unsigned cp = hex4();
            // A high surrogate means nothing alone: a second escape with the low half must follow
            // at once.
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              expect('\\');
              expect('u');
              const unsigned lo = hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) fail("lone high surrogate");
              // Each half carries ten bits above the base 0x10000. For D834 and DD1E: 0x10000 +
              // (0x34 << 10) + 0x11E = 0x1D11E.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
              // A byte that is not UTF-8, as "surrogateescape" gives it back.
              out += static_cast<char>(cp - 0xDC00);
              break;
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              fail("lone low surrogate");
            }
            utf8(out, cp);
            break;
          }
          default:
            fail("bad escape");
        }
        continue;
      }
      // Raw UTF-8: decode the sequence and refuse overlong forms,
      // surrogates and anything past U+10FFFF.
      std::size_t n = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
      // A length of 0 stands for a byte that cannot lead a sequence: a continuation byte (0x80 to
      // 0xBF) or anything from 0xF8 up. The length is checked against the text before the
      // following bytes are read.
      if (n == 0 || i_ + n > s_.size()) fail("bad UTF-8 lead");
      // The mask strips the length marker from the leading byte: 0x1F for two bytes, 0x0F for
      // three, 0x07 for four.
      unsigned cp = n == 1 ? c : c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) {
        const unsigned char t = static_cast<unsigned char>(s_[i_ + k]);
        if ((t >> 6) != 2) fail("bad UTF-8 continuation");
        cp = (cp << 6) | (t & 63);
      }
      // The smallest code point that needs each length, indexed by the length. C0 AF decodes to
      // 0x2F, below the 0x80 that two bytes must reach, so it is refused as overlong.
      const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("bad UTF-8 value");
      out.append(s_, i_, n);
      i_ += n;
    }
  }
  // A reference, not a copy: the text must outlive the reader.
  const std::string& s_;
  // The next byte to read; fail() reports it, so a message points at or just past the offending
  // byte.
  std::size_t i_ = 0;
};

// The returned tree owns its strings, so it stays usable after a temporary argument is gone.
Json parseJson(const std::string& s) { return JsonReader(s).document(); }

// Three blocks: an L of three cells, a bar of two, a row of three.
const std::vector<std::string> kSmall = {
    "11.1",
    "1..1",
    "....",
    ".111",
};

// The whole table as text, through the one-call writer. Connectivity is stated as 4, which shows
// in the JSON heading; a failed write is recorded as a test failure and whatever text there is
// still returned.
std::string tableOf(const Labelled& g, TableFormat format, bool tags) {
  StringSink sink;
  GridInfo info{g.width, g.height, 4, g.lit};
  litgrid::Status s =
      litgrid::writeBlockTable(sink, format, tags, info, g.blocks.data(), g.blocks.size());
  EXPECT_TRUE(s.ok()) << s.message();
  return sink.text;
}

// Pins the exact layout: column order, separators, the line ends inside the JSON, and the tag
// column, which stays in place but empty when tags are off.
TEST(BlockTable, SmallGridByteForByte) {
  const Labelled g = labelRows(kSmall);
  ASSERT_EQ(g.blocks.size(), 3u);
  struct Case {
    TableFormat format;
    bool tags;
    const char* expected;
  };
  // The first block has cells (0,0), (1,0) and (0,1): both sums are 1, so both means are 1/3 and
  // both centroids truncate to 0. The bar at x = 3 spans rows 0 and 1, giving mean_y 0.5 but
  // centroid_y 0.
  const Case cases[] = {
      {TableFormat::kCsv, true,
       "id,tag,size,xmin,xmax,ymin,ymax,centroid_x,centroid_y,mean_x,mean_y\n"
       "1,A,3,0,1,0,1,0,0,0.3333333333333333,0.3333333333333333\n"
       "2,B,2,3,3,0,1,3,0,3,0.5\n"
       "3,C,3,1,3,3,3,2,3,2,3\n"},
      {TableFormat::kCsv, false,
       "id,tag,size,xmin,xmax,ymin,ymax,centroid_x,centroid_y,mean_x,mean_y\n"
       "1,,3,0,1,0,1,0,0,0.3333333333333333,0.3333333333333333\n"
       "2,,2,3,3,0,1,3,0,3,0.5\n"
       "3,,3,1,3,3,3,2,3,2,3\n"},
      {TableFormat::kTsv, true,
       "id\ttag\tsize\txmin\txmax\tymin\tymax\tcentroid_x\tcentroid_y\tmean_x\tmean_y\n"
       "1\tA\t3\t0\t1\t0\t1\t0\t0\t0.3333333333333333\t0.3333333333333333\n"
       "2\tB\t2\t3\t3\t0\t1\t3\t0\t3\t0.5\n"
       "3\tC\t3\t1\t3\t3\t3\t2\t3\t2\t3\n"},
      {TableFormat::kJson, true,
       "{\"width\":4,\"height\":4,\"connectivity\":4,\"lit\":8,\"count\":3,\"blocks\":[\n"
       "{\"id\":1,\"tag\":\"A\",\"size\":3,\"xmin\":0,\"xmax\":1,\"ymin\":0,\"ymax\":1,"
       "\"centroid_x\":0,\"centroid_y\":0,\"mean_x\":0.3333333333333333,\"mean_y\":0."
       "3333333333333333},\n"
       "{\"id\":2,\"tag\":\"B\",\"size\":2,\"xmin\":3,\"xmax\":3,\"ymin\":0,\"ymax\":1,"
       "\"centroid_x\":3,\"centroid_y\":0,\"mean_x\":3,\"mean_y\":0.5},\n"
       "{\"id\":3,\"tag\":\"C\",\"size\":3,\"xmin\":1,\"xmax\":3,\"ymin\":3,\"ymax\":3,"
       "\"centroid_x\":2,\"centroid_y\":3,\"mean_x\":2,\"mean_y\":3}\n"
       "]}\n"},
      {TableFormat::kJson, false,
       "{\"width\":4,\"height\":4,\"connectivity\":4,\"lit\":8,\"count\":3,\"blocks\":[\n"
       "{\"id\":1,\"tag\":\"\",\"size\":3,\"xmin\":0,\"xmax\":1,\"ymin\":0,\"ymax\":1,"
       "\"centroid_x\":0,\"centroid_y\":0,\"mean_x\":0.3333333333333333,\"mean_y\":0."
       "3333333333333333},\n"
       "{\"id\":2,\"tag\":\"\",\"size\":2,\"xmin\":3,\"xmax\":3,\"ymin\":0,\"ymax\":1,"
       "\"centroid_x\":3,\"centroid_y\":0,\"mean_x\":3,\"mean_y\":0.5},\n"
       "{\"id\":3,\"tag\":\"\",\"size\":3,\"xmin\":1,\"xmax\":3,\"ymin\":3,\"ymax\":3,"
       "\"centroid_x\":2,\"centroid_y\":3,\"mean_x\":2,\"mean_y\":3}\n"
       "]}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tableOf(g, c.format, c.tags), c.expected)
        << "format " << static_cast<int>(c.format) << " tags " << c.tags;
  }
}

// Reads a noisy grid's JSON back and compares it field by field with the records. Integers are
// compared as text, so a spelling such as 3.0 would fail; the means are compared as doubles.
TEST(BlockTable, JsonReadsBackAsTheRecords) {
  const Labelled g = labelRows(noiseRows(23, 17, 7));
  const Json doc = parseJson(tableOf(g, TableFormat::kJson, true));
  ASSERT_EQ(doc.kind, Json::kObject);
  const char* top[] = {"width", "height", "connectivity", "lit", "count", "blocks"};
  ASSERT_EQ(doc.members.size(), 6u);
  // Member order is part of the format, so names are checked by position before any lookup by key.
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(doc.members[k].first, top[k]);
  EXPECT_EQ(doc["width"].text, "23");
  EXPECT_EQ(doc["height"].text, "17");
  EXPECT_EQ(doc["lit"].text, std::to_string(g.lit));
  EXPECT_EQ(doc["count"].text, std::to_string(g.blocks.size()));
  const Json& blocks = doc["blocks"];
  ASSERT_EQ(blocks.items.size(), g.blocks.size());
  const char* keys[] = {"id",   "tag",        "size",       "xmin",   "xmax",  "ymin",
                        "ymax", "centroid_x", "centroid_y", "mean_x", "mean_y"};
  for (std::size_t k = 0; k < g.blocks.size(); ++k) {
    const BlockStats& s = g.blocks[k];
    const Json& b = blocks.items[k];
    ASSERT_EQ(b.members.size(), 11u);
    for (std::size_t j = 0; j < 11; ++j) EXPECT_EQ(b.members[j].first, keys[j]);
    EXPECT_EQ(b["id"].text, std::to_string(s.id));
    EXPECT_EQ(b["tag"].kind, Json::kString);
    // Ids 1 to 63 map to the characters 65 ('A') to 127; from 64 on the tag is an empty string,
    // not a missing member.
    EXPECT_EQ(b["tag"].text, s.id <= 63 ? std::string(1, static_cast<char>(64 + s.id)) : "");
    EXPECT_EQ(b["size"].text, std::to_string(s.size));
    EXPECT_EQ(b["xmin"].text, std::to_string(s.xmin));
    EXPECT_EQ(b["ymax"].text, std::to_string(s.ymax));
    // Small blocks: the truncated mean is the integer quotient.
    EXPECT_EQ(b["centroid_x"].text, std::to_string(s.col_sum / static_cast<std::uint64_t>(s.size)));
    EXPECT_EQ(b["centroid_y"].text, std::to_string(s.row_sum / static_cast<std::uint64_t>(s.size)));
    EXPECT_EQ(b["mean_x"].number(), s.meanX());
    EXPECT_EQ(b["mean_y"].number(), s.meanY());
  }
}

// A record made by hand with chosen size and sums. The bounds are fixed filler from 0 to the
// largest int64; the tests that use it look at tags, means and statuses, not at the bounds.
BlockStats record(std::int64_t id, std::int64_t size, std::uint64_t col_sum,
                  std::uint64_t row_sum) {
  BlockStats s;
  s.id = id;
  s.size = size;
  s.xmin = 0;
  s.xmax = std::numeric_limits<std::int64_t>::max();
  s.ymin = 0;
  s.ymax = std::numeric_limits<std::int64_t>::max();
  s.col_sum = col_sum;
  s.row_sum = row_sum;
  return s;
}

// The tags run past 'Z' into the characters that need escaping: '\' (id 28)
// and DEL (id 63); id 64 has none.
TEST(BlockTable, TagsPastZ) {
  std::vector<BlockStats> blocks;
  for (std::int64_t id : {26, 27, 28, 63, 64}) blocks.push_back(record(id, 1, 0, 0));
  GridInfo info{1, 1, 8, 5};
  struct Case {
    TableFormat format;
    std::vector<std::string> tags;
  };
  // The same five tags per format. The backslash is the escape character in TSV, so it comes out
  // doubled there, while CSV leaves it alone; DEL passes raw through both.
  const Case cases[] = {
      {TableFormat::kCsv, {"Z", "[", "\\", "\x7F", ""}},
      {TableFormat::kTsv, {"Z", "[", "\\\\", "\x7F", ""}},
  };
  for (const Case& c : cases) {
    StringSink sink;
    ASSERT_TRUE(
        litgrid::writeBlockTable(sink, c.format, true, info, blocks.data(), blocks.size()).ok());
    std::istringstream lines(sink.text);
    std::string line;
    std::getline(lines, line);
    const char sep = c.format == TableFormat::kCsv ? ',' : '\t';
    for (const std::string& tag : c.tags) {
      ASSERT_TRUE(std::getline(lines, line));
      // The tag is the second field, between the first two separators. A plain search is enough
      // because none of these tags contains a comma or a tab.
      const std::size_t a = line.find(sep), b = line.find(sep, a + 1);
      EXPECT_EQ(line.substr(a + 1, b - a - 1), tag) << line;
    }
  }
  StringSink sink;
  ASSERT_TRUE(
      litgrid::writeBlockTable(sink, TableFormat::kJson, true, info, blocks.data(), blocks.size())
          .ok());
  const Json doc = parseJson(sink.text);
  const char* tags[] = {"Z", "[", "\\", "\x7F", ""};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(doc["blocks"].items[k]["tag"].text, tags[k]);
  // DEL would also read back if written raw, so the parsed value proves nothing about the escape;
  // the bytes themselves are searched for it.
  EXPECT_NE(sink.text.find("\"tag\":\"\\u007f\""), std::string::npos);
  EXPECT_EQ(doc["connectivity"].text, "8");
}

// The fewest significant digits that read back as v, found by trying each
// precision: an independent check of the shortest form.
int shortestDigits(double v) {
  // Tries %g from one digit upward: 0.5 stops at 1, and 1/3 at 16. Seventeen digits restore any
  // finite double, so the return after the loop is left for a value that does not equal itself.
  for (int p = 1; p <= 17; ++p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", p, v);
    if (std::strtod(buf, nullptr) == v) return p;
  }
  return 17;
}

// Counts the digits that carry value in a decimal text, for comparison with shortestDigits().
// "0.0001" has the digits 00001 and counts 1; "1200000" reduces to 12 and counts 2.
int significantDigits(const std::string& text) {
  std::string mant = text.substr(0, text.find_first_of("eE"));
  std::string digits;
  for (char c : mant)
    if (c >= '0' && c <= '9') digits += c;
  const std::size_t first = digits.find_first_not_of('0');
  // Zero has no nonzero digit; it counts as one, as shortestDigits(0) does.
  if (first == std::string::npos) return 1;
  digits = digits.substr(first);
  // Trailing zeros of an integer part are not significant either.
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return static_cast<int>(digits.size());
}

// The mean_x and mean_y fields of each record's CSV row.
std::vector<std::pair<std::string, std::string>> meansOf(const std::vector<BlockStats>& blocks) {
  StringSink sink;
  EXPECT_TRUE(litgrid::writeBlockTable(sink, TableFormat::kCsv, false, GridInfo{}, blocks.data(),
                                       blocks.size())
                  .ok());
  std::istringstream lines(sink.text);
  std::string line;
  std::getline(lines, line);
  std::vector<std::pair<std::string, std::string>> means;
  while (std::getline(lines, line)) {
    // The means are the last two fields, so they are found from the end of the row, whatever
    // stands before them.
    const std::size_t last = line.rfind(','), before = line.rfind(',', last - 1);
    means.emplace_back(line.substr(before + 1, last - before - 1), line.substr(last + 1));
  }
  EXPECT_EQ(means.size(), blocks.size());
  return means;
}

// Each mean reads back as the record's double, in the fewest digits, in
// fixed notation; where the case gives its text, byte for byte.
TEST(BlockTable, MeansReadBackExactlyInFewestDigits) {
  // 2^62, far past the 2^53 up to which a double holds each integer, so sums near it are rounded
  // before the division.
  const std::uint64_t big = std::uint64_t{1} << 62;
  struct Case {
    std::int64_t size;
    std::uint64_t sum;
    const char* text;  // null: only read back
  };
  // Besides thirds and sevenths, the cases hold values that %g would write with an exponent, such
  // as 0.0000001, since fixed notation is required at any size. The last one, 1 / 2^62, needs 18
  // zeros after the point before its first digit.
  const Case cases[] = {
      {3, 1, "0.3333333333333333"},
      {3, 2, "0.6666666666666666"},
      {3, 4, "1.3333333333333333"},
      {7, 1, nullptr},
      {10000000, 10000001, "1.0000001"},
      {10000000, 9999999, "0.9999999"},
      {10000000, 1, "0.0000001"},
      {10000, 1, "0.0001"},
      {1000000, 1, "0.000001"},
      {1, 100000, "100000"},
      {1, 1200000, "1200000"},
      {2, 1, "0.5"},
      {1, 0, "0"},
      {3, big + 1, nullptr},
      {7, big - 1, nullptr},
      {999999937, big + 12345, nullptr},
      {1, std::numeric_limits<std::uint64_t>::max(), nullptr},
      {6, 1000000000000000001ull, nullptr},
      {1 << 24, (std::uint64_t{1} << 24) * 16777215 + 1, nullptr},
      {std::int64_t{1} << 62, 1, "0.0000000000000000002168404344971009"},
  };
  std::vector<BlockStats> blocks;
  for (const Case& c : cases)
    blocks.push_back(record(static_cast<std::int64_t>(blocks.size()) + 1, c.size, c.sum, c.sum));
  const auto means = meansOf(blocks);
  ASSERT_EQ(means.size(), blocks.size());
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const BlockStats& s = blocks[k];
    // Both operands become doubles before the division, so 2^62 + 1 counts as 2^62 here. Dividing
    // the integers more exactly could give a neighbouring double and fail the comparison.
    const double want = static_cast<double>(s.col_sum) / static_cast<double>(s.size);
    for (const std::string& text : {means[k].first, means[k].second}) {
      char* end = nullptr;
      EXPECT_EQ(std::strtod(text.c_str(), &end), want) << text;
      // strtod stops at the first character it cannot use; landing on the terminator shows that
      // the whole field was a number.
      EXPECT_EQ(*end, '\0') << text;
      EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
      // From 10^17 on the fixed form spells the double's integer value in
      // full; it still reads back.
      if (want < 1e16) {
        EXPECT_EQ(significantDigits(text), shortestDigits(want)) << text;
      }
      if (cases[k].text != nullptr) {
        EXPECT_EQ(text, cases[k].text);
      }
    }
  }
}

// Whole and half means take a shortcut; every mean must still be what
// to_chars makes of the record's own division.
TEST(BlockTable, MeansAreThoseOfTheRecordsDivision) {
  // The fixed seed gives the same records on each run, so a failure can be reproduced.
  std::mt19937_64 gen(5);
  std::vector<BlockStats> blocks;
  for (int k = 0; k < 20000; ++k) {
    // Odd k draws sizes 1 to 64, even k only 1 to 5, so that whole and half means come up often.
    const std::int64_t size = 1 + static_cast<std::int64_t>(gen() % (k % 2 ? 64 : 5));
    std::uint64_t sum = gen() % (static_cast<std::uint64_t>(size) * 9000);
    if (k % 3 == 0) sum -= sum % static_cast<std::uint64_t>(size);  // whole
    if (k % 1000 == 7)
      sum = (std::uint64_t{1} << 52) + static_cast<std::uint64_t>(k);  // past the shortcut
    // The largest odd integer below 2^53, the edge of the range in which a double holds each
    // integer exactly.
    if (k % 1000 == 9) sum = (std::uint64_t{1} << 53) - 1;
    // Halving the sum for the rows gives the second field a different mean: size 2 with sum 6 has
    // mean_x 3 and mean_y 1.5.
    blocks.push_back(record(static_cast<std::int64_t>(blocks.size()) + 1, size, sum, sum / 2));
  }
  const auto means = meansOf(blocks);
  ASSERT_EQ(means.size(), blocks.size());
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const BlockStats& s = blocks[k];
    for (const auto& [text, want] :
         {std::make_pair(means[k].first, s.meanX()), std::make_pair(means[k].second, s.meanY())}) {
      char buf[64];
      // With no precision given, to_chars writes the shortest digits that read back. It adds no
      // terminator, so the string is built from the returned end.
      const char* end = std::to_chars(buf, buf + sizeof buf, want, std::chars_format::fixed).ptr;
      EXPECT_EQ(text, std::string(static_cast<const char*>(buf), end))
          << s.col_sum << " / " << s.size;
    }
  }
}

// A path as each format writes it.
TEST(BlockTable, PathEscaping) {
  struct Case {
    std::string path, csv, tsv, json;
  };
  const Case cases[] = {
      {"a.png", "a.png", "a.png", "\"a.png\""},
      {"", "", "", "\"\""},
      {"a,b.png", "\"a,b.png\"", "a,b.png", "\"a,b.png\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"two\nlines", "\"two\nlines\"", "two\\nlines", "\"two\\u000alines\""},
      {"cr\r", "\"cr\r\"", "cr\\r", "\"cr\\u000d\""},
      {"tab\there", "tab\there", "tab\\there", "\"tab\\u0009here\""},
      {"back\\slash", "back\\slash", "back\\\\slash", "\"back\\\\slash\""},
      {std::string("nul\0!", 5), std::string("nul\0!", 5), std::string("nul\0!", 5),
       "\"nul\\u0000!\""},
      {"\x01\x1f\x7f", "\x01\x1f\x7f", "\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e\""},
      // Not UTF-8: each byte that starts no sequence becomes U+DC00 + byte.
      {"\xff.png", "\xff.png", "\xff.png", "\"\\udcff.png\""},
      {"\x80", "\x80", "\x80", "\"\\udc80\""},
      {"\xc0\xaf", "\xc0\xaf", "\xc0\xaf", "\"\\udcc0\\udcaf\""},  // overlong '/'
      {"\xed\xa0\x80", "\xed\xa0\x80", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},  // surrogate
      {"\xf4\x90\x80\x80", "\xf4\x90\x80\x80", "\xf4\x90\x80\x80",
       "\"\\udcf4\\udc90\\udc80\\udc80\""},                        // past U+10FFFF
      {"\xe2\x82", "\xe2\x82", "\xe2\x82", "\"\\udce2\\udc82\""},  // cut short
      {"\xe2\x82x", "\xe2\x82x", "\xe2\x82x", "\"\\udce2\\udc82x\""},
      {"caf\xc3\xa9\xe9", "caf\xc3\xa9\xe9", "caf\xc3\xa9\xe9", "\"caf\xc3\xa9\\udce9\""},  // UTF-8, then Latin-1
  };
  for (const Case& c : cases) {
    std::string csv, tsv, json;
    litgrid::appendCsvField(csv, c.path);
    litgrid::appendTsvField(tsv, c.path);
    litgrid::appendJsonString(json, c.path);
    EXPECT_EQ(csv, c.csv) << c.path;
    EXPECT_EQ(tsv, c.tsv) << c.path;
    EXPECT_EQ(json, c.json) << c.path;
    // A raw tab or line break inside a field would shift the columns or split the row for a TSV
    // reader.
    EXPECT_EQ(tsv.find_first_of("\t\n\r"), std::string::npos) << c.path;
    // Every path comes back byte for byte from the JSON (its stray bytes
    // through their surrogates).
    const Json back = parseJson(json);
    EXPECT_EQ(back.text, c.path);
  }
}

// One writer takes two inputs, which needs with_path. Ids start at 1 again for the second input,
// and its path is what tells the rows apart; the heading is written once.
TEST(BlockTable, BatchesStartEveryRowWithThePath) {
  const Labelled a = labelRows({"1.1"});
  const Labelled b = labelRows({"11"});
  for (TableFormat format : {TableFormat::kCsv, TableFormat::kTsv, TableFormat::kJson}) {
    StringSink sink;
    litgrid::TableOptions options;
    options.format = format;
    options.with_path = true;
    litgrid::BlockTableWriter writer(sink, options);
    ASSERT_TRUE(
        writer.add(GridInfo{3, 1, 4, 2}, a.blocks.data(), a.blocks.size(), "a,\"1\".txt").ok());
    ASSERT_TRUE(
        writer.add(GridInfo{2, 1, 4, 2}, b.blocks.data(), b.blocks.size(), "b\tc.txt").ok());
    ASSERT_TRUE(writer.finish().ok());
    if (format == TableFormat::kCsv) {
      EXPECT_EQ(sink.text,
                "path,id,tag,size,xmin,xmax,ymin,ymax,centroid_x,centroid_y,mean_x,mean_y\n"
                "\"a,\"\"1\"\".txt\",1,,1,0,0,0,0,0,0,0,0\n"
                "\"a,\"\"1\"\".txt\",2,,1,2,2,0,0,2,0,2,0\n"
                "b\tc.txt,1,,2,0,1,0,0,0,0,0.5,0\n");
    } else if (format == TableFormat::kTsv) {
      EXPECT_EQ(
          sink.text,
          "path\tid\ttag\tsize\txmin\txmax\tymin\tymax\tcentroid_x\tcentroid_y\tmean_x\tmean_y\n"
          "a,\"1\".txt\t1\t\t1\t0\t0\t0\t0\t0\t0\t0\t0\n"
          "a,\"1\".txt\t2\t\t1\t2\t2\t0\t0\t2\t0\t2\t0\n"
          "b\\tc.txt\t1\t\t2\t0\t1\t0\t0\t0\t0\t0.5\t0\n");
    } else {
      // JSON with paths is an array with one object per input, so it is parsed rather than
      // compared as bytes, which also proves that the commas and brackets between inputs are
      // right.
      const Json doc = parseJson(sink.text);
      ASSERT_EQ(doc.kind, Json::kArray);
      ASSERT_EQ(doc.items.size(), 2u);
      EXPECT_EQ(doc.items[0].members[0].first, "path");
      EXPECT_EQ(doc.items[0]["path"].text, "a,\"1\".txt");
      EXPECT_EQ(doc.items[1]["path"].text, "b\tc.txt");
      EXPECT_EQ(doc.items[0]["count"].text, "2");
      EXPECT_EQ(doc.items[1]["blocks"].items[0]["mean_x"].text, "0.5");
    }
  }
}

// A table written in parts, as a streaming labelling hands the blocks out, is
// the table written whole; JSON, which states the count first, refuses parts.
TEST(BlockTable, PartsMakeTheSameTableAsTheWhole) {
  const Labelled g = labelRows(noiseRows(19, 13, 3));
  // Parts of 0, 1, 2, 3 and 4 blocks make up 10, so more than 10 guarantees another part after
  // them.
  ASSERT_GT(g.blocks.size(), 10u);
  for (TableFormat format : {TableFormat::kCsv, TableFormat::kTsv}) {
    for (bool with_path : {false, true}) {
      litgrid::TableOptions options;
      options.format = format;
      options.tags = true;
      options.with_path = with_path;
      StringSink whole, parts;
      litgrid::BlockTableWriter a(whole, options), b(parts, options);
      const GridInfo info{g.width, g.height, 4, g.lit};
      ASSERT_TRUE(a.add(info, g.blocks.data(), g.blocks.size(), "p.txt").ok());
      ASSERT_TRUE(b.startPart("p.txt").ok());
      // Parts of 0, 1, 2, ... blocks.
      std::size_t at = 0;
      for (std::size_t n = 0; at < g.blocks.size(); ++n) {
        // The last part is cut to what is left: 12 blocks would go as 0, 1, 2, 3, 4, 2.
        const std::size_t m = std::min(n, g.blocks.size() - at);
        ASSERT_TRUE(b.addPart(g.blocks.data() + at, m).ok());
        at += m;
      }
      if (with_path) {
        ASSERT_TRUE(a.add(info, g.blocks.data(), 2, "q.txt").ok());
        ASSERT_TRUE(b.startPart("q.txt").ok());
        ASSERT_TRUE(b.addPart(g.blocks.data(), 2).ok());
      } else {
        EXPECT_FALSE(b.startPart().ok()) << "a table without paths holds one input";
      }
      ASSERT_TRUE(a.finish().ok());
      ASSERT_TRUE(b.finish().ok());
      EXPECT_EQ(parts.text, whole.text) << static_cast<int>(format) << " " << with_path;
    }
  }
  StringSink sink;
  litgrid::TableOptions json;
  json.format = TableFormat::kJson;
  litgrid::BlockTableWriter w(sink, json);
  EXPECT_FALSE(w.startPart().ok());
  EXPECT_FALSE(w.addPart(g.blocks.data(), 1).ok());
}

// Many records formatted on a pool: the bytes of one thread, whatever the
// batches; runs number their records from first_id without reading ids.
TEST(BlockTable, OnThreadsTheSameBytes) {
  std::mt19937_64 rng(5);
  // Three full batches and a short one of 17, so batch borders and an uneven end are both crossed.
  std::vector<BlockStats> blocks(3 * litgrid::BlockTableWriter::kBatch + 17);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    BlockStats& b = blocks[k];
    b.id = static_cast<std::int64_t>(k) + 1;
    b.size = 1 + static_cast<std::int64_t>(rng() % 1000);
    b.xmin = static_cast<std::int64_t>(rng() % 5000);
    b.xmax = b.xmin + static_cast<std::int64_t>(rng() % 50);
    b.ymin = static_cast<std::int64_t>(k);
    b.ymax = b.ymin + static_cast<std::int64_t>(rng() % 50);
    // The sum is size times the left edge plus a small rest, which gives uneven means: size 10 at
    // xmin 20 with rest 35 has sum 235 and mean 23.5.
    b.col_sum = static_cast<std::uint64_t>(b.size) * static_cast<std::uint64_t>(b.xmin) + rng() % 977;
    b.row_sum = static_cast<std::uint64_t>(b.size) * static_cast<std::uint64_t>(b.ymin) + rng() % 977;
  }
  const GridInfo info{6000, 20000, 4, 123456};
  litgrid::ThreadPool pool(5);
  for (TableFormat format : {TableFormat::kCsv, TableFormat::kTsv, TableFormat::kJson}) {
    for (bool with_path : {false, true}) {
      litgrid::TableOptions options;
      options.format = format;
      options.tags = true;
      options.with_path = with_path;
      StringSink one, many;
      litgrid::BlockTableWriter a(one, options), b(many, options);
      ASSERT_TRUE(a.add(info, blocks.data(), blocks.size(), "p,\"q\".txt").ok());
      ASSERT_TRUE(b.add(info, blocks.data(), blocks.size(), pool, "p,\"q\".txt").ok());
      if (with_path) {
        // A short second input after the long one shows that nothing of the first input's batches
        // carries over into it.
        ASSERT_TRUE(a.add(info, blocks.data(), 3, "r.txt").ok());
        ASSERT_TRUE(b.add(info, blocks.data(), 3, pool, "r.txt").ok());
      }
      ASSERT_TRUE(a.finish().ok());
      ASSERT_TRUE(b.finish().ok());
      EXPECT_EQ(many.text, one.text) << static_cast<int>(format) << " " << with_path;
    }
  }
  // Runs of every length around a batch, their records' ids not read.
  std::vector<BlockStats> unnumbered = blocks;
  // A value no correct row can show: if the writer took an id from a record, -7 would appear in
  // the text and differ from the numbered table.
  for (BlockStats& b : unnumbered) b.id = -7;
  for (TableFormat format : {TableFormat::kCsv, TableFormat::kTsv}) {
    litgrid::TableOptions options;
    options.format = format;
    options.tags = true;
    StringSink one, many;
    litgrid::BlockTableWriter a(one, options), b(many, options);
    ASSERT_TRUE(a.startPart().ok());
    ASSERT_TRUE(a.addPart(blocks.data(), blocks.size()).ok());
    ASSERT_TRUE(b.startPart().ok());
    std::vector<litgrid::RecordRun> runs;
    // The first three lengths add up to 63, so the run after them starts at id 64, the first
    // without a tag. All six take 2 * kBatch + 69 records, leaving kBatch - 52 for the final run;
    // the subtraction is unsigned, so kBatch must be at least 52.
    const std::size_t lengths[] = {0, 1, 62, litgrid::BlockTableWriter::kBatch + 1, 5, litgrid::BlockTableWriter::kBatch};
    std::size_t at = 0;
    for (std::size_t n : lengths) {
      // The run points into unnumbered, which must stay unchanged until addRuns() returns. Its
      // first id is the count of records before it plus one.
      runs.push_back({unnumbered.data() + at, n, static_cast<std::int64_t>(at) + 1});
      at += n;
    }
    runs.push_back({unnumbered.data() + at, blocks.size() - at, static_cast<std::int64_t>(at) + 1});
    ASSERT_TRUE(b.addRuns(runs.data(), runs.size(), pool).ok());
    ASSERT_TRUE(a.finish().ok());
    ASSERT_TRUE(b.finish().ok());
    EXPECT_EQ(many.text, one.text) << static_cast<int>(format);
  }
  // A block without cells is refused on threads too.
  blocks[2 * litgrid::BlockTableWriter::kBatch + 3].size = 0;
  StringSink sink;
  litgrid::TableOptions csv;
  litgrid::BlockTableWriter w(sink, csv);
  const litgrid::Status s = w.add(info, blocks.data(), blocks.size(), pool);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "block " + std::to_string(2 * litgrid::BlockTableWriter::kBatch + 4) + " has no cells");
}

// Nothing lit: the header alone, or an empty list.
TEST(BlockTable, NoBlocks) {
  const Labelled g = labelRows({"...", "..."});
  EXPECT_EQ(tableOf(g, TableFormat::kCsv, true),
            "id,tag,size,xmin,xmax,ymin,ymax,centroid_x,centroid_y,mean_x,mean_y\n");
  EXPECT_EQ(tableOf(g, TableFormat::kJson, true),
            "{\"width\":3,\"height\":2,\"connectivity\":4,\"lit\":0,\"count\":0,\"blocks\":[]}\n");
  for (TableFormat format : {TableFormat::kCsv, TableFormat::kJson}) {
    StringSink sink;
    litgrid::TableOptions options;
    options.format = format;
    options.with_path = true;
    litgrid::BlockTableWriter writer(sink, options);
    // finish() without any input is valid for a table with paths: it still owes the reader a
    // header or an empty array.
    ASSERT_TRUE(writer.finish().ok());
    if (format == TableFormat::kJson) {
      EXPECT_EQ(sink.text, "[\n]\n");
    } else {
      EXPECT_EQ(sink.text.substr(0, 8), "path,id,");
    }
  }
}

// Covers a block of size 0, whose mean would be a division by zero, and the wrong number of inputs
// for a table without paths.
TEST(BlockTable, RefusesWhatItCannotWriteSoundly) {
  std::vector<BlockStats> blocks = {record(1, 1, 0, 0), record(2, 0, 0, 0)};
  StringSink sink;
  litgrid::Status s =
      litgrid::writeBlockTable(sink, TableFormat::kCsv, false, GridInfo{}, blocks.data(), 2);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "block 2 has no cells");

  litgrid::BlockTableWriter writer(sink, litgrid::TableOptions{});
  ASSERT_TRUE(writer.add(GridInfo{}, blocks.data(), 1).ok());
  // The count of 1 leaves the empty block out, so the refusal comes from the second input, not
  // from the record.
  EXPECT_FALSE(writer.add(GridInfo{}, blocks.data(), 1).ok());

  litgrid::TableOptions json;
  json.format = TableFormat::kJson;
  litgrid::BlockTableWriter empty(sink, json);
  // JSON without paths is one object describing one input, so with no input there is nothing well
  // formed to finish.
  EXPECT_FALSE(empty.finish().ok());
}

// A sink that takes limit bytes and then refuses.
class ShortSink : public litgrid::ByteSink {
 public:
  explicit ShortSink(std::size_t limit) : limit_(limit) {}
  bool write(const char*, std::size_t n) override {
    // A write that would pass the limit is refused whole and takes no room, so taken_ stays at or
    // below limit_.
    if (taken_ + n > limit_) return false;
    taken_ += n;
    return true;
  }
  std::string error() const override { return "No space left on device"; }

 private:
  std::size_t limit_, taken_ = 0;
};

// The sink's own error text must reach the caller as the status message, wherever in the table the
// room runs out.
TEST(BlockTable, AFailedWriteIsAFailure) {
  std::vector<BlockStats> blocks;
  for (std::int64_t id = 1; id <= 20000; ++id) blocks.push_back(record(id, 3, 1, 2));
  // 0 has no room for the header; 100 holds its 68 bytes but not the first row as well; 65536 runs
  // out among the rows, whose bounds alone take 38 digits each.
  for (std::size_t limit : {std::size_t{0}, std::size_t{100}, std::size_t{1} << 16}) {
    ShortSink sink(limit);
    litgrid::Status s = litgrid::writeBlockTable(sink, TableFormat::kCsv, true, GridInfo{},
                                                 blocks.data(), blocks.size());
    EXPECT_FALSE(s.ok()) << limit;
    EXPECT_EQ(s.message(), "No space left on device");
  }
}

// FdSink buffers, so a good return from write() does not mean that the bytes reached the
// descriptor; flush() is where the error becomes known.
TEST(BlockTable, DescriptorSinkChecksEveryWrite) {
  const int fd = ::open("/dev/full", O_WRONLY);
  // The device belongs to Linux, and without it the rest of this test is skipped as well.
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  litgrid::FdSink full(fd);
  const Labelled g = labelRows(kSmall);
  // The table fits the buffer: the failure shows at flush().
  EXPECT_TRUE(litgrid::writeBlockTable(full, TableFormat::kCsv, true, GridInfo{}, g.blocks.data(),
                                       g.blocks.size())
                  .ok());
  EXPECT_FALSE(full.flush());
  EXPECT_EQ(full.error(), std::strerror(ENOSPC));
  // One byte would fit the buffer, yet it is refused: after a failed flush the sink stays failed.
  EXPECT_FALSE(full.write("x", 1));
  ::close(fd);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  litgrid::FdSink sink(pipe_fds[1]);
  // Three bytes fit a pipe's own buffer, so the flush does not block although nobody is reading
  // yet.
  EXPECT_TRUE(sink.write("abc", 3));
  EXPECT_TRUE(sink.flush());
  // Four zeroed bytes for a read of three leave the terminator that EXPECT_STREQ needs.
  char buf[4] = {};
  ASSERT_EQ(::read(pipe_fds[0], buf, 3), 3);
  EXPECT_STREQ(buf, "abc");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  // The descriptor number was closed just above. Nothing may open a file in between, or the number
  // could be handed out again and the flush would succeed.
  litgrid::FdSink closed(pipe_fds[1]);
  EXPECT_TRUE(closed.write("x", 1));
  EXPECT_FALSE(closed.flush());
  EXPECT_EQ(closed.error(), std::strerror(EBADF));
}

class BlockTableFile : public InScratchDir {};

// The order matters: open, write through the sink, commit, and then read the file under its final
// name.
TEST_F(BlockTableFile, ThroughTheSharedWriter) {
  const Labelled g = labelRows(kSmall);
  litgrid::AtomicFile file("blocks.csv");
  ASSERT_TRUE(file.open());
  litgrid::AtomicFileSink sink(file);
  ASSERT_TRUE(litgrid::writeBlockTable(sink, TableFormat::kCsv, true, GridInfo{}, g.blocks.data(),
                                       g.blocks.size())
                  .ok());
  ASSERT_TRUE(file.commit());
  // The grid info differs between the two calls, but a CSV table does not carry it, so the texts
  // must still be equal.
  EXPECT_EQ(readFile("blocks.csv"), tableOf(g, TableFormat::kCsv, true));
}

}  // namespace
