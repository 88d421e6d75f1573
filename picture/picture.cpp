#include "picture/picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <vector>
#include <zlib.h>

#include "common/descriptors.h"
#include "picture/bmp_layout.h"
#include "picture/source.h"

namespace litgrid {
namespace {

// Data reaches the decoder in pieces of this size, so that reading a file
// never needs a second copy of it in memory.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr char kNotAPicture[] = "not a picture format this toolkit reads";
constexpr char kPngTruncated[] = "cannot decode: PNG data ends before its last row or its end chunk";

}  // namespace

// The formats read, told by their first bytes; the name is gdk-pixbuf's.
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

namespace {

// A decoder's message made fit for one line: control bytes go.
std::string oneLine(const char* message) {
  std::string s;
  for (const char* c = message; *c != '\0'; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (u >= 0x20 && u != 0x7f) s += *c;
  }
  return s.empty() ? "unknown error" : s;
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

// gdk-pixbuf warns on standard error when a loader fails without saying why;
// the failure is reported all the same, and a program's messages stay its
// own single line. Only warnings of gdk-pixbuf's own domain are dropped.
void dropLoaderWarnings(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void quietLoaders() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_handler("GdkPixbuf", G_LOG_LEVEL_WARNING, dropLoaderWarnings, nullptr); });
}

}  // namespace

void loadPictureDecoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    quietLoaders();
    for (const char* format : {"bmp", "png", "jpeg", "tiff", "gif", "pnm"}) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format, nullptr);
      if (loader == nullptr) continue;  // its reads will say why
      gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
    }
  });
}

namespace {

// The size bound, applied when the decoder has read the size and before it
// allocates the pixels. A size of 0 x 0 makes every loader read stops there
// without allocating; the read is then refused, never given a smaller picture.
struct SizeGuard {
  std::uint64_t max_pixels;
  bool refused = false;
  int width = 0, height = 0;
};

void checkSize(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  SizeGuard* guard = static_cast<SizeGuard*>(data);
  const bool too_large = width > 0 && height > 0 &&
                         static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > guard->max_pixels;
  if (!too_large) return;
  guard->refused = true;
  guard->width = width;
  guard->height = height;
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// How far down the decoder has written: the end of the lowest row it has
// reported as updated.
void trackRows(GdkPixbufLoader*, gint, gint y, gint, gint height, gpointer data) {
  int* reached = static_cast<int*>(data);
  if (y + height > *reached) *reached = y + height;
}

std::string tooLarge(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  return "picture of " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels is larger than the limit of " + std::to_string(max_pixels) + " pixels";
}

// The pieces PNG data is handed to the decoder in when rows are told early.
constexpr std::size_t kPngPieceBytes = std::size_t{16} << 10;

// A row of at least this many bytes is handed to the decoder where it was
// read; shorter rows are first put in order in a second buffer, so that the
// decoder is not called once per row of a narrow picture.
constexpr std::uint64_t kRowByRowBytes = 4096;

// What a RowListener is told, and how the rows reach the decoder.
struct RowFeed {
  RowListener* listener = nullptr;
  // Rows of this many bytes are given last row first (the decoder was told
  // that the data is top-down); 0: the data is given as it lies.
  std::uint64_t reversed_row_bytes = 0;
  // The decoder writes rows top row first, one after another, into a picture
  // of exactly this size: the listener is told them as they come.
  bool in_order = false;
  // Data is handed to the decoder in pieces of at most this many bytes (0: a
  // chunk as read), for decoders that tell rows only at the end of a piece.
  std::size_t piece_bytes = 0;
  int width = 0, height = 0;
  GdkPixbuf* pixbuf = nullptr;  // held while rows are told early
  DecodedRows rows;
  int told = 0;
};

DecodedRows rowsOf(GdkPixbuf* p) {
  DecodedRows r;
  r.pixels = gdk_pixbuf_read_pixels(p);
  r.stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(p));
  r.channels = gdk_pixbuf_get_n_channels(p);
  r.width = gdk_pixbuf_get_width(p);
  r.height = gdk_pixbuf_get_height(p);
  return r;
}

bool usualLayout(GdkPixbuf* p) {
  return gdk_pixbuf_get_bits_per_sample(p) == 8 && gdk_pixbuf_get_colorspace(p) == GDK_COLORSPACE_RGB &&
         gdk_pixbuf_get_n_channels(p) == (gdk_pixbuf_get_has_alpha(p) ? 4 : 3) && gdk_pixbuf_get_width(p) > 0 &&
         gdk_pixbuf_get_height(p) > 0;
}

// Rows are told early only from a picture of the expected size and layout.
void prepareRows(GdkPixbufLoader* loader, gpointer data) {
  RowFeed* feed = static_cast<RowFeed*>(data);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr || feed->pixbuf != nullptr || !usualLayout(pixbuf) ||
      gdk_pixbuf_get_width(pixbuf) != feed->width || gdk_pixbuf_get_height(pixbuf) != feed->height) {
    return;
  }
  feed->pixbuf = static_cast<GdkPixbuf*>(g_object_ref(pixbuf));
  feed->rows = rowsOf(pixbuf);
}

void tellRows(GdkPixbufLoader*, gint, gint y, gint, gint height, gpointer data) {
  RowFeed* feed = static_cast<RowFeed*>(data);
  // Only rows that join those already told: a gap waits for the end.
  if (feed->pixbuf == nullptr || y > feed->told || y + height <= feed->told) return;
  feed->told = std::min(y + height, feed->height);
  feed->listener->rowsDecoded(feed->rows, feed->told);
}

// Feeds prefix, then bytes [offset, offset + bytes) of in, to a loader for
// format only; the generic loader would hand data of another format to
// another module. Sets *result to a new reference on success.
// rows_reached, when given, is set to the end of the lowest row decoded.
// feed, when given, may reverse the order of the rows and is told them.
Status decode(const char* format, const std::vector<unsigned char>& prefix, const ByteSource& in,
              std::uint64_t offset, std::uint64_t bytes, std::uint64_t max_pixels, GdkPixbuf** result,
              int* rows_reached = nullptr, RowFeed* feed = nullptr) {
  quietLoaders();
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format, &err);
  if (loader == nullptr) {
    std::string why = std::string("no decoder for ") + format + ": " + oneLine(err ? err->message : "");
    g_clear_error(&err);
    return Status::failure(why);
  }
  SizeGuard guard{max_pixels};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(checkSize), &guard);
  g_signal_connect(loader, "area-prepared", G_CALLBACK(adviseHugePages), nullptr);
  if (rows_reached != nullptr) {
    *rows_reached = 0;
    g_signal_connect(loader, "area-updated", G_CALLBACK(trackRows), rows_reached);
  }
  if (feed != nullptr && feed->in_order && feed->listener != nullptr) {
    g_signal_connect(loader, "area-prepared", G_CALLBACK(prepareRows), feed);
    g_signal_connect(loader, "area-updated", G_CALLBACK(tellRows), feed);
  }
  std::string why;
  bool ok = prefix.empty() || gdk_pixbuf_loader_write(loader, prefix.data(), prefix.size(), &err);
  std::vector<unsigned char> chunk;
  try {
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, bytes)));
  } catch (const std::bad_alloc&) {
    why = "out of memory";
  }
  auto readFailed = [&] { why = std::string("cannot read: ") + (errno != 0 ? std::strerror(errno) : "file shrank"); };
  const std::uint64_t row = feed != nullptr ? feed->reversed_row_bytes : 0;
  if (row == 0) {
    const std::size_t piece =
        feed != nullptr && feed->listener != nullptr && feed->piece_bytes != 0 ? feed->piece_bytes : chunk.size();
    for (std::uint64_t done = 0; why.empty() && ok && !guard.refused && done < bytes;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - done));
      if (!in.readAt(offset + done, chunk.data(), n)) {
        readFailed();
        break;
      }
      for (std::size_t at = 0; ok && at < n; at += piece) {
        ok = gdk_pixbuf_loader_write(loader, chunk.data() + at, std::min(piece, n - at), &err);
      }
      done += n;
    }
  } else {
    // Rows last first: as many whole rows as a chunk holds are read at once,
    // a row longer than a chunk piece by piece.
    std::vector<unsigned char> ordered;
    const std::uint64_t per_read = std::max<std::uint64_t>(1, chunk.size() / row);
    try {
      if (why.empty() && row < kRowByRowBytes) ordered.resize(chunk.size());
    } catch (const std::bad_alloc&) {
      why = "out of memory";
    }
    for (std::uint64_t left = bytes / row; why.empty() && ok && !guard.refused && left > 0;) {
      if (row > chunk.size()) {
        const std::uint64_t start = offset + (left - 1) * row;
        for (std::uint64_t done = 0; why.empty() && ok && done < row;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), row - done));
          if (!in.readAt(start + done, chunk.data(), n)) readFailed();
          if (why.empty()) ok = gdk_pixbuf_loader_write(loader, chunk.data(), n, &err);
          done += n;
        }
        --left;
        continue;
      }
      const std::uint64_t k = std::min(per_read, left);
      left -= k;
      const std::size_t n = static_cast<std::size_t>(k * row), r = static_cast<std::size_t>(row);
      if (!in.readAt(offset + left * row, chunk.data(), n)) {
        readFailed();
        break;
      }
      if (ordered.empty()) {
        for (std::size_t i = static_cast<std::size_t>(k); ok && i-- > 0;) {
          ok = gdk_pixbuf_loader_write(loader, chunk.data() + i * r, r, &err);
        }
      } else {
        for (std::size_t i = 0; i < k; ++i) std::memcpy(ordered.data() + (k - 1 - i) * r, chunk.data() + i * r, r);
        ok = gdk_pixbuf_loader_write(loader, ordered.data(), n, &err);
      }
    }
  }
  if (!ok && why.empty() && !guard.refused) why = "cannot decode: " + oneLine(err ? err->message : "");
  g_clear_error(&err);
  // Closing is due on every path: an unclosed loader warns on standard error.
  // Some decoders (TIFF) read the size only now.
  bool closed = gdk_pixbuf_loader_close(loader, why.empty() ? &err : nullptr);
  if (!closed && why.empty() && !guard.refused) why = "cannot decode: " + oneLine(err ? err->message : "");
  g_clear_error(&err);
  if (guard.refused) {
    why = tooLarge(static_cast<std::uint64_t>(guard.width), static_cast<std::uint64_t>(guard.height), max_pixels);
  }
  if (why.empty()) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf == nullptr) {
      why = "cannot decode: no picture";
    } else if (!usualLayout(pixbuf)) {
      why = "cannot decode: unexpected picture layout";
    } else if (static_cast<std::uint64_t>(gdk_pixbuf_get_width(pixbuf)) *
                   static_cast<std::uint64_t>(gdk_pixbuf_get_height(pixbuf)) > max_pixels) {
      // A decoder that never announced its size: refused all the same.
      why = tooLarge(static_cast<std::uint64_t>(gdk_pixbuf_get_width(pixbuf)),
                     static_cast<std::uint64_t>(gdk_pixbuf_get_height(pixbuf)), max_pixels);
    } else {
      *result = static_cast<GdkPixbuf*>(g_object_ref(pixbuf));
    }
  }
  g_object_unref(loader);
  return why.empty() ? Status() : Status::failure(why);
}

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// The bytes of filtered rows a PNG's image data must inflate to.
std::uint64_t pngRawBytes(std::uint64_t width, std::uint64_t height, unsigned bits_per_pixel, bool interlaced) {
  auto bytes = [&](std::uint64_t w, std::uint64_t h) {
    return w == 0 || h == 0 ? 0 : h * (1 + (w * bits_per_pixel + 7) / 8);
  };
  if (!interlaced) return bytes(width, height);
  static const unsigned kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::uint64_t total = 0;
  for (const auto& p : kPasses) {
    const std::uint64_t w = width > p[0] ? (width - p[0] + p[2] - 1) / p[2] : 0;
    const std::uint64_t h = height > p[1] ? (height - p[1] + p[3] - 1) / p[3] : 0;
    total += bytes(w, h);
  }
  return total;
}

// gdk-pixbuf's PNG loader reports a file cut short, or image data that ends
// before the last row, as a picture with the missing rows blank. So the
// chunks are walked first (their lengths only): the file must reach its end
// chunk. Rows of a picture stored row after row are decoded in order, so the
// last row's update shows that all were there; an interlaced picture updates
// rows out of order, so its image data is inflated here into a small scratch
// buffer, only to count it. Sets *interlaced, and *width and *height to the
// header's (0 for a size beyond an int). Whatever else is wrong is the
// decoder's to say.
Status checkPngComplete(const ByteSource& in, std::uint64_t max_pixels, bool* interlaced, int* width,
                        int* height) {
  constexpr std::size_t kSignature = 8, kChunkHead = 8, kCrc = 4, kHeaderBytes = 13;
  const Status truncated = Status::failure(kPngTruncated);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Status::failure("out of memory");
  std::vector<unsigned char> input(kChunkBytes), output(std::size_t{1} << 16);
  std::uint64_t expected = 0, inflated = 0;
  bool have_header = false, stream_done = false, ended = false;
  *interlaced = false;
  *width = *height = 0;
  std::uint64_t pos = kSignature;
  Status result;
  while (!ended) {
    unsigned char head[kChunkHead];
    if (in.size() - pos < kChunkHead || !in.readAt(pos, head, kChunkHead)) {
      result = truncated;
      break;
    }
    const std::uint64_t length = be32(head);
    pos += kChunkHead;
    if (in.size() - pos < length + kCrc) {
      result = truncated;
      break;
    }
    if (std::memcmp(head + 4, "IHDR", 4) == 0 && length == kHeaderBytes) {
      unsigned char h[kHeaderBytes];
      if (!in.readAt(pos, h, kHeaderBytes)) return Status::failure("cannot read");
      static const unsigned kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
      const unsigned channels = h[9] < 7 ? kChannels[h[9]] : 0;
      if (channels == 0) break;  // the decoder's to refuse
      if (std::uint64_t{be32(h)} * be32(h + 4) > max_pixels) {
        inflateEnd(&z);
        return Status::failure(tooLarge(be32(h), be32(h + 4), max_pixels));
      }
      expected = pngRawBytes(be32(h), be32(h + 4), h[8] * channels, h[12] != 0);
      have_header = true;
      *interlaced = h[12] != 0;
      constexpr std::uint32_t kIntMax = std::numeric_limits<int>::max();
      if (be32(h) <= kIntMax && be32(h + 4) <= kIntMax) {
        *width = static_cast<int>(be32(h));
        *height = static_cast<int>(be32(h + 4));
      }
    } else if (std::memcmp(head + 4, "IDAT", 4) == 0 && *interlaced && !stream_done) {
      for (std::uint64_t done = 0; done < length && !stream_done;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), length - done));
        if (!in.readAt(pos + done, input.data(), n)) {
          result = Status::failure("cannot read");
          ended = true;
          break;
        }
        done += n;
        z.next_in = input.data();
        z.avail_in = static_cast<uInt>(n);
        while (z.avail_in > 0 && !stream_done) {
          z.next_out = output.data();
          z.avail_out = static_cast<uInt>(output.size());
          const int r = inflate(&z, Z_NO_FLUSH);
          inflated += output.size() - z.avail_out;
          if (r != Z_OK) stream_done = true;  // its end, or data the decoder will judge
        }
      }
    } else if (std::memcmp(head + 4, "IEND", 4) == 0) {
      ended = true;
    }
    pos += length + kCrc;
  }
  inflateEnd(&z);
  if (result && have_header && *interlaced && inflated < expected) return truncated;
  return result;
}

// Reads a source byte by byte through a small buffer.
class Sequential {
 public:
  explicit Sequential(const ByteSource& in) : in_(in), buffer_(std::size_t{1} << 16) {}
  // The next byte in c; false at the end (or on a read error).
  bool next(int& c) {
    if (pos_ >= in_.size()) return false;
    if (pos_ < start_ || pos_ >= end_) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), in_.size() - pos_));
      if (!in_.readAt(pos_, buffer_.data(), n)) return false;
      start_ = pos_;
      end_ = pos_ + n;
    }
    c = buffer_[static_cast<std::size_t>(pos_++ - start_)];
    return true;
  }
  // Steps over n bytes; false when fewer are left.
  bool skip(std::uint64_t n) {
    if (in_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

 private:
  const ByteSource& in_;
  std::vector<unsigned char> buffer_;
  std::uint64_t start_ = 0, end_ = 0, pos_ = 0;
};

// gdk-pixbuf's PNM loader, like its PNG loader, gives a picture cut short
// with its last rows blank. The header is read here and the samples counted
// (binary: bytes; plain text: numbers, or digits of a P1 bitmap) against what
// width x height needs. Whatever else is wrong is the decoder's to say.
Status checkPnmComplete(const ByteSource& in, std::uint64_t max_pixels) {
  const Status truncated = Status::failure("cannot decode: PNM data ends before its last row");
  Sequential bytes(in);
  auto next = [&](int& c) { return bytes.next(c); };
  auto space = [](int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // The next number of the header, past blanks and comments; false if none.
  auto number = [&](std::uint64_t& v) {
    int c;
    do {
      if (!next(c)) return false;
      if (c == '#') {
        while (c != '\n' && c != '\r') {
          if (!next(c)) return false;
        }
      }
    } while (space(c) || c == '#');
    if (c < '0' || c > '9') return false;
    v = 0;
    while (c >= '0' && c <= '9') {
      if (v < (std::uint64_t{1} << 40)) v = v * 10 + static_cast<unsigned>(c - '0');
      if (!next(c)) return true;
    }
    return true;  // the blank after the number is taken, as the format says
  };
  int kind = 0, c = 0;
  if (!next(c) || !next(kind)) return truncated;
  std::uint64_t width = 0, height = 0, maxval = 1;
  if (!number(width) || !number(height)) return truncated;
  if (width * height > max_pixels && width < (std::uint64_t{1} << 32) && height < (std::uint64_t{1} << 32)) {
    return Status::failure(tooLarge(width, height, max_pixels));
  }
  if (kind != '1' && kind != '4' && !number(maxval)) return truncated;
  const std::uint64_t per_pixel = kind == '3' || kind == '6' ? 3 : 1;
  const std::uint64_t samples = width * height * per_pixel;
  std::uint64_t have = 0;
  if (kind >= '4') {
    const std::uint64_t need = kind == '4' ? height * ((width + 7) / 8) : samples * (maxval > 255 ? 2 : 1);
    return bytes.skip(need) ? Status() : truncated;
  }
  bool in_number = false;
  while (have < samples && next(c)) {
    if (c == '#') {
      while (c != '\n' && c != '\r' && next(c)) {
      }
      in_number = false;
    } else if (kind == '1') {
      have += c == '0' || c == '1';
    } else if (c >= '0' && c <= '9') {
      if (!in_number) ++have;
      in_number = true;
    } else {
      in_number = false;
    }
  }
  return have >= samples ? Status() : truncated;
}

// gdk-pixbuf's JPEG loader, too, gives a file cut short in its last scan as
// a picture with the rest filled in. The markers are walked (segments by
// their lengths, scans byte by byte: inside a scan a 0xFF byte is followed by
// 0 or a restart marker) to the end-of-image marker; data that ends first is
// refused. Whatever else is wrong is the decoder's to say.
Status checkJpegComplete(const ByteSource& in) {
  const Status truncated = Status::failure("cannot decode: JPEG data ends before its end marker");
  constexpr int kSos = 0xda, kEoi = 0xd9, kRst0 = 0xd0, kRst7 = 0xd7, kTem = 0x01;
  Sequential bytes(in);
  int c = 0;
  if (!bytes.next(c) || !bytes.next(c)) return truncated;  // the start marker, already told
  int marker = -1;  // a marker already read, from the end of a scan
  while (true) {
    if (marker < 0) {
      do {
        if (!bytes.next(c)) return truncated;
      } while (c != 0xff);  // bytes between segments: skipped, as the decoder does
      do {
        if (!bytes.next(c)) return truncated;
      } while (c == 0xff);  // fill bytes
      marker = c;
    }
    const int m = marker;
    marker = -1;
    if (m == kEoi) return Status();
    if (m == kTem || (m >= kRst0 && m <= kRst7) || m == 0) continue;
    int hi = 0, lo = 0;
    if (!bytes.next(hi) || !bytes.next(lo)) return truncated;
    const int length = hi << 8 | lo;
    if (length < 2 || !bytes.skip(static_cast<std::uint64_t>(length - 2))) return truncated;
    if (m != kSos) continue;
    // The scan's entropy-coded data, up to the next marker.
    while (marker < 0) {
      if (!bytes.next(c)) return truncated;
      if (c != 0xff) continue;
      do {
        if (!bytes.next(c)) return truncated;
      } while (c == 0xff);
      if (c != 0 && (c < kRst0 || c > kRst7)) marker = c;
    }
  }
}

// Reads any supported picture from in. feed, when given, is told the rows of
// BMP data and of PNG data stored row after row as they are decoded.
Status decodeAny(const ByteSource& in, std::uint64_t max_pixels, GdkPixbuf** result, const char** format,
                 RowFeed* feed) {
  unsigned char magic[kMagicBytes] = {};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof magic, in.size()));
  if (!in.readAt(0, magic, n)) return Status::failure(std::string("cannot read: ") + std::strerror(errno));
  *format = pictureFormat(magic, n);
  if (*format == nullptr) return Status::failure(kNotAPicture);
  if (std::strcmp(*format, "png") == 0) {
    bool interlaced = false;
    int width = 0, height = 0;
    Status complete = checkPngComplete(in, max_pixels, &interlaced, &width, &height);
    if (!complete) return complete;
    // An interlaced row is final only after the last pass: its rows are told
    // after the decode.
    if (interlaced) return decode("png", {}, in, 0, in.size(), max_pixels, result);
    // Row after row, each written once, top row first; told at the end of
    // each piece, and a compressed file holds many rows in a few bytes.
    RowFeed plain;
    if (feed == nullptr) feed = &plain;
    feed->in_order = true;
    feed->piece_bytes = kPngPieceBytes;
    feed->width = width;
    feed->height = height;
    int rows = 0;
    Status decoded = decode("png", {}, in, 0, in.size(), max_pixels, result, &rows, feed);
    if (decoded && rows < gdk_pixbuf_get_height(*result)) {
      g_object_unref(*result);
      *result = nullptr;
      return Status::failure(kPngTruncated);
    }
    return decoded;
  }
  if (std::strcmp(*format, "pnm") == 0) {
    Status complete = checkPnmComplete(in, max_pixels);
    if (!complete) return complete;
  }
  if (std::strcmp(*format, "jpeg") == 0) {
    Status complete = checkJpegComplete(in);
    if (!complete) return complete;
  }
  if (std::strcmp(*format, "bmp") != 0) return decode(*format, {}, in, 0, in.size(), max_pixels, result);
  BmpLayout layout;
  Status planned = planBmpLayout(in, max_pixels, layout);
  if (!planned) return planned;
  // Bottom-up rows are given last row first, so that the top row is decoded
  // first: a listener then has the rows in its order while the rest decodes.
  RowFeed plain;
  if (feed == nullptr) feed = &plain;
  if (makeTopDown(layout)) feed->reversed_row_bytes = layout.row_bytes;
  feed->in_order = layout.top_down && layout.row_bytes != 0;
  feed->width = layout.width;
  feed->height = layout.height;
  Status decoded = decode("bmp", layout.prefix, in, layout.data_offset, layout.data_bytes, max_pixels, result,
                          nullptr, feed);
  if (decoded && (gdk_pixbuf_get_width(*result) != layout.width || gdk_pixbuf_get_height(*result) != layout.height)) {
    g_object_unref(*result);
    *result = nullptr;
    return Status::failure("cannot decode: unexpected picture layout");
  }
  return decoded;
}

// Tells listener whatever rows it has not been told of a successful read,
// then that the read has ended, and lets go of the rows it was told early.
Status finishFeed(Status status, RowFeed& feed, GdkPixbuf* pixbuf) {
  if (feed.listener != nullptr) {
    if (status && pixbuf != nullptr && feed.told < gdk_pixbuf_get_height(pixbuf)) {
      feed.listener->rowsDecoded(rowsOf(pixbuf), gdk_pixbuf_get_height(pixbuf));
    }
    feed.listener->decodingEnded(static_cast<bool>(status));
  }
  if (feed.pixbuf != nullptr) g_object_unref(feed.pixbuf);
  feed.pixbuf = nullptr;
  return status;
}

}  // namespace

Picture::~Picture() { clear(); }

void Picture::clear() {
  if (pixbuf_ != nullptr) g_object_unref(static_cast<GdkPixbuf*>(pixbuf_));
  pixbuf_ = nullptr;
  pixels_ = nullptr;
  stride_ = 0;
  channels_ = 0;
  width_ = 0;
  height_ = 0;
  format_ = "";
}

Status Picture::adopt(Status status, void* pixbuf, const char* format) {
  if (!status) return status;
  GdkPixbuf* p = static_cast<GdkPixbuf*>(pixbuf);
  pixbuf_ = p;
  pixels_ = gdk_pixbuf_read_pixels(p);
  stride_ = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(p));
  channels_ = gdk_pixbuf_get_n_channels(p);
  width_ = gdk_pixbuf_get_width(p);
  height_ = gdk_pixbuf_get_height(p);
  format_ = format;
  return status;
}

Status Picture::readBytes(const void* data, std::size_t size, std::uint64_t max_pixels) {
  clear();
  MemorySource in(static_cast<const unsigned char*>(data), size);
  GdkPixbuf* pixbuf = nullptr;
  const char* format = "";
  RowFeed feed;
  Status status = finishFeed(decodeAny(in, max_pixels, &pixbuf, &format, &feed), feed, pixbuf);
  return adopt(std::move(status), pixbuf, format);
}

Status Picture::read(const std::string& path, std::uint64_t max_pixels) { return readFile(path, max_pixels, nullptr); }

Status Picture::read(const std::string& path, RowListener& listener, std::uint64_t max_pixels) {
  return readFile(path, max_pixels, &listener);
}

Status Picture::readFile(const std::string& path, std::uint64_t max_pixels, RowListener* listener) {
  clear();
  RowFeed feed;
  feed.listener = listener;
  // Without O_NONBLOCK, opening a FIFO that no one writes to would wait for
  // ever; the flag is dropped again once the file is known to be regular.
  int fd = openInput(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return finishFeed(Status::failure(std::strerror(errno)), feed, nullptr);
  struct stat st;
  Status status;
  GdkPixbuf* pixbuf = nullptr;
  const char* format = "";
  if (::fstat(fd, &st) != 0) {
    status = Status::failure(std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    status = Status::failure("is a directory");
  } else if (!S_ISREG(st.st_mode)) {
    status = Status::failure("not a regular file");  // its size, which the checks need, is unknown
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    status = Status::failure(std::strerror(errno));
  } else {
    FileSource in(fd, static_cast<std::uint64_t>(st.st_size));
    // A listener of the whole picture is told nothing early: finishFeed()
    // tells it every row at once.
    RowFeed* early = listener != nullptr && listener->wholePicture() ? nullptr : &feed;
    status = decodeAny(in, max_pixels, &pixbuf, &format, early);
  }
  closeInput(fd);
  status = finishFeed(std::move(status), feed, pixbuf);
  return adopt(std::move(status), pixbuf, format);
}

}  // namespace litgrid
