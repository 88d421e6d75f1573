// convert.h - turns a picture into its text grid beside it; the whole of the
// bmpgrid program apart from its entry point.
//
// Contract:
//  - The grid goes to the picture's path with its last three characters
//    replaced by "txt": the width line, the height line, then one line per
//    pixel row, top row first, with '1' exactly where the pixel is lit under
//    the rule (by default red=255, see picture/lit_rule.h) and '0' elsewhere,
//    every line ended by a line feed.
//  - It is written through litgrid::AtomicFile: a grid that cannot be written
//    in full leaves no file behind and an existing file at that name untouched.
//  - convertPicture() writes a line as each row of the picture is decoded
//    (picture/picture.h, readPictureCells: the decode on a thread of its
//    own): memory is a few MiB of rows and the output buffer for pictures
//    whose rows stream, one byte a pixel for those that come whole
//    (max_pixels bounds those); threads is not used.
//    writeGrid() turns a picture held whole into lines in bands, on threads
//    (band_writer.h); the grid is the same for every thread count. threads 0
//    means the number of cores, 1 keeps to the caller's thread.
//  - Functions return what went wrong; only runBmpgrid prints.
#ifndef LITGRID_BMPGRID_CONVERT_H
#define LITGRID_BMPGRID_CONVERT_H

#include <cstdint>
#include <string>

#include "common/atomic_file.h"
#include "common/cli.h"
#include "picture/lit_rule.h"
#include "picture/picture.h"

namespace litgrid {

// Characters of the picture's name that the grid's name replaces by "txt".
constexpr std::size_t kReplacedSuffix = 3;

// The grid's name: path with its last three characters replaced by "txt".
// path must hold at least kReplacedSuffix characters.
std::string gridName(const std::string& path);

// Appends picture's text grid under rule to out. Returns false once a write
// has failed (out.error() tells why) or memory ran out; the caller commits or
// drops the file.
bool writeGrid(const Picture& picture, const LitRule& rule, AtomicFile& out, int threads = 0);

struct Conversion {
  enum Outcome { kConverted, kReadFailed, kWriteFailed };
  Outcome outcome = kConverted;
  std::string message;  // "FILE: reason" when the conversion failed
  std::string summary;  // with summary: the picture's levels, the rule applied and its lit pixels
};

// Reads the picture at path and writes its grid at gridName(path). A rule of
// the picture's own levels (otsu) is resolved by a first decode that counts
// them; the lines are then written as the second decode goes.
// max_pixels bounds the pictures kept whole (see picture/picture.h),
// max_any every picture (for harnesses that keep outputs small).
Conversion convertPicture(const std::string& path, const LitRule& rule = LitRule(),
                          std::uint64_t max_pixels = kMaxWholePixels, int threads = 0,
                          bool summary = false, std::uint64_t max_any = UINT64_MAX);

// The program: arguments, conversion, messages and exit status.
int runBmpgrid(int argc, char** argv);
// Its command line and help, as the module reads and prints them.
const Program& bmpgridProgram();

}  // namespace litgrid

#endif
