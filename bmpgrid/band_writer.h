// band_writer.h - turns decoded rows into text-grid lines in bands of rows,
// on several threads, and writes the bands in order through an AtomicFile.
//
// Contract:
//  - The bytes written are exactly the grid of convert.h: the width line, the
//    height line, then one line of '0' and '1' cells per row, top row first;
//    the same bytes for every thread count.
//  - Rows may be handed over as they are decoded (rowsReady, rows top first,
//    from one thread); a band is converted once all its rows are there, and
//    written once every band before it is written.
//  - threads 1 does everything on the caller's thread, inside rowsReady and
//    finish; threads N > 1 runs the bands on a ThreadPool of N threads
//    (common/threads.h, no more threads than bands), started and driven by a
//    thread of its own, so that bands are converted side by side and written
//    in order while the caller goes on decoding (the caller starts one
//    thread, not N). 0 means the number of cores
//    this process may run on.
//  - Memory: one band buffer per thread, each about kBandBytes (or one grid
//    line, when a line is longer).
//  - The caller owns the rows and the file (the rule is copied); the rows
//    must stay as they are until finish() returns. The file must be open; it
//    is neither committed nor discarded here.
//  - Nothing throws: lack of memory fails start(); lack of threads falls
//    back to fewer, down to the caller's alone.
#ifndef LITGRID_BMPGRID_BAND_WRITER_H
#define LITGRID_BMPGRID_BAND_WRITER_H

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/status.h"
#include "common/threads.h"
#include "picture/lit_rule.h"
#include "picture/picture.h"

namespace litgrid {

class BandWriter {
 public:
  // A band's lines fill at least this many bytes; each band reaches the file
  // in one write, without a copy into the writer's buffer. Small, so that the
  // band still to convert when the decode ends is short.
  static constexpr std::size_t kBandBytes = std::size_t{256} << 10;

  // band_bytes other than kBandBytes is for tests: small bands, many of them.
  BandWriter(const LitRule& rule, AtomicFile& out, int threads, std::size_t band_bytes = kBandBytes);
  ~BandWriter();  // abandons what is left, as finish(false)
  BandWriter(const BandWriter&) = delete;
  BandWriter& operator=(const BandWriter&) = delete;

  // Prepares for a picture laid out as rows (its pixels need not be decoded
  // yet). False when memory runs out.
  bool start(const DecodedRows& rows);
  // Rows [0, rows) are decoded and final.
  void rowsReady(int rows);
  // complete: every row is ready; waits until the whole grid is written.
  // Otherwise stops converting as soon as it can. Returns false when a write
  // failed (the file's error() tells why) or memory ran out.
  bool finish(bool complete);

  // The number of threads for threads (0: the cores this process may run on).
  static unsigned threadCount(int threads);

 private:
  struct Buffer {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
  };
  int bandEnd(int band) const;
  // Converts band into buffer (band 0 with the header); returns the bytes.
  std::size_t convert(int band, char* buffer) const;
  // The pool's job: every band, converted on the pool and written in order.
  void drive();
  // Wakes every band that waits for rows, once stop_ is set.
  void wakeAll();

  const LitRule rule_;  // a copy: a temporary rule may be given
  AtomicFile& out_;
  unsigned threads_;
  std::size_t band_bytes_;
  DecodedRows rows_;
  std::string header_;
  int band_rows_ = 1;
  int bands_ = 0;
  std::vector<Buffer> buffers_;
  std::thread driver_;  // starts the pool and runs its job; none when threads_ is 1
  bool started_ = false;
  int next_band_ = 0;   // threads_ 1: the next band to write

  // Shared with the pool, under mutex_.
  std::mutex mutex_;
  // One per buffer: the band converted into buffer i waits on ready_[i], so
  // that a band's last row wakes the one thread that waits for it.
  std::unique_ptr<std::condition_variable[]> band_ready_;
  int ready_ = 0;       // rows ready
  bool stop_ = false;   // abandon what is left
  Status job_;          // the pool job's outcome, once driver_ has ended
};

}  // namespace litgrid

#endif
