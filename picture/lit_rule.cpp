#include "picture/lit_rule.h"

#include "common/grid.h"
#include "picture/picture.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace litgrid {
namespace {

constexpr const char* kChannelNames[] = {"red", "green", "blue", "alpha", "gray"};
// Two-character operators first, so that "<=" is not read as "<".
constexpr struct {
  const char* text;
  LitRule::Op op;
} kOps[] = {{"<=", LitRule::kLe}, {">=", LitRule::kGe}, {"!=", LitRule::kNe},
            {"=", LitRule::kEq},  {"<", LitRule::kLt},  {">", LitRule::kGt}};
constexpr int kMaxValue = 255;
constexpr std::uint8_t kFullRed = 255;
// The value that stands for the picture's Otsu level, and the rule that is
// short for light objects on a dark ground.
constexpr char kOtsu[] = "otsu";
constexpr char kAuto[] = "auto";
constexpr char kAutoRule[] = "gray>otsu";
constexpr char kChannelList[] = " (channels: red green blue alpha gray)";

const char* opText(LitRule::Op op) {
  for (const auto& o : kOps) {
    if (o.op == op) return o.text;
  }
  return "?";
}

// The one place where an operator gets its meaning; build() runs it for the 256 byte values in
// advance, so no row loop switches on the operator.
bool holds(LitRule::Op op, int v, int value) {
  switch (op) {
    case LitRule::kEq: return v == value;
    case LitRule::kNe: return v != value;
    case LitRule::kLt: return v < value;
    case LitRule::kLe: return v <= value;
    case LitRule::kGt: return v > value;
    case LitRule::kGe: return v >= value;
  }
  return false;
}

// Text of the user's own, fit for a one-line message: control bytes escaped.
std::string printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes; as
    // unsigned they are copied unchanged, which keeps UTF-8 text readable. A newline becomes \x0a.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      s += "\\x";
      s += kHex[u >> 4];
      s += kHex[u & 15];
    } else {
      s += c;
    }
  }
  return s;
}

// The reason is escaped as well as the part, because callers quote pieces of the user's text
// inside it.
Status bad(const std::string& part, const std::string& why) {
  return Status::failure("'" + printable(part) + "': " + printable(why));
}

Status parseTest(const std::string& part, LitRule::Test& out) {
  if (part.empty()) return Status::failure("empty test in the rule");
  std::size_t i = 0;
  while (i < part.size() && part[i] >= 'a' && part[i] <= 'z') ++i;
  const std::string name = part.substr(0, i);
  if (name.empty()) return bad(part, "no channel before the comparison");
  int channel = -1;
  for (int c = 0; c < 5; ++c) {
    if (name == kChannelNames[c]) channel = c;
  }
  if (channel < 0) return bad(part, "unknown channel '" + name + "'" + kChannelList);
  int op = -1;
  std::size_t op_len = 0;
  for (const auto& o : kOps) {
    const std::size_t n = std::char_traits<char>::length(o.text);
    if (part.compare(i, n, o.text) == 0) {
      op = o.op;
      op_len = n;
      break;
    }
  }
  if (op < 0) return bad(part, "no comparison (= != < <= > >=) after '" + name + "'");
  const std::string digits = part.substr(i + op_len);
  if (digits.empty()) return bad(part, "no value after '" + part.substr(0, i + op_len) + "'");
  if (digits == kOtsu) {
    if (channel != LitRule::kGray) return bad(part, "otsu is a level of gray, not of " + name);
    out.channel = LitRule::kGray;
    out.op = static_cast<LitRule::Op>(op);
    out.value = 0;
    out.otsu = true;
    return Status();
  }
  if (digits.find_first_not_of("0123456789") != std::string::npos) {
    return bad(part, "value '" + digits + "' is not a number from 0 to 255 or otsu");
  }
  // Leading zeros are allowed; a value is out of range as soon as its
  // significant digits make it so, however many there are.
  const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
  const std::string significant = digits.substr(first);
  if (significant.size() > 3 || (significant.empty() ? 0 : std::stoi(significant)) > kMaxValue) {
    return bad(part, "value " + digits + " is above 255");
  }
  out.channel = static_cast<LitRule::Channel>(channel);
  out.op = static_cast<LitRule::Op>(op);
  out.value = significant.empty() ? 0 : std::stoi(significant);
  out.otsu = false;
  return Status();
}

// Exact comparison of the between-class variances: products of up to 192
// bits, as little-endian 32-bit limbs.
using Wide = std::array<std::uint32_t, 6>;

Wide multiply(const std::uint32_t* a, int na, const std::uint32_t* b, int nb) {
  Wide r{};
  for (int i = 0; i < na; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < nb; ++j) {
      const std::uint64_t t = std::uint64_t{a[i]} * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    for (int k = i + nb; carry != 0 && k < 6; ++k) {
      const std::uint64_t t = std::uint64_t{r[k]} + carry;
      r[k] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
  }
  return r;
}

int compare(const Wide& a, const Wide& b) {
  for (int k = 5; k >= 0; --k) {
    if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
  }
  return 0;
}

// The between-class variance of a split, times N squared, is
// (s0 N - S n0)^2 / (n0 n1): n0 and n1 the pixels of each class, s0 the sum
// of the lower class's levels, S that of all. |s0 N - S n0| < 255 n0 n1 fits
// 64 bits for pictures of up to 2^28 pixels, so the fraction is held as its
// numerator (128 bits) and denominator (64 bits).
struct Split {
  std::uint32_t num[4];
  std::uint32_t den[2];
};

Split split(std::uint64_t d, std::uint64_t n0n1) {
  const std::uint32_t dl[2] = {static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(d >> 32)};
  const Wide sq = multiply(dl, 2, dl, 2);
  Split s{};
  for (int k = 0; k < 4; ++k) s.num[k] = sq[k];
  s.den[0] = static_cast<std::uint32_t>(n0n1);
  s.den[1] = static_cast<std::uint32_t>(n0n1 >> 32);
  return s;
}

// a.num / a.den against b.num / b.den, by cross products.
int compare(const Split& a, const Split& b) {
  return compare(multiply(a.num, 4, b.den, 2), multiply(b.num, 4, a.den, 2));
}

// One row's cells by one channel's table; the pixel step is a constant so that
// the loop compiles to tight code for the usual 3- and 4-byte pixels.
using Table = std::array<std::uint8_t, 256>;

template <int kStep>
void redRow(const Table& pass, const std::uint8_t* row, int width, char* out) {
  for (int i = 0; i < width; ++i) out[i] = static_cast<char>('0' + pass[row[i * kStep]]);
}

// Any rule: one lookup per channel, gray computed only when a test needs it.
template <int kStep, bool kGray>
void anyRow(const std::array<Table, 5>& pass, const std::uint8_t* row, int width, char* out) {
  const Table &r = pass[LitRule::kRed], &g = pass[LitRule::kGreen], &b = pass[LitRule::kBlue];
  const Table &a = pass[LitRule::kAlpha], &gray = pass[LitRule::kGray];
  // Pixels without alpha count as alpha 255, so one lookup serves the whole row: under "alpha<255"
  // a 3-byte picture gets no lit cell.
  const std::uint8_t opaque = a[255];
  for (int i = 0; i < width; ++i) {
    const std::uint8_t* p = row + i * kStep;
    std::uint8_t lit = r[p[0]] & g[p[1]] & b[p[2]];
    if constexpr (kStep == 4) {
      lit &= a[p[3]];
    } else {
      lit &= opaque;
    }
    if constexpr (kGray) lit &= gray[LitRule::gray(p[0], p[1], p[2])];
    out[i] = static_cast<char>('0' + lit);
  }
}

template <int kStep>
void fullRedRow(const std::uint8_t* red, int width, char* cells) {
  for (int i = 0; i < width; ++i) cells[i] = static_cast<char>('0' + (red[i * kStep] == kFullRed));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LITGRID_HAVE_SSSE3_ROWS 1
// 3-byte pixels, 16 at a time: three byte shuffles gather the 16 red bytes of
// 48, one compare makes the cells. The compiler's own code for the stride-3
// loop takes twice as long, and on a large picture this loop is the largest
// part of the work besides decoding.
__attribute__((target("ssse3"))) void fullRedRow3Ssse3(const std::uint8_t* red, int width, char* cells) {
  const __m128i from_first = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i from_second = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
  const __m128i from_third = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
  const __m128i lit = _mm_set1_epi8(static_cast<char>(kFullRed));
  const __m128i zero_cell = _mm_set1_epi8('0');
  constexpr int kLanes = 16;
  int i = 0;
  for (; i + kLanes <= width; i += kLanes) {
    const std::uint8_t* p = red + 3 * i;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i reds = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, from_first), _mm_shuffle_epi8(b, from_second)),
                                      _mm_shuffle_epi8(c, from_third));
    // Lit lanes compare as -1, so subtracting turns '0' into '1' exactly there.
    const __m128i out = _mm_sub_epi8(zero_cell, _mm_cmpeq_epi8(reds, lit));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + i), out);
  }
  fullRedRow<3>(red + 3 * i, width - i, cells + i);
}

// 64 pixels at a time where the CPU has AVX-512 VBMI: two two-table byte
// permutes gather the 64 red bytes of 192 (the first from the first 128
// bytes, the second keeps those and takes the rest from the last 64), one
// compare makes a mask, one blend the cells; the rest of the row 16 at a time
// as above. Twice as fast as the 16 at a time on rows still in the cache,
// and a third faster on rows a decoder wrote past the cache.
struct RedGather {
  std::uint8_t first[64];
  std::uint8_t second[64];
};
constexpr RedGather redGather() {
  RedGather g{};
  for (int k = 0; k < 64; ++k) {
    const int at = 3 * k;
    g.first[k] = static_cast<std::uint8_t>(at < 128 ? at : 0);
    g.second[k] = static_cast<std::uint8_t>(at < 128 ? k : 64 + (at - 128));
  }
  return g;
}
constexpr RedGather kRedGather = redGather();

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void fullRedRow3Vbmi(const std::uint8_t* red, int width,
                                                                              char* cells) {
  const __m512i first = _mm512_loadu_si512(kRedGather.first);
  const __m512i second = _mm512_loadu_si512(kRedGather.second);
  const __m512i lit = _mm512_set1_epi8(static_cast<char>(kFullRed));
  const __m512i zero_cell = _mm512_set1_epi8('0');
  const __m512i one_cell = _mm512_set1_epi8('1');
  constexpr int kLanes = 64;
  int i = 0;
  for (; i + kLanes <= width; i += kLanes) {
    const std::uint8_t* p = red + 3 * i;
    const __m512i a = _mm512_loadu_si512(p);
    const __m512i b = _mm512_loadu_si512(p + 64);
    const __m512i c = _mm512_loadu_si512(p + 128);
    const __m512i reds = _mm512_permutex2var_epi8(_mm512_permutex2var_epi8(a, first, b), second, c);
    const __mmask64 on = _mm512_cmpeq_epi8_mask(reds, lit);
    _mm512_storeu_si512(cells + i, _mm512_mask_blend_epi8(on, zero_cell, one_cell));
  }
  fullRedRow3Ssse3(red + 3 * i, width - i, cells + i);
}
#endif

void fullRedRow3(const std::uint8_t* red, int width, char* cells) {
#ifdef LITGRID_HAVE_SSSE3_ROWS
  static const bool have_vbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
  if (have_vbmi) {
    fullRedRow3Vbmi(red, width, cells);
    return;
  }
  static const bool have_ssse3 = __builtin_cpu_supports("ssse3");
  if (have_ssse3) {
    fullRedRow3Ssse3(red, width, cells);
    return;
  }
#endif
  fullRedRow<3>(red, width, cells);
}

}  // namespace

int PictureLevels::lowest(int c) const {
  for (int v = 0; v < 256; ++v) {
    if (count[c][v] != 0) return v;
  }
  return 0;
}

int PictureLevels::highest(int c) const {
  for (int v = 255; v >= 0; --v) {
    if (count[c][v] != 0) return v;
  }
  return 0;
}

PictureLevels pictureLevels(const DecodedRows& rows) {
  PictureLevels levels;
  auto& c = levels.count;
  for (int y = 0; y < rows.height; ++y) {
    const std::uint8_t* p = rows.row(y);
    for (int x = 0; x < rows.width; ++x, p += rows.channels) {
      ++c[LitRule::kRed][p[0]];
      ++c[LitRule::kGreen][p[1]];
      ++c[LitRule::kBlue][p[2]];
      ++c[LitRule::kGray][LitRule::gray(p[0], p[1], p[2])];
      if (rows.channels == 4) ++c[LitRule::kAlpha][p[3]];
    }
  }
  levels.pixels = static_cast<std::uint64_t>(rows.width) * static_cast<std::uint64_t>(rows.height);
  if (rows.channels != 4) c[LitRule::kAlpha][255] = levels.pixels;
  return levels;
}

int otsuLevel(const std::array<std::uint64_t, 256>& histogram) {
  std::uint64_t n = 0, sum = 0;
  int only = 0;  // the level of a picture of one level
  for (int v = 0; v < 256; ++v) {
    n += histogram[v];
    sum += histogram[v] * static_cast<std::uint64_t>(v);
    if (histogram[v] != 0) only = v;
  }
  int best = -1;
  Split best_split{};
  std::uint64_t n0 = 0, s0 = 0;
  for (int t = 0; t < 255; ++t) {
    n0 += histogram[t];
    s0 += histogram[t] * static_cast<std::uint64_t>(t);
    const std::uint64_t n1 = n - n0;
    if (n0 == 0 || n1 == 0) continue;
    // s0 n1 - s1 n0, the lower class's mean being the smaller one.
    const std::uint64_t s1 = sum - s0;
    const std::uint64_t d = s1 * n0 - s0 * n1;
    const Split here = split(d, n0 * n1);
    if (best < 0 || compare(here, best_split) > 0) {
      best = t;
      best_split = here;
    }
  }
  return best < 0 ? only : best;
}

const char* LitRule::channelName(int c) { return c >= 0 && c < kChannels ? kChannelNames[c] : "?"; }
const char* LitRule::opName(Op op) { return opText(op); }

LitRule::LitRule() : tests_{{kRed, kEq, kFullRed, false}} { build(); }

void LitRule::resolve(const PictureLevels& levels) {
  if (!needs_levels_) return;
  const int t = otsuLevel(levels.count[kGray]);
  for (Test& test : tests_) {
    if (test.otsu) test.value = t;
  }
  threshold_ = t;
  needs_levels_ = false;
  build();
}

LitRule LitRule::resolvedFor(const DecodedRows& rows) const {
  LitRule rule = *this;
  if (needs_levels_) rule.resolve(pictureLevels(rows));
  return rule;
}

Status LitRule::parse(const std::string& text, LitRule& out) {
  if (text.empty()) return Status::failure("empty rule");
  std::vector<Test> tests;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (part == kAuto) part = kAutoRule;
    Test t{};
    Status s = parseTest(part, t);
    if (!s) return s;
    tests.push_back(t);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  out.tests_ = std::move(tests);
  out.threshold_ = -1;
  out.needs_levels_ = false;
  for (const Test& t : out.tests_) out.needs_levels_ = out.needs_levels_ || t.otsu;
  out.build();
  return Status();
}

std::string LitRule::toString() const {
  std::string s;
  for (const Test& t : tests_) {
    if (!s.empty()) s += ',';
    s += kChannelNames[t.channel];
    s += opText(t.op);
    s += t.otsu && needs_levels_ ? std::string(kOtsu) : std::to_string(t.value);
  }
  return s;
}

void LitRule::build() {
  for (auto& table : pass_) table.fill(1);
  bool other = false;
  uses_gray_ = false;
  for (const Test& t : tests_) {
    // An otsu test not yet resolved holds for no value.
    const bool unset = t.otsu && needs_levels_;
    for (int v = 0; v < 256; ++v) pass_[t.channel][v] &= !unset && holds(t.op, v, t.value) ? 1 : 0;
    uses_gray_ = uses_gray_ || t.channel == kGray;
    other = other || t.channel != kRed;
  }
  red_only_ = !other;
  full_red_ = red_only_;
  for (int v = 0; v < 256 && full_red_; ++v) full_red_ = pass_[kRed][v] == (v == kFullRed ? 1 : 0);
}

// The narrowest case comes first, since a full-red rule is also red-only. The final loop serves
// other channel counts through lit() and needs at least three bytes per pixel.
void LitRule::cells(const std::uint8_t* row, int channels, int width, char* out) const {
  if (full_red_ && channels == 3) return fullRedRow3(row, width, out);
  if (full_red_ && channels == 4) return fullRedRow<4>(row, width, out);
  if (red_only_ && channels == 3) return redRow<3>(pass_[kRed], row, width, out);
  if (red_only_ && channels == 4) return redRow<4>(pass_[kRed], row, width, out);
  if (channels == 3) return uses_gray_ ? anyRow<3, true>(pass_, row, width, out) : anyRow<3, false>(pass_, row, width, out);
  if (channels == 4) return uses_gray_ ? anyRow<4, true>(pass_, row, width, out) : anyRow<4, false>(pass_, row, width, out);
  for (int i = 0; i < width; ++i) {
    const std::uint8_t* p = row + static_cast<std::size_t>(i) * channels;
    out[i] = static_cast<char>('0' + lit(p[0], p[1], p[2], channels >= 4 ? p[3] : std::uint8_t{255}));
  }
}

Status litGrid(const Picture& picture, const LitRule& given, Grid& grid) {
  const LitRule rule = given.resolvedFor(picture.rows());
  const std::size_t width = static_cast<std::size_t>(picture.width());
  const std::size_t height = static_cast<std::size_t>(picture.height());
  Status s = grid.allocate(width, height, '0');
  if (!s) return s;
  for (std::size_t y = 0; y < height && width > 0; ++y)
    rule.cells(picture.row(static_cast<int>(y)), picture.channels(), picture.width(), grid.row(y));
  return Status();
}

}  // namespace litgrid
