// floodkit.h - small helpers for hosts that label integer grids.
//
// Label grid: an array of row pointers, each row an array of int cells,
// addressed grid[row][column]. The caller allocates, owns and frees it; these
// functions only read and write cells. Cell values: 0 is an object cell not yet
// labelled, -1 a barrier, any other value a label given earlier.
//
// Object fill (objSize): takes the row in x and the column in y. It works on
// the fixed window of kFillRows x kFillColumns cells (rows 0..240, columns
// 0..320) and is not told the grid's size, so the caller's grid MUST hold every
// cell of that window; cells beyond it are never read or written. The fill
// labels at most up to a count of kFillLimit: every visit made at the limit
// writes kFillLimitLine to standard output (a large object gives it many
// times) and the object is left partly labelled. That line is the only report.
// The fill runs on a work list of its own of about 20 KiB on the caller's
// stack, not on nested calls, so it may be called from a thread with a small
// stack (256 KiB is ample). It allocates nothing and keeps no state; one fill
// at a time per grid and set of counters, and the five counters must be
// distinct variables outside the grid.
//
// Label grid writer (writeToFile): dumps the grid to "out.txt" in the working
// directory, one byte per cell (the value modulo 256), one line per row. The
// file is written beside its final place and renamed into it, so "out.txt" is
// either the whole new grid or what it was before.
//
// Float helpers: each computes exactly one IEEE 754 single-precision operation
// and checks nothing, so a zero divisor gives an infinity (or NaN for 0 / 0)
// and NaN arguments give NaN. The block analysis divides its centroids with
// f_div.
#ifndef LITGRID_FLOODKIT_FLOODKIT_H
#define LITGRID_FLOODKIT_FLOODKIT_H

#include <string>

float f_div(float a, float b);
float f_mul(float a, float b);
float f_add(float a, float b);
float f_sub(float a, float b);

// Moves the ends of the unit interval just inside it: 1.0 becomes 0.999999f
// (bits 0x3F7FFFEF) and 0.0 or -0.0 becomes 0.000001f (bits 0x358637BD).
// Every other value, NaN and the infinities included, comes back unchanged.
float fixEdge(float a);

namespace litgrid {

// The fill window: rows 0..kFillRows-1, columns 0..kFillColumns-1.
constexpr int kFillRows = 241;
constexpr int kFillColumns = 321;
// The count at which the fill labels no more cells.
constexpr int kFillLimit = 25000;
// Written (followed by std::endl) by every visit made at the limit.
constexpr const char kFillLimitLine[] = "Stack Overflow!!! Remove large objects from the image.";

}  // namespace litgrid

// Labels with cval the 4-connected region of cells holding 0 that contains
// (x = row, y = column), visiting the neighbours (x+1,y), (x,y+1), (x-1,y),
// (x,y-1) in that order, depth first, each cell read at the moment of its visit.
// Adds one to size per labelled cell and widens the bounds (xmin/xmax bound
// rows, ymin/ymax columns; a bound already beyond the region stays). A start
// outside the window or on a cell not holding 0 changes nothing. A count that
// starts at or above kFillLimit writes the limit line once and labels nothing.
// cval 0 is accepted: the cells keep 0 and a region of two or more cells drives
// size to the limit.
void objSize(int x, int y, int cval, int& size, int& xmax, int& xmin, int& ymax, int& ymin,
             int** image);

// Writes rows 0..height-1 of columns 0..width-1 to "out.txt": each cell as the
// byte (value mod 256), a "\n" after each row, nothing else. height <= 0 gives
// an empty file; width <= 0 gives height empty lines (img may then be null, and
// its rows are not read). Returns 0 when the file was written whole, 1 when it
// could not be created or written (an existing "out.txt" is then untouched).
int writeToFile(int height, int width, int** img);

// Each writes its value on standard output, then std::endl: the string's
// characters, the one character, or the int as a number.
void echo(std::string h);
void echo(char h);
void echo(int h);

// Do no work: getZval returns 0 and reads no cell (img may be null);
// tagObjects returns at once.
int getZval(int height, int width, int** img);
void tagObjects(int height, int width, int** img);

#endif
