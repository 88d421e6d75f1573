// text_grid_rows.h - a text grid file as a row source (common/row_source.h):
// the one reader (common/text_grid.h) in its lenient mode, handing its rows
// to the labelling core a chunk at a time.
//
// Contract:
//  - feed() reads the file at path (a regular file, a FIFO or a pipe such as
//    /dev/stdin) and hands its rows top to bottom in chunks of the taker's
//    chunkRows() rows, in one buffer of the source's own that the next chunk
//    reuses (the rows do not stay). Rows missing at the end of the input are
//    handed as unlit (RowTaker::unlitRows), so that a short input of a tall
//    header costs nothing for them. An empty input hands no row.
//  - A regular file whose rows all have one layout (GridBands) is read a
//    chunk at a time, the chunk's rows in bands on the pool's threads at
//    once, each band through a read buffer of its own. The bands follow the
//    chunk: no more than its rows, each of kMinReadBytes of the file at
//    least, so that the buffers hold about a chunk's bytes whatever the
//    threads. From the first row of another layout (or a read error) on,
//    and for anything else, the sequential reader reads on: every row and
//    message is what readTextGridFile gives, for every thread count.
//  - Memory: a chunk of rows, the read buffers, and the reader's line.
//  - Failures: the reader's ("cannot open: ...", "line 1: ..."), lack of
//    memory ("not enough memory for the grid"); the taker's as it gave them.
//    Nothing throws.
#ifndef LITGRID_COMMON_TEXT_GRID_ROWS_H
#define LITGRID_COMMON_TEXT_GRID_ROWS_H

#include <cstddef>
#include <string>

#include "common/row_source.h"
#include "common/status.h"
#include "common/threads.h"

namespace litgrid {

class TextGridRows final : public RowSource {
 public:
  // The least of a file a band of a chunk reads.
  static constexpr std::size_t kMinReadBytes = std::size_t{64} << 10;

  TextGridRows(std::string path, ThreadPool& pool) : path_(std::move(path)), pool_(pool) {}
  Status feed(RowTaker& taker) override;

 private:
  std::string path_;
  ThreadPool& pool_;
};

}  // namespace litgrid

#endif
