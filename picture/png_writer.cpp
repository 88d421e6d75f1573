/*
 * Encodes RGB rows with libpng and sends the bytes to a callback, an AtomicFile or a ByteSink. The
 * start() forms all end in begin(), which writes the header; row() must then be called once for
 * each row of the height before finish() will end the file. libpng reports errors through
 * writeError, which jumps back into the method that was running, and that method marks the writer
 * failed and returns the words kept in why. writePng goes through the whole order for a picture in
 * memory.
 */
#include "picture/png_writer.h"

#include <png.h>
#include <zlib.h>

#include <climits>
#include <csetjmp>
#include <string>

namespace litgrid {

struct PngRows::State {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngWrite write = nullptr;
  void* context = nullptr;
  AtomicFile* out = nullptr;  // when writing to one: its words for a refused write
  ByteSink* sink = nullptr;   // the same
  std::jmp_buf jump;
  std::string why;
  int rows_left = 0;
  bool failed = false;
  ~State() {
    // Frees info as well, and accepts one still null when begin() stopped halfway.
    if (png != nullptr) png_destroy_write_struct(&png, &info);
  }
};

namespace {

void writeError(png_structp png, png_const_charp message) {
  PngRows::State* s = static_cast<PngRows::State*>(png_get_error_ptr(png));
  // writeData stores the destination's own words before it calls png_error, and they are kept over
  // libpng's message. libpng does not allow this handler to return, hence the jump; why lives in
  // the State, so the text outlasts it.
  if (s->why.empty()) s->why = message;
  std::longjmp(s->jump, 1);
}
void writeWarning(png_structp, png_const_charp) {}

void writeData(png_structp png, png_bytep data, png_size_t n) {
  PngRows::State* s = static_cast<PngRows::State*>(png_get_io_ptr(png));
  if (!s->write(s->context, reinterpret_cast<const char*>(data), n)) {
    if (s->out != nullptr && !s->out->error().empty()) {
      s->why = s->out->error();
    } else if (s->sink != nullptr && !s->sink->error().empty()) {
      s->why = s->sink->error();
    } else {
      s->why = "the PNG could not be written";
    }
    png_error(png, s->why.c_str());
  }
}
// Given although empty, because without one libpng falls back on a flush that takes the io pointer
// for a C FILE.
void flushData(png_structp) {}

bool toAtomicFile(void* out, const char* data, std::size_t n) { return static_cast<AtomicFile*>(out)->write(data, n); }
bool toByteSink(void* out, const char* data, std::size_t n) { return static_cast<ByteSink*>(out)->write(data, n); }

}  // namespace

PngRows::PngRows() = default;
PngRows::~PngRows() = default;

Status PngRows::start(AtomicFile& out, int width, int height) {
  // out goes in twice: untyped for the writes, typed for its error words.
  return begin(toAtomicFile, &out, width, height, &out, nullptr);
}

Status PngRows::start(ByteSink& out, int width, int height) {
  return begin(toByteSink, &out, width, height, nullptr, &out);
}

Status PngRows::start(PngWrite write, void* context, int width, int height) {
  return begin(write, context, width, height, nullptr, nullptr);
}

Status PngRows::begin(PngWrite write, void* context, int width, int height, AtomicFile* file, ByteSink* sink) {
  if (width < 1 || height < 1) {
    return Status::failure("cannot write a PNG of " + std::to_string(width) + " x " + std::to_string(height) +
                           " pixels");
  }
  state_.reset(new State);
  State& s = *state_;
  s.write = write;
  s.context = context;
  s.out = file;
  s.sink = sink;
  s.rows_left = height;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, writeError, writeWarning);
  if (s.png == nullptr) return Status::failure("out of memory");
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) return Status::failure("out of memory");
  // A jump is valid only while the function that called setjmp is still running, so begin(), row()
  // and finish() each set it again before they call libpng's writing functions.
  if (setjmp(s.jump) != 0) {
    s.failed = true;
    return Status::failure(s.why);
  }
  png_set_write_fn(s.png, &s, writeData, flushData);
  // libpng's default limit is a million pixels each way; this raises it to the format's own 2^31 -
  // 1.
  png_set_user_limits(s.png, 0x7fffffff, 0x7fffffff);
  png_set_compression_level(s.png, Z_BEST_SPEED);
  png_set_filter(s.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(s.png, s.info);
  return Status();
}

Status PngRows::row(const std::uint8_t* rgb) {
  if (!state_ || state_->failed || state_->rows_left <= 0) return Status::failure("the PNG takes no more rows");
  State& s = *state_;
  if (setjmp(s.jump) != 0) {
    s.failed = true;
    return Status::failure(s.why);
  }
  png_write_row(s.png, const_cast<png_bytep>(rgb));
  --s.rows_left;
  return Status();
}

Status PngRows::finish() {
  if (!state_ || state_->failed || state_->rows_left != 0) return Status::failure("the PNG is not complete");
  State& s = *state_;
  if (setjmp(s.jump) != 0) {
    s.failed = true;
    return Status::failure(s.why);
  }
  png_write_end(s.png, nullptr);
  return Status();
}

namespace {

template <typename Start>
Status writeWhole(Start start, int width, int height, const std::uint8_t* rgb, std::size_t stride) {
  // Widening before the multiplication keeps width * 3 from overflowing an int. A width of 100
  // needs a stride of 300 or more; with a larger one the bytes after each row's pixels are
  // skipped.
  if (width < 1 || height < 1 || stride < static_cast<std::size_t>(width) * 3 || stride > INT_MAX) {
    return Status::failure("cannot write a PNG of " + std::to_string(width) + " x " + std::to_string(height) +
                           " pixels with rows " + std::to_string(stride) + " bytes apart");
  }
  PngRows png;
  Status s = start(png);
  for (int y = 0; s && y < height; ++y) s = png.row(rgb + static_cast<std::size_t>(y) * stride);
  if (s) s = png.finish();
  return s;
}

}  // namespace

Status writePng(AtomicFile& out, int width, int height, const std::uint8_t* rgb, std::size_t stride) {
  return writeWhole([&](PngRows& png) { return png.start(out, width, height); }, width, height, rgb, stride);
}

Status writePng(PngWrite write, void* context, int width, int height, const std::uint8_t* rgb,
                std::size_t stride) {
  return writeWhole([&](PngRows& png) { return png.start(write, context, width, height); }, width, height, rgb,
                    stride);
}

}  // namespace litgrid
