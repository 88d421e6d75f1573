#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "picture/picture.h"
#include "picture/png_writer.h"
#include "picture/tests/test_bmp.h"

namespace {

// Keeps a copy of every row when it is told, to hold against the picture read.
class Recorder final : public litgrid::RowListener {
 public:
  void rowsDecoded(const litgrid::DecodedRows& picture, int rows) override {
    ++calls;
    if (rows <= told || rows > picture.height) ordered = false;
    for (int y = told; y < rows && y < picture.height; ++y) {
      const std::uint8_t* r = picture.row(y);
      copies.emplace_back(r, r + static_cast<std::size_t>(picture.width) * picture.channels);
    }
    told = std::max(told, rows);
  }
  void decodingEnded(bool ok) override {
    ++ended;
    ended_ok = ok;
  }
  bool wholePicture() const override { return whole; }

  bool whole = false;  // asks for every row at once
  int calls = 0, told = 0, ended = 0;
  bool ended_ok = false, ordered = true;
  std::vector<std::vector<std::uint8_t>> copies;
};

// Rows are told top row first, each exactly as it ends up in the picture:
// row by row while they decode, bottom-up BMP data too; data given out of
// order (run-length BMP, interlaced PNG) at once after the decode; to a
// listener of the whole picture, every format at once.
TEST(RowListener, RowsAreToldTopFirstAndAsTheyStay) {
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  for (const char* name : {"g/rgb24.bmp", "g/pal8topdown.bmp", "g/pal8rle.bmp", "g/pal8os2.bmp", "g/rgb16-565.bmp",
                           "g/rgb32bf.bmp", "g/pal1.bmp", "q/rgba32-1.bmp"}) {
    files.emplace_back(name, bmptest::readFile(std::string(BMPSUITE_DIR) + "/" + name));
  }
  files.emplace_back("basn2c08.png", bmptest::readFile(std::string(PNGSUITE_DIR) + "/basn2c08.png"));
  files.emplace_back("ibasn2c08.png", bmptest::readFile(std::string(PNGSUITE_DIR) + "/ibasn2c08.png"));
  files.emplace_back("bits.pbm", bmptest::readFile(std::string(PICTURES_DIR) + "/bits.pbm"));
  bmptest::ScratchDir dir;
  for (const bool whole : {false, true}) {
    for (const auto& [name, bytes] : files) {
      bmptest::writeFile(dir.file("p"), bytes);
      Recorder recorder;
      recorder.whole = whole;
      litgrid::Picture picture;
      ASSERT_TRUE(picture.read(dir.file("p"), recorder)) << name;
      EXPECT_TRUE(recorder.ordered) << name;
      EXPECT_EQ(recorder.ended, 1) << name;
      EXPECT_TRUE(recorder.ended_ok) << name;
      ASSERT_EQ(recorder.told, picture.height()) << name;
      const bool out_of_order = name.find("rle") != std::string::npos || name[0] == 'i';
      // Told as decoded: one row at a time.
      EXPECT_EQ(recorder.calls, out_of_order || whole ? 1 : picture.height()) << name;
      for (int y = 0; y < picture.height(); ++y) {
        const std::uint8_t* r = picture.row(y);
        const std::vector<std::uint8_t> row(r, r + static_cast<std::size_t>(picture.width()) * picture.channels());
        ASSERT_EQ(recorder.copies[static_cast<std::size_t>(y)], row) << name << " row " << y;
      }
    }
  }
}

// PNG data stored row after row is told while it decodes, a piece of the file
// at a time, each row as it ends up; interlaced data only once decoded
// (above: its rows change until the last pass).
TEST(RowListener, PngRowsAreToldWhileTheyDecode) {
  // Noise, so that the file spans several of the pieces the decoder is fed.
  const int width = 700, height = 900;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t x = 12345;
  for (std::uint8_t& v : rgb) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  bmptest::ScratchDir dir;
  litgrid::AtomicFile out(dir.file("p.png"));
  ASSERT_TRUE(out.open());
  ASSERT_TRUE(litgrid::writePng(out, width, height, rgb.data(), static_cast<std::size_t>(width) * 3));
  ASSERT_TRUE(out.commit());
  Recorder recorder;
  litgrid::Picture picture;
  ASSERT_TRUE(picture.read(dir.file("p.png"), recorder));
  EXPECT_TRUE(recorder.ordered);
  EXPECT_GT(recorder.calls, 1);
  EXPECT_EQ(recorder.ended, 1);
  ASSERT_EQ(recorder.told, height);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* r = picture.row(y);
    const std::vector<std::uint8_t> row(r, r + static_cast<std::size_t>(width) * picture.channels());
    ASSERT_EQ(recorder.copies[static_cast<std::size_t>(y)], row) << "row " << y;
  }
}

// A failed read is told as failed, once, whether or not rows were told.
TEST(RowListener, FailedReadIsTold) {
  bmptest::ScratchDir dir;
  for (const char* bytes : {"BMnot really", "not a picture at all"}) {
    bmptest::writeFile(dir.file("p"), bytes);
    Recorder recorder;
    litgrid::Picture picture;
    EXPECT_FALSE(picture.read(dir.file("p"), recorder));
    EXPECT_EQ(recorder.ended, 1);
    EXPECT_FALSE(recorder.ended_ok);
    EXPECT_EQ(recorder.calls, 0);
  }
  Recorder recorder;
  litgrid::Picture picture;
  EXPECT_FALSE(picture.read(dir.file("absent"), recorder));
  EXPECT_EQ(recorder.ended, 1);
  EXPECT_FALSE(recorder.ended_ok);
}

}  // namespace
