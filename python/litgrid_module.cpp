// litgrid_module.cpp - the extension litgrid._litgrid over the labelling core,
// whose functions the package litgrid (python/litgrid/) gives under its own name.
//
//   blocks(mask, connectivity=4, min_size=0, max_size=None, threads=None) -> table
//   labels(mask, connectivity=4, min_size=0, max_size=None, threads=None) -> (labels, table)
//   read(path, lit="red=255") -> mask
//   _chunk_summary(mask, connectivity=4) -> dict   (for litgrid.dask)
//
// A mask is any 2-D numpy array of booleans, integers or floats of any byte
// order, rows first (mask[y, x]: y a row from the top, x a column from the
// left); a cell is lit when its value is not zero, as numpy's `mask != 0`
// says (for floats: not +0.0 or -0.0, so NaN and every denormal are lit). The
// array is read where it lies, through its strides, as a row source of the
// labelling core's one entry point (core/label.h): a row of one-byte cells
// (rows contiguous) holding only 0 and the mask's first non-zero value is
// handed to the core as it is; any other row is turned into cells for the
// core, a chunk of the core's rows at a time on the labelling's threads
// (strided rows in bands of 64 rows, so that a transposed array is read in
// memory order). blocks() keeps one chunk of such rows; labels() puts each
// such row in its own row of the labels array, which its ids overwrite once
// the core has read it, so that no cell is held twice; _chunk_summary() keeps
// such rows for the whole chunk (1 byte a cell).
//
// threads: the threads the labelling runs on, 1 to 1024; None takes them as
// the programs do (LITGRID_THREADS, else the cores). At most one thread per
// 64 Ki cells is started. Every result is the same for every count.
// Labelling runs without the GIL and touches no Python object meanwhile; the
// caller's array is held, but a thread that writes into it meanwhile gets no
// defined result.
//
// The table is a dict of numpy columns named and ordered as the CSV table:
// id,tag,size,xmin,xmax,ymin,ymax,centroid_x,centroid_y (int64 but tag, a
// one-character str, 'A' for id 1 ... DEL for id 63 as the report tags
// blocks, '' past 63), mean_x, mean_y (float64, the exact means rounded once).
// The columns are written by a block sink as the core hands out the records,
// into storage that grows in place (no vector of records beside them), and
// become the arrays as they are; labels() writes each cell's final id once.
// Failures are exceptions carrying the toolkit's one-line message:
// ValueError for a bad argument (a NUL in a path too), OSError for a file,
// MemoryError for lack of memory.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cli.h"
#include "common/row_source.h"
#include "common/status.h"
#include "common/threads.h"
#include "common/version.h"
#include "core/block_stats.h"
#include "core/centroid.h"
#include "core/label.h"
#include "core/labeler.h"
#include "sinks/block_sinks.h"
#include "sinks/tags.h"
#if LITGRID_WITH_PICTURE
#include "picture/lit_rule.h"
#include "picture/picture.h"
#endif

namespace py = pybind11;

namespace litgrid {
namespace {

// The core's cells when the mask is turned into cells: lit is the byte 1.
constexpr char kLitCell = 1;
// At most one thread per this many cells: a small mask is not worth a pool.
constexpr std::size_t kCellsPerThread = std::size_t{1} << 16;

// The toolkit's memory failures say so in these words.
bool isMemoryFailure(const std::string& message) {
  return message.rfind("not enough memory", 0) == 0 || message.find("out of memory") != std::string::npos;
}

Status noMemory() { return Status::failure("not enough memory for the labelling"); }

// Raises a failed Status: MemoryError for lack of memory, else `other`;
// the message is the Status's own, after `prefix`.
[[noreturn]] void raise(const Status& s, PyObject* other = PyExc_ValueError, const std::string& prefix = "") {
  const std::string message = prefix + s.message();
  PyErr_SetString(isMemoryFailure(s.message()) ? PyExc_MemoryError : other, message.c_str());
  throw py::error_already_set();
}

// The element as unsigned bits, and the bits that must be 0 for a zero cell:
// all of them for integers and booleans, all but the sign for floats, where
// they lie in the element's own byte order.
enum class Width { k1, k2, k4, k8 };

struct MaskView {
  const char* data = nullptr;
  std::size_t height = 0, width = 0;
  std::ptrdiff_t row_stride = 0, col_stride = 0;
  std::size_t itemsize = 1;
  Width width_kind = Width::k1;
  std::uint64_t bits = 0;  // the bits of a cell, as read in memory order, that make it lit
  bool is_bool = false;
  std::size_t cells() const { return height * width; }
  bool contiguousRows() const { return col_stride == static_cast<std::ptrdiff_t>(itemsize); }
};


// The cells of `rows` rows from y0 as bytes 0 and lit, row r at
// out + r * out_stride. Everything the loops read is held in locals: out is a
// char pointer, which may alias anything, so reading the view through a
// reference would reload it each cell and keep the loops scalar.
template <typename U>
void cellsOf(const MaskView& m, std::size_t y0, std::size_t rows, char lit_byte, char* __restrict out,
             std::size_t out_stride) {
  const char* __restrict base = m.data + static_cast<std::ptrdiff_t>(y0) * m.row_stride;
  const U bits = static_cast<U>(m.bits);
  const std::size_t width = m.width;
  const std::ptrdiff_t rs = m.row_stride;
  const std::ptrdiff_t cs = m.col_stride;
  const auto lit = static_cast<unsigned char>(lit_byte);
  if (cs == static_cast<std::ptrdiff_t>(sizeof(U))) {
    // Contiguous rows: plain loops the compiler runs many cells at a time.
    for (std::size_t r = 0; r < rows; ++r) {
      const char* p = base + static_cast<std::ptrdiff_t>(r) * rs;
      char* o = out + r * out_stride;
      for (std::size_t x = 0; x < width; ++x) {
        U v;
        std::memcpy(&v, p + x * sizeof(U), sizeof(U));  // the array may be unaligned
        o[x] = static_cast<char>(((v & bits) != 0) * lit);
      }
    }
    return;
  }
  // Strided rows, a transposed array most of all: column by column, each
  // column's piece of the band read at once, which is memory order for an
  // array stored column first.
  for (std::size_t x = 0; x < width; ++x) {
    const char* p = base + static_cast<std::ptrdiff_t>(x) * cs;
    for (std::size_t r = 0; r < rows; ++r) {
      U v;
      std::memcpy(&v, p + static_cast<std::ptrdiff_t>(r) * rs, sizeof(U));
      out[r * out_stride + x] = static_cast<char>(((v & bits) != 0) * lit);
    }
  }
}

void cellsOfRows(const MaskView& m, std::size_t y0, std::size_t rows, char lit, char* out, std::size_t out_stride) {
  switch (m.width_kind) {
    case Width::k1: cellsOf<std::uint8_t>(m, y0, rows, lit, out, out_stride); break;
    case Width::k2: cellsOf<std::uint16_t>(m, y0, rows, lit, out, out_stride); break;
    case Width::k4: cellsOf<std::uint32_t>(m, y0, rows, lit, out, out_stride); break;
    case Width::k8: cellsOf<std::uint64_t>(m, y0, rows, lit, out, out_stride); break;
  }
}

// Rows read at once when a mask's rows are strided.
constexpr std::size_t kStridedBand = 64;

// The mask as a row source (common/row_source.h), a chunk of the core's rows
// at a time: the mask's own rows where they hold only 0 and the lit byte
// (one-byte cells, contiguous rows), else rows turned into cells 0 and lit on
// the pool's threads. The lit byte is 1, or for one-byte cells the mask's
// first non-zero value, so that a 0/255 mask goes to the core as it is too.
// Where the turned rows go:
//  - kChunk: a buffer of one chunk, used again for the next one; the rows
//    stay (rowsStay) only when none is ever turned (booleans).
//  - kWhole: row y at stay + y * stay_stride (the caller's storage, at least
//    width bytes a row), or, without stay, in storage of the source's own for
//    the whole mask, made when a first row needs it; the rows stay.
class MaskSource final : public RowSource {
 public:
  enum class Keep { kChunk, kWhole };
  MaskSource(const MaskView& m, ThreadPool& pool, Keep keep, char* stay = nullptr, std::size_t stay_stride = 0)
      : m_(m), pool_(pool), keep_(keep), one_byte_(m.itemsize == 1 && m.contiguousRows()), stay_(stay),
        stay_stride_(stay != nullptr ? stay_stride : m.width) {
    if (!one_byte_ || m.is_bool) return;  // booleans are 0 and 1
    for (std::size_t y = 0; y < m.height; ++y) {
      const auto* row = reinterpret_cast<const unsigned char*>(m.data + static_cast<std::ptrdiff_t>(y) * m.row_stride);
      const auto* end = row + m.width;
      const auto* at = std::find_if(row, end, [](unsigned char c) { return c != 0; });
      if (at != end) {
        lit_ = static_cast<char>(*at);
        break;
      }
    }
  }

  char lit() const { return lit_; }
  bool rowsStay() const override { return keep_ == Keep::kWhole || (one_byte_ && m_.is_bool); }

  Status feed(RowTaker& taker) override {
    try {
      Status s = taker.begin(m_.width, static_cast<std::int64_t>(m_.height));
      const std::size_t chunk = std::max<std::size_t>(1, std::min(taker.chunkRows(), m_.height));
      if (s) rows_.assign(keep_ == Keep::kWhole ? m_.height : chunk, nullptr);
      for (std::size_t y = 0; s && y < m_.height; y += chunk) {
        const std::size_t n = std::min(chunk, m_.height - y);
        const char** rows = rows_.data() + (keep_ == Keep::kWhole ? y : 0);
        s = fill(y, n, rows);
        if (s) s = taker.take(rows, n);
      }
      return s;
    } catch (const std::bad_alloc&) {
      return noMemory();
    }
  }

 private:
  // Rows y0 to y0 + n - 1 of the mask into rows[0 .. n - 1], on the pool.
  Status fill(std::size_t y0, std::size_t n, const char** rows) {
    const MaskView& m = m_;
    const std::size_t tasks = std::min<std::size_t>(n, 4 * std::size_t{pool_.threads()});
    std::fill(rows, rows + n, nullptr);
    if (one_byte_) {
      needs_.assign(tasks, 0);
      Status s = pool_.parallelFor(tasks, [&](std::size_t t, unsigned) {
        for (std::size_t r = n * t / tasks; r < n * (t + 1) / tasks; ++r) {
          const char* own = m.data + static_cast<std::ptrdiff_t>(y0 + r) * m.row_stride;
          if (m.is_bool || clean(own)) {
            rows[r] = own;
          } else {
            needs_[t] = 1;
          }
        }
        return Status();
      });
      if (!s) return s;
      if (std::none_of(needs_.begin(), needs_.end(), [](char c) { return c != 0; })) return Status();
    }
    // Where row r of this chunk goes when it is turned into cells.
    char* out = nullptr;
    if (keep_ == Keep::kChunk) {
      buffer_.resize(n * m.width);
      out = buffer_.data();
    } else {
      if (stay_ == nullptr) {
        own_.reset(new (std::nothrow) char[m.height * m.width]);
        if (!own_) return noMemory();
        stay_ = own_.get();
      }
      out = stay_ + y0 * stay_stride_;
    }
    const std::size_t stride = keep_ == Keep::kChunk ? m.width : stay_stride_;
    // Strided rows go in bands of kStridedBand rows, read column by column.
    const std::size_t band = m.contiguousRows() ? (n + tasks - 1) / tasks : kStridedBand;
    const char lit = lit_;
    return pool_.parallelFor((n + band - 1) / band, [&, y0, n, band, lit, out, stride](std::size_t t, unsigned) {
      const std::size_t from = t * band;
      const std::size_t count = std::min(band, n - from);
      if (m.contiguousRows()) {
        for (std::size_t r = from; r < from + count; ++r) {
          if (rows[r] != nullptr) continue;
          cellsOfRows(m, y0 + r, 1, lit, out + r * stride, stride);
          rows[r] = out + r * stride;
        }
      } else {
        cellsOfRows(m, y0 + from, count, lit, out + from * stride, stride);
        for (std::size_t r = from; r < from + count; ++r) rows[r] = out + r * stride;
      }
      return Status();
    });
  }

  // A one-byte row holding only 0 and the lit byte.
  bool clean(const char* row) const {
    const auto* p = reinterpret_cast<const unsigned char*>(row);
    const auto lit = static_cast<unsigned char>(lit_);
    unsigned char other = 0;
    // Branch-free, so that the compiler runs many cells at a time.
    for (std::size_t x = 0; x < m_.width; ++x) other |= static_cast<unsigned char>((p[x] != 0) & (p[x] != lit));
    return other == 0;
  }

  const MaskView& m_;
  ThreadPool& pool_;
  Keep keep_;
  bool one_byte_;
  char lit_ = kLitCell;
  char* stay_;
  std::size_t stay_stride_;
  std::unique_ptr<char[]> own_;
  std::vector<char> buffer_;      // kChunk: the chunk's turned rows
  std::vector<const char*> rows_;  // the rows handed: a chunk's, or with kWhole every row
  std::vector<char> needs_;
};

MaskView viewOf(const py::array& a) {
  if (a.ndim() != 2)
    throw py::value_error("mask has " + std::to_string(a.ndim()) + " dimensions, expected 2");
  const py::dtype dtype = a.dtype();
  const char kind = dtype.kind();
  const auto size = static_cast<std::size_t>(a.itemsize());
  const bool is_float = kind == 'f';
  const bool ok_size = size == 1 || size == 2 || size == 4 || size == 8;
  if (!ok_size || (kind != 'b' && kind != 'i' && kind != 'u' && !is_float))
    throw py::value_error("mask of dtype " + std::string(py::str(a.dtype())) +
                          ": expected booleans, integers or floats");
  MaskView m;
  m.data = static_cast<const char*>(a.data());
  m.height = static_cast<std::size_t>(a.shape(0));
  m.width = static_cast<std::size_t>(a.shape(1));
  m.row_stride = a.strides(0);
  m.col_stride = a.strides(1);
  m.itemsize = size;
  m.is_bool = kind == 'b';
  m.width_kind = size == 1 ? Width::k1 : size == 2 ? Width::k2 : size == 4 ? Width::k4 : Width::k8;
  m.bits = size == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
  if (is_float) {
    // -0.0 is zero too: every bit but the sign, which lies in the element's
    // last byte in little-endian order and in its first in big-endian order.
    const bool native = dtype.attr("isnative").cast<bool>();
    const std::uint16_t probe = 1;
    unsigned char host_little = 0;
    std::memcpy(&host_little, &probe, 1);
    const bool little = native == (host_little == 1);
    // As the bytes lie in memory, read as a host integer.
    unsigned char bytes[8];
    std::memset(bytes, 0xff, sizeof bytes);
    bytes[little ? size - 1 : 0] = 0x7f;
    std::uint64_t bits = 0;
    switch (size) {
      case 2: { std::uint16_t v; std::memcpy(&v, bytes, 2); bits = v; break; }
      case 4: { std::uint32_t v; std::memcpy(&v, bytes, 4); bits = v; break; }
      default: std::memcpy(&bits, bytes, 8); break;
    }
    m.bits = bits;
  }
  return m;
}

LabelOptions optionsOf(int connectivity, std::int64_t min_size, std::optional<std::int64_t> max_size) {
  if (connectivity != 4 && connectivity != 8) throw py::value_error("connectivity must be 4 or 8");
  if (min_size < 0) throw py::value_error("min_size must be 0 or more");
  if (max_size && *max_size < 0) throw py::value_error("max_size must be 0 or more");
  LabelOptions o;
  o.connectivity = connectivity;
  o.lit = kLitCell;
  o.min_size = min_size;
  o.max_size = max_size ? *max_size : std::numeric_limits<std::int64_t>::max();
  return o;
}

// threads=: None as the programs' default, else a whole number from 1 to
// kMaxThreads, refused in the programs' words; then no more than the mask's
// cells are worth.
unsigned threadsOf(const py::object& given, const MaskView& m) {
  unsigned threads = 1;
  Status s;
  if (given.is_none()) {
    s = threadCount("threads", nullptr, threads);
  } else {
    // Any whole number Python has (numpy's too), not a bool.
    if (!PyIndex_Check(given.ptr()) || PyBool_Check(given.ptr()))
      throw py::type_error("threads must be an int or None, not " +
                           std::string(py::str(py::type::of(given).attr("__name__"))));
    const auto whole = py::reinterpret_steal<py::object>(PyNumber_Index(given.ptr()));
    if (!whole) throw py::error_already_set();
    const std::string text = py::str(whole);
    s = threadCount("threads", &text, threads);
  }
  if (!s) raise(s);
  const std::size_t useful = std::max<std::size_t>(1, m.cells() / kCellsPerThread);
  return static_cast<unsigned>(std::min<std::size_t>(threads, useful));
}


// One column of a table, in storage that grows in place where the allocator
// can (large blocks are remapped rather than copied, and the slack beyond
// the entries written is never touched), handed to numpy as it is.
template <typename T>
class Column {
 public:
  Column() = default;
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  ~Column() { std::free(data_); }

  // Room for n entries in all; false when memory ran out.
  bool reserve(std::size_t n) {
    if (n <= capacity_) return true;
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) return false;
    void* p = std::realloc(data_, n * sizeof(T));
    if (p == nullptr) return false;
    data_ = static_cast<T*>(p);
    capacity_ = n;
    return true;
  }
  T* data() { return data_; }

  // The first n entries as a numpy array that owns them (with the GIL).
  py::array release(std::size_t n, const py::dtype& dtype) {
    if (n == 0) return py::array(dtype, std::vector<py::ssize_t>{0});
    if (n < capacity_) {
      // Giving back the slack: in place, so it cannot fail but to keep it.
      if (void* p = std::realloc(data_, n * sizeof(T))) data_ = static_cast<T*>(p);
    }
    T* owned = data_;
    data_ = nullptr;
    capacity_ = 0;
    py::capsule owner(owned, [](void* p) { std::free(p); });
    return py::array(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)},
                     std::vector<py::ssize_t>{static_cast<py::ssize_t>(sizeof(T))}, owned, owner);
  }

 private:
  T* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// Room for `more` entries beyond `count` in every column, growing them by
// half again at least (so that records handed a few at a time cost few
// moves); false when memory ran out.
template <typename... C>
bool growAll(std::size_t count, std::size_t more, std::size_t& capacity, C&... columns) {
  if (more > std::numeric_limits<std::size_t>::max() - count) return false;
  const std::size_t need = count + more;
  if (need <= capacity) return true;
  const std::size_t grown = std::max(need, capacity + capacity / 2 + 1024);
  if (!(columns.reserve(grown) && ...)) return false;
  capacity = grown;
  return true;
}

// Records a few hundred thousand at once are written on the pool in pieces.
constexpr std::size_t kRecordsPerTask = std::size_t{1} << 16;

// Writes the records of runs, count in all, on the pool: write(record, id,
// index) for each, index counting on from `at`.
template <typename Write>
Status writeRecords(const RecordRun* runs, std::size_t n_runs, std::size_t at, ThreadPool& pool, const Write& write) {
  for (std::size_t k = 0; k < n_runs; ++k) {
    const RecordRun& run = runs[k];
    const std::size_t tasks = std::max<std::size_t>(1, std::min<std::size_t>(run.count / kRecordsPerTask, pool.threads()));
    auto piece = [&](std::size_t t, unsigned) {
      for (std::size_t i = run.count * t / tasks; i < run.count * (t + 1) / tasks; ++i)
        write(run.blocks[i], run.first_id + static_cast<std::int64_t>(i), at + i);
      return Status();
    };
    Status s = tasks == 1 ? piece(0, 0) : pool.parallelFor(tasks, piece);
    if (!s) return s;
    at += run.count;
  }
  return Status();
}

std::size_t recordsIn(const RecordRun* runs, std::size_t n_runs) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < n_runs; ++k) n += runs[k].count;
  return n;
}

// The table's columns, written by a block sink as the records are handed out.
class TableColumns final : public BlockSink {
 public:
  Status blocks(const RecordRun* runs, std::size_t n_runs, ThreadPool& pool) override {
    const std::size_t more = recordsIn(runs, n_runs);
    if (!growAll(count_, more, capacity_, id_, size_, xmin_, xmax_, ymin_, ymax_, cx_, cy_, mx_, my_, tag_))
      return noMemory();
    Status s = writeRecords(runs, n_runs, count_, pool, [this](const BlockStats& b, std::int64_t id, std::size_t i) {
      id_.data()[i] = id;
      size_.data()[i] = b.size;
      xmin_.data()[i] = b.xmin;
      xmax_.data()[i] = b.xmax;
      ymin_.data()[i] = b.ymin;
      ymax_.data()[i] = b.ymax;
      cx_.data()[i] = centroidX(b);
      cy_.data()[i] = centroidY(b);
      mx_.data()[i] = b.meanX();
      my_.data()[i] = b.meanY();
      tag_.data()[i] = static_cast<std::uint32_t>(tagOf(id));  // 0 past the tagged blocks: ''
    });
    count_ += more;
    return s;
  }

  // The table as a dict of numpy arrays (with the GIL); the columns are the
  // arrays' storage from then on.
  py::dict table() {
    const py::dtype i64 = py::dtype::of<std::int64_t>();
    const py::dtype f64 = py::dtype::of<double>();
    const std::size_t n = count_;
    py::dict t;
    t["id"] = id_.release(n, i64);
    t["tag"] = tag_.release(n, py::dtype("<U1"));  // one UCS-4 character
    const std::pair<const char*, Column<std::int64_t>*> ints[] = {
        {"size", &size_}, {"xmin", &xmin_}, {"xmax", &xmax_}, {"ymin", &ymin_},
        {"ymax", &ymax_}, {"centroid_x", &cx_}, {"centroid_y", &cy_}};
    for (const auto& [name, column] : ints) t[name] = column->release(n, i64);
    t["mean_x"] = mx_.release(n, f64);
    t["mean_y"] = my_.release(n, f64);
    return t;
  }

 private:
  std::size_t count_ = 0, capacity_ = 0;
  Column<std::int64_t> id_, size_, xmin_, xmax_, ymin_, ymax_, cx_, cy_;
  Column<double> mx_, my_;
  Column<std::uint32_t> tag_;
};

// The blocks' records into the table's columns: the rows streamed through
// the core a chunk at a time. Runs without the GIL: touches no Python object.
Status blocksOf(const MaskView& m, LabelOptions options, unsigned threads, TableColumns& out) {
  try {
    if (m.cells() == 0) return Status();
    ThreadPool pool(threads);
    MaskSource source(m, pool, MaskSource::Keep::kChunk);
    options.lit = source.lit();
    return label(source, options, pool, out);
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
}

// The blocks into the table's columns and each cell's id into labels (the
// int32 array of the mask's shape). A row that is turned into cells is put
// in the first bytes of its own row of labels, where its ids overwrite it
// once the core has read it (BlockSink::runs). The core keeps at most
// 2^31 - 1 seeds, so every id fits an int32 slot as it is. Runs without the
// GIL: touches no Python object.
Status labelsOf(const MaskView& m, LabelOptions options, unsigned threads, std::int32_t* labels, TableColumns& out) {
  try {
    if (m.cells() == 0) return Status();
    ThreadPool pool(threads);
    MaskSource source(m, pool, MaskSource::Keep::kWhole, reinterpret_cast<char*>(labels),
                      m.width * sizeof(std::int32_t));
    options.lit = source.lit();
    LabelMap ids(reinterpret_cast<std::uint32_t*>(labels));
    FanOut both;
    both.add(ids);
    both.add(out);
    return label(source, options, pool, both);
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
}

// What litgrid.dask needs of one chunk, without a label per cell: every
// block's record in id order, and the ids along the chunk's four edges (0 for
// unlit cells), taken from the runs of each row as the core hands them out.
// Every block is kept: the sizes are filtered after the chunks are joined.
class ChunkSummary final : public BlockSink {
 public:
  SinkWants wants() const override {
    SinkWants w;
    w.runs = true;
    return w;
  }
  Status begin(std::size_t width, std::int64_t height) override {
    const auto h = static_cast<std::size_t>(std::max<std::int64_t>(0, height));
    try {
      top.assign(width, 0);
      bottom.assign(width, 0);
      left.assign(h, 0);
      right.assign(h, 0);
    } catch (const std::bad_alloc&) {
      return noMemory();
    }
    return Status();
  }
  Status blocks(const RecordRun* runs, std::size_t n_runs, ThreadPool& pool) override {
    const std::size_t more = recordsIn(runs, n_runs);
    if (!growAll(count_, more, capacity_, size_, xmin_, xmax_, ymin_, ymax_, first_x_, first_y_, sum_x_, sum_y_))
      return noMemory();
    Status s = writeRecords(runs, n_runs, count_, pool, [this](const BlockStats& b, std::int64_t, std::size_t i) {
      size_.data()[i] = b.size;
      xmin_.data()[i] = b.xmin;
      xmax_.data()[i] = b.xmax;
      ymin_.data()[i] = b.ymin;
      ymax_.data()[i] = b.ymax;
      first_x_.data()[i] = b.first_x;
      first_y_.data()[i] = b.first_y;
      sum_x_.data()[i] = b.col_sum;
      sum_y_.data()[i] = b.row_sum;
    });
    count_ += more;
    return s;
  }
  // Each row's first and last cells; the whole first and last rows.
  Status runs(std::size_t y, const LabeledRun* runs, std::size_t count, bool) override {
    const std::size_t w = top.size();
    left[y] = count > 0 && runs[0].x0 == 0 ? runs[0].id : 0;
    right[y] = count > 0 && static_cast<std::size_t>(runs[count - 1].x1) + 1 == w ? runs[count - 1].id : 0;
    for (std::vector<std::uint32_t>* edge : {&top, &bottom}) {
      if (y != (edge == &top ? 0 : left.size() - 1)) continue;
      for (std::size_t k = 0; k < count; ++k)
        std::fill(edge->begin() + runs[k].x0, edge->begin() + runs[k].x1 + 1, runs[k].id);
    }
    return Status();
  }

  // The summary as a dict of numpy arrays (with the GIL).
  py::dict table();

  std::vector<std::uint32_t> top, bottom, left, right;

 private:
  std::size_t count_ = 0, capacity_ = 0;
  Column<std::int64_t> size_, xmin_, xmax_, ymin_, ymax_, first_x_, first_y_;
  Column<std::uint64_t> sum_x_, sum_y_;
};

// A vector handed to numpy as it is: the array owns it.
template <typename T>
py::array columnOf(std::vector<T>& v, const py::dtype& dtype) {
  if (v.empty()) return py::array(dtype, std::vector<py::ssize_t>{0});
  auto* owned = new std::vector<T>(std::move(v));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(owned->size())},
                   std::vector<py::ssize_t>{static_cast<py::ssize_t>(sizeof(T))}, owned->data(), owner);
}

py::dict ChunkSummary::table() {
  const py::dtype i64 = py::dtype::of<std::int64_t>();
  const py::dtype u64 = py::dtype::of<std::uint64_t>();
  const py::dtype u32 = py::dtype::of<std::uint32_t>();
  const std::size_t n = count_;
  py::dict t;
  const std::pair<const char*, Column<std::int64_t>*> records[] = {
      {"size", &size_}, {"xmin", &xmin_}, {"xmax", &xmax_}, {"ymin", &ymin_},
      {"ymax", &ymax_}, {"first_x", &first_x_}, {"first_y", &first_y_}};
  for (const auto& [name, column] : records) t[name] = column->release(n, i64);
  t["sum_x"] = sum_x_.release(n, u64);
  t["sum_y"] = sum_y_.release(n, u64);
  const std::pair<const char*, std::vector<std::uint32_t>*> edges[] = {
      {"top", &top}, {"bottom", &bottom}, {"left", &left}, {"right", &right}};
  for (const auto& [name, column] : edges) t[name] = columnOf(*column, u32);
  return t;
}

// The summary of one chunk, labelled on one thread (the scheduler runs as
// many chunks as it has threads); rows turned into cells are kept for the
// whole chunk, as the runs come once it is labelled. Runs without the GIL:
// touches no Python object.
Status summaryOf(const MaskView& m, LabelOptions options, ChunkSummary& out) {
  try {
    if (m.cells() == 0) return Status();
    ThreadPool pool(1);
    MaskSource source(m, pool, MaskSource::Keep::kWhole);
    options.lit = source.lit();
    return label(source, options, pool, out);
  } catch (const std::bad_alloc&) {
    return noMemory();
  }
}

py::array maskArray(const py::object& mask) {
  py::array a = py::array::ensure(mask);
  if (!a) {
    PyErr_Clear();
    throw py::value_error("mask is not an array");
  }
  return a;
}


py::dict blocks(const py::object& mask, int connectivity, std::int64_t min_size,
                std::optional<std::int64_t> max_size, const py::object& threads_given) {
  const LabelOptions options = optionsOf(connectivity, min_size, max_size);
  const py::array a = maskArray(mask);
  const MaskView m = viewOf(a);
  const unsigned threads = threadsOf(threads_given, m);
  TableColumns columns;
  Status s;
  {
    py::gil_scoped_release nogil;
    s = blocksOf(m, options, threads, columns);
  }
  if (!s) raise(s);
  return columns.table();
}

py::tuple labels(const py::object& mask, int connectivity, std::int64_t min_size,
                 std::optional<std::int64_t> max_size, const py::object& threads_given) {
  const LabelOptions options = optionsOf(connectivity, min_size, max_size);
  const py::array a = maskArray(mask);
  const MaskView m = viewOf(a);
  const unsigned threads = threadsOf(threads_given, m);
  py::array_t<std::int32_t> lab({static_cast<py::ssize_t>(m.height), static_cast<py::ssize_t>(m.width)});
  std::int32_t* p = lab.mutable_data();
  TableColumns columns;
  Status s;
  {
    py::gil_scoped_release nogil;
    s = labelsOf(m, options, threads, p, columns);
  }
  if (!s) raise(s);
  return py::make_tuple(lab, columns.table());
}

// _chunk_summary(mask, connectivity) -> dict: litgrid.dask's view of one
// chunk (ChunkSummary), labelled on one thread without the GIL. Columns size,
// xmin, xmax, ymin, ymax, first_x, first_y (int64), sum_x, sum_y
// (uint64: the exact sums of the blocks' columns and rows), one entry a
// block in id order; and top, bottom (the first and last rows), left, right
// (the first and last columns): uint32 ids, 0 for unlit cells.
py::dict chunkSummary(const py::object& mask, int connectivity) {
  const LabelOptions options = optionsOf(connectivity, 0, std::nullopt);
  const py::array a = maskArray(mask);
  const MaskView m = viewOf(a);
  ChunkSummary c;
  Status s;
  {
    py::gil_scoped_release nogil;
    s = summaryOf(m, options, c);
  }
  if (!s) raise(s);
  return c.table();
}

#if LITGRID_WITH_PICTURE
// A path argument as the file system spells it: str, bytes or any
// os.PathLike, encoded as os.fsencode does; a NUL in it is a ValueError
// (Python's own rule for paths: a C name would end there).
std::string pathOf(const py::object& path) {
  PyObject* encoded = nullptr;
  if (PyUnicode_FSConverter(path.ptr(), &encoded) == 0) throw py::error_already_set();
  const py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
  return std::string(bytes);
}

// Raises OSError "NAME: MESSAGE" for a file that failed, the name decoded as
// os.fsdecode does, so that any name the file system holds is shown as given.
[[noreturn]] void raiseForFile(const std::string& name, const Status& s) {
  if (isMemoryFailure(s.message())) raise(s);
  py::object shown = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<py::ssize_t>(name.size())));
  if (!shown) throw py::error_already_set();
  const std::string& text = s.message();
  py::object message = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<py::ssize_t>(text.size()), "surrogateescape"));
  if (!message) throw py::error_already_set();
  PyErr_SetObject(PyExc_OSError, (shown + py::str(": ") + message).ptr());
  throw py::error_already_set();
}

// The lit mask of a picture, as the programs see it: rows first, 1 where the
// rule holds. Rows of cells come from the decoder as they are decoded (see
// picture/picture.h), without the GIL but for making the array; the mask is
// the only copy of the picture kept, within the whole picture's bound.
class PictureMask final : public CellSink {
 public:
  Status begin(int width, int height) override {
    w_ = static_cast<std::size_t>(width);
    const std::uint64_t cells = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (cells > Picture::kMaxPixels) {
      return Status::failure("picture of " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels is larger than the limit of " + std::to_string(Picture::kMaxPixels) +
                             " pixels");
    }
    py::gil_scoped_acquire gil;
    try {
      mask = py::array_t<std::uint8_t>({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
    } catch (const py::error_already_set&) {
      return Status::failure("not enough memory for the mask");
    }
    out_ = reinterpret_cast<std::uint8_t*>(mask.mutable_data());
    return Status();
  }
  Status cells(int y, const char* row) override {
    std::uint8_t* o = out_ + static_cast<std::size_t>(y) * w_;
    for (std::size_t x = 0; x < w_; ++x) o[x] = row[x] == '1';
    return Status();
  }
  py::array_t<std::uint8_t> mask;

 private:
  std::size_t w_ = 0;
  std::uint8_t* out_ = nullptr;
};

py::array_t<std::uint8_t> read(const py::object& path, const std::string& lit) {
  LitRule rule;
  Status s = LitRule::parse(lit, rule);
  if (!s) raise(s, PyExc_ValueError, "lit: ");
  const std::string name = pathOf(path);
  PictureMask rows;
  {
    py::gil_scoped_release nogil;
    s = readPictureCells(name, rule, rows);
  }
  if (!s) {
    rows.mask = py::array_t<std::uint8_t>();
    raiseForFile(name, s);
  }
  return std::move(rows.mask);
}
#endif

}  // namespace
}  // namespace litgrid

PYBIND11_MODULE(_litgrid, m) {
  m.doc() = "Blocks of lit cells in 2-D masks: the labelling core of the litgrid toolkit.";
  m.attr("__version__") = LITGRID_VERSION;
  // The tags of blocks 1 to kTaggedBlocks, for the table litgrid.dask builds.
  std::string tags;
  for (std::int64_t id = 1; id <= litgrid::kTaggedBlocks; ++id) tags.push_back(litgrid::tagOf(id));
  m.attr("_TAGS") = py::bytes(tags);
  using namespace pybind11::literals;
  m.def("blocks", &litgrid::blocks, "mask"_a, "connectivity"_a = 4, "min_size"_a = 0,
        "max_size"_a = py::none(), "threads"_a = py::none(),
        "The table of the blocks of mask (non-zero is lit): a dict of numpy columns\n"
        "id, tag, size, xmin, xmax, ymin, ymax, centroid_x, centroid_y, mean_x, mean_y.\n"
        "Blocks outside [min_size, max_size] cells are dropped; ids 1, 2, ... follow\n"
        "the scan order (top row first, left to right) of each block's first cell.\n"
        "threads: 1 to 1024, or None for LITGRID_THREADS, else the cores; the result\n"
        "is the same for every count.");
  m.def("labels", &litgrid::labels, "mask"_a, "connectivity"_a = 4, "min_size"_a = 0,
        "max_size"_a = py::none(), "threads"_a = py::none(),
        "(labels, table): labels an int32 array of the mask's shape holding each\n"
        "cell's block id (0 for unlit cells and dropped blocks), table and threads\n"
        "as blocks().");
  m.def("_chunk_summary", &litgrid::chunkSummary, "mask"_a, "connectivity"_a = 4,
        "For litgrid.dask: the blocks of one chunk in id order (size, box, first cell,\n"
        "uint64 sums of columns and rows) and the ids along its four edges.");
#if LITGRID_WITH_PICTURE
  m.def("read", &litgrid::read, "path"_a, "lit"_a = "red=255",
        "The lit mask of the picture at path (BMP, PNG, JPEG, TIFF, GIF or PNM): a\n"
        "uint8 array of shape (height, width), 1 where the lit rule holds, else 0.\n"
        "path: str, bytes or os.PathLike, as the file system spells it.\n"
        "The rule is tests joined by commas, as the programs' --lit option takes them.");
#endif
}
