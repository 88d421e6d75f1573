#include "picture/picture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picture/tests/test_bmp.h"

namespace {

using bmptest::Picture;
using Rows = std::vector<std::string>;

constexpr std::uint32_t kRed = 0xff0000, kWhite = 0xffffff, kBlack = 0x000000;

class BmpReaderTest : public ::testing::Test {
 protected:
  // Writes bytes to a file and reads it back.
  // Reads bytes from a file and from memory: both must agree.
  bool readBytes(const std::string& bytes) {
    const std::string path = dir_.file("p.bmp");
    bmptest::writeFile(path, bytes);
    litgrid::Picture in_memory;
    const litgrid::Status from_memory = in_memory.readBytes(bytes.data(), bytes.size());
    status_ = reader_.read(path);
    EXPECT_EQ(from_memory.message(), status_.message());
    if (status_ && from_memory) {
      EXPECT_EQ(bmptest::litRows(in_memory), bmptest::litRows(reader_));
    }
    return status_.ok();
  }
  bool readPicture(const Picture& p) { return readBytes(bmptest::encode(p)); }
  const std::string& error() const { return status_.message(); }

  bmptest::ScratchDir dir_;
  litgrid::Picture reader_;
  litgrid::Status status_;
};

TEST_F(BmpReaderTest, OneWhitePixel) {
  Picture p;
  p.rows = {{kWhite}};
  ASSERT_TRUE(readPicture(p)) << error();
  EXPECT_EQ(reader_.width(), 1);
  EXPECT_EQ(reader_.height(), 1);
  EXPECT_EQ(reader_.pixel(0, 0).r, 255);
}

// Only red decides, and only 255 counts: 254 with the other channels full is
// unlit, 255 with them empty is lit.
TEST_F(BmpReaderTest, RedAloneDecides) {
  for (int bpp : {24, 32}) {
    Picture p;
    p.bpp = bpp;
    p.rows = {{0xff0000, 0xfeffff, 0xffffff, 0xfe0000, 0x00ffff}};
    ASSERT_TRUE(readPicture(p)) << bpp << ": " << error();
    EXPECT_EQ(bmptest::litRows(reader_), Rows{"10100"}) << bpp << " bits";
    EXPECT_EQ(reader_.pixel(1, 0).r, 254) << bpp << " bits";
  }
}

// Rows come out top row first, columns left to right, in a picture whose rows
// need padding (3 pixels of 3 bytes) and in every uncompressed depth.
TEST_F(BmpReaderTest, RowsAndColumnsKeepTheirPlace) {
  const Rows expected = {"100", "011"};
  for (int bpp : {1, 4, 8, 24, 32}) {
    for (bool top_down : {false, true}) {
      Picture p;
      p.bpp = bpp;
      p.top_down = top_down;
      if (bpp <= 8) {
        p.palette = {kBlack, kRed};
        p.rows = {{1, 0, 0}, {0, 1, 1}};
      } else {
        p.rows = {{kRed, kBlack, kBlack}, {kBlack, kRed, kRed}};
      }
      ASSERT_TRUE(readPicture(p)) << bpp << ": " << error();
      EXPECT_EQ(bmptest::litRows(reader_), expected) << bpp << " bits, top_down " << top_down;
    }
  }
}

TEST_F(BmpReaderTest, BlackAndWhitePaletteLightsWhite) {
  Picture p;
  p.bpp = 1;
  p.palette = {kBlack, kWhite};
  p.rows = {{1, 0, 1, 1, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 1, 1}};
  ASSERT_TRUE(readPicture(p)) << error();
  EXPECT_EQ(bmptest::litRows(reader_), (Rows{"101100001", "000000011"}));
}

// Each pixel takes its palette entry's colour; the entry's red decides.
TEST_F(BmpReaderTest, PaletteRedEntriesDecide) {
  Picture p;
  p.bpp = 8;
  p.palette = {0x00ffff, 0xff0000, 0xfeffff, 0xff00ff, 0xffffff};
  p.rows = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}};
  ASSERT_TRUE(readPicture(p)) << error();
  EXPECT_EQ(bmptest::litRows(reader_), (Rows{"01011", "11010"}));
}

// Channels narrower than 8 bits reach 255 at full intensity, and only there.
TEST_F(BmpReaderTest, NarrowChannelsReachFullRed) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> masks;  // empty: the 5-5-5 layout without masks
    std::uint32_t full, below;         // pixel values of full red and of one step less
  };
  const Case cases[] = {
      {"5-5-5", {}, 0x7c00, 0x7800},
      {"5-6-5", {0xf800, 0x07e0, 0x001f}, 0xf800, 0xf000},
      {"4-4-4", {0x0f00, 0x00f0, 0x000f}, 0x0f00, 0x0e00},
      {"6-5-5 high", {0xfc00, 0x03e0, 0x001f}, 0xfc00, 0xf800},
  };
  for (const Case& c : cases) {
    Picture p;
    p.bpp = 16;
    p.masks = c.masks;
    p.rows = {{c.full, c.below, c.full | 0x1f}};
    ASSERT_TRUE(readPicture(p)) << c.name << ": " << error();
    EXPECT_EQ(bmptest::litRows(reader_), Rows{"101"}) << c.name;
  }
  Picture p;
  p.bpp = 32;
  p.masks = {0xfe000000, 0x01ffff80, 0x0000007f};  // a 7-bit red channel
  p.rows = {{0xfe000000, 0xfc000000}};
  ASSERT_TRUE(readPicture(p)) << error();
  EXPECT_EQ(bmptest::litRows(reader_), Rows{"10"});
}

// Masks the decoder would read wrongly are refused, never turned into a grid.
TEST_F(BmpReaderTest, RefusesMasksTheDecoderMisreads) {
  struct Case {
    std::vector<std::uint32_t> masks;
    std::string reason;
  };
  const Case cases[] = {
      {{0x0038, 0xffc0, 0x0007}, "red channel of fewer than 4 bits is not supported"},
      {{0xff00, 0x00ff, 0x0000}, "empty colour mask"},
      {{0x0000, 0xff00, 0x00ff}, "empty colour mask"},
      {{0xf0f0, 0x0f00, 0x000f}, "red mask is not one run of bits"},
  };
  for (const Case& c : cases) {
    Picture p;
    p.bpp = 16;
    p.masks = c.masks;
    p.rows = {{0xffff}};
    EXPECT_FALSE(readPicture(p));
    EXPECT_EQ(error(), c.reason);
  }
}

// The decoder reads a bit-field file's pixels right after the masks, whatever
// the file's pixel data offset says; a palette in between must not shift them.
TEST_F(BmpReaderTest, PixelDataOffsetIsHonoured) {
  Picture bitfields;
  bitfields.bpp = 16;
  bitfields.masks = {0xf800, 0x07e0, 0x001f};
  bitfields.palette = std::vector<std::uint32_t>(16, kWhite);
  bitfields.rows = {{0xf800, 0, 0}, {0, 0, 0xf800}};
  Picture rgb;
  rgb.palette = std::vector<std::uint32_t>(4, kWhite);
  rgb.gap = 6;
  rgb.rows = {{kRed, 0, 0}, {0, 0, kRed}};
  Picture indexed;
  indexed.bpp = 8;
  indexed.palette = {kBlack, kRed};
  indexed.gap = 10;
  indexed.rows = {{1, 0, 0}, {0, 0, 1}};
  for (const Picture* p : {&bitfields, &rgb, &indexed}) {
    ASSERT_TRUE(readPicture(*p)) << p->bpp << ": " << error();
    EXPECT_EQ(bmptest::litRows(reader_), (Rows{"100", "001"})) << p->bpp << " bits";
  }
}

TEST_F(BmpReaderTest, RefusesPixelDataInsideThePalette) {
  Picture p;
  p.bpp = 8;
  p.palette = {kBlack, kRed};
  p.rows = {{1, 0}};
  std::string bytes = bmptest::encode(p);
  bytes[10] = 14 + 40 + 4;  // points into the palette
  EXPECT_FALSE(readBytes(bytes));
  EXPECT_EQ(error(), "pixel data offset 58 lies inside the headers and palette (62 bytes)");
}

TEST_F(BmpReaderTest, RefusesTruncatedFiles) {
  Picture p;
  p.rows = {{kRed, kRed}, {kRed, kRed}};
  const std::string bytes = bmptest::encode(p);  // 54 header bytes, two rows of 8
  struct Case {
    std::size_t keep;
    const char* reason;
  };
  const Case cases[] = {
      {0, "not a picture format this toolkit reads"},
      {1, "not a picture format this toolkit reads"},
      {10, "truncated header"},
      {40, "truncated header"},
      {54, "truncated pixel data"},
      {bytes.size() - 1, "truncated pixel data"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(readBytes(bytes.substr(0, c.keep))) << c.keep;
    EXPECT_EQ(error(), c.reason) << c.keep << " bytes";
  }
  Picture indexed;
  indexed.bpp = 8;
  indexed.palette = std::vector<std::uint32_t>(256, kRed);
  indexed.rows = {{1}};
  EXPECT_FALSE(readBytes(bmptest::encode(indexed).substr(0, 54 + 100)));
  EXPECT_EQ(error(), "truncated palette");
}

// A size beyond the bound is refused from the header alone, also when the
// pixel data (run-length compressed here) would be small.
TEST_F(BmpReaderTest, RefusesPicturesBeyondTheSizeBound) {
  Picture p;
  p.bpp = 8;
  p.palette = {kBlack};
  p.rows = {{0}};
  std::string bytes = bmptest::encode(p);
  std::string header = bytes.substr(0, 18);
  bmptest::put32(header, 20000);  // width
  bmptest::put32(header, 20000);  // height
  header += bytes.substr(26, 4);  // planes, bits per pixel
  bmptest::put32(header, 1);      // RLE8
  header += bytes.substr(34);
  header += std::string("\x00\x01", 2);  // end of picture
  EXPECT_FALSE(readBytes(header));
  EXPECT_EQ(error(),
            "picture of 20000 x 20000 pixels is larger than the limit of 268435456 pixels");
  EXPECT_EQ(reader_.width(), 0);
}

// A small run-length picture: runs, an absolute run, end of line, end of picture.
TEST_F(BmpReaderTest, ReadsRunLengthPictures) {
  Picture p;
  p.bpp = 8;
  p.palette = {kBlack, kRed};
  p.rows = {{0}};
  std::string bytes = bmptest::encode(p).substr(0, 14 + 40 + 8);
  // Bottom row: 3 x index 1, 1 x index 0; top row: absolute run 1 0 1 0.
  const std::string rle("\x03\x01\x01\x00\x00\x00" "\x00\x04\x01\x00\x01\x00" "\x00\x01", 14);
  bytes += rle;
  bytes[18] = 4;                  // width
  bytes[22] = 2;                  // height
  bytes[30] = 1;                  // compression RLE8
  bytes[34] = static_cast<char>(rle.size());
  ASSERT_TRUE(readBytes(bytes)) << error();
  EXPECT_EQ(bmptest::litRows(reader_), (Rows{"1010", "1110"}));
}

TEST_F(BmpReaderTest, RefusesWhatCannotBeOpened) {
  EXPECT_FALSE(readBytes("BM"));
  EXPECT_EQ(error(), "truncated header");
  EXPECT_FALSE(status_ = reader_.read(dir_.file("missing.bmp")));
  EXPECT_EQ(error(), "No such file or directory");
  EXPECT_FALSE(status_ = reader_.read(dir_.file("")));
  EXPECT_EQ(error(), "is a directory");
}

// 16 bits a pixel in an OS/2 header (12 bytes, or 64 of OS/2 2.x) have no
// masks: 5-5-5 with red in bits 10..14, full red giving 255. The pictures of
// tests/data/pictures check every pixel; here, only red decides the cells.
TEST_F(BmpReaderTest, Os2SixteenBitPicturesAreFiveFiveFive) {
  for (bool v2 : {false, true}) {
    std::string b = "BM";
    const std::uint32_t header = v2 ? 64 : 12;
    // Three pixels: full red, red 30, full red with green, blue and bit 15 set.
    const std::string data("\x00\x7c" "\x00\x78" "\xff\xff" "\x00\x00", 8);
    bmptest::put32(b, 14 + header + static_cast<std::uint32_t>(data.size()));
    bmptest::put32(b, 0);
    bmptest::put32(b, 14 + header);
    bmptest::put32(b, header);
    if (v2) {
      bmptest::put32(b, 3);
      bmptest::put32(b, 1);
      bmptest::put16(b, 1);
      bmptest::put16(b, 16);
      b.append(header - 16, '\0');  // no compression, sizes and counts 0
    } else {
      bmptest::put16(b, 3);
      bmptest::put16(b, 1);
      bmptest::put16(b, 1);
      bmptest::put16(b, 16);
    }
    ASSERT_TRUE(readBytes(b + data)) << error();
    EXPECT_EQ(bmptest::litRows(reader_), Rows{"101"}) << header;
    EXPECT_EQ(reader_.pixel(1, 0).r, 247);  // 30 widened: 11110 111
    EXPECT_EQ(reader_.pixel(2, 0).g, 255);
  }
}

// A run-length picture: 62 bytes of headers and palette, then the data.
std::string runLength(int width, int height, bool rle4, const std::string& data, std::uint32_t image_size) {
  Picture p;
  p.bpp = 8;
  p.palette = {kBlack, kRed};
  p.rows = {{0}};
  std::string bytes = bmptest::encode(p).substr(0, 14 + 40 + 8);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>(v >> (8 * k));
  };
  put(18, static_cast<std::uint32_t>(width));
  put(22, static_cast<std::uint32_t>(height));
  bytes[28] = rle4 ? 4 : 8;
  put(30, rle4 ? 2 : 1);
  put(34, image_size);
  put(46, 2);  // colours used
  return bytes + data;
}

// Data that stops before the end-of-picture marker (or before the last row)
// is refused whatever the image-size field says; complete data is read the
// same whatever it says.
TEST_F(BmpReaderTest, RunLengthDataMustReachItsEnd) {
  const std::string kCut = "run-length pixel data ends before its end-of-picture marker";
  const struct {
    const char* name;
    bool rle4;
    std::string data;
    Rows rows;  // empty: refused
  } cases[] = {
      {"no data at all", false, "", {}},
      {"one run", false, std::string("\x04\x01", 2), {}},
      {"three rows of four", false, std::string("\x04\x01\x00\x00\x04\x01\x00\x00\x04\x01\x00\x00", 12), {}},
      {"four rows ended by lines", false,
       std::string("\x04\x01\x00\x00\x01\x01\x00\x00\x02\x00\x00\x00\x03\x01\x00\x00", 16),
       {"1110", "0000", "1000", "1111"}},
      {"end marker after one row", false, std::string("\x04\x01\x00\x01", 4), {"0000", "0000", "0000", "1111"}},
      {"a move past the last row", false, std::string("\x02\x01\x00\x02\x00\x09", 6),
       {"0000", "0000", "0000", "1100"}},
      {"a move cut short", false, std::string("\x02\x01\x00\x02\x00", 5), {}},
      {"an absolute run cut short", false, std::string("\x00\x03\x01\x00\x01", 5), {}},
      {"an absolute run and its padding", false, std::string("\x00\x03\x01\x00\x01\x00\x00\x01", 8),
       {"0000", "0000", "0000", "1010"}},
      {"padding missing", false, std::string("\x00\x03\x01\x00\x01\x00\x01", 7), {}},
      {"RLE4 run and end", true, std::string("\x03\x10\x00\x01", 4), {"0000", "0000", "0000", "1010"}},
      {"RLE4 absolute run of five, padded", true, std::string("\x00\x05\x11\x01\x10\x00\x00\x01", 8),
       {"0000", "0000", "0000", "1101"}},
      {"RLE4 absolute run without its padding", true, std::string("\x00\x05\x11\x01\x10\x00\x01", 7), {}},
  };
  for (const auto& c : cases) {
    for (std::uint32_t image_size : {0u, static_cast<std::uint32_t>(c.data.size()), 2u, 100000u}) {
      SCOPED_TRACE(std::string(c.name) + ", image size " + std::to_string(image_size));
      const bool read = readBytes(runLength(4, 4, c.rle4, c.data, image_size));
      if (c.rows.empty()) {
        EXPECT_FALSE(read);
        EXPECT_EQ(error(), kCut);
      } else {
        ASSERT_TRUE(read) << error();
        EXPECT_EQ(bmptest::litRows(reader_), c.rows);
      }
    }
  }
}

// The size bound at its exact value: 16384 x 16384 passes the size check and
// is refused only for its missing data (nothing of its gigabyte is
// allocated); one row more is refused by size.
TEST_F(BmpReaderTest, TheSizeBoundHoldsAtExactlyItsValue) {
  EXPECT_EQ(litgrid::Picture::kMaxPixels, std::uint64_t{16384} * 16384);
  EXPECT_FALSE(readBytes(runLength(16384, 16384, false, "", 0)));
  EXPECT_EQ(error(), "run-length pixel data ends before its end-of-picture marker");
  EXPECT_FALSE(readBytes(runLength(16384, 16385, false, "", 0)));
  EXPECT_EQ(error(), "picture of 16384 x 16385 pixels is larger than the limit of 268435456 pixels");
  EXPECT_FALSE(readBytes(runLength(16385, 16384, false, std::string("\x00\x01", 2), 0)));
  EXPECT_EQ(error(), "picture of 16385 x 16384 pixels is larger than the limit of 268435456 pixels");
  // A lower bound, on both sides of it.
  const std::string small = runLength(4, 3, false, std::string("\x00\x01", 2), 0);
  litgrid::Picture p;
  EXPECT_TRUE(p.readBytes(small.data(), small.size(), 12));
  EXPECT_EQ(p.readBytes(small.data(), small.size(), 11).message(),
            "picture of 4 x 3 pixels is larger than the limit of 11 pixels");
}

// A failed read leaves the reader empty, not holding the previous picture.
TEST_F(BmpReaderTest, FailedReadForgetsThePreviousPicture) {
  Picture p;
  p.rows = {{kRed}};
  ASSERT_TRUE(readPicture(p));
  EXPECT_FALSE(readBytes("BM"));
  EXPECT_EQ(reader_.width(), 0);
  EXPECT_EQ(reader_.height(), 0);
}

}  // namespace
