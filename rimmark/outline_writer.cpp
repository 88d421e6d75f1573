#include "rimmark/outline_writer.h"

#include <new>

#include "common/atomic_file.h"

namespace litgrid {

bool outlineName(const std::string& input, std::string& output) {
  if (input.size() < kReplacedChars) return false;
  output = input.substr(0, input.size() - kReplacedChars) + "_b.txt";
  return true;
}

bool writeOutline(const char* cells, std::size_t width, std::size_t height, const MarkCell& mark,
                  const std::string& path, std::string& error) {
  // Destroying the file uncommitted removes its temporary file, so a lack of
  // memory (the filter's two lines, the file's buffer) leaves nothing behind.
  try {
    AtomicFile file(path);
    if (!file.open()) {
      error = file.error();
      return false;
    }
    // A failed write is remembered by the file and reported by commit(), so
    // the rows keep coming only while the writes succeed.
    filterOutline(cells, width, height, mark,
                  [&file](const char* row, std::size_t n) { return file.write(row, n); });
    if (file.commit()) return true;
    error = file.error();
    return false;
  } catch (const std::bad_alloc&) {
    error = "not enough memory to write the outline";
    return false;
  }
}

}  // namespace litgrid
