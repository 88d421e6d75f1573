// image.h - the block analysis: loads a text grid, finds, tags and measures its
// blocks, and reports them.
//
// A block is a maximal group of lit cells ('1') joined through their four side
// neighbours. Constructing an image does the whole analysis: it loads the grid,
// then findAndTagBlocks() writes the n-th block's tag (the character with code
// 64 + n: 'A', 'B', ..., sinks/tags.h) into its cells, stores one record
// per block in block_array (in scan order: top row first, left to right), and
// only after every block is measured writes each block's centroid mark '*', so
// that no mark hides a cell from a later block.
//
// Coordinates: img_array[row][column], row 0 at the top, column 0 at the left.
// In the records x is a column and y a row; tagBlock() alone takes the row in x.
//
// Ownership: the image owns its grid and every record in block_array; it
// destroys them with itself. A host may read the records while the image lives.
// An image cannot be copied (its records would be freed twice).
//
// Limits and what happens beyond them:
//  - At most kMaxBlocks (63) blocks are tagged, the codes 65 to 127 that fit a
//    signed char and never equal '0', '1' or '*'. At a 64th block the search
//    stops: search_stopped becomes true, and the untagged blocks keep '1'.
//  - The grid is read by the toolkit's text-grid reader in its lenient mode
//    (common/text_grid.h): only '1' is lit and every other byte loads as '0',
//    short rows are padded, long ones cut, missing rows unlit. An empty file, or
//    a width or height of 0, is an empty image; a non-empty file whose line 1 or
//    2 is missing or does not start with a number is a load failure.
//  - A grid may hold at most kMaxCells cells, each row counting kRowCost cells
//    more for its own bookkeeping. A larger header, or a negative one, is a load
//    failure decided before anything is allocated.
//  - Writing the grid (writeToFile, writeToTerminal) goes through the one
//    tagged-grid writer (writeTaggedGrid, sinks/block_sinks.h) and needs a
//    buffer of 64 KiB beyond the grid, however wide its rows.
//  - Blocks are found by the labelling core's one entry point (label(),
//    core/label.h) over img_array's rows in place, as a source whose rows
//    stay, and tagged by the one tag painter (TagPainter, sinks/): time
//    linear in the cells on any shape. Without a size filter the labelling
//    stops once the 63 tagged blocks are final. Memory beyond the grid is
//    that of labelAndReplayRows (core/labeler.h): per band of rows the runs
//    of two rows and 8 bytes a seed (a run of lit cells with no lit cell
//    above it: one per block for most shapes, more for combs hanging down),
//    and the records of the blocks that reach a band's edge rows and of
//    each band's first 63 others; and a pointer for each row.
//    tagBlock() labels a window around its cell that grows with the block,
//    in time linear in the block's box (with the row labeller itself).
//  - Row and column sums are 64-bit; centroids are f_div of their single
//    precision values by the block size, truncated toward zero.
//  - With labelling options (the constructors that take them): blocks are
//    joined through 4 or 8 neighbours, and blocks outside [min_size,
//    max_size] are left out: no record, no tag, and their cells become '0'.
//    The first 63 blocks kept are tagged, as without options. tagBlock()
//    always joins through the 4 side neighbours.
//  - Threads (LabelOptions::threads, the constructors that take options): on
//    more than one, a regular file of one row layout is read in row bands,
//    each row allocated and filled by the thread that reads it; the blocks
//    are labelled and tagged in bands on as many threads (no more than the
//    rows), and writeToFile formats the grid in pieces of 256 KiB on the
//    threads (two buffers each) and writes them in order. Every record,
//    cell, flag, message and byte written is what one thread gives, for any
//    number of blocks.
//
// Failure reporting: nothing throws and nothing is printed but the report and
// the grid. A grid that cannot be read leaves an empty image (width and height
// 0, no blocks) with load_failed set and load_error telling why; an "out.txt"
// that cannot be written fully leaves any earlier file untouched and sets
// write_failed and write_error.
#ifndef LITGRID_BLOBSCAN_IMAGE_H
#define LITGRID_BLOBSCAN_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sinks/tags.h"
#include "regionrec/block.h"

namespace litgrid {
class BlockSink;
class Grid;
class Status;
struct LabelOptions;
}  // namespace litgrid

class image {
 public:
  int height = 0;                             // rows: line 2 of the text grid
  int width = 0;                              // cells per row: line 1 of the text grid
  std::vector<std::vector<char>> img_array;   // [row][column]: '0', a tag or '*'
  std::vector<block*> block_array;            // one owned record per block, in scan order

  // Loads "image.txt" from the working directory and runs findAndTagBlocks().
  image();
  // Destroys the records, then releases the list and the grid.
  ~image();
  // Writes the tagged grid ('-' for '0', every other cell as itself, one line
  // per row) to "out.txt" in the working directory, through a temporary file
  // renamed into place; sets write_failed and write_error.
  void writeToFile();
  // Prints the tagged grid on standard output, each row ended by std::endl.
  void writeToTerminal() const;
  // Finds every block still holding '1', tags and measures it, appends its
  // record, and then writes the centroid marks of the new blocks in block order.
  // Tags go on from the records already listed, so a second run adds nothing to
  // a constructed image and no tag ever repeats.
  void findAndTagBlocks();
  // Fills the block holding the cell at row x, column y with the character tag,
  // adds its cells to size and widens the box to take them in. Does nothing for
  // a cell outside the grid or not holding '1', or when tag is '1' itself.
  void tagBlock(int x, int y, int tag, int& size, int& xmax, int& xmin, int& ymax, int& ymin);
  // Prints six lines per record: "Block T: ", "   Block size: N",
  // "   X(min,max): A,B", "   Y(min.max): A,B", "   Centroid X: N", "   Centroid Y: N".
  void printBlockInfo() const;
  // Sets b's centroid to the truncated mean column and row of the cells inside
  // its box that hold its tag (divided by block_size) and writes '*' there. Does
  // nothing for a null record, a block_size below 1 or a box outside the grid.
  void setCentroid(block* b);

  // The analysis of the text grid at path instead of "image.txt".
  explicit image(const std::string& path);
  // The analysis of the text grid held in the size bytes at bytes (the caller
  // keeps them; nothing points into them afterwards).
  image(const char* bytes, std::size_t size);
  // The analysis of the text grid at path with the labelling options
  // (connectivity, min_size, max_size; lit and max_blocks are the image's own).
  image(const std::string& path, const litgrid::LabelOptions& options);
  // The analysis of a grid in memory: a cell holding '1' is lit, any other
  // byte unlit. The cells are copied into img_array; the caller keeps grid.
  // A grid beyond kMaxCells is a load failure, as from a file.
  image(const litgrid::Grid& grid, const litgrid::LabelOptions& options);
  // The analysis of image(grid, options), whose one labelling also feeds
  // also (core/label.h): every record of every block kept by the sizes, in
  // id order, whatever the 63 tags, and the runs of every row with their
  // final ids when also asks for them (SinkWants::runs), then end() with
  // the summary. The grid it is labelled from is img_array as loaded (only
  // '1' lit), so ids and records are those of the plain labelling of grid
  // with the options' connectivity and sizes: a LabelMap (sinks/) gives the
  // id of every cell, a RecordList the records, from the labelling that
  // tags and measures the image's blocks. also is the caller's, used only
  // during the constructor; its calls come as label() makes them (runs()
  // from several threads, each row before the image's tags are painted into
  // it). also asking for fewer blocks than 63 does not cut the image's.
  // A load failure calls nothing of also's. A failure of also's ends the
  // analysis: the image is empty with load_failed set and load_error the
  // message also gave; lack of memory is as for image(grid, options).
  image(const litgrid::Grid& grid, const litgrid::LabelOptions& options, litgrid::BlockSink& also);
  // Writes the tagged grid as writeToFile() does, to path instead of "out.txt".
  void writeToFile(const std::string& path);

  bool load_failed = false;  // the grid could not be read: the image is empty
  std::string load_error;    // why, in words fit for a message; empty otherwise
  bool search_stopped = false;  // a 64th block was met: its cells and later ones keep '1'
  bool write_failed = false;    // the last writeToFile() left "out.txt" as it was
  std::string write_error;      // why, in words fit for a message; empty otherwise

  static constexpr int kMaxBlocks = litgrid::kTaggedBlocks;  // sinks/tags.h
  static constexpr std::int64_t kMaxCells = std::int64_t{1} << 30;
  static constexpr std::int64_t kRowCost = 48;  // a row's vector header and heap chunk
  // The row-span work list of earlier versions' fill; the labelling core keeps
  // none, so nothing is bounded by it now. Kept so that hosts using it build.
  static constexpr std::size_t kMaxPendingSpans = std::size_t{1} << 18;

  image(const image&) = delete;
  image& operator=(const image&) = delete;

 private:
  // The labelling options that findAndTagBlocks() applies.
  int connectivity_ = 4;
  std::int64_t min_size_ = 1;
  std::int64_t max_size_ = INT64_MAX;
  // The threads of the reading, the tagging and writeToFile (LabelOptions::threads).
  int threads_ = 1;
  // findAndTagBlocks(), its one labelling also feeding also when not null.
  // A failure only when also failed (lack of memory throws std::bad_alloc).
  litgrid::Status search(litgrid::BlockSink* also);
};

#endif
