#include "sinks/block_picture_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/row_source.h"
#include "common/threads.h"
#include "picture/picture.h"
#include "picture/png_writer.h"
#include "sinks/block_colours.h"
#include "tests/block_fixture.h"
#include "tests/test_dir.h"

namespace {

// The lit cells of a picture (green >= 128: bands of blocks, unlit cells
// between them), as rows of '1' and '0'.
class Cells final : public litgrid::CellSink {
 public:
  litgrid::Status begin(int width, int height) override {
    (void)height;
    width_ = static_cast<std::size_t>(width);
    return litgrid::Status();
  }
  litgrid::Status cells(int, const char* row) override {
    rows.emplace_back(row, width_);
    return litgrid::Status();
  }
  std::vector<std::string> rows;

 private:
  std::size_t width_ = 0;
};

Labelled labelPicture(const std::string& path) {
  Cells cells;
  litgrid::LitRule rule;
  EXPECT_TRUE(litgrid::LitRule::parse("green>=128", rule).ok());
  EXPECT_TRUE(litgrid::readPictureCells(path, rule, cells).ok()) << path;
  return labelRows(cells.rows);
}

bool toString(void* out, const char* data, std::size_t n) {
  static_cast<std::string*>(out)->append(data, n);
  return true;
}

// The picture the way it was made before it streamed: the source decoded
// whole, the blocks coloured, rendered whole, then written.
std::string wholeWay(Labelled g, const litgrid::PictureOptions& given, const std::string& overlay) {
  litgrid::Picture source;
  litgrid::PictureOptions options = given;
  if (!overlay.empty()) {
    EXPECT_TRUE(source.read(overlay).ok()) << overlay;
    options.source = [&](std::int64_t y, const std::uint8_t*& row, int& channels) {
      channels = source.channels();
      row = source.row(static_cast<int>(y));
      return litgrid::Status();
    };
  }
  EXPECT_TRUE(litgrid::colourBlocks(g.labels.data(), g.width, g.height, g.blocks.data(), g.blocks.size()).ok());
  std::vector<std::uint8_t> rgb;
  litgrid::PictureSize size;
  EXPECT_TRUE(
      litgrid::renderBlockPicture(g.labels.data(), g.width, g.height, g.blocks.data(), g.blocks.size(), options, rgb, size)
          .ok());
  std::string png;
  EXPECT_TRUE(litgrid::writePng(toString, &png, static_cast<int>(size.width), static_cast<int>(size.height), rgb.data(),
                                3 * static_cast<std::size_t>(size.width))
                  .ok());
  return png;
}

// Drawn over its picture read a second time row by row, the picture of the
// blocks is byte for byte the one drawn over the picture decoded whole: for
// every kind that streams and those that do not (progressive JPEG,
// interlaced PNG and GIF), at one pixel a cell and in overviews whose
// scale leaves rows and columns out, boxes or none.
TEST(BlockPictureFile, TheOverlayStreamedIsTheOverlayDecodedWhole) {
  std::vector<std::string> files;
  for (const char* name : {"rgb.png", "rgba.png", "grey.png", "palette-trns.png", "progressive.jpg", "baseline.jpg",
                           "interlaced.gif", "plain.gif", "strips.tiff", "tiles.tiff"})
    files.push_back(std::string(PICTURES_DIR) + "/kinds/" + name);
  files.push_back(std::string(PNGSUITE_DIR) + "/ibasn2c08.png");
  for (const std::string& file : files) {
    const Labelled g = labelPicture(file);
    ASSERT_GT(g.blocks.size(), 0u) << file;
    for (const std::int64_t max_side : {0, 30, 15}) {
      for (const bool boxes : {false, true}) {
        for (const unsigned threads : {1u, 3u}) {
          const std::string what = file + " size " + std::to_string(max_side) + (boxes ? " boxes" : "") + " on " +
                                   std::to_string(threads);
          litgrid::PictureFile pf;
          pf.options.max_side = max_side;
          pf.options.boxes = boxes;
          pf.overlay = file;
          pf.threads = threads;
          Labelled mine = g;
          litgrid::StringSink out;
          litgrid::PictureFailure failure;
          const litgrid::Status s = litgrid::writeBlockPicture(out, pf, mine.labels.data(), mine.width, mine.height,
                                                               mine.blocks.data(), mine.blocks.size(), &failure);
          ASSERT_TRUE(s.ok()) << what << ": " << s.message();
          EXPECT_FALSE(failure.overlay);
          EXPECT_EQ(out.text, wholeWay(g, pf.options, file)) << what;
          // Some unlit pixel shows the source (boxes over a small overview
          // may cover every one).
          if (!boxes) {
            EXPECT_NE(out.text, wholeWay(g, pf.options, "")) << what;
          }
        }
      }
    }
  }
}

class BlockPictureSinkTest : public InScratchDir {};

// Through label(), the sink's file is the picture of the plain labelling's
// ids and records, and its records hold the colours; an empty grid is one
// unlit pixel.
TEST_F(BlockPictureSinkTest, TheSinksFileIsThePictureOfTheLabelling) {
  const std::vector<std::string> rows = noiseRows(61, 47, 3);
  const Labelled g = labelRows(rows);
  for (const unsigned threads : {1u, 4u}) {
    std::vector<const char*> p;
    for (const std::string& r : rows) p.push_back(r.data());
    litgrid::MemoryRows source(p.data(), rows.size(), rows[0].size());
    litgrid::PictureFile pf;
    pf.path = "blocks.png";
    pf.options.boxes = true;
    litgrid::BlockPictureSink sink(pf);
    litgrid::ThreadPool pool(threads);
    const litgrid::Status s = litgrid::label(source, litgrid::LabelOptions(), pool, sink);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(readFile("blocks.png"), wholeWay(g, pf.options, ""));
    Labelled coloured = g;
    ASSERT_TRUE(litgrid::colourBlocks(coloured.labels.data(), coloured.width, coloured.height, coloured.blocks.data(),
                                      coloured.blocks.size())
                    .ok());
    ASSERT_EQ(sink.records().size(), coloured.blocks.size());
    for (std::size_t k = 0; k < coloured.blocks.size(); ++k) {
      EXPECT_EQ(sink.records()[k].r, coloured.blocks[k].r);
      EXPECT_EQ(sink.records()[k].b, coloured.blocks[k].b);
    }
  }
  litgrid::PictureFile pf;
  litgrid::StringSink out;
  ASSERT_TRUE(litgrid::writeBlockPicture(out, pf, nullptr, 0, 0, nullptr, 0).ok());
  litgrid::Picture back;
  ASSERT_TRUE(back.readBytes(out.text.data(), out.text.size()).ok());
  ASSERT_EQ(back.width(), 1);
  ASSERT_EQ(back.height(), 1);
  EXPECT_EQ(back.pixel(0, 0).r, litgrid::kUnlitColour.r);
}

// A sink that refuses its writes.
class Refusing final : public litgrid::ByteSink {
 public:
  bool write(const char*, std::size_t) override { return false; }
  std::string error() const override { return "disk full"; }
};

// Failures say where they came from: an overlay of another size (the
// picture changed), an overlay that cannot be read, an output that refuses
// its writes; a file is never left behind.
TEST_F(BlockPictureSinkTest, FailuresSayWhereTheyCameFrom) {
  const std::string rgb = std::string(PICTURES_DIR) + "/kinds/rgb.png";
  Labelled g = labelPicture(rgb);
  struct Case {
    const char* name;
    std::int64_t width;  // the grid's
    std::string overlay;
    bool refusing;
    bool overlay_failed;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another size", g.width - 1, rgb, false, true, "the picture changed while it was read"},
      {"no overlay file", g.width, "none.png", false, true, "No such file or directory"},
      {"refused writes", g.width, rgb, true, false, "disk full"},
  };
  for (const Case& c : cases) {
    litgrid::PictureFile pf;
    pf.overlay = c.overlay;
    pf.path = "out.png";
    litgrid::PictureFailure failure;
    Labelled mine = g;
    Refusing refusing;
    const litgrid::Status s =
        c.refusing ? litgrid::writeBlockPicture(refusing, pf, mine.labels.data(), c.width, mine.height,
                                                mine.blocks.data(), mine.blocks.size(), &failure)
                   : litgrid::writeBlockPictureFile(pf, mine.labels.data(), c.width, mine.height, mine.blocks.data(),
                                                    mine.blocks.size(), &failure);
    EXPECT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.message(), c.message) << c.name;
    EXPECT_EQ(failure.overlay, c.overlay_failed) << c.name;
    EXPECT_FALSE(fileExists("out.png")) << c.name;
  }
}

}  // namespace
