// Baseline JPEG with restart intervals decoded in bands on several threads:
// the pixels, the cells, and the refusal of damaged data, are those of the
// decode on one thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "picture/decoder.h"
#include "picture/picture.h"
#include "picture/source.h"
#include "picture/tests/test_jpeg.h"

namespace {

using litgrid::Status;

const unsigned kThreadCounts[] = {2, 3, 8};

struct Kind {
  const char* name;
  int width, height;
  int components;      // 1 grey, 3 YCbCr, 4 CMYK
  int h, v;            // the first component's sampling factors (the others 1 x 1)
  int restart_rows;    // restart intervals of this many MCU rows, or
  int restart_mcus;    // of this many MCUs
  bool progressive = false;
};

// Colours that change fast down and across (so that chroma upsampled across
// a band's edge shows), with noise.
void pixel(int x, int y, int components, unsigned char* p) {
  const unsigned noise = (static_cast<unsigned>(x) * 2654435761u ^ static_cast<unsigned>(y) * 40503u) >> 27;
  p[0] = static_cast<unsigned char>((x * 5 + y * 3) % 256 ^ noise);
  if (components == 1) return;
  p[1] = static_cast<unsigned char>(y * 37 + (x >> 3) * 11);
  p[2] = static_cast<unsigned char>((y & 8) != 0 ? 240 - x % 64 : 20 + (x * y) % 97);
  if (components == 4) p[3] = static_cast<unsigned char>(255 - (x + 2 * y) % 200);
}

// The kind written by libjpeg, quality 90.
std::string writeJpeg(const Kind& k) {
  return jpegtest::writeJpeg(
      k.width, k.height, k.components, [&](int x, int y, unsigned char* p) { pixel(x, y, k.components, p); },
      [&](jpeg_compress_struct& c) {
        jpeg_set_quality(&c, 90, TRUE);
        if (k.components == 3) {
          c.comp_info[0].h_samp_factor = k.h;
          c.comp_info[0].v_samp_factor = k.v;
          for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
        }
        c.restart_in_rows = k.restart_rows;
        c.restart_interval = static_cast<unsigned>(k.restart_mcus);
        if (k.progressive) jpeg_simple_progression(&c);
      });
}

// Every pixel as decoded, rows in order.
class Pixels final : public litgrid::PixelSink {
 public:
  explicit Pixels(int stop_at = -1) : stop_at_(stop_at) {}
  Status admit(std::uint64_t, std::uint64_t, bool) override { return Status(); }
  Status start(const litgrid::PictureShape& shape) override {
    row_bytes_ = static_cast<std::size_t>(shape.width) * shape.channels;
    ++starts;
    return Status();
  }
  Status row(const std::uint8_t* p) override {
    if (rows == stop_at_) return Status::failure("enough rows");
    bytes.append(reinterpret_cast<const char*>(p), row_bytes_);
    ++rows;
    return Status();
  }
  Status put(int, int, int, int, const std::uint8_t*) override { return Status::failure("pixels out of order"); }
  std::string bytes;
  int rows = 0, starts = 0;

 private:
  int stop_at_;
  std::size_t row_bytes_ = 0;
};

Status decodeAt(const std::string& jpeg, unsigned threads, Pixels& pixels) {
  const litgrid::MemorySource in(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  return litgrid::decodePicture(in, pixels, threads);
}

litgrid::JpegBands planAt(const std::string& jpeg, unsigned threads) {
  const litgrid::MemorySource in(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  return litgrid::planJpegBands(in, threads);
}

// The cells under a rule of the picture's own level, row by row.
class Cells final : public litgrid::CellSink {
 public:
  Status begin(int w, int) override {
    width_ = static_cast<std::size_t>(w);
    return Status();
  }
  Status cells(int, const char* row) override {
    text.append(row, width_).push_back('\n');
    return Status();
  }
  std::string text;

 private:
  std::size_t width_ = 0;
};

Status cellsAt(const std::string& jpeg, unsigned threads, std::string& text) {
  litgrid::LitRule rule;
  if (!litgrid::LitRule::parse("gray>otsu", rule)) return Status::failure("rule");
  Cells cells;
  const Status s = litgrid::readPictureCellsBytes(jpeg.data(), jpeg.size(), rule, cells, litgrid::kMaxWholePixels,
                                                  threads);
  text = cells.text;
  return s;
}

const Kind kBanded[] = {
    {"4:2:0, an interval a row, a short last band", 301, 517, 3, 2, 2, 1, 0},
    {"4:2:0, an interval every two rows", 203, 300, 3, 2, 2, 2, 0},
    {"4:2:0, intervals of 5 MCUs, 19 a row", 301, 517, 3, 2, 2, 0, 5},
    {"4:2:2", 250, 333, 3, 2, 1, 1, 0},
    {"4:4:0", 250, 333, 3, 1, 2, 1, 0},
    {"4:4:4", 250, 333, 3, 1, 1, 1, 0},
    {"4:4:4, intervals of 3 MCUs, 32 a row", 250, 333, 3, 1, 1, 0, 3},
    {"grey", 250, 333, 1, 1, 1, 1, 0},
    {"grey, intervals of 10 MCUs, 25 a row", 197, 301, 1, 1, 1, 0, 10},
    {"CMYK", 120, 200, 4, 1, 1, 1, 0},
};

// Each kind decoded on 1, 2, 3 and 8 threads: the same pixels and cells,
// the bands planned covering the picture.
TEST(JpegOnThreads, BandsGiveThePixelsOfOneThread) {
  for (const Kind& k : kBanded) {
    SCOPED_TRACE(k.name);
    const std::string jpeg = writeJpeg(k);
    Pixels one;
    ASSERT_TRUE(decodeAt(jpeg, 1, one));
    ASSERT_EQ(one.rows, k.height);
    std::string cells_one;
    ASSERT_TRUE(cellsAt(jpeg, 1, cells_one));
    for (unsigned threads : kThreadCounts) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const litgrid::JpegBands plan = planAt(jpeg, threads);
      EXPECT_GT(plan.bands, 1u);
      EXPECT_GT(plan.readers, 1u);
      EXPECT_LE(plan.readers, threads);
      EXPECT_GE(plan.bands * static_cast<std::size_t>(plan.band_rows), static_cast<std::size_t>(k.height));
      EXPECT_LT((plan.bands - 1) * static_cast<std::size_t>(plan.band_rows), static_cast<std::size_t>(k.height));
      Pixels many;
      ASSERT_TRUE(decodeAt(jpeg, threads, many));
      EXPECT_EQ(many.starts, 1);
      EXPECT_EQ(many.rows, one.rows);
      EXPECT_TRUE(many.bytes == one.bytes);
      std::string cells_many;
      ASSERT_TRUE(cellsAt(jpeg, threads, cells_many));
      EXPECT_EQ(cells_many, cells_one);
    }
  }
}

// Files kept on one thread, and how far the threads go: no more readers
// than bands or threads, and their memory within the bound.
TEST(JpegOnThreads, PlansKeepToTheBandsAndTheBound) {
  const struct {
    Kind kind;
    bool banded;
  } cases[] = {
      {{"no restart intervals", 301, 517, 3, 2, 2, 0, 0}, false},
      {{"progressive", 301, 517, 3, 2, 2, 1, 0, true}, false},
      {{"intervals that start no row but the first", 301, 40, 3, 2, 2, 0, 19 * 3}, false},
      {{"one MCU row", 301, 16, 3, 2, 2, 1, 0}, false},
      {{"4:2:0", 301, 517, 3, 2, 2, 1, 0}, true},
      {{"wide and short", 4000, 64, 3, 1, 1, 1, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.name);
    const std::string jpeg = writeJpeg(c.kind);
    EXPECT_EQ(planAt(jpeg, 1).bands, 0u);
    for (unsigned threads : {2u, 8u, 1000u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const litgrid::JpegBands plan = planAt(jpeg, threads);
      EXPECT_EQ(plan.bands > 0, c.banded);
      if (plan.bands == 0) continue;
      EXPECT_LE(plan.readers, std::min<std::size_t>(threads, plan.bands));
      EXPECT_LE(plan.readers * plan.reader_bytes, litgrid::kBandBytes);
    }
  }
}

// The offsets of the markers after the scan's header (of their first 0xFF):
// restart markers in turn, then the end marker.
std::vector<std::size_t> scanMarkers(const std::string& jpeg) {
  const std::size_t sos = jpeg.find("\xff\xda");
  std::size_t at = sos + 2 + (static_cast<unsigned char>(jpeg[sos + 2]) << 8 | static_cast<unsigned char>(jpeg[sos + 3]));
  std::vector<std::size_t> markers;
  for (; at + 1 < jpeg.size(); ++at) {
    if (jpeg[at] != '\xff') continue;
    std::size_t c = at + 1;
    while (c < jpeg.size() && jpeg[c] == '\xff') ++c;
    if (c < jpeg.size() && jpeg[c] != '\0') markers.push_back(at);
    at = c;
  }
  return markers;
}

// A file damaged in the entropy-coded data or its markers, and cut short:
// refused on every count of threads with the message of one thread.
TEST(JpegOnThreads, DamageIsRefusedAsOnOneThread) {
  for (const Kind& k : {kBanded[0], kBanded[5]}) {
    SCOPED_TRACE(k.name);
    const std::string jpeg = writeJpeg(k);
    const std::vector<std::size_t> markers = scanMarkers(jpeg);
    ASSERT_GT(markers.size(), 20u);
    ASSERT_EQ(markers.back(), jpeg.size() - 2);  // the end marker
    // An interval a row: marker r - 1 starts MCU row r. The first band's
    // end on 3 threads, where the next band's data starts.
    const std::size_t edge = static_cast<std::size_t>(planAt(jpeg, 3).band_rows) / (k.v * 8) - 1;
    ASSERT_LT(edge + 1, markers.size() - 1);
    const std::size_t middle = markers.size() / 2;
    // Garbled from `at` up to the marker at `to`, so that the interval
    // cannot come out at its marker as it should (a few bytes garbled
    // often do).
    auto garbled = [&](std::size_t at, std::size_t to) {
      std::string bad = jpeg;
      for (std::size_t i = at; i < to; ++i) bad[i] = '\x11';
      return bad;
    };
    std::string renumbered = jpeg;
    renumbered[markers[middle] + 1] = static_cast<char>(0xD0 + (renumbered[markers[middle] + 1] - 0xD0 + 3) % 8);
    const struct {
      const char* what;
      std::string bytes;
      bool banded;  // the damage is found by the bands, not before them
    } cases[] = {
        {"garbled mid-interval", garbled((markers[middle] + markers[middle + 1]) / 2, markers[middle + 1]), true},
        {"garbled in the first row of a band", garbled(markers[edge] + 4, markers[edge + 1]), true},
        {"garbled in the last row of a band", garbled(markers[edge] - 8, markers[edge]), true},
        {"a restart marker out of turn", renumbered, false},
        {"a restart marker gone", jpeg.substr(0, markers[middle]) + jpeg.substr(markers[middle] + 2), false},
        {"cut mid-scan", jpeg.substr(0, markers[middle] + 10), false},
        {"cut before the end marker", jpeg.substr(0, markers.back()), false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(planAt(c.bytes, 3).bands > 0, c.banded);
      Pixels one;
      const Status serial = decodeAt(c.bytes, 1, one);
      ASSERT_FALSE(serial);
      EXPECT_EQ(serial.message().rfind("cannot decode: ", 0), 0u) << serial.message();
      for (unsigned threads : kThreadCounts) {
        Pixels many;
        EXPECT_EQ(decodeAt(c.bytes, threads, many).message(), serial.message()) << threads << " threads";
      }
    }
  }
}

// Bytes put before each marker of the scan in turn: libjpeg tells them
// at once, later (at the next marker it looks for, with those skipped
// there) or never, by what its decoder had read ahead; on every count of
// threads the outcome is that of one thread, the same message or the same
// pixels.
TEST(JpegOnThreads, BytesBeforeEachMarkerAsOnOneThread) {
  for (const Kind& k : {kBanded[0], kBanded[2], kBanded[5]}) {
    SCOPED_TRACE(k.name);
    const std::string jpeg = writeJpeg(k);
    const std::vector<std::size_t> markers = scanMarkers(jpeg);
    int refused = 0, taken = 0;
    for (std::size_t m = 0; m < markers.size(); ++m) {
      for (std::size_t n : {1, 5}) {
        SCOPED_TRACE(std::to_string(n) + " bytes before marker " + std::to_string(m));
        const std::string bytes = jpeg.substr(0, markers[m]) + std::string(n, '\x21') + jpeg.substr(markers[m]);
        ASSERT_GT(planAt(bytes, 3).bands, 0u);
        Pixels one;
        const Status serial = decodeAt(bytes, 1, one);
        ++(serial ? taken : refused);
        for (unsigned threads : kThreadCounts) {
          Pixels many;
          const Status s = decodeAt(bytes, threads, many);
          EXPECT_EQ(s.message(), serial.message()) << threads << " threads";
          if (serial && s) {
            EXPECT_TRUE(many.bytes == one.bytes) << threads << " threads";
          }
        }
      }
    }
    // Both outcomes come up.
    EXPECT_GT(refused, 0);
    EXPECT_GT(taken, 0);
  }
}

// A code no Huffman table has (sixteen bits of 1, from stuffed 0xFF bytes)
// put in the data near where the decoder's input is read in parts (every
// 64 KiB) and between: libjpeg-turbo decodes an MCU by a faster route
// unless its buffer is nearly spent, and only the slower one tells such a
// code at once, so the bands read the data in the same parts. On every
// count of threads the message is that of one thread.
TEST(JpegOnThreads, BadCodeNearTheInputsEndsAsOnOneThread) {
  const Kind k = {"4:2:0, 800 x 480", 800, 480, 3, 2, 2, 1, 0};
  const std::string jpeg = writeJpeg(k);
  ASSERT_GT(jpeg.size(), 3u * 65536);
  for (std::size_t part = 65536; part + 4096 < jpeg.size(); part += 65536) {
    for (std::size_t before : {30000, 3500, 3000, 1500, 600, 100}) {
      std::size_t at = part - before;
      // Six bytes that hold no 0xFF, after a byte that is not one.
      while (jpeg.substr(at - 1, 7).find('\xff') != std::string::npos) ++at;
      SCOPED_TRACE(std::to_string(at));
      std::string bytes = jpeg;
      bytes.replace(at, 6, "\xff\x00\xff\x00\xff\x00", 6);
      ASSERT_GT(planAt(bytes, 3).bands, 0u);
      Pixels one;
      const Status serial = decodeAt(bytes, 1, one);
      EXPECT_FALSE(serial);
      for (unsigned threads : kThreadCounts) {
        Pixels many;
        EXPECT_EQ(decodeAt(bytes, threads, many).message(), serial.message()) << threads << " threads";
      }
    }
  }
}

// A sink that stops partway stops the bands on every count of threads, its
// failure the outcome, the rows before it given in order.
TEST(JpegOnThreads, SinkStoppingPartwayStopsTheBands) {
  const std::string jpeg = writeJpeg(kBanded[0]);
  Pixels one;
  ASSERT_TRUE(decodeAt(jpeg, 1, one));
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    Pixels rows(200);
    EXPECT_EQ(decodeAt(jpeg, threads, rows).message(), "enough rows") << threads << " threads";
    EXPECT_EQ(rows.rows, 200);
    EXPECT_TRUE(rows.bytes == one.bytes.substr(0, rows.bytes.size()));
  }
}

}  // namespace
