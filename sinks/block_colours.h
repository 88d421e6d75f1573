// block_colours.h - a colour for every block by its id, distinct from its
// neighbours.
//
// Contract:
//  - labels is the caller's buffer of width x height cells, rows first (cell
//    (x, y) at labels[y * width + x]); 0 is an unlit cell, any other value the
//    id of the block holding the cell, ids 1..count. blocks[k] is the record
//    of id k + 1.
//  - Two blocks are neighbours when a cell of one lies within kNearCells
//    (Chebyshev distance: rows and columns) of a cell of the other: they touch,
//    diagonally included, or only one unlit cell lies between them. Found in
//    one pass over the labels.
//  - Every block has its own colour by its id: a golden-angle step round the
//    hue wheel per id at one lightness and saturation, so that ids next to
//    each other get hues far apart and many blocks get many colours. Where a
//    neighbour with a smaller id looks alike (no channel 48 or more apart),
//    the block takes the next variant of its id's colour (a third of a turn
//    on, another lightness), and past six variants the first colour of a
//    plain enumeration of bright triples that no such neighbour has. So
//    neighbours never share a colour, no block is dark like the unlit cells
//    (kUnlitColour), and the same labels give the same colours on every run
//    and every machine (integer arithmetic only).
//  - Memory: the neighbour pairs, 8 bytes each, with repeats folded as the
//    pass goes: up to 2 bytes a cell (half the labels' size) or twice the
//    distinct pairs, whichever is more, and as much again while folding.
//  - Failures come back as a Status (a label beyond count, a record whose id is
//    not its place, not enough memory); the records are then unchanged.
#ifndef LITGRID_SINKS_BLOCK_COLOURS_H
#define LITGRID_SINKS_BLOCK_COLOURS_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/block_stats.h"
#include "common/status.h"

namespace litgrid {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};
inline bool operator==(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
inline bool operator!=(Rgb a, Rgb b) { return !(a == b); }

// Unlit cells in the picture of the blocks.
constexpr Rgb kUnlitColour{24, 24, 24};
// Cells closer than this (or as close) make two blocks neighbours.
constexpr int kNearCells = 2;

// Variant `variant` (from 0) of the colour of block id.
Rgb blockColour(std::uint32_t id, std::size_t variant = 0);

// Every neighbouring pair once, as (smaller id, larger id), sorted by the
// larger id and then the smaller: the order in which colouring reads them.
Status findNeighbours(const std::uint32_t* labels, std::int64_t width, std::int64_t height,
                      std::size_t count,
                      std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs);

// Sets r, g, b of every record.
Status colourBlocks(const std::uint32_t* labels, std::int64_t width, std::int64_t height,
                    BlockStats* blocks, std::size_t count);

}  // namespace litgrid

#endif
