// Reads fuzzer bytes as a text grid with rimmark's reader (the shared reader in
// strict mode, from memory), once whole and once in small pieces (both must
// agree: cells, sums and message), checks the sums
// against a plain count, and for grids that read runs the filter against the
// nine-read reference and the writer into a scratch folder, whose file must
// hold the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rimmark/lit_sums.h"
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
  litgrid::Status status;
  litgrid::Grid grid;
  litgrid::LitSums sums;
};

// The whole input through the in-memory entry point.
Result readWhole(const std::uint8_t* data, std::size_t size) {
  Result r;
  r.status = litgrid::readLitGrid(reinterpret_cast<const char*>(data), size, r.grid, r.sums);
  return r;
}

// The same input fed in pieces, its size unknown to the reader.
Result readInPieces(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  litgrid::LitSumBuilder builder;
  litgrid::TextGridReader reader(litgrid::GridMode::kStrict, builder);
  const char* text = reinterpret_cast<const char*>(data);
  for (std::size_t at = 0; at < size && !reader.complete(); at += piece) {
    if (!reader.feed(text + at, piece < size - at ? piece : size - at)) break;
  }
  Result r;
  r.status = reader.finish();
  if (r.status) {
    r.grid = std::move(builder.grid());
    r.sums = builder.sums();
  }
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
  Result whole = readWhole(data, size);
  Result pieces = readInPieces(data, size, 1 + size % 13);
  check(whole.status.ok() == pieces.status.ok());
  check(whole.status.message() == pieces.status.message());
  check(whole.status.ok() || !whole.status.message().empty());
  if (!whole.status) return 0;

  const litgrid::Grid& g = whole.grid;
  std::size_t cells = g.cells();
  check(cells <= size);  // every cell came from a byte of the input
  check(pieces.grid.width() == g.width() && pieces.grid.height() == g.height());
  check(std::string(g.data(), cells) == std::string(pieces.grid.data(), cells));
  std::uint64_t n = 0, sx = 0, sy = 0;
  for (std::size_t y = 0; y < g.height(); ++y) {
    for (std::size_t x = 0; x < g.width(); ++x) {
      if (g.row(y)[x] == '1') {
        ++n;
        sx += x;
        sy += y;
      }
    }
  }
  check(n == whole.sums.lit_count && sx == whole.sums.column_sum && sy == whole.sums.row_sum);
  check(pieces.sums.lit_count == n && pieces.sums.column_sum == sx && pieces.sums.row_sum == sy);
  if (cells > kFilterCells) return 0;

  litgrid::Centroid c = litgrid::centroidOf(n, sx, sy);
  litgrid::MarkCell mark = litgrid::markCell(c, g.width(), g.height());
  std::string got = litgrid::outlineText(g.data(), g.width(), g.height(), mark);
  check(got == litgrid::naiveOutline(g.data(), g.width(), g.height(), mark));

  std::string path = scratchFile();
  std::string error;
  check(litgrid::writeOutline(g.data(), g.width(), g.height(), mark, path, error));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  check(f != nullptr);
  std::string file(got.size() + 1, '\0');
  std::size_t read = std::fread(&file[0], 1, file.size(), f);
  std::fclose(f);
  file.resize(read);
  check(file == got);
  return 0;
}
