// Batch conversion: many inputs into one directory, in parallel processes.
#pragma once

#include <string>
#include <vector>

namespace qkdtool {

struct BatchItem {
  std::string input;
  std::string output;
};

// Output names DIR/<input's name without extension><extension>; creates DIR when missing.
// Refuses standard input and two inputs that would write the same file. Returns "" or the reason.
std::string plan_batch(const std::vector<std::string> &inputs, const std::string &dir, const std::string &extension,
                       std::vector<BatchItem> *items);

// The machine's cores, at least 1.
int default_jobs();

// Runs this program once per item, `jobs` at a time: args, then the item's input and output.
// The programs print their own errors. onDone(finished, total) after each one.
// Returns the number of items that failed.
int run_parallel(const std::vector<std::string> &args, const std::vector<BatchItem> &items, int jobs,
                 void (*onDone)(int finished, int total, void *user), void *user);

}  // namespace qkdtool
