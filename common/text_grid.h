// text_grid.h - the one reader of text grids: a width line, a height line,
// then one line of cells per row.
//
// Contract:
//  - Cells are addressed as (column, row), both from 0, column 0 at the left
//    and row 0 at the top. Rows reach the sink in order, row 0 first, each
//    one's cells from column 0 up.
//  - Header, the same in both modes (one function, headerNumber): lines 1 and
//    2 each start with a number read by atoi rules (leading blanks, optional
//    sign, digits; the rest of the line ignored). A line that does not, or a
//    missing line, is refused ("line 1: the width is not a number") as soon
//    as its bytes show it. Blanks and leading zeros may make a header line
//    long, but no line may exceed kMaxLineBytes: an input that never ends a
//    line is refused at once.
//  - Lenient mode (the block analysis): only '1' is lit and every other byte
//    becomes '0'; a short row is padded with '0', a long one cut, missing rows
//    are all '0'. A row line running more than kMaxRowOverrun bytes beyond
//    its width is refused ("line 3 is longer than 1048579 bytes"), so that no
//    input of bounded length is read without end. An empty input, and a width or height of 0, give an empty
//    grid; a number below 0 or beyond an int is refused. It sets no size limit
//    of its own: the sink refuses what it cannot hold in begin().
//  - Strict mode (the outline program): every byte is kept as read; width and
//    height are 1 to INT_MAX, at most kStrictMaxCells cells; each row holds
//    exactly width cells, and a shorter or longer line, or a missing row, is
//    refused naming the line ("line 7 has 5 cells, expected 8").
//  - Both modes: one carriage return just before a line feed (or the end of
//    the input) is dropped; the last line feed may be missing; nothing after
//    the last row is read. In strict mode a row line running more than
//    kMaxLineBytes bytes beyond its width is refused without counting on.
//  - The reader takes its input in pieces of any size (feed), so one parser
//    serves a file read in chunks and bytes in memory; the result is the same
//    however the input is cut.
//  - Memory: the reader holds one header line (kMaxLineBytes); the cells go
//    where the sink says. GridBuilder keeps them in a litgrid::Grid grown as
//    the bytes arrive, so it never holds more cells than the input has bytes
//    (twice what has come, when the input's size is unknown).
//  - Parallel reading (readTextGridFile with a pool of more than one thread):
//    a regular file whose rows all have one layout (width cells then "\n",
//    or width cells then "\r\n"; the last row's line end as above) is read
//    in row bands at once, each band with pread into a buffer of its thread's
//    own, straight into the sink's room for all rows. Anything else (another
//    line length, a line feed among the cells, a sink without that room, a
//    read error) is read again from the start by the sequential reader, so
//    that every grid, sum and message is exactly what one thread gives.
//    A sink whose rows live apart (separateRows()) is filled in bands too:
//    each row's room is asked for (rowCells) by the thread that reads it.
//  - Failures are a litgrid::Status with one line of words; nothing throws
//    (a lack of memory is "not enough memory for the grid") and nothing is
//    printed.
#ifndef LITGRID_COMMON_TEXT_GRID_H
#define LITGRID_COMMON_TEXT_GRID_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/grid.h"
#include "common/leading_int.h"
#include "common/status.h"
#include "common/threads.h"

namespace litgrid {

enum class GridMode { kLenient, kStrict };

// The longest header line, and (strict mode) the most a row line may run
// beyond its width before it is refused without counting its cells.
// A header number needs at most 11 bytes, so this leaves room for any padding
// a tool might write, keeps the header line in a fixed buffer, and bounds the
// bytes read before an input that is no grid (/dev/zero) is refused.
constexpr std::size_t kMaxLineBytes = 4096;

// Lenient mode: the most a row line may run beyond its width (and be cut)
// before it is refused. Far more than any tool pads a row with, while an input
// that never ends its row (/dev/zero) is refused after 1 MiB.
constexpr std::size_t kMaxRowOverrun = std::size_t{1} << 20;

// 2^32 cells (4 GiB of grid) in strict mode. Within it a lit count and the
// sums of the column and row numbers of the lit cells fit in 64 bits.
constexpr std::uint64_t kStrictMaxCells = std::uint64_t{1} << 32;

// The header rule of both modes: the number at the start of header line
// line_number (1: the width, 2: the height), n bytes without the line feed.
Status headerNumber(const char* line, std::size_t n, int line_number, LeadingInt& value);

// Where the rows go.
class GridSink {
 public:
  virtual ~GridSink() = default;
  // The input holds this many bytes; called before begin() when known.
  virtual void expectBytes(std::uint64_t bytes) { (void)bytes; }
  // The header has been read: width x height cells follow. A failure refuses
  // the input with its message.
  virtual Status begin(std::size_t width, std::size_t height) = 0;
  // Room for cells [x, x + n) of row y (n >= 1), or nullptr when no memory
  // can be had. Valid until the next call.
  virtual char* cells(std::size_t y, std::size_t x, std::size_t n) = 0;
  // Lenient mode: rows y to the last are missing from the input, so all
  // unlit. A sink that returns true takes them so, and gets no cells() or
  // rowDone() call for them (a short header of a tall grid then costs
  // nothing); by default each is handed over as a row of '0'.
  virtual bool unlitRows(std::size_t y) {
    (void)y;
    return false;
  }
  // Row y holds all its width cells. A failure refuses the input.
  virtual Status rowDone(std::size_t y) {
    (void)y;
    return Status();
  }

  // Parallel reading. begin() may come again on the same sink, when the
  // parallel reader hands over to the sequential one: it starts afresh.
  // allRows(): room for all rows at once after begin() (row y at
  // allRows() + y * width), or nullptr, the default, for a sink that takes
  // its rows one at a time. bands(n): the rows come in bands 0 .. n - 1.
  // rowFilled(band, y): row y of that band holds its cells; called from
  // several threads at once, in row order within a band. allRowsDone(): all
  // rows are in, in place of every rowDone(). A failure refuses the input.
  virtual char* allRows() { return nullptr; }
  // For a sink without allRows(): true when its rows live apart and each can
  // be had on its own by rowCells(y), room for row y's width cells (nullptr
  // when no memory can be had). rowCells is called once per row, from several
  // threads at once, by the thread that then fills that row; a row's room
  // must stay where it is until the sink is begun again or destroyed.
  virtual bool separateRows() const { return false; }
  virtual char* rowCells(std::size_t y) {
    (void)y;
    return nullptr;
  }
  virtual Status bands(std::size_t n) {
    (void)n;
    return Status();
  }
  virtual void rowFilled(std::size_t band, std::size_t y) {
    (void)band;
    (void)y;
  }
  virtual Status allRowsDone() { return Status(); }
};

// Keeps the cells in a Grid. Its first room is what the input can hold
// (expectBytes), or kUnknownSizeCells, and it doubles as needed.
class GridBuilder : public GridSink {
 public:
  static constexpr std::size_t kUnknownSizeCells = std::size_t{64} << 20;

  void expectBytes(std::uint64_t bytes) override { input_bytes_ = bytes; }
  Status begin(std::size_t width, std::size_t height) override;
  char* cells(std::size_t y, std::size_t x, std::size_t n) override;
  Status rowDone(std::size_t y) override;
  char* allRows() override;
  Status allRowsDone() override;
  // The grid read, once the reader's finish() succeeded.
  Grid& grid() { return grid_; }

 protected:
  Grid grid_;

 private:
  std::size_t height_ = 0;
  std::uint64_t input_bytes_ = UINT64_MAX;
};

class TextGridReader {
 public:
  TextGridReader(GridMode mode, GridSink& sink) : mode_(mode), sink_(sink) {}

  // Takes the next n bytes. Returns false once the input has been refused;
  // bytes after the last row are ignored.
  bool feed(const char* data, std::size_t n);
  // Ends the input: success when a whole grid has been read.
  Status finish();
  // Takes header bytes only, at most n: returns how many it used. Once the
  // header is read (or refused), the reader stands before the first row.
  std::size_t feedHeader(const char* data, std::size_t n);
  // True once every row is in: the caller may stop reading.
  bool complete() const { return state_ == State::kDone; }
  // The failure once refused.
  const Status& status() const { return status_; }

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }

 private:
  enum class State { kHeader, kCells, kLineEnd, kAfterCr, kSkip, kLongLine, kDone, kFailed };

  bool feedSome(const char* data, std::size_t n);
  Status finishSome();
  std::size_t headerBytes(const char* data, std::size_t n);
  bool numberMayStart();
  bool endHeaderLine();
  bool startRows();
  std::size_t cellBytes(const char* data, std::size_t n);
  std::size_t skipBytes(const char* data, std::size_t n);
  bool endRow();
  bool padRow();
  bool padRows();
  bool refuse(Status failure);
  bool refuse(std::string message) { return refuse(Status::failure(std::move(message))); }
  bool refuseLineLength(std::uint64_t cells);
  bool refuseLongLine(std::uint64_t line, std::size_t past_width);
  std::uint64_t lineNumber() const { return std::uint64_t{row_} + 3; }

  GridMode mode_;
  GridSink& sink_;
  State state_ = State::kHeader;
  Status status_;
  bool any_byte_ = false;

  int header_line_ = 1;  // 1: width, 2: height
  char line_[kMaxLineBytes];
  std::size_t line_used_ = 0;
  std::size_t line_scanned_ = 0;  // bytes of the line numberMayStart() has looked at
  bool line_started_ = false;
  bool header_sign_ = false;      // the line's sign has been seen
  bool header_digit_ = false;     // the line's first digit has been seen
  std::int64_t header_value_[2] = {0, 0};

  std::size_t width_ = 0;
  std::size_t height_ = 0;
  std::size_t row_ = 0;           // row being read
  std::size_t column_ = 0;        // its cells read so far
  char last_ = 0;                 // the last byte stored in that row
  std::uint64_t line_bytes_ = 0;  // bytes of the line counted beyond the width (kSkip, kLongLine)
  bool long_last_cr_ = false;     // the last of them was a carriage return
};

// The rows of a regular file of one layout, read in bands from any thread:
// the parallel reader below, and a program that works on bands as they come.
class GridBands {
 public:
  GridBands() = default;
  ~GridBands();
  GridBands(const GridBands&) = delete;
  GridBands& operator=(const GridBands&) = delete;

  // Opens path and reads its header, telling sink its size and begin() as the
  // reader would; anything but a regular file (a FIFO) is never opened. True when path is a regular file whose rows can all be of
  // one layout, as far as the header, the first row's line end and the size
  // show; false for anything else, which readTextGridFile is to read (it
  // gives every message).
  bool open(const std::string& path, GridMode mode, GridSink& sink);
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  // Reads rows [y0, y1) into dst, width cells a row as the reader keeps them,
  // through buffer (a read buffer of the calling thread's own: its capacity,
  // or kReadChunk when it has none, is the read size), and checks each row's
  // layout. False when a row is not of the layout or cannot be
  // read. Any number of threads may read at once.
  bool readRows(std::size_t y0, std::size_t y1, char* dst, Grid& buffer) const;
  // The same into the rooms of a sink whose rows live apart: each row's room
  // is asked of sink.rowCells(y) as its first cells arrive. False also when a
  // room cannot be had.
  bool readRows(std::size_t y0, std::size_t y1, GridSink& sink, Grid& buffer) const;

 private:
  bool lastCellMayBeCr(std::size_t y) const;
  bool readRowsTo(std::size_t y0, std::size_t y1, char* dst, GridSink* sink, Grid& buffer) const;

  int fd_ = -1;
  GridMode mode_ = GridMode::kStrict;
  std::uint64_t size_ = 0;
  std::uint64_t body_ = 0;      // where row 0 starts
  std::uint64_t stride_ = 0;    // from one row's start to the next
  std::uint64_t last_end_ = 0;  // where the last row's cells end
  std::size_t width_ = 0;
  std::size_t height_ = 0;
  bool crlf_ = false;     // rows end in "\r\n"
  bool last_lf_ = false;  // the last row ends in a line feed or the file
};

// Reads the text grid in the size bytes at data.
Status readTextGrid(const char* data, std::size_t size, GridMode mode, GridSink& sink);
Status readTextGrid(const char* data, std::size_t size, GridMode mode, Grid& grid);
// Read size: large enough that system calls cost nothing per cell.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// Reads the text grid in the file at path (a regular file, a FIFO or a pipe
// such as /dev/stdin; a directory is refused), kReadChunk bytes at a time.
// Failures: "cannot open: No such file or directory", "cannot read: ...", or
// the reader's. With a pool of more than one thread a regular file is read in
// bands of about band_bytes bytes on all of them (see the contract above).
Status readTextGridFile(const std::string& path, GridMode mode, GridSink& sink);
Status readTextGridFile(const std::string& path, GridMode mode, Grid& grid);
Status readTextGridFile(const std::string& path, GridMode mode, GridSink& sink, ThreadPool& pool,
                        std::size_t band_bytes = kReadChunk);
Status readTextGridFile(const std::string& path, GridMode mode, Grid& grid, ThreadPool& pool,
                        std::size_t band_bytes = kReadChunk);

}  // namespace litgrid

#endif
