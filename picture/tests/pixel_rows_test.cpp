#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "picture/picture.h"
#include "picture/pixel_rows.h"
#include "picture/tests/test_bmp.h"

namespace {

// Every kind of every format, those given out of order among them.
std::vector<std::string> kindFiles() {
  std::vector<std::string> files;
  for (const char* name : {"animated.gif", "baseline.jpg", "cmyk.jpg", "grey.jpg", "grey.png", "grey16.png",
                           "grey16.tiff", "interlaced.gif", "pages.tiff", "palette-trns.png", "palette.png",
                           "plain.gif", "progressive.jpg", "rgb.png", "rgb16.png", "rgba.png", "strips.tiff",
                           "tiles.tiff"}) {
    files.push_back(std::string(PICTURES_DIR) + "/kinds/" + name);
  }
  files.push_back(std::string(PNGSUITE_DIR) + "/ibasn2c08.png");
  files.push_back(std::string(BMPSUITE_DIR) + "/g/pal8rle.bmp");
  files.push_back(std::string(BMPSUITE_DIR) + "/g/rgb24.bmp");
  files.push_back(std::string(PICTURES_DIR) + "/bits.pbm");
  return files;
}

// The rows pulled, at every multiple of step (every `every`-th of them
// asked for), hold the pixels the whole read gives there; then the decode
// ends well.
TEST(PixelRows, RowsPulledAreThePicturesPixelsAtEveryStep) {
  for (const std::string& file : kindFiles()) {
    litgrid::Picture whole;
    ASSERT_TRUE(whole.read(file)) << file;
    for (const std::int64_t step : {1, 2, 5}) {
      for (const std::int64_t every : {1, 3}) {
        const std::string what = file + " step " + std::to_string(step) + " every " + std::to_string(every);
        litgrid::PixelRows rows;
        ASSERT_TRUE(rows.open(file, step)) << what;
        ASSERT_EQ(rows.width(), whole.width()) << what;
        ASSERT_EQ(rows.height(), whole.height()) << what;
        ASSERT_EQ(rows.channels(), whole.channels()) << what;
        const std::size_t c = static_cast<std::size_t>(whole.channels());
        for (std::int64_t y = 0; y < whole.height(); y += step * every) {
          const std::uint8_t* p = nullptr;
          ASSERT_TRUE(rows.row(y, p)) << what << " row " << y;
          const std::uint8_t* expected = whole.row(static_cast<int>(y));
          for (std::int64_t x = 0; x < whole.width(); x += step) {
            ASSERT_EQ(std::memcmp(p + x * c, expected + x * c, c), 0) << what << " pixel " << x << "," << y;
          }
        }
        EXPECT_TRUE(rows.close()) << what;
      }
    }
  }
}

// Data cut below the last row asked for still fails the read, at close(),
// in the words of the whole read; rows asked for out of turn fail; a
// reader let go in the middle of its picture stops its decode.
TEST(PixelRows, DamageBelowTheRowsAskedRowsOutOfTurnAndAnEarlyEnd) {
  bmptest::ScratchDir dir;
  for (const char* name : {"rgb.png", "progressive.jpg", "interlaced.gif", "strips.tiff"}) {
    const std::string bytes = bmptest::readFile(std::string(PICTURES_DIR) + "/kinds/" + name);
    bmptest::writeFile(dir.file("cut"), bytes.substr(0, bytes.size() * 9 / 10));
    litgrid::Picture whole;
    const litgrid::Status refused = whole.read(dir.file("cut"));
    ASSERT_FALSE(refused) << name;
    litgrid::PixelRows rows;
    const litgrid::Status opened = rows.open(dir.file("cut"));
    if (!opened) {
      EXPECT_EQ(opened.message(), refused.message()) << name;
      continue;
    }
    const std::uint8_t* p = nullptr;
    (void)rows.row(0, p);
    const litgrid::Status closed = rows.close();
    EXPECT_FALSE(closed) << name;
    EXPECT_EQ(closed.message(), refused.message()) << name;
  }
  const std::string rgb = std::string(PICTURES_DIR) + "/kinds/rgb.png";
  for (const std::int64_t step : {1, 2}) {
    litgrid::PixelRows rows;
    ASSERT_TRUE(rows.open(rgb, step));
    const std::uint8_t* p = nullptr;
    ASSERT_TRUE(rows.row(step, p));
    const litgrid::Status again = rows.row(step, p);
    EXPECT_FALSE(again);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(again.message(), "row " + std::to_string(step) + " of the picture asked for out of turn");
    EXPECT_FALSE(rows.close());
  }
  {
    litgrid::PixelRows rows;
    ASSERT_TRUE(rows.open(rgb, 2));
    const std::uint8_t* p = nullptr;
    EXPECT_FALSE(rows.row(3, p));  // not a multiple of the step
  }
  {
    litgrid::PixelRows rows;
    ASSERT_TRUE(rows.open(rgb));
    const std::uint8_t* p = nullptr;
    ASSERT_TRUE(rows.row(0, p));
  }  // let go: the decode stops, its thread is waited for
  litgrid::PixelRows missing;
  const litgrid::Status none = missing.open(dir.file("none"));
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "No such file or directory");
}

// A 1-bit grey PNG of 65536 x 4097 pixels, beyond what Picture holds whole
// (2^28 pixels), white at (x, y) for x < 64 when y % 1024 == 0, black
// elsewhere: pulled every 64th row and column, its rows stream.
TEST(PixelRows, APictureBeyondTheWholeBoundStreams) {
  const std::uint32_t w = 65536, h = 4097;
  std::string raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::string row(1 + w / 8, '\0');
    if (y % 1024 == 0) std::memset(&row[1], 0xff, 8);
    raw += row;
  }
  std::vector<unsigned char> packed(compressBound(raw.size()));
  uLongf n = packed.size();
  ASSERT_EQ(compress2(packed.data(), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6), Z_OK);
  auto chunk = [](const char* kind, const std::string& body) {
    std::string c;
    const std::uint32_t len = static_cast<std::uint32_t>(body.size());
    for (int k = 3; k >= 0; --k) c += static_cast<char>(len >> (8 * k));
    const std::string kb = std::string(kind) + body;
    c += kb;
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(kb.data()), kb.size()));
    for (int k = 3; k >= 0; --k) c += static_cast<char>(crc >> (8 * k));
    return c;
  };
  std::string ihdr;
  for (std::uint32_t v : {w, h})
    for (int k = 3; k >= 0; --k) ihdr += static_cast<char>(v >> (8 * k));
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
                          chunk("IDAT", std::string(reinterpret_cast<char*>(packed.data()), n)) + chunk("IEND", "");
  bmptest::ScratchDir dir;
  bmptest::writeFile(dir.file("huge.png"), png);
  litgrid::Picture whole;
  EXPECT_FALSE(whole.read(dir.file("huge.png")));
  litgrid::PixelRows rows;
  ASSERT_TRUE(rows.open(dir.file("huge.png"), 64));
  ASSERT_EQ(rows.width(), 65536);
  ASSERT_EQ(rows.height(), 4097);
  ASSERT_EQ(rows.channels(), 3);
  for (std::int64_t y = 0; y < h; y += 64) {
    const std::uint8_t* p = nullptr;
    ASSERT_TRUE(rows.row(y, p)) << y;
    for (std::int64_t x = 0; x < w; x += 64) {
      const std::uint8_t expected = y % 1024 == 0 && x < 64 ? 255 : 0;
      ASSERT_EQ(p[3 * x], expected) << x << "," << y;
      ASSERT_EQ(p[3 * x + 2], expected) << x << "," << y;
    }
  }
  EXPECT_TRUE(rows.close());
}

}  // namespace
