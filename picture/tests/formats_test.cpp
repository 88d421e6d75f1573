// The picture reader on every format it reads, against references that do
// not come from the decoders: PngSuite files against a plain PNG decoder of
// our own (tests/data/pngsuite/make_reference.py), small PNM, TIFF, GIF and
// OS/2 BMP files written byte by byte against the formula they were written
// from (tests/data/pictures/make_pictures.py); what it refuses, and the size
// bound on both sides of the limit in every format.
#include "picture/picture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

#include "picture/tests/test_bmp.h"

namespace {

using litgrid::Picture;
using litgrid::Status;

const std::string kPngSuite = PNGSUITE_DIR;
const std::string kPictures = PICTURES_DIR;
constexpr char kNotAPicture[] = "not a picture format this toolkit reads";

// Every pixel as "r,g,b,a" text, so that a failure names the pixel.
std::vector<std::string> pixels(const Picture& p) {
  std::vector<std::string> out;
  for (int y = 0; y < p.height(); ++y) {
    for (int x = 0; x < p.width(); ++x) {
      const litgrid::Rgba c = p.pixel(x, y);
      out.push_back(std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(c.r) + " " +
                    std::to_string(c.g) + " " + std::to_string(c.b) + " " + std::to_string(c.a));
    }
  }
  return out;
}

// Reads path from the file and from its bytes in memory; both must agree.
Status readBoth(const std::string& path, Picture& from_file, std::uint64_t max_pixels = Picture::kMaxPixels) {
  const std::string bytes = bmptest::readFile(path);
  Picture from_memory;
  const Status memory = from_memory.readBytes(bytes.data(), bytes.size(), max_pixels);
  const Status file = from_file.read(path, max_pixels);
  EXPECT_EQ(memory.message(), file.message()) << path;
  if (memory && file) {
    EXPECT_EQ(pixels(from_memory), pixels(from_file)) << path;
  }
  return file;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at]) << 24 | static_cast<unsigned char>(s[at + 1]) << 16 |
                                    static_cast<unsigned char>(s[at + 2]) << 8 | static_cast<unsigned char>(s[at + 3]));
}
void putBe(std::string& s, std::size_t at, std::uint32_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) s[at + k] = static_cast<char>(v >> (8 * (bytes - 1 - k)));
}
void putLe(std::string& s, std::size_t at, std::uint32_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) s[at + k] = static_cast<char>(v >> (8 * k));
}

bool oneLine(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return !s.empty();
}

TEST(PngSuite, EveryPixelMatchesAnIndependentDecoding) {
  const struct {
    const char* name;
    int channels;  // alpha only where the file has it
  } cases[] = {
      {"basn0g01", 3}, {"basn0g02", 3}, {"basn0g08", 3},  {"basn0g16", 3},  {"basn2c08", 3},  {"basn2c16", 3},
      {"basn3p01", 3}, {"basn3p04", 3}, {"basn3p08", 3},  {"basn4a08", 4},  {"basn4a16", 4},  {"basn6a08", 4},
      {"basn6a16", 4}, {"ibasn0g08", 3}, {"ibasn0g16", 3}, {"ibasn2c08", 3}, {"ibasn3p08", 3}, {"ibasn6a16", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p;
    const Status s = readBoth(kPngSuite + "/" + c.name + ".png", p);
    ASSERT_TRUE(s) << s.message();
    EXPECT_STREQ(p.format(), "png");
    EXPECT_EQ(p.channels(), c.channels);
    const std::string ref = bmptest::readFile(kPngSuite + "/ref/" + c.name + ".rgba");
    const std::size_t eol = ref.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(ref.substr(0, eol), std::to_string(p.width()) + " " + std::to_string(p.height()));
    ASSERT_EQ(ref.size() - eol - 1, static_cast<std::size_t>(p.width()) * p.height() * 4);
    std::vector<std::string> expected;
    const unsigned char* q = reinterpret_cast<const unsigned char*>(ref.data()) + eol + 1;
    for (int y = 0; y < p.height(); ++y) {
      for (int x = 0; x < p.width(); ++x, q += 4) {
        expected.push_back(std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(q[0]) + " " +
                           std::to_string(q[1]) + " " + std::to_string(q[2]) + " " + std::to_string(q[3]));
      }
    }
    EXPECT_EQ(pixels(p), expected);
  }
}

// The formula make_pictures.py writes its 6 x 4 pictures from.
constexpr int kW = 6, kH = 4;
litgrid::Rgba formula(int x, int y) {
  return {static_cast<std::uint8_t>((x * 40 + y * 7) % 256), static_cast<std::uint8_t>((y * 60) % 256),
          static_cast<std::uint8_t>((x * y * 9) % 256), 255};
}

std::vector<std::string> expectedPixels(litgrid::Rgba (*f)(int, int)) {
  std::vector<std::string> out;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const litgrid::Rgba c = f(x, y);
      out.push_back(std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(c.r) + " " +
                    std::to_string(c.g) + " " + std::to_string(c.b) + " " + std::to_string(c.a));
    }
  }
  return out;
}

litgrid::Rgba grayFormula(int x, int y) {
  const std::uint8_t v = formula(x, y).r;
  return {v, v, v, 255};
}
litgrid::Rgba bitsFormula(int x, int y) {
  const std::uint8_t v = (x + y) % 3 == 0 ? 0 : 255;  // 1 is black
  return {v, v, v, 255};
}
litgrid::Rgba firstFrame(int x, int y) {
  static const litgrid::Rgba palette[] = {{0, 0, 0, 255}, {255, 0, 0, 255}, {255, 255, 255, 255}, {0, 255, 0, 255}};
  return palette[(x + y) % 4];
}
// 5 bits widened to 8 by repeating the top bits: 0 gives 0, 31 gives 255.
std::uint8_t widen5(int v) { return static_cast<std::uint8_t>(v << 3 | v >> 2); }
litgrid::Rgba os2Formula(int x, int y) {
  return {widen5(std::min(31, x * 6 + y)), widen5(y * 8), widen5(31 - x * 5), 255};
}

TEST(Pictures, EachFormatGivesItsPixels) {
  const struct {
    const char* file;
    const char* format;
    litgrid::Rgba (*expected)(int, int);
  } cases[] = {
      {"rgb.ppm", "pnm", formula},         {"ascii.ppm", "pnm", formula},  {"gray.pgm", "pnm", grayFormula},
      {"bits.pbm", "pnm", bitsFormula},    {"rgb.tiff", "tiff", formula},  {"frames.gif", "gif", firstFrame},
      {"os2v1-16.bmp", "bmp", os2Formula}, {"os2v2-16.bmp", "bmp", os2Formula},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Picture p;
    const Status s = readBoth(kPictures + "/" + c.file, p);
    ASSERT_TRUE(s) << s.message();
    EXPECT_STREQ(p.format(), c.format);
    EXPECT_EQ(p.width(), kW);
    EXPECT_EQ(p.height(), kH);
    EXPECT_EQ(pixels(p), expectedPixels(c.expected));
  }
}

// Lossy: the two halves within a few steps of their colours, away from the
// edge between them, which chroma subsampling blurs over a few columns.
TEST(Pictures, JpegIsReadWithinItsLoss) {
  Picture p;
  const Status s = readBoth(kPictures + "/jpeg.jpg", p);
  ASSERT_TRUE(s) << s.message();
  EXPECT_STREQ(p.format(), "jpeg");
  ASSERT_EQ(p.width(), 16);
  ASSERT_EQ(p.height(), 16);
  constexpr int kTolerance = 12;
  for (int y = 0; y < 16; ++y) {
    for (int x : {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}) {
      const litgrid::Rgba c = p.pixel(x, y);
      const int want_gb = x < 8 ? 0 : 255;
      EXPECT_NEAR(c.r, 255, kTolerance) << x << "," << y;
      EXPECT_NEAR(c.g, want_gb, kTolerance) << x << "," << y;
      EXPECT_NEAR(c.b, want_gb, kTolerance) << x << "," << y;
      EXPECT_EQ(c.a, 255);
    }
  }
}

TEST(Pictures, TheContentTellsTheFormatNotTheName) {
  bmptest::ScratchDir dir;
  bmptest::writeFile(dir.file("x.bmp"), bmptest::readFile(kPngSuite + "/basn2c08.png"));
  bmptest::writeFile(dir.file("y.png"), bmptest::readFile(kPictures + "/rgb.tiff"));
  Picture p;
  ASSERT_TRUE(p.read(dir.file("x.bmp")));
  EXPECT_STREQ(p.format(), "png");
  ASSERT_TRUE(p.read(dir.file("y.png")));
  EXPECT_STREQ(p.format(), "tiff");
}

TEST(Pictures, OtherFormatsAreRefused) {
  const std::string cases[] = {
      "",
      "B",
      "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>",
      "<svg width=\"4\" height=\"4\"/>",
      std::string("\0\0\1\0\1\0\4\4\0\0\1\0\x20\0", 14),  // an icon directory
      "/* XPM */\nstatic char *x[] = {\"1 1 1 1\", \"a c #ff0000\", \"a\"};\n",
      "#define x_width 1\n#define x_height 1\nstatic char x_bits[] = {0x01};\n",
      std::string("\0\0\2\0\0\0\0\0\0\0\0\0\1\0\1\0\x18\0\0\0\xff", 21),  // a Targa picture
      "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\xff\0\0",
      "GIF88a",
  };
  bmptest::ScratchDir dir;
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    Picture p;
    const Status memory = p.readBytes(bytes.data(), bytes.size());
    EXPECT_EQ(memory.message(), kNotAPicture);
    bmptest::writeFile(dir.file("x.png"), bytes);
    const Status file = p.read(dir.file("x.png"));
    EXPECT_EQ(file.message(), kNotAPicture);
    EXPECT_TRUE(p.empty());
  }
}

// A picture cut short anywhere is a failure with the decoder's reason on one
// line, never a picture with rows missing or filled in. The TIFF file may
// lose its last 4 bytes, the offset of a next directory that it does not have.
TEST(Pictures, TruncatedPicturesFailWithTheDecodersReason) {
  const struct {
    std::string file;
    std::size_t spare;  // trailing bytes whose loss is harmless
  } files[] = {{kPngSuite + "/basn2c08.png", 0}, {kPngSuite + "/ibasn0g16.png", 0}, {kPictures + "/rgb.ppm", 0},
               {kPictures + "/gray.pgm", 0},     {kPictures + "/bits.pbm", 0},     {kPictures + "/rgb.tiff", 4},
               {kPictures + "/frames.gif", 0},   {kPictures + "/jpeg.jpg", 0},     {kPictures + "/os2v2-16.bmp", 0}};
  for (const auto& f : files) {
    const std::string bytes = bmptest::readFile(f.file);
    ASSERT_GT(bytes.size(), f.spare + 8) << f.file;
    for (std::size_t keep = 1; keep < bytes.size() - f.spare; ++keep) {
      SCOPED_TRACE(f.file + " cut to " + std::to_string(keep));
      Picture p;
      const Status s = p.readBytes(bytes.data(), keep);
      ASSERT_FALSE(s);
      const char* reason = std::strstr(f.file.c_str(), ".bmp") != nullptr ? "truncated" : "cannot decode: ";
      if (keep >= 8) {
        EXPECT_EQ(s.message().rfind(reason, 0), 0u) << s.message();
      }
      EXPECT_TRUE(oneLine(s.message())) << s.message();
      EXPECT_TRUE(p.empty());
    }
  }
}

// A PNG whose image data holds only part of its rows, in a complete zlib
// stream and with every chunk whole up to the end chunk: refused, not read
// with its last rows blank. Interlaced and not.
std::string chunk(const char* type, const std::string& body) {
  std::string c(4, '\0');
  putBe(c, 0, static_cast<std::uint32_t>(body.size()), 4);
  c += type;
  c += body;
  std::string crc(4, '\0');
  putBe(crc, 0, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), c.size() - 4)), 4);
  return c + crc;
}

TEST(Pictures, PngImageDataShortOfItsRowsIsRefused) {
  for (const char* name : {"basn2c08", "basn0g16", "ibasn0g16", "ibasn2c08"}) {
    SCOPED_TRACE(name);
    const std::string png = bmptest::readFile(kPngSuite + "/" + name + ".png");
    std::string head, idat;
    for (std::size_t pos = 8; pos + 8 <= png.size();) {
      const std::uint32_t length = be32(png, pos);
      const std::string type = png.substr(pos + 4, 4);
      if (type == "IDAT") {
        idat += png.substr(pos + 8, length);
      } else if (type != "IEND") {
        head += png.substr(pos, length + 12);
      }
      pos += length + 12;
    }
    std::string raw(1 << 20, '\0');
    uLongf raw_size = raw.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(&raw[0]), &raw_size, reinterpret_cast<const Bytef*>(idat.data()),
                         idat.size()), Z_OK);
    for (uLongf keep : {raw_size / 2, raw_size - 1, raw_size}) {
      std::string packed(compressBound(keep), '\0');
      uLongf packed_size = packed.size();
      ASSERT_EQ(compress(reinterpret_cast<Bytef*>(&packed[0]), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                         keep), Z_OK);
      const std::string file = png.substr(0, 8) + head + chunk("IDAT", packed.substr(0, packed_size)) + chunk("IEND", "");
      Picture p;
      const Status s = p.readBytes(file.data(), file.size());
      if (keep == raw_size) {
        EXPECT_TRUE(s) << s.message();  // the rebuilt file itself is sound
      } else {
        EXPECT_EQ(s.message(), "cannot decode: PNG data ends before its last row or its end chunk") << keep;
        EXPECT_TRUE(p.empty());
      }
    }
  }
}

// The bound holds at exactly its value in every format: a picture of that
// many pixels is read, one pixel more is refused.
TEST(Pictures, TheSizeBoundHoldsOnBothSidesOfTheLimit) {
  const std::string files[] = {kPngSuite + "/basn2c08.png", kPictures + "/rgb.ppm", kPictures + "/rgb.tiff",
                               kPictures + "/frames.gif",   kPictures + "/jpeg.jpg", kPictures + "/os2v1-16.bmp"};
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    Picture full;
    ASSERT_TRUE(full.read(file));
    const std::uint64_t w = static_cast<std::uint64_t>(full.width()), h = static_cast<std::uint64_t>(full.height());
    Picture p;
    const Status at = readBoth(file, p, w * h);
    EXPECT_TRUE(at) << at.message();
    const Status over = readBoth(file, p, w * h - 1);
    EXPECT_EQ(over.message(), "picture of " + std::to_string(w) + " x " + std::to_string(h) +
                                  " pixels is larger than the limit of " + std::to_string(w * h - 1) + " pixels");
    EXPECT_TRUE(p.empty());
  }
}

// Headers that claim more pixels than the bound, in every format: refused by
// size as soon as the decoder has read the size, before it allocates (the
// decoders would otherwise need gigabytes here).
TEST(Pictures, HugeClaimedSizesAreRefusedBeforeDecoding) {
  const std::string refusal = "picture of 16385 x 16385 pixels is larger than the limit of 268435456 pixels";
  std::vector<std::pair<std::string, std::string>> cases;  // name, bytes
  {
    std::string png = bmptest::readFile(kPngSuite + "/basn2c08.png");
    putBe(png, 16, 16385, 4);
    putBe(png, 20, 16385, 4);
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17));
    ASSERT_EQ(be32(png, 8), 13u);
    putBe(png, 29, crc, 4);
    cases.emplace_back("png", png);
  }
  {
    std::string gif = bmptest::readFile(kPictures + "/frames.gif");
    putLe(gif, 6, 16385, 2);
    putLe(gif, 8, 16385, 2);
    // Both frames' descriptors too: the first follows the palette, the loop
    // extension and the frame's control extension.
    for (std::size_t at = 0; (at = gif.find('\x2c', at)) != std::string::npos; ++at) {
      if (gif[at - 1] == '\0' && at + 10 < gif.size() && gif[at + 1] == 0 && gif[at + 2] == 0) {
        putLe(gif, at + 5, 16385, 2);
        putLe(gif, at + 7, 16385, 2);
      }
    }
    cases.emplace_back("gif", gif);
  }
  cases.emplace_back("pnm", std::string("P6\n16385 16385\n255\n") + std::string(64, '\x7f'));
  {
    std::string tiff = bmptest::readFile(kPictures + "/rgb.tiff");
    const std::size_t ifd = static_cast<unsigned char>(tiff[4]) | static_cast<unsigned char>(tiff[5]) << 8;
    putLe(tiff, ifd + 2 + 8, 16385, 2);        // width, the first entry
    putLe(tiff, ifd + 2 + 12 + 8, 16385, 2);   // height, the second
    cases.emplace_back("tiff", tiff);
  }
  {
    std::string jpeg = bmptest::readFile(kPictures + "/jpeg.jpg");
    const std::size_t sof = jpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    putBe(jpeg, sof + 5, 16385, 2);
    putBe(jpeg, sof + 7, 16385, 2);
    cases.emplace_back("jpeg", jpeg);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Picture p;
    const Status s = p.readBytes(c.second.data(), c.second.size());
    EXPECT_EQ(s.message(), refusal);
    EXPECT_TRUE(p.empty());
  }
}

TEST(Pictures, AFifoIsRefusedWithoutWaitingForAWriter) {
  bmptest::ScratchDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo.bmp").c_str(), 0600), 0);
  Picture p;
  const Status s = p.read(dir.file("fifo.bmp"));
  EXPECT_EQ(s.message(), "not a regular file");
}

}  // namespace
