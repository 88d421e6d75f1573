#include "floodkit/floodkit.h"

float f_div(float a, float b) { return a / b; }
float f_mul(float a, float b) { return a * b; }
float f_add(float a, float b) { return a + b; }
float f_sub(float a, float b) { return a - b; }

float fixEdge(float a) {
  // Tests are IEEE equality: -0.0 equals 0.0, NaN equals nothing.
  if (a == 1.0f) a = 0.999999f;
  if (a == 0.0f) a = 0.000001f;
  return a;
}
