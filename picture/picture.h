// picture.h - reads a picture (BMP, PNG, JPEG, TIFF, GIF or PNM) into 8-bit
// red, green, blue and alpha per pixel.
//
// Contract:
//  - The format is told by the first bytes of the data, never by a file's
//    name. BMP goes through careful header checks (see bmp_layout.h) before
//    gdk-pixbuf's BMP decoder sees it; PNG, JPEG, TIFF, GIF and PNM go to
//    gdk-pixbuf's loader for exactly that format. Anything else (SVG, ICO,
//    XPM, ...) is refused: those are not pictures of cells, and their loaders
//    are the least hardened.
//  - Pixel (x, y) counts columns from the left and rows from the top of the
//    picture as displayed. row(y) holds width() pixels of channels() bytes:
//    red, green, blue, and alpha when channels() is 4; pixel() gives alpha 255
//    for a picture without one. Channels of fewer bits are scaled so that full
//    intensity gives 255; 16-bit channels keep their high byte; of an animated
//    GIF, the first frame is read.
//  - Limits: at most kMaxPixels pixels (16384 x 16384, so that the decoded
//    picture stays within 1 GiB), checked from the header before the pixels
//    are allocated; a larger picture is refused, never shrunk.
//  - A failure is a Status with one line of words ("truncated header", "cannot
//    decode: ..." with the decoder's own reason, control bytes removed). A
//    failed read leaves the picture empty. Nothing is printed.
//  - Files are read in pieces of 1 MiB and must be regular files; a FIFO or a
//    device is refused without blocking in open. The TIFF decoder keeps the
//    whole file in memory while it decodes.
//  - PNG, PNM and JPEG data is walked before it is decoded (their decoders
//    give a file cut short as a picture with rows blank or filled in): data
//    that ends before its last row or end marker is refused.
//  - The first read installs a GLib log handler that drops the warnings of
//    gdk-pixbuf's own log domain, so that a failed load prints nothing.
//  - A RowListener given to read() is told the rows as they become final, top
//    row first, while the decoder is still at work: row by row for BMP data
//    without run-length compression (bottom-up data is handed to the decoder
//    last row first, so that the top row is decoded first), a piece of the
//    file at a time for PNG data that is not interlaced; for every other
//    format and layout, all rows at once after the decode. What it is told
//    counts only if read() then succeeds. A listener whose wholePicture() is
//    true is told all rows at once after the decode, whatever the format.
// The decoded pixels are owned by the Picture. Not thread-safe; one object per
// picture at a time.
#ifndef LITGRID_PICTURE_PICTURE_H
#define LITGRID_PICTURE_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"

namespace litgrid {

struct Rgba {
  std::uint8_t r, g, b, a;
};

// The format that data starting with these n bytes is read as ("bmp", "png",
// "jpeg", "tiff", "gif" or "pnm"), or nullptr for none of them. The first
// kMagicBytes bytes decide it.
constexpr std::size_t kMagicBytes = 8;
const char* pictureFormat(const unsigned char* data, std::size_t n);

// Loads the decoder of every format above now (once per process; later calls
// return at once), so that a read opens no file but its input: threads that
// share a full table of descriptors then wait only for their inputs' (see
// common/descriptors.h). Without it each decoder is loaded at its first read.
void loadPictureDecoders();

// Decoded pixels in Picture's layout (see row()), while they are decoded.
struct DecodedRows {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  int channels = 0;  // 3 or 4
  int width = 0;
  int height = 0;
  const std::uint8_t* row(int y) const { return pixels + static_cast<std::size_t>(y) * stride; }
};

// Told by Picture::read() which rows are decoded, on read()'s own thread.
class RowListener {
 public:
  virtual ~RowListener() = default;
  // Rows [0, rows) of picture are decoded and will not change. rows grows
  // from call to call; the last call of a successful read has rows ==
  // picture.height. The pixels stay readable until decodingEnded() returns,
  // and after it while the Picture holds them.
  virtual void rowsDecoded(const DecodedRows& picture, int rows) = 0;
  // Called once before read() returns, whether or not rows were told; ok is
  // read()'s outcome. After a failed read the pixels are freed once this
  // returns, so whatever still reads them must stop here.
  virtual void decodingEnded(bool ok) = 0;
  // True for a listener that needs every pixel before it can use the first
  // row (a lit rule resolved from the picture's levels): the reader keeps
  // the rows and tells them once, all of them, after the decode.
  virtual bool wholePicture() const { return false; }
};

class Picture {
 public:
  static constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

  Picture() = default;
  ~Picture();
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // Reads the picture in the file at path / in size bytes at data (which the
  // caller keeps; nothing of it is retained). max_pixels lowers the size bound.
  Status read(const std::string& path, std::uint64_t max_pixels = kMaxPixels);
  Status readBytes(const void* data, std::size_t size, std::uint64_t max_pixels = kMaxPixels);
  // The same read, telling listener the rows as they are decoded.
  Status read(const std::string& path, RowListener& listener, std::uint64_t max_pixels = kMaxPixels);

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ == 0; }
  // 3 (red, green, blue) or 4 (then alpha); 0 when empty.
  int channels() const { return channels_; }
  // The format read: "bmp", "png", "jpeg", "tiff", "gif" or "pnm"; "" when empty.
  const char* format() const { return format_; }

  // Row y, 0 <= y < height(), not checked.
  const std::uint8_t* row(int y) const { return pixels_ + static_cast<std::size_t>(y) * stride_; }
  // The pixels as a view of rows (empty: all zero).
  DecodedRows rows() const {
    DecodedRows r;
    r.pixels = pixels_;
    r.stride = stride_;
    r.channels = channels_;
    r.width = width_;
    r.height = height_;
    return r;
  }
  Rgba pixel(int x, int y) const {
    const std::uint8_t* p = row(y) + static_cast<std::size_t>(x) * channels_;
    return Rgba{p[0], p[1], p[2], channels_ == 4 ? p[3] : std::uint8_t{255}};
  }

 private:
  void clear();
  Status adopt(Status status, void* pixbuf, const char* format);
  Status readFile(const std::string& path, std::uint64_t max_pixels, RowListener* listener);

  void* pixbuf_ = nullptr;  // the decoder's picture, kept opaque to hosts
  const std::uint8_t* pixels_ = nullptr;
  std::size_t stride_ = 0;
  int channels_ = 0;
  int width_ = 0;
  int height_ = 0;
  const char* format_ = "";
};

}  // namespace litgrid

#endif
