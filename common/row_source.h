// row_source.h - where rows of cells come from, for the labelling core
// (core/label.h): the text-grid reader, a grid in memory, a picture, a numpy
// mask. A source hands rows top to bottom, in chunks, to a RowTaker, and
// says whether they stay in memory so that they can be read again.
//
// Contract: see each member. Nothing throws; a failure is a Status.
#ifndef LITGRID_COMMON_ROW_SOURCE_H
#define LITGRID_COMMON_ROW_SOURCE_H

#include <cstddef>
#include <cstdint>

#include "common/status.h"

namespace litgrid {

// A height that the source cannot tell before its rows (a pipe, a stream).
constexpr std::int64_t kUnknownHeight = -1;

// What label() gives a source to hand its rows to.
class RowTaker {
 public:
  virtual ~RowTaker() = default;
  // Once, before any row: the width of every row, and the height when known.
  virtual Status begin(std::size_t width, std::int64_t height) = 0;
  // How many rows the core would take at once (the plan's chunk; past the
  // first chunk, taller when its blocks were sparse: a source may ask again
  // after each chunk); a source may hand fewer or more, a chunk at a time.
  virtual std::size_t chunkRows() const = 0;
  // The next count rows, each `width` bytes. With a source whose rows stay
  // (rowsStay), the pointers must stay valid and the rows unchanged until
  // label() returns; otherwise they are read only during the call.
  virtual Status take(const char* const* rows, std::size_t count) = 0;
  // The count rows left of the grid hold no lit cell (an input that ends
  // short of its height): no take() follows. A source whose rows do not stay
  // may hand them so rather than as rows; a streaming taker then counts them
  // in the height without reading a cell. By default a failure.
  virtual Status unlitRows(std::size_t count);
};

// Where rows of cells come from: the text-grid reader, a grid in memory, a
// picture, a numpy mask.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Hands the grid to rows: begin() once, then take() for every row, top to
  // bottom, then returns. An empty grid calls begin(0, 0) or nothing at all.
  // A failure of rows is returned as it is; a failure of the source's own
  // (it cannot be read) as the source says it.
  virtual Status feed(RowTaker& rows) = 0;
  // True when the rows handed stay in memory, unchanged, until label()
  // returns, so that the core can read them again (a grid in memory).
  virtual bool rowsStay() const { return false; }
};

// A grid of rows already in memory as a source (rowsStay).
class MemoryRows final : public RowSource {
 public:
  MemoryRows(const char* const* rows, std::size_t height, std::size_t width)
      : rows_(rows), height_(height), width_(width) {}
  Status feed(RowTaker& taker) override;
  bool rowsStay() const override { return true; }

 private:
  const char* const* rows_;
  std::size_t height_, width_;
};

}  // namespace litgrid

#endif
