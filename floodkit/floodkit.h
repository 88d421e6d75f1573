// floodkit.h - small helpers for hosts that label integer grids.
//
// Float helpers: each computes exactly one IEEE 754 single-precision operation
// and checks nothing, so a zero divisor gives an infinity (or NaN for 0 / 0)
// and NaN arguments give NaN. The block analysis divides its centroids with
// f_div.
#ifndef LITGRID_FLOODKIT_FLOODKIT_H
#define LITGRID_FLOODKIT_FLOODKIT_H

float f_div(float a, float b);
float f_mul(float a, float b);
float f_add(float a, float b);
float f_sub(float a, float b);

// Moves the ends of the unit interval just inside it: 1.0 becomes 0.999999f
// (bits 0x3F7FFFEF) and 0.0 or -0.0 becomes 0.000001f (bits 0x358637BD).
// Every other value, NaN and the infinities included, comes back unchanged.
float fixEdge(float a);

#endif
