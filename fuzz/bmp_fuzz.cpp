// Runs the converter on fuzzer-made files: the picture reader with its BMP header
// checks and the decoder behind it, then the grid writer and the atomic
// output. Files go to a scratch directory of their own, removed at exit.
// Every grid written must have the exact size its header lines promise and
// hold only 0 and 1 cells.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "bmpgrid/convert.h"

namespace {

// Pictures are bounded far below the program's own limit, whole or streamed:
// a few bytes of run-length data (or a GIF's logical screen) can claim a
// picture of any size, and filling and writing its cells would only slow
// every run without reaching new code.
constexpr std::uint64_t kFuzzMaxPixels = std::uint64_t{1} << 20;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string scratch;

void removeScratch() {
  std::remove((scratch + "/in.bmp").c_str());
  std::remove((scratch + "/in.txt").c_str());
  ::rmdir(scratch.c_str());
}

const std::string& scratchDir() {
  if (scratch.empty()) {
    char tmpl[] = "/tmp/bmp_fuzzXXXXXX";
    check(::mkdtemp(tmpl) != nullptr);
    scratch = tmpl;
    std::atexit(removeScratch);
  }
  return scratch;
}

std::uint64_t digits(std::uint64_t n) {
  std::uint64_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

void checkGrid(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string w_line, h_line;
  check(static_cast<bool>(std::getline(in, w_line)) && static_cast<bool>(std::getline(in, h_line)));
  const std::uint64_t w = std::stoull(w_line), h = std::stoull(h_line);
  check(w >= 1 && h >= 1 && w * h <= kFuzzMaxPixels);
  check(w_line.size() == digits(w) && h_line.size() == digits(h));
  std::string row;
  std::uint64_t rows = 0;
  while (std::getline(in, row)) {
    check(row.size() == w && row.find_first_not_of("01") == std::string::npos);
    ++rows;
  }
  check(rows == h);
  in.clear();
  in.seekg(-1, std::ios::end);
  check(in.get() == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string picture = scratchDir() + "/in.bmp";
  const std::string grid = scratchDir() + "/in.txt";
  {
    std::ofstream out(picture, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(static_cast<bool>(out));
  }
  std::remove(grid.c_str());
  const litgrid::Conversion result = litgrid::convertPicture(picture, litgrid::LitRule(), kFuzzMaxPixels, 1, false, kFuzzMaxPixels);
  check(result.outcome != litgrid::Conversion::kWriteFailed);
  if (result.outcome == litgrid::Conversion::kConverted) {
    checkGrid(grid);
  } else {
    check(!result.message.empty() && ::access(grid.c_str(), F_OK) != 0);
  }
  return 0;
}
