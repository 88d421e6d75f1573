// Drives the in-memory picture reader over fuzzer-made bytes of every format
// it reads (the seeds hold small PNG, JPEG, GIF, TIFF, PNM and BMP files):
// a read either gives a picture within the size bound, of 3 or 4 channels,
// whose every pixel can be read and turned into cells, or fails with one
// line and leaves the picture empty.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "picture/lit_rule.h"
#include "picture/picture.h"

namespace {

// Far below the program's limit: a few header bytes can claim a picture of
// the full size, and decoding 2^28 pixels would only slow every run.
constexpr std::uint64_t kFuzzMaxPixels = std::uint64_t{1} << 20;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool oneLine(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  litgrid::Picture picture;
  const litgrid::Status s = picture.readBytes(data, size, kFuzzMaxPixels);
  if (!s) {
    check(oneLine(s.message()) && picture.empty() && picture.width() == 0 && picture.height() == 0);
    return 0;
  }
  check(picture.width() > 0 && picture.height() > 0);
  check(static_cast<std::uint64_t>(picture.width()) * static_cast<std::uint64_t>(picture.height()) <= kFuzzMaxPixels);
  check(picture.channels() == 3 || picture.channels() == 4);
  check(std::strlen(picture.format()) > 0);
  static const litgrid::LitRule kDefault;
  litgrid::LitRule gray;
  check(litgrid::LitRule::parse("alpha>0,gray<128", gray).ok());
  std::vector<char> cells(static_cast<std::size_t>(picture.width()));
  for (int y = 0; y < picture.height(); ++y) {
    kDefault.cells(picture.row(y), picture.channels(), picture.width(), cells.data());
    for (int x = 0; x < picture.width(); ++x) check(cells[x] == '0' + (picture.pixel(x, y).r == 255));
    gray.cells(picture.row(y), picture.channels(), picture.width(), cells.data());
    for (int x = 0; x < picture.width(); ++x) {
      const litgrid::Rgba p = picture.pixel(x, y);
      check(cells[x] == '0' + (p.a > 0 && (299 * p.r + 587 * p.g + 114 * p.b + 500) / 1000 < 128));
    }
  }
  return 0;
}
