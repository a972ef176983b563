/*
 * Turns the texts of options into numbers. Each parser sets its out parameter only after the whole
 * text has passed every check, so a caller's earlier value survives a refusal, and the message
 * returned repeats the text as given.
 */
#include "tools/qkd/options.h"

#include <cmath>
#include <cstdlib>

namespace qkdtool {

namespace {

// Digits only, short enough for a long.
bool parse_whole(const std::string &text, long *out) {
  // Nine digits are at most 999999999, which fits even a 32-bit long, so strtol cannot overflow.
  // Signs, spaces and the empty text are refused here too.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::strtol(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

std::string parse_warp(const std::string &text, float *out) {
  char *end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(v)) {
    return "--warp " + text + ": not a number";
  }
  if (!(v >= kMinWarp && v <= kMaxWarp)) return "--warp " + text + ": the warp factor must be between 0.2 and 5.0";
  *out = v;
  return "";
}

std::string parse_gap(const std::string &text, Gap *out) {
  const std::size_t colon = text.find(':');
  long first = 0;
  long count = 0;
  // "12:3" gives first 12 and count 3; "12:" fails because the text after the colon is empty, and
  // "12:0" fails on the count.
  if (colon == std::string::npos || !parse_whole(text.substr(0, colon), &first) ||
      !parse_whole(text.substr(colon + 1), &count) || count < 1) {
    return "--gap " + text + ": expected FRAME:COUNT, two whole numbers, COUNT at least 1";
  }
  out->first = first;
  out->count = count;
  return "";
}

std::string parse_rate(const std::string &text, int *out) {
  long v = 0;
  if (!parse_whole(text, &v) || v < kMinRate || v > kMaxRate) {
    return "--rate " + text + ": the sample rate must be a whole number of Hz from " + std::to_string(kMinRate) +
           " to " + std::to_string(kMaxRate);
  }
  *out = static_cast<int>(v);
  return "";
}

std::string count_of(long long n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace qkdtool
