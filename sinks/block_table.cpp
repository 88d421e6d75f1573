#include "sinks/block_table.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>

#include "core/centroid.h"
#include "sinks/tags.h"
#include "common/atomic_file.h"
#include "common/threads.h"

namespace litgrid {

namespace {

// The longest a record can be: nine 64-bit integers (20 characters each),
// two means (48), the JSON keys (about 130), an escaped tag.
constexpr std::size_t kMaxRecord = 512;
constexpr const char* kColumns[] = {"id",   "tag",        "size",       "xmin",   "xmax",  "ymin",
                                    "ymax", "centroid_x", "centroid_y", "mean_x", "mean_y"};

const char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Length of the well-formed UTF-8 sequence starting at s[i] (Unicode table
// 3-7), or 0 when the byte there does not start one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = at(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k, unsigned lo, unsigned hi) {
    return k < left && at(i + k) >= lo && at(i + k) <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
    return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3)
    return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

const char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int digitCount(std::uint64_t v) {
  int n = 1;
  while (v >= 10000) {
    v /= 10000;
    n += 4;
  }
  return n + (v >= 10) + (v >= 100) + (v >= 1000);
}

// Writes the n decimal digits of v ending at end, two at a time.
void putDigitsBefore(char* end, std::uint64_t v) {
  while (v >= 100) {
    const std::size_t i = 2 * static_cast<std::size_t>(v % 100);
    v /= 100;
    *--end = kPairs[i + 1];
    *--end = kPairs[i];
  }
  if (v >= 10) {
    *--end = kPairs[2 * v + 1];
    *--end = kPairs[2 * v];
  } else {
    *--end = static_cast<char>('0' + v);
  }
}

char* putUnsigned(char* p, std::uint64_t v) {
  const int n = digitCount(v);
  putDigitsBefore(p + n, v);
  return p + n;
}

char* putInt(char* p, std::int64_t v) {
  if (v < 0) {
    *p++ = '-';
    return putUnsigned(p, 0 - static_cast<std::uint64_t>(v));
  }
  return putUnsigned(p, static_cast<std::uint64_t>(v));
}

// The fewest digits that read back the same double, always in fixed form:
// "100000" and "0.0000001", never "1e+05" or "1e-07", which some readers
// of tables take for text. A mean (at least 2^-63 when not 0, below 2^64)
// needs at most 41 characters so.
constexpr std::size_t kMaxMean = 48;
// Below this a sum, twice the sum and a size are all exact doubles.
constexpr std::uint64_t kExactSums = std::uint64_t{1} << 52;

// The mean sum / size as BlockStats computes it (one division of the two
// doubles), written as above. Whole and half means, most of them in a table
// of many small blocks, are written from the integers: with both below 2^52
// the division is exact and the fewest digits are those of the quotient.
char* putMean(char* p, std::uint64_t sum, std::int64_t size) {
  const std::uint64_t n = static_cast<std::uint64_t>(size);
  if (sum < kExactSums && n < kExactSums) {
    const std::uint64_t twice = 2 * sum;
    const std::uint64_t q = twice / n;
    if (q * n == twice) {
      p = putUnsigned(p, q / 2);
      if (q % 2 != 0) {
        *p++ = '.';
        *p++ = '5';
      }
      return p;
    }
  }
  const double v = static_cast<double>(sum) / static_cast<double>(size);
  return std::to_chars(p, p + kMaxMean, v, std::chars_format::fixed).ptr;
}

char* putText(char* p, std::string_view s) {
  for (char c : s) *p++ = c;
  return p;
}

}  // namespace

void appendCsvField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field.data(), field.size());
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendTsvField(std::string& out, std::string_view field) {
  for (char c : field) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      appendUnicodeEscape(out, c);
      ++i;
    } else {
      const std::size_t n = utf8Length(s, i);
      if (n == 0) {
        // A byte that starts no sequence (0x80 to 0xFF) becomes the lone
        // surrogate U+DC80 + (byte - 0x80), as Python's "surrogateescape"
        // decodes it: different names stay different, and encoding the
        // string back with that handler gives the bytes.
        appendUnicodeEscape(out, 0xDC00 + c);
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
    }
  }
  out += '"';
}

BlockTableWriter::BlockTableWriter(ByteSink& sink, const TableOptions& options)
    : sink_(sink), options_(options) {}

// The chunk is allocated at the first use, so that lack of memory is a
// failure like any other.
Status BlockTableWriter::add(const GridInfo& grid, const BlockStats* blocks, std::size_t count,
                             std::string_view path) {
  try {
    buffer_.resize(kChunk);
    return addAll(grid, blocks, count, path);
  } catch (const std::bad_alloc&) {
    return Status::failure("not enough memory for the table");
  }
}

Status BlockTableWriter::add(const GridInfo& grid, const BlockStats* blocks, std::size_t count,
                             ThreadPool& pool, std::string_view path) {
  pool_ = &pool;
  const Status s = add(grid, blocks, count, path);
  pool_ = nullptr;
  return s;
}

Status BlockTableWriter::addPart(const BlockStats* blocks, std::size_t count, ThreadPool& pool) {
  pool_ = &pool;
  const Status s = addPart(blocks, count);
  pool_ = nullptr;
  return s;
}

Status BlockTableWriter::finish() {
  try {
    buffer_.resize(kChunk);
    return finishAll();
  } catch (const std::bad_alloc&) {
    return Status::failure("not enough memory for the table");
  }
}

void BlockTableWriter::flush() {
  if (used_ > 0 && ok_) ok_ = sink_.write(buffer_.data(), used_);
  used_ = 0;
}

void BlockTableWriter::put(const char* data, std::size_t n) {
  if (used_ + n > buffer_.size()) {
    flush();
    if (n > buffer_.size()) {
      if (ok_) ok_ = sink_.write(data, n);
      return;
    }
  }
  std::memcpy(buffer_.data() + used_, data, n);
  used_ += n;
}

Status BlockTableWriter::failed() const {
  std::string why = sink_.error();
  return Status::failure(why.empty() ? "the table could not be written" : why);
}

void BlockTableWriter::header() {
  if (header_written_) return;
  header_written_ = true;
  if (options_.format == TableFormat::kJson) {
    if (options_.with_path) put("[\n");
    return;
  }
  const char sep = options_.format == TableFormat::kCsv ? ',' : '\t';
  std::string line = options_.with_path ? "path" : "";
  for (const char* name : kColumns) {
    if (!line.empty()) line += sep;
    line += name;
  }
  line += '\n';
  put(line);
}

Status BlockTableWriter::addAll(const GridInfo& grid, const BlockStats* blocks, std::size_t count,
                                std::string_view path) {
  part_prefix_.clear();
  if (!options_.with_path && inputs_ > 0)
    return Status::failure("a table without paths holds one input");
  header();
  const bool json = options_.format == TableFormat::kJson;
  const char sep = options_.format == TableFormat::kCsv ? ',' : '\t';

  // What starts every row of this input (its path), escaped once.
  std::string prefix;
  if (json) {
    char head[160];
    char* p = head;
    if (options_.with_path) {
      prefix = inputs_ > 0 ? ",\n{\"path\":" : "{\"path\":";
      appendJsonString(prefix, path);
      prefix += ',';
    } else {
      prefix = "{";
    }
    p = putText(p, "\"width\":");
    p = putInt(p, grid.width);
    p = putText(p, ",\"height\":");
    p = putInt(p, grid.height);
    p = putText(p, ",\"connectivity\":");
    p = putInt(p, grid.connectivity);
    if (grid.threshold >= 0) {
      p = putText(p, ",\"threshold\":");
      p = putInt(p, grid.threshold);
    }
    p = putText(p, ",\"lit\":");
    p = putInt(p, grid.lit);
    p = putText(p, ",\"count\":");
    p = putInt(p, static_cast<std::int64_t>(count));
    p = putText(p, ",\"blocks\":[");
    prefix.append(head, static_cast<std::size_t>(p - head));
    put(prefix);
    prefix.clear();
  } else if (options_.with_path) {
    if (options_.format == TableFormat::kCsv)
      appendCsvField(prefix, path);
    else
      appendTsvField(prefix, path);
    prefix += sep;
  }

  Status rows = pool_ != nullptr ? putRows(blocks, count, prefix, *pool_) : putRows(blocks, count, prefix);
  if (!rows) return rows;
  if (json) put(count == 0 ? "]}" : "\n]}");
  if (json && !options_.with_path) put("\n");
  ++inputs_;
  if (!ok_) return failed();
  return Status();
}

Status BlockTableWriter::startPart(std::string_view path) {
  if (options_.format == TableFormat::kJson)
    return Status::failure("a JSON table cannot be written in parts");
  if (!options_.with_path && inputs_ > 0)
    return Status::failure("a table without paths holds one input");
  try {
    buffer_.resize(kChunk);
    header();
    part_prefix_.clear();
    if (options_.with_path) {
      if (options_.format == TableFormat::kCsv)
        appendCsvField(part_prefix_, path);
      else
        appendTsvField(part_prefix_, path);
      part_prefix_ += options_.format == TableFormat::kCsv ? ',' : '\t';
    }
  } catch (const std::bad_alloc&) {
    return Status::failure("not enough memory for the table");
  }
  ++inputs_;
  if (!ok_) return failed();
  return Status();
}

Status BlockTableWriter::addPart(const BlockStats* blocks, std::size_t count) {
  if (options_.format == TableFormat::kJson)
    return Status::failure("a JSON table cannot be written in parts");
  if (inputs_ == 0) return Status::failure("addPart() before startPart()");
  Status s = pool_ != nullptr ? putRows(blocks, count, part_prefix_, *pool_) : putRows(blocks, count, part_prefix_);
  if (!s) return s;
  if (!ok_) return failed();
  return Status();
}

BlockTableWriter::RowFormat BlockTableWriter::rowFormat() const {
  RowFormat f;
  f.json = options_.format == TableFormat::kJson;
  f.csv = options_.format == TableFormat::kCsv;
  f.tags = options_.tags;
  // What goes before each field and after the last: JSON keys or separators.
  static constexpr std::string_view kJsonLeads[] = {
      "{\"id\":",         ",\"tag\":\"",  "\",\"size\":", ",\"xmin\":",
      ",\"xmax\":",       ",\"ymin\":",   ",\"ymax\":",   ",\"centroid_x\":",
      ",\"centroid_y\":", ",\"mean_x\":", ",\"mean_y\":"};
  const std::string_view sep_text = f.csv ? "," : "\t";
  for (std::size_t j = 0; j < 11; ++j) f.leads[j] = f.json ? kJsonLeads[j] : j == 0 ? "" : sep_text;
  f.tail = f.json ? "}" : "\n";
  return f;
}

// One record at p, with room for kMaxRecord bytes; first: the input's first
// (JSON puts no comma before it).
char* BlockTableWriter::formatRow(char* p, const RowFormat& f, const BlockStats& s, std::int64_t id,
                                  bool first) {
  const char tag = f.tags ? tagOf(id) : '\0';
  if (f.json) p = putText(p, first ? "\n" : ",\n");
  p = putText(p, f.leads[0]);
  p = putInt(p, id);
  p = putText(p, f.leads[1]);
  if (tag != '\0') {
    // Tags run from 'A' (65) to DEL (127): no CSV field needs quoting; TSV
    // and JSON both write '\' as "\\", and JSON escapes DEL too.
    if (tag == '\\' && !f.csv) *p++ = '\\';
    if (tag == '\x7F' && f.json) {
      p = putText(p, "\\u007f");
    } else {
      *p++ = tag;
    }
  }
  const std::int64_t ints[] = {s.size, s.xmin, s.xmax, s.ymin, s.ymax, centroidX(s), centroidY(s)};
  for (std::size_t j = 0; j < 7; ++j) {
    p = putText(p, f.leads[2 + j]);
    p = putInt(p, ints[j]);
  }
  p = putText(p, f.leads[9]);
  p = putMean(p, s.col_sum, s.size);
  p = putText(p, f.leads[10]);
  p = putMean(p, s.row_sum, s.size);
  return putText(p, f.tail);
}

Status BlockTableWriter::putRows(const BlockStats* blocks, std::size_t count,
                                 const std::string& prefix) {
  const RowFormat f = rowFormat();
  for (std::size_t k = 0; k < count && ok_; ++k) {
    const BlockStats& s = blocks[k];
    // A mean needs cells; checked here rather than in a pass of its own, the
    // records being read once.
    if (s.size < 1) return noCells(s.id);
    if (!prefix.empty()) put(prefix);
    // Each record is formatted straight into the chunk.
    if (buffer_.size() - used_ < kMaxRecord) flush();
    char* p = formatRow(buffer_.data() + used_, f, s, s.id, k == 0);
    used_ = static_cast<std::size_t>(p - buffer_.data());
  }
  return Status();
}

Status BlockTableWriter::putRows(const BlockStats* blocks, std::size_t count, const std::string& prefix,
                                 ThreadPool& pool) {
  if (pool.threads() == 1 || count < 2 * kBatch) return putRows(blocks, count, prefix);
  const RecordRun run{blocks, count, 0};
  return putRuns(&run, 1, prefix, pool);
}

// Batches of kBatch records (the last one fewer), each from a run and an
// offset in it on through as many runs as it takes, formatted on the pool
// and written in order. A run's first_id 0: the records' own ids.
Status BlockTableWriter::putRuns(const RecordRun* runs, std::size_t n, const std::string& prefix,
                                 ThreadPool& pool) {
  struct Batch {
    std::size_t run, from, count;
  };
  std::vector<Batch> batches;
  std::size_t left = 0;  // room in the last batch
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t from = 0; from < runs[r].count;) {
      if (left == 0) {
        batches.push_back({r, from, 0});
        left = kBatch;
      }
      const std::size_t k = std::min(left, runs[r].count - from);
      batches.back().count += k;
      left -= k;
      from += k;
    }
  }
  const RowFormat f = rowFormat();
  // A batch a thread and two more, 64 at most, and no more than the batches:
  // formatting outruns the writes long before, and more would only hold
  // memory.
  const std::size_t slots =
      std::min<std::size_t>({static_cast<std::size_t>(pool.threads()) + 2, 64, std::max<std::size_t>(1, batches.size())});
  struct Slot {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
  };
  std::vector<Slot> slot(slots);
  const std::size_t room = kBatch * (kMaxRecord + prefix.size());
  return pool.inOrder(
      batches.size(), slots,
      [&](std::size_t i, std::size_t k) {
        Slot& out = slot[k];
        // Not value-initialised: only the bytes formatted are touched.
        if (out.bytes == nullptr) out.bytes.reset(new char[room]);
        char* p = out.bytes.get();
        std::size_t r = batches[i].run, j = batches[i].from;
        for (std::size_t done = 0; done < batches[i].count; ++done, ++j) {
          while (j == runs[r].count) {
            ++r;
            j = 0;
          }
          const BlockStats& s = runs[r].blocks[j];
          const std::int64_t id = runs[r].first_id == 0 ? s.id : runs[r].first_id + static_cast<std::int64_t>(j);
          if (s.size < 1) return noCells(id);
          p = putText(p, prefix);
          p = formatRow(p, f, s, id, i == 0 && done == 0);
        }
        out.used = static_cast<std::size_t>(p - out.bytes.get());
        return Status();
      },
      [&](std::size_t, std::size_t k) {
        put(slot[k].bytes.get(), slot[k].used);
        return ok_ ? Status() : failed();
      });
}

Status BlockTableWriter::addRuns(const RecordRun* runs, std::size_t n, ThreadPool& pool) {
  if (options_.format == TableFormat::kJson)
    return Status::failure("a JSON table cannot be written in parts");
  if (inputs_ == 0) return Status::failure("addPart() before startPart()");
  Status s;
  try {
    s = putRuns(runs, n, part_prefix_, pool);
  } catch (const std::bad_alloc&) {
    return Status::failure("not enough memory for the table");
  }
  if (!s) return s;
  if (!ok_) return failed();
  return Status();
}

Status BlockTableWriter::noCells(std::int64_t id) {
  return Status::failure("block " + std::to_string(id) + " has no cells");
}

Status BlockTableWriter::finishAll() {
  if (options_.format == TableFormat::kJson && !options_.with_path && inputs_ == 0)
    return Status::failure("a JSON table needs its grid");
  header();
  if (options_.format == TableFormat::kJson && options_.with_path)
    put(inputs_ == 0 ? "]\n" : "\n]\n");
  flush();
  if (!ok_) return failed();
  return Status();
}

Status writeBlockTable(ByteSink& sink, TableFormat format, bool tags, const GridInfo& grid,
                       const BlockStats* blocks, std::size_t count) {
  TableOptions options;
  options.format = format;
  options.tags = tags;
  BlockTableWriter writer(sink, options);
  Status s = writer.add(grid, blocks, count);
  if (!s) return s;
  return writer.finish();
}

}  // namespace litgrid
