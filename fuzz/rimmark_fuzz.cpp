// Reads fuzzer bytes as a text grid with rimmark's reader, once whole and once
// in small pieces (both must agree: cells, sums and message), checks the sums
// against a plain count, and for grids that read runs the filter against the
// nine-read reference and the writer into a scratch folder, whose file must
// hold the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rimmark/grid_reader.h"
#include "rimmark/outline_filter.h"
#include "rimmark/outline_writer.h"
#include "rimmark/tests/outline_reference.h"

namespace {

// Grids up to this many cells go through the filter and the writer; the
// reference reads nine cells each, so larger ones would only slow the search.
constexpr std::size_t kFilterCells = std::size_t{1} << 18;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Result {
  bool ok;
  std::string error;
  rimmark::Grid grid;
};

Result readInPieces(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  rimmark::GridReader reader(size);
  const char* text = reinterpret_cast<const char*>(data);
  for (std::size_t at = 0; at < size && !reader.complete(); at += piece) {
    if (!reader.feed(text + at, piece < size - at ? piece : size - at)) break;
  }
  Result r{reader.finish(), reader.error(), {}};
  if (r.ok) r.grid = std::move(reader.grid());
  return r;
}

// A folder of its own for the writer's output, removed at exit. Plain char
// arrays, so that nothing is destroyed before the exit handler runs.
char scratch_folder[] = "/tmp/rimmark-fuzz.XXXXXX";
char scratch_file[sizeof scratch_folder + 16];

const char* scratchFile() {
  if (scratch_file[0] == '\0') {
    check(mkdtemp(scratch_folder) != nullptr);
    std::snprintf(scratch_file, sizeof scratch_file, "%s/grid_b.txt", scratch_folder);
    std::atexit([] {
      std::remove(scratch_file);
      std::remove(scratch_folder);
    });
  }
  return scratch_file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result whole = readInPieces(data, size, size == 0 ? 1 : size);
  Result pieces = readInPieces(data, size, 1 + size % 13);
  check(whole.ok == pieces.ok);
  check(whole.error == pieces.error);
  check(whole.ok || !whole.error.empty());
  if (!whole.ok) return 0;

  const rimmark::Grid& g = whole.grid;
  std::size_t cells = g.width * g.height;
  check(cells <= size);  // every cell came from a byte of the input
  check(std::string(g.cells.get(), cells) == std::string(pieces.grid.cells.get(), cells));
  std::uint64_t n = 0, sx = 0, sy = 0;
  for (std::size_t y = 0; y < g.height; ++y) {
    for (std::size_t x = 0; x < g.width; ++x) {
      if (g.row(y)[x] == '1') {
        ++n;
        sx += x;
        sy += y;
      }
    }
  }
  check(n == g.lit_count && sx == g.column_sum && sy == g.row_sum);
  check(pieces.grid.lit_count == n && pieces.grid.column_sum == sx && pieces.grid.row_sum == sy);
  if (cells > kFilterCells) return 0;

  rimmark::Centroid c = rimmark::centroidOf(n, sx, sy);
  rimmark::MarkCell mark = rimmark::markCell(c, g.width, g.height);
  std::string got = rimmark::outlineText(g.cells.get(), g.width, g.height, mark);
  check(got == rimmark::naiveOutline(g.cells.get(), g.width, g.height, mark));

  std::string path = scratchFile();
  std::string error;
  check(rimmark::writeOutline(g.cells.get(), g.width, g.height, mark, path, error));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  check(f != nullptr);
  std::string file(got.size() + 1, '\0');
  std::size_t read = std::fread(&file[0], 1, file.size(), f);
  std::fclose(f);
  file.resize(read);
  check(file == got);
  return 0;
}
