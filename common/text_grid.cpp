#include "common/text_grid.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "common/descriptors.h"

namespace litgrid {

namespace {

constexpr char kLit = '1';
constexpr char kUnlit = '0';
constexpr const char* kNoMemory = "not enough memory for the grid";

// Only '1' is lit; every other byte loads as '0'. Written without branches
// or aliasing so that the compiler turns it into vector instructions: it
// touches every cell of the grid.
void loadLenient(char* __restrict dst, const char* __restrict src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(kUnlit + (src[i] == kLit));
}

const char* headerWhat(int line_number) { return line_number == 1 ? "the width" : "the height"; }

}  // namespace

Status headerNumber(const char* line, std::size_t n, int line_number, LeadingInt& value) {
  value = parseLeadingInt(line, n);
  if (!value.has_digits) {
    return Status::failure("line " + std::to_string(line_number) + ": " + headerWhat(line_number) +
                           " is not a number");
  }
  return Status();
}

// ---- GridBuilder

Status GridBuilder::begin(std::size_t width, std::size_t height) {
  Status s = grid_.allocate(width, 0, kUnlit);
  if (!s) return s;
  if (width != 0 && height > static_cast<std::size_t>(-1) / width) {
    return Status::failure("a grid of " + std::to_string(width) + " x " + std::to_string(height) +
                           " cells does not fit in memory");
  }
  height_ = height;
  // The rest of the input holds at least one byte per cell, so an input that
  // claims more cells than it has bytes never gets more memory than bytes.
  std::size_t first = width * height;
  if (input_bytes_ == UINT64_MAX) {
    first = std::min(first, kUnknownSizeCells);
  } else if (input_bytes_ < first) {
    first = static_cast<std::size_t>(input_bytes_);
  }
  if (first == 0) return Status();
  s = grid_.reserve(first);
  if (!s) {
    return Status::failure("not enough memory for a grid of " + std::to_string(width) + " x " +
                           std::to_string(height) + " cells");
  }
  return Status();
}

char* GridBuilder::cells(std::size_t y, std::size_t x, std::size_t n) {
  const std::size_t offset = y * grid_.width() + x;
  const std::size_t need = offset + n;
  if (need > grid_.capacity()) {
    // The input is longer than its size said, or its size was unknown.
    const std::size_t total = grid_.width() * height_;
    const std::size_t grown = std::min(total, std::max(need, grid_.capacity() * 2));
    if (!grid_.reserve(grown)) return nullptr;
  }
  return grid_.data() + offset;
}

Status GridBuilder::rowDone(std::size_t y) {
  // The room is there already: this only counts the row in.
  return grid_.setHeight(y + 1);
}

char* GridBuilder::allRows() {
  const std::size_t total = grid_.width() * height_;
  if (total == 0 || !grid_.reserve(total)) return nullptr;
  return grid_.data();
}

Status GridBuilder::allRowsDone() { return grid_.setHeight(height_); }

// ---- TextGridReader

bool TextGridReader::refuse(Status failure) {
  status_ = std::move(failure);
  state_ = State::kFailed;
  return false;
}

bool TextGridReader::refuseLineLength(std::uint64_t cells) {
  return refuse("line " + std::to_string(lineNumber()) + " has " + std::to_string(cells) +
                (cells == 1 ? " cell" : " cells") + ", expected " + std::to_string(width_));
}

bool TextGridReader::refuseLongLine(std::uint64_t line, std::size_t past_width) {
  return refuse("line " + std::to_string(line) + " is longer than " +
                std::to_string(std::uint64_t{width_} + past_width) + " bytes");
}

std::size_t TextGridReader::headerBytes(const char* data, std::size_t n) {
  const char* lf = static_cast<const char*>(std::memchr(data, '\n', n));
  const std::size_t part = lf ? static_cast<std::size_t>(lf - data) : n;
  const std::size_t keep = std::min(part, kMaxLineBytes - line_used_);
  std::memcpy(line_ + line_used_, data, keep);
  line_used_ += keep;
  line_started_ = true;
  // A line that can no longer start with a number is refused as soon as that
  // shows, as the whole line would be (a binary file, /dev/zero).
  if (!numberMayStart()) {
    endHeaderLine();
    return n;
  }
  if (part > keep) {
    refuse("line " + std::to_string(header_line_) + " is longer than " +
           std::to_string(kMaxLineBytes) + " bytes");
    return n;
  }
  if (!lf) return n;
  endHeaderLine();
  return part + 1;
}

bool TextGridReader::numberMayStart() {
  // By the rules of parseLeadingInt: blanks, an optional sign, then a digit.
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!header_digit_ && line_scanned_ < line_used_) {
    const char c = line_[line_scanned_];
    if (c >= '0' && c <= '9') {
      header_digit_ = true;
    } else if (header_sign_ || !(blank(c) || c == '+' || c == '-')) {
      return false;
    } else if (c == '+' || c == '-') {
      header_sign_ = true;
    }
    ++line_scanned_;
  }
  return true;
}

bool TextGridReader::endHeaderLine() {
  LeadingInt v;
  Status s = headerNumber(line_, line_used_, header_line_, v);
  if (!s) return refuse(std::move(s));
  const std::string where = "line " + std::to_string(header_line_) + ": ";
  const char* what = headerWhat(header_line_);
  if (mode_ == GridMode::kStrict) {
    if (v.value < 1) {
      return refuse(where + what + (v.fits_int ? " " + std::to_string(v.value) : std::string()) +
                    " is below 1");
    }
    if (!v.fits_int) return refuse(where + what + " is beyond " + std::to_string(INT_MAX));
  } else {
    const char* name = header_line_ == 1 ? "width" : "height";
    if (!v.fits_int) return refuse(where + name + " does not fit an int");
    if (v.value < 0) return refuse(where + name + " " + std::to_string(v.value) + " is below 0");
  }
  header_value_[header_line_ - 1] = v.value;
  line_used_ = 0;
  line_scanned_ = 0;
  line_started_ = false;
  header_sign_ = false;
  header_digit_ = false;
  if (header_line_ == 1) {
    header_line_ = 2;
    return true;
  }
  return startRows();
}

bool TextGridReader::startRows() {
  // Both lie within [0, INT_MAX], so the product cannot wrap.
  const std::uint64_t width = static_cast<std::uint64_t>(header_value_[0]);
  const std::uint64_t height = static_cast<std::uint64_t>(header_value_[1]);
  if (mode_ == GridMode::kStrict && width * height > kStrictMaxCells) {
    return refuse("line 2: a grid of " + std::to_string(width) + " x " + std::to_string(height) +
                  " cells is beyond the limit of " + std::to_string(kStrictMaxCells) + " cells");
  }
  width_ = static_cast<std::size_t>(width);
  height_ = static_cast<std::size_t>(height);
  Status s = sink_.begin(width_, height_);
  if (!s) return refuse(std::move(s));
  state_ = height_ == 0 ? State::kDone : State::kCells;
  return true;
}

bool TextGridReader::endRow() {
  Status s = sink_.rowDone(row_);
  if (!s) return refuse(std::move(s));
  ++row_;
  column_ = 0;
  last_ = 0;
  line_bytes_ = 0;
  state_ = row_ == height_ ? State::kDone : State::kCells;
  return true;
}

bool TextGridReader::padRow() {
  if (column_ < width_) {
    char* dst = sink_.cells(row_, column_, width_ - column_);
    if (dst == nullptr) return refuse(kNoMemory);
    std::memset(dst, kUnlit, width_ - column_);
    column_ = width_;
  }
  return true;
}

bool TextGridReader::padRows() {
  // A row cut short is finished cell by cell; whole missing rows may be taken
  // at once by a sink that needs no cells for them.
  if (row_ < height_ && column_ > 0 && (!padRow() || !endRow())) return false;
  if (row_ < height_ && sink_.unlitRows(row_)) row_ = height_;
  while (row_ < height_) {
    if (!padRow() || !endRow()) return false;
  }
  state_ = State::kDone;
  return true;
}

std::size_t TextGridReader::cellBytes(const char* data, std::size_t n) {
  const std::size_t take = std::min(n, width_ - column_);
  const char* lf = static_cast<const char*>(std::memchr(data, '\n', take));
  const std::size_t part = lf ? static_cast<std::size_t>(lf - data) : take;
  if (part > 0) {
    char* dst = sink_.cells(row_, column_, part);
    if (dst == nullptr) {
      refuse(kNoMemory);
      return n;
    }
    if (mode_ == GridMode::kStrict) {
      std::memcpy(dst, data, part);
    } else {
      loadLenient(dst, data, part);
    }
    last_ = data[part - 1];
    column_ += part;
  }
  if (lf) {
    if (mode_ == GridMode::kStrict) {
      // The line ends before its width: its cells are what came before the
      // line feed, less a carriage return just before it.
      refuseLineLength(column_ - (column_ > 0 && last_ == '\r' ? 1 : 0));
      return n;
    }
    // A carriage return before the line feed loaded as '0', as padding would.
    if (padRow()) endRow();
    return part + 1;
  }
  if (column_ == width_) {
    if (mode_ == GridMode::kStrict) {
      state_ = State::kLineEnd;
    } else if (endRow() && state_ != State::kDone) {
      state_ = State::kSkip;  // the rest of a long line is cut
    }
  }
  return part;
}

std::size_t TextGridReader::skipBytes(const char* data, std::size_t n) {
  const char* lf = static_cast<const char*>(std::memchr(data, '\n', n));
  const std::size_t part = lf ? static_cast<std::size_t>(lf - data) : n;
  line_bytes_ += part;
  if (part > 0) long_last_cr_ = data[part - 1] == '\r';
  // Strict mode would refuse a long line anyway, so it counts only a little
  // of it; lenient mode cuts a long row, but one without end (/dev/zero after
  // a header) must not be read for ever.
  const bool strict = state_ == State::kLongLine;
  const std::size_t bound = strict ? kMaxLineBytes : kMaxRowOverrun;
  if (line_bytes_ > bound) {
    // A cut row is done already: the line is the one before the row read.
    refuseLongLine(strict ? lineNumber() : lineNumber() - 1, bound);
    return n;
  }
  if (!lf) return n;
  if (state_ == State::kLongLine) {
    refuseLineLength(width_ + line_bytes_ - (long_last_cr_ ? 1 : 0));
  } else {
    line_bytes_ = 0;
    state_ = State::kCells;
  }
  return part + 1;
}

bool TextGridReader::feedSome(const char* data, std::size_t n) {
  while (n > 0) {
    std::size_t used = 1;
    switch (state_) {
      case State::kHeader:
        used = headerBytes(data, n);
        break;
      case State::kCells:
        used = cellBytes(data, n);
        break;
      case State::kLineEnd:
      case State::kAfterCr:
        if (*data == '\n') {
          // A carriage return as the last of width cells belongs to the line
          // end, so the line was one cell short.
          if (state_ == State::kLineEnd && last_ == '\r') return refuseLineLength(width_ - 1);
          endRow();
        } else if (*data == '\r' && state_ == State::kLineEnd) {
          state_ = State::kAfterCr;
        } else {
          // More cells than the width: count the rest of the line for the
          // message. A carriage return not followed by the line feed is a cell.
          line_bytes_ = state_ == State::kAfterCr ? 2 : 1;
          long_last_cr_ = *data == '\r';
          state_ = State::kLongLine;
        }
        break;
      case State::kSkip:
      case State::kLongLine:
        used = skipBytes(data, n);
        break;
      case State::kDone:
        return true;
      case State::kFailed:
        return false;
    }
    data += used;
    n -= used;
  }
  return state_ != State::kFailed;
}

std::size_t TextGridReader::feedHeader(const char* data, std::size_t n) {
  if (n > 0) any_byte_ = true;
  std::size_t used = 0;
  try {
    while (used < n && state_ == State::kHeader) used += headerBytes(data + used, n - used);
  } catch (const std::bad_alloc&) {
    refuse(kNoMemory);
  }
  return used;
}

bool TextGridReader::feed(const char* data, std::size_t n) {
  if (n > 0) any_byte_ = true;
  try {
    return feedSome(data, n);
  } catch (const std::bad_alloc&) {
    return refuse(kNoMemory);
  }
}

Status TextGridReader::finishSome() {
  // The end of the input ends the line being read, as a line feed would.
  if (state_ == State::kHeader) {
    if (!any_byte_ && mode_ == GridMode::kLenient) {
      header_value_[0] = header_value_[1] = 0;
      startRows();
    } else {
      if (line_started_) endHeaderLine();
      if (state_ == State::kHeader) {
        refuse("line " + std::to_string(header_line_) + " is missing: the file ends before " +
               headerWhat(header_line_));
      }
    }
  }
  const bool strict = mode_ == GridMode::kStrict;
  switch (state_) {
    case State::kHeader:
    case State::kFailed:
    case State::kDone:
      break;
    case State::kCells:
      if (strict && column_ > 0) refuseLineLength(column_ - (last_ == '\r' ? 1 : 0));
      break;
    case State::kLineEnd:
      if (last_ == '\r') {
        refuseLineLength(width_ - 1);
      } else {
        endRow();
      }
      break;
    case State::kAfterCr:
      endRow();
      break;
    case State::kSkip:
      state_ = State::kCells;
      break;
    case State::kLongLine:
      refuseLineLength(width_ + line_bytes_ - (long_last_cr_ ? 1 : 0));
      break;
  }
  if (state_ == State::kCells) {
    if (strict) {
      refuse("line " + std::to_string(lineNumber()) + " is missing: the file ends after " +
             std::to_string(row_) + " of " + std::to_string(height_) + " rows");
    } else {
      padRows();
    }
  }
  return state_ == State::kFailed ? status_ : Status();
}

Status TextGridReader::finish() {
  try {
    return finishSome();
  } catch (const std::bad_alloc&) {
    refuse(kNoMemory);
    return status_;
  }
}

// ---- Entry points

Status readTextGrid(const char* data, std::size_t size, GridMode mode, GridSink& sink) {
  sink.expectBytes(size);
  TextGridReader reader(mode, sink);
  reader.feed(data, size);
  return reader.finish();
}

Status readTextGrid(const char* data, std::size_t size, GridMode mode, Grid& grid) {
  GridBuilder builder;
  Status s = readTextGrid(data, size, mode, builder);
  if (s) grid = std::move(builder.grid());
  return s;
}

namespace {

// Reads n bytes at offset, or fails (an error, or the file ends before).
bool readAt(int fd, char* buffer, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buffer, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

// ---- GridBands

GridBands::~GridBands() {
  if (fd_ >= 0) closeInput(fd_);
}

bool GridBands::open(const std::string& path, GridMode mode, GridSink& sink) {
  if (fd_ >= 0) closeInput(fd_);
  mode_ = mode;
  fd_ = -1;
  // Only a regular file is opened: opening a FIFO would wait for its writer
  // and closing it again would lose what the writer had sent. O_NONBLOCK
  // keeps a FIFO put in its place meanwhile from holding the open up.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  fd_ = openInput(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  size_ = static_cast<std::uint64_t>(st.st_size);
  sink.expectBytes(size_);
  Grid first;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kReadChunk));
  if (!first.reserve(n) || !readAt(fd_, first.data(), n, 0)) return false;
  TextGridReader reader(mode_, sink);
  body_ = reader.feedHeader(first.data(), n);
  // Refused, empty, or a header not over within the first chunk.
  if (reader.complete() || !reader.status().ok() || reader.width() == 0 || body_ == n) return false;
  width_ = reader.width();
  height_ = reader.height();
  stride_ = std::uint64_t{width_} + 1;
  if (height_ > 1) {
    // The first row's line end: one byte or two.
    char end[2] = {0, 0};
    const std::uint64_t at = body_ + width_;
    if (at >= size_ || !readAt(fd_, end, at + 1 < size_ ? 2 : 1, at)) return false;
    if (end[0] == '\r' && end[1] == '\n') {
      stride_ = std::uint64_t{width_} + 2;
      crlf_ = true;
    } else if (end[0] != '\n') {
      return false;
    }
  }
  last_end_ = body_ + (height_ - 1) * stride_ + width_;
  if (last_end_ > size_) return false;
  // After the last row's cells: what the line end may be.
  const std::uint64_t tail = size_ - last_end_;
  char t[2] = {0, 0};
  if (tail > 0 && !readAt(fd_, t, tail >= 2 ? 2 : 1, last_end_)) return false;
  last_lf_ = tail == 0 || t[0] == '\n';
  if (mode_ == GridMode::kStrict && !last_lf_ && !(t[0] == '\r' && (tail == 1 || t[1] == '\n'))) {
    return false;
  }
  return true;
}

bool GridBands::lastCellMayBeCr(std::size_t y) const {
  // A carriage return as the last cell before a lone line feed makes the
  // line one cell short in strict mode.
  if (mode_ != GridMode::kStrict) return true;
  return y + 1 < height_ ? crlf_ : !last_lf_;
}

bool GridBands::readRows(std::size_t y0, std::size_t y1, char* dst, Grid& buffer) const {
  return readRowsTo(y0, y1, dst, nullptr, buffer);
}

bool GridBands::readRows(std::size_t y0, std::size_t y1, GridSink& sink, Grid& buffer) const {
  return readRowsTo(y0, y1, nullptr, &sink, buffer);
}

// Into dst, rows one after the other, or with a sink into each row's room.
bool GridBands::readRowsTo(std::size_t y0, std::size_t y1, char* dst, GridSink* sink, Grid& buffer) const {
  if (buffer.capacity() == 0 && !buffer.reserve(kReadChunk)) return false;
  const std::size_t chunk = buffer.capacity();
  std::uint64_t at = body_ + y0 * stride_;
  const std::uint64_t end = y1 == height_ ? last_end_ : body_ + y1 * stride_;
  static const char kLineEnds[2][2] = {{'\n', 0}, {'\r', '\n'}};
  const char* line_end = kLineEnds[crlf_ ? 1 : 0];
  std::size_t y = y0;
  std::uint64_t column = 0;  // within the row's stride bytes
  char* row = nullptr;       // row y's cells
  while (at < end) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - at));
    if (!readAt(fd_, buffer.data(), n, at)) return false;
    at += n;
    const char* p = buffer.data();
    std::size_t left = n;
    while (left > 0) {
      if (column < width_) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, width_ - column));
        if (std::memchr(p, '\n', k) != nullptr) return false;
        if (column == 0) {
          row = sink != nullptr ? sink->rowCells(y) : dst + (y - y0) * width_;
          if (row == nullptr) return false;
        }
        char* out = row + column;
        if (mode_ == GridMode::kStrict) {
          std::memcpy(out, p, k);
        } else {
          loadLenient(out, p, k);
        }
        column += k;
        p += k;
        left -= k;
        if (column == width_ && !lastCellMayBeCr(y) && out[k - 1] == '\r') return false;
      } else {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, stride_ - column));
        if (std::memcmp(p, line_end + (column - width_), k) != 0) return false;
        column += k;
        p += k;
        left -= k;
        if (column == stride_) {
          column = 0;
          ++y;
        }
      }
    }
  }
  return true;
}

namespace {

// Reads every row in bands on the pool, straight into the sink's room; false
// when the sink or a band cannot be had (the sink is then begun again).
bool readInBands(const std::string& path, GridMode mode, GridSink& sink, ThreadPool& pool,
                 std::size_t band_bytes) {
  GridBands file;
  if (!file.open(path, mode, sink)) return false;
  char* rows = sink.allRows();
  const bool apart = rows == nullptr && sink.separateRows();
  if (rows == nullptr && !apart) return false;
  const std::size_t width = file.width();
  const std::size_t height = file.height();
  const std::uint64_t line = std::uint64_t{width} + 1;
  const std::size_t per_band =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(1, band_bytes / line), height));
  const std::size_t bands = (height + per_band - 1) / per_band;
  if (!sink.bands(bands)) return false;
  std::vector<Grid> buffers(pool.threads());  // one read buffer per thread
  const Status s = pool.parallelFor(bands, [&](std::size_t band, unsigned worker) {
    const std::size_t y0 = band * per_band;
    const std::size_t y1 = std::min(height, y0 + per_band);
    const bool read = apart ? file.readRows(y0, y1, sink, buffers[worker])
                            : file.readRows(y0, y1, rows + y0 * width, buffers[worker]);
    if (!read) return Status::failure("irregular");
    for (std::size_t y = y0; y < y1; ++y) sink.rowFilled(band, y);
    return Status();
  });
  return s && sink.allRowsDone();
}

Status readFile(const std::string& path, GridMode mode, GridSink& sink, ThreadPool* pool,
                std::size_t band_bytes) {
  const int fd = openInput(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::failure(std::string("cannot open: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { closeInput(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    // A directory opens but reads nothing; say so before reading.
    if (S_ISDIR(st.st_mode)) return Status::failure(std::string("cannot read: ") + std::strerror(EISDIR));
    if (S_ISREG(st.st_mode)) {
      const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
      sink.expectBytes(size);
      if (pool != nullptr && pool->threads() > 1 && size > 0) {
        if (readInBands(path, mode, sink, *pool, band_bytes)) return Status();
        // Read again from the start, one row after the other.
        if (::lseek(fd, 0, SEEK_SET) != 0) return Status::failure(std::string("cannot read: ") + std::strerror(errno));
      }
    }
  }
  Grid chunk;
  Status s = chunk.allocate(kReadChunk, 1, 0);
  if (!s) return Status::failure(kNoMemory);
  TextGridReader reader(mode, sink);
  while (!reader.complete()) {
    ssize_t got = ::read(fd, chunk.data(), kReadChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Status::failure(std::string("cannot read: ") + std::strerror(errno));
    if (got == 0 || !reader.feed(chunk.data(), static_cast<std::size_t>(got))) break;
  }
  return reader.finish();
}

Status readFileGuarded(const std::string& path, GridMode mode, GridSink& sink, ThreadPool* pool,
                       std::size_t band_bytes) {
  try {
    return readFile(path, mode, sink, pool, band_bytes);
  } catch (const std::bad_alloc&) {  // a message's few bytes could not be had
    return Status::failure(kNoMemory);
  }
}

Status readIntoGrid(const std::string& path, GridMode mode, Grid& grid, ThreadPool* pool,
                    std::size_t band_bytes) {
  GridBuilder builder;
  Status s = readFileGuarded(path, mode, builder, pool, band_bytes);
  if (s) grid = std::move(builder.grid());
  return s;
}
}  // namespace

Status readTextGridFile(const std::string& path, GridMode mode, GridSink& sink) {
  return readFileGuarded(path, mode, sink, nullptr, kReadChunk);
}

Status readTextGridFile(const std::string& path, GridMode mode, Grid& grid) {
  return readIntoGrid(path, mode, grid, nullptr, kReadChunk);
}

Status readTextGridFile(const std::string& path, GridMode mode, GridSink& sink, ThreadPool& pool,
                        std::size_t band_bytes) {
  return readFileGuarded(path, mode, sink, &pool, band_bytes);
}

Status readTextGridFile(const std::string& path, GridMode mode, Grid& grid, ThreadPool& pool,
                        std::size_t band_bytes) {
  return readIntoGrid(path, mode, grid, &pool, band_bytes);
}

}  // namespace litgrid
