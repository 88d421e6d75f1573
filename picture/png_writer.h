// png_writer.h - writes an 8-bit RGB picture as PNG through the shared writer.
//
// Contract: rgb holds height rows, top row first, stride bytes apart, each of
// width pixels of red, green, blue; the caller owns it. The PNG goes to out,
// which the caller has opened and commits (or drops) afterwards. width and
// height are 1 or more. A failure (a write refused, the encoder out of
// memory) is a Status with one line; out then holds a partial file that the
// caller must not commit.
#ifndef LITGRID_PICTURE_PNG_WRITER_H
#define LITGRID_PICTURE_PNG_WRITER_H

#include <cstddef>
#include <cstdint>

#include "common/atomic_file.h"
#include "common/status.h"

namespace litgrid {

Status writePng(AtomicFile& out, int width, int height, const std::uint8_t* rgb, std::size_t stride);

// The same PNG handed to write(context, data, n) piece by piece (standard
// output, say): a write that returns false stops the encoding, which then
// fails with "the PNG could not be written" (the writer knows its own reason).
using PngWrite = bool (*)(void* context, const char* data, std::size_t n);
Status writePng(PngWrite write, void* context, int width, int height, const std::uint8_t* rgb,
                std::size_t stride);

}  // namespace litgrid

#endif
