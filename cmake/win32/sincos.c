/* GCC folds sin(x) and cos(x) of one argument into sincos(), which msvcrt.dll
 * lacks and mingw-w64 supplies as x87 code, off by far more than an ulp near
 * multiples of pi/2. This one takes msvcrt's sin and cos, as the rest of the
 * engine does, so the Windows build computes what the Linux build computes.
 * The float and long double forms live here too: mingw-w64 keeps all three in
 * one object, which would otherwise come in beside this one.
 * Compiled with -fno-builtin: none of them may fold into a call of itself. */
#include <math.h>

void sincos(double x, double *s, double *c) {
  *s = sin(x);
  *c = cos(x);
}

void sincosf(float x, float *s, float *c) {
  *s = sinf(x);
  *c = cosf(x);
}

void sincosl(long double x, long double *s, long double *c) {
  *s = sinl(x);
  *c = cosl(x);
}
