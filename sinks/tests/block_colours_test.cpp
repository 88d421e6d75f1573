#include "sinks/block_colours.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/block_fixture.h"
#include "tests/scenes.h"

namespace {

using litgrid::Rgb;
using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Every pair of cells within two rows and two columns, the plain way.
Pairs neighboursByEveryCellPair(const Labelled& g) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> found;
  for (std::int64_t y = 0; y < g.height; ++y)
    for (std::int64_t x = 0; x < g.width; ++x)
      for (std::int64_t v = y - 2; v <= y + 2; ++v)
        for (std::int64_t u = x - 2; u <= x + 2; ++u) {
          if (u < 0 || v < 0 || u >= g.width || v >= g.height) continue;
          const std::uint32_t a = g.at(x, y), b = g.at(u, v);
          if (a != 0 && b != 0 && a < b) found.emplace(a, b);
        }
  Pairs out(found.begin(), found.end());
  std::sort(out.begin(), out.end(), [](const auto& p, const auto& q) {
    return std::make_pair(p.second, p.first) < std::make_pair(q.second, q.first);
  });
  return out;
}

struct Scene {
  const char* name;
  std::vector<std::string> rows;
};

std::vector<Scene> scenes() {
  return {
      {"empty", {"....", "...."}},
      {"one cell", {"1"}},
      {"row of specks", {"1.1.1.1.1.1"}},
      {"gap of one", {"1.1", "...", "1.1"}},
      {"gap of two", {"1..1", "....", "....", "1..1"}},
      {"diagonal", {"1.", ".1"}},
      {"checkerboard", {"1.1.1.1", ".1.1.1.", "1.1.1.1", ".1.1.1.", "1.1.1.1"}},
      // A ring and the specks around and inside it: one block with many
      // neighbours, more than the palette holds.
      {"ring and specks",
       {"1.1.1.1.1.1.1.1.1", ".................", "1.1111111111111.1", "..1...........1..",
        "1.1.1.1.1.1.1.1.1", "..1...........1..", "1.1111111111111.1", ".................",
        "1.1.1.1.1.1.1.1.1"}},
      {"noise", noiseRows(61, 47, 3)},
      // Every cell a block with a dozen others near it: enough pairs that
      // repeats are folded during the pass.
      {"large checkerboard", scenes::checkerboard(170, 170, '.')},
      {"noise, one side", noiseRows(200, 1, 5)},
      {"noise, one column", noiseRows(1, 200, 9)},
  };
}

TEST(BlockColours, NeighboursAreEveryPairWithinTwoCells) {
  for (const Scene& s : scenes()) {
    const Labelled g = labelRows(s.rows);
    Pairs pairs;
    ASSERT_TRUE(
        litgrid::findNeighbours(g.labels.data(), g.width, g.height, g.blocks.size(), pairs).ok());
    EXPECT_EQ(pairs, neighboursByEveryCellPair(g)) << s.name;
  }
}

TEST(BlockColours, NeighboursDifferAndNoBlockLooksUnlit) {
  for (const Scene& s : scenes()) {
    Labelled g = labelRows(s.rows);
    ASSERT_TRUE(
        litgrid::colourBlocks(g.labels.data(), g.width, g.height, g.blocks.data(), g.blocks.size())
            .ok());
    const auto colour = [&](std::uint32_t id) {
      const litgrid::BlockStats& b = g.blocks[id - 1];
      return Rgb{b.r, b.g, b.b};
    };
    for (const auto& p : neighboursByEveryCellPair(g))
      EXPECT_NE(colour(p.first), colour(p.second))
          << s.name << ": blocks " << p.first << " and " << p.second;
    for (const auto& b : g.blocks) {
      // Far from the unlit grey: at least one channel well above it.
      const int brightest = std::max({int{b.r}, int{b.g}, int{b.b}});
      EXPECT_GE(brightest, litgrid::kUnlitColour.r + 100) << s.name << ": block " << b.id;
    }
    // The same labels, again: the same colours.
    Labelled again = labelRows(s.rows);
    ASSERT_TRUE(litgrid::colourBlocks(again.labels.data(), again.width, again.height,
                                      again.blocks.data(), again.blocks.size())
                    .ok());
    for (std::size_t k = 0; k < g.blocks.size(); ++k)
      EXPECT_EQ(colour(static_cast<std::uint32_t>(k + 1)),
                (Rgb{again.blocks[k].r, again.blocks[k].g, again.blocks[k].b}))
          << s.name;
  }
}

TEST(BlockColours, FixedColoursForAFixedGrid) {
  // Each id its own colour: 1, 2 and 3 golden-angle steps round the wheel,
  // none alike. A change of sequence changes every picture.
  Labelled g = labelRows({"1.....1", ".1....."});
  ASSERT_TRUE(
      litgrid::colourBlocks(g.labels.data(), g.width, g.height, g.blocks.data(), g.blocks.size())
          .ok());
  ASSERT_EQ(g.blocks.size(), 3u);
  EXPECT_EQ((Rgb{g.blocks[0].r, g.blocks[0].g, g.blocks[0].b}), (Rgb{70, 124, 255}));
  EXPECT_EQ((Rgb{g.blocks[1].r, g.blocks[1].g, g.blocks[1].b}), (Rgb{179, 255, 70}));
  EXPECT_EQ((Rgb{g.blocks[2].r, g.blocks[2].g, g.blocks[2].b}), (Rgb{255, 70, 233}));
}

bool alike(Rgb a, Rgb b) { return std::abs(a.r - b.r) < 48 && std::abs(a.g - b.g) < 48 && std::abs(a.b - b.b) < 48; }

// Ids next to each other never look alike; blocks that touch never do either
// when the variants suffice (a few neighbours each), and a look-alike
// neighbour moves the later block to a variant of its own colour.
TEST(BlockColours, NeighbouringIdsAndTouchingBlocksLookApart) {
  for (std::uint32_t id = 1; id < 100000; ++id)
    ASSERT_FALSE(alike(litgrid::blockColour(id), litgrid::blockColour(id + 1))) << id;
  for (const char* name : {"row of specks", "gap of one", "diagonal", "noise"}) {
    for (const Scene& s : scenes()) {
      if (std::string(s.name) != name) continue;
      Labelled g = labelRows(s.rows);
      ASSERT_TRUE(litgrid::colourBlocks(g.labels.data(), g.width, g.height, g.blocks.data(), g.blocks.size()).ok());
      for (const auto& p : neighboursByEveryCellPair(g)) {
        const litgrid::BlockStats &a = g.blocks[p.first - 1], &b = g.blocks[p.second - 1];
        EXPECT_FALSE(alike(Rgb{a.r, a.g, a.b}, Rgb{b.r, b.g, b.b})) << name << ": " << p.first << ", " << p.second;
      }
    }
  }
}

// Many separate blocks, far apart: every one its own colour, by its id.
TEST(BlockColours, ManySeparateBlocksUseManyColours) {
  std::vector<std::string> rows;
  for (int r = 0; r < 12; ++r) {
    rows.push_back(std::string(60, '.'));
    std::string line;
    for (int c = 0; c < 10; ++c) line += "11....";
    rows.push_back(line);
    rows.push_back(line);
  }
  Labelled g = labelRows(rows);
  ASSERT_EQ(g.blocks.size(), 120u);
  ASSERT_TRUE(litgrid::colourBlocks(g.labels.data(), g.width, g.height, g.blocks.data(), g.blocks.size()).ok());
  std::set<std::uint32_t> seen;
  for (const auto& b : g.blocks) {
    EXPECT_EQ((Rgb{b.r, b.g, b.b}), litgrid::blockColour(static_cast<std::uint32_t>(b.id))) << b.id;
    seen.insert((std::uint32_t{b.r} << 16) | (std::uint32_t{b.g} << 8) | b.b);
  }
  EXPECT_EQ(seen.size(), 120u);
}

// Twenty ids that all meet one another (the labels need not be connected:
// each pair sits side by side once, three unlit cells from the next pair)
// need twenty colours, more than the fixed palette holds.
TEST(BlockColours, BeyondThePalette) {
  constexpr std::uint32_t kIds = 20;
  std::vector<std::uint32_t> labels;
  for (std::uint32_t i = 1; i <= kIds; ++i)
    for (std::uint32_t j = i + 1; j <= kIds; ++j) labels.insert(labels.end(), {i, j, 0, 0, 0});
  std::vector<litgrid::BlockStats> blocks(kIds);
  for (std::uint32_t k = 0; k < kIds; ++k) blocks[k].id = k + 1;
  const std::int64_t width = static_cast<std::int64_t>(labels.size());
  Pairs pairs;
  ASSERT_TRUE(litgrid::findNeighbours(labels.data(), width, 1, kIds, pairs).ok());
  EXPECT_EQ(pairs.size(), kIds * (kIds - 1) / 2);
  ASSERT_TRUE(litgrid::colourBlocks(labels.data(), width, 1, blocks.data(), kIds).ok());
  std::set<std::uint32_t> seen;
  for (const auto& b : blocks) {
    seen.insert((std::uint32_t{b.r} << 16) | (std::uint32_t{b.g} << 8) | b.b);
    EXPECT_GE(std::max({int{b.r}, int{b.g}, int{b.b}}), 128) << b.id;
  }
  EXPECT_EQ(seen.size(), kIds);
}

TEST(BlockColours, SequenceIsBright) {
  for (std::uint32_t id = 1; id <= 5000; ++id) {
    for (std::size_t v = 0; v < 12; ++v) {
      const Rgb c = litgrid::blockColour(id, v);
      EXPECT_GE(std::max({int{c.r}, int{c.g}, int{c.b}}), 128) << id << " " << v;
    }
  }
}

TEST(BlockColours, RefusesLabelsAndRecordsThatDoNotMatch) {
  Labelled g = labelRows({"1.1"});
  g.blocks[0].r = 7;
  std::vector<std::uint32_t> bad = g.labels;
  bad[2] = 3;  // only two blocks
  litgrid::Status s =
      litgrid::colourBlocks(bad.data(), g.width, g.height, g.blocks.data(), g.blocks.size());
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "cell (2,0) holds label 3, beyond the 2 blocks");
  EXPECT_EQ(g.blocks[0].r, 7);
  g.blocks[1].id = 5;
  s = litgrid::colourBlocks(g.labels.data(), g.width, g.height, g.blocks.data(), g.blocks.size());
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "record 1 has id 5, expected 2");
}

}  // namespace
