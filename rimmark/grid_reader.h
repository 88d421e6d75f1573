// grid_reader.h - reads a text grid (width line, height line, one line per row)
// into memory, counting its lit cells and summing their positions on the way.
//
// Contract:
//  - Cells are addressed as (column, row), both from 0, column 0 at the left
//    and row 0 at the top; cell (x, y) is cells[y * width + x], stored exactly
//    as read (only '1' is lit; any other byte is an unlit cell kept as it is).
//  - Header: each of lines 1 and 2 holds a number read by atoi rules (leading
//    white space, optional sign, digits, the rest of the line ignored); only
//    the first kHeaderKeep bytes of the line are looked at. Width and height
//    must be 1 to INT_MAX and width x height at most kMaxCells; anything else
//    is refused before any cell memory is set aside.
//  - Rows: lines 3 to height + 2 each hold exactly width cells. One carriage
//    return just before the line's end (its line feed, or the end of the file)
//    is dropped; the line feed after the last row may be missing. A shorter or
//    longer line, or fewer rows than the height, is refused. Whatever follows
//    the last row is not read.
//  - The reader takes its input in pieces of any size (feed), so the same code
//    serves a file read in chunks and bytes held in memory. Memory: the grid,
//    grown row by row from a guess taken from the input's size, and nothing
//    per cell beyond it.
//  - Failures come back as false with error() set to one line naming the line
//    of the file ("line 7 has 5 cells, expected 8"); nothing is printed.
#ifndef LITGRID_RIMMARK_GRID_READER_H
#define LITGRID_RIMMARK_GRID_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace rimmark {

// 2^32 cells (4 GiB of grid). Within it the lit count, and the sums of the
// column and row numbers of the lit cells (each below 2^31), fit in 64 bits.
constexpr std::uint64_t kMaxCells = std::uint64_t{1} << 32;

struct Grid {
  std::size_t width = 0;
  std::size_t height = 0;
  std::unique_ptr<char[]> cells;  // width * height bytes, row after row
  std::uint64_t lit_count = 0;    // cells holding '1'
  std::uint64_t column_sum = 0;   // sum of the column numbers of the lit cells
  std::uint64_t row_sum = 0;      // sum of the row numbers of the lit cells

  const char* row(std::size_t y) const { return cells.get() + y * width; }
};

class GridReader {
 public:
  static constexpr std::uint64_t kUnknownSize = UINT64_MAX;

  // input_size: the number of bytes the input will hold, when known; it only
  // sizes the first allocation (a wrong value costs a reallocation, not a fault).
  explicit GridReader(std::uint64_t input_size = kUnknownSize);

  // Takes the next n bytes of the input. Returns false once the input has been
  // refused; bytes after the last row are ignored.
  bool feed(const char* data, std::size_t n);
  // Ends the input. Returns true when a whole grid has been read.
  bool finish();
  // True once every row is in: the caller may stop reading.
  bool complete() const { return state_ == State::kDone; }

  const std::string& error() const { return error_; }
  // The grid read; valid after finish() returned true.
  Grid& grid() { return grid_; }

 private:
  enum class State { kHeader, kCells, kLineEnd, kAfterCr, kLongLine, kDone, kFailed };

  // Bytes of a header line kept for parsing; a valid one holds at most 11, and
  // a longer run of white space or digits would be refused all the same.
  static constexpr std::size_t kHeaderKeep = 64;

  std::size_t headerByte(const char* data, std::size_t n);
  bool endHeaderLine();
  bool startGrid();
  void ensureCapacity(std::size_t needed);
  std::size_t cellBytes(const char* data, std::size_t n);
  std::size_t longLineBytes(const char* data, std::size_t n);
  bool endRow();
  bool refuse(std::string message);
  bool refuseLineLength(std::uint64_t cells);
  char cellAt(std::size_t column) const { return grid_.cells[row_ * grid_.width + column]; }
  std::uint64_t lineNumber() const { return std::uint64_t{row_} + 3; }

  State state_ = State::kHeader;
  std::string error_;
  Grid grid_;
  std::uint64_t input_size_;  // kUnknownSize, or the bytes the input holds
  std::uint64_t consumed_ = 0;

  // Header.
  int header_line_ = 1;  // 1: width, 2: height
  char header_text_[kHeaderKeep] = {};
  std::size_t header_used_ = 0;
  bool header_started_ = false;             // a byte of this header line has come
  std::uint64_t header_value_[2] = {0, 0};  // width, height once parsed

  // Rows.
  std::size_t row_ = 0;           // row being read
  std::size_t column_ = 0;        // cells of that row read so far
  std::size_t capacity_ = 0;      // cells the cell memory holds
  std::uint64_t long_cells_ = 0;  // cells counted on a line that is too long
  bool long_last_cr_ = false;     // the last byte counted there was a carriage return
};

// Reads the text grid at path in chunks. Returns false with error set to the
// reason ("cannot open: No such file or directory", "line 4 has 2 cells, ...").
bool readGridFile(const std::string& path, Grid& grid, std::string& error);

}  // namespace rimmark

#endif
