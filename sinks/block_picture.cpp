/*
 * Draws labelled blocks as an RGB picture, one pixel row at a time, so only a single row of pixels
 * is held while it is made. The streaming renderBlockPicture settles a scale, announces the size
 * through start, then for each row picks one label per pixel, colours it, lays boxes and crosses
 * over it and passes it to row. The second overload runs the first with callbacks that gather the
 * rows into one buffer. Colours come from the r, g, b of the records, so these must be set
 * beforehand. A failed Status from a callback ends the run and is returned as it is.
 */
#include "sinks/block_picture.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#include "sinks/block_colours.h"
#include "core/centroid.h"

namespace litgrid {

namespace {

constexpr int kCrossArm = 2;  // pixels on each side of the centre
// Luma (per mille weights) at which a block colour counts as light.
constexpr int kLightLuma = 128;

// Clipped drawing on a borrowed buffer, which must outlive the canvas and hold 3 * w * h bytes.
// The renderer uses a canvas one row high, so y is 0 in its calls.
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
  // Both ends are inclusive and may lie outside: a cross centred on column 1 asks for -1..3 and
  // paints 0..3.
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

// Picks black or white, whichever stands out on the block's colour: (255, 255, 70) has luma 233
// and gets black, (255, 70, 70) has 125 and gets white.
Rgb crossColour(Rgb c) {
  const int luma = (299 * c.r + 587 * c.g + 114 * c.b) / 1000;
  return luma >= kLightLuma ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
}

// Rounds up for a of at least 0 and b above 0 (7 / 3 gives 3), without the overflow that adding b
// - 1 first could cause.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0); }

}  // namespace

// One whole-number scale serves both axes and is at least 1, so a grid is shrunk but never
// enlarged. With max_side 1000, a grid of 2500 x 1000 gets scale 3 and a picture of 834 x 334; the
// last column and row may stand for fewer cells than the others.
PictureSize pictureSize(std::int64_t width, std::int64_t height, std::int64_t max_side) {
  PictureSize size;
  if (width <= 0 || height <= 0) return size;
  if (max_side <= 0) max_side = kDefaultMaxSide;
  size.scale = std::max<std::int64_t>(1, ceilDiv(std::max(width, height), max_side));
  size.width = ceilDiv(width, size.scale);
  size.height = ceilDiv(height, size.scale);
  return size;
}

namespace {

// A block's box and cross in pixels, for the rows they touch.
struct Marks {
  // Pixel positions, both ends inclusive.
  std::int64_t x0, x1, y0, y1;  // the box
  std::int64_t cx, cy;          // the cross's centre
  // False for a record without cells; cx and cy then stay 0 and are not used.
  bool cross;
  Rgb colour, cross_colour;
};

// Two fifths of the source, so that unlit cells recede behind the blocks: 255 becomes 102. The
// product is an int and cannot wrap.
std::uint8_t dim(std::uint8_t v) { return static_cast<std::uint8_t>(v * 2 / 5); }
// Three parts block colour to one part source: 200 over 100 gives 175.
std::uint8_t blend(std::uint8_t colour, std::uint8_t source) {
  return static_cast<std::uint8_t>((3 * colour + source) / 4);
}

}  // namespace

// The checks on options and records come before start, so their failures reach no callback. A
// label beyond count is found only at its own row, when earlier rows have already gone out. The
// pointer given to row is to one buffer reused for each row, so a callback that keeps the pixels
// must copy them.
Status renderBlockPicture(const std::uint32_t* labels, std::int64_t width, std::int64_t height,
                          const BlockStats* blocks, std::size_t count, const PictureOptions& options,
                          const std::function<Status(const PictureSize&)>& start,
                          const std::function<Status(const std::uint8_t* rgb)>& row) {
  if (options.max_side < 0)
    return Status::failure("picture size " + std::to_string(options.max_side) + " is below 0");
  // Colours are later looked up as blocks[id - 1], which holds only if each record sits at its
  // id's place.
  for (std::size_t k = 0; k < count; ++k)
    if (blocks[k].id != static_cast<std::int64_t>(k) + 1)
      return Status::failure("record " + std::to_string(k) + " has id " +
                             std::to_string(blocks[k].id) + ", expected " + std::to_string(k + 1));
  const PictureSize sz = pictureSize(width, height, options.max_side);
  Status s = start(sz);
  if (!s || sz.width == 0) return s;
  try {
    const std::int64_t sc = sz.scale;
    // Marks by the first pixel row they touch; crosses by their centre row.
    std::vector<Marks> marks(count);
    std::vector<std::size_t> by_top, by_cross;
    for (std::size_t k = 0; k < count; ++k) {
      const BlockStats& b = blocks[k];
      Marks& m = marks[k];
      m = {b.xmin / sc, b.xmax / sc, b.ymin / sc, b.ymax / sc, 0, 0, b.size >= 1, colourOf(b), Rgb{}};
      if (m.cross) {
        m.cx = centroidX(b) / sc;
        m.cy = centroidY(b) / sc;
        m.cross_colour = crossColour(m.colour);
        by_cross.push_back(k);
      }
      if (options.boxes) by_top.push_back(k);
    }
    // Sorted by first row, the boxes can be taken up by a cursor that only moves forward.
    std::stable_sort(by_top.begin(), by_top.end(), [&](std::size_t a, std::size_t b) { return marks[a].y0 < marks[b].y0; });
    std::stable_sort(by_cross.begin(), by_cross.end(),
                     [&](std::size_t a, std::size_t b) { return marks[a].cy < marks[b].cy; });
    std::vector<std::size_t> boxes;    // the boxes this row crosses, in id order
    std::vector<std::size_t> crosses;  // the crosses within an arm of this row, in id order
    std::size_t next_box = 0, next_cross = 0;
    std::vector<std::uint32_t> band(static_cast<std::size_t>(sz.width));
    std::vector<std::uint8_t> rgb(3 * static_cast<std::size_t>(sz.width));
    Canvas canvas(rgb, sz.width, 1);
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::int64_t py = 0; py < sz.height; ++py) {
      // The label each pixel of this row shows.
      const std::int64_t y0 = py * sc, y_end = std::min(height, y0 + sc);
      if (sc == 1) {
        const std::uint32_t* r = labels + static_cast<std::size_t>(py) * w;
        std::copy(r, r + w, band.begin());
      } else {
        // 0 stands for nothing found yet: the first lit cell of the square in row order wins, so
        // even a block one cell wide still shows after shrinking.
        std::fill(band.begin(), band.end(), 0u);
        for (std::int64_t y = y0; y < y_end; ++y) {
          const std::uint32_t* r = labels + static_cast<std::size_t>(y) * w;
          for (std::int64_t px = 0; px < sz.width; ++px) {
            std::uint32_t& shown = band[static_cast<std::size_t>(px)];
            const std::int64_t x_end = std::min(width, (px + 1) * sc);
            for (std::int64_t x = px * sc; x < x_end && shown == 0; ++x) shown = r[x];
          }
        }
      }
      const std::uint8_t* source = nullptr;
      int channels = 3;
      if (options.source) {
        // Only the top cell row of the square is asked for, and each pixel samples its leftmost
        // column there. If source stays null, the row gets plain colours.
        s = options.source(y0, source, channels);
        if (!s) return s;
      }
      std::uint8_t* out = rgb.data();
      for (std::int64_t px = 0; px < sz.width; ++px) {
        const std::uint32_t id = band[static_cast<std::size_t>(px)];
        // Must come before the lookup in blocks, which has no record for such an id.
        if (id > count) {
          // Name the first cell of the square that holds it.
          std::int64_t x = px * sc, y = y0;
          // Ends within the square, since the id was copied from one of its cells.
          while (labels[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] != id) {
            if (++x == std::min(width, (px + 1) * sc)) {
              x = px * sc;
              ++y;
            }
          }
          return Status::failure("cell (" + std::to_string(x) + "," + std::to_string(y) +
                                 ") holds label " + std::to_string(id) + ", beyond the " +
                                 std::to_string(count) + " blocks");
        }
        const Rgb c = id == 0 ? kUnlitColour : colourOf(blocks[id - 1]);
        if (source != nullptr) {
          const std::uint8_t* p = source + static_cast<std::size_t>(px * sc) * static_cast<std::size_t>(channels);
          if (id == 0) {
            out[0] = dim(p[0]), out[1] = dim(p[1]), out[2] = dim(p[2]);
          } else {
            out[0] = blend(c.r, p[0]), out[1] = blend(c.g, p[1]), out[2] = blend(c.b, p[2]);
          }
          out += 3;
          continue;
        }
        *out++ = c.r;
        *out++ = c.g;
        *out++ = c.b;
      }
      // Boxes, in id order, then crosses, in id order, as they fall on this row.
      if (options.boxes) {
        for (; next_box < by_top.size() && marks[by_top[next_box]].y0 <= py; ++next_box) {
          // Inserting by index keeps the list in id order, so where outlines overlap the larger id
          // is drawn last and stays on top.
          boxes.insert(std::lower_bound(boxes.begin(), boxes.end(), by_top[next_box]), by_top[next_box]);
        }
        boxes.erase(std::remove_if(boxes.begin(), boxes.end(), [&](std::size_t k) { return marks[k].y1 < py; }),
                    boxes.end());
        for (std::size_t k : boxes) {
          const Marks& m = marks[k];
          // The first and last rows of a box are drawn in full, the rows between only at its two
          // sides.
          if (py == m.y0 || py == m.y1) canvas.row(0, m.x0, m.x1, m.colour);
          canvas.set(m.x0, 0, m.colour);
          canvas.set(m.x1, 0, m.colour);
        }
      }
      // A cross joins kCrossArm rows ahead of its centre: with cy 10 it is drawn on rows 8 to 12
      // and dropped at 13.
      for (; next_cross < by_cross.size() && marks[by_cross[next_cross]].cy <= py + kCrossArm; ++next_cross) {
        crosses.insert(std::lower_bound(crosses.begin(), crosses.end(), by_cross[next_cross]), by_cross[next_cross]);
      }
      crosses.erase(std::remove_if(crosses.begin(), crosses.end(),
                                   [&](std::size_t k) { return marks[k].cy + kCrossArm < py; }),
                    crosses.end());
      for (std::size_t k : crosses) {
        const Marks& m = marks[k];
        if (m.cy == py) {
          canvas.row(0, m.cx - kCrossArm, m.cx + kCrossArm, m.cross_colour);
        } else {
          canvas.set(m.cx, 0, m.cross_colour);
        }
      }
      s = row(rgb.data());
      if (!s) return s;
    }
  } catch (const std::bad_alloc&) {
    return Status::failure("not enough memory for the picture");
  }
  return Status();
}

Status renderBlockPicture(const std::uint32_t* labels, std::int64_t width, std::int64_t height,
                          const BlockStats* blocks, std::size_t count,
                          const PictureOptions& options, std::vector<std::uint8_t>& rgb,
                          PictureSize& size) {
  rgb.clear();
  size = PictureSize();
  PictureSize sz;
  Status s = renderBlockPicture(
      labels, width, height, blocks, count, options,
      [&](const PictureSize& p) {
        // Kept for the row callback, which needs the width; start runs before the first row.
        sz = p;
        const std::size_t pixels = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
        // The division catches a product that wrapped, the second test one that would wrap when
        // tripled.
        if (p.width != 0 && (static_cast<std::size_t>(p.width) > SIZE_MAX / static_cast<std::size_t>(p.height) ||
                             pixels > SIZE_MAX / 3))
          return Status::failure("the picture is too large for memory");
        try {
          // Reserving the full size once spares the row inserts any reallocation.
          rgb.reserve(3 * pixels);
        } catch (const std::bad_alloc&) {
          return Status::failure("not enough memory for the picture");
        }
        return Status();
      },
      [&](const std::uint8_t* r) {
        rgb.insert(rgb.end(), r, r + 3 * static_cast<std::size_t>(sz.width));
        return Status();
      });
  // Rows gathered before the failure are dropped, and size keeps its default value.
  if (!s) {
    rgb.clear();
    rgb.shrink_to_fit();
    return s;
  }
  size = sz;
  return Status();
}

}  // namespace litgrid
