// tags.h - the report's tag of a block: the one rule every output follows.
//
// Blocks are numbered 1, 2, ... in the order the scan first meets them. The
// n-th block's tag is the character 64 + n ('A' for the first, DEL for the
// 63rd) for the first kTaggedBlocks blocks, the codes that fit a signed char
// past '@'; later blocks have none. The tagged grid paints each tagged block's
// cells with its tag, the report names it, and the table's tag column and
// litgrid.blocks' tag column hold its code.
#ifndef LITGRID_SINKS_TAGS_H
#define LITGRID_SINKS_TAGS_H

#include <cstdint>

namespace litgrid {

constexpr int kTaggedBlocks = 63;

// The tag of block n (1-based), or 0 when it has none.
constexpr char tagOf(std::int64_t n) {
  return n >= 1 && n <= kTaggedBlocks ? static_cast<char>(64 + n) : '\0';
}

}  // namespace litgrid

#endif  // LITGRID_SINKS_TAGS_H
