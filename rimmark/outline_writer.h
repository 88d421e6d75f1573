// outline_writer.h - where the outline grid goes and how it gets there.
//
// Contract:
//  - The output name is the input path with its last four characters replaced
//    by "_b.txt" (shapes.txt gives shapes_b.txt, picture.dat picture_b.txt,
//    an input of exactly four characters "_b.txt"), so it lands beside the
//    input. A path of fewer than four characters has no output name.
//  - The outline grid is written whole or not at all: through a temporary file
//    beside the target, renamed into place; on failure an existing file at the
//    target is left untouched and error tells why ("cannot write output: File
//    too large", "not enough memory to write the outline"). Nothing is
//    printed and nothing throws.
//  - With a pool, bands of about band_bytes bytes of outline are made on its
//    threads and written in order: the file is the same for every pool.
//    Memory: at most two bands per thread, about 64 MiB in all (two bands for
//    rows wider than that).
#ifndef LITGRID_RIMMARK_OUTLINE_WRITER_H
#define LITGRID_RIMMARK_OUTLINE_WRITER_H

#include <cstddef>
#include <string>

#include "common/threads.h"
#include "rimmark/outline_filter.h"

namespace litgrid {

// Characters of the input name that the output name replaces.
constexpr std::size_t kReplacedChars = 4;

// False when input is shorter than kReplacedChars.
bool outlineName(const std::string& input, std::string& output);

// Writes the outline grid of the width x height cells to path.
bool writeOutline(const char* cells, std::size_t width, std::size_t height, const MarkCell& mark,
                  const std::string& path, std::string& error);
bool writeOutline(const char* cells, std::size_t width, std::size_t height, const MarkCell& mark,
                  const std::string& path, std::string& error, ThreadPool& pool,
                  std::size_t band_bytes = std::size_t{1} << 20);

}  // namespace litgrid

#endif
