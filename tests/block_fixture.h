// block_fixture.h - labels and records of a small text grid from the tests'
// plain labelling (reference_labels.h, 4-connectivity), for the tests of the
// table, the colours and the picture. Rows first; '1' is lit, anything else unlit.
#ifndef LITGRID_BLOBSCAN_TESTS_BLOCK_FIXTURE_H
#define LITGRID_BLOBSCAN_TESTS_BLOCK_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/block_stats.h"

struct Labelled {
  std::int64_t width = 0, height = 0;
  std::int64_t lit = 0;
  std::vector<std::uint32_t> labels;  // rows first, 0 unlit, else id
  std::vector<litgrid::BlockStats> blocks;
  std::uint32_t at(std::int64_t x, std::int64_t y) const {
    return labels[static_cast<std::size_t>(y * width + x)];
  }
};

Labelled labelRows(const std::vector<std::string>& rows);

// A grid of width x height whose cells are lit with probability 1/2, from a
// fixed seed.
std::vector<std::string> noiseRows(int width, int height, unsigned seed);

#endif
