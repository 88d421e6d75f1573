// lit_sums.h - reads rimmark's grid (the shared reader, strict mode) and
// counts its lit cells and sums their positions on the way, one row at a
// time while the row is still in the cache.
//
// Contract:
//  - Cells are addressed as (column, row) from the top left; only '1' is lit.
//  - The grid and its sums come from litgrid::readTextGridFile in strict mode:
//    its limits and messages are the reader's ("line 7 has 5 cells, expected
//    8"); on failure the grid is empty and the sums are 0.
//  - Within kStrictMaxCells cells the count and the sums (column and row
//    numbers each below 2^31) fit in 64 bits.
#ifndef LITGRID_RIMMARK_LIT_SUMS_H
#define LITGRID_RIMMARK_LIT_SUMS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/grid.h"
#include "common/status.h"
#include "common/text_grid.h"

namespace litgrid {

struct LitSums {
  std::uint64_t lit_count = 0;   // cells holding '1'
  std::uint64_t column_sum = 0;  // sum of the column numbers of the lit cells
  std::uint64_t row_sum = 0;     // sum of the row numbers of the lit cells
};

// The sums of one row of width cells, row number y, added to sums.
void addRowSums(const char* row, std::size_t width, std::size_t y, LitSums& sums);

// A GridBuilder that adds each row to its sums as the row completes; read in
// bands, each band has sums of its own, added up in band order at the end.
class LitSumBuilder : public GridBuilder {
 public:
  Status begin(std::size_t width, std::size_t height) override;
  Status rowDone(std::size_t y) override;
  Status bands(std::size_t n) override;
  void rowFilled(std::size_t band, std::size_t y) override;
  Status allRowsDone() override;
  const LitSums& sums() const { return sums_; }

 private:
  LitSums sums_;
  std::vector<LitSums> band_sums_;
};

// Reads the text grid at path, or the size bytes at data, strictly; with a
// pool, a regular file on all its threads (the same grid and sums).
Status readLitGridFile(const std::string& path, Grid& grid, LitSums& sums);
Status readLitGridFile(const std::string& path, Grid& grid, LitSums& sums, ThreadPool& pool,
                       std::size_t band_bytes = kReadChunk);
Status readLitGrid(const char* data, std::size_t size, Grid& grid, LitSums& sums);

}  // namespace litgrid

#endif
