// The engine's own elementary functions. Built from +, -, *, / and sqrt alone
// (and exact scaling by powers of two), so every IEEE-754 machine computes the
// same bits with the project's flags, whatever its C library does. Each value
// is evaluated as a double-double (about 100 correct bits) and rounded once,
// which makes the result the correctly rounded double except for arguments
// within about 2^-100 of a rounding boundary.
//
// Domain: the trigonometric functions reduce exactly for |x| < 2^20 (beyond,
// they stay in [-1, 1] but are not accurate); results that underflow to
// subnormals may be off by an ulp. NaN in gives NaN out; overflow gives inf.
#pragma once

namespace qkd::cr {

double sin(double x);
double cos(double x);
double acos(double x);  // NaN outside [-1, 1]
double exp(double x);
double sinh(double x);
double log(double x);  // -inf at 0, NaN below
double log2(double x);
double log10(double x);
double pow(double x, double y);  // x < 0 only for whole y

// The float nearest to the same values, for callers that store a float: a
// plain double evaluation settles almost every argument, so these cost little
// more than the C library's double functions.
float cos_f(double x);
float acos_f(double x);
float exp_f(double x);
float pow_f(double x, double y);
float log2_f(double x);
float log10_f(double x);

// Sees every call with its arguments and result (y is 0 for one-argument
// functions). For the accuracy check; null (the default) records nothing.
// Set it before any thread calls these functions.
using CallRecorder = void (*)(const char *function, double x, double y, double result);
void set_call_recorder(CallRecorder recorder);

}  // namespace qkd::cr
