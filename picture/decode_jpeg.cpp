// JPEG through libjpeg: one pass whatever the scans (no picture rendered per
// scan), the library's warnings taken as errors, scans capped. On several
// threads, a baseline file whose restart intervals start rows is decoded in
// bands of whole MCU rows, each by a decompressor of its own (see
// decodeBands below).
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>
#include <jerror.h>
#include <jpegint.h>  // the marker reader: its state, which applications may read, and its restart method

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "common/threads.h"
#include "picture/decoder.h"

namespace litgrid {
namespace {

// A progressive file of more scans is refused: every scan walks the whole
// picture's coefficients, so scans bound the time; real files have a few
// dozen at most.
constexpr int kMaxScans = 100;
constexpr std::size_t kInputBytes = std::size_t{1} << 16;

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  std::string why;
};

void jpegFail(j_common_ptr cinfo) {
  JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
  if (e->why.empty()) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    e->why = oneLine(text);
  }
  std::longjmp(e->jump, 1);
}

// Warnings (level -1: data corrupt or cut short) end the decode; trace
// messages (0 and up) are ignored.
void jpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) jpegFail(cinfo);
}

void jpegProgress(j_common_ptr cinfo) {
  j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->is_decompressor && d->input_scan_number > kMaxScans) {
    JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
    e->why = "more than " + std::to_string(kMaxScans) + " scans";
    std::longjmp(e->jump, 1);
  }
}

// The file's bytes read forward through a buffer of kInputBytes.
class ForwardBytes {
 public:
  explicit ForwardBytes(const ByteSource& in) : in_(in), buffer_(kInputBytes) {}
  // The byte at offset at, or -1 past the end or on a read error.
  int at(std::uint64_t at) {
    if (at < from_ || at >= from_ + held_) {
      if (at >= in_.size()) return -1;
      held_ = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), in_.size() - at));
      from_ = at;
      if (!in_.readAt(at, buffer_.data(), held_)) {
        held_ = 0;
        return -1;
      }
    }
    return buffer_[static_cast<std::size_t>(at - from_)];
  }
  // The first 0xFF at or after at (the size when there is none).
  std::uint64_t nextFF(std::uint64_t at) {
    while (this->at(at) >= 0) {
      const unsigned char* p = buffer_.data() + (at - from_);
      const std::size_t left = held_ - static_cast<std::size_t>(at - from_);
      const void* ff = std::memchr(p, 0xFF, left);
      if (ff != nullptr) return at + static_cast<std::uint64_t>(static_cast<const unsigned char*>(ff) - p);
      at += left;
    }
    return in_.size();
  }

 private:
  const ByteSource& in_;
  std::vector<unsigned char> buffer_;
  std::uint64_t from_ = 0;
  std::size_t held_ = 0;
};

// How many scans the file holds, by a walk of its markers: each segment
// skipped by its length, and after a scan's header its entropy-coded data up
// to the next marker (0xFF followed by neither 0 nor a restart marker).
// Stops once past most; a file the walk cannot follow gives what it counted
// (the decode then tells what is wrong). Time: one read of the file, and
// none of the decoding, so that a file of endless scans is refused at once.
int countScans(const ByteSource& in, int most) {
  ForwardBytes bytes(in);
  std::uint64_t at = 2;  // past the start of image
  int scans = 0;
  while (scans <= most) {
    if (bytes.at(at) != 0xFF) return scans;
    int m = 0xFF;
    while (m == 0xFF) m = bytes.at(++at);  // fill bytes before the marker
    if (m < 0 || m == 0xD9) return scans;  // the end (of image, or of the file)
    ++at;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;  // markers without a length
    const int hi = bytes.at(at), lo = bytes.at(at + 1);
    if (hi < 0 || lo < 0) return scans;
    at += static_cast<std::uint64_t>(hi << 8 | lo);
    if (m != 0xDA) continue;
    ++scans;
    for (;;) {
      at = bytes.nextFF(at);
      const int next = bytes.at(at + 1);
      if (next < 0) return scans;
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        at += 2;
      } else if (next == 0xFF) {
        ++at;
      } else {
        break;  // a marker at at
      }
    }
  }
  return scans;
}

void handleErrors(jpeg_decompress_struct& cinfo, JpegError& err) {
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  err.mgr.emit_message = jpegMessage;
}

// The bytes a decompressor reads: pieces of the file (or of memory) one
// after another, each read in kInputBytes at most; on one thread the whole
// file, for a band a stream of its own (see bandStream). An aligned piece
// is read in parts that end where the file's parts end on one thread (at
// boundary + k kInputBytes): libjpeg-turbo decodes an MCU by one of two
// routes, chosen by the bytes left in its buffer, and on damaged data the
// two do not tell the same faults (the faster passes over a code that no
// table has).
struct Piece {
  std::uint64_t from = 0, size = 0;
  const unsigned char* bytes = nullptr;  // the piece's bytes when not the file's
  bool aligned = false;
};

struct JpegSource {
  jpeg_source_mgr mgr;
  const ByteSource* in = nullptr;
  Piece pieces[4];
  int count = 0, at = 0;
  std::uint64_t done = 0;  // bytes of pieces[at] given
  std::uint64_t boundary = 0;
  std::vector<unsigned char> buffer;
};

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo) {
  JpegSource* s = reinterpret_cast<JpegSource*>(cinfo->src);
  while (s->at < s->count && s->done == s->pieces[s->at].size) {
    ++s->at;
    s->done = 0;
  }
  JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
  if (s->at == s->count) {
    e->why = "JPEG data ends before its end marker";
    std::longjmp(e->jump, 1);
  }
  const Piece& p = s->pieces[s->at];
  std::uint64_t n = std::min<std::uint64_t>(s->buffer.size(), p.size - s->done);
  if (p.aligned) {
    const std::uint64_t pos = p.from + s->done, step = s->buffer.size();
    const std::uint64_t end = pos < s->boundary ? s->boundary : s->boundary + ((pos - s->boundary) / step + 1) * step;
    n = std::min(n, end - pos);
  }
  if (p.bytes != nullptr) {
    std::memcpy(s->buffer.data(), p.bytes + s->done, static_cast<std::size_t>(n));
  } else if (!s->in->readAt(p.from + s->done, s->buffer.data(), static_cast<std::size_t>(n))) {
    e->why = "cannot read the file";
    std::longjmp(e->jump, 1);
  }
  s->done += n;
  s->mgr.next_input_byte = s->buffer.data();
  s->mgr.bytes_in_buffer = static_cast<std::size_t>(n);
  return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long n) {
  JpegSource* s = reinterpret_cast<JpegSource*>(cinfo->src);
  if (n <= 0) return;
  std::uint64_t skip = static_cast<std::uint64_t>(n);
  if (skip <= s->mgr.bytes_in_buffer) {
    s->mgr.next_input_byte += skip;
    s->mgr.bytes_in_buffer -= skip;
    return;
  }
  skip -= s->mgr.bytes_in_buffer;
  s->mgr.bytes_in_buffer = 0;
  while (skip > 0 && s->at < s->count) {
    const std::uint64_t k = std::min(skip, s->pieces[s->at].size - s->done);
    s->done += k;
    skip -= k;
    if (s->done == s->pieces[s->at].size) {
      ++s->at;
      s->done = 0;
    }
  }
}

// Readies src to give the pieces to cinfo.
void readPieces(jpeg_decompress_struct& cinfo, JpegSource& src, const ByteSource& in, const Piece* pieces, int count,
                std::uint64_t boundary) {
  src.in = &in;
  std::copy_n(pieces, count, src.pieces);
  src.count = count;
  src.at = 0;
  src.done = 0;
  src.boundary = boundary;
  src.buffer.resize(kInputBytes);
  src.mgr.init_source = initSource;
  src.mgr.fill_input_buffer = fillInput;
  src.mgr.skip_input_data = skipInput;
  src.mgr.resync_to_restart = jpeg_resync_to_restart;
  src.mgr.term_source = termSource;
  src.mgr.next_input_byte = nullptr;
  src.mgr.bytes_in_buffer = 0;
  cinfo.src = &src.mgr;
}

// What a CMYK file's samples give: Adobe's files store them inverted.
void cmykToRgba(std::uint8_t* p, int width, bool inverted) {
  for (int i = 0; i < width; ++i, p += 4) {
    const unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    if (inverted) {
      p[0] = static_cast<std::uint8_t>(k * c / 255);
      p[1] = static_cast<std::uint8_t>(k * m / 255);
      p[2] = static_cast<std::uint8_t>(k * y / 255);
    } else {
      p[0] = static_cast<std::uint8_t>((255 - k) * (255 - c) / 255);
      p[1] = static_cast<std::uint8_t>((255 - k) * (255 - m) / 255);
      p[2] = static_cast<std::uint8_t>((255 - k) * (255 - y) / 255);
    }
    p[3] = 255;
  }
}

// What the decode gives: RGB, grey (repeated in red, green and blue when
// handed on) or CMYK (turned to RGBA).
struct Output {
  bool cmyk = false, gray = false;
  int components() const { return cmyk ? 4 : gray ? 1 : 3; }
};

// The output asked of a decompressor that has read its header: the same for
// the file on one thread and for its bands.
Output chooseOutput(jpeg_decompress_struct& cinfo) {
  Output o;
  o.cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  o.gray = cinfo.num_components == 1;
  cinfo.out_color_space = o.cmyk ? JCS_CMYK : o.gray ? JCS_GRAYSCALE : JCS_RGB;
  cinfo.buffered_image = FALSE;
  return o;
}

// Gives the rows of count decoded rows at px (row_bytes apart) to sink;
// grey is repeated through out.
// Where rows of row_bytes go in buffer (resized for them): 16 bytes past a
// 32-byte boundary. libjpeg-turbo writes rows that start on such a boundary
// with stores that pass the cache, and the lit rule would then read every
// pixel back from memory.
std::uint8_t* rowsOffTheBoundary(std::vector<std::uint8_t>& buffer, std::size_t bytes) {
  buffer.resize(bytes + 48);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(buffer.data());
  return buffer.data() + ((32 - at % 32) % 32 + 16);
}

Status giveRows(const std::uint8_t* px, std::size_t count, std::size_t row_bytes, std::size_t width, bool gray,
                std::vector<std::uint8_t>& out, PixelSink& sink) {
  for (std::size_t k = 0; k < count; ++k, px += row_bytes) {
    const std::uint8_t* row = px;
    if (gray) {
      for (std::size_t i = 0; i < width; ++i) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = px[i];
      row = out.data();
    }
    Status s = sink.row(row);
    if (!s) return s;
  }
  return Status();
}

// Where a baseline file's headers and scan lie, from its own markers (those
// libjpeg read too, and agree with it: see planBands).
struct Layout {
  std::uint64_t height_at = 0;  // the frame header's two bytes of height
  std::uint64_t scan_at = 0;    // the scan's first byte of entropy-coded data
  unsigned width = 0, height = 0, components = 0;
  unsigned restart = 0;  // MCUs a restart interval
  unsigned mcu_width = 8, mcu_height = 8;
  // Some component is sampled less often down than across: libjpeg's
  // upsampling of it reads the sample rows above and below a row group, so
  // a band decodes the MCU rows beside it too.
  bool context = false;
};

// Reads the markers up to the first scan: false unless the frame is
// baseline or extended sequential (8-bit, Huffman) and the scan holds every
// component.
bool readLayout(const ByteSource& in, Layout& l) {
  SourceReader r(in, std::size_t{1} << 12);
  int c = 0, d = 0;
  if (!r.next(c) || !r.next(d) || c != 0xFF || d != 0xD8) return false;
  auto word = [&](unsigned& v) {
    int hi = 0, lo = 0;
    if (!r.next(hi) || !r.next(lo)) return false;
    v = static_cast<unsigned>(hi << 8 | lo);
    return true;
  };
  unsigned h_max = 0, v_max = 0, h[4] = {}, v[4] = {};
  bool frame = false;
  for (;;) {
    if (!r.next(c) || c != 0xFF) return false;
    do {
      if (!r.next(c)) return false;
    } while (c == 0xFF);
    if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) continue;  // markers without a length
    unsigned length = 0;
    if (!word(length) || length < 2) return false;
    const std::uint64_t body = r.position();
    if (c == 0xC0 || c == 0xC1) {
      int precision = 0, n = 0;
      if (frame || !r.next(precision) || !word(l.height) || !word(l.width) || !r.next(n) || precision != 8 || n < 1 ||
          n > 4 || length != 8 + 3 * static_cast<unsigned>(n))
        return false;
      l.height_at = body + 1;
      l.components = static_cast<unsigned>(n);
      for (int k = 0; k < n; ++k) {
        int id = 0, factors = 0, table = 0;
        if (!r.next(id) || !r.next(factors) || !r.next(table)) return false;
        h[k] = static_cast<unsigned>(factors) >> 4;
        v[k] = static_cast<unsigned>(factors) & 15;
        if (h[k] < 1 || h[k] > 4 || v[k] < 1 || v[k] > 4) return false;
        h_max = std::max(h_max, h[k]);
        v_max = std::max(v_max, v[k]);
      }
      frame = true;
    } else if (c >= 0xC2 && c <= 0xCF && c != 0xC4 && c != 0xC8 && c != 0xCC) {
      return false;  // progressive, lossless, hierarchical or arithmetic-coded
    } else if (c == 0xDD) {
      if (length != 4 || !word(l.restart)) return false;
    } else if (c == 0xDA) {
      int n = 0;
      if (!frame || !r.next(n) || static_cast<unsigned>(n) != l.components) return false;
      l.scan_at = body + length - 2;
      break;
    } else if (c == 0xD8 || c == 0xD9) {
      return false;
    }
    r.seek(body + length - 2);
  }
  if (l.components == 1) {
    // A scan of one component has MCUs of one block, whatever its factors.
    if (h[0] != 1 || v[0] != 1) return false;
  } else {
    l.mcu_width = 8 * h_max;
    l.mcu_height = 8 * v_max;
    for (unsigned k = 0; k < l.components; ++k) l.context = l.context || v[k] < v_max;
  }
  return l.restart > 0 && l.width > 0 && l.height > 0;
}

// A file shared out in bands (see decodeBands).
struct Plan {
  Layout layout;
  Output output;
  bool adobe = false;
  std::uint64_t size = 0;      // the file's bytes
  std::uint64_t boundary = 0;  // where the file's first part after the headers ends on one thread
  std::uint64_t per_row = 0;   // MCUs a row
  std::uint64_t rows = 0;      // MCU rows
  std::uint64_t step = 0;      // MCU rows from one interval that starts a row to the next
  std::uint64_t band = 0;      // MCU rows a band, a multiple of step
  std::size_t bands = 0;
  unsigned readers = 0;
  std::uint64_t reader_bytes = 0;
  std::vector<std::uint64_t> starts;  // where the data of MCU rows 0, step, 2 step, ... begins
};

// Walks the scan's data as the decoder does, noting where the intervals
// that start rows begin: true when every restart marker comes in turn, as
// many as the intervals need, and then the end marker.
bool findIntervals(const ByteSource& in, Plan& p) {
  const std::uint64_t mcus = p.per_row * p.rows;
  const std::uint64_t intervals = (mcus + p.layout.restart - 1) / p.layout.restart;
  p.starts.assign(static_cast<std::size_t>((p.rows - 1) / p.step + 1), 0);
  p.starts[0] = p.layout.scan_at;
  SourceReader r(in, std::size_t{1} << 20);
  r.seek(p.layout.scan_at);
  std::uint64_t interval = 0;
  for (;;) {
    if (!r.find(0xFF)) return false;
    int c = 0;
    do {
      if (!r.next(c)) return false;
    } while (c == 0xFF);
    if (c == 0) continue;  // a data byte of 0xFF
    if (interval + 1 < intervals && c == static_cast<int>(0xD0 + interval % 8)) {
      ++interval;
      const std::uint64_t mcu = interval * p.layout.restart;
      if (mcu % p.per_row == 0) p.starts[static_cast<std::size_t>(mcu / p.per_row / p.step)] = r.position();
      continue;
    }
    return interval + 1 == intervals && c == 0xD9;
  }
}

// A reader's own memory besides its band: the decompressor's sample rows
// (about two MCU rows of every component), its input and a row.
std::uint64_t readerExtra(const Plan& p) {
  return 2 * p.per_row * p.layout.mcu_width * p.layout.mcu_height * p.layout.components + kInputBytes +
         std::uint64_t{p.layout.width} * static_cast<unsigned>(p.output.components());
}

// Bands are sized for this many readers at most.
constexpr std::uint64_t kBandReaders = 4;

// Whether in (whose header cinfo has read through src) is decoded in bands
// on threads, and how: bands of whole MCU rows, each starting with a
// restart interval, as many rows a band as let a reader for each thread fit
// in kBandBytes (and no more than a thread's share of the rows), on as many
// readers as bandReaders() allows. The scan's data is walked once for its
// markers first (anything out of place keeps the file on one thread, whose
// message is then the outcome).
bool planBands(const ByteSource& in, jpeg_decompress_struct& cinfo, const JpegSource& src, const Output& output,
               unsigned threads, Plan& p) {
  if (threads < 2 || cinfo.progressive_mode || cinfo.arith_code || jpeg_has_multiple_scans(&cinfo) ||
      cinfo.data_precision != 8 || cinfo.restart_interval == 0 || src.count != 1 || src.at != 0)
    return false;
  Layout& l = p.layout;
  if (!readLayout(in, l) || l.width != cinfo.image_width || l.height != cinfo.image_height ||
      l.components != static_cast<unsigned>(cinfo.num_components) || l.restart != cinfo.restart_interval ||
      cinfo.comps_in_scan != cinfo.num_components || src.done - src.mgr.bytes_in_buffer != l.scan_at)
    return false;
  p.output = output;
  p.adobe = cinfo.saw_Adobe_marker != 0;
  p.size = in.size();
  p.boundary = src.done;
  p.per_row = (l.width + l.mcu_width - 1) / l.mcu_width;
  p.rows = (l.height + l.mcu_height - 1) / l.mcu_height;
  p.step = l.restart / std::gcd(std::uint64_t{l.restart}, p.per_row);
  if (p.step >= p.rows) return false;
  const std::uint64_t row_bytes = std::uint64_t{l.width} * static_cast<unsigned>(output.components());
  const std::uint64_t mcu_row_bytes = row_bytes * l.mcu_height;
  const std::uint64_t extra = readerExtra(p);
  const std::uint64_t t = std::min<std::uint64_t>(threads, kMaxThreads - 1);
  // A band of the same size whatever the threads (their share of the cap at
  // kBandReaders readers): thinner bands on more threads would only decode
  // more of the intervals beside them.
  const std::uint64_t share = kBandBytes / std::min<std::uint64_t>(t, kBandReaders);
  std::uint64_t band = share > extra ? (share - extra) / mcu_row_bytes : 0;
  band = std::max(p.step, band / p.step * p.step);
  const std::uint64_t fair = ((p.rows + t - 1) / t + p.step - 1) / p.step * p.step;
  p.band = std::min(band, fair);
  p.bands = static_cast<std::size_t>((p.rows + p.band - 1) / p.band);
  p.reader_bytes = p.band * mcu_row_bytes + extra;
  p.readers = bandReaders(threads, p.bands, p.reader_bytes);
  // A band decodes the MCU row below it too, and with context the interval
  // above: more readers must make up for them.
  const std::uint64_t beside = l.context ? p.step + 1 : 1;
  if (p.readers < 2 || p.readers * p.band <= p.band + beside) return false;
  try {
    return findIntervals(in, p);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// One decoding thread's own: a decompressor, its stream and the band it
// decodes into; rows the rows of the band decoded before any failure.
struct BandReader {
  jpeg_decompress_struct cinfo;
  JpegError err;
  JpegSource src;
  bool created = false, ready = false;  // made, and made whole with its restart method
  jpeg_marker_parser_method read_restart = nullptr;  // libjpeg's own
  std::vector<std::uint8_t> pixels, scratch;
  std::uint8_t* first = nullptr;  // the band's first row in pixels
  std::size_t rows = 0;
  Status failure;
  // The restart markers read, and the bytes skipped before the watch-th of
  // them that libjpeg had not yet told (watched: read).
  std::uint64_t restarts = 0, watch = 0;
  unsigned carried = 0;
  bool watched = false;
  BandReader() = default;
  BandReader(const BandReader&) = delete;
  BandReader& operator=(const BandReader&) = delete;
  ~BandReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// libjpeg counts bytes it skips before a marker and tells them when it next
// looks for one; when the decoder had already met the marker, the count
// goes on into the next interval. A band starts with none: the band before
// notes the count where the next band's data begins.
boolean bandRestart(j_decompress_ptr cinfo) {
  BandReader* r = static_cast<BandReader*>(cinfo->client_data);
  if (!r->read_restart(cinfo)) return FALSE;
  if (++r->restarts == r->watch) {
    r->carried = cinfo->marker->discarded_bytes;
    r->watched = true;
  }
  return TRUE;
}

// What band i's decompressor reads and gives.
struct BandStream {
  Piece pieces[4];
  unsigned char height[2] = {};
  int restart = 0;          // the number of the first restart marker it meets
  std::uint64_t watch = 0;  // the restart marker before the next band's data (0: none)
  unsigned drop = 0;        // rows decoded above the band and dropped
  std::size_t rows = 0;     // the band's rows
  bool last = false;
};

// Band i (MCU rows [a, b)) as a picture of its own: the file's headers with
// the frame's height changed, then the entropy-coded data from the band's
// first interval on, read where it lies in the file. The band's picture
// ends one MCU row below b (the last band: at the picture's end), so that
// its decoder reads the restart marker there as the decode of the whole
// file does; with context it starts step MCU rows above a (the interval
// before), those rows decoded for their samples and dropped, so that the
// band's upsampled rows are those of the whole picture.
void bandStream(const Plan& p, std::size_t i, BandStream& s) {
  const Layout& l = p.layout;
  const std::uint64_t a = i * p.band, b = std::min(a + p.band, p.rows);
  s.last = b == p.rows;
  const std::uint64_t top = l.context && a > 0 ? a - p.step : a;
  const std::uint64_t bottom = s.last ? b : b + 1;  // MCU rows of the band's picture: [top, bottom)
  const std::uint64_t height = std::min<std::uint64_t>(l.height, bottom * l.mcu_height) - top * l.mcu_height;
  s.height[0] = static_cast<unsigned char>(height >> 8);
  s.height[1] = static_cast<unsigned char>(height);
  const std::uint64_t from = p.starts[static_cast<std::size_t>(top / p.step)];
  const std::uint64_t first = top * p.per_row / l.restart;  // the band's first interval
  s.pieces[0] = Piece{0, l.height_at, nullptr, false};
  s.pieces[1] = Piece{0, 2, s.height, false};
  s.pieces[2] = Piece{l.height_at + 2, l.scan_at - l.height_at - 2, nullptr, false};
  s.pieces[3] = Piece{from, p.size - from, nullptr, true};
  s.restart = static_cast<int>(first % 8);
  s.watch = 0;
  if (!s.last) {
    const std::uint64_t next = l.context ? b - p.step : b;  // where the next band's data begins
    s.watch = next * p.per_row / l.restart - first;
  }
  s.drop = static_cast<unsigned>((a - top) * l.mcu_height);
  s.rows = static_cast<std::size_t>(std::min<std::uint64_t>(l.height, b * l.mcu_height) - a * l.mcu_height);
}

// Decodes band i into r: r.rows rows, and r.failure when it fails (the
// decoder's message, as the decode on one thread gives it).
void decodeBand(const ByteSource& in, const Plan& p, std::size_t i, BandReader& r) {
  BandStream s;
  bandStream(p, i, s);
  const std::size_t row_bytes = static_cast<std::size_t>(p.layout.width) * p.output.components();
  r.rows = 0;
  r.failure = Status();
  r.err.why.clear();
  r.restarts = 0;
  r.watch = s.watch;
  r.carried = 0;
  r.watched = s.watch == 0;
  if (setjmp(r.err.jump) != 0) {
    if (r.ready) jpeg_abort_decompress(&r.cinfo);
    r.failure = Status::failure("cannot decode: " + r.err.why);
    return;
  }
  if (!r.ready) {
    if (r.created) jpeg_destroy_decompress(&r.cinfo);  // made in part before
    handleErrors(r.cinfo, r.err);
    r.created = true;
    jpeg_create_decompress(&r.cinfo);
    r.cinfo.client_data = &r;
    r.read_restart = r.cinfo.marker->read_restart_marker;
    r.cinfo.marker->read_restart_marker = bandRestart;
    r.ready = true;
  }
  readPieces(r.cinfo, r.src, in, s.pieces, 4, p.boundary);
  jpeg_read_header(&r.cinfo, TRUE);
  chooseOutput(r.cinfo);
  r.cinfo.marker->next_restart_num = s.restart;
  jpeg_start_decompress(&r.cinfo);
  while (r.cinfo.output_scanline < s.drop) {
    JSAMPROW rows[1] = {r.scratch.data()};
    if (jpeg_read_scanlines(&r.cinfo, rows, 1) != 1) break;
  }
  while (r.rows < s.rows) {
    JSAMPROW rows[1] = {r.first + r.rows * row_bytes};
    if (jpeg_read_scanlines(&r.cinfo, rows, 1) != 1) {
      jpeg_abort_decompress(&r.cinfo);
      r.failure = Status::failure("cannot decode: JPEG data ends early");
      return;
    }
    if (p.output.cmyk) cmykToRgba(rows[0], static_cast<int>(p.layout.width), p.adobe);
    ++r.rows;
  }
  if (s.last) {
    jpeg_finish_decompress(&r.cinfo);
    return;
  }
  // The first row below the band: its MCU row decoded, the restart marker
  // before it read.
  JSAMPROW rows[1] = {r.scratch.data()};
  jpeg_read_scanlines(&r.cinfo, rows, 1);
  jpeg_abort_decompress(&r.cinfo);
}

// The bands decoded `readers` at a time, each by a decompressor of its own
// reading the rows one by one as on one thread, and given to sink in order:
// a band that fails gives the rows it decoded, then its message, which is
// that of one thread (the lowest band's that failed: each band decodes the
// data from its first interval on as the decode of the whole file does,
// from the same state). When a band ends with bytes skipped that libjpeg
// has not yet told, the band after it started otherwise than the whole
// file's decode would: *rest then tells that the decode must go on, on one
// thread, after the rows given (*given).
Status decodeBands(const ByteSource& in, const Plan& p, PixelSink& sink, bool& rest, std::size_t& given) {
  const std::size_t row_bytes = static_cast<std::size_t>(p.layout.width) * p.output.components();
  std::vector<std::unique_ptr<BandReader>> slots;
  std::vector<std::uint8_t> out;
  rest = false;
  given = 0;
  try {
    for (unsigned k = 0; k < p.readers; ++k) {
      slots.emplace_back(new BandReader);
      slots.back()->first =
          rowsOffTheBoundary(slots.back()->pixels, static_cast<std::size_t>(p.band * p.layout.mcu_height) * row_bytes);
      slots.back()->scratch.resize(row_bytes);
    }
    if (p.output.gray) out.resize(std::size_t{3} * p.layout.width);
  } catch (const std::bad_alloc&) {
    return Status::failure("out of memory");
  }
  const Status s = decodeBandsInOrder(
      p.bands, p.readers,
      [&](std::size_t i, std::size_t slot) {
        decodeBand(in, p, i, *slots[slot]);
        return Status();
      },
      [&](std::size_t, std::size_t slot) {
        const BandReader& r = *slots[slot];
        Status s = giveRows(r.first, r.rows, row_bytes, p.layout.width, p.output.gray, out, sink);
        given += r.rows;
        if (!s || !r.failure) return s ? r.failure : s;
        if (!r.watched || r.carried != 0) {
          rest = true;
          return Status::failure("on one thread");
        }
        return Status();
      });
  return rest ? Status() : s;
}

Status decodeScanlines(jpeg_decompress_struct& cinfo, const ByteSource& in, unsigned threads, PixelSink& sink,
                       std::vector<std::uint8_t>& row, std::vector<std::uint8_t>& out, Status& sunk) {
  jpeg_read_header(&cinfo, TRUE);
  // Scans beyond the cap are refused before any is decoded.
  if (jpeg_has_multiple_scans(&cinfo) && countScans(in, kMaxScans) > kMaxScans)
    return Status::failure("cannot decode: more than " + std::to_string(kMaxScans) + " scans");
  const Output output = chooseOutput(cinfo);
  PictureShape shape;
  shape.format = "jpeg";
  shape.width = static_cast<int>(cinfo.image_width);
  shape.height = static_cast<int>(cinfo.image_height);
  shape.channels = output.cmyk ? 4 : 3;
  shape.whole = jpeg_has_multiple_scans(&cinfo) != 0;
  sunk = sink.start(shape);
  if (!sunk) return sunk;
  // Rows the bands gave, when the decode goes on on one thread after them.
  std::size_t given = 0;
  if (threads > 1) {
    Plan plan;
    if (planBands(in, cinfo, *reinterpret_cast<const JpegSource*>(cinfo.src), output, threads, plan)) {
      bool rest = false;
      sunk = decodeBands(in, plan, sink, rest, given);
      if (!rest) return sunk;
    }
  }
  jpeg_start_decompress(&cinfo);
  const std::size_t w = cinfo.output_width;
  const std::size_t row_bytes = w * static_cast<std::size_t>(cinfo.output_components);
  std::uint8_t* const at = rowsOffTheBoundary(row, row_bytes);
  if (output.gray) out.resize(w * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {at};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) return Status::failure("cannot decode: JPEG data ends early");
    if (given > 0) {
      --given;
      continue;
    }
    if (output.cmyk) cmykToRgba(at, static_cast<int>(w), cinfo.saw_Adobe_marker != 0);
    sunk = giveRows(at, 1, row_bytes, w, output.gray, out, sink);
    if (!sunk) return sunk;
  }
  jpeg_finish_decompress(&cinfo);
  return Status();
}

// The file's decompressor: the whole file as one piece, scans capped.
struct FileDecoder {
  jpeg_decompress_struct cinfo;
  JpegError err;
  JpegSource src;
  jpeg_progress_mgr progress;
};

}  // namespace

Status decodeJpeg(const ByteSource& in, PixelSink& sink, unsigned threads) {
  FileDecoder d;
  std::vector<std::uint8_t> row, out;
  Status sunk, result;
  handleErrors(d.cinfo, d.err);
  if (setjmp(d.err.jump) == 0) {
    jpeg_create_decompress(&d.cinfo);
    const Piece whole{0, in.size(), nullptr, false};
    readPieces(d.cinfo, d.src, in, &whole, 1, 0);
    d.progress.progress_monitor = jpegProgress;
    d.cinfo.progress = &d.progress;
    result = decodeScanlines(d.cinfo, in, threads, sink, row, out, sunk);
  } else {
    result = Status::failure("cannot decode: " + d.err.why);
  }
  jpeg_destroy_decompress(&d.cinfo);
  return result;
}

JpegBands planJpegBands(const ByteSource& in, unsigned threads) {
  FileDecoder d;
  JpegBands bands;
  Plan plan;
  handleErrors(d.cinfo, d.err);
  if (setjmp(d.err.jump) == 0) {
    jpeg_create_decompress(&d.cinfo);
    const Piece whole{0, in.size(), nullptr, false};
    readPieces(d.cinfo, d.src, in, &whole, 1, 0);
    jpeg_read_header(&d.cinfo, TRUE);
    const Output output = chooseOutput(d.cinfo);
    if (planBands(in, d.cinfo, d.src, output, threads, plan)) {
      bands.bands = plan.bands;
      bands.readers = plan.readers;
      bands.band_rows = static_cast<int>(plan.band * plan.layout.mcu_height);
      bands.reader_bytes = plan.reader_bytes;
    }
  }
  jpeg_destroy_decompress(&d.cinfo);
  return bands;
}

}  // namespace litgrid
