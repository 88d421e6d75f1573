#include "rimmark/grid_reader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/leading_int.h"
#include "rimmark/byte_lanes.h"

namespace rimmark {

static_assert(sizeof(std::size_t) >= 8, "the cell bound needs a 64-bit size_t");

namespace {

// Input of unknown size (a pipe) starts with room for this many cells and
// doubles; a regular file is sized from its length at once.
constexpr std::size_t kUnknownSizeCells = std::size_t{64} << 20;

// Read size: large enough that system calls cost nothing per cell, small
// enough to stay in the CPU's second-level cache while it is copied out.
constexpr std::size_t kChunkSize = std::size_t{256} << 10;

}  // namespace

GridReader::GridReader(std::uint64_t input_size) : input_size_(input_size) {}

bool GridReader::refuse(std::string message) {
  error_ = std::move(message);
  state_ = State::kFailed;
  grid_.cells.reset();
  return false;
}

bool GridReader::refuseLineLength(std::uint64_t cells) {
  return refuse("line " + std::to_string(lineNumber()) + " has " + std::to_string(cells) +
                (cells == 1 ? " cell" : " cells") + ", expected " + std::to_string(grid_.width));
}

std::size_t GridReader::headerByte(const char* data, std::size_t n) {
  const char* lf = static_cast<const char*>(std::memchr(data, '\n', n));
  std::size_t line = lf ? static_cast<std::size_t>(lf - data) : n;
  std::size_t keep = std::min(line, kHeaderKeep - header_used_);
  std::memcpy(header_text_ + header_used_, data, keep);
  header_used_ += keep;
  header_started_ = true;
  if (!lf) return n;
  endHeaderLine();
  return line + 1;
}

bool GridReader::endHeaderLine() {
  const char* what = header_line_ == 1 ? "the width" : "the height";
  std::string where = "line " + std::to_string(header_line_) + ": ";
  litgrid::LeadingInt v = litgrid::parseLeadingInt(header_text_, header_used_);
  if (!v.has_digits) return refuse(where + what + " is not a number");
  if (v.value < 1) {
    return refuse(where + what + (v.fits_int ? " " + std::to_string(v.value) : std::string()) +
                  " is below 1");
  }
  if (!v.fits_int) return refuse(where + what + " is beyond " + std::to_string(INT_MAX));
  header_value_[header_line_ - 1] = static_cast<std::uint64_t>(v.value);
  header_used_ = 0;
  header_started_ = false;
  if (header_line_ == 1) {
    header_line_ = 2;
    return true;
  }
  return startGrid();
}

bool GridReader::startGrid() {
  std::uint64_t width = header_value_[0];
  std::uint64_t height = header_value_[1];
  // Both are below 2^31, so the product cannot wrap.
  if (width * height > kMaxCells) {
    return refuse("line 2: a grid of " + std::to_string(width) + " x " + std::to_string(height) +
                  " cells is beyond the limit of " + std::to_string(kMaxCells) + " cells");
  }
  grid_.width = static_cast<std::size_t>(width);
  grid_.height = static_cast<std::size_t>(height);
  std::size_t total = grid_.width * grid_.height;
  // The rest of the input holds at least one byte per cell, so a file that
  // claims more cells than it has bytes never gets more memory than bytes.
  std::size_t first = total;
  if (input_size_ == kUnknownSize) {
    first = std::min(total, kUnknownSizeCells);
  } else {
    std::uint64_t left = input_size_ > consumed_ ? input_size_ - consumed_ : 0;
    if (left < first) first = static_cast<std::size_t>(left);
  }
  capacity_ = std::max<std::size_t>(first, 1);
  grid_.cells.reset(new char[capacity_]);
  state_ = State::kCells;
  return true;
}

void GridReader::ensureCapacity(std::size_t needed) {
  if (needed <= capacity_) return;
  // The input turned out longer than its size said (or its size was unknown).
  std::size_t total = grid_.width * grid_.height;
  std::size_t grown = std::min(total, std::max(needed, capacity_ * 2));
  std::unique_ptr<char[]> cells(new char[grown]);
  std::memcpy(cells.get(), grid_.cells.get(), row_ * grid_.width + column_);
  grid_.cells = std::move(cells);
  capacity_ = grown;
}

std::size_t GridReader::cellBytes(const char* data, std::size_t n) {
  std::size_t take = std::min(n, grid_.width - column_);
  std::size_t offset = row_ * grid_.width + column_;
  ensureCapacity(offset + take);
  char* cells = grid_.cells.get() + offset;

  // One pass: copy, look for a line feed and count the lit cells, a word at a
  // time; a word holding a line feed goes to the byte loop, which finds it.
  std::uint64_t count = 0;
  std::uint64_t index_sum = 0;
  std::size_t i = 0;
  for (; i + lanes::kWidth <= take; i += lanes::kWidth) {
    std::uint64_t word = lanes::load(data + i);
    if (lanes::equalMask(word, '\n') != 0) break;
    lanes::store(cells + i, word);
    std::uint64_t ones = lanes::litLanes(word);
    unsigned c = lanes::laneCount(ones);
    count += c;
    index_sum += std::uint64_t{c} * (column_ + i) + lanes::laneIndexSum(ones);
  }
  for (; i < take; ++i) {
    char c = data[i];
    if (c == '\n') {
      // The line ends before its width: its cells are what came before the
      // line feed, less a carriage return just before it.
      std::size_t length = column_ + i;
      bool cr = length > 0 && grid_.cells[offset + i - 1] == '\r';
      refuseLineLength(length - (cr ? 1 : 0));
      return take;
    }
    cells[i] = c;
    if (c == '1') {
      ++count;
      index_sum += column_ + i;
    }
  }
  grid_.lit_count += count;
  grid_.column_sum += index_sum;
  grid_.row_sum += count * row_;
  column_ += take;
  if (column_ == grid_.width) state_ = State::kLineEnd;
  return take;
}

bool GridReader::endRow() {
  // A carriage return as the last of width cells belongs to the line end, so
  // the line was one cell short.
  if (cellAt(grid_.width - 1) == '\r' && state_ == State::kLineEnd) {
    return refuseLineLength(grid_.width - 1);
  }
  ++row_;
  column_ = 0;
  state_ = row_ == grid_.height ? State::kDone : State::kCells;
  return true;
}

std::size_t GridReader::longLineBytes(const char* data, std::size_t n) {
  const char* lf = static_cast<const char*>(std::memchr(data, '\n', n));
  std::size_t part = lf ? static_cast<std::size_t>(lf - data) : n;
  long_cells_ += part;
  if (part > 0) long_last_cr_ = data[part - 1] == '\r';
  if (lf) refuseLineLength(long_cells_ - (long_last_cr_ ? 1 : 0));
  return lf ? part + 1 : n;
}

bool GridReader::feed(const char* data, std::size_t n) {
  while (n > 0) {
    std::size_t used = 1;
    switch (state_) {
      case State::kHeader:
        used = headerByte(data, n);
        break;
      case State::kCells:
        used = cellBytes(data, n);
        break;
      case State::kLineEnd:
      case State::kAfterCr:
        if (*data == '\n') {
          endRow();
        } else if (*data == '\r' && state_ == State::kLineEnd) {
          state_ = State::kAfterCr;
        } else {
          // More cells than the width: count the rest of the line for the
          // message. A carriage return not followed by the line feed is a cell.
          long_cells_ = grid_.width + (state_ == State::kAfterCr ? 2 : 1);
          long_last_cr_ = *data == '\r';
          state_ = State::kLongLine;
        }
        break;
      case State::kLongLine:
        used = longLineBytes(data, n);
        break;
      case State::kDone:
        return true;
      case State::kFailed:
        return false;
    }
    consumed_ += used;
    data += used;
    n -= used;
  }
  return state_ != State::kFailed;
}

bool GridReader::finish() {
  // The end of the file ends the line being read, as a line feed would.
  switch (state_) {
    case State::kHeader:
      if (header_started_ && !endHeaderLine()) return false;
      if (state_ == State::kHeader) {
        return refuse("line " + std::to_string(header_line_) + " is missing: the file ends before " +
                      (header_line_ == 1 ? "the width" : "the height"));
      }
      break;
    case State::kCells:
      if (column_ > 0) {
        bool cr = cellAt(column_ - 1) == '\r';
        return refuseLineLength(column_ - (cr ? 1 : 0));
      }
      break;
    case State::kLineEnd:
    case State::kAfterCr:
      if (!endRow()) return false;
      break;
    case State::kLongLine:
      return refuseLineLength(long_cells_ - (long_last_cr_ ? 1 : 0));
    case State::kDone:
      return true;
    case State::kFailed:
      return false;
  }
  if (state_ == State::kDone) return true;
  return refuse("line " + std::to_string(lineNumber()) + " is missing: the file ends after " +
                std::to_string(row_) + " of " + std::to_string(grid_.height) + " rows");
}

bool readGridFile(const std::string& path, Grid& grid, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  std::uint64_t size = GridReader::kUnknownSize;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
  GridReader reader(size);
  std::unique_ptr<char[]> chunk(new char[kChunkSize]);
  bool read_failed = false;
  while (!reader.complete()) {
    ssize_t got = ::read(fd, chunk.get(), kChunkSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::string("cannot read: ") + std::strerror(errno);
      read_failed = true;
      break;
    }
    if (got == 0 || !reader.feed(chunk.get(), static_cast<std::size_t>(got))) break;
  }
  ::close(fd);
  if (read_failed) return false;
  if (!reader.finish()) {
    error = reader.error();
    return false;
  }
  grid = std::move(reader.grid());
  return true;
}

}  // namespace rimmark
