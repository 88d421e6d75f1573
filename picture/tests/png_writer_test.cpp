#include "picture/png_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "picture/picture.h"
#include "picture/tests/test_bmp.h"

namespace {

// Written, then read back by the picture reader: every pixel the same, for
// widths whose rows need padding and for rows further apart than their pixels.
TEST(PngWriter, WritesWhatIsReadBack) {
  bmptest::ScratchDir dir;
  for (int width : {1, 3, 17}) {
    for (int height : {1, 5}) {
      const std::size_t stride = static_cast<std::size_t>(width) * 3 + 5;
      std::vector<std::uint8_t> rgb(stride * height, 0xee);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          std::uint8_t* p = &rgb[y * stride + x * 3];
          p[0] = static_cast<std::uint8_t>(x * 13 + y);
          p[1] = static_cast<std::uint8_t>(255 - x);
          p[2] = static_cast<std::uint8_t>(y * 50);
        }
      }
      const std::string path = dir.file("p" + std::to_string(width) + "x" + std::to_string(height) + ".png");
      litgrid::AtomicFile out(path);
      ASSERT_TRUE(out.open()) << out.error();
      const litgrid::Status s = litgrid::writePng(out, width, height, rgb.data(), stride);
      ASSERT_TRUE(s) << s.message();
      ASSERT_TRUE(out.commit()) << out.error();
      litgrid::Picture back;
      const litgrid::Status read = back.read(path);
      ASSERT_TRUE(read) << read.message();
      EXPECT_STREQ(back.format(), "png");
      ASSERT_EQ(back.width(), width);
      ASSERT_EQ(back.height(), height);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const std::uint8_t* p = &rgb[y * stride + x * 3];
          const litgrid::Rgba c = back.pixel(x, y);
          EXPECT_EQ(std::vector<int>({c.r, c.g, c.b, c.a}), std::vector<int>({p[0], p[1], p[2], 255}))
              << width << "x" << height << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(PngWriter, RefusesSizesItCannotWrite) {
  bmptest::ScratchDir dir;
  litgrid::AtomicFile out(dir.file("p.png"));
  ASSERT_TRUE(out.open());
  const std::uint8_t rgb[3] = {1, 2, 3};
  EXPECT_FALSE(litgrid::writePng(out, 0, 1, rgb, 3));
  EXPECT_FALSE(litgrid::writePng(out, 1, 0, rgb, 3));
  EXPECT_FALSE(litgrid::writePng(out, 2, 1, rgb, 3));  // rows shorter than their pixels
}

// A write the shared writer refuses is a failure in its words, and the
// target never appears.
TEST(PngWriter, AWriteFailureIsReported) {
  bmptest::ScratchDir dir;
  const std::string path = dir.file("p.png");
  litgrid::AtomicFile out(path);
  ASSERT_TRUE(out.open());
  // Larger than the shared writer's buffer, so the writes reach the file.
  const int width = 1500, height = 1500;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * 3 * height);
  std::uint32_t seed = 1;
  for (auto& v : rgb) v = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  ASSERT_EQ(std::system(("rm -rf '" + dir.file("") + "'").c_str()), 0);
  const litgrid::Status s = litgrid::writePng(out, width, height, rgb.data(), static_cast<std::size_t>(width) * 3);
  const bool committed = s && out.commit();
  EXPECT_FALSE(committed);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
