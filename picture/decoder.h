// decoder.h - the decoders of each format and what they hand their pixels
// to. Internal to the picture module.
//
// Contract:
//  - decodePicture() tells the format by the first bytes of in and runs the
//    decoder made for it: libpng, libjpeg (libjpeg-turbo), libtiff, giflib,
//    and the module's own readers for BMP and PNM. Nothing is printed; a
//    failure is a Status with one line of words.
//  - Every decoder calls sink.start() once it knows the size and before it
//    allocates anything that grows with the size, then gives every pixel of
//    the picture exactly once as 8-bit red, green, blue (and alpha, when the
//    sink was told 4 channels):
//      * in order (start's in_order): row() for each row, top row first;
//      * out of order: put() for spans of pixels anywhere, in any order; the
//        pixels never given are `fill` (4 channels: alpha included).
//  - whole tells that the decoder itself holds the whole picture in some form
//    while it decodes (a progressive JPEG's coefficients): a sink that bounds
//    whole pictures bounds that one too.
//  - A failure from the sink stops the decode and is returned as it is.
#ifndef LITGRID_PICTURE_DECODER_H
#define LITGRID_PICTURE_DECODER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/status.h"
#include "picture/source.h"

namespace litgrid {

struct PictureShape {
  const char* format = "";
  int width = 0;
  int height = 0;
  int channels = 3;  // 3 or 4
  bool in_order = true;
  bool whole = false;
  std::uint8_t fill[4] = {0, 0, 0, 0};
};

class PixelSink {
 public:
  virtual ~PixelSink() = default;
  // Whether a picture of this size can be taken, told as soon as a header
  // gives the size (start() asks again).
  virtual Status admit(std::uint64_t width, std::uint64_t height, bool whole) = 0;
  virtual Status start(const PictureShape& shape) = 0;
  // The next row, width pixels (in order).
  virtual Status row(const std::uint8_t* pixels) = 0;
  // n pixels of row y at x, x + step, ... (out of order).
  virtual Status put(int y, int x, int step, int n, const std::uint8_t* pixels) = 0;
};

// threads: how many a decoder may use (TIFF strips and tiles, the restart
// intervals of a baseline JPEG; the others use one).
Status decodePicture(const ByteSource& in, PixelSink& sink, unsigned threads = 1);

// Bands of rows decoded on several threads (TIFF strips or rows of tiles,
// JPEG restart intervals): the readers decoding them hold at most this many
// bytes at once between them.
constexpr std::uint64_t kBandBytes = std::uint64_t{16} << 20;

// How many readers of reader_bytes each decode `bands` bands at once on up
// to `threads` threads: no more than the bands, the pool's threads beside
// the caller's, and kBandBytes allow; at least 1 (then the decoder keeps to
// its one thread).
unsigned bandReaders(unsigned threads, std::uint64_t bands, std::uint64_t reader_bytes);

// Decodes `bands` bands on `readers` threads of a pool of their own and
// hands them on in order: produce(i, slot) decodes band i into reader
// slot's own buffers (slot = i % readers), consume(i, slot) on the caller's
// thread gives them on, band 0 first (see ThreadPool::inOrder). The outcome
// is the failure of the lowest band that failed, or success.
Status decodeBandsInOrder(std::size_t bands, unsigned readers,
                          const std::function<Status(std::size_t band, std::size_t slot)>& produce,
                          const std::function<Status(std::size_t band, std::size_t slot)>& consume);

// The decoders, for data already told to be of their format.
Status decodePng(const ByteSource& in, PixelSink& sink);
Status decodeJpeg(const ByteSource& in, PixelSink& sink, unsigned threads = 1);

// How decodeJpeg() would share out in's data on `threads` threads: bands of
// band_rows rows (the last may be shorter) on `readers` readers of
// reader_bytes each; bands 0 when it keeps to one thread (no restart
// intervals that start rows, a progressive or multi-scan file, a marker out
// of place, data cut short, or too little to share).
struct JpegBands {
  std::size_t bands = 0;
  unsigned readers = 0;
  int band_rows = 0;
  std::uint64_t reader_bytes = 0;
};
JpegBands planJpegBands(const ByteSource& in, unsigned threads);
Status decodeTiff(const ByteSource& in, PixelSink& sink, unsigned threads = 1);
Status decodeGif(const ByteSource& in, PixelSink& sink);
Status decodeBmp(const ByteSource& in, PixelSink& sink);
Status decodePnm(const ByteSource& in, PixelSink& sink);

// Decodes the regular file at path (opened as picture.h says: never blocking
// on a FIFO, through common/descriptors.h) into sink; finish() runs after a
// successful decode, before the file is closed.
Status decodePictureFile(const std::string& path, PixelSink& sink, const std::function<Status()>& finish,
                         unsigned threads = 1);

// The bound of pictures held whole (picture.h, max_whole_pixels): a failure
// naming the size and the bound when whole and width x height passes it.
Status admitWholePicture(std::uint64_t width, std::uint64_t height, bool whole, std::uint64_t max_whole);

// A decoder's message made fit for one line: control bytes go.
std::string oneLine(const char* message);

// Reads a source from its start through a buffer.
class SourceReader {
 public:
  explicit SourceReader(const ByteSource& in, std::size_t buffer = std::size_t{1} << 16);
  // Up to n bytes into out; the count given (0 at the end or on an error,
  // which failed() then tells).
  std::size_t read(unsigned char* out, std::size_t n);
  // The next byte in c; false at the end (or on an error).
  bool next(int& c);
  bool skip(std::uint64_t n);
  // Moves to the next byte equal to b at or after the position; false at
  // the end (or on an error), the position then at the end.
  bool find(unsigned char b);
  std::uint64_t position() const { return pos_; }
  void seek(std::uint64_t pos) { pos_ = pos; }
  bool failed() const { return failed_; }

 private:
  const ByteSource& in_;
  std::vector<unsigned char> buffer_;
  std::uint64_t start_ = 0, end_ = 0, pos_ = 0;
  bool failed_ = false;
};

}  // namespace litgrid

#endif
