/*
 * Decodes a picture on a second thread and lets the caller draw its rows in rising order. open()
 * builds a State and starts run(), which feeds the decoder's output to that State as a PixelSink;
 * row() takes from it, and close() or the destructor ends it. In-order pictures pass through a
 * bounded queue, the two threads waiting on each other through one condition variable; others are
 * stored in blocks and read after the decode is done. A failure met by row() is kept and returned
 * by later calls.
 */
#include "picture/pixel_rows.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "picture/decoder.h"

namespace litgrid {

namespace {

constexpr std::size_t kQueueBytes = std::size_t{4} << 20;  // rows waiting, about
constexpr std::size_t kMinRows = 2, kMaxRows = 16;
// Blocks of kept pixels of a picture given out of order: 64 kept rows, fewer
// while a block would pass 4 MiB (one kept row at least).
constexpr std::size_t kBlockRows = 64;
constexpr std::size_t kBlockBytes = std::size_t{4} << 20;

constexpr char kNoMemory[] = "not enough memory for the picture";

}  // namespace

// The decode's side is the PixelSink, on the thread of its own; the reader's
// side is PixelRows. What both touch is under m.
struct PixelRows::State final : public PixelSink {
  // Set before the thread starts.
  std::string path;
  std::int64_t step = 1;
  unsigned threads = 1;
  std::uint64_t max_whole = 0;

  std::mutex m;
  std::condition_variable changed;
  bool started = false;  // shape is set
  bool done = false;     // decoded is set
  // Atomic because row() and put() also read these two without holding m.
  std::atomic<bool> drain{false};  // keep no more rows: the reader is closing
  std::atomic<bool> stop{false};   // end the decode at the next row
  Status decoded;
  PictureShape shape;
  std::size_t capacity = kMinRows;  // rows that may wait
  std::deque<std::pair<std::int64_t, std::vector<std::uint8_t>>> ready;
  std::vector<std::vector<std::uint8_t>> spare;  // rows the reader is done with

  // The decode's own.
  std::int64_t next = 0;  // the next row given in order
  std::size_t row_bytes = 0;
  std::size_t kept_cols = 0, block_rows = 1;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks;  // out of order: the kept pixels

  // The reader's own.
  std::thread thread;
  std::vector<std::uint8_t> current;  // the row last handed out
  std::vector<std::uint8_t> fill_row;  // out of order: a kept row no pixel reached
  std::int64_t asked = -1;
  Status failed;

  ~State() override { halt(); }

  // Setting stop under m keeps a decode thread that has just tested its wait condition from
  // missing the wake-up and sleeping on. A thread that never started or was already joined needs
  // no wait.
  void halt() {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m);
      stop = true;
      changed.notify_all();
    }
    thread.join();
  }

  void run() {
    Status s;
    try {
      s = decodePictureFile(
          path, *this,
          [&] {
            // Only row() advances next; put() leaves it at 0, so the count means nothing for an
            // out-of-order picture.
            if (shape.in_order && next != shape.height)
              return Status::failure("cannot decode: fewer rows than the picture has");
            return Status();
          },
          threads);
    } catch (const std::bad_alloc&) {
      s = Status::failure(kNoMemory);
    }
    std::lock_guard<std::mutex> lock(m);
    decoded = s;
    done = true;
    changed.notify_all();
  }

  // ---- PixelSink

  Status admit(std::uint64_t width, std::uint64_t height, bool whole) override {
    return admitWholePicture(width, height, whole, max_whole);
  }

  Status start(const PictureShape& s) override {
    Status a = admitWholePicture(static_cast<std::uint64_t>(s.width), static_cast<std::uint64_t>(s.height),
                                 s.whole || !s.in_order, max_whole);
    if (!a) return a;
    if (s.width <= 0 || s.height <= 0) return Status::failure("cannot decode: picture of no pixels");
    const std::size_t c = static_cast<std::size_t>(s.channels);
    row_bytes = static_cast<std::size_t>(s.width) * c;
    const std::size_t st = static_cast<std::size_t>(step);
    if (!s.in_order) {
      // Rounded up, since column 0 is kept: width 10 at step 4 keeps columns 0, 4 and 8, and (10 +
      // 3) / 4 = 3.
      kept_cols = (static_cast<std::size_t>(s.width) + st - 1) / st;
      const std::size_t kept_rows = (static_cast<std::size_t>(s.height) + st - 1) / st;
      // With 100000 kept pixels of 3 bytes a row takes 300000 bytes, so 13 rows fit in 4 MiB and
      // the limit of 64 does not come into play.
      block_rows = std::max<std::size_t>(1, std::min(kBlockRows, kBlockBytes / (kept_cols * c)));
      try {
        blocks.resize((kept_rows + block_rows - 1) / block_rows);
      } catch (const std::bad_alloc&) {
        return Status::failure(kNoMemory);
      }
    }
    std::lock_guard<std::mutex> lock(m);
    shape = s;
    // A row of 300000 pixels of 3 bytes gives 4194304 / 900000 = 4 rows; a row longer than 4 MiB
    // gives 0, raised to 2.
    capacity = std::max(kMinRows, std::min(kMaxRows, kQueueBytes / row_bytes));
    started = true;
    changed.notify_all();
    return Status();
  }

  Status row(const std::uint8_t* pixels) override {
    if (next >= shape.height) return Status::failure("cannot decode: more rows than the picture has");
    // Dropped rows are counted too, as next is compared with the full height here and in run().
    const std::int64_t y = next++;
    if (stop) return Status::failure("stopped");
    if (y % step != 0) return Status();
    std::vector<std::uint8_t> buffer;
    {
      std::unique_lock<std::mutex> lock(m);
      changed.wait(lock, [&] { return ready.size() < capacity || stop || drain; });
      if (stop) return Status::failure("stopped");
      if (drain) return Status();
      if (!spare.empty()) {
        buffer.swap(spare.back());
        spare.pop_back();
      }
    }
    try {
      // The copy runs without the lock so that the reader is not held up. Only this thread adds to
      // ready, so the free place found above is still there.
      buffer.assign(pixels, pixels + row_bytes);
      std::lock_guard<std::mutex> lock(m);
      ready.emplace_back(y, std::move(buffer));
      changed.notify_all();
    } catch (const std::bad_alloc&) {
      return Status::failure(kNoMemory);
    }
    return Status();
  }

  Status put(int y, int x, int pixel_step, int n, const std::uint8_t* pixels) override {
    if (stop) return Status::failure("stopped");
    if (drain || y % step != 0) return Status();
    std::uint8_t* kept = keptRow(static_cast<std::size_t>(y / step));
    if (kept == nullptr) return Status::failure(kNoMemory);
    const std::size_t c = static_cast<std::size_t>(shape.channels);
    for (int i = 0; i < n; ++i) {
      // With x 4, pixel_step 8 and step 3 the first pixels fall on columns 4, 12 and 20; of these
      // only 12 is kept, as kept column 4. The product is taken in 64 bits so that it cannot
      // overflow an int.
      const std::int64_t at = x + static_cast<std::int64_t>(i) * pixel_step;
      if (at % step != 0) continue;
      std::memcpy(kept + static_cast<std::size_t>(at / step) * c, pixels + static_cast<std::size_t>(i) * c, c);
    }
    return Status();
  }

  // Kept row k of a picture given out of order, its block made (the fill in
  // every pixel) when a pixel first lands in it.
  std::uint8_t* keptRow(std::size_t k) {
    const std::size_t b = k / block_rows, c = static_cast<std::size_t>(shape.channels);
    const std::size_t row = kept_cols * c;
    if (!blocks[b]) {
      blocks[b].reset(new (std::nothrow) std::uint8_t[block_rows * row]);
      if (!blocks[b]) return nullptr;
      for (std::size_t i = 0; i < block_rows * kept_cols; ++i) std::memcpy(blocks[b].get() + i * c, shape.fill, c);
    }
    return blocks[b].get() + (k % block_rows) * row;
  }

  // ---- The reader's side

  Status giveOutOfOrder(std::int64_t y, const std::uint8_t*& pixels) {
    {
      std::unique_lock<std::mutex> lock(m);
      // Pixels of any row may still arrive until the end, so nothing is given before it. After
      // done the decode's thread no longer touches the blocks, and they are read without the lock.
      changed.wait(lock, [&] { return done; });
    }
    if (!decoded) return decoded;
    const std::size_t c = static_cast<std::size_t>(shape.channels), st = static_cast<std::size_t>(step);
    const std::size_t k = static_cast<std::size_t>(y / step);
    const std::uint8_t* kept = nullptr;
    try {
      if (current.size() != row_bytes) current.assign(row_bytes, 0);
      // No block means no pixel landed in these rows. A block already let go cannot be met here,
      // because row() accepts only rising y.
      if (blocks[k / block_rows]) {
        kept = blocks[k / block_rows].get() + (k % block_rows) * kept_cols * c;
      } else {
        if (fill_row.empty()) {
          fill_row.resize(kept_cols * c);
          for (std::size_t i = 0; i < kept_cols; ++i) std::memcpy(fill_row.data() + i * c, shape.fill, c);
        }
        kept = fill_row.data();
      }
    } catch (const std::bad_alloc&) {
      return Status::failure(kNoMemory);
    }
    // Spreads the kept pixels back to their own columns: at step 4 kept column 2 goes to x 8. The
    // bytes between stay 0.
    for (std::size_t i = 0; i < kept_cols; ++i) std::memcpy(current.data() + i * st * c, kept + i * c, c);
    // A block is let go once its last kept row is handed out.
    if (k % block_rows == block_rows - 1) blocks[k / block_rows].reset();
    pixels = current.data();
    return Status();
  }

  Status giveInOrder(std::int64_t y, const std::uint8_t*& pixels) {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      changed.wait(lock, [&] { return !ready.empty() || done; });
      // Rows the caller left out are dropped, each freeing a place the decode may be waiting for;
      // their buffers go to spare so that row() can reuse the memory.
      while (!ready.empty() && ready.front().first < y) {
        spare.push_back(std::move(ready.front().second));
        ready.pop_front();
        changed.notify_all();
      }
      if (!ready.empty()) {
        if (ready.front().first != y) return Status::failure("row " + std::to_string(y) + " was not kept");
        if (current.capacity() != 0) spare.push_back(std::move(current));
        current = std::move(ready.front().second);
        ready.pop_front();
        changed.notify_all();
        pixels = current.data();
        return Status();
      }
      // Reached only with an empty queue, so rows decoded before a failure are still handed out
      // first.
      if (done) return decoded ? Status::failure("cannot decode: fewer rows than the picture has") : decoded;
    }
  }
};

PixelRows::PixelRows() = default;
PixelRows::~PixelRows() = default;

Status PixelRows::open(const std::string& path, std::int64_t step, unsigned threads, std::uint64_t max_whole_pixels) {
  if (step < 1) return Status::failure("a step of rows of " + std::to_string(step) + " is below 1");
  state_.reset();
  try {
    state_.reset(new State);
    State& s = *state_;
    s.path = path;
    s.step = step;
    s.threads = threads;
    s.max_whole = max_whole_pixels;
    // The thread holds a reference to the State, which stays valid because ~State() joins before
    // the members go. If the thread cannot be made it is not joinable, and halt() returns at once.
    s.thread = std::thread([&s] { s.run(); });
  } catch (const std::bad_alloc&) {
    state_.reset();
    return Status::failure(kNoMemory);
  } catch (const std::system_error& e) {
    state_.reset();
    return Status::failure(std::string("no thread to decode the picture on: ") + e.what());
  }
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.m);
  // Both may be set by now: a decode that failed after start() still opens, and its failure
  // appears in row() or close().
  s.changed.wait(lock, [&] { return s.started || s.done; });
  if (!s.started) s.failed = s.decoded ? Status::failure("cannot decode: no pixels") : s.decoded;
  return s.failed;
}

int PixelRows::width() const { return state_ && state_->started ? state_->shape.width : 0; }
int PixelRows::height() const { return state_ && state_->started ? state_->shape.height : 0; }
int PixelRows::channels() const { return state_ && state_->started ? state_->shape.channels : 0; }

Status PixelRows::row(std::int64_t y, const std::uint8_t*& pixels) {
  pixels = nullptr;
  if (!state_) return Status::failure("no picture is open");
  State& s = *state_;
  if (!s.failed) return s.failed;
  if (!s.started) return s.failed = Status::failure("no picture is open");
  // At step 4 after row 8, row 12 or 20 may follow, but not 8 or 10. asked starts at -1 so that
  // row 0 passes.
  if (y <= s.asked || y >= s.shape.height || y % s.step != 0) {
    return s.failed = Status::failure("row " + std::to_string(y) + " of the picture asked for out of turn");
  }
  s.asked = y;
  Status given = s.shape.in_order ? s.giveInOrder(y, pixels) : s.giveOutOfOrder(y, pixels);
  if (!given) {
    pixels = nullptr;
    s.failed = given;
  }
  return given;
}

Status PixelRows::close() {
  if (!state_) return Status();
  State& s = *state_;
  if (s.thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(s.m);
      // Unlike stop, drain lets the decode go on to its end: row() wakes from a full queue and
      // discards, so the decoder still reads the remaining data.
      s.drain = true;
      s.changed.notify_all();
    }
    s.thread.join();
  }
  // A failure the reader already met comes first; otherwise the decode's outcome counts. After the
  // join no other thread uses decoded, so no lock is needed.
  Status outcome = s.failed ? s.decoded : s.failed;
  state_.reset();
  return outcome;
}

}  // namespace litgrid
