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
// array is read where it lies, through its strides: a row of one-byte cells
// (rows contiguous) holding only 0 and the mask's first non-zero value is
// handed to the core as it is; any other row is turned into cells for the
// core. On one thread that is a row at a time (a band of 64 rows when the
// rows are strided, so that a transposed array is read in memory order), so
// memory beyond the outputs grows with the width; on several, blocks() reads
// a chunk of rows at a time (about 1 Mi cells per thread) and labels() the
// whole grid (at most 1 byte a cell beside its 4 for the ids).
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
// The columns are written from the labeller's records as they are handed out
// and become the arrays as they are, with no vector of records beside them
// (labels() on several threads: the band replay's records, freed once read);
// there labels() writes each cell's final id once. Failures are exceptions
// carrying the toolkit's one-line message: ValueError for a bad argument (a
// NUL in a path too), OSError for a file, MemoryError for lack of memory.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/block_stats.h"
#include "core/centroid.h"
#include "core/chunk_labeler.h"
#include "blobscan/image.h"
#include "core/labeler.h"
#include "sinks/tags.h"
#include "common/cli.h"
#include "common/status.h"
#include "common/threads.h"
#include "common/version.h"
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
// blocks() on several threads: the rows of one chunk hold about this many
// cells per thread.
constexpr std::size_t kChunkCellsPerThread = std::size_t{1} << 20;
// blocks() on one thread: records are moved into the columns every this many rows.
constexpr std::size_t kRowsPerTake = 256;

// The toolkit's memory failures say so in these words.
bool isMemoryFailure(const std::string& message) {
  return message.rfind("not enough memory", 0) == 0 || message.find("out of memory") != std::string::npos;
}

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

// The cells of `rows` rows from y0 as bytes 0 and lit, row after row into out.
// Everything the loops read is held in locals: out is a char pointer, which
// may alias anything, so reading the view through a reference would reload it
// each cell and keep the loops scalar.
template <typename U>
void cellsOf(const MaskView& m, std::size_t y0, std::size_t rows, char lit_byte, char* __restrict out) {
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
      char* o = out + r * width;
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
      out[r * width + x] = static_cast<char>(((v & bits) != 0) * lit);
    }
  }
}

void cellsOfRows(const MaskView& m, std::size_t y0, std::size_t rows, char lit, char* out) {
  switch (m.width_kind) {
    case Width::k1: cellsOf<std::uint8_t>(m, y0, rows, lit, out); break;
    case Width::k2: cellsOf<std::uint16_t>(m, y0, rows, lit, out); break;
    case Width::k4: cellsOf<std::uint32_t>(m, y0, rows, lit, out); break;
    case Width::k8: cellsOf<std::uint64_t>(m, y0, rows, lit, out); break;
  }
}

// Rows read at once when a mask's rows are strided.
constexpr std::size_t kStridedBand = 64;

// Rows of the mask as cells for the core, a chunk at a time: the mask's own
// rows where they hold only 0 and the lit byte (one-byte cells, contiguous
// rows), else rows turned into cells 0 and lit in a buffer of this object.
// The lit byte is 1, or for one-byte cells the mask's first non-zero value,
// so that a 0/255 mask goes to the core as it is too.
class MaskRows {
 public:
  explicit MaskRows(const MaskView& m) : m_(m), one_byte_(m.itemsize == 1 && m.contiguousRows()) {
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

  // Row y of the mask for rows read in order, one at a time (strided rows a
  // band at a time); valid until the next call.
  const char* row(std::size_t y) {
    const MaskView& m = m_;
    if (one_byte_) {
      const char* own = m.data + static_cast<std::ptrdiff_t>(y) * m.row_stride;
      if (m.is_bool || clean(own)) return own;
      buffer_.resize(m.width);
      cellsOfRows(m, y, 1, lit_, buffer_.data());
      return buffer_.data();
    }
    const std::size_t band = m.contiguousRows() ? 1 : kStridedBand;
    if (y < band_y0_ || y >= band_y0_ + band_rows_) {
      band_y0_ = y;
      band_rows_ = std::min(band, m.height - y);
      buffer_.resize(band * m.width);
      cellsOfRows(m, y, band_rows_, lit_, buffer_.data());
    }
    return buffer_.data() + (y - band_y0_) * m.width;
  }

  // Rows y0 to y0 + n - 1 of the mask into rows[0 .. n - 1], on the pool:
  // the mask's own rows where they are clean, the others turned into cells in
  // a buffer of n rows (made only when some row needs it); valid until the
  // next call.
  Status fill(std::size_t y0, std::size_t n, ThreadPool& pool, std::vector<const char*>& rows) {
    rows.assign(n, nullptr);
    const MaskView& m = m_;
    const std::size_t tasks = std::min<std::size_t>(n, 4 * std::size_t{pool.threads()});
    std::vector<char> needs(tasks, 0);
    if (one_byte_) {
      Status s = pool.parallelFor(tasks, [&](std::size_t t, unsigned) {
        for (std::size_t r = n * t / tasks; r < n * (t + 1) / tasks; ++r) {
          const char* own = m.data + static_cast<std::ptrdiff_t>(y0 + r) * m.row_stride;
          if (m.is_bool || clean(own)) {
            rows[r] = own;
          } else {
            needs[t] = 1;
          }
        }
        return Status();
      });
      if (!s) return s;
      if (std::none_of(needs.begin(), needs.end(), [](char c) { return c != 0; })) return Status();
    }
    buffer_.resize(n * m.width);
    char* out = buffer_.data();
    // Strided rows go in bands of kStridedBand rows, read column by column.
    const std::size_t band = m.contiguousRows() ? (n + tasks - 1) / tasks : kStridedBand;
    const char lit = lit_;
    return pool.parallelFor((n + band - 1) / band, [&, y0, n, band, lit](std::size_t t, unsigned) {
      const std::size_t from = t * band;
      const std::size_t count = std::min(band, n - from);
      if (m.contiguousRows()) {
        for (std::size_t r = from; r < from + count; ++r) {
          if (rows[r] != nullptr) continue;
          cellsOfRows(m, y0 + r, 1, lit, out + r * m.width);
          rows[r] = out + r * m.width;
        }
      } else {
        cellsOfRows(m, y0 + from, count, lit, out + from * m.width);
        for (std::size_t r = from; r < from + count; ++r) rows[r] = out + r * m.width;
      }
      return Status();
    });
  }

 private:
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
  bool one_byte_;
  char lit_ = kLitCell;
  std::vector<char> buffer_;
  std::size_t band_y0_ = 0, band_rows_ = 0;  // row(): the band in buffer_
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

// The table's columns, written as the records are handed out.
struct Columns {
  std::vector<std::int64_t> id, size, xmin, xmax, ymin, ymax, cx, cy;
  std::vector<double> mx, my;
  std::vector<std::uint32_t> tag;  // one UCS-4 character; the code 0 reads as ''

  void add(const BlockStats& b, std::int64_t block_id) {
    id.push_back(block_id);
    size.push_back(b.size);
    xmin.push_back(b.xmin);
    xmax.push_back(b.xmax);
    ymin.push_back(b.ymin);
    ymax.push_back(b.ymax);
    cx.push_back(centroidX(b));
    cy.push_back(centroidY(b));
    mx.push_back(b.meanX());
    my.push_back(b.meanY());
    tag.push_back(static_cast<std::uint32_t>(tagOf(block_id)));  // 0 past the tagged blocks
  }
  void reserve(std::size_t n) {
    for (auto* c : {&id, &size, &xmin, &xmax, &ymin, &ymax, &cx, &cy}) c->reserve(n);
    mx.reserve(n);
    my.reserve(n);
    tag.reserve(n);
  }
  void add(const RecordRun& run) {
    for (std::size_t k = 0; k < run.count; ++k) add(run.blocks[k], run.first_id + static_cast<std::int64_t>(k));
  }
};

// A column handed to numpy as it is: the array owns the vector.
template <typename T>
py::array columnOf(std::vector<T>& v, const py::dtype& dtype) {
  if (v.empty()) return py::array(dtype, std::vector<py::ssize_t>{0});
  auto* owned = new std::vector<T>(std::move(v));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(owned->size())},
                   std::vector<py::ssize_t>{static_cast<py::ssize_t>(sizeof(T))}, owned->data(), owner);
}

py::dict tableOf(Columns& c) {
  const py::dtype i64 = py::dtype::of<std::int64_t>();
  const py::dtype f64 = py::dtype::of<double>();
  py::dict t;
  t["id"] = columnOf(c.id, i64);
  t["tag"] = columnOf(c.tag, py::dtype("<U1"));
  t["size"] = columnOf(c.size, i64);
  t["xmin"] = columnOf(c.xmin, i64);
  t["xmax"] = columnOf(c.xmax, i64);
  t["ymin"] = columnOf(c.ymin, i64);
  t["ymax"] = columnOf(c.ymax, i64);
  t["centroid_x"] = columnOf(c.cx, i64);
  t["centroid_y"] = columnOf(c.cy, i64);
  t["mean_x"] = columnOf(c.mx, f64);
  t["mean_y"] = columnOf(c.my, f64);
  return t;
}

// The blocks' records into columns, a chunk of rows at a time: on one thread
// through the streaming Labeler, on several through the ChunkLabeler. Runs
// without the GIL: touches no Python object.
Status blocksOf(const MaskView& m, LabelOptions options, unsigned threads, Columns& out) {
  try {
    if (m.cells() == 0) return Status();
    ThreadPool pool(threads);
    MaskRows source(m);
    options.lit = source.lit();
    std::vector<const char*> rows;
    if (pool.threads() == 1) {
      Labeler l;
      std::vector<BlockStats> taken;
      Status s = l.begin(m.width, options);
      for (std::size_t y = 0; s && y < m.height; y += kRowsPerTake) {
        const std::size_t n = std::min(kRowsPerTake, m.height - y);
        for (std::size_t r = 0; s && r < n; ++r) s = l.addRow(source.row(y + r));
        if (s && y + n == m.height) s = l.end();
        if (s) s = l.takeFinished(taken);
        for (const BlockStats& b : taken) out.add(b, b.id);
        taken.clear();
      }
      return s;
    }
    ChunkLabeler l;
    Status s = l.begin(m.width, options, pool);
    const std::size_t chunk = std::max<std::size_t>(
        pool.threads(), std::size_t{pool.threads()} * kChunkCellsPerThread / m.width);
    for (std::size_t y = 0; s && y < m.height; y += chunk) {
      const std::size_t n = std::min(chunk, m.height - y);
      s = source.fill(y, n, pool, rows);
      if (s) s = l.addRows(rows.data(), n);
      if (s && y + n == m.height) s = l.end();
      if (s) {
        for (const RecordRun& run : l.finishedRuns()) out.add(run);
        l.dropFinished();
      }
    }
    return s;
  } catch (const std::bad_alloc&) {
    return Status::failure("not enough memory for the labelling");
  }
}

// The blocks into columns and each cell's id. On one thread: the streaming
// Labeler writes provisional labels as the rows go by (a row that goes on
// from the row above copies its labels) and turns them into ids at the end.
// On several: the rows labelled in bands on the threads, then replayed, each
// row of ids written once from its runs. Runs without the GIL: touches no
// Python object.
Status labelsOf(const MaskView& m, LabelOptions options, unsigned threads, std::int32_t* labels, Columns& out) {
  try {
    if (m.cells() == 0) return Status();
    MaskRows source(m);
    options.lit = source.lit();
    const std::size_t w = m.width;
    // The core's labels are uint32; with labels it keeps at most 2^31 - 1
    // seeds, so every id and provisional label fits an int32 slot as it is.
    auto* slots = reinterpret_cast<std::uint32_t*>(labels);
    if (threads == 1) {
      Labeler l;
      std::vector<BlockStats> taken;
      Status s = l.begin(w, options, true);
      for (std::size_t y = 0; s && y < m.height; y += kRowsPerTake) {
        const std::size_t n = std::min(kRowsPerTake, m.height - y);
        for (std::size_t r = y; s && r < y + n; ++r)
          s = l.addRow(source.row(r), slots + r * w, r > 0 ? slots + (r - 1) * w : nullptr);
        if (s && y + n == m.height) s = l.end();
        if (s) s = l.takeFinished(taken);
        for (const BlockStats& b : taken) out.add(b, b.id);
        taken.clear();
      }
      if (s && !l.labelsAreIds()) {
        for (std::size_t y = 0; s && y < m.height; ++y) s = l.relabelRow(slots + y * w, w);
      }
      return s;
    }
    std::vector<const char*> rows;
    {
      ThreadPool pool(threads);
      Status s = source.fill(0, m.height, pool, rows);
      if (!s) return s;
    }
    options.threads = static_cast<int>(threads);
    BandReplay result;
    Status s = labelAndReplayRows(rows.data(), m.height, w, options, result,
                                  [labels, w](std::size_t y, const LabeledRun* runs, std::size_t count, bool same) {
      std::int32_t* row = labels + y * w;
      if (same) {
        std::memcpy(row, row - w, w * sizeof(std::int32_t));
        return;
      }
      std::size_t x = 0;
      for (std::size_t k = 0; k < count; ++k) {
        const auto x0 = static_cast<std::size_t>(runs[k].x0);
        const auto x1 = static_cast<std::size_t>(runs[k].x1);
        std::fill(row + x, row + x0, 0);
        std::fill(row + x0, row + x1 + 1, static_cast<std::int32_t>(runs[k].id));
        x = x1 + 1;
      }
      std::fill(row + x, row + w, 0);
    });
    if (!s) return s;
    out.reserve(result.records.size());
    for (std::size_t k = 0; k < result.records.size(); ++k) out.add(result.records[k], static_cast<std::int64_t>(k + 1));
    return s;
  } catch (const std::bad_alloc&) {
    return Status::failure("not enough memory for the labelling");
  }
}

// What litgrid.dask needs of one chunk, without a label per cell: every
// block's record in the core's id order, and the ids along the chunk's four
// edges (0 for unlit cells). The rows are labelled one after the other by the
// streaming Labeler into two rows of provisional labels, taken in turn (the
// row above is the one a continued run copies from); the first and last
// cells of each row and the whole first and last rows are kept and turned
// into ids at the end. Every block is kept: the sizes are filtered after the
// chunks are joined.
struct ChunkSummary {
  std::vector<std::int64_t> size, xmin, xmax, ymin, ymax, first_x, first_y;
  std::vector<std::uint64_t> sum_x, sum_y;
  std::vector<std::uint32_t> top, bottom, left, right;

  void add(const BlockStats& b) {
    size.push_back(b.size);
    xmin.push_back(b.xmin);
    xmax.push_back(b.xmax);
    ymin.push_back(b.ymin);
    ymax.push_back(b.ymax);
    first_x.push_back(b.first_x);
    first_y.push_back(b.first_y);
    sum_x.push_back(b.col_sum);
    sum_y.push_back(b.row_sum);
  }
};

// Runs without the GIL: touches no Python object.
Status summaryOf(const MaskView& m, LabelOptions options, ChunkSummary& out) {
  try {
    const std::size_t h = m.height, w = m.width;
    if (h == 0 || w == 0) return Status();
    MaskRows source(m);
    options.lit = source.lit();
    out.top.resize(w);
    out.bottom.resize(w);
    out.left.resize(h);
    out.right.resize(h);
    std::vector<std::uint32_t> rows(2 * w);
    Labeler l;
    std::vector<BlockStats> taken;
    Status s = l.begin(w, options, true);
    for (std::size_t y = 0; s && y < h; ++y) {
      std::uint32_t* row = rows.data() + (y % 2) * w;
      s = l.addRow(source.row(y), row, y > 0 ? rows.data() + ((y + 1) % 2) * w : nullptr);
      if (!s) break;
      out.left[y] = row[0];
      out.right[y] = row[w - 1];
      if (y == 0) std::copy(row, row + w, out.top.begin());
      if (y + 1 == h) {
        std::copy(row, row + w, out.bottom.begin());
        s = l.end();
      }
      if (s && ((y + 1) % kRowsPerTake == 0 || y + 1 == h)) {
        s = l.takeFinished(taken);
        for (const BlockStats& b : taken) out.add(b);
        taken.clear();
      }
    }
    if (s && !l.labelsAreIds()) {
      for (auto* edge : {&out.top, &out.bottom, &out.left, &out.right}) {
        if (s) s = l.relabelRow(edge->data(), edge->size());
      }
    }
    return s;
  } catch (const std::bad_alloc&) {
    return Status::failure("not enough memory for the labelling");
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
  Columns columns;
  Status s;
  {
    py::gil_scoped_release nogil;
    s = blocksOf(m, options, threads, columns);
  }
  if (!s) raise(s);
  return tableOf(columns);
}

py::tuple labels(const py::object& mask, int connectivity, std::int64_t min_size,
                 std::optional<std::int64_t> max_size, const py::object& threads_given) {
  const LabelOptions options = optionsOf(connectivity, min_size, max_size);
  const py::array a = maskArray(mask);
  const MaskView m = viewOf(a);
  const unsigned threads = threadsOf(threads_given, m);
  py::array_t<std::int32_t> lab({static_cast<py::ssize_t>(m.height), static_cast<py::ssize_t>(m.width)});
  std::int32_t* p = lab.mutable_data();
  Columns columns;
  Status s;
  {
    py::gil_scoped_release nogil;
    s = labelsOf(m, options, threads, p, columns);
  }
  if (!s) raise(s);
  return py::make_tuple(lab, tableOf(columns));
}

// _chunk_summary(mask, connectivity) -> dict: litgrid.dask's view of one
// chunk (summaryOf), labelled on one thread without the GIL. Columns size,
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
  const py::dtype i64 = py::dtype::of<std::int64_t>();
  const py::dtype u64 = py::dtype::of<std::uint64_t>();
  const py::dtype u32 = py::dtype::of<std::uint32_t>();
  py::dict t;
  const std::pair<const char*, std::vector<std::int64_t>*> records[] = {
      {"size", &c.size}, {"xmin", &c.xmin}, {"xmax", &c.xmax}, {"ymin", &c.ymin},
      {"ymax", &c.ymax}, {"first_x", &c.first_x}, {"first_y", &c.first_y}};
  for (const auto& [name, column] : records) t[name] = columnOf(*column, i64);
  t["sum_x"] = columnOf(c.sum_x, u64);
  t["sum_y"] = columnOf(c.sum_y, u64);
  const std::pair<const char*, std::vector<std::uint32_t>*> edges[] = {
      {"top", &c.top}, {"bottom", &c.bottom}, {"left", &c.left}, {"right", &c.right}};
  for (const auto& [name, column] : edges) t[name] = columnOf(*column, u32);
  return t;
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
