// The reader against the BMP test corpus in tests/data/bmpsuite: good files
// against their reference renderings, questionable and bad files read or
// refused with the reason we expect (and, under the sanitizers, cleanly).
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "picture/picture.h"
#include "picture/tests/test_bmp.h"

namespace {

using Rows = std::vector<std::string>;

// Paths below are built as this folder, a slash, then a key such as "g/name.bmp". The same key
// looks a file up in ref/map.tsv and in the expectation tables.
const std::string kSuite = BMPSUITE_DIR;

// Returns bare file names, without the folder. A folder that cannot be opened gives an empty list
// rather than an error, so each caller checks the count before looping; otherwise a wrong path
// would pass with nothing tested.
std::vector<std::string> bmpFiles(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir((kSuite + "/" + folder).c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // The length test comes first because size() - 4 is unsigned and would wrap on a shorter
      // name. It also drops a file called just ".bmp".
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bmp") == 0) names.push_back(name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting makes runs and their failure output repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// The red == 255 cells of a reference rendering (PNG, read by libpng's
// simplified interface, apart from the reader's own use of libpng).
Rows referenceRows(const std::string& png) {
  // libpng's simplified interface wants the struct zeroed and its version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png.c_str())) {
    ADD_FAILURE() << png << ": " << image.message;
    return {};
  }
  // Set after the header is read and before the buffer is sized, since PNG_IMAGE_SIZE depends on
  // the format. Whatever the PNG stores, the pixels then arrive as 3 bytes each, red first.
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> px(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without padding, which the index arithmetic below relies
  // on: in a picture 10 wide, the red of column 2, row 1 is byte (1 * 10 + 2) * 3 = 36.
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) {
    ADD_FAILURE() << png << ": " << image.message;
    return {};
  }
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  Rows rows;
  for (int j = 0; j < h; ++j) {
    std::string row;
    for (int i = 0; i < w; ++i) row += px[(static_cast<std::size_t>(j) * w + i) * 3] == 255 ? '1' : '0';
    rows.push_back(row);
  }
  return rows;
}

// An independent reading of an uncompressed bottom-up 8-bit file with a
// 40-byte header: palette lookup by hand. It checks the files that have no
// reference rendering.
Rows paletteRows(const std::string& path) {
  // Only for files of the layout named above: the fields are taken at fixed offsets, with no check
  // of depth, compression or header size.
  const std::string b = bmptest::readFile(path);
  // Assembles a little-endian value byte by byte; the casts to unsigned char keep bytes of 0x80
  // and up from being sign-extended.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8 |
                                      static_cast<unsigned char>(b[at + 2]) << 16 |
                                      static_cast<unsigned char>(b[at + 3]) << 24);
  };
  const std::uint32_t offset = u32(10), w = u32(18), h = u32(22);
  // Stored rows are padded to a multiple of 4 bytes: a width of 127 takes 128.
  const std::uint32_t row_bytes = (w + 3) / 4 * 4;
  Rows rows(h);
  for (std::uint32_t j = 0; j < h; ++j) {
    // The file stores the bottom row first, so output row 0 comes from the last stored row, h - 1.
    const std::size_t row = offset + static_cast<std::size_t>(h - 1 - j) * row_bytes;
    for (std::uint32_t i = 0; i < w; ++i) {
      const unsigned char index = static_cast<unsigned char>(b.at(row + i));
      // The palette starts at byte 54, after the 14-byte file header and the 40-byte one. Entries
      // are 4 bytes in the order blue, green, red, unused, hence the + 2: index 1 has its red at
      // 54 + 4 + 2 = 60. at() throws if the file is too short.
      const unsigned char red = static_cast<unsigned char>(b.at(14 + 40 + 4 * index + 2));
      rows[j] += red == 255 ? '1' : '0';
    }
  }
  return rows;
}

// Maps a file's key to the text after the first tab of its line. Lines without a tab are skipped,
// and a later line replaces an earlier one with the same key. If the file cannot be opened the map
// is empty, and the lookup in the test below then fails.
std::map<std::string, std::string> referenceMap() {
  std::map<std::string, std::string> map;
  std::ifstream in(kSuite + "/ref/map.tsv");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) map[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return map;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Each good file must be read and must have an entry in the map. The entry's ending picks the
// check: a .png name means comparing with that rendering, anything else means decoding the file
// again with paletteRows.
TEST(Corpus, GoodFilesMatchTheirReferences) {
  const std::map<std::string, std::string> refs = referenceMap();
  const std::vector<std::string> good = bmpFiles("g");
  // Pins the size of the folder, so that a missing or partly copied corpus fails; adding a good
  // file means changing this number.
  ASSERT_EQ(good.size(), 27u);
  for (const std::string& name : good) {
    const std::string key = "g/" + name;
    SCOPED_TRACE(key);
    litgrid::Picture reader;
    const litgrid::Status read = reader.read(kSuite + "/" + key);
    ASSERT_TRUE(read) << read.message();
    const auto ref = refs.find(key);
    ASSERT_NE(ref, refs.end()) << "not in ref/map.tsv";
    if (endsWith(ref->second, ".png")) {
      EXPECT_EQ(bmptest::litRows(reader), referenceRows(kSuite + "/ref/" + ref->second));
    } else {
      EXPECT_EQ(bmptest::litRows(reader), paletteRows(kSuite + "/" + key));
    }
  }
}

// What a file must give: a refusal with this reason, or a grid that matches
// this reference. A file without an entry may be read or refused.
struct Expectation {
  // Folder and name, as in "q/pal2.bmp"; it must equal the key checkFolder builds, character for
  // character.
  const char* file;
  const char* refused;  // the reason, when the file must be refused
  const char* same_as;  // a reference rendering the grid must match
};

// Reads each file of the folder and holds it to its table entry, if it has one. The refusal reason
// is tested first, so an entry sets one of the two pointers and leaves the other null.
void checkFolder(const char* folder, const std::vector<Expectation>& table) {
  const std::vector<std::string> files = bmpFiles(folder);
  ASSERT_FALSE(files.empty());
  for (const std::string& name : files) {
    const std::string key = std::string(folder) + "/" + name;
    SCOPED_TRACE(key);
    const auto e = std::find_if(table.begin(), table.end(),
                                [&](const Expectation& x) { return key == x.file; });
    litgrid::Picture reader;
    const litgrid::Status read = reader.read(kSuite + "/" + key);
    if (e != table.end() && e->refused != nullptr) {
      EXPECT_FALSE(read);
      EXPECT_EQ(read.message(), e->refused);
    } else if (e != table.end() && e->same_as != nullptr) {
      // A failed ASSERT returns from checkFolder, so the files after this one in the folder go
      // unchecked in that run.
      ASSERT_TRUE(read) << read.message();
      EXPECT_EQ(bmptest::litRows(reader), referenceRows(kSuite + "/ref/" + e->same_as));
    } else if (read) {
      // With no expectation, a successful read must still give a picture with rows and columns,
      // and a refusal must give a reason.
      EXPECT_GT(reader.width(), 0);
      EXPECT_GT(reader.height(), 0);
      EXPECT_FALSE(bmptest::litRows(reader).empty());
    } else {
      EXPECT_FALSE(read.message().empty());
    }
  }
}

// The reasons are compared as whole strings, so rewording a message in the reader means editing it
// here too. Files of different depths can share one reference because only the cells with red at
// 255 are compared, not the colours.
TEST(Corpus, QuestionableFiles) {
  checkFolder("q", {
      {"q/pal1huffmsb.bmp", "bit fields need 16 or 32 bits per pixel", nullptr},
      {"q/pal2.bmp", "unsupported bit depth 2", nullptr},
      {"q/pal2color.bmp", "unsupported bit depth 2", nullptr},
      {"q/pal8os2sp.bmp", "pixel data offset 782 lies inside the headers and palette (794 bytes)", nullptr},
      {"q/pal8os2v2-16.bmp", "unsupported header size 16", nullptr},
      {"q/pal8oversizepal.bmp", "palette of 300 colours is too large for 8 bits per pixel", nullptr},
      {"q/rgb16-231.bmp", "red channel of fewer than 4 bits is not supported", nullptr},
      {"q/rgb16-3103.bmp", "red channel of fewer than 4 bits is not supported", nullptr},
      {"q/rgba16-1924.bmp", "red channel of fewer than 4 bits is not supported", nullptr},
      {"q/rgb24jpeg.bmp", "unsupported bit depth 0", nullptr},
      {"q/rgb24png.bmp", "unsupported bit depth 0", nullptr},
      {"q/rgb24rle24.bmp", "unsupported compression 4", nullptr},
      {"q/rgba32abf.bmp", "unsupported compression 6", nullptr},
      {"q/rgba64.bmp", "unsupported bit depth 64", nullptr},
      // Pixel data further from the palette than usual, found by its offset.
      {"q/pal8offs.bmp", nullptr, "pal8.png"},
      {"q/pal8os2v2.bmp", nullptr, "pal8.png"},
      {"q/pal8os2v2-sz.bmp", nullptr, "pal8.png"},
      {"q/pal8os2v2-40sz.bmp", nullptr, "pal8.png"},
      {"q/rgb24largepal.bmp", nullptr, "rgb24.png"},
      {"q/rgb24prof.bmp", nullptr, "rgb24.png"},
      {"q/rgb32-111110.bmp", nullptr, "rgb24.png"},
      {"q/rgb32-7187.bmp", nullptr, "rgb24.png"},
      {"q/rgb32-xbgr.bmp", nullptr, "rgb24.png"},
      {"q/rgb32h52.bmp", nullptr, "rgb24.png"},
      {"q/rgba16-5551.bmp", nullptr, "rgb16.png"},
  });
}

// The sizes in these headers must be refused as such: 3000000 x 2000000 is 6 million million
// pixels against a limit of 2^28, and 8-bit indices can reach only 256 colours.
TEST(Corpus, BadFiles) {
  checkFolder("b", {
      {"b/badbitcount.bmp", "unsupported bit depth 30000", nullptr},
      {"b/badheadersize.bmp", "unsupported header size 66", nullptr},
      {"b/badpalettesize.bmp", "palette of 305402420 colours is too large for 8 bits per pixel", nullptr},
      {"b/badwidth.bmp", "width -127 is not positive", nullptr},
      {"b/reallybig.bmp",
       "picture of 3000000 x 2000000 pixels is larger than the limit of 268435456 pixels", nullptr},
      {"b/rgb16-880.bmp", "empty colour mask", nullptr},
      {"b/rletopdown.bmp", "top-down rows cannot be run-length compressed", nullptr},
      {"b/shortfile.bmp", "truncated pixel data", nullptr},
  });
}

}  // namespace
