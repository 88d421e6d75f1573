// picture.h - reads a picture (BMP, PNG, JPEG, TIFF, GIF or PNM): its lit
// cells row by row under a lit rule, or the whole picture as 8-bit red,
// green, blue and alpha per pixel.
//
// Contract:
//  - The format is told by the first bytes of the data, never by a file's
//    name, and each is decoded by the library made for it: PNG by libpng,
//    JPEG by libjpeg(-turbo), TIFF by libtiff (its RGBA interface), GIF by
//    giflib; BMP (behind careful header checks, see bmp_layout.h) and PNM by
//    the module's own readers. Anything else (SVG, ICO, XPM, ...) is refused.
//  - Pixel (x, y) counts columns from the left and rows from the top of the
//    picture as displayed. Channels of fewer bits are scaled so that full
//    intensity gives 255; 16-bit channels keep their high byte; grey is
//    repeated in red, green and blue; CMYK JPEG is turned to RGB (inverted
//    as Adobe's files store it); of a TIFF file, the first page is read; of
//    an animated GIF, the first frame on its logical screen (transparent
//    pixels and those outside the frame: alpha 0).
//  - Rows are decoded top row first and handed on as they come, so memory
//    is bounded by the width for PNG without interlacing, baseline JPEG,
//    TIFF (a band of strips, or one row of tiles), PNM, GIF without
//    interlacing and BMP without run-length compression (bottom-up rows are
//    read from the end of the data). What is given out of order (interlaced
//    PNG and GIF, run-length BMP) is kept at one byte a pixel after the lit
//    rule; a progressive JPEG is decoded in one pass, the decoder holding
//    its coefficients. Those are the "whole" pictures that max_whole_pixels
//    bounds; rows that stream have no bound but their format's.
//  - Cut or damaged data is refused, never read with rows blank or filled
//    in: data ending before its last row or end marker, PNG CRC and data
//    errors, JPEG warnings (premature end, corrupt data), a GIF frame short
//    of its pixels, TIFF strip errors, and a progressive JPEG of more than
//    100 scans (each scan walks the whole picture).
//  - A failure is a Status with one line of words ("truncated header",
//    "cannot decode: ..." with the decoder's own reason, control bytes
//    removed). Nothing is printed.
//  - Files must be regular files, read by offset; a FIFO or a device is
//    refused without blocking in open. They are opened through
//    common/descriptors.h (openInput), so that threads of a batch wait for a
//    free descriptor rather than fail.
// Not thread-safe per object; separate reads may run on separate threads.
#ifndef LITGRID_PICTURE_PICTURE_H
#define LITGRID_PICTURE_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"
#include "picture/lit_rule.h"

namespace litgrid {

struct Rgba {
  std::uint8_t r, g, b, a;
};

// The format that data starting with these n bytes is read as ("bmp", "png",
// "jpeg", "tiff", "gif" or "pnm"), or nullptr for none of them. The first
// kMagicBytes bytes decide it.
constexpr std::size_t kMagicBytes = 8;
const char* pictureFormat(const unsigned char* data, std::size_t n);

// Readies the decoders of every format above (once per process; later calls
// return at once), so that a read opens no file but its input: threads that
// share a full table of descriptors then wait only for their inputs' (see
// common/descriptors.h). The decoders are linked in and open nothing of
// their own, so there is nothing to load; it stays for hosts that call it.
void loadPictureDecoders();

// Told the lit cells of a picture by readPictureCells(), on the caller's
// thread, while the picture decodes on a thread of its own (rows reach the
// sink in batches; 4 Mi cells wait at most). A failure of the sink stops the
// decode.
class CellSink {
 public:
  virtual ~CellSink() = default;
  // The size, once, before any row. A failure stops the read and is its outcome.
  virtual Status begin(int width, int height) = 0;
  // Row y, for y = 0, 1, ... height - 1 in turn: width cells '1' (lit) or
  // '0'. The cells are the caller's only during the call.
  virtual Status cells(int y, const char* row) = 0;
  // The rule as applied, before begin(): the one given, with otsu resolved
  // to the picture's level.
  virtual void ruleApplied(const LitRule& rule) { (void)rule; }
  // True for a sink that wants the picture's levels: levels() is then told
  // them after the last row.
  virtual bool wantsLevels() const { return false; }
  virtual void levels(const PictureLevels& levels) { (void)levels; }
};

// Reads the picture in the file at path (or in size bytes at data) and tells
// sink its cells under rule, row by row as decoded (see the contract above).
// A rule that needs the picture's levels (otsu) costs a first decode that
// counts them, in the same memory; every pixel counts, those a format leaves
// unwritten (transparent black) too. What is told counts only if the read
// then succeeds. threads above 1 lets a TIFF decode that many bands (a
// strip, or a row of tiles) at once, and a baseline JPEG whose restart
// intervals start MCU rows that many bands of whole MCU rows, fewer when
// they would pass 16 MiB, each thread with a handle (a decompressor) of its
// own: the cells, and the message of damaged data, are those of the decode
// on one thread. Other JPEG files (no restart intervals, progressive, or a
// marker out of place) decode on one thread.
constexpr std::uint64_t kMaxWholePixels = std::uint64_t{1} << 28;
Status readPictureCells(const std::string& path, const LitRule& rule, CellSink& sink,
                        std::uint64_t max_whole_pixels = kMaxWholePixels, unsigned threads = 1);
Status readPictureCellsBytes(const void* data, std::size_t size, const LitRule& rule, CellSink& sink,
                             std::uint64_t max_whole_pixels = kMaxWholePixels, unsigned threads = 1);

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

// The whole picture in memory: at most kMaxPixels pixels (16384 x 16384, so
// that it stays within 1 GiB), checked from the header before the pixels
// are allocated; a larger picture is refused, never shrunk. row(y) holds
// width() pixels of channels() bytes: red, green, blue, and alpha when
// channels() is 4; pixel() gives alpha 255 for a picture without one. The
// pixels are owned by the Picture.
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
  class Sink;
  void clear();
  Status readFile(const std::string& path, std::uint64_t max_pixels, RowListener* listener);

  std::uint8_t* pixels_ = nullptr;
  std::size_t stride_ = 0;
  int channels_ = 0;
  int width_ = 0;
  int height_ = 0;
  const char* format_ = "";
};

}  // namespace litgrid

#endif
