// block_table.h - the table of every block as CSV, TSV or JSON.
//
// Contract:
//  - One record per block, in the order given (the labelling gives ids 1, 2,
//    ... in scan order of first cells). Columns, in this order:
//      id,tag,size,xmin,xmax,ymin,ymax,centroid_x,centroid_y,mean_x,mean_y
//    x is a column and y a row; the box is inclusive. tag is the character
//    of code 64 + id for ids 1 to 63 when the caller says tags apply (the
//    report's tags, sinks/tags.h), else empty. centroid_x/_y
//    is the report's truncated centroid (core/centroid.h). mean_x/_y is
//    the record's meanX()/meanY(), in the fewest digits that read back as the
//    same double, always in fixed notation (std::to_chars with
//    chars_format::fixed): "2.5", "0.3333333333333333", "100000",
//    "0.0000001", never an exponent.
//  - CSV: a header line of the names, fields separated by ',', every line
//    ended by LF. A field holding ',', '"', CR or LF is quoted, its quotes
//    doubled (RFC 4180).
//    TSV: the same with tabs; no field holds a tab or a line end: tab, LF, CR
//    and backslash in a field are written as \t, \n, \r and \\.
//    JSON: {"width":W,"height":H,"connectivity":C,"lit":N,"count":K,
//    "blocks":[{"id":1,"tag":"A",...},...]} then LF, one block a line, with
//    "threshold":T after "connectivity" for a picture whose lit rule used
//    its Otsu level T (GridInfo::threshold); tag is
//    a string ("" when none), every other value a JSON number. Strings escape
//    '"' and '\' and write the bytes 0x00-0x1F and 0x7F as \u00XX. A byte
//    XX that is not part of well-formed UTF-8 (stray continuation, overlong
//    form, surrogate, beyond U+10FFFF, cut short) is written as \udcXX, the
//    lone surrogate Python's "surrogateescape" gives it: the output stays
//    UTF-8, two different paths stay different, and
//    json.loads(text)[...].encode("utf-8", "surrogateescape") gives the
//    path's bytes back (CSV and TSV keep the bytes as they are).
//  - Batches (with_path): CSV and TSV rows start with a path column (header
//    "path,id,..."), one header for the whole batch; JSON is an array with one
//    object per input, its first key "path". Without with_path a table holds
//    exactly one input.
//  - Output goes to a ByteSink in large chunks. Formatting keeps no per-block
//    state: memory is the sink's and one chunk buffer, whatever the count.
//    Given a pool (common/threads.h), add() and addPart() format batches of
//    kBatch records on its threads, each into a buffer of its own (one a
//    thread and two more, no more than the batches, up to kBatch x 512 bytes
//    each), and write them in order: the bytes are those of one thread.
//  - Failures come back as a Status: the sink's reason when a write fails, or
//    what is wrong with the records (a block without cells). The sink may
//    then hold part of the table: write to an AtomicFile and leave it
//    uncommitted. Lack of memory is a failure too. Nothing is printed and
//    nothing throws.
#ifndef LITGRID_SINKS_BLOCK_TABLE_H
#define LITGRID_SINKS_BLOCK_TABLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_sink.h"
#include "common/status.h"
#include "core/block_stats.h"

namespace litgrid {

class ThreadPool;

enum class TableFormat { kCsv, kTsv, kJson };

// The grid a table describes (JSON only; CSV and TSV hold the blocks alone).
struct GridInfo {
  std::int64_t width = 0, height = 0;
  int connectivity = 4;
  std::int64_t lit = 0;  // lit cells of the grid
  int threshold = -1;    // a picture's Otsu level under its lit rule; -1 for none
};

struct TableOptions {
  TableFormat format = TableFormat::kCsv;
  bool tags = false;       // the first 63 blocks carry the report's letters
  bool with_path = false;  // a batch: every input named by its path
};

// Writes a table of one or more inputs: add() each input, then finish().
class BlockTableWriter {
 public:
  static constexpr std::size_t kChunk = std::size_t{1} << 16;
  // Records a thread formats at once: a batch's room (512 bytes a record) is
  // 512 KiB.
  static constexpr std::size_t kBatch = 1024;
  BlockTableWriter(ByteSink& sink, const TableOptions& options);
  BlockTableWriter(const BlockTableWriter&) = delete;
  BlockTableWriter& operator=(const BlockTableWriter&) = delete;

  // The blocks of one input. path is written only with with_path.
  Status add(const GridInfo& grid, const BlockStats* blocks, std::size_t count,
             std::string_view path = {});
  // CSV and TSV: the blocks of one input in parts, as a streaming labelling
  // hands them out, so that no record needs to be kept: startPart() begins
  // the input (path as in add()), each addPart() appends rows. The next
  // add(), startPart() or finish() ends it. JSON states the count before
  // the blocks, so both are a failure for it.
  Status startPart(std::string_view path = {});
  Status addPart(const BlockStats* blocks, std::size_t count);
  // The same two, formatted on pool's threads (a job of its own on the pool).
  Status add(const GridInfo& grid, const BlockStats* blocks, std::size_t count, ThreadPool& pool,
             std::string_view path = {});
  Status addPart(const BlockStats* blocks, std::size_t count, ThreadPool& pool);
  // CSV and TSV: runs of records (core/block_stats.h) appended as
  // addPart() would, formatted on pool's threads.
  Status addRuns(const RecordRun* runs, std::size_t n, ThreadPool& pool);
  // Writes what closes the table (the CSV/TSV header if no input came, the
  // end of a JSON batch) and hands every byte to the sink.
  Status finish();

 private:
  Status addAll(const GridInfo& grid, const BlockStats* blocks, std::size_t count,
                std::string_view path);
  Status putRows(const BlockStats* blocks, std::size_t count, const std::string& prefix);
  Status putRows(const BlockStats* blocks, std::size_t count, const std::string& prefix, ThreadPool& pool);
  struct RowFormat {
    bool json = false, csv = false, tags = false;
    std::string_view leads[11];
    std::string_view tail;
  };
  RowFormat rowFormat() const;
  static char* formatRow(char* p, const RowFormat& f, const BlockStats& s, std::int64_t id, bool first);
  static Status noCells(std::int64_t id);
  Status putRuns(const RecordRun* runs, std::size_t n, const std::string& prefix, ThreadPool& pool);
  Status finishAll();
  void put(const char* data, std::size_t n);
  void put(std::string_view s) { put(s.data(), s.size()); }
  void header();
  void flush();
  Status failed() const;

  ByteSink& sink_;
  TableOptions options_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::size_t inputs_ = 0;
  bool header_written_ = false;
  std::string part_prefix_;  // what starts every row of the input begun by startPart()
  bool ok_ = true;
  ThreadPool* pool_ = nullptr;  // formats on it during add() and addPart() when set
};

// One input, whole: add() and finish() on a fresh writer (with_path ignored).
Status writeBlockTable(ByteSink& sink, TableFormat format, bool tags, const GridInfo& grid,
                       const BlockStats* blocks, std::size_t count);

// The field escapers, exposed for tests and for hosts writing their own rows.
void appendCsvField(std::string& out, std::string_view field);
void appendTsvField(std::string& out, std::string_view field);
void appendJsonString(std::string& out, std::string_view s);  // with its quotes

}  // namespace litgrid

#endif
