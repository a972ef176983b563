/*
 * Sorts ranges by start, then joins neighbours in one pass.
 */
#include "tools/qkd/gaps.h"

#include <algorithm>

namespace qkdtool {

void merge_gaps(std::vector<Gap> *gaps) {
  std::sort(gaps->begin(), gaps->end(), [](const Gap &a, const Gap &b) { return a.first < b.first; });
  std::vector<Gap> merged;
  for (const Gap &g : *gaps) {
    if (!merged.empty() && g.first <= merged.back().first + merged.back().count) {
      // {0, 5} and {5, 3} become {0, 8}; max keeps {0, 10} whole when {2, 3} lies inside.
      merged.back().count = std::max(merged.back().count, g.first + g.count - merged.back().first);
    } else {
      merged.push_back(g);
    }
  }
  *gaps = merged;
}

}  // namespace qkdtool
