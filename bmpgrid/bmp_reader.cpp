#include "bmpgrid/bmp_reader.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace litgrid {
namespace {

constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::size_t kOffsetField = 10;    // where the pixel data starts, in the file header
constexpr std::size_t kClrUsedField = 46;   // palette entries in use, in headers of 40 bytes and more
constexpr std::size_t kMaskBytes = 12;      // red, green and blue masks of a bit-field file
// Pixel data reaches the decoder in pieces of this size, so that reading never
// needs a second copy of a large file in memory.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// The smallest red channel the decoder widens to 8 bits correctly: below 4 bits
// its replication shifts by a negative amount and full red stays short of 255.
constexpr int kMinRedBits = 4;

enum Compression : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3 };

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
void putLe32(unsigned char* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

// Reads exactly n bytes at offset; false on an I/O error or an early end.
bool readAt(int fd, std::uint64_t offset, unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The picture as its header describes it, and the two byte ranges the decoder
// is given: the headers and palette [0, prefix_bytes), then the pixel data.
struct Layout {
  int width = 0;
  int height = 0;  // rows; the sign of the header's value is dropped
  std::vector<unsigned char> prefix;  // headers and palette, as the decoder will see them
  std::uint64_t data_offset = 0;
  std::uint64_t data_bytes = 0;
};

bool isContiguous(std::uint32_t mask) {
  while ((mask & 1) == 0) mask >>= 1;
  return (mask & (mask + 1)) == 0;
}

int bitCount(std::uint32_t mask) {
  int n = 0;
  for (; mask != 0; mask &= mask - 1) ++n;
  return n;
}

// Checks the headers against the file size and the decoder's habits, and works
// out what to feed it. Returns an empty string on success, else the reason.
std::string planLayout(int fd, std::uint64_t file_size, std::uint64_t max_pixels, Layout& out) {
  unsigned char start[kFileHeaderBytes + 4];
  if (file_size < 2 || !readAt(fd, 0, start, 2) || start[0] != 'B' || start[1] != 'M') {
    return "not a BMP file";
  }
  if (file_size < sizeof start || !readAt(fd, 0, start, sizeof start)) return "truncated header";
  const std::uint32_t header_size = le32(start + kFileHeaderBytes);
  // The header sizes the decoder knows: OS/2 1.x, Windows 3 and its bit-field
  // extensions, OS/2 2.x, and the version 4 and 5 headers.
  switch (header_size) {
    case 12: case 40: case 52: case 56: case 64: case 108: case 124: break;
    default: return "unsupported header size " + std::to_string(header_size);
  }
  const bool os2_v1 = header_size == 12;

  std::vector<unsigned char>& h = out.prefix;
  h.resize(kFileHeaderBytes + header_size);
  if (file_size < h.size() || !readAt(fd, 0, h.data(), h.size())) return "truncated header";

  std::int64_t width, height;
  unsigned bpp;
  std::uint32_t compression = kRgb;
  std::uint32_t colours_used = 0;
  if (os2_v1) {
    // 16-bit sizes, which the decoder reads as signed; above 32767 it would
    // take the height for a top-down flag.
    width = le16(&h[18]);
    height = le16(&h[20]);
    bpp = le16(&h[24]);
    if (width > SHRT_MAX || height > SHRT_MAX) return "picture too large for an OS/2 header";
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) {
      return "unsupported bit depth " + std::to_string(bpp);
    }
  } else {
    width = static_cast<std::int32_t>(le32(&h[18]));
    height = static_cast<std::int32_t>(le32(&h[22]));
    bpp = le16(&h[28]);
    compression = le32(&h[30]);
    colours_used = le32(&h[kClrUsedField]);
  }

  const bool depth_ok = bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
  if (!depth_ok) return "unsupported bit depth " + std::to_string(bpp);
  switch (compression) {
    case kRgb: break;
    case kRle8: if (bpp != 8) return "run-length compression RLE8 needs 8 bits per pixel"; break;
    case kRle4: if (bpp != 4) return "run-length compression RLE4 needs 4 bits per pixel"; break;
    case kBitFields: if (bpp != 16 && bpp != 32) return "bit fields need 16 or 32 bits per pixel"; break;
    default: return "unsupported compression " + std::to_string(compression);
  }
  const bool rle = compression == kRle8 || compression == kRle4;
  if (width <= 0) return "width " + std::to_string(width) + " is not positive";
  if (height == 0 || height == INT32_MIN) return "height " + std::to_string(height) + " is not valid";
  const bool top_down = height < 0;
  if (top_down && rle) return "top-down rows cannot be run-length compressed";
  if (top_down) height = -height;
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixels > max_pixels) {
    return "picture of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels is larger than the limit of " + std::to_string(max_pixels) + " pixels";
  }

  // Where the decoder starts reading pixels: right after the headers, the
  // masks of a Windows 3 bit-field file and the palette of a palette file. It
  // ignores the file's own pixel data offset in several layouts, so the data
  // is handed to it from that offset, after exactly this prefix.
  std::uint64_t prefix_bytes = kFileHeaderBytes + header_size;
  const bool masks_follow_header = compression == kBitFields && (header_size == 40 || header_size == 64);
  if (masks_follow_header) prefix_bytes += kMaskBytes;
  if (bpp <= 8) {
    const std::uint64_t full = std::uint64_t{1} << bpp;
    if (colours_used > full) {
      return "palette of " + std::to_string(colours_used) + " colours is too large for " +
             std::to_string(bpp) + " bits per pixel";
    }
    const std::uint64_t colours = os2_v1 || colours_used == 0 ? full : colours_used;
    prefix_bytes += colours * (os2_v1 ? 3 : 4);
  }
  if (file_size < prefix_bytes) return "truncated palette";
  h.resize(prefix_bytes);
  if (!readAt(fd, 0, h.data(), h.size())) return "truncated palette";

  if (compression == kBitFields) {
    const unsigned char* m = masks_follow_header ? &h[kFileHeaderBytes + header_size] : &h[54];
    const std::uint32_t red = le32(m), green = le32(m + 4), blue = le32(m + 8);
    // The decoder replaces all three masks by its defaults when any is empty.
    if (red == 0 || green == 0 || blue == 0) return "empty colour mask";
    if (!isContiguous(red)) return "red mask is not one run of bits";
    if (bitCount(red) < kMinRedBits) {
      return "red channel of fewer than " + std::to_string(kMinRedBits) + " bits is not supported";
    }
  }

  const std::uint64_t offset = le32(&h[kOffsetField]);
  if (offset < prefix_bytes) {
    return "pixel data offset " + std::to_string(offset) + " lies inside the headers and palette (" +
           std::to_string(prefix_bytes) + " bytes)";
  }
  std::uint64_t data_bytes;
  if (rle) {
    const std::uint32_t image_size = le32(&h[34]);
    data_bytes = image_size != 0 ? image_size : file_size - std::min(file_size, offset);
  } else {
    const std::uint64_t row_bytes = (static_cast<std::uint64_t>(width) * bpp + 31) / 32 * 4;
    data_bytes = row_bytes * static_cast<std::uint64_t>(height);
  }
  if (offset > file_size || data_bytes > file_size - offset) return "truncated pixel data";

  // The decoder sees the pixel data right after the prefix, and no palette
  // count for a picture that uses none (it checks that count against a shift
  // of 1 by the bit depth, which 32 bits overflows).
  putLe32(&h[kOffsetField], static_cast<std::uint32_t>(prefix_bytes));
  if (!os2_v1 && bpp > 8) putLe32(&h[kClrUsedField], 0);
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.data_offset = offset;
  out.data_bytes = data_bytes;
  return std::string();
}

// A large picture is mostly time spent faulting in fresh pages; asking for
// huge pages before the decoder first touches them cuts that to a few faults.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

void adviseHugePages(GdkPixbufLoader* loader, gpointer) {
#ifdef MADV_HUGEPAGE
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) return;
  guint length = 0;
  const guint8* start = gdk_pixbuf_get_pixels_with_length(pixbuf, &length);
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(start) + length) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)loader;
#endif
}

// Feeds the prefix and the pixel data to a BMP-only loader; the generic file
// loader would hand a file of another format to another module.
std::string decode(int fd, const Layout& layout, GdkPixbuf** result) {
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("bmp", &err);
  if (loader == nullptr) {
    std::string why = std::string("no BMP decoder: ") + (err ? err->message : "unknown error");
    g_clear_error(&err);
    return why;
  }
  g_signal_connect(loader, "area-prepared", G_CALLBACK(adviseHugePages), nullptr);
  std::string why;
  bool ok = gdk_pixbuf_loader_write(loader, layout.prefix.data(), layout.prefix.size(), &err);
  std::vector<unsigned char> chunk(std::min<std::uint64_t>(kChunkBytes, layout.data_bytes));
  for (std::uint64_t done = 0; ok && done < layout.data_bytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), layout.data_bytes - done));
    if (!readAt(fd, layout.data_offset + done, chunk.data(), n)) {
      why = std::string("cannot read: ") + (errno != 0 ? std::strerror(errno) : "file shrank");
      break;
    }
    ok = gdk_pixbuf_loader_write(loader, chunk.data(), n, &err);
    done += n;
  }
  if (!ok && why.empty()) why = std::string("cannot decode: ") + (err ? err->message : "unknown error");
  g_clear_error(&err);
  // Closing is due on every path: an unclosed loader warns on standard error.
  bool closed = gdk_pixbuf_loader_close(loader, why.empty() ? &err : nullptr);
  if (!closed && why.empty()) why = std::string("cannot decode: ") + (err ? err->message : "unknown error");
  g_clear_error(&err);
  if (why.empty()) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf == nullptr) {
      why = "cannot decode: no picture";
    } else if (gdk_pixbuf_get_width(pixbuf) != layout.width ||
               gdk_pixbuf_get_height(pixbuf) != layout.height ||
               gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) < 3) {
      why = "cannot decode: unexpected picture layout";
    } else {
      *result = static_cast<GdkPixbuf*>(g_object_ref(pixbuf));
    }
  }
  g_object_unref(loader);
  return why;
}

}  // namespace

BmpReader::~BmpReader() { clear(); }

void BmpReader::clear() {
  if (pixbuf_ != nullptr) g_object_unref(static_cast<GdkPixbuf*>(pixbuf_));
  pixbuf_ = nullptr;
  pixels_ = nullptr;
  stride_ = 0;
  channels_ = 0;
  width_ = 0;
  height_ = 0;
}

bool BmpReader::read(const std::string& path, std::uint64_t max_pixels) {
  clear();
  error_.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  struct stat st;
  Layout layout;
  GdkPixbuf* pixbuf = nullptr;
  if (::fstat(fd, &st) != 0) {
    error_ = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    error_ = "is a directory";
  } else if (!S_ISREG(st.st_mode)) {
    error_ = "not a regular file";  // its size, which the checks need, is unknown
  } else {
    error_ = planLayout(fd, static_cast<std::uint64_t>(st.st_size), max_pixels, layout);
    if (error_.empty()) error_ = decode(fd, layout, &pixbuf);
  }
  ::close(fd);
  if (!error_.empty()) return false;
  pixbuf_ = pixbuf;
  pixels_ = gdk_pixbuf_read_pixels(pixbuf);
  stride_ = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  channels_ = gdk_pixbuf_get_n_channels(pixbuf);
  width_ = layout.width;
  height_ = layout.height;
  return true;
}

}  // namespace litgrid
