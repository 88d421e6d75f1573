/*
 * Renders labelled blocks to PNG and offers that both as plain functions and as a sink of the
 * labelling. draw() holds the common path: open the overlay, colour the records, ask a callback
 * for the output, render, finish the PNG. The writing functions differ in that callback and in how
 * they complete the output afterwards. The sink gathers cell ids and records while the labelling
 * runs, and write() draws from them once end() has stored the summary.
 */
#include "sinks/block_picture_file.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "common/atomic_file.h"
#include "common/output_names.h"
#include "picture/pixel_rows.h"
#include "picture/png_writer.h"
#include "sinks/block_colours.h"

namespace litgrid {

namespace {

// Where the PNG goes, opened once the overlay's picture and the colours are
// ready; nullptr with the failure otherwise.
using OpenOut = std::function<Status(ByteSink*& out)>;

// A failure in the overlay or the colours returns before open() is called, so no output has been
// created by then.
Status draw(const PictureFile& file, const std::uint32_t* labels, std::int64_t width, std::int64_t height,
            BlockStats* blocks, std::size_t count, PictureFailure& failure, const OpenOut& open) {
  failure = PictureFailure();
  // A copy, because the source set below refers to locals of this call.
  PictureOptions options = file.options;
  PixelRows source;
  const bool overlay = !file.overlay.empty();
  if (overlay) {
    // Only the rows and columns the picture shows: those of the multiples
    // of its scale.
    const PictureSize size = pictureSize(width, height, std::max<std::int64_t>(0, options.max_side));
    // The step must equal the scale the rendering works out, as it asks for those rows only. A
    // 40000 x 10000 grid with max_side 0 gives ceil(40000 / 16384) = 3: rows 0, 3, 6 and so on.
    Status s = source.open(file.overlay, std::max<std::int64_t>(1, size.scale), file.threads);
    if (s && (source.width() != width || source.height() != height))
      s = Status::failure("the picture changed while it was read");
    if (!s) {
      failure.overlay = true;
      return s;
    }
    options.source = [&](std::int64_t y, const std::uint8_t*& row, int& channels) {
      channels = source.channels();
      Status given = source.row(y, row);
      // Flagged here because the rendering passes this Status on unchanged, mixed with those of
      // the output.
      if (!given) failure.overlay = true;
      return given;
    };
  }
  Status s = colourBlocks(labels, width, height, blocks, count);
  if (!s) return s;
  ByteSink* out = nullptr;
  s = open(out);
  if (!s) return s;
  PngRows png;
  s = renderBlockPicture(
      labels, width, height, blocks, count, options,
      [&](const PictureSize& size) {
        if (size.width != 0 && size.height != 0)
          return png.start(*out, static_cast<int>(size.width), static_cast<int>(size.height));
        // An empty grid: one unlit pixel, since a PNG has at least one.
        const std::uint8_t unlit[3] = {kUnlitColour.r, kUnlitColour.g, kUnlitColour.b};
        // The rendering hands over no row for an empty grid, so the one pixel is written here.
        Status started = png.start(*out, 1, 1);
        return started ? png.row(unlit) : started;
      },
      [&](const std::uint8_t* rgb) { return png.row(rgb); });
  if (s && overlay) {
    s = source.close();
    if (!s) {
      failure.overlay = true;
      return s;
    }
  }
  if (s) s = png.finish();
  return s;
}

}  // namespace

Status writeBlockPicture(ByteSink& out, const PictureFile& file, const std::uint32_t* labels, std::int64_t width,
                         std::int64_t height, BlockStats* blocks, std::size_t count, PictureFailure* failure) {
  PictureFailure none;
  return draw(file, labels, width, height, blocks, count, failure != nullptr ? *failure : none,
              [&](ByteSink*& to) {
                to = &out;
                return Status();
              });
}

Status writeBlockPictureFile(const PictureFile& file, const std::uint32_t* labels, std::int64_t width,
                             std::int64_t height, BlockStats* blocks, std::size_t count, PictureFailure* failure) {
  PictureFailure none;
  PictureFailure& f = failure != nullptr ? *failure : none;
  if (isStandardOutput(file.path)) {
    FdSink so(1);
    Status s = draw(file, labels, width, height, blocks, count, f, [&](ByteSink*& to) {
      to = &so;
      return Status();
    });
    // The decoder's words go back without the output's prefix.
    if (f.overlay) return s;
    if (s && !so.flush()) s = Status::failure(so.error());
    // The sink's own error, when it has one, replaces the message that came up through the
    // drawing.
    if (!s && !so.error().empty()) s = Status::failure(so.error());
    if (!s) return Status::failure("cannot write standard output: " + s.message());
    return s;
  }
  // Both outlive the callback, since draw() goes on writing through the sink. The sink refers to
  // the file, so it is declared second and destroyed first.
  std::unique_ptr<AtomicFile> file_out;
  std::unique_ptr<AtomicFileSink> sink;
  Status s = draw(file, labels, width, height, blocks, count, f, [&](ByteSink*& to) {
    file_out = std::make_unique<AtomicFile>(file.path);
    if (!file_out->open()) return Status::failure(file_out->error());
    sink = std::make_unique<AtomicFileSink>(*file_out);
    to = sink.get();
    return Status();
  });
  // Past this point the callback has run and file_out is set; on a failure it may still be null.
  if (!s) return s;
  if (!file_out->commit()) return Status::failure(file_out->error());
  return Status();
}

// ---- The sink

BlockPictureSink::BlockPictureSink(PictureFile file, bool write_at_end)
    : file_(std::move(file)), at_end_(write_at_end) {
  // The order counts: FanOut::adoptBlocks() offers the storage to the last sink that takes every
  // record. With list_ last, the vector can be swapped in instead of copied.
  both_.add(map_);
  both_.add(list_);
}

SinkWants BlockPictureSink::wants() const { return both_.wants(); }

Status BlockPictureSink::begin(std::size_t width, std::int64_t height) { return both_.begin(width, height); }

Status BlockPictureSink::blocks(const RecordRun* records, std::size_t count, ThreadPool& pool) {
  return both_.blocks(records, count, pool);
}

// The caller's vector may come back empty, its storage now held by list_.
Status BlockPictureSink::adoptBlocks(std::vector<BlockStats>& records, ThreadPool& pool) {
  return both_.adoptBlocks(records, pool);
}

Status BlockPictureSink::runs(std::size_t y, const LabeledRun* runs, std::size_t count, bool same_as_above) {
  return both_.runs(y, runs, count, same_as_above);
}

Status BlockPictureSink::end(const LabelSummary& summary) {
  Status s = both_.end(summary);
  if (s && at_end_) s = write();
  return s;
}

Status BlockPictureSink::write() {
  // Filled by RecordList::end(), so the size is known only after end().
  const LabelSummary& sum = list_.summary;
  return writeBlockPictureFile(file_, map_.ids(), static_cast<std::int64_t>(sum.width), sum.height,
                               list_.records.data(), list_.records.size(), &failure_);
}

}  // namespace litgrid
