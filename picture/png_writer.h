// png_writer.h - writes an 8-bit RGB picture as PNG through the shared writer,
// row by row.
//
// Contract: a PngRows writer is started with the size, then given height
// rows, top row first, each of width pixels of red, green, blue; finish()
// ends the file. Memory is bounded by the width. The data is compressed at
// zlib's fastest level, rows unfiltered: the pictures written here are flat
// colours, which that packs well. The PNG goes to out, which the caller has
// opened and commits (or drops) afterwards. width and height are 1 or more.
// A failure (a write refused, the encoder out of memory) is a Status with one
// line; out then holds a partial file that the caller must not commit, and
// the writer takes no more rows.
//
// writePng() writes a picture held whole: rgb holds height rows, stride
// bytes apart; the caller owns it.
#ifndef LITGRID_PICTURE_PNG_WRITER_H
#define LITGRID_PICTURE_PNG_WRITER_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/atomic_file.h"
#include "common/byte_sink.h"
#include "common/status.h"

namespace litgrid {

// Where a PNG goes piece by piece: write(context, data, n) (standard output,
// say); a write that returns false stops the encoding, which then fails with
// "the PNG could not be written" (the writer knows its own reason).
using PngWrite = bool (*)(void* context, const char* data, std::size_t n);

class PngRows {
 public:
  PngRows();
  ~PngRows();
  PngRows(const PngRows&) = delete;
  PngRows& operator=(const PngRows&) = delete;

  // To the shared writer's file; a refused write fails in its words.
  Status start(AtomicFile& out, int width, int height);
  Status start(PngWrite write, void* context, int width, int height);
  // To a byte sink; a refused write fails in its words (error()), or as a
  // write callback's when it has none.
  Status start(ByteSink& out, int width, int height);
  Status row(const std::uint8_t* rgb);
  Status finish();

  struct State;  // the encoder's, opaque to hosts

 private:
  Status begin(PngWrite write, void* context, int width, int height, AtomicFile* file, ByteSink* sink);
  std::unique_ptr<State> state_;
};

Status writePng(AtomicFile& out, int width, int height, const std::uint8_t* rgb, std::size_t stride);

Status writePng(PngWrite write, void* context, int width, int height, const std::uint8_t* rgb,
                std::size_t stride);

}  // namespace litgrid

#endif
