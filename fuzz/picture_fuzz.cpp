// Drives the in-memory picture reader over fuzzer-made bytes of every format
// it reads (the seeds hold small PNG, JPEG, GIF, TIFF, PNM and BMP files):
// a read either gives a picture within the size bound, of 3 or 4 channels,
// whose every pixel can be read and turned into cells, or fails with one
// line and leaves the picture empty. The row source (readPictureCellsBytes)
// reads the same bytes: it succeeds exactly when the whole read does (within
// the bound) and tells the same cells, rows in order.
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

// Keeps the rows of cells told, refusing pictures beyond the bound.
class Rows final : public litgrid::CellSink {
 public:
  litgrid::Status begin(int w, int h) override {
    if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kFuzzMaxPixels)
      return litgrid::Status::failure("beyond the bound");
    width = w;
    height = h;
    return litgrid::Status();
  }
  litgrid::Status cells(int y, const char* row) override {
    check(y == static_cast<int>(rows.size()) && y < height);
    rows.emplace_back(row, row + width);
    return litgrid::Status();
  }
  int width = 0, height = 0;
  std::vector<std::string> rows;
};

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
  static const litgrid::LitRule kDefault;
  Rows streamed;
  const litgrid::Status r = litgrid::readPictureCellsBytes(data, size, kDefault, streamed, kFuzzMaxPixels);
  check(!r || oneLine(r.message()) || r.message().empty());
  if (!s) {
    check(oneLine(s.message()) && picture.empty() && picture.width() == 0 && picture.height() == 0);
    // Refused whole: refused as rows too, but for a size the rows may take.
    check(!r || s.message().find("larger than the limit") != std::string::npos);
    return 0;
  }
  check(r.ok());
  check(streamed.width == picture.width() && streamed.height == picture.height() &&
        static_cast<int>(streamed.rows.size()) == picture.height());
  check(picture.width() > 0 && picture.height() > 0);
  check(static_cast<std::uint64_t>(picture.width()) * static_cast<std::uint64_t>(picture.height()) <= kFuzzMaxPixels);
  check(picture.channels() == 3 || picture.channels() == 4);
  check(std::strlen(picture.format()) > 0);
  litgrid::LitRule gray;
  check(litgrid::LitRule::parse("alpha>0,gray<128", gray).ok());
  std::vector<char> cells(static_cast<std::size_t>(picture.width()));
  for (int y = 0; y < picture.height(); ++y) {
    kDefault.cells(picture.row(y), picture.channels(), picture.width(), cells.data());
    for (int x = 0; x < picture.width(); ++x) check(cells[x] == '0' + (picture.pixel(x, y).r == 255));
    check(std::string(cells.begin(), cells.end()) == streamed.rows[static_cast<std::size_t>(y)]);
    gray.cells(picture.row(y), picture.channels(), picture.width(), cells.data());
    for (int x = 0; x < picture.width(); ++x) {
      const litgrid::Rgba p = picture.pixel(x, y);
      check(cells[x] == '0' + (p.a > 0 && (299 * p.r + 587 * p.g + 114 * p.b + 500) / 1000 < 128));
    }
  }
  return 0;
}
