// TIFF through libtiff's RGBA interface, a band of strips or one row of
// tiles at a time; the first page only. On several threads, bands (strips
// or rows of tiles) are decoded on handles of their own and handed on in order.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "picture/decoder.h"

namespace litgrid {
namespace {

// A band of rows is read at once: its strips or its row of tiles, cut to
// kBandBytes of pixels when a strip is larger.

struct TiffFile {
  const ByteSource* in;
  std::uint64_t pos = 0;
  std::string why;
  const unsigned char* mapped = nullptr;
};

tmsize_t tiffRead(thandle_t h, void* out, tmsize_t n) {
  TiffFile* f = static_cast<TiffFile*>(h);
  if (n <= 0 || f->pos >= f->in->size()) return 0;
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), f->in->size() - f->pos));
  if (!f->in->readAt(f->pos, static_cast<unsigned char*>(out), k)) return -1;
  f->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  TiffFile* f = static_cast<TiffFile*>(h);
  std::uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->in->size() : 0;
  f->pos = base + off;
  return f->pos;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<TiffFile*>(h)->in->size(); }
// The file mapped, as libtiff reads it best (its reading of tiles through
// the read procedure alone refuses sound files).
int tiffMap(thandle_t h, void** base, toff_t* size) {
  TiffFile* f = static_cast<TiffFile*>(h);
  const unsigned char* p = f->in->map();
  if (p == nullptr) return 0;
  f->mapped = p;
  *base = const_cast<unsigned char*>(p);
  *size = f->in->size();
  return 1;
}
void tiffUnmap(thandle_t h, void*, toff_t) {
  TiffFile* f = static_cast<TiffFile*>(h);
  f->in->release(f->mapped);
  f->mapped = nullptr;
}

// The first error of a handle is its reason; warnings are dropped.
int tiffError(TIFF*, void* data, const char*, const char* fmt, va_list ap) {
  TiffFile* f = static_cast<TiffFile*>(data);
  if (f->why.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    f->why = oneLine(text);
  }
  return 1;
}
int tiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

void quietGlobalHandlers() {
  static const bool once = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)once;
}

Status failed(const TiffFile& f, const char* fallback) {
  return Status::failure("cannot decode: " + (f.why.empty() ? std::string(fallback) : f.why));
}

// Opens in for f's handle: mode "rm" reads through the read procedure, "r"
// from the file mapped.
TIFF* openTiff(TiffFile& f, const char* mode) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, &f);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, &f);
  f.pos = 0;
  TIFF* t = TIFFClientOpenExt("picture", mode, &f, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                              tiffUnmap, options);
  TIFFOpenOptionsFree(options);
  return t;
}

// One decoding thread's own: a handle on the same bytes, its RGBA reader
// and the band it decodes into.
struct StripReader {
  TiffFile f;
  std::string opened_why;  // f.why once opened (an error libtiff got past)
  TIFF* tif = nullptr;
  TIFFRGBAImage img{};
  bool begun = false;
  std::vector<std::uint32_t> raster, tile;
  ~StripReader() {
    if (begun) TIFFRGBAImageEnd(&img);
    if (tif != nullptr) TIFFClose(tif);
  }
};

// Reads the row of tiles at row y (rows of them in the picture) into
// raster, width words a row, through tile (tile_width x band words): each
// tile read whole, its bottom row first.
bool readTileRow(TIFF* tif, std::uint32_t y, std::uint32_t rows, std::uint32_t width, std::uint32_t tile_width,
                 std::uint32_t band, std::uint32_t* tile, std::uint32_t* raster) {
  for (std::uint32_t x = 0; x < width; x += tile_width) {
    if (!TIFFReadRGBATileExt(tif, x, y, tile, 1)) return false;
    const std::uint32_t cols = std::min(tile_width, width - x);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t* from = tile + static_cast<std::size_t>(band - 1 - r) * tile_width;
      std::copy_n(from, cols, raster + static_cast<std::size_t>(r) * width + x);
    }
  }
  return true;
}

// Converts a band of RGBA words to rows of red, green, blue and alpha for sink.
Status giveRows(const std::uint32_t* raster, std::uint32_t width, std::uint32_t rows, std::vector<std::uint8_t>& px,
                PixelSink& sink) {
  Status result;
  std::uint8_t* out = px.data();  // a pointer of its own: the bytes stored cannot move it
  for (std::uint32_t r = 0; result && r < rows; ++r) {
    const std::uint32_t* p = raster + static_cast<std::size_t>(r) * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t v = p[x];  // read once: a byte stored might be it
      out[4 * x] = static_cast<std::uint8_t>(TIFFGetR(v));
      out[4 * x + 1] = static_cast<std::uint8_t>(TIFFGetG(v));
      out[4 * x + 2] = static_cast<std::uint8_t>(TIFFGetB(v));
      out[4 * x + 3] = static_cast<std::uint8_t>(TIFFGetA(v));
    }
    result = sink.row(out);
  }
  return result;
}

// The bands of rows [0, height) (strips, or rows of tiles tile_width wide
// when tile_width > 0) decoded `readers` at a time, each by the same calls
// as on one thread (so the same pixels and, for damaged data, the same
// message: the lowest band's that failed), and given to sink in order.
Status decodeBandsOnThreads(const ByteSource& in, std::uint32_t width, std::uint32_t height, std::uint32_t band,
                            std::uint32_t tile_width, unsigned readers, std::vector<std::uint8_t>& px,
                            PixelSink& sink) {
  std::vector<std::unique_ptr<StripReader>> slots;
  try {
    for (unsigned i = 0; i < readers; ++i) {
      slots.emplace_back(new StripReader);
      StripReader& s = *slots.back();
      s.f.in = &in;
      s.tif = openTiff(s.f, tile_width > 0 ? "r" : "rm");
      if (s.tif == nullptr) return failed(s.f, "not a readable TIFF file");
      char emsg[1024] = "";
      if (!TIFFRGBAImageOK(s.tif, emsg) || !TIFFRGBAImageBegin(&s.img, s.tif, 1, emsg)) {
        if (s.f.why.empty()) s.f.why = oneLine(emsg);
        return failed(s.f, "unsupported layout");
      }
      s.begun = true;
      s.opened_why = s.f.why;
      s.img.req_orientation = ORIENTATION_TOPLEFT;
      s.raster.resize(static_cast<std::size_t>(width) * band);
      if (tile_width > 0) s.tile.resize(static_cast<std::size_t>(tile_width) * band);
    }
  } catch (const std::bad_alloc&) {
    return Status::failure("out of memory");
  }
  const std::size_t bands = (static_cast<std::size_t>(height) + band - 1) / band;
  return decodeBandsInOrder(
      bands, readers,
      [&](std::size_t i, std::size_t slot) {
        StripReader& s = *slots[slot];
        auto get = [&](std::size_t b) {
          const std::uint32_t y = static_cast<std::uint32_t>(b) * band;
          if (tile_width > 0)
            return readTileRow(s.tif, y, std::min(band, height - y), width, tile_width, band, s.tile.data(),
                               s.raster.data());
          s.img.row_offset = static_cast<int>(y);
          s.img.col_offset = 0;
          return TIFFRGBAImageGet(&s.img, s.raster.data(), width, std::min(band, height - y)) != 0;
        };
        if (get(i)) return Status();
        // libtiff's message names the row its handle stands at, which on
        // one thread follows the band before: that band is read again
        // first, so that the message is the one of one thread.
        if (i > 0) {
          s.f.why = s.opened_why;
          get(i - 1);
          s.f.why = s.opened_why;
          get(i);
        }
        return failed(s.f, "cannot read the pixels");
      },
      [&](std::size_t i, std::size_t slot) {
        const std::uint32_t y = static_cast<std::uint32_t>(i) * band;
        return giveRows(slots[slot]->raster.data(), width, std::min(band, height - y), px, sink);
      });
}

}  // namespace

Status decodeTiff(const ByteSource& in, PixelSink& sink, unsigned threads) {
  quietGlobalHandlers();
  TiffFile f;
  f.in = &in;
  // Strips are read through the read procedure; tiles from the file mapped
  // (libtiff refuses sound tiles read the other way), so a tiled file is
  // opened again with mapping allowed.
  TIFF* tif = openTiff(f, "rm");
  if (tif != nullptr && TIFFIsTiled(tif)) {
    TIFFClose(tif);
    tif = openTiff(f, "r");
  }
  if (tif == nullptr) return failed(f, "not a readable TIFF file");
  Status result;
  char emsg[1024] = "";
  TIFFRGBAImage img;
  if (!TIFFRGBAImageOK(tif, emsg) || !TIFFRGBAImageBegin(&img, tif, 1, emsg)) {
    if (f.why.empty()) f.why = oneLine(emsg);
    result = failed(f, "unsupported layout");
    TIFFClose(tif);
    return result;
  }
  img.req_orientation = ORIENTATION_TOPLEFT;
  const std::uint32_t width = img.width, height = img.height;
  PictureShape shape;
  shape.format = "tiff";
  shape.width = static_cast<int>(width);
  shape.height = static_cast<int>(height);
  shape.channels = 4;
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) {
    result = Status::failure("cannot decode: picture of " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels");
  }
  if (result) result = sink.start(shape);
  std::uint32_t band = height;
  if (TIFFIsTiled(tif)) {
    std::uint32_t tile = 0;
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile);
    if (tile > 0) band = tile;
  } else {
    std::uint32_t strip = 0;
    if (TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &strip) && strip > 0) band = strip;
  }
  const std::uint32_t strip_rows = band;
  const std::uint64_t row_bytes = std::uint64_t{width} * 4;
  // Strips may be read in parts; a tile is read whole.
  if (!TIFFIsTiled(tif)) {
    band = static_cast<std::uint32_t>(std::max<std::uint64_t>(
        1, std::min<std::uint64_t>({band, height, std::max<std::uint64_t>(1, kBandBytes / row_bytes)})));
  }
  std::vector<std::uint32_t> raster, tile;
  std::vector<std::uint8_t> px;
  std::uint32_t tile_width = 0;
  const bool tiled = TIFFIsTiled(tif) != 0;
  if (tiled) TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
  if (result && tiled && (tile_width == 0 || band == 0)) result = Status::failure("cannot decode: tiles of no pixels");
  // A tile is read whole: one beyond the band's bytes is refused rather
  // than allocated from a header's word.
  if (result && tiled && std::uint64_t{tile_width} * band * 4 > 4 * kBandBytes)
    result = Status::failure("cannot decode: tiles of " + std::to_string(tile_width) + " x " + std::to_string(band) +
                             " pixels are too large");
  if (result) {
    try {
      px.resize(static_cast<std::size_t>(row_bytes));
      if (tiled) tile.resize(static_cast<std::size_t>(tile_width) * band);
    } catch (const std::bad_alloc&) {
      result = Status::failure("out of memory");
    }
  }
  // Bands decode on several threads when two or more readers fit in
  // kBandBytes (old-style JPEG, whose strips depend on one another, and
  // strips read in parts stay on one).
  if (result && threads > 1 && (tiled || band == strip_rows)) {
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    // A reader holds its band's pixels and libtiff its strip or tile
    // decoded, and a tile's pixels (a complaint of the size's reckoning is
    // not the file's reason).
    const std::string why = f.why;
    const std::uint64_t reader_bytes =
        row_bytes * band + (tiled ? std::uint64_t{tile_width} * band * 4 : 0) +
        static_cast<std::uint64_t>(std::max<tmsize_t>(0, tiled ? TIFFTileSize(tif) : TIFFStripSize(tif)));
    f.why = why;
    const std::uint64_t bands = (std::uint64_t{height} + band - 1) / band;
    const unsigned readers = bandReaders(threads, bands, reader_bytes);
    if (readers > 1 && compression != COMPRESSION_OJPEG) {
      result = decodeBandsOnThreads(in, width, height, band, tiled ? tile_width : 0, readers, px, sink);
      TIFFRGBAImageEnd(&img);
      TIFFClose(tif);
      return result;
    }
  }
  for (std::uint32_t y = 0; result && y < height; y += band) {
    const std::uint32_t rows = std::min(band, height - y);
    try {
      raster.resize(static_cast<std::size_t>(width) * rows);
    } catch (const std::bad_alloc&) {
      result = Status::failure("out of memory");
      break;
    }
    if (tiled) {
      if (!readTileRow(tif, y, rows, width, tile_width, band, tile.data(), raster.data()))
        result = failed(f, "cannot read the pixels");
    } else {
      img.row_offset = static_cast<int>(y);
      img.col_offset = 0;
      if (!TIFFRGBAImageGet(&img, raster.data(), width, rows)) result = failed(f, "cannot read the pixels");
    }
    if (result) result = giveRows(raster.data(), width, rows, px, sink);
  }
  TIFFRGBAImageEnd(&img);
  TIFFClose(tif);
  return result;
}

}  // namespace litgrid
