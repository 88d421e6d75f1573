// litgrid_module.cpp - the extension litgrid._litgrid over the labelling core,
// whose functions the package litgrid (python/litgrid/) gives under its own name.
//
//   blocks(mask, connectivity=4, min_size=0, max_size=None, threads=None) -> table
//   labels(mask, connectivity=4, min_size=0, max_size=None, threads=None) -> (labels, table)
//   read(path, lit="red=255") -> mask
//
// A mask is any 2-D numpy array of booleans, integers or floats of any byte
// order, rows first (mask[y, x]: y a row from the top, x a column from the
// left); a cell is lit when its value is not zero, as numpy's `mask != 0`
// says (for floats: not +0.0 or -0.0, so NaN and every denormal are lit). The
// array is read where it lies, through its strides: a mask of one-byte cells
// whose rows are contiguous and that holds 0 and one other value is handed to
// the core as it is; any other is turned into cells for the core, a chunk of
// rows at a time for blocks() (so memory beyond the outputs grows with the
// width and the threads), the whole grid for labels() (1 byte a cell beside
// its 4). Strided rows are read in bands of 64 rows, so that a transposed
// array is read in memory order.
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
// The columns are written from the labeller's records as they are handed out,
// with no copy of the records beside them; labels() writes each cell's final
// id once. Failures are exceptions carrying the toolkit's one-line message:
// ValueError for a bad argument (a NUL in a path too), OSError for a file,
// MemoryError for lack of memory.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "blobscan/block_stats.h"
#include "blobscan/centroid.h"
#include "blobscan/chunk_labeler.h"
#include "blobscan/image.h"
#include "blobscan/labeler.h"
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

constexpr int kFirstTag = 64;  // the report tags block id with the code 64 + id, up to image::kMaxBlocks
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

// The cells of `rows` rows from y0 as bytes 0 and 1, row after row into out.
// Everything the loops read is held in locals: out is a char pointer, which
// may alias anything, so reading the view through a reference would reload it
// each cell and keep the loops scalar.
template <typename U>
void cellsOf(const MaskView& m, std::size_t y0, std::size_t rows, char* __restrict out) {
  const char* __restrict base = m.data + static_cast<std::ptrdiff_t>(y0) * m.row_stride;
  const U bits = static_cast<U>(m.bits);
  const std::size_t width = m.width;
  const std::ptrdiff_t rs = m.row_stride;
  const std::ptrdiff_t cs = m.col_stride;
  if (cs == static_cast<std::ptrdiff_t>(sizeof(U))) {
    // Contiguous rows: plain loops the compiler runs many cells at a time.
    for (std::size_t r = 0; r < rows; ++r) {
      const char* p = base + static_cast<std::ptrdiff_t>(r) * rs;
      char* o = out + r * width;
      for (std::size_t x = 0; x < width; ++x) {
        U v;
        std::memcpy(&v, p + x * sizeof(U), sizeof(U));  // the array may be unaligned
        o[x] = static_cast<char>((v & bits) != 0);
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
      out[r * width + x] = static_cast<char>((v & bits) != 0);
    }
  }
}

void cellsOfRows(const MaskView& m, std::size_t y0, std::size_t rows, char* out) {
  switch (m.width_kind) {
    case Width::k1: cellsOf<std::uint8_t>(m, y0, rows, out); break;
    case Width::k2: cellsOf<std::uint16_t>(m, y0, rows, out); break;
    case Width::k4: cellsOf<std::uint32_t>(m, y0, rows, out); break;
    case Width::k8: cellsOf<std::uint64_t>(m, y0, rows, out); break;
  }
}

// Rows read at once when a mask's rows are strided.
constexpr std::size_t kStridedBand = 64;

// Rows of the mask as cells for the core: either the mask's own rows (one-byte
// cells, contiguous rows, 0 and at most one other value, which is then the lit
// byte) or rows turned into cells 0 and 1 in a buffer of this object.
class MaskRows {
 public:
  // Looks at the mask (on the pool: a mask that may be handed over as it is
  // is read once to see that it holds no third value).
  MaskRows(const MaskView& m, ThreadPool& pool) : m_(m) {
    if (m.itemsize != 1 || !m.contiguousRows() || m.cells() == 0) return;
    if (m.is_bool) {
      direct_ = true;
      lit_ = 1;
      return;
    }
    // Each piece of rows: its first non-zero value, and whether another follows.
    const std::size_t pieces = std::min<std::size_t>(m.height, 4 * pool.threads());
    std::vector<unsigned> first(pieces, 0);
    std::vector<char> mixed(pieces, 0);
    const Status s = pool.parallelFor(pieces, [&](std::size_t i, unsigned) {
      unsigned v = 0;
      bool more = false;
      for (std::size_t y = m.height * i / pieces; !more && y < m.height * (i + 1) / pieces; ++y) {
        const auto* row = reinterpret_cast<const unsigned char*>(m.data + static_cast<std::ptrdiff_t>(y) * m.row_stride);
        std::size_t x = 0;
        if (v == 0) {
          while (x < m.width && row[x] == 0) ++x;
          if (x == m.width) continue;
          v = row[x];
        }
        // Only 0 and v: a loop the compiler runs many cells at a time.
        unsigned char other = 0;
        for (; x < m.width; ++x) other |= static_cast<unsigned char>(row[x] != 0 && row[x] != v);
        more = other != 0;
      }
      first[i] = v;
      mixed[i] = more;
      return Status();
    });
    if (!s) return;
    unsigned v = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
      if (mixed[i] || (first[i] != 0 && v != 0 && first[i] != v)) return;
      if (first[i] != 0) v = first[i];
    }
    direct_ = true;
    lit_ = static_cast<char>(v == 0 ? 1 : v);
  }

  char lit() const { return direct_ ? lit_ : kLitCell; }

  // Rows y0 to y0 + n - 1 of the mask into rows[0 .. n - 1], turned into cells
  // on the pool when they must be; valid until the next call.
  Status fill(std::size_t y0, std::size_t n, ThreadPool& pool, std::vector<const char*>& rows) {
    rows.resize(n);
    if (direct_) {
      for (std::size_t r = 0; r < n; ++r) rows[r] = m_.data + static_cast<std::ptrdiff_t>(y0 + r) * m_.row_stride;
      return Status();
    }
    buffer_.resize(n * m_.width);
    char* out = buffer_.data();
    for (std::size_t r = 0; r < n; ++r) rows[r] = out + r * m_.width;
    const std::size_t band = m_.contiguousRows() ? std::max<std::size_t>(1, n / (4 * pool.threads()) + 1) : kStridedBand;
    const std::size_t tasks = (n + band - 1) / band;
    const MaskView& m = m_;
    return pool.parallelFor(tasks, [&, y0, n, band](std::size_t t, unsigned) {
      const std::size_t from = t * band;
      const std::size_t count = std::min(band, n - from);
      cellsOfRows(m, y0 + from, count, out + from * m.width);
      return Status();
    });
  }

 private:
  const MaskView& m_;
  bool direct_ = false;
  char lit_ = kLitCell;
  std::vector<char> buffer_;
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
    tag.push_back(block_id >= 1 && block_id <= image::kMaxBlocks ? static_cast<std::uint32_t>(kFirstTag + block_id) : 0);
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
    MaskRows source(m, pool);
    options.lit = source.lit();
    std::vector<const char*> rows;
    if (pool.threads() == 1) {
      Labeler l;
      std::vector<BlockStats> taken;
      Status s = l.begin(m.width, options);
      const std::size_t chunk = m.contiguousRows() ? kRowsPerTake : kStridedBand;
      for (std::size_t y = 0; s && y < m.height; y += chunk) {
        const std::size_t n = std::min(chunk, m.height - y);
        s = source.fill(y, n, pool, rows);
        for (std::size_t r = 0; s && r < n; ++r) s = l.addRow(rows[r]);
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

// The blocks and each cell's id: the rows labelled in bands on the threads,
// then replayed, each row of ids written once from its runs. Runs without the
// GIL: touches no Python object.
Status labelsOf(const MaskView& m, LabelOptions options, unsigned threads, std::int32_t* labels,
                BandReplay& result) {
  try {
    if (m.cells() == 0) return Status();
    std::vector<const char*> rows;
    std::unique_ptr<MaskRows> source;
    {
      ThreadPool pool(threads);
      source = std::make_unique<MaskRows>(m, pool);
      Status s = source->fill(0, m.height, pool, rows);
      if (!s) return s;
    }
    options.lit = source->lit();
    options.threads = static_cast<int>(threads);
    const std::size_t w = m.width;
    // The core keeps at most 2^31 - 1 seeds, so every id fits an int32.
    return labelAndReplayRows(rows.data(), m.height, w, options, std::numeric_limits<std::uint64_t>::max(), result,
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
  BandReplay result;
  Status s;
  {
    py::gil_scoped_release nogil;
    s = labelsOf(m, options, threads, p, result);
  }
  if (!s) raise(s);
  // The columns straight from the labeller's records, which are then freed.
  const std::size_t n = result.records.size();
  auto column = [n](auto zero) { return py::array_t<decltype(zero)>(static_cast<py::ssize_t>(n)); };
  auto id = column(std::int64_t{}), size = column(std::int64_t{});
  auto xmin = column(std::int64_t{}), xmax = column(std::int64_t{});
  auto ymin = column(std::int64_t{}), ymax = column(std::int64_t{});
  auto cx = column(std::int64_t{}), cy = column(std::int64_t{});
  auto mx = column(double{}), my = column(double{});
  py::array tag(py::dtype("<U1"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
  {
    std::int64_t* c[] = {id.mutable_data(), size.mutable_data(), xmin.mutable_data(), xmax.mutable_data(),
                         ymin.mutable_data(), ymax.mutable_data(), cx.mutable_data(), cy.mutable_data()};
    double* mxp = mx.mutable_data();
    double* myp = my.mutable_data();
    auto* tags = static_cast<std::uint32_t*>(tag.mutable_data());
    py::gil_scoped_release nogil;
    for (std::size_t k = 0; k < n; ++k) {
      const BlockStats& b = result.records[k];
      const auto block_id = static_cast<std::int64_t>(k + 1);
      c[0][k] = block_id;
      c[1][k] = b.size;
      c[2][k] = b.xmin;
      c[3][k] = b.xmax;
      c[4][k] = b.ymin;
      c[5][k] = b.ymax;
      c[6][k] = centroidX(b);
      c[7][k] = centroidY(b);
      mxp[k] = b.meanX();
      myp[k] = b.meanY();
      tags[k] = block_id <= image::kMaxBlocks ? static_cast<std::uint32_t>(kFirstTag + block_id) : 0;
    }
    std::vector<BlockStats>().swap(result.records);
  }
  py::dict t;
  t["id"] = id;
  t["tag"] = tag;
  t["size"] = size;
  t["xmin"] = xmin;
  t["xmax"] = xmax;
  t["ymin"] = ymin;
  t["ymax"] = ymax;
  t["centroid_x"] = cx;
  t["centroid_y"] = cy;
  t["mean_x"] = mx;
  t["mean_y"] = my;
  return py::make_tuple(lab, t);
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
// rule holds. The picture is decoded whole (the reader's own limits apply),
// then turned into cells a row at a time, both without the GIL.
py::array_t<std::uint8_t> read(const py::object& path, const std::string& lit) {
  LitRule rule;
  Status s = LitRule::parse(lit, rule);
  if (!s) raise(s, PyExc_ValueError, "lit: ");
  const std::string name = pathOf(path);
  Picture picture;
  {
    py::gil_scoped_release nogil;
    s = picture.read(name);
  }
  if (!s) raiseForFile(name, s);
  const auto h = static_cast<std::size_t>(picture.height());
  const auto w = static_cast<std::size_t>(picture.width());
  py::array_t<std::uint8_t> mask({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)});
  auto* out = reinterpret_cast<char*>(mask.mutable_data());
  {
    py::gil_scoped_release nogil;
    for (std::size_t y = 0; y < h; ++y) {
      char* row = out + y * w;
      rule.cells(picture.row(static_cast<int>(y)), picture.channels(), static_cast<int>(w), row);
      for (std::size_t x = 0; x < w; ++x) row[x] = static_cast<char>(row[x] == '1');
    }
  }
  return mask;
}
#endif

}  // namespace
}  // namespace litgrid

PYBIND11_MODULE(_litgrid, m) {
  m.doc() = "Blocks of lit cells in 2-D masks: the labelling core of the litgrid toolkit.";
  m.attr("__version__") = LITGRID_VERSION;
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
#if LITGRID_WITH_PICTURE
  m.def("read", &litgrid::read, "path"_a, "lit"_a = "red=255",
        "The lit mask of the picture at path (BMP, PNG, JPEG, TIFF, GIF or PNM): a\n"
        "uint8 array of shape (height, width), 1 where the lit rule holds, else 0.\n"
        "path: str, bytes or os.PathLike, as the file system spells it.\n"
        "The rule is tests joined by commas, as the programs' --lit option takes them.");
#endif
}
