// The label grid writer and the console helpers.
#include <iostream>

#include "common/atomic_file.h"
#include "floodkit/floodkit.h"

namespace {
constexpr const char kLabelGridFile[] = "out.txt";
constexpr int kWritten = 0;
constexpr int kNotWritten = 1;
}  // namespace

int writeToFile(int height, int width, int** img) {
  litgrid::AtomicFile out(kLabelGridFile);
  if (!out.open()) return kNotWritten;
  for (int i = 0; i < height; ++i) {
    if (width > 0) {
      const int* row = img[i];
      for (int j = 0; j < width; ++j) {
        // The low eight bits, taken modulo 256 the same way for negative cells.
        out.put(static_cast<char>(static_cast<unsigned char>(row[j])));
      }
    }
    if (!out.put('\n')) break;  // the failure is reported by commit()
  }
  return out.commit() ? kWritten : kNotWritten;
}

void echo(std::string h) { std::cout << h << std::endl; }
void echo(char h) { std::cout << h << std::endl; }
void echo(int h) { std::cout << h << std::endl; }

int getZval(int, int, int**) { return 0; }
void tagObjects(int, int, int**) {}
