// pixel_rows.h - a picture's pixels pulled row by row, top row first, while
// the picture decodes on a thread of its own: for reading a picture a second
// time beside work that goes down its rows (the overlay of the picture of
// the blocks), without holding it whole.
//
// Contract:
//  - open(path, step) starts the decode of the file at path with the
//    decoders of picture.h (the same pixels as Picture::read gives: red,
//    green, blue and, with channels() 4, alpha) and returns once the size
//    is known, or with the failure that came first.
//  - Only the rows and columns that are multiples of step are kept. row(y)
//    asks for row y, a multiple of step below height(), each row asked after
//    the rows above it (rows may be left out); it waits until the row is
//    decoded. The row holds width() pixels of channels() bytes, valid until
//    the next call; only its pixels at multiples of step are meant to be
//    read (with step 1, all of them).
//  - Memory: rows given in order (PNG without interlacing, baseline and
//    progressive JPEG, TIFF, PNM, GIF without interlacing, BMP without
//    run-length compression) wait in a queue of a few rows (about 4 MiB, 2
//    rows at least, 16 at most), the decode pausing while it is full; the
//    rows between are decoded and dropped. A progressive JPEG's decoder
//    holds the picture's coefficients (its own state, as in any decode).
//    Pictures given out of order (interlaced PNG and GIF, run-length BMP)
//    are kept until their decode ends, at channels() bytes a kept pixel (one
//    in step x step), in blocks of rows made as pixels land in them; those,
//    and progressive JPEG, are refused beyond max_whole_pixels pixels, as
//    readPictureCells refuses them.
//  - close() lets the decode run to its end (rows not asked for are decoded,
//    not kept) and returns its outcome, so that data cut or damaged below
//    the last row asked for fails too. The destructor stops the decode at
//    the next row and waits for its thread.
//  - Failures are Statuses in the words of picture.h ("cannot decode: ...",
//    "not enough memory for the picture", the size bound); a row asked for
//    out of turn fails too. After a failure every call returns it.
// One reader per object, driven from one thread.
#ifndef LITGRID_PICTURE_PIXEL_ROWS_H
#define LITGRID_PICTURE_PIXEL_ROWS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"
#include "picture/picture.h"

namespace litgrid {

class PixelRows {
 public:
  PixelRows();
  ~PixelRows();
  PixelRows(const PixelRows&) = delete;
  PixelRows& operator=(const PixelRows&) = delete;

  // threads: as readPictureCells takes them (a TIFF's strips or tiles).
  Status open(const std::string& path, std::int64_t step = 1, unsigned threads = 1,
              std::uint64_t max_whole_pixels = kMaxWholePixels);
  int width() const;
  int height() const;
  int channels() const;  // 3 or 4

  Status row(std::int64_t y, const std::uint8_t*& pixels);
  Status close();

  struct State;  // the decode's, shared with its thread

 private:
  std::unique_ptr<State> state_;
};

}  // namespace litgrid

#endif
