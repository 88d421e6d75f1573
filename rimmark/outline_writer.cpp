#include "rimmark/outline_writer.h"

#include "common/atomic_file.h"

namespace rimmark {

bool outlineName(const std::string& input, std::string& output) {
  if (input.size() < kReplacedChars) return false;
  output = input.substr(0, input.size() - kReplacedChars) + "_b.txt";
  return true;
}

bool writeOutline(const char* cells, std::size_t width, std::size_t height, const MarkCell& mark,
                  const std::string& path, std::string& error) {
  litgrid::AtomicFile file(path);
  if (!file.open()) {
    error = file.error();
    return false;
  }
  // A failed write is remembered by the file and reported by commit(), so the
  // rows keep coming only while the writes succeed.
  filterOutline(cells, width, height, mark,
                [&file](const char* row, std::size_t n) { return file.write(row, n); });
  if (!file.commit()) {
    error = file.error();
    return false;
  }
  return true;
}

}  // namespace rimmark
