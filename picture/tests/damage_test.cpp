// Cut and damaged data in every format: refused with one line that starts
// "cannot decode: ", never read with rows blank or filled in; progressive
// JPEG of many scans; pictures beyond the whole picture's bound read as rows.
#include <cstdio>  // jpeglib.h needs FILE

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "picture/picture.h"
#include "picture/png_writer.h"
#include "picture/tests/test_bmp.h"
#include "picture/tests/test_jpeg.h"

namespace {

using litgrid::Picture;
using litgrid::Status;

const std::string kKinds = std::string(PICTURES_DIR) + "/kinds";

bool oneLine(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return !s.empty();
}

// Counts the rows and lit cells told.
class Counter final : public litgrid::CellSink {
 public:
  Status begin(int w, int h) override {
    width = w;
    height = h;
    return Status();
  }
  Status cells(int y, const char* row) override {
    if (y != rows) ordered = false;
    ++rows;
    for (int x = 0; x < width; ++x) lit += row[x] == '1';
    return Status();
  }
  int width = 0, height = 0, rows = 0;
  long long lit = 0;
  bool ordered = true;
};

// Both readers refuse the bytes with a decoder's reason on one line.
void expectRefused(const std::string& bytes, const std::string& what) {
  SCOPED_TRACE(what);
  Picture p;
  const Status whole = p.readBytes(bytes.data(), bytes.size());
  EXPECT_FALSE(whole);
  EXPECT_EQ(whole.message().rfind("cannot decode: ", 0), 0u) << whole.message();
  EXPECT_TRUE(oneLine(whole.message())) << whole.message();
  EXPECT_TRUE(p.empty());
  Counter rows;
  const Status streamed = litgrid::readPictureCellsBytes(bytes.data(), bytes.size(), litgrid::LitRule(), rows);
  EXPECT_EQ(streamed.message(), whole.message());
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<unsigned char>(s[at + 3]);
}

// Every kind cut anywhere: refused. A TIFF file may lose its last 4 bytes
// when they are the offset of a next directory that it does not have.
TEST(Damage, EveryKindCutShortIsRefused) {
  for (const char* name : {"grey16.png", "palette-trns.png", "rgba.png", "baseline.jpg", "progressive.jpg",
                           "cmyk.jpg", "grey.jpg", "strips.tiff", "tiles.tiff", "grey16.tiff", "plain.gif",
                           "interlaced.gif", "animated.gif"}) {
    const std::string bytes = bmptest::readFile(kKinds + "/" + name);
    const std::size_t spare = std::strcmp(name, "tiles.tiff") == 0 ? 4 : 0;
    // Cut points through the whole file; every byte near the end.
    for (std::size_t keep = 8; keep < bytes.size() - spare; keep += keep + 64 < bytes.size() ? 17 : 1) {
      expectRefused(bytes.substr(0, keep), std::string(name) + " cut to " + std::to_string(keep));
    }
  }
}

// The scan data of a JPEG file stopped halfway, yet ended by its end marker.
TEST(Damage, JpegScanDataStoppedHalfwayIsRefused) {
  for (const char* name : {"baseline.jpg", "progressive.jpg", "grey.jpg"}) {
    const std::string jpeg = bmptest::readFile(kKinds + "/" + name);
    const std::size_t last_scan = jpeg.rfind("\xff\xda");
    ASSERT_NE(last_scan, std::string::npos);
    const std::size_t data = last_scan + 2 + (static_cast<unsigned char>(jpeg[last_scan + 2]) << 8 |
                                              static_cast<unsigned char>(jpeg[last_scan + 3]));
    const std::size_t end = jpeg.size() - 2;
    ASSERT_EQ(jpeg.substr(end), "\xff\xd9");
    std::string cut = jpeg.substr(0, data + (end - data) / 2);
    if (!cut.empty() && static_cast<unsigned char>(cut.back()) == 0xff) cut.pop_back();
    expectRefused(cut + "\xff\xd9", std::string(name) + " with half its last scan");
  }
}

// A GIF frame whose data stops halfway but is terminated, as is the file.
TEST(Damage, GifFrameShortOfItsPixelsIsRefused) {
  for (const char* name : {"plain.gif", "interlaced.gif"}) {
    const std::string gif = bmptest::readFile(kKinds + "/" + name);
    // Past the header and global colour table, to the image descriptor.
    const unsigned flags = static_cast<unsigned char>(gif[10]);
    std::size_t at = 13 + ((flags & 0x80) != 0 ? 3u << ((flags & 7) + 1) : 0);
    while (gif[at] == '\x21') {  // extensions
      at += 2;
      while (gif[at] != 0) at += 1 + static_cast<unsigned char>(gif[at]);
      ++at;
    }
    ASSERT_EQ(gif[at], '\x2c');
    const std::size_t lzw = at + 10 + 1;  // no local table in these files
    std::string blocks;
    for (std::size_t b = lzw; gif[b] != 0; b += 1 + static_cast<unsigned char>(gif[b])) {
      blocks += gif.substr(b + 1, static_cast<unsigned char>(gif[b]));
    }
    const std::string half = blocks.substr(0, blocks.size() / 2);
    std::string cut = gif.substr(0, lzw);
    for (std::size_t k = 0; k < half.size(); k += 255) {
      const std::string piece = half.substr(k, 255);
      cut += static_cast<char>(piece.size());
      cut += piece;
    }
    expectRefused(cut + std::string(1, '\0') + ";", std::string(name) + " with half its frame");
  }
}

std::string pngChunk(const std::string& type, const std::string& body) {
  std::string c(4, '\0');
  for (int k = 0; k < 4; ++k) c[k] = static_cast<char>(body.size() >> (24 - 8 * k));
  c += type + body;
  const std::uint32_t crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), static_cast<uInt>(c.size() - 4)));
  for (int k = 0; k < 4; ++k) c += static_cast<char>(crc >> (24 - 8 * k));
  return c;
}

// A byte changed in the image data (its CRC then fails), the same with the
// CRC made good (the compressed stream fails), an ancillary chunk's CRC
// broken: each refused.
TEST(Damage, PngCrcAndDataErrorsAreRefused) {
  const std::string png = bmptest::readFile(kKinds + "/rgb.png");
  std::size_t idat = 8;
  while (png.substr(idat + 4, 4) != "IDAT") idat += 12 + be32(png, idat);
  const std::uint32_t length = be32(png, idat);
  std::string flipped = png;
  flipped[idat + 8 + length / 2] ^= 0x5a;
  expectRefused(flipped, "IDAT with a byte changed");
  std::string body = png.substr(idat + 8, length);
  body[2] ^= 0x5a;  // past the zlib header: the deflate data itself
  expectRefused(png.substr(0, idat) + pngChunk("IDAT", body) + png.substr(idat + 12 + length),
                "IDAT with a byte changed and its CRC made good");
  const std::string text = pngChunk("tEXt", std::string("Comment\0x", 9));
  std::string bad_text = text;
  bad_text.back() ^= 1;
  const std::string with_text = png.substr(0, idat) + text + png.substr(idat);
  Picture p;
  EXPECT_TRUE(p.readBytes(with_text.data(), with_text.size()));
  expectRefused(png.substr(0, idat) + bad_text + png.substr(idat), "tEXt with a broken CRC");
}

std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int k = bytes; k-- > 0;) v = v << 8 | static_cast<unsigned char>(s[at + k]);
  return v;
}

// A strip whose bytes lie past the end of the file; a compressed strip whose
// count is cut to half its bytes: refused. (An uncompressed strip whose
// count alone is short is read: libtiff counts its bytes from its rows.)
TEST(Damage, TiffStripErrorsAreRefused) {
  const struct {
    const char* file;
    std::uint32_t tag;  // strip offsets or strip byte counts
    const char* what;
  } cases[] = {{"/rgb.tiff", 273, "strip past the end"}, {"/kinds/strips.tiff", 279, "compressed strip cut short"}};
  for (const auto& c : cases) {
    const std::string tiff = bmptest::readFile(std::string(PICTURES_DIR) + c.file);
    const std::size_t ifd = le(tiff, 4, 4);
    const std::size_t entries = le(tiff, ifd, 2);
    std::string bad = tiff;
    bool found = false;
    for (std::size_t e = 0; e < entries; ++e) {
      const std::size_t at = ifd + 2 + 12 * e;
      if (le(bad, at, 2) != c.tag) continue;
      ASSERT_EQ(le(bad, at + 4, 4), 1u) << c.what;  // one strip, its value in the entry
      const std::uint32_t v =
          c.tag == 273 ? static_cast<std::uint32_t>(tiff.size()) + 100 : le(bad, at + 8, 4) / 2;
      for (int k = 0; k < 4; ++k) bad[at + 8 + k] = static_cast<char>(v >> (8 * k));
      found = true;
    }
    ASSERT_TRUE(found) << c.what;
    expectRefused(bad, c.what);
  }
}

// A progressive JPEG written with full-precision scans, one of which is then
// repeated `repeats` times (a repeat decodes to the same coefficients).
std::string progressiveJpeg(int width, int height, int repeats) {
  const std::string file = jpegtest::writeJpeg(
      width, height, 3,
      [](int x, int y, unsigned char* p) {
        const bool red = ((x / 8) + y / 8) % 2 == 0;
        p[0] = 255;
        p[1] = p[2] = red ? 0 : 255;
      },
      [](jpeg_compress_struct& c) {
        static jpeg_scan_info scans[4];
        scans[0] = {3, {0, 1, 2, 0}, 0, 0, 0, 0};
        for (int k = 0; k < 3; ++k) scans[k + 1] = {1, {k, 0, 0, 0}, 1, 63, 0, 0};
        c.scan_info = scans;
        c.num_scans = 4;
      });
  // The second scan (luma AC), from its marker to the next scan's.
  const std::size_t first = file.find("\xff\xda");
  const std::size_t second = file.find("\xff\xda", first + 2);
  const std::size_t third = file.find("\xff\xda", second + 2);
  const std::string scan = file.substr(second, third - second);
  std::string repeated;
  for (int k = 0; k < repeats; ++k) repeated += scan;
  return file.substr(0, third) + repeated + file.substr(third);
}

TEST(Damage, ProgressiveJpegOfTooManyScansIsRefused) {
  const std::string plain = progressiveJpeg(64, 48, 0);
  Picture reference;
  ASSERT_TRUE(reference.readBytes(plain.data(), plain.size()));
  // A few repeats decode to the same picture; past the cap, refused.
  const std::string some = progressiveJpeg(64, 48, 50);
  Picture p;
  ASSERT_TRUE(p.readBytes(some.data(), some.size()));
  ASSERT_EQ(p.width(), reference.width());
  for (int y = 0; y < p.height(); ++y) {
    EXPECT_EQ(std::memcmp(p.row(y), reference.row(y), static_cast<std::size_t>(p.width()) * p.channels()), 0) << y;
  }
  const std::string many = progressiveJpeg(64, 48, 200);
  Picture q;
  const Status s = q.readBytes(many.data(), many.size());
  EXPECT_EQ(s.message(), "cannot decode: more than 100 scans");
  EXPECT_TRUE(q.empty());
  // The scans are counted before any is decoded, by a walk of the markers:
  // exactly the cap is read, one more refused; bytes that look like a scan's
  // marker inside a segment (a comment) or a scan's data count for nothing.
  const std::string at_cap = progressiveJpeg(64, 48, 96), past = progressiveJpeg(64, 48, 97);
  Picture r;
  EXPECT_TRUE(r.readBytes(at_cap.data(), at_cap.size()));
  EXPECT_EQ(r.readBytes(past.data(), past.size()).message(), "cannot decode: more than 100 scans");
  std::string comment = "\xff\xfe";
  std::string look_alike;
  for (int k = 0; k < 300; ++k) look_alike += "\xff\xda";
  const std::size_t length = look_alike.size() + 2;
  comment += static_cast<char>(length >> 8);
  comment += static_cast<char>(length & 0xff);
  comment += look_alike;
  const std::string commented = at_cap.substr(0, 2) + comment + at_cap.substr(2);
  Picture c;
  const Status read = c.readBytes(commented.data(), commented.size());
  EXPECT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(c.width(), reference.width());
}

// A PNG of more pixels than the whole picture's bound, 1-bit grey: refused
// whole, read as rows of cells, top row first, with its lit cells.
TEST(Damage, PictureBeyondTheWholeBoundIsReadAsRows) {
  const std::uint32_t width = 65536, height = 4097;  // 2^28 + 65536 pixels
  ASSERT_GT(std::uint64_t{width} * height, Picture::kMaxPixels);
  std::string raw;
  const std::size_t row_bytes = width / 8;
  std::string row(row_bytes + 1, '\0');
  for (std::uint32_t y = 0; y < height; ++y) {
    row.assign(row_bytes + 1, '\0');
    if (y % 1000 == 0) row[1 + y / 1000] = '\xff';  // 8 white pixels
    raw += row;
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&packed[0]), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                      static_cast<uLong>(raw.size()), 9), Z_OK);
  std::string ihdr(13, '\0');
  for (int k = 0; k < 4; ++k) {
    ihdr[k] = static_cast<char>(width >> (24 - 8 * k));
    ihdr[4 + k] = static_cast<char>(height >> (24 - 8 * k));
  }
  ihdr[8] = 1;  // bit depth; colour type 0, grey
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) +
                          pngChunk("IDAT", packed.substr(0, packed_size)) + pngChunk("IEND", "");
  Picture p;
  EXPECT_EQ(p.readBytes(png.data(), png.size()).message(),
            "picture of 65536 x 4097 pixels is larger than the limit of 268435456 pixels");
  Counter rows;
  litgrid::LitRule white;
  ASSERT_TRUE(litgrid::LitRule::parse("gray=255", white));
  const Status s = litgrid::readPictureCellsBytes(png.data(), png.size(), white, rows);
  ASSERT_TRUE(s) << s.message();
  EXPECT_EQ(rows.width, 65536);
  EXPECT_EQ(rows.rows, 4097);
  EXPECT_TRUE(rows.ordered);
  EXPECT_EQ(rows.lit, 5 * 8);
}

}  // namespace
