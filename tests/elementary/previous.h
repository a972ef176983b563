// The float forms of the engine's elementary functions before their fast paths
// were shortened (tests/elementary/previous.cpp), to compare against.
#pragma once

namespace qkd::cr_previous {

double sin(double x);
double cos(double x);
double acos(double x);
double exp(double x);
double sinh(double x);
double log(double x);
double log2(double x);
double log10(double x);
double pow(double x, double y);

float cos_f(double x);
float acos_f(double x);
float exp_f(double x);
float pow_f(double x, double y);
float log2_f(double x);
float log10_f(double x);

using CallRecorder = void (*)(const char *function, double x, double y, double result);
void set_call_recorder(CallRecorder recorder);

}  // namespace qkd::cr_previous
