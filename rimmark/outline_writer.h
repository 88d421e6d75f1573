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
#include <memory>
#include <string>

#include "common/atomic_file.h"
#include "rimmark/lit_sums.h"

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

// The whole of rimmark's work on a regular file of one row layout, in one
// pass: bands of rows are read (each with one row of overlap above and
// below), summed and outlined on the pool and written in order to a new file
// at output, so that the grid is never held whole. The centroid cell, known
// only at the end, is marked by finish(). Used with more than one thread;
// the two-pass way (readLitGridFile, writeOutline) is the reference it
// equals byte for byte.
class BandedOutline {
 public:
  // Bands of about band_bytes bytes of outline; at most one per thread and
  // one more in flight, each with its rows, its outline and a read buffer.
  explicit BandedOutline(ThreadPool& pool, std::size_t band_bytes = std::size_t{512} << 10)
      : pool_(pool), band_bytes_(band_bytes) {}
  // Reads input and writes its outline, unmarked and uncommitted. False when
  // the input is not a regular file of one layout or anything fails (the
  // file is then dropped and nothing has been printed): the caller goes the
  // two-pass way, which gives every message.
  bool run(const std::string& input, const std::string& output);
  const LitSums& sums() const { return sums_; }
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  // Marks the centroid cell and makes the file appear; error tells why not.
  bool finish(const MarkCell& mark, std::string& error);

 private:
  bool runBands(const std::string& input);

  ThreadPool& pool_;
  std::size_t band_bytes_;
  std::unique_ptr<AtomicFile> file_;
  LitSums sums_;
  std::size_t width_ = 0;
  std::size_t height_ = 0;
};

}  // namespace litgrid

#endif
