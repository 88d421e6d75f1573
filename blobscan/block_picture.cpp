/*
 * Paints a grid of block labels as RGB bytes. pictureSize() picks how many cells one pixel side
 * covers; renderBlockPicture() checks the records against that numbering, then fills the picture
 * one pixel row at a time through a single row of labels. Box outlines and centroid crosses are
 * drawn over the finished pixels through Canvas, which writes into the caller's own vector. The
 * order matters: the record check allows blocks to be indexed by label, and later drawing covers
 * earlier drawing.
 */
#include "blobscan/block_picture.h"

#include <algorithm>
#include <new>
#include <string>

#include "blobscan/block_colours.h"
#include "blobscan/centroid.h"

namespace litgrid {

namespace {

constexpr int kCrossArm = 2;  // pixels on each side of the centre
// Luma (per mille weights) at which a block colour counts as light.
constexpr int kLightLuma = 128;

// Clipped drawing on a borrowed vector, which must outlive the canvas and keep 3 * w * h bytes.
class Canvas {
 public:
  Canvas(std::vector<std::uint8_t>& rgb, std::int64_t w, std::int64_t h)
      : rgb_(rgb), w_(w), h_(h) {}
  void set(std::int64_t x, std::int64_t y, Rgb c) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    std::uint8_t* p = rgb_.data() + 3 * static_cast<std::size_t>(y * w_ + x);
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
  // Both ends are inclusive. They are clamped before the loop, so a span reaching far outside
  // costs no extra steps.
  void row(std::int64_t y, std::int64_t x0, std::int64_t x1, Rgb c) {
    if (y < 0 || y >= h_) return;
    for (std::int64_t x = std::max<std::int64_t>(x0, 0); x <= std::min(x1, w_ - 1); ++x)
      set(x, y, c);
  }
  void column(std::int64_t x, std::int64_t y0, std::int64_t y1, Rgb c) {
    if (x < 0 || x >= w_) return;
    for (std::int64_t y = std::max<std::int64_t>(y0, 0); y <= std::min(y1, h_ - 1); ++y)
      set(x, y, c);
  }

 private:
  std::vector<std::uint8_t>& rgb_;
  std::int64_t w_, h_;
};

Rgb colourOf(const BlockStats& s) { return {s.r, s.g, s.b}; }

Rgb crossColour(Rgb c) {
  // The weights add up to 1000, so luma stays within 0..255. Pure green gives 587 * 255 / 1000 =
  // 149 and a black cross; pure red gives 76 and a white one.
  const int luma = (299 * c.r + 587 * c.g + 114 * c.b) / 1000;
  return luma >= kLightLuma ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
}

// Rounds up for a >= 0 and b > 0. Adding the remainder test instead of b - 1 to a keeps large
// values from overflowing.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0); }

}  // namespace

PictureSize pictureSize(std::int64_t width, std::int64_t height, std::int64_t max_side) {
  PictureSize size;
  if (width <= 0 || height <= 0) return size;
  if (max_side <= 0) max_side = kDefaultMaxSide;
  // A 40000 x 10000 grid with max_side 16384 gets scale 3 and a picture of 13334 x 3334.
  size.scale = std::max<std::int64_t>(1, ceilDiv(std::max(width, height), max_side));
  size.width = ceilDiv(width, size.scale);
  size.height = ceilDiv(height, size.scale);
  return size;
}

Status renderBlockPicture(const std::uint32_t* labels, std::int64_t width, std::int64_t height,
                          const BlockStats* blocks, std::size_t count,
                          const PictureOptions& options, std::vector<std::uint8_t>& rgb,
                          PictureSize& size) {
  rgb.clear();
  size = PictureSize();
  if (options.max_side < 0)
    return Status::failure("picture size " + std::to_string(options.max_side) + " is below 0");
  // Checked before any pixel is made, so that blocks[id - 1] below is the record of label id.
  for (std::size_t k = 0; k < count; ++k)
    if (blocks[k].id != static_cast<std::int64_t>(k) + 1)
      return Status::failure("record " + std::to_string(k) + " has id " +
                             std::to_string(blocks[k].id) + ", expected " + std::to_string(k + 1));
  const PictureSize sz = pictureSize(width, height, options.max_side);
  if (sz.width == 0) return Status();
  const std::size_t pixels =
      static_cast<std::size_t>(sz.width) * static_cast<std::size_t>(sz.height);
  // The product above may already have wrapped; the division tests the sides without multiplying,
  // and pixels is trusted only once it passes.
  if (static_cast<std::size_t>(sz.width) > SIZE_MAX / static_cast<std::size_t>(sz.height) ||
      pixels > SIZE_MAX / 3)
    return Status::failure("the picture is too large for memory");
  try {
    rgb.resize(3 * pixels);
    std::vector<std::uint32_t> band(static_cast<std::size_t>(sz.width));
    const std::size_t w = static_cast<std::size_t>(width);
    const std::int64_t s = sz.scale;
    for (std::int64_t py = 0; py < sz.height; ++py) {
      // The label each pixel of this row shows.
      const std::int64_t y0 = py * s, y_end = std::min(height, y0 + s);
      if (s == 1) {
        const std::uint32_t* row = labels + static_cast<std::size_t>(py) * w;
        std::copy(row, row + w, band.begin());
      } else {
        // 0 also means "nothing lit found yet": a pixel stops taking cells once it holds a label,
        // so the first lit cell in scan order stays.
        std::fill(band.begin(), band.end(), 0u);
        for (std::int64_t y = y0; y < y_end; ++y) {
          const std::uint32_t* row = labels + static_cast<std::size_t>(y) * w;
          for (std::int64_t px = 0; px < sz.width; ++px) {
            std::uint32_t& shown = band[static_cast<std::size_t>(px)];
            // The last square may be cut short: with width 7 and scale 3, pixel 2 covers column 6
            // alone.
            const std::int64_t x_end = std::min(width, (px + 1) * s);
            for (std::int64_t x = px * s; x < x_end && shown == 0; ++x) shown = row[x];
          }
        }
      }
      std::uint8_t* out = rgb.data() + 3 * static_cast<std::size_t>(py * sz.width);
      for (std::int64_t px = 0; px < sz.width; ++px) {
        const std::uint32_t id = band[static_cast<std::size_t>(px)];
        if (id > count) {
          // Name the first cell of the square that holds it.
          std::int64_t x = px * s, y = y0;
          // Needs no bound on y, since id was read from a cell of this very square.
          while (labels[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] != id) {
            if (++x == std::min(width, (px + 1) * s)) {
              x = px * s;
              ++y;
            }
          }
          rgb.clear();
          return Status::failure("cell (" + std::to_string(x) + "," + std::to_string(y) +
                                 ") holds label " + std::to_string(id) + ", beyond the " +
                                 std::to_string(count) + " blocks");
        }
        const Rgb c = id == 0 ? kUnlitColour : colourOf(blocks[id - 1]);
        *out++ = c.r;
        *out++ = c.g;
        *out++ = c.b;
      }
    }
  } catch (const std::bad_alloc&) {
    // The pixels may have been allocated before the band failed, so their memory is given back
    // too.
    rgb.clear();
    rgb.shrink_to_fit();
    return Status::failure("not enough memory for the picture");
  }

  Canvas canvas(rgb, sz.width, sz.height);
  const std::int64_t s = sz.scale;
  if (options.boxes) {
    for (std::size_t k = 0; k < count; ++k) {
      const BlockStats& b = blocks[k];
      const Rgb c = colourOf(b);
      // Inclusive cell bounds become inclusive pixel bounds: at scale 3, columns 4 to 9 give
      // pixels 1 to 3.
      const std::int64_t x0 = b.xmin / s, x1 = b.xmax / s, y0 = b.ymin / s, y1 = b.ymax / s;
      canvas.row(y0, x0, x1, c);
      canvas.row(y1, x0, x1, c);
      canvas.column(x0, y0, y1, c);
      canvas.column(x1, y0, y1, c);
    }
  }
  // A loop of its own, so that no block's outline covers another block's cross.
  for (std::size_t k = 0; k < count; ++k) {
    const BlockStats& b = blocks[k];
    if (b.size < 1) continue;  // no centroid to mark
    const Rgb c = crossColour(colourOf(b));
    // Only the centre is scaled; the arms are counted in pixels and keep their length at every
    // scale.
    const std::int64_t cx = centroidX(b) / s, cy = centroidY(b) / s;
    canvas.row(cy, cx - kCrossArm, cx + kCrossArm, c);
    canvas.column(cx, cy - kCrossArm, cy + kCrossArm, c);
  }
  // Set last, so every failure above leaves the size at 0 x 0.
  size = sz;
  return Status();
}

}  // namespace litgrid
