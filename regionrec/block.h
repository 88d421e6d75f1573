// block.h - the record of one block found by the block analysis.
//
// Coordinates: x is a column (0 at the left), y is a row (0 at the top). The
// bounding box is inclusive: block_xmin and block_xmax are themselves columns
// holding cells of the block, and likewise for the rows.
//
// A block filled in by the analysis satisfies
//   block_size >= 1, block_size <= box area,
//   block_xmin <= centroid_x <= block_xmax, block_ymin <= centroid_y <= block_ymax.
// Every field starts at 0, so a record that nothing has filled yet reads as
// zeros rather than as garbage. block_r, block_g and block_b are colour slots:
// class image leaves them 0 and never reads them; the blobscan program sets
// them to each block's colour in the picture it draws for --picture. In a
// host's image they are the host's to use.
//
// Ownership: the analysis keeps the only pointer to each record it creates and
// destroys the record with its image; a record does not know its image.
#ifndef LITGRID_REGIONREC_BLOCK_H
#define LITGRID_REGIONREC_BLOCK_H

class block {
 public:
  int centroid_x = 0;  // mean column of the cells, truncated
  int centroid_y = 0;  // mean row of the cells, truncated
  int block_xmax = 0;
  int block_xmin = 0;
  int block_ymax = 0;
  int block_ymin = 0;
  int block_r = 0;
  int block_g = 0;
  int block_b = 0;
  int block_size = 0;  // number of cells
  int block_tag = 0;   // character code of the tag: 65 ('A') for the first block

  // True when column x and row y lie strictly inside the bounding box: a point
  // on an edge row or column is not contained. Reads only the box fields.
  bool checkContained(int x, int y) const;
};

#endif
