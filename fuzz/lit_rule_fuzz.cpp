// Drives the lit-rule parser over fuzzer-made text. A rule that parses prints
// as text that parses back to the same tests, and decides pixels exactly as a
// plain reading of its tests does; one that does not parse fails with one line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "picture/lit_rule.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool plainReading(const litgrid::LitRule& rule, int r, int g, int b, int a) {
  const int gray = (299 * r + 587 * g + 114 * b + 500) / 1000;
  for (const litgrid::LitRule::Test& t : rule.tests()) {
    if (t.otsu && rule.needsLevels()) return false;  // not resolved: no pixel is lit
    const int channel[] = {r, g, b, a, gray};
    const int v = channel[t.channel];
    const bool holds[] = {v == t.value, v != t.value, v < t.value, v <= t.value, v > t.value, v >= t.value};
    if (!holds[t.op]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  litgrid::LitRule rule;
  const litgrid::Status s = litgrid::LitRule::parse(text, rule);
  if (!s) {
    check(!s.message().empty());
    for (char c : s.message()) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    check(rule.toString() == "red=255");  // a failed parse leaves the rule alone
    return 0;
  }
  const std::string printed = rule.toString();
  litgrid::LitRule again;
  check(litgrid::LitRule::parse(printed, again).ok());
  check(again.tests() == rule.tests() && again.toString() == printed);
  check(!rule.tests().empty());
  // Pixels at and around every threshold of the rule.
  for (const litgrid::LitRule::Test& t : rule.tests()) {
    for (int d = -1; d <= 1; ++d) {
      const int v = std::min(255, std::max(0, t.value + d));
      for (int k = 0; k < 5; ++k) {
        const int px[4] = {k == 0 ? v : 255 - v, k == 1 ? v : v / 2, k == 2 ? v : 128, k == 3 ? v : 255};
        const std::uint8_t row[4] = {static_cast<std::uint8_t>(px[0]), static_cast<std::uint8_t>(px[1]),
                                     static_cast<std::uint8_t>(px[2]), static_cast<std::uint8_t>(px[3])};
        char cell = '?';
        rule.cells(row, 4, 1, &cell);
        check((cell == '1') == plainReading(rule, px[0], px[1], px[2], px[3]));
        check(rule.lit(row[0], row[1], row[2], row[3]) == plainReading(rule, px[0], px[1], px[2], px[3]));
      }
    }
  }
  return 0;
}
