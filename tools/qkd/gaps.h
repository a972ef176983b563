// Lost frames as ranges, for the tool's --gap and the web page's lost frames.
#pragma once

#include <cstdint>
#include <vector>

namespace qkdtool {

// Comfort noise in place of frames [first, first + count) of the input.
struct Gap {
  int64_t first = 0;
  int64_t count = 0;
};

// Sorts the gaps and merges the ones that touch or overlap.
void merge_gaps(std::vector<Gap> *gaps);

}  // namespace qkdtool
