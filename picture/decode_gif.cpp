// GIF through giflib: the first frame on the logical screen; the rest of the
// file is walked to its trailer, unexpanded, so that a file cut short
// anywhere is refused.
#include <gif_lib.h>

#include <algorithm>
#include <vector>

#include "picture/decoder.h"

namespace litgrid {
namespace {

// The read position giflib has no place for; it travels through the library as UserData.
struct GifInput {
  const ByteSource* in;
  std::uint64_t pos = 0;
};

// giflib's read callback. Near the end it gives what is left: at 90 of 100 bytes, a request for 16
// gets 10. giflib takes a short count as a read error, so a cut file fails there.
int gifRead(GifFileType* gif, GifByteType* out, int n) {
  GifInput* f = static_cast<GifInput*>(gif->UserData);
  if (n <= 0 || f->pos >= f->in->size()) return 0;
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), f->in->size() - f->pos));
  if (!f->in->readAt(f->pos, out, k)) return 0;
  f->pos += k;
  return static_cast<int>(k);
}

Status gifFailure(int error) {
  // GifErrorString gives null for a code it does not know, hence the fallback text.
  const char* text = GifErrorString(error);
  return Status::failure(std::string("cannot decode: ") + (text != nullptr ? oneLine(text) : "GIF data is damaged"));
}

// The first image's place and colours. transparent is -1 when there is none, which no index
// equals; colours belongs to giflib and is not freed here.
struct Frame {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  int transparent = -1;
  const ColorMapObject* colours = nullptr;
};

// The frame's row `line` as screen pixels from x = left, cut to the screen.
void framePixels(const Frame& f, const std::vector<GifPixelType>& line, int screen_width, std::uint8_t* out) {
  // A frame 10 wide at left 95 on a screen of 100 gives 5 pixels; one that starts past the edge
  // gives n below 1 and writes nothing.
  const int n = std::min(f.width, screen_width - f.left);
  for (int i = 0; i < n; ++i) {
    const int index = line[static_cast<std::size_t>(i)];
    std::uint8_t* p = out + 4 * static_cast<std::size_t>(i);
    // An index beyond the colour table is treated as transparent, so Colors is never read out of
    // range.
    if (index == f.transparent || f.colours == nullptr || index >= f.colours->ColorCount) {
      p[0] = p[1] = p[2] = p[3] = 0;
    } else {
      const GifColorType& c = f.colours->Colors[index];
      p[0] = c.Red;
      p[1] = c.Green;
      p[2] = c.Blue;
      p[3] = 255;
    }
  }
}

// Walks the records in file order and draws the first image. A later failure still fails the
// decode, even though the rows have already been given to the sink.
Status decodeFrames(GifFileType* gif, PixelSink& sink) {
  int error = 0;
  const int sw = gif->SWidth, sh = gif->SHeight;
  if (sw <= 0 || sh <= 0) return Status::failure("cannot decode: the logical screen is empty");
  Frame frame;
  bool drawn = false;
  std::vector<GifPixelType> line;
  std::vector<std::uint8_t> row(4 * static_cast<std::size_t>(sw), 0);
  const std::vector<std::uint8_t> empty(4 * static_cast<std::size_t>(sw), 0);
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return gifFailure(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return gifFailure(gif->Error);
      // ext[0] is the block's length, so at least 4 is needed before ext[4], the transparent
      // index, may be read. Bit 0 of the flags tells whether that index counts. Once a frame is
      // drawn, later blocks no longer matter.
      if (!drawn && code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        frame.transparent = (ext[1] & 1) != 0 ? ext[4] : -1;
      }
      // An extension's remaining blocks must be read up to the null that ends them, or the next
      // record would be looked for inside its data.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return gifFailure(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return gifFailure(gif->Error);
    if (drawn) {
      // Later frames: their codes are stepped over.
      int code_size = 0;
      GifByteType* block = nullptr;
      if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) return gifFailure(gif->Error);
      while (block != nullptr) {
        if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return gifFailure(gif->Error);
      }
      continue;
    }
    frame.left = gif->Image.Left;
    frame.top = gif->Image.Top;
    frame.width = gif->Image.Width;
    frame.height = gif->Image.Height;
    frame.interlaced = gif->Image.Interlace;
    // The image's own colour table goes before the screen's; with neither, framePixels leaves
    // everything transparent.
    frame.colours = gif->Image.ColorMap != nullptr ? gif->Image.ColorMap : gif->SColorMap;
    if (frame.width <= 0 || frame.height <= 0) return Status::failure("cannot decode: a frame of no pixels");
    PictureShape shape;
    shape.format = "gif";
    shape.width = sw;
    shape.height = sh;
    shape.channels = 4;
    // Interlaced lines arrive out of order and go through put; others go through row, which needs
    // every screen row in turn.
    shape.in_order = !frame.interlaced;
    Status s = sink.start(shape);
    if (!s) return s;
    line.assign(static_cast<std::size_t>(frame.width), 0);
    const bool inside = frame.left < sw;
    auto frameRow = [&](int k) {  // the screen row of the frame's k-th stored line
      if (!frame.interlaced) return frame.top + k;
      // Four passes: every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
      // With height 10 they hold 2, 1, 2 and 5 lines, so k = 3 passes over the first two and lands
      // on row 2 of the frame.
      static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        const int in_pass = (frame.height - kStart[pass] + kStep[pass] - 1) / kStep[pass];
        if (k < in_pass) return frame.top + kStart[pass] + k * kStep[pass];
        k -= std::max(0, in_pass);
      }
      return sh;
    };
    int y = 0;  // in order: the next screen row to give
    for (int k = 0; k < frame.height; ++k) {
      // Every line is decoded, even one that falls off the screen, because the compressed data can
      // only be followed in sequence.
      if (DGifGetLine(gif, line.data(), frame.width) == GIF_ERROR) return gifFailure(gif->Error);
      const int sy = frameRow(k);
      if (sy >= sh || !inside) continue;
      if (frame.interlaced) {
        framePixels(frame, line, sw, row.data());
        s = sink.put(sy, frame.left, 1, std::min(frame.width, sw - frame.left), row.data());
        if (!s) return s;
        continue;
      }
      // Blank rows above the frame: with top = 3, three are given before its first line.
      for (; y < sy; ++y) {
        s = sink.row(empty.data());
        if (!s) return s;
      }
      std::fill(row.begin(), row.end(), 0);
      framePixels(frame, line, sw, row.data() + 4 * static_cast<std::size_t>(frame.left));
      s = sink.row(row.data());
      if (!s) return s;
      ++y;
    }
    // Blank rows below the frame, or the whole screen when the frame lies outside it, so that the
    // sink gets exactly sh rows.
    if (!frame.interlaced) {
      for (; y < sh; ++y) {
        s = sink.row(empty.data());
        if (!s) return s;
      }
    }
    drawn = true;
  }
  (void)error;
  if (!drawn) return Status::failure("cannot decode: GIF data holds no frame");
  return Status();
}

}  // namespace

Status decodeGif(const ByteSource& in, PixelSink& sink) {
  GifInput input;
  input.in = &in;
  int error = 0;
  // Opening already reads the header through gifRead, so input must be set before, and must live
  // until the close.
  GifFileType* gif = DGifOpen(&input, gifRead, &error);
  if (gif == nullptr) return gifFailure(error);
  Status result = decodeFrames(gif, sink);
  // Closed whether or not the decode succeeded, and only after result is made, since decodeFrames
  // takes its error codes from gif.
  DGifCloseFile(gif, &error);
  return result;
}

}  // namespace litgrid
