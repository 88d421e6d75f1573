#include "bmpgrid/band_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/atomic_file_testing.h"
#include "picture/tests/test_bmp.h"

namespace {

// Syncing each of the many small grids here would only slow the tests down.
int noSync(int) { return 0; }
ssize_t diskFull(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}

class BandWriterTest : public ::testing::Test {
 protected:
  BandWriterTest() : saved_(litgrid::atomicFileCalls()) { litgrid::atomicFileCalls().fsync = noSync; }
  ~BandWriterTest() override { litgrid::atomicFileCalls() = saved_; }

  litgrid::AtomicFileCalls saved_;
  bmptest::ScratchDir dir_;
};

// Pixels in rows of stride bytes, the stride padded past the last pixel as a
// decoder pads it; channels of 255, 254 and 0, so that every rule meets lit
// and unlit pixels.
struct Pixels {
  Pixels(int width, int height, int channels, std::uint32_t seed) {
    rows.width = width;
    rows.height = height;
    rows.channels = channels;
    rows.stride = static_cast<std::size_t>(width) * channels + 3;
    bytes.resize(rows.stride * static_cast<std::size_t>(height) + 1);
    for (auto& b : bytes) {
      seed = seed * 1103515245u + 12345u;
      const std::uint8_t values[] = {255, 254, 0, 255};
      b = values[(seed >> 16) % 4];
    }
    rows.pixels = bytes.data();
  }
  std::vector<std::uint8_t> bytes;
  litgrid::DecodedRows rows;
};

// The grid, written out plainly from the rule's per-pixel test.
std::string plainGrid(const litgrid::DecodedRows& r, const litgrid::LitRule& rule) {
  std::string s = std::to_string(r.width) + "\n" + std::to_string(r.height) + "\n";
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      const std::uint8_t* p = r.row(y) + static_cast<std::size_t>(x) * r.channels;
      s += rule.lit(p[0], p[1], p[2], r.channels == 4 ? p[3] : 255) ? '1' : '0';
    }
    s += '\n';
  }
  return s;
}

enum class Delivery { kAllAtOnce, kRowByRow, kUnevenSteps, kOnlyAtFinish };

// Every thread count gives the plain grid, with bands of one row up to bands
// of many, whichever way the rows arrive.
TEST_F(BandWriterTest, EveryThreadCountGivesThePlainGrid) {
  const struct {
    int width, height, channels;
  } pictures[] = {{1, 1, 3}, {1, 37, 3}, {41, 1, 4}, {17, 23, 3}, {33, 9, 4}, {0, 0, 3}};
  litgrid::LitRule gray_rule;
  ASSERT_TRUE(litgrid::LitRule::parse("gray<200,alpha>0", gray_rule));
  const litgrid::LitRule rules[] = {litgrid::LitRule(), gray_rule};
  const std::size_t band_bytes[] = {1, 7, 64, litgrid::BandWriter::kBandBytes};
  const Delivery deliveries[] = {Delivery::kAllAtOnce, Delivery::kRowByRow, Delivery::kUnevenSteps,
                                 Delivery::kOnlyAtFinish};
  std::uint32_t seed = 7;
  for (const auto& p : pictures) {
    const Pixels pixels(p.width, p.height, p.channels, seed++);
    for (const litgrid::LitRule& rule : rules) {
      const std::string expected = plainGrid(pixels.rows, rule);
      for (std::size_t band : band_bytes) {
        for (int threads : {1, 2, 3, 7, 16}) {
          for (Delivery delivery : deliveries) {
            const std::string name = std::to_string(p.width) + "x" + std::to_string(p.height) + " rule " +
                                     rule.toString() + " band " + std::to_string(band) + " threads " +
                                     std::to_string(threads) + " delivery " +
                                     std::to_string(static_cast<int>(delivery));
            litgrid::AtomicFile out(dir_.file("g.txt"));
            ASSERT_TRUE(out.open()) << name;
            litgrid::BandWriter bands(rule, out, threads, band);
            ASSERT_TRUE(bands.start(pixels.rows)) << name;
            if (delivery == Delivery::kAllAtOnce) bands.rowsReady(p.height);
            if (delivery == Delivery::kRowByRow) {
              for (int y = 1; y <= p.height; ++y) bands.rowsReady(y);
            }
            if (delivery == Delivery::kUnevenSteps) {
              for (int y = 0, step = 1; y < p.height; step = step % 5 + 2) {
                y = std::min(p.height, y + step);
                bands.rowsReady(y);
              }
            }
            ASSERT_TRUE(bands.finish(true)) << name;
            ASSERT_TRUE(out.commit()) << name;
            ASSERT_EQ(bmptest::readFile(dir_.file("g.txt")), expected) << name;
          }
        }
      }
    }
  }
}

// Abandoned midway, with workers waiting for rows or for their turn, the
// bands stop and report that the grid is not whole.
TEST_F(BandWriterTest, AbandonedGridStopsAndFails) {
  const Pixels pixels(9, 40, 3, 3);
  for (int threads : {1, 2, 7}) {
    for (int ready : {0, 1, 20, 39}) {
      litgrid::AtomicFile out(dir_.file("g.txt"));
      ASSERT_TRUE(out.open());
      litgrid::BandWriter bands(litgrid::LitRule(), out, threads, 20);
      ASSERT_TRUE(bands.start(pixels.rows));
      bands.rowsReady(ready);
      EXPECT_FALSE(bands.finish(false)) << threads << " threads, " << ready << " rows";
    }
    // Dropped without finish(): the destructor stops the workers.
    litgrid::AtomicFile out(dir_.file("g.txt"));
    ASSERT_TRUE(out.open());
    litgrid::BandWriter bands(litgrid::LitRule(), out, threads, 20);
    ASSERT_TRUE(bands.start(pixels.rows));
    bands.rowsReady(10);
  }
}

// A write the disk refuses fails the grid at every thread count, and no
// worker waits for ever for a turn that will not come.
TEST_F(BandWriterTest, FailedWriteFailsTheGrid) {
  // More than the writer's buffer, so that a band reaches the disk at once.
  const Pixels pixels(1000, 1100, 3, 5);
  for (int threads : {1, 2, 7}) {
    litgrid::AtomicFile out(dir_.file("g.txt"));
    ASSERT_TRUE(out.open());
    litgrid::atomicFileCalls().write = diskFull;
    litgrid::BandWriter bands(litgrid::LitRule(), out, threads);
    ASSERT_TRUE(bands.start(pixels.rows));
    EXPECT_FALSE(bands.finish(true)) << threads << " threads";
    litgrid::atomicFileCalls().write = saved_.write;
    EXPECT_FALSE(out.commit());
    EXPECT_NE(out.error().find("No space left"), std::string::npos) << out.error();
  }
}

}  // namespace
