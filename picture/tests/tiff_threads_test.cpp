// TIFF strips decoded on several threads: the cells, and the refusal of a
// damaged strip, are those of the decode on one thread.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "picture/picture.h"
#include "picture/tests/test_bmp.h"

namespace {

using litgrid::Status;

const std::string kPictures = PICTURES_DIR;
const unsigned kThreadCounts[] = {2, 3, 8};

// Every row as told, in order.
class Rows final : public litgrid::CellSink {
 public:
  explicit Rows(int stop_at = -1) : stop_at_(stop_at) {}
  Status begin(int w, int h) override {
    width = w;
    height = h;
    return Status();
  }
  Status cells(int y, const char* row) override {
    if (y != static_cast<int>(rows.size())) ordered = false;
    if (y == stop_at_) return Status::failure("enough rows");
    rows.emplace_back(row, static_cast<std::size_t>(width));
    return Status();
  }
  int width = 0, height = 0;
  std::vector<std::string> rows;
  bool ordered = true;

 private:
  int stop_at_;
};

Status readAt(const std::string& bytes, unsigned threads, Rows& rows) {
  return litgrid::readPictureCellsBytes(bytes.data(), bytes.size(), litgrid::LitRule(), rows,
                                        litgrid::kMaxWholePixels, threads);
}

// Lit (full red) where (x * 3 + y * 5) % 11 == 0, colours below full red
// elsewhere.
bool litAt(std::uint32_t x, std::uint32_t y) { return (x * 3 + y * 5) % 11 == 0; }

struct Strips {
  std::uint16_t compression;
  std::uint16_t predictor;
  std::uint32_t width, height, rows_per_strip;
  std::uint32_t tile_width = 0, tile_length = 0;  // tiles instead of strips when given
};

void pixel(std::uint32_t x, std::uint32_t y, unsigned char* p) {
  const bool lit = litAt(x, y);
  p[0] = lit ? 255 : static_cast<unsigned char>((x * 7 + y) % 255);
  p[1] = lit ? 0 : static_cast<unsigned char>(x ^ y);
  p[2] = lit ? 0 : static_cast<unsigned char>(y * 13);
}

// An RGB TIFF in strips (or tiles), written by libtiff; the offsets and
// byte counts of its strips (or tiles) in offsets and counts.
std::string stripTiff(const Strips& k, std::vector<std::uint64_t>& offsets, std::vector<std::uint64_t>& counts) {
  bmptest::ScratchDir dir;
  const std::string path = dir.file("strips.tiff");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) return "";
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, k.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, k.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, k.compression);
  if (k.predictor != 0) TIFFSetField(t, TIFFTAG_PREDICTOR, k.predictor);
  if (k.tile_width > 0) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, k.tile_width);
    TIFFSetField(t, TIFFTAG_TILELENGTH, k.tile_length);
    std::vector<unsigned char> tile(3 * k.tile_width * k.tile_length);
    for (std::uint32_t ty = 0; ty < k.height; ty += k.tile_length) {
      for (std::uint32_t tx = 0; tx < k.width; tx += k.tile_width) {
        for (std::uint32_t r = 0; r < k.tile_length; ++r)
          for (std::uint32_t c = 0; c < k.tile_width; ++c) pixel(tx + c, ty + r, &tile[3 * (r * k.tile_width + c)]);
        if (TIFFWriteEncodedTile(t, TIFFComputeTile(t, tx, ty, 0, 0), tile.data(),
                                 static_cast<tmsize_t>(tile.size())) < 0) {
          TIFFClose(t);
          return "";
        }
      }
    }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, k.rows_per_strip);
    std::vector<unsigned char> row(3 * k.width);
    for (std::uint32_t y = 0; y < k.height; ++y) {
      for (std::uint32_t x = 0; x < k.width; ++x) pixel(x, y, &row[3 * x]);
      if (TIFFWriteScanline(t, row.data(), y, 0) < 0) {
        TIFFClose(t);
        return "";
      }
    }
  }
  TIFFClose(t);
  t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return "";
  const tstrip_t n = TIFFIsTiled(t) ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  for (tstrip_t s = 0; s < n; ++s) {
    offsets.push_back(TIFFGetStrileOffset(t, s));
    counts.push_back(TIFFGetStrileByteCount(t, s));
  }
  TIFFClose(t);
  return bmptest::readFile(path);
}

const Strips kKinds[] = {
    {COMPRESSION_ADOBE_DEFLATE, 0, 301, 517, 7},   // a short last strip
    {COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 64, 100, 1},
    {COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, 1000, 96, 16},
    {COMPRESSION_NONE, 0, 50, 40, 3},
    {COMPRESSION_ADOBE_DEFLATE, 0, 200, 300, 0, 48, 16},  // partial tiles right and below
    {COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 64, 64, 0, 16, 16},
};

// Each kind read on 1, 2, 3 and 8 threads: the same rows in order, and
// those of the pattern written.
TEST(TiffOnThreads, StripsGiveTheCellsOfOneThread) {
  for (const Strips& k : kKinds) {
    SCOPED_TRACE(std::to_string(k.width) + " x " + std::to_string(k.height) + " in strips of " +
                 std::to_string(k.rows_per_strip) + " rows or tiles " + std::to_string(k.tile_width) + " wide");
    std::vector<std::uint64_t> offsets, counts;
    const std::string tiff = stripTiff(k, offsets, counts);
    ASSERT_FALSE(tiff.empty());
    Rows one;
    ASSERT_TRUE(readAt(tiff, 1, one));
    ASSERT_EQ(one.rows.size(), k.height);
    for (std::uint32_t y = 0; y < k.height; ++y) {
      std::string want(k.width, '0');
      for (std::uint32_t x = 0; x < k.width; ++x) want[x] = litAt(x, y) ? '1' : '0';
      ASSERT_EQ(one.rows[y], want) << "row " << y;
    }
    for (unsigned threads : kThreadCounts) {
      Rows many;
      ASSERT_TRUE(readAt(tiff, threads, many)) << threads << " threads";
      EXPECT_TRUE(many.ordered);
      EXPECT_EQ(many.width, one.width);
      EXPECT_EQ(many.height, one.height);
      EXPECT_EQ(many.rows, one.rows) << threads << " threads";
    }
  }
}

// The TIFF files of the corpus (strips, tiles, pages, 16-bit): the same
// rows on several threads as on one.
TEST(TiffOnThreads, CorpusGivesTheCellsOfOneThread) {
  for (const char* name : {"/rgb.tiff", "/kinds/strips.tiff", "/kinds/tiles.tiff", "/kinds/pages.tiff",
                           "/kinds/grey16.tiff"}) {
    SCOPED_TRACE(name);
    const std::string tiff = bmptest::readFile(kPictures + name);
    Rows one;
    ASSERT_TRUE(readAt(tiff, 1, one));
    for (unsigned threads : kThreadCounts) {
      Rows many;
      ASSERT_TRUE(readAt(tiff, threads, many)) << threads << " threads";
      EXPECT_EQ(many.rows, one.rows) << threads << " threads";
    }
  }
}

// The strip or tile in the middle of a file of kind k damaged three ways,
// each read on one thread and on several.
void damagedInTheMiddle(const Strips& k) {
  std::vector<std::uint64_t> offsets, counts;
  const std::string tiff = stripTiff(k, offsets, counts);
  ASSERT_FALSE(tiff.empty());
  ASSERT_GT(offsets.size(), 40u);
  const std::size_t middle = offsets.size() / 2;
  std::string garbled = tiff;
  for (std::size_t i = 0; i < 16; ++i) garbled[offsets[middle] + i] = '\xff';
  // The entries of the strip offsets and byte counts, in the file's own
  // words: patched where their arrays lie.
  auto patched = [&](std::uint32_t tag, std::uint32_t value) {
    std::string bad = tiff;
    auto le = [&](std::size_t at, int n) {
      std::uint32_t v = 0;
      for (int b = n; b-- > 0;) v = v << 8 | static_cast<unsigned char>(bad[at + b]);
      return v;
    };
    const std::uint32_t ifd = le(4, 4);
    const std::uint32_t entries = le(ifd, 2);
    for (std::uint32_t e = 0; e < entries; ++e) {
      const std::size_t at = ifd + 2 + 12 * e;
      if (le(at, 2) != tag) continue;
      const std::size_t word = le(at + 2, 2) == 3 ? 2 : 4;
      const std::size_t item = le(at + 8, 4) + word * middle;
      for (std::size_t b = 0; b < word; ++b) bad[item + b] = static_cast<char>(value >> (8 * b));
    }
    return bad;
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"data garbled", garbled},
      {"count cut", patched(k.tile_width > 0 ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS,
                            static_cast<std::uint32_t>(counts[middle] / 3))},
      {"offset past the end", patched(k.tile_width > 0 ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS,
                                      static_cast<std::uint32_t>(tiff.size() + 100))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.bytes, tiff);
    Rows one;
    const Status serial = readAt(c.bytes, 1, one);
    ASSERT_FALSE(serial);
    EXPECT_EQ(serial.message().rfind("cannot decode: ", 0), 0u) << serial.message();
    for (unsigned threads : kThreadCounts) {
      Rows many;
      EXPECT_EQ(readAt(c.bytes, threads, many).message(), serial.message()) << threads << " threads";
    }
  }
}

// A strip or tile in the middle damaged (its data garbled, its count cut,
// its offset past the end): refused on every count of threads with the
// message of one thread.
TEST(TiffOnThreads, DamagedStripIsRefusedAsOnOneThread) {
  for (const Strips& k : {kKinds[0], kKinds[4]}) {
    SCOPED_TRACE(k.tile_width > 0 ? "tiles" : "strips");
    damagedInTheMiddle(k);
  }
}

// A sink that stops partway stops the strips on every count of threads,
// its failure the outcome.
TEST(TiffOnThreads, SinkStoppingPartwayStopsTheStrips) {
  std::vector<std::uint64_t> offsets, counts;
  const std::string tiff = stripTiff(kKinds[0], offsets, counts);
  ASSERT_FALSE(tiff.empty());
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    Rows rows(200);
    EXPECT_EQ(readAt(tiff, threads, rows).message(), "enough rows") << threads << " threads";
    EXPECT_EQ(rows.rows.size(), 200u);
  }
}

}  // namespace
