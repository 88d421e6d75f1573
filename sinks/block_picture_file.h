// block_picture_file.h - the picture of the blocks written as PNG, drawn
// over the picture the grid came from when asked, and as a sink of the
// labelling (core/label.h). A library of its own (litgrid_picture_sinks),
// built with the picture reader, whose PNG writer and decoders it needs;
// the rendering is block_picture.h's.
//
// Contract:
//  - writeBlockPicture() colours the blocks (colourBlocks, block_colours.h:
//    their records' r, g, b are set) and writes their picture
//    (renderBlockPicture, options as PictureOptions) as PNG to out, row by
//    row (picture/png_writer.h): memory is a row of pixels and the marks of
//    the blocks. An empty grid gives one unlit pixel, since a PNG has one
//    at least.
//  - With overlay (the path of the picture the grid came from), the blocks
//    are drawn over that picture, read a second time beside the rendering
//    (picture/pixel_rows.h): only the rows and columns the picture of the
//    blocks shows are kept, a few rows at a time (out of order pictures:
//    their kept pixels until decoded). Its size must be the grid's, else
//    "the picture changed while it was read"; its decode runs to its end
//    before the PNG ends, so a picture damaged since the first read fails.
//    No bound on its size but those of picture.h for whole pictures.
//  - writeBlockPictureFile() writes it to path through the shared writer
//    (common/atomic_file.h), the file appearing only when whole, or to
//    standard output for "-", whose failures read "cannot write standard
//    output: ...".
//  - A failure is a Status; failure->overlay tells that it came from the
//    overlay's picture (its messages then are the decoder's words, for the
//    caller to put after the picture's name), else from the output or the
//    drawing.
//  - BlockPictureSink keeps the id of every cell (LabelMap: 4 bytes a cell)
//    and every record (RecordList), and writes the picture of them with
//    writeBlockPictureFile() at end(), or when write() is called (write_at_end
//    false): the records then hold their colours.
#ifndef LITGRID_SINKS_BLOCK_PICTURE_FILE_H
#define LITGRID_SINKS_BLOCK_PICTURE_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_sink.h"
#include "common/status.h"
#include "core/block_stats.h"
#include "core/label.h"
#include "sinks/block_picture.h"
#include "sinks/block_sinks.h"

namespace litgrid {

struct PictureFile {
  std::string path;                 // "-": standard output (writeBlockPictureFile)
  PictureOptions options;           // options.source is set by the overlay
  std::string overlay;              // the picture drawn over; "": none
  unsigned threads = 1;             // for the overlay's decode (a TIFF's strips or tiles)
};

struct PictureFailure {
  bool overlay = false;  // the overlay's picture failed
};

Status writeBlockPicture(ByteSink& out, const PictureFile& file, const std::uint32_t* labels, std::int64_t width,
                         std::int64_t height, BlockStats* blocks, std::size_t count,
                         PictureFailure* failure = nullptr);
Status writeBlockPictureFile(const PictureFile& file, const std::uint32_t* labels, std::int64_t width,
                             std::int64_t height, BlockStats* blocks, std::size_t count,
                             PictureFailure* failure = nullptr);

class BlockPictureSink final : public BlockSink {
 public:
  explicit BlockPictureSink(PictureFile file, bool write_at_end = true);
  SinkWants wants() const override;
  Status begin(std::size_t width, std::int64_t height) override;
  Status blocks(const RecordRun* records, std::size_t count, ThreadPool& pool) override;
  Status adoptBlocks(std::vector<BlockStats>& records, ThreadPool& pool) override;
  Status runs(std::size_t y, const LabeledRun* runs, std::size_t count, bool same_as_above) override;
  Status end(const LabelSummary& summary) override;

  // Writes the picture of what was labelled.
  Status write();
  const PictureFailure& failure() const { return failure_; }
  std::vector<BlockStats>& records() { return list_.records; }
  const std::uint32_t* ids() const { return map_.ids(); }

 private:
  PictureFile file_;
  bool at_end_;
  LabelMap map_;
  RecordList list_;
  FanOut both_;
  PictureFailure failure_;
};

}  // namespace litgrid

#endif
