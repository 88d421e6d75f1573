// litgrid_manpage PROGRAM OUTPUT - writes the section-1 manual page of one of
// the toolkit's programs, made from the program's own command-line record, to
// OUTPUT. Run by the build; what a page says beyond the record is in the table
// below.
#include <cstring>
#include <iostream>
#include <string>

#include "blobscan/program.h"
#include "bmpgrid/convert.h"
#include "common/atomic_file.h"
#include "common/cli.h"
#include "common/version.h"
#include "man/roff.h"
#include "rimmark/program.h"
#include "slopeplot/slopeplot.h"

namespace litgrid {
namespace {

// Passed as the first argument of `fail` for the errors `run` reports itself. The out-of-memory
// handler in `main` spells the same name as a literal, and so does the usage text, so a rename has
// to change all three together.
constexpr const char* kGenerator = "litgrid_manpage";

// What every page says of the conventions all programs share.
#define LITGRID_CONVENTIONS                                                                   \
  "# Conventions\n"                                                                           \
  "Every output is written to an unnamed file beside its name, synced to disk and renamed "   \
  "into place, so a failure, a signal or a power cut never leaves a half-written or "         \
  "temporary file and never touches an existing one. A replaced file keeps its permission "  \
  "bits and, where allowed, its owner; one that has other hard links gets a new inode, so "   \
  "the other names keep the old content. A write past the file size limit (ulimit -f) is a " \
  "write failure, status 1. An output that is a symbolic link is written through to the "     \
  "file it names, but a link on the way (at the output's name or in a folder of its path) "   \
  "that lies in a sticky, world-writable folder such as /tmp is followed only when it "       \
  "belongs to the user running the program or to that folder's owner, whatever the "          \
  "fs.protected_symlinks setting: any other fails the run with status 1 and one line naming " \
  "the output and the link, and nothing is written.\n"                                        \
  "An argument is an option only when it is exactly one of the program's own spellings; an " \
  "option's value is given as --name VALUE or --name=VALUE; -- makes every later argument "   \
  "an operand, and every other argument is an operand, one that starts with - included. "     \
  "-h/--help and --version win over everything else on the line. A name quoted in a "         \
  "message has its control bytes escaped, so every message is one line.\n"


// Pairs one program's command-line record with the hand-written text its page needs beyond that
// record. The two halves meet only in `run`, which passes both to `manPage`. Nothing checks that
// the text still agrees with the program, so a changed option, limit or exit status that the prose
// mentions has to be changed in the table as well.
struct Page {
  // A function pointer rather than a reference to the record, so the table holds only an address
  // and does not depend on the record having been built when the table is initialised. The record
  // is obtained when `run` makes the call. Since the function returns a reference, the record has
  // to outlive that call.
  const Program& (*program)();
  // Filled by position in the table: the one-line summary, pairs of file name and description,
  // pairs of example command and explanation, the body text, and the list of related pages. An
  // empty `{}` holds the place of a list with no entries, as the files list does for three of the
  // four programs. Dropping it would shift the later values into the wrong members.
  PageExtras extras;
};

const Page kPages[] = {
    {bmpgridProgram,
     {"convert a picture into a text grid",
      {},
      {{"bmpgrid shapes.bmp", "Writes the grid of shapes.bmp to shapes.txt beside it:"},
       {"bmpgrid --lit auto --summary shapes.bmp",
        "Writes the grid of the light parts of shapes.bmp by its Otsu level and prints the "
        "picture's levels and the rule applied:"}},
      "# The lit rule\n"
      "--lit RULE is a list of tests joined by commas, all of which must hold, each CHANNEL OP "
      "VALUE: channels red, green, blue, alpha and gray, comparisons = != < <= > >=, values 0 "
      "to 255, e.g. red>=200,green<=80,blue<=80 or alpha>0,gray<128. gray is the integer "
      "(299 red + 587 green + 114 blue + 500) / 1000; alpha is 255 in a picture without one. "
      "The default is red=255; for palette pictures the palette entry decides. A rule that does "
      "not read is a usage error naming the bad part (and the valid channels or comparisons).\n"
      "The value otsu, with gray only, is the picture's own threshold by Otsu's method: the "
      "grey level t that maximises the between-class variance of the picture's 256-bin grey "
      "histogram split into gray <= t and gray > t, compared exactly; of equal maxima the lowest "
      "t; a picture of one grey level has that level. auto is short for gray>otsu, the light "
      "objects of a dark ground (coins on black cloth); gray<=otsu lights the dark objects of a "
      "light ground (ink on paper). Every pixel counts, whatever its alpha. The level used is "
      "printed by --summary and written by blobscan --format json as \"threshold\". Where "
      "objects touching a bright part of the ground merge at that level, a fixed level a little "
      "above it parts them. Such a rule needs every pixel before the first row, so its grid is "
      "made after the decode rather than during it.\n"
      "# Formats\n"
      "Formats are told by the file's first bytes, never by its name, and each is decoded by "
      "the library made for it: PNG by libpng, JPEG by libjpeg-turbo, TIFF (its first page) by "
      "libtiff's RGBA interface, GIF (its first frame, on its logical screen) by giflib; BMP "
      "(1-, 4-, 8-, 16-, 24- and 32-bit files, RLE4/RLE8, bit fields, OS/2 and v4/v5 headers, "
      "top-down rows; 16-bit OS/2 files as 5-5-5) and PNM (P1 to P6) by the toolkit's own "
      "readers. Anything else is refused: \"not a picture format this toolkit reads\". "
      "Channels of fewer than 8 bits reach 255 at full intensity; 16-bit channels keep their "
      "high byte; grey is repeated in red, green and blue; CMYK JPEG is turned to RGB; a GIF's "
      "transparent pixels and those outside its frame have alpha 0.\n"
      "# Limits\n"
      "Rows are decoded top row first and each is turned into its line as it comes, so memory "
      "is a row and the output buffer for PNG without interlacing, JPEG (baseline and "
      "progressive), TIFF (a band of strips or a row of tiles), PNM, GIF without interlacing "
      "and BMP without run-length compression (bottom-up rows read from the end of the data): "
      "such a picture may have any size its format allows. Interlaced PNG and GIF and "
      "run-length BMP come out of order and are kept at one byte a pixel; they, and "
      "progressive JPEG (whose decoder keeps the picture's coefficients), are refused beyond "
      "268,435,456 pixels (16384 x 16384), checked from the header before anything is "
      "allocated. Cut or damaged data is refused, never converted with rows blank or filled "
      "in: data that ends before its last row or end marker, PNG CRC and data errors, JPEG "
      "data the decoder warns about, a GIF frame short of its pixels, TIFF strip errors, a "
      "progressive JPEG of more than 100 scans; so are BMP pixel data that overlaps the "
      "palette and bit-field files with a red channel under 4 bits or an empty colour mask. "
      "A FIFO or device is refused without waiting for a writer.\n"
      "# How it runs\n"
      "The decode is one stream, on a thread of its own; the grid's lines are made and "
      "written on another as the rows come, whatever --threads says; the grid is the same for "
      "every number of threads.\n"
      "# Names\n"
      "A grid name that is the picture itself (a symbolic link to it, or a second hard link of "
      "it) is a usage error, status 2, before anything is read or written.\n"
      LITGRID_CONVENTIONS,
      {"blobscan(1)", "rimmark(1)", "slopeplot(1)", "litgrid(3)"}}},
    {rimmarkProgram,
     {"centroid and outline grid of a text grid",
      {},
      {{"rimmark shapes.txt",
        "Prints the centroid of the lit cells of shapes.txt and writes its outline grid to "
        "shapes_b.txt:"}},
      "# Input\n"
      "A width line and a height line (leading blanks, optional sign, digits; the rest of the "
      "line is ignored; at most 4096 bytes), then exactly height lines of exactly width cells. A "
      "carriage return before the line feed is dropped, a missing final line feed is fine, and "
      "whatever follows the last row is ignored. Only 1 is lit; any other byte is an unlit "
      "cell, copied as it is on the border.\n"
      "# Outline and centroid\n"
      "Border cells are copied as stored; an interior cell becomes 1 when 3 to 6 of the nine "
      "cells of its 3 x 3 neighbourhood are lit, else 0; the interior cell at the truncated "
      "centroid becomes X. The centroid uses exact 64-bit sums, each quotient rounded once to "
      "float and printed with %f; a grid with no lit cell prints -nan and has no X.\n"
      "# Threads and memory\n"
      "With more than one thread, a regular file whose rows all end alike is done in one pass "
      "of row bands, each read with one row of overlap, summed and outlined on its own thread "
      "and written in order: memory is a few bands a thread. Any other input, and one thread, "
      "is read whole first (one byte a cell). Output and messages are the same for every "
      "count. Width and height are 1 to 2147483647, at most 2^32 cells, and never more cells "
      "than the file has bytes.\n"
      "# Names\n"
      "An outline name that is the grid itself (a symbolic link to it, or a second hard link of "
      "it) is a usage error, status 2, before anything is read or written.\n"
      LITGRID_CONVENTIONS,
      {"bmpgrid(1)", "blobscan(1)", "slopeplot(1)", "litgrid(3)"}}},
    {slopeplotProgram,
     {"slope, intercept and plot of the line through two points",
      {},
      {{"slopeplot 1 2 5 9",
        "Prints \"1 2 5 9\", \"slope: 1.750000 intercept: 0.250000\" and the 21 rows of the plot:"}},
      "With fewer than four numbers the program prints \"incorrect input format, exiting\" on "
      "standard output and exits with status 2.\n"
      "Numbers are read like atoi (text without digits is 0). The two points are printed "
      "nearer the origin first; ordering, slope and intercept are exact for every int input, "
      "kept as float, and the plot's cell tests are evaluated in long double: a cell is 1 when "
      "the line's column in that row, or its row in that column, truncated toward zero, falls "
      "on it. A vertical line prints inf or -inf and a blank plot; the same point twice prints "
      "nan.\n"
      LITGRID_CONVENTIONS,
      {"bmpgrid(1)", "blobscan(1)", "rimmark(1)"}}},
    {blobscanProgram,
     {"find, tag and measure the blocks of a text grid or a picture",
      {{"image.txt", "the grid read when no GRID is given, in the working directory"},
       {"out.txt",
        "the tagged grid, written in the working directory whole or not at all: '-' for an "
        "unlit cell, the block's tag ('A', 'B', ...) for a lit one, '*' at each centroid"}},
      {{"blobscan --grid shapes.txt",
        "Reports the blocks of shapes.txt, prints its tagged grid after the report and writes "
        "the same grid to out.txt:"},
       {"blobscan", "Analyses image.txt of the working directory:"},
       {"blobscan --format csv --no-output --connectivity 8 --picture blocks.png shapes.bmp",
        "Prints the table of every block of the picture shapes.bmp, its diagonal neighbours "
        "joined, and draws the blocks into blocks.png:"}},
      "# The report\n"
      "The n-th block's cells are tagged with the character of code 64 + n (A, B, ...); its "
      "centroid is the mean column and row, truncated, marked * once every block is measured. "
      "At most 63 blocks are reported and tagged (status 3 when there are more; the rest keep "
      "1). The tagged grid has - for unlit cells.\n"
      "# The table\n"
      "CSV and TSV columns: id (1, 2, ... in scan order of each block's first cell), tag (the "
      "letter of the first 63, else empty), size, xmin, xmax, ymin, ymax (the inclusive box), "
      "centroid_x, centroid_y (the report's truncated centroid), mean_x, mean_y (the exact "
      "means, in the fewest digits that read back as the same double, never an exponent). "
      "JSON: {\"width\", \"height\", \"connectivity\", \"lit\", \"count\", \"blocks\": [...]} with "
      "one block a line, and \"threshold\" after \"connectivity\" for a picture lit by a rule "
      "with otsu (see bmpgrid(1)): the level it used. The table lists every block, with no "
      "limit on their number, and the "
      "status is 0 however many there are. A JSON path is written as it is when it is UTF-8; "
      "each byte XX that is not part of well-formed UTF-8 is written as the escape \\udcXX (a "
      "lone surrogate, U+DC80 to U+DCFF), so that two different paths stay different and "
      "Python gets the bytes back: json.loads(text), then .encode(\"utf-8\", "
      "\"surrogateescape\") (os.fsencode in a UTF-8 locale).\n"
      "# Outputs and names\n"
      "The value - of --table, --output and --picture is standard output; a file named - is "
      "given as ./-. One run never names one file twice: before anything is read or written, "
      "every output (the tagged grid, --table, --picture) is compared with every other and with "
      "every input, by name once the folders are resolved and, where the files exist, by device "
      "and inode (so a symbolic link or a second hard link is the file it names). A clash is a "
      "usage error, status 2, in one line naming both (blobscan: --table out.txt is also the "
      "tagged grid's output). Standard output never clashes with a file, but carries one output "
      "only: the report (which the tagged grid of --output - may follow), the table, the tagged "
      "grid or the picture; a second one there is a clash.\n"
      "# The picture of the blocks\n"
      "--picture FILE.png draws each block in its own colour, unlit cells dark, a cross at "
      "each centroid and, with --boxes, each box outlined: one pixel a cell up to --picture-size "
      "pixels a side (16384 by default), else an overview in which a pixel shows the first lit "
      "cell of its square. A block's colour follows its id: a golden-angle step round the hue "
      "wheel per id at one lightness and saturation, so ids next to each other differ most and "
      "many blocks get many colours, the same on every run; a block whose near neighbour (two "
      "cells or closer) with a smaller id looks alike takes a variant of its colour. With "
      "--overlay the blocks are drawn over the input picture as a label overlay: unlit pixels "
      "the input's, dimmed to two fifths, block pixels three quarters their colour; the input "
      "is read a second time for it, row by row as the drawing goes down, with no bound on its "
      "size but the grid's, and must not have changed in between. The PNG is written row by "
      "row at zlib's fastest level.\n"
      "# Batches\n"
      "With --format, several INPUTs or a folder (its regular files in byte order of their "
      "names) make one table whose first column is the input's path (path,id,...; JSON: an "
      "array of one object per input, its first key \"path\"), in the order given, analysed on "
      "the threads, each taking whole inputs. An input that cannot be read is reported on its "
      "own line and makes the status 1; the others are still analysed. A batch writes no tagged "
      "grid and no picture. On more threads than free file descriptors (ulimit -n) the threads "
      "wait for the descriptors the others free instead of failing inputs; a batch for which "
      "none can be had at all stops with one line, status 1. For more pictures than one machine should take, GNU parallel "
      "spreads the same job, each job writing a table of its own, joined with one header (give "
      "each job at least two inputs, or its table has no path column):\n"
      "  find pictures -maxdepth 1 -type f | LC_ALL=C sort |\n"
      "    parallel -N 50 -j 8 blobscan --format csv --no-output --threads 1 --table 'part{#}.csv' {}\n"
      "  awk 'FNR > 1 || NR == 1' $(ls part*.csv | sort -V) >all.csv\n"
      "Over other hosts as well (: is this one; each host needs blobscan on its path):\n"
      "  parallel -N 50 --sshlogin 8/:,16/alice@host2 --transferfile {} --return 'part{#}.csv' \\\n"
      "    --cleanup blobscan --format csv --no-output --table 'part{#}.csv' {}\n"
      "# Threads and memory\n"
      "Every output and status is the same, byte for byte, for every --threads. The report "
      "reads a regular text grid in row bands, labels two bands a thread, joins them across "
      "their edges and formats the tagged grid on the threads, for any number of blocks; it "
      "needs the grid in memory (one byte a cell), 8 bytes a seed (a run with no lit cell above "
      "it) while the bands are labelled, and the records of the blocks that reach the bands' "
      "edges. The table of a text grid with --no-output and no "
      "--picture is labelled as the grid is read: memory grows with the runs of a row and the "
      "blocks still open, not with the declared width nor the height (CSV and TSV rows are written as the blocks finish; JSON "
      "keeps 80 bytes a block until it knows the count). On several threads the grid comes in "
      "chunks of at most 8 Mi cells whose bands are labelled at once; --threads 1 bounds the "
      "memory most. The table beside the tagged grid on several threads comes from the same "
      "one read of the grid, labelled in chunks from memory, then tagged in bands. A picture's "
      "rows come from its decoder as they are decoded and go down "
      "the same paths, chunks included (see bmpgrid(1) for which formats stream and which are "
      "kept whole). A single TIFF, and a single baseline JPEG whose restart intervals start "
      "rows of blocks, is itself decoded on the --threads, in bands that together hold at most "
      "16 MiB, each JPEG band by a decompressor of its own (with the rows of blocks next to it "
      "decoded too where the colour is sampled less often down than across, so that every "
      "pixel is that of one thread); any other JPEG is decoded on one. --picture needs 4 bytes a cell of labels more and a row of pixels; "
      "--overlay the input read again row by row beside the drawing: a few rows of its pixels "
      "(interlaced PNG and GIF and run-length BMP: the pixels the picture shows, one in each "
      "square of its scale, until decoded).\n"
      "# Limits\n"
      "A text grid may hold at most 2^30 cells, each row counting 48 cells more, for the report "
      "and the tagged grid; the streaming table has no such limit. Missing cells of short or "
      "missing rows are unlit, a long row is cut, and a row that runs more than 1 MiB "
      "(1048576 bytes) past the width without a line feed is refused, so no input is read "
      "without end; a carriage return before a line feed is ignored. An empty file, "
      "or a header of 0, is an empty grid; a line 1 or 2 that is missing, does not start with a "
      "number or is longer than 4096 bytes fails the load.\n"
      LITGRID_CONVENTIONS,
      {"bmpgrid(1)", "rimmark(1)", "slopeplot(1)", "litgrid(3)"}}},
};

// Looks up PROGRAM in `kPages`, renders its page to a string in memory and only then opens OUTPUT,
// so a wrong argument count, an unknown name or a failure while the text is being made ends before
// the output is opened. Returns the exit status that `main` hands to the system. For example,
// `litgrid_manpage rimmark rimmark.1` passes over the `bmpgrid` entry, matches the second one and
// writes that page to `rimmark.1`.
int run(int argc, char** argv) {
  // The count includes the program name, so 3 means exactly PROGRAM and OUTPUT. This has to come
  // first, because everything below reads `argv[1]` and `argv[2]` without testing them again. One
  // argument too many is refused as well as one too few, so an output path split at an unquoted
  // space gives the usage line and not a page under half its name.
  if (argc != 3) return fail(kGenerator, "usage: litgrid_manpage PROGRAM OUTPUT", kExitUsage);
  // A linear search in table order, ended by the first match. The names are expected to differ: if
  // two entries had the same one, the later entry would never be used. The entry is bound by
  // reference, which avoids copying its long texts on each step.
  for (const Page& page : kPages) {
    // The name to compare lives in the program's record and not in the table, so each entry's
    // function is called until one matches. Asking for `slopeplot` calls those of `bmpgrid`,
    // `rimmark` and `slopeplot`, and `blobscan`'s is not reached. Taking the name from the record
    // keeps the spelling accepted here the same as the one the program declares.
    const Program& program = page.program();
    // The whole name must match, with case: `blob` or `Blobscan` does not select `blobscan`.
    // `strcmp` needs a terminated string on both sides, so a record must have its `name` set
    // before its program is listed in the table.
    if (std::strcmp(program.name, argv[1]) != 0) continue;
    // The complete page is built before the output object exists, so running out of memory here
    // cannot leave a partly written page. The version comes from the shared `LITGRID_VERSION`
    // macro, not from the table, so a new version needs no edit to the entries.
    const std::string text = manPage(program, page.extras, LITGRID_VERSION);
    // Local to the matching iteration, so it is destroyed on either return below, after a failed
    // step as well as after a successful one. It is also destroyed before `text`, which was
    // declared first, so the bytes handed to `write` remain valid for as long as the output object
    // exists.
    AtomicFile out(argv[2]);
    // The order matters and `||` enforces it: `write` runs only after `open` succeeded, and
    // `commit` only after `write` accepted the whole text. Evaluation stops at the first step that
    // fails, so a page that was not fully written is not committed. The length is taken from the
    // string, so the text does not depend on a terminator. `commit` is part of the condition
    // because its failure has to fail the build step too.
    if (!out.open() || !out.write(text.data(), text.size()) || !out.commit()) {
      // One branch reports all three steps; `error()` is read from the same object, before it goes
      // out of scope. The message starts with the OUTPUT path so that a build making several pages
      // shows which one failed. The explicit `std::string` is needed because two plain character
      // pointers cannot be joined with `+`.
      return fail(kGenerator, std::string(argv[2]) + ": " + out.error(), kExitIo);
    }
    // The sole successful return, reached only once the commit has succeeded, so a build rule can
    // take this status to mean that the page was made. Returning from inside the loop also ends
    // the search.
    return kExitOk;
  }
  // Reached only when no entry's name equalled PROGRAM, and at that point no output has been
  // opened. The argument is put in quotes so that an empty one is still visible, as `''`. It
  // counts as a usage error, unlike a page that was found but could not be written.
  return fail(kGenerator, std::string("no program named '") + argv[1] + "'", kExitUsage);
}

}  // namespace
}  // namespace litgrid

// Stays outside the namespaces, as the program's entry point must, and turns the result of `run`
// into the process's exit status. `std::bad_alloc` is the one exception type turned into a message
// here.
int main(int argc, char** argv) {
  // The block surrounds the whole of `run`, since the search, the rendering of the page and the
  // building of an error message can each need memory.
  try {
    // By the time this handler runs, the stack of `run` has been unwound: the page text and, if it
    // had been created, the `AtomicFile` are already destroyed. Nothing here can therefore use the
    // output object or finish the write.
    return litgrid::run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Both texts are fixed literals, where the errors in `run` that name an argument join strings
    // first, so this call builds no longer message just after memory ran out. It shares its status
    // with a failed write, so a build sees either one as a page that was not made.
    return litgrid::fail("litgrid_manpage", "out of memory", litgrid::kExitIo);
  }
}
