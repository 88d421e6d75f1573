// picture_rows.h - a picture's lit cells as a row source (common/row_source.h):
// decoded row by row under a lit rule (readPictureCells, picture/picture.h)
// and handed to the labelling core a chunk at a time.
//
// Contract:
//  - feed() decodes the picture at path under rule and hands its cells ('1'
//    lit, '0' not) top to bottom in chunks of the taker's chunkRows() rows,
//    in one buffer of the source's own that the next chunk reuses (the rows
//    do not stay). threads is readPictureCells' (a TIFF's bands at once).
//  - threshold(): once feed() has begun the taker, the picture's Otsu level
//    applied by the rule, or -1 for a rule without one.
//  - Memory: a chunk of rows and what the decoder holds (picture.h).
//  - Failures: the decoder's, lack of memory; the taker's as it gave them.
#ifndef LITGRID_PICTURE_PICTURE_ROWS_H
#define LITGRID_PICTURE_PICTURE_ROWS_H

#include <string>

#include "common/row_source.h"
#include "common/status.h"
#include "picture/lit_rule.h"

namespace litgrid {

class PictureRowSource final : public RowSource {
 public:
  PictureRowSource(std::string path, const LitRule& rule, unsigned threads = 1)
      : path_(std::move(path)), rule_(rule), threads_(threads) {}
  Status feed(RowTaker& taker) override;
  int threshold() const { return threshold_; }

 private:
  std::string path_;
  LitRule rule_;
  unsigned threads_;
  int threshold_ = -1;
};

}  // namespace litgrid

#endif
