#include "picture/picture.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/descriptors.h"
#include "common/threads.h"
#include "picture/decoder.h"
#include "picture/source.h"

namespace litgrid {
namespace {

constexpr char kNotAPicture[] = "not a picture format this toolkit reads";

std::string tooLarge(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  return "picture of " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels is larger than the limit of " + std::to_string(max_pixels) + " pixels";
}

bool exceeds(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  return width != 0 && height > max_pixels / width;
}

}  // namespace

// The formats read, told by their first bytes.
const char* pictureFormat(const unsigned char* p, std::size_t n) {
  auto starts = [&](const char* magic, std::size_t len) { return n >= len && std::memcmp(p, magic, len) == 0; };
  if (starts("BM", 2)) return "bmp";
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (starts("\xff\xd8\xff", 3)) return "jpeg";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "gif";
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return "tiff";
  if (n >= 2 && p[0] == 'P' && p[1] >= '1' && p[1] <= '6') return "pnm";
  return nullptr;
}

void loadPictureDecoders() {}

std::string oneLine(const char* message) {
  std::string s;
  for (const char* c = message; *c != '\0'; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (u >= 0x20 && u != 0x7f) s += *c;
  }
  return s.empty() ? "unknown error" : s;
}

SourceReader::SourceReader(const ByteSource& in, std::size_t buffer) : in_(in), buffer_(buffer) {}

bool SourceReader::next(int& c) {
  if (pos_ >= in_.size()) return false;
  if (pos_ < start_ || pos_ >= end_) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), in_.size() - pos_));
    if (!in_.readAt(pos_, buffer_.data(), n)) {
      failed_ = true;
      return false;
    }
    start_ = pos_;
    end_ = pos_ + n;
  }
  c = buffer_[static_cast<std::size_t>(pos_++ - start_)];
  return true;
}

std::size_t SourceReader::read(unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n && pos_ < in_.size()) {
    if (pos_ >= start_ && pos_ < end_) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, end_ - pos_));
      std::memcpy(out + done, buffer_.data() + (pos_ - start_), k);
      done += k;
      pos_ += k;
      continue;
    }
    if (n - done >= buffer_.size()) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, in_.size() - pos_));
      if (!in_.readAt(pos_, out + done, k)) {
        failed_ = true;
        return done;
      }
      done += k;
      pos_ += k;
      continue;
    }
    int c;
    if (!next(c)) return done;
    out[done++] = static_cast<unsigned char>(c);
  }
  return done;
}

bool SourceReader::skip(std::uint64_t n) {
  if (in_.size() - pos_ < n) return false;
  pos_ += n;
  return true;
}

bool SourceReader::find(unsigned char b) {
  int c;
  while (pos_ < in_.size()) {
    if (pos_ >= start_ && pos_ < end_) {
      const unsigned char* from = buffer_.data() + (pos_ - start_);
      const void* hit = std::memchr(from, b, static_cast<std::size_t>(end_ - pos_));
      if (hit != nullptr) {
        pos_ += static_cast<std::uint64_t>(static_cast<const unsigned char*>(hit) - from);
        return true;
      }
      pos_ = end_;
      continue;
    }
    if (!next(c)) return false;  // loads the buffer at pos_
    --pos_;
  }
  return false;
}

unsigned bandReaders(unsigned threads, std::uint64_t bands, std::uint64_t reader_bytes) {
  return static_cast<unsigned>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>({threads, kMaxThreads - 1, bands,
                                  std::max<std::uint64_t>(1, kBandBytes / std::max<std::uint64_t>(1, reader_bytes))})));
}

Status decodeBandsInOrder(std::size_t bands, unsigned readers,
                          const std::function<Status(std::size_t band, std::size_t slot)>& produce,
                          const std::function<Status(std::size_t band, std::size_t slot)>& consume) {
  // The pool's caller hands the bands on; the readers' threads decode.
  ThreadPool pool(readers + 1);
  return pool.inOrder(bands, readers, produce, consume);
}

namespace {

Status decodeFormat(const ByteSource& in, PixelSink& sink, unsigned threads) {
  unsigned char magic[kMagicBytes] = {};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof magic, in.size()));
  if (!in.readAt(0, magic, n)) return Status::failure(std::string("cannot read: ") + std::strerror(errno));
  const char* format = pictureFormat(magic, n);
  if (format == nullptr) return Status::failure(kNotAPicture);
  switch (format[0]) {
    case 'b': return decodeBmp(in, sink);
    case 'p': return format[1] == 'n' && format[2] == 'g' ? decodePng(in, sink) : decodePnm(in, sink);
    case 'j': return decodeJpeg(in, sink, threads);
    case 'g': return decodeGif(in, sink);
    default: return decodeTiff(in, sink, threads);
  }
}

}  // namespace

Status decodePicture(const ByteSource& in, PixelSink& sink, unsigned threads) {
  try {
    return decodeFormat(in, sink, threads);
  } catch (const std::bad_alloc&) {
    return Status::failure("not enough memory for the picture");
  }
}

namespace {

// Opens path for reading: a regular file, never blocking on a FIFO.
Status openRegular(const std::string& path, int& fd, std::uint64_t& size) {
  // Without O_NONBLOCK, opening a FIFO that no one writes to would wait for
  // ever; the flag is dropped again once the file is known to be regular.
  fd = openInput(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::failure(std::strerror(errno));
  struct stat st;
  Status status;
  if (::fstat(fd, &st) != 0) {
    status = Status::failure(std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    status = Status::failure("is a directory");
  } else if (!S_ISREG(st.st_mode)) {
    status = Status::failure("not a regular file");  // its size, which the checks need, is unknown
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    status = Status::failure(std::strerror(errno));
  }
  if (!status) {
    closeInput(fd);
    fd = -1;
    return status;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return Status();
}

// Decodes the file at path into sink.
template <typename Finish>
Status decodeFile(const std::string& path, PixelSink& sink, Finish finish, unsigned threads = 1) {
  int fd = -1;
  std::uint64_t size = 0;
  Status s = openRegular(path, fd, size);
  if (!s) return s;
  FileSource in(fd, size);
  s = decodePicture(in, sink, threads);
  if (s) s = finish();
  closeInput(fd);
  return s;
}

}  // namespace

Status decodePictureFile(const std::string& path, PixelSink& sink, const std::function<Status()>& finish,
                         unsigned threads) {
  return decodeFile(path, sink, finish, threads);
}

Status admitWholePicture(std::uint64_t width, std::uint64_t height, bool whole, std::uint64_t max_whole) {
  if (whole && exceeds(width, height, max_whole)) return Status::failure(tooLarge(width, height, max_whole));
  return Status();
}

// ---- The whole picture

class Picture::Sink final : public PixelSink {
 public:
  Sink(Picture& p, std::uint64_t max_pixels, RowListener* listener)
      : p_(p), max_pixels_(max_pixels), listener_(listener) {}

  Status admit(std::uint64_t width, std::uint64_t height, bool) override {
    if (exceeds(width, height, max_pixels_)) return Status::failure(tooLarge(width, height, max_pixels_));
    return Status();
  }

  Status start(const PictureShape& shape) override {
    Status s = admit(static_cast<std::uint64_t>(shape.width), static_cast<std::uint64_t>(shape.height), shape.whole);
    if (!s) return s;
    if (shape.width <= 0 || shape.height <= 0) return Status::failure("cannot decode: picture of no pixels");
    const std::size_t stride = static_cast<std::size_t>(shape.width) * static_cast<std::size_t>(shape.channels);
    // Pages untouched stay unallocated: a header claiming a large picture
    // costs memory only as its rows arrive.
    std::uint8_t* pixels = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(shape.height), stride));
    if (pixels == nullptr) return Status::failure("not enough memory for the picture");
    if (shape.channels == 4 && (shape.fill[0] | shape.fill[1] | shape.fill[2] | shape.fill[3]) != 0) {
      for (std::size_t i = 0; i < stride * static_cast<std::size_t>(shape.height); i += 4) std::memcpy(pixels + i, shape.fill, 4);
    }
    p_.pixels_ = pixels;
    p_.stride_ = stride;
    p_.channels_ = shape.channels;
    p_.width_ = shape.width;
    p_.height_ = shape.height;
    p_.format_ = shape.format;
    in_order_ = shape.in_order;
    return Status();
  }

  Status row(const std::uint8_t* pixels) override {
    if (next_ >= p_.height_) return Status::failure("cannot decode: more rows than the picture has");
    std::memcpy(p_.pixels_ + static_cast<std::size_t>(next_) * p_.stride_, pixels, p_.stride_);
    ++next_;
    if (listener_ != nullptr && !listener_->wholePicture()) {
      listener_->rowsDecoded(p_.rows(), next_);
      told_ = next_;
    }
    return Status();
  }

  Status put(int y, int x, int step, int n, const std::uint8_t* pixels) override {
    const std::size_t c = static_cast<std::size_t>(p_.channels_);
    std::uint8_t* out = p_.pixels_ + static_cast<std::size_t>(y) * p_.stride_;
    for (int i = 0; i < n; ++i) {
      std::memcpy(out + static_cast<std::size_t>(x + i * step) * c, pixels + static_cast<std::size_t>(i) * c, c);
    }
    return Status();
  }

  // After a decode: the rows not yet told, and the end.
  Status finish() {
    if (in_order_ && next_ != p_.height_) return Status::failure("cannot decode: fewer rows than the picture has");
    if (listener_ != nullptr && told_ < p_.height_) {
      listener_->rowsDecoded(p_.rows(), p_.height_);
      told_ = p_.height_;
    }
    return Status();
  }

 private:
  Picture& p_;
  std::uint64_t max_pixels_;
  RowListener* listener_;
  bool in_order_ = true;
  int next_ = 0, told_ = 0;
};

Picture::~Picture() { clear(); }

void Picture::clear() {
  std::free(const_cast<std::uint8_t*>(pixels_));
  pixels_ = nullptr;
  stride_ = 0;
  channels_ = 0;
  width_ = 0;
  height_ = 0;
  format_ = "";
}

Status Picture::readBytes(const void* data, std::size_t size, std::uint64_t max_pixels) {
  clear();
  MemorySource in(static_cast<const unsigned char*>(data), size);
  Sink sink(*this, max_pixels, nullptr);
  Status s = decodePicture(in, sink);
  if (s) s = sink.finish();
  if (!s) clear();
  return s;
}

Status Picture::read(const std::string& path, std::uint64_t max_pixels) { return readFile(path, max_pixels, nullptr); }

Status Picture::read(const std::string& path, RowListener& listener, std::uint64_t max_pixels) {
  return readFile(path, max_pixels, &listener);
}

Status Picture::readFile(const std::string& path, std::uint64_t max_pixels, RowListener* listener) {
  clear();
  Sink sink(*this, max_pixels, listener);
  Status s = decodeFile(path, sink, [&] { return sink.finish(); });
  if (listener != nullptr) listener->decodingEnded(static_cast<bool>(s));
  if (!s) clear();
  return s;
}

// ---- Rows of cells

namespace {

// Counts a picture's levels as pixels come (see lit_rule.h, PictureLevels).
class LevelCounter {
 public:
  void add(const std::uint8_t* p, int channels, int step, int n) {
    auto& c = levels_.count;
    for (int i = 0; i < n; ++i, p += channels) {
      ++c[LitRule::kRed][p[0]];
      ++c[LitRule::kGreen][p[1]];
      ++c[LitRule::kBlue][p[2]];
      ++c[LitRule::kAlpha][channels == 4 ? p[3] : 255];
      ++c[LitRule::kGray][LitRule::gray(p[0], p[1], p[2])];
    }
    (void)step;
    counted_ += static_cast<std::uint64_t>(n);
  }
  // The levels of a picture of `pixels` pixels, those never given being fill.
  PictureLevels finish(std::uint64_t pixels, const PictureShape& shape) {
    if (pixels > counted_) {
      const std::uint64_t rest = pixels - counted_;
      const std::uint8_t* f = shape.fill;
      auto& c = levels_.count;
      c[LitRule::kRed][f[0]] += rest;
      c[LitRule::kGreen][f[1]] += rest;
      c[LitRule::kBlue][f[2]] += rest;
      c[LitRule::kAlpha][shape.channels == 4 ? f[3] : 255] += rest;
      c[LitRule::kGray][LitRule::gray(f[0], f[1], f[2])] += rest;
    }
    levels_.pixels = pixels;
    return levels_;
  }

 private:
  PictureLevels levels_;
  std::uint64_t counted_ = 0;
};

// A first pass that only counts the levels, for a rule of the picture's own.
class LevelPixelSink final : public PixelSink {
 public:
  explicit LevelPixelSink(std::uint64_t max_whole) : max_whole_(max_whole) {}
  Status admit(std::uint64_t width, std::uint64_t height, bool whole) override {
    return admitWholePicture(width, height, whole, max_whole_);
  }
  Status start(const PictureShape& shape) override {
    Status s = admit(static_cast<std::uint64_t>(shape.width), static_cast<std::uint64_t>(shape.height),
                     shape.whole || !shape.in_order);
    shape_ = shape;
    return s;
  }
  Status row(const std::uint8_t* pixels) override {
    counter_.add(pixels, shape_.channels, 1, shape_.width);
    return Status();
  }
  Status put(int, int, int step, int n, const std::uint8_t* pixels) override {
    counter_.add(pixels, shape_.channels, step, n);
    return Status();
  }
  PictureLevels levels() {
    return counter_.finish(static_cast<std::uint64_t>(shape_.width) * static_cast<std::uint64_t>(shape_.height), shape_);
  }

 private:
  std::uint64_t max_whole_;
  PictureShape shape_;
  LevelCounter counter_;
};

// The decode on a thread of its own, the sink on the caller's: rows of
// cells go from one to the other in batches of about kBatchCells cells (a
// row at least), at most kBatches of them (4 Mi cells) waiting, so that the
// decode goes on while the sink labels or writes: a sink that labels a chunk
// of rows at a time (blobscan's table, 8 Mi cells at most) has the decode
// go on through half of the next one meanwhile. The sink, once it has
// caught up, is woken again only when kWakeBatches are waiting (or at the
// end), so that the two threads meet once every few batches rather than at
// each. A batch counts as waiting until the sink is done with it. A failure
// on either side stops the other.
class RowPipe final : public CellSink {
 public:
  static constexpr std::size_t kBatchCells = std::size_t{256} << 10;
  static constexpr std::size_t kBatches = 16;
  static constexpr std::size_t kWakeBatches = 4;

  explicit RowPipe(CellSink& sink) : sink_(sink) {}

  // The decode's side.
  Status begin(int width, int height) override {
    std::lock_guard<std::mutex> lock(m_);
    width_ = static_cast<std::size_t>(width);
    height_ = height;
    begun_ = true;
    rows_per_batch_ = std::max<std::size_t>(1, kBatchCells / width_);
    to_sink_.notify_one();
    return stopped_ ? stopped() : Status();
  }
  Status cells(int, const char* row) override {
    char* to = room();
    if (to == nullptr) return Status::failure("not enough memory for the picture");
    std::memcpy(to, row, width_);
    return filled();
  }
  // After the decode, whatever its outcome.
  void close() {
    if (filling_.rows > 0) push();
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
    to_sink_.notify_one();
  }

  // The caller's side: tells the sink everything until the decode closes;
  // the sink's failure, if any.
  Status consume() {
    int y = 0;
    bool begun = false;
    for (;;) {
      std::size_t n = 0, first = 0;
      {
        std::unique_lock<std::mutex> lock(m_);
        sink_waits_ = true;
        to_sink_.wait(lock, [&] { return (begun_ && !begun) || waiting_ >= kWakeBatches || closed_; });
        sink_waits_ = false;
        if (begun_ && !begun) {
          begun = true;
          lock.unlock();
          Status s = sink_.begin(static_cast<int>(width_), height_);
          if (!s) return stop(s);
          continue;
        }
        if (waiting_ == 0) return Status();
        n = waiting_;
        first = head_;
      }
      // The n batches from head_ on stay the sink's until each is done:
      // the decode fills only the slots after them.
      for (std::size_t k = 0; k < n; ++k) {
        Batch& batch = ready_[(first + k) % kBatches];
        for (std::size_t r = 0; r < batch.rows; ++r) {
          Status s = sink_.cells(y++, batch.cells.get() + r * width_);
          if (!s) return stop(s);
        }
        // Its room goes back to the decode, so that batches are not made
        // and unmade (each a fresh mapping) one after another.
        std::lock_guard<std::mutex> lock(m_);
        spare_[spares_++] = std::move(batch);
        head_ = (head_ + 1) % kBatches;
        --waiting_;
        if (decode_waits_) to_decode_.notify_one();
      }
    }
  }

 private:
  struct Batch {
    std::unique_ptr<char[]> cells;
    std::size_t rows = 0;
  };

  // Room for the next row's cells (width of them); nullptr when memory runs out.
  char* room() {
    if (!filling_.cells) {
      {
        // A batch the sink is done with, or a new one.
        std::lock_guard<std::mutex> lock(m_);
        if (spares_ > 0) filling_ = std::move(spare_[--spares_]);
      }
      if (!filling_.cells) filling_.cells.reset(new (std::nothrow) char[rows_per_batch_ * width_]);
      if (!filling_.cells) return nullptr;
      filling_.rows = 0;
    }
    return filling_.cells.get() + filling_.rows * width_;
  }
  // The row at room() is made.
  Status filled() { return ++filling_.rows == rows_per_batch_ ? push() : Status(); }

  Status push() {
    std::unique_lock<std::mutex> lock(m_);
    decode_waits_ = true;
    to_decode_.wait(lock, [&] { return waiting_ < kBatches || stopped_; });
    decode_waits_ = false;
    if (stopped_) return stopped();
    ready_[(head_ + waiting_) % kBatches] = std::move(filling_);
    ++waiting_;
    filling_ = Batch();  // no room: the next row takes a spare
    if (sink_waits_ && waiting_ >= kWakeBatches) to_sink_.notify_one();
    return Status();
  }
  Status stop(Status why) {
    std::lock_guard<std::mutex> lock(m_);
    stopped_ = true;
    to_decode_.notify_one();
    return why;
  }
  static Status stopped() { return Status::failure("stopped"); }

  CellSink& sink_;
  std::mutex m_;
  std::condition_variable to_sink_, to_decode_;
  // Batches waiting for the sink, a ring of waiting_ from head_; and those
  // the sink is done with, for the decode to fill again (at most one is out
  // of both, the decode's): kBatches + 1 batches at most.
  Batch ready_[kBatches];
  std::size_t head_ = 0, waiting_ = 0;
  Batch spare_[kBatches + 1];
  std::size_t spares_ = 0;
  Batch filling_;  // the decode's
  std::size_t width_ = 0, rows_per_batch_ = 1;
  int height_ = 0;
  bool begun_ = false, closed_ = false, stopped_ = false;
  bool sink_waits_ = false, decode_waits_ = false;
};

// Applies the rule to rows as they come; pictures given out of order are
// kept at one byte a pixel, in blocks of rows made as pixels land in them.
class CellPixelSink final : public PixelSink {
 public:
  CellPixelSink(const LitRule& rule, CellSink& out, std::uint64_t max_whole_pixels, bool count_levels)
      : rule_(rule), out_(out), max_whole_(max_whole_pixels), count_levels_(count_levels) {}

  Status admit(std::uint64_t width, std::uint64_t height, bool whole) override {
    return admitWholePicture(width, height, whole, max_whole_);
  }
  PictureLevels levels() {
    return counter_.finish(static_cast<std::uint64_t>(shape_.width) * static_cast<std::uint64_t>(shape_.height), shape_);
  }

  Status start(const PictureShape& shape) override {
    Status s = admit(static_cast<std::uint64_t>(shape.width), static_cast<std::uint64_t>(shape.height),
                     shape.whole || !shape.in_order);
    if (!s) return s;
    if (shape.width <= 0 || shape.height <= 0) return Status::failure("cannot decode: picture of no pixels");
    shape_ = shape;
    const std::uint8_t* f = shape.fill;
    fill_cell_ = static_cast<char>('0' + rule_.lit(f[0], f[1], f[2], shape.channels == 4 ? f[3] : 255));
    // Blocks of about kBlockCells cells (a row at least), made as pixels land.
    block_rows_ = std::max<std::size_t>(1, std::min<std::size_t>(kBlockRows, kBlockCells / width()));
    // The row's pages are touched only as rows come: a header's width costs
    // nothing before its data.
    row_.reset(new (std::nothrow) char[width()]);
    if (!row_) return Status::failure("not enough memory for the picture");
    try {
      if (!shape.in_order) blocks_.resize((static_cast<std::size_t>(shape.height) + block_rows_ - 1) / block_rows_);
    } catch (const std::bad_alloc&) {
      return Status::failure("not enough memory for the picture");
    }
    s = out_.begin(shape.width, shape.height);
    if (!s) sink_failed_ = true;
    return s;
  }

  Status row(const std::uint8_t* pixels) override {
    if (next_ >= shape_.height) return Status::failure("cannot decode: more rows than the picture has");
    if (count_levels_) counter_.add(pixels, shape_.channels, 1, shape_.width);
    // The cells are made in a row of their own, which stays in the cache,
    // and copied into the pipe's batch: made in the batch itself, each
    // store would first fetch a line the sink's thread last held.
    rule_.cells(pixels, shape_.channels, shape_.width, row_.get());
    return give(row_.get());
  }

  Status put(int y, int x, int step, int n, const std::uint8_t* pixels) override {
    char* cells = rowOf(y);
    if (cells == nullptr) return Status::failure("not enough memory for the picture");
    const int c = shape_.channels;
    if (count_levels_) counter_.add(pixels, c, step, n);
    for (int i = 0; i < n; ++i) {
      const std::uint8_t* p = pixels + static_cast<std::size_t>(i) * c;
      cells[x + i * step] = static_cast<char>('0' + rule_.lit(p[0], p[1], p[2], c == 4 ? p[3] : 255));
    }
    return Status();
  }

  Status finish() {
    if (shape_.in_order) {
      if (next_ != shape_.height) return Status::failure("cannot decode: fewer rows than the picture has");
      return Status();
    }
    std::memset(row_.get(), fill_cell_, width());
    for (int y = 0; y < shape_.height; ++y) {
      const std::size_t b = static_cast<std::size_t>(y) / block_rows_;
      const char* cells = blocks_[b] ? blocks_[b].get() + (static_cast<std::size_t>(y) % block_rows_) * width() : row_.get();
      Status s = give(cells);
      if (!s) return s;
      // A block is let go once its rows are told.
      if (static_cast<std::size_t>(y) % block_rows_ == block_rows_ - 1) blocks_[b].reset();
    }
    return Status();
  }

  bool sinkFailed() const { return sink_failed_; }

 private:
  static constexpr std::size_t kBlockRows = 64;
  static constexpr std::size_t kBlockCells = std::size_t{1} << 20;
  std::size_t width() const { return static_cast<std::size_t>(shape_.width); }

  char* rowOf(int y) {
    const std::size_t b = static_cast<std::size_t>(y) / block_rows_;
    if (!blocks_[b]) {
      const std::size_t cells = block_rows_ * width();
      blocks_[b].reset(new (std::nothrow) char[cells]);
      if (!blocks_[b]) return nullptr;
      std::memset(blocks_[b].get(), fill_cell_, cells);
    }
    return blocks_[b].get() + (static_cast<std::size_t>(y) % block_rows_) * width();
  }

  Status give(const char* cells) {
    Status s = out_.cells(next_++, cells);
    if (!s) sink_failed_ = true;
    return s;
  }

  const LitRule& rule_;
  CellSink& out_;
  std::uint64_t max_whole_;
  bool count_levels_;
  LevelCounter counter_;
  PictureShape shape_;
  char fill_cell_ = '0';
  std::unique_ptr<char[]> row_;
  std::size_t block_rows_ = 1;
  std::vector<std::unique_ptr<char[]>> blocks_;
  int next_ = 0;
  bool sink_failed_ = false;
};

}  // namespace

namespace {

// Both passes of a read of cells over one source (decode(sink, finish)
// decodes it, then calls finish).
template <typename Decode>
Status readCells(const LitRule& rule, CellSink& sink, std::uint64_t max_whole_pixels, Decode decode) {
  LitRule applied = rule;
  PictureLevels levels;
  const bool first_pass = rule.needsLevels();
  if (first_pass) {
    LevelPixelSink counting(max_whole_pixels);
    Status s = decode(counting, [] { return Status(); });
    if (!s) return s;
    levels = counting.levels();
    applied.resolve(levels);
  }
  sink.ruleApplied(applied);
  const bool wanted = sink.wantsLevels();
  RowPipe pipe(sink);
  CellPixelSink cells(applied, pipe, max_whole_pixels, wanted && !first_pass);
  Status decoded;
  std::thread decoding;
  try {
    decoding = std::thread([&] {
      try {
        decoded = decode(cells, [&] { return cells.finish(); });
      } catch (const std::bad_alloc&) {
        decoded = Status::failure("not enough memory for the picture");
      }
      pipe.close();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the decode on the caller's, straight to the sink.
    CellPixelSink direct(applied, sink, max_whole_pixels, wanted && !first_pass);
    Status s = decode(direct, [&] { return direct.finish(); });
    if (s && wanted) sink.levels(first_pass ? levels : direct.levels());
    return s;
  }
  const Status consumed = pipe.consume();
  decoding.join();
  if (!consumed) return consumed;
  if (decoded && wanted) sink.levels(first_pass ? levels : cells.levels());
  return decoded;
}

}  // namespace

Status readPictureCells(const std::string& path, const LitRule& rule, CellSink& sink, std::uint64_t max_whole_pixels,
                        unsigned threads) {
  return readCells(rule, sink, max_whole_pixels,
                   [&](PixelSink& pixels, auto finish) { return decodeFile(path, pixels, finish, threads); });
}

Status readPictureCellsBytes(const void* data, std::size_t size, const LitRule& rule, CellSink& sink,
                             std::uint64_t max_whole_pixels, unsigned threads) {
  MemorySource in(static_cast<const unsigned char*>(data), size);
  return readCells(rule, sink, max_whole_pixels, [&](PixelSink& pixels, auto finish) {
    Status s = decodePicture(in, pixels, threads);
    if (s) s = finish();
    return s;
  });
}

}  // namespace litgrid
