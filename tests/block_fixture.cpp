#include "tests/block_fixture.h"

#include <random>

#include "tests/reference_labels.h"

Labelled labelRows(const std::vector<std::string>& rows) {
  // The one plain labelling of the tests, seen with the grid's size and lit count.
  reference::Labelling r = reference::label(rows, 4);
  Labelled g;
  g.height = static_cast<std::int64_t>(rows.size());
  g.width = rows.empty() ? 0 : static_cast<std::int64_t>(rows[0].size());
  for (const litgrid::BlockStats& b : r.blocks) g.lit += b.size;
  g.labels = std::move(r.labels);
  g.blocks = std::move(r.blocks);
  return g;
}

std::vector<std::string> noiseRows(int width, int height, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> rows(static_cast<std::size_t>(height),
                                std::string(static_cast<std::size_t>(width), '.'));
  for (auto& r : rows)
    for (auto& c : r) c = (gen() & 1) ? '1' : '.';
  return rows;
}
