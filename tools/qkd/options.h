// The texts the subcommands take as numbers, checked whole: the parsers return
// "" or the message that says what is wrong with the text.
#pragma once

#include <string>
#include <vector>

#include "tools/qkd/codec_host.h"

namespace qkdtool {

using qkd::kMaxWarp;
using qkd::kMinWarp;
inline constexpr int kMinRate = 1000;
inline constexpr int kMaxRate = 384000;

// "--warp F": a number from 0.2 to 5.0.
std::string parse_warp(const std::string &text, float *out);
// "--gap FRAME:COUNT": two whole numbers, COUNT at least 1.
std::string parse_gap(const std::string &text, Gap *out);
// "--rate R": a whole number of Hz from 1000 to 384000.
std::string parse_rate(const std::string &text, int *out);

// "1 byte", "2 bytes".
std::string count_of(long long n, const char *one, const char *many);

}  // namespace qkdtool
