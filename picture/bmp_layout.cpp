#include "picture/bmp_layout.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace litgrid {
namespace {

constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::size_t kOffsetField = 10;    // where the pixel data starts, in the file header
constexpr std::size_t kHeightField = 22;     // rows, negative for top-down, in headers of 40 bytes and more
constexpr std::size_t kOs2HeightField = 20;  // the same, 16 bits, in an OS/2 1.x header
constexpr std::uint32_t kOs2V1HeaderBytes = 12;
constexpr std::size_t kClrUsedField = 46;   // palette entries in use, in headers of 40 bytes and more
constexpr std::size_t kMaskBytes = 12;      // red, green and blue masks of a bit-field file
// Run-length data is walked through a buffer of this size.
constexpr std::size_t kWalkBytes = std::size_t{1} << 16;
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

bool isContiguous(std::uint32_t mask) {
  while ((mask & 1) == 0) mask >>= 1;
  return (mask & (mask + 1)) == 0;
}

int bitCount(std::uint32_t mask) {
  int n = 0;
  for (; mask != 0; mask &= mask - 1) ++n;
  return n;
}

// Walks run-length pixel data from offset the way the decoder reads it, two
// bytes at a time: a run (count, index), an end of line (0, 0), the end of the
// picture (0, 1), a move (0, 2, dx, dy), or an absolute run (0, n, then n
// pixels padded to two bytes). The decoder stops once the row it is at lies
// past the last row, which the end-of-picture marker, an end of line or a
// move may each bring about, and ignores what follows. Sets bytes to the
// length up to that point; false when the data ends first. Only rows count
// here: a run that reaches past the row's end is cut by the decoder, and
// pixels never written stay transparent black.
//
// No bound on the picture's size follows from the data's length: the marker
// ends a picture of any size in two bytes. What this walk guarantees is that
// a file is decoded only when its data really describes every row, before the
// decoder allocates the picture.
bool walkRunLength(const ByteSource& in, std::uint64_t offset, std::int64_t height, bool rle4,
                   std::uint64_t& bytes) {
  const std::uint64_t available = in.size() - offset;
  std::vector<unsigned char> buffer(kWalkBytes);
  std::uint64_t buffer_start = 0, buffer_end = 0;  // data offsets held in buffer
  std::uint64_t pos = 0;
  // The two bytes at pos, refilling the buffer as needed.
  auto pair = [&](unsigned char& a, unsigned char& b) {
    if (available - pos < 2) return false;
    if (pos < buffer_start || pos + 2 > buffer_end) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kWalkBytes, available - pos));
      if (!in.readAt(offset + pos, buffer.data(), n)) return false;
      buffer_start = pos;
      buffer_end = pos + n;
    }
    a = buffer[static_cast<std::size_t>(pos - buffer_start)];
    b = buffer[static_cast<std::size_t>(pos - buffer_start + 1)];
    pos += 2;
    return true;
  };
  std::int64_t y = 0;
  while (y < height) {
    unsigned char count, value;
    if (!pair(count, value)) return false;
    if (count != 0) continue;
    if (value == 0) {
      ++y;
    } else if (value == 1) {
      y = height;
    } else if (value == 2) {
      unsigned char dx, dy;
      if (!pair(dx, dy)) return false;
      y += dy;
    } else {
      const std::uint64_t data = rle4 ? (value + 1u) / 2 : value;
      const std::uint64_t padded = (data + 1) / 2 * 2;
      if (available - pos < padded) return false;
      pos += padded;
    }
  }
  bytes = pos;
  return true;
}

// Checks the headers against the file size and the decoder's habits, and works
// out what to feed it. Returns an empty string on success, else the reason.
std::string plan(const ByteSource& in, const BmpSizeCheck& check, BmpLayout& out) {
  const std::uint64_t file_size = in.size();
  unsigned char start[kFileHeaderBytes + 4];
  if (file_size < 2 || !in.readAt(0, start, 2) || start[0] != 'B' || start[1] != 'M') {
    return "not a BMP file";
  }
  if (file_size < sizeof start || !in.readAt(0, start, sizeof start)) return "truncated header";
  const std::uint32_t header_size = le32(start + kFileHeaderBytes);
  // The header sizes the decoder knows: OS/2 1.x, Windows 3 and its bit-field
  // extensions, OS/2 2.x, and the version 4 and 5 headers.
  switch (header_size) {
    case 12: case 40: case 52: case 56: case 64: case 108: case 124: break;
    default: return "unsupported header size " + std::to_string(header_size);
  }
  const bool os2_v1 = header_size == kOs2V1HeaderBytes;

  std::vector<unsigned char>& h = out.prefix;
  h.resize(kFileHeaderBytes + header_size);
  if (file_size < h.size() || !in.readAt(0, h.data(), h.size())) return "truncated header";

  std::int64_t width, height;
  unsigned bpp;
  std::uint32_t compression = kRgb;
  std::uint32_t colours_used = 0;
  if (os2_v1) {
    // 16-bit sizes, which the decoder reads as signed; above 32767 it would
    // take the height for a top-down flag.
    width = le16(&h[18]);
    height = le16(&h[kOs2HeightField]);
    bpp = le16(&h[24]);
    if (width > SHRT_MAX || height > SHRT_MAX) return "picture too large for an OS/2 header";
    // 16 bits a pixel have no masks here: the decoder reads them as 5-5-5,
    // as other readers of such files do.
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24) {
      return "unsupported bit depth " + std::to_string(bpp);
    }
  } else {
    width = static_cast<std::int32_t>(le32(&h[18]));
    height = static_cast<std::int32_t>(le32(&h[kHeightField]));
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
  // The size is judged before anything else of the data.
  {
    std::string refused = check(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), rle);
    if (!refused.empty()) return refused;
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
    const std::uint64_t palette_at = prefix_bytes;
    prefix_bytes += colours * (os2_v1 ? 3 : 4);
    if (file_size < prefix_bytes) return "truncated palette";
    std::vector<unsigned char> entries(static_cast<std::size_t>(colours * (os2_v1 ? 3 : 4)));
    if (!entries.empty() && !in.readAt(palette_at, entries.data(), entries.size())) return "truncated palette";
    out.palette.assign(static_cast<std::size_t>(full) * 3, 0);
    for (std::uint64_t k = 0; k < colours; ++k) {
      const unsigned char* e = entries.data() + k * (os2_v1 ? 3 : 4);
      out.palette[k * 3] = e[2];
      out.palette[k * 3 + 1] = e[1];
      out.palette[k * 3 + 2] = e[0];
    }
  }
  if (file_size < prefix_bytes) return "truncated palette";
  h.resize(prefix_bytes);
  if (!in.readAt(0, h.data(), h.size())) return "truncated palette";

  if (compression == kBitFields) {
    const unsigned char* m = masks_follow_header ? &h[kFileHeaderBytes + header_size] : &h[54];
    const std::uint32_t red = le32(m), green = le32(m + 4), blue = le32(m + 8);
    // The decoder replaces all three masks by its defaults when any is empty.
    if (red == 0 || green == 0 || blue == 0) return "empty colour mask";
    if (!isContiguous(red)) return "red mask is not one run of bits";
    if (bitCount(red) < kMinRedBits) {
      return "red channel of fewer than " + std::to_string(kMinRedBits) + " bits is not supported";
    }
    out.masks[0] = red;
    out.masks[1] = green;
    out.masks[2] = blue;
    // An alpha mask counts in the headers that hold one, for 32 bits a pixel.
    if (bpp == 32 && header_size >= 56 && !masks_follow_header) out.masks[3] = le32(m + 12);
  }

  const std::uint64_t offset = le32(&h[kOffsetField]);
  if (offset < prefix_bytes) {
    return "pixel data offset " + std::to_string(offset) + " lies inside the headers and palette (" +
           std::to_string(prefix_bytes) + " bytes)";
  }
  if (offset > file_size) return "truncated pixel data";
  std::uint64_t data_bytes;
  if (rle) {
    // The image-size field is not trusted either way: the data is walked to
    // where the decoder stops, and exactly that much is given to it.
    if (!walkRunLength(in, offset, height, compression == kRle4, data_bytes)) {
      return "run-length pixel data ends before its end-of-picture marker";
    }
  } else {
    out.row_bytes = (static_cast<std::uint64_t>(width) * bpp + 31) / 32 * 4;
    data_bytes = out.row_bytes * static_cast<std::uint64_t>(height);
    if (data_bytes > file_size - offset) return "truncated pixel data";
  }

  // The decoder sees the pixel data right after the prefix, and no palette
  // count for a picture that uses none (it checks that count against a shift
  // of 1 by the bit depth, which 32 bits overflows).
  putLe32(&h[kOffsetField], static_cast<std::uint32_t>(prefix_bytes));
  if (!os2_v1 && bpp > 8) putLe32(&h[kClrUsedField], 0);
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.top_down = top_down;
  out.bpp = bpp;
  out.compression = compression;
  out.data_offset = offset;
  out.data_bytes = data_bytes;
  return std::string();
}

}  // namespace

bool FileSource::readAt(std::uint64_t offset, unsigned char* out, std::size_t n) const {
  while (n > 0) {
    ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = 0;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

const unsigned char* FileSource::map() const {
  if (size_ == 0 || size_ > SIZE_MAX) return nullptr;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
  return p == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(p);
}

void FileSource::release(const unsigned char* mapped) const {
  if (mapped != nullptr) ::munmap(const_cast<unsigned char*>(mapped), static_cast<std::size_t>(size_));
}

bool MemorySource::readAt(std::uint64_t offset, unsigned char* out, std::size_t n) const {
  if (offset > size_ || n > size_ - offset) {
    errno = 0;
    return false;
  }
  if (n > 0) std::memcpy(out, data_ + offset, n);
  return true;
}

Status planBmpLayout(const ByteSource& in, const BmpSizeCheck& check, BmpLayout& out) {
  out = BmpLayout();
  std::string why = plan(in, check, out);
  if (why.empty()) return Status();
  return Status::failure(std::move(why));
}

}  // namespace litgrid
