// bmp_reader.h - reads a Windows BMP picture and answers the red value of each pixel.
//
// Contract:
//  - read() loads one picture file; pixel (column, row) counts columns from the
//    left and rows from the top of the picture as displayed, whatever the row
//    order in the file. Only the red channel is offered: it is all a text grid
//    looks at. Red is 0..255; channels stored with fewer than 8 bits are scaled
//    so that full intensity gives 255.
//  - The decoded picture is owned by the reader and lives until the next read()
//    or the reader's destruction; it takes 3 or 4 bytes per pixel.
//  - Limits: at most kMaxPixels pixels (16384 x 16384, so the decoded picture
//    stays within 1 GiB); the bound is checked from the header before anything
//    large is allocated, and a larger picture is refused.
//  - Refused, with a reason in words ("not a BMP file", "truncated pixel data",
//    ...): files that are not BMP, whose header or pixel data is cut short,
//    whose layout is not one the decoder reads correctly (pixel data inside the
//    palette, a red channel of fewer than 4 bits or split in pieces, an empty
//    colour mask), and anything the decoder itself refuses. A refused read
//    leaves the reader empty; it never prints anything.
// Not thread-safe; one reader per picture.
#ifndef LITGRID_BMPGRID_BMP_READER_H
#define LITGRID_BMPGRID_BMP_READER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace litgrid {

class BmpReader {
 public:
  static constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

  BmpReader() = default;
  ~BmpReader();
  BmpReader(const BmpReader&) = delete;
  BmpReader& operator=(const BmpReader&) = delete;

  // Loads the picture at path. Returns false, with error() set, when it cannot
  // be read; max_pixels lowers the size bound (a fuzzer keeps runs short so).
  bool read(const std::string& path, std::uint64_t max_pixels = kMaxPixels);

  int width() const { return width_; }
  int height() const { return height_; }
  // Red value of the pixel at column i, row j from the top; 0 <= i < width(),
  // 0 <= j < height(), not checked.
  std::uint8_t red(int i, int j) const {
    return pixels_[static_cast<std::size_t>(j) * stride_ + static_cast<std::size_t>(i) * channels_];
  }
  // The red values of row j sit at redRow(j)[k * pixelStep()] for columns k;
  // lets a caller walk a row without recomputing the row start per pixel.
  const std::uint8_t* redRow(int j) const { return pixels_ + static_cast<std::size_t>(j) * stride_; }
  int pixelStep() const { return channels_; }

  const std::string& error() const { return error_; }

 private:
  void clear();

  void* pixbuf_ = nullptr;  // the decoder's picture, kept opaque to hosts
  const std::uint8_t* pixels_ = nullptr;
  std::size_t stride_ = 0;
  int channels_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::string error_;
};

}  // namespace litgrid

#endif
