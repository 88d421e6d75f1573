// Prints the table of every block of a picture (default picture.png) as CSV.
#include <sinks/block_table.h>
#include <core/labeler.h>
#include <picture/lit_rule.h>
#include <picture/picture.h>
#include <cstdio>
#include <vector>
int main(int argc, char** argv) {
  litgrid::Picture picture;
  litgrid::Grid grid;
  std::vector<litgrid::BlockStats> blocks;
  litgrid::Status s = picture.read(argc > 1 ? argv[1] : "picture.png");
  if (s) s = litgrid::litGrid(picture, litgrid::LitRule(), grid);  // lit: red=255
  if (s) s = litgrid::labelGrid(grid, litgrid::LabelOptions(), blocks);
  litgrid::FdSink out(1);  // standard output
  if (s) s = litgrid::writeBlockTable(out, litgrid::TableFormat::kCsv, true, {}, blocks.data(), blocks.size());
  if (s && !out.flush()) s = litgrid::Status::failure(out.error());
  if (!s) std::fprintf(stderr, "host: %s\n", s.message().c_str());
  return s ? 0 : 1;
}
