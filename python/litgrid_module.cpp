// litgrid_module.cpp - the extension litgrid._litgrid over the labelling core,
// whose functions the package litgrid (python/litgrid/) gives under its own name.
//
//   blocks(mask, connectivity=4, min_size=0, max_size=None) -> table
//   labels(mask, connectivity=4, min_size=0, max_size=None) -> (labels, table)
//   read(path, lit="red=255") -> mask
//
// A mask is any 2-D numpy array of booleans, integers or floats, rows first
// (mask[y, x]: y a row from the top, x a column from the left); a cell is lit
// when it is not zero (for floats: not +0.0 or -0.0, so NaN is lit). The array
// is read once where it lies, through its strides: each row (each band of 64
// rows when the rows are strided, so that a transposed array is read in memory
// order) is turned into one buffer of cells for the core, so memory beyond the
// outputs grows with the width only. Labelling runs without the GIL; the
// caller's array is held, but a thread that writes into it meanwhile gets no
// defined result.
//
// The table is a dict of numpy columns named and ordered as the CSV table:
// id,tag,size,xmin,xmax,ymin,ymax,centroid_x,centroid_y (int64 but tag, a
// one-character str, 'A' for id 1 ... DEL for id 63 as the report tags
// blocks, '' past 63), mean_x, mean_y (float64, the exact means rounded once).
// Failures are exceptions carrying the toolkit's one-line message: ValueError
// for a bad argument, OSError for a file, MemoryError for lack of memory.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "blobscan/block_stats.h"
#include "blobscan/centroid.h"
#include "blobscan/image.h"
#include "blobscan/labeler.h"
#include "common/status.h"
#include "common/version.h"
#if LITGRID_WITH_PICTURE
#include "picture/lit_rule.h"
#include "picture/picture.h"
#endif

namespace py = pybind11;

namespace litgrid {
namespace {

constexpr int kFirstTag = 64;  // the report tags block id with the code 64 + id, up to image::kMaxBlocks
// The core's cells: lit is the byte 1, so a row buffer is the mask's truth value.
constexpr char kLitCell = 1;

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
// all of them for integers and booleans, all but the sign for floats.
enum class Width { k1, k2, k4, k8 };

struct MaskView {
  const char* data = nullptr;
  std::size_t height = 0, width = 0;
  std::ptrdiff_t row_stride = 0, col_stride = 0;
  std::size_t itemsize = 1;
  Width width_kind = Width::k1;
  std::uint64_t bits = 0;  // the bits of a cell that make it lit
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

// The mask's rows as cells for the core, top to bottom, from a buffer of one
// band of rows: one row when rows are contiguous, kBand rows when strided (so
// that a column's piece is read in one go). Memory: the band, never the array.
class RowCells {
 public:
  static constexpr std::size_t kBand = 64;

  explicit RowCells(const MaskView& m)
      : m_(m),
        band_(m.col_stride == static_cast<std::ptrdiff_t>(m.itemsize) ? 1 : kBand),
        buffer_(band_ * m.width) {}
  // Row y, y = 0, 1, ... in order; valid until the next call.
  const char* row(std::size_t y) {
    if (y < y0_ || y >= y0_ + rows_) {
      y0_ = y;
      rows_ = std::min(band_, m_.height - y);
      cellsOfRows(m_, y0_, rows_, buffer_.data());
    }
    return buffer_.data() + (y - y0_) * m_.width;
  }

 private:
  const MaskView& m_;
  std::size_t band_;
  std::vector<char> buffer_;
  std::size_t y0_ = 0, rows_ = 0;
};

MaskView viewOf(const py::array& a) {
  if (a.ndim() != 2)
    throw py::value_error("mask has " + std::to_string(a.ndim()) + " dimensions, expected 2");
  const char kind = a.dtype().kind();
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
  m.width_kind = size == 1 ? Width::k1 : size == 2 ? Width::k2 : size == 4 ? Width::k4 : Width::k8;
  m.bits = size == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
  if (is_float) m.bits &= ~(std::uint64_t{1} << (8 * size - 1));  // -0.0 is zero too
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

// Labels the mask; with labels, also writes every cell's id (rows of width
// int32 slots): the core writes provisional labels as the rows go by and turns
// them into ids at the end, so the mask is read once. Runs without the GIL:
// touches no Python object.
Status labelMask(const MaskView& m, const LabelOptions& options, std::vector<BlockStats>& out,
                 std::int32_t* labels) {
  try {
    RowCells cells(m);
    Labeler l;
    // The core's labels are uint32; with labels it keeps at most 2^31 - 1
    // seeds, so every id and provisional label fits an int32 slot as it is.
    auto* slots = reinterpret_cast<std::uint32_t*>(labels);
    Status s = l.begin(m.width, options, labels != nullptr);
    for (std::size_t y = 0; s && y < m.height; ++y)
      s = l.addRow(cells.row(y), slots ? slots + y * m.width : nullptr);
    if (s) s = l.end();
    if (s) s = l.takeFinished(out);
    if (s && slots != nullptr && !l.labelsAreIds()) {
      for (std::size_t y = 0; s && y < m.height; ++y) s = l.relabelRow(slots + y * m.width, m.width);
    }
    return s;
  } catch (const std::bad_alloc&) {
    return Status::failure("not enough memory for the labelling");
  }
}

template <typename T>
py::array_t<T> column(std::size_t n) {
  return py::array_t<T>(static_cast<py::ssize_t>(n));
}

py::dict tableOf(const std::vector<BlockStats>& blocks) {
  const std::size_t n = blocks.size();
  auto id = column<std::int64_t>(n), size = column<std::int64_t>(n);
  auto xmin = column<std::int64_t>(n), xmax = column<std::int64_t>(n);
  auto ymin = column<std::int64_t>(n), ymax = column<std::int64_t>(n);
  auto cx = column<std::int64_t>(n), cy = column<std::int64_t>(n);
  auto mx = column<double>(n), my = column<double>(n);
  // One UCS-4 character per tag; the code 0 reads as ''.
  py::array tag(py::dtype("<U1"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
  auto* tags = static_cast<std::uint32_t*>(tag.mutable_data());
  std::int64_t* c[] = {id.mutable_data(), size.mutable_data(), xmin.mutable_data(),
                       xmax.mutable_data(), ymin.mutable_data(), ymax.mutable_data(),
                       cx.mutable_data(), cy.mutable_data()};
  double* mxp = mx.mutable_data();
  double* myp = my.mutable_data();
  for (std::size_t k = 0; k < n; ++k) {
    const BlockStats& b = blocks[k];
    c[0][k] = b.id;
    c[1][k] = b.size;
    c[2][k] = b.xmin;
    c[3][k] = b.xmax;
    c[4][k] = b.ymin;
    c[5][k] = b.ymax;
    c[6][k] = centroidX(b);
    c[7][k] = centroidY(b);
    mxp[k] = b.meanX();
    myp[k] = b.meanY();
    tags[k] = (b.id >= 1 && b.id <= image::kMaxBlocks) ? static_cast<std::uint32_t>(kFirstTag + b.id) : 0;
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
  return t;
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
                std::optional<std::int64_t> max_size) {
  const LabelOptions options = optionsOf(connectivity, min_size, max_size);
  const py::array a = maskArray(mask);
  const MaskView m = viewOf(a);
  std::vector<BlockStats> out;
  Status s;
  {
    py::gil_scoped_release nogil;
    s = labelMask(m, options, out, nullptr);
  }
  if (!s) raise(s);
  return tableOf(out);
}

py::tuple labels(const py::object& mask, int connectivity, std::int64_t min_size,
                 std::optional<std::int64_t> max_size) {
  const LabelOptions options = optionsOf(connectivity, min_size, max_size);
  const py::array a = maskArray(mask);
  const MaskView m = viewOf(a);
  py::array_t<std::int32_t> lab({static_cast<py::ssize_t>(m.height), static_cast<py::ssize_t>(m.width)});
  std::int32_t* p = lab.mutable_data();
  std::vector<BlockStats> out;
  Status s;
  {
    py::gil_scoped_release nogil;
    s = labelMask(m, options, out, p);
  }
  if (!s) raise(s);
  return py::make_tuple(lab, tableOf(out));
}

#if LITGRID_WITH_PICTURE
// The lit mask of a picture, as the programs see it: rows first, 1 where the
// rule holds. The picture is decoded whole (the reader's own limits apply),
// then turned into cells a row at a time, both without the GIL.
py::array_t<std::uint8_t> read(const py::object& path, const std::string& lit) {
  LitRule rule;
  Status s = LitRule::parse(lit, rule);
  if (!s) raise(s, PyExc_ValueError, "lit: ");
  // str, bytes or any os.PathLike, as the file system spells it.
  const std::string name = py::bytes(py::module_::import("os").attr("fsencode")(path));
  const std::string shown = py::str(py::module_::import("os").attr("fsdecode")(path));
  Picture picture;
  {
    py::gil_scoped_release nogil;
    s = picture.read(name);
  }
  if (!s) raise(s, PyExc_OSError, shown + ": ");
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
        "max_size"_a = py::none(),
        "The table of the blocks of mask (non-zero is lit): a dict of numpy columns\n"
        "id, tag, size, xmin, xmax, ymin, ymax, centroid_x, centroid_y, mean_x, mean_y.\n"
        "Blocks outside [min_size, max_size] cells are dropped; ids 1, 2, ... follow\n"
        "the scan order (top row first, left to right) of each block's first cell.");
  m.def("labels", &litgrid::labels, "mask"_a, "connectivity"_a = 4, "min_size"_a = 0,
        "max_size"_a = py::none(),
        "(labels, table): labels an int32 array of the mask's shape holding each\n"
        "cell's block id (0 for unlit cells and dropped blocks), table as blocks().");
#if LITGRID_WITH_PICTURE
  m.def("read", &litgrid::read, "path"_a, "lit"_a = "red=255",
        "The lit mask of the picture at path (BMP, PNG, JPEG, TIFF, GIF or PNM): a\n"
        "uint8 array of shape (height, width), 1 where the lit rule holds, else 0.\n"
        "The rule is tests joined by commas, as the programs' --lit option takes them.");
#endif
}
