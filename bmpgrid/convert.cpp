#include "bmpgrid/convert.h"

#include <cstdio>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <vector>

#include "common/cli.h"

namespace litgrid {
namespace {

constexpr char kProgram[] = "bmpgrid";
constexpr char kGridSuffix[] = "txt";
constexpr std::uint8_t kLitRed = 255;

const Program kBmpgrid{
    kProgram,
    "PICTURE",
    "Writes the text grid of the BMP picture PICTURE beside it, under its name with the last three "
    "characters replaced by \"txt\" (pics/cat.bmp gives pics/cat.txt): the width, the height, then "
    "one line per pixel row, top row first, with 1 where the pixel's red is 255 and 0 elsewhere. "
    "Further operands are ignored.",
    {{"PICTURE", "the BMP picture to convert"}},
    {},
    {{"0", "converted"}, {"1", "picture unreadable or grid not written"}, {"2", "usage error"}},
};

// One row's cells; the pixel step is a constant here so that the loop over a
// row compiles to vector code for the usual 3- and 4-byte pixels.
template <int kStep>
void fillRow(const std::uint8_t* red, int width, char* cells) {
  for (int i = 0; i < width; ++i) cells[i] = static_cast<char>('0' + (red[i * kStep] == kLitRed));
}

void fillRowAnyStep(const std::uint8_t* red, int step, int width, char* cells) {
  for (int i = 0; i < width; ++i) cells[i] = static_cast<char>('0' + (red[i * step] == kLitRed));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BMPGRID_HAVE_SSSE3_ROWS 1
// 3-byte pixels, 16 at a time: three byte shuffles gather the 16 red bytes of
// 48, one compare makes the cells. The compiler's own code for the stride-3
// loop takes twice as long, and on a 12000 x 12000 picture this loop is the
// largest part of the work besides decoding.
__attribute__((target("ssse3"))) void fillRow3Ssse3(const std::uint8_t* red, int width, char* cells) {
  const __m128i from_first = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i from_second = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
  const __m128i from_third = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
  const __m128i lit = _mm_set1_epi8(static_cast<char>(kLitRed));
  const __m128i zero_cell = _mm_set1_epi8('0');
  constexpr int kLanes = 16;
  int i = 0;
  for (; i + kLanes <= width; i += kLanes) {
    const std::uint8_t* p = red + 3 * i;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i reds = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, from_first), _mm_shuffle_epi8(b, from_second)),
                                      _mm_shuffle_epi8(c, from_third));
    // Lit lanes compare as -1, so subtracting turns '0' into '1' exactly there.
    const __m128i out = _mm_sub_epi8(zero_cell, _mm_cmpeq_epi8(reds, lit));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + i), out);
  }
  fillRow<3>(red + 3 * i, width - i, cells + i);
}
#endif

void fillRow3(const std::uint8_t* red, int width, char* cells) {
#ifdef BMPGRID_HAVE_SSSE3_ROWS
  static const bool have_ssse3 = __builtin_cpu_supports("ssse3");
  if (have_ssse3) {
    fillRow3Ssse3(red, width, cells);
    return;
  }
#endif
  fillRow<3>(red, width, cells);
}

}  // namespace

std::string gridName(const std::string& path) {
  return path.substr(0, path.size() - kReplacedSuffix) + kGridSuffix;
}

bool writeGrid(const BmpReader& picture, AtomicFile& out) {
  const int width = picture.width();
  std::string header = std::to_string(width) + '\n' + std::to_string(picture.height()) + '\n';
  if (!out.write(header.data(), header.size())) return false;
  std::vector<char> line(static_cast<std::size_t>(width) + 1);
  line[static_cast<std::size_t>(width)] = '\n';
  const int step = picture.pixelStep();
  for (int j = 0; j < picture.height(); ++j) {
    const std::uint8_t* red = picture.redRow(j);
    if (step == 3) {
      fillRow3(red, width, line.data());
    } else if (step == 4) {
      fillRow<4>(red, width, line.data());
    } else {
      fillRowAnyStep(red, step, width, line.data());
    }
    if (!out.write(line.data(), line.size())) return false;
  }
  return true;
}

Conversion convertPicture(const std::string& path, std::uint64_t max_pixels) {
  Conversion result;
  BmpReader picture;
  if (!picture.read(path, max_pixels)) {
    result.outcome = Conversion::kReadFailed;
    result.message = path + ": " + picture.error();
    return result;
  }
  AtomicFile out(gridName(path));
  if (!out.open() || !writeGrid(picture, out) || !out.commit()) {
    result.outcome = Conversion::kWriteFailed;
    result.message = out.target() + ": " + out.error();
  }
  return result;
}

namespace {

int convertOperand(const CommandLine& line) {
  if (line.operands.empty()) return fail(kProgram, "no picture given (usage: bmpgrid PICTURE)", kExitUsage);
  const std::string& path = line.operands[0];
  if (path.size() < kReplacedSuffix) {
    return fail(kProgram, "'" + path + "': the name is shorter than three characters", kExitUsage);
  }
  // Its grid would take the picture's own name and replace it.
  if (path.compare(path.size() - kReplacedSuffix, kReplacedSuffix, kGridSuffix) == 0) {
    return fail(kProgram, path + ": the name ends in txt, so the grid would replace the picture",
                kExitUsage);
  }
  const Conversion c = convertPicture(path);
  if (c.outcome == Conversion::kConverted) return kExitOk;
  const int status = fail(kProgram, c.message, kExitIo);
  // The reason comes first, on standard error; then the line that has always
  // told a user that the picture was not read.
  if (c.outcome == Conversion::kReadFailed) {
    std::fputs("Invalid file name!\n", stdout);
    std::fflush(stdout);
  }
  return status;
}

}  // namespace

const Program& bmpgridProgram() { return kBmpgrid; }

int runBmpgrid(int argc, char** argv) { return runProgram(kBmpgrid, argc, argv, convertOperand); }

}  // namespace litgrid
