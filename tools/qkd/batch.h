// Batch conversion: many inputs into one directory, several at a time.
#pragma once

#include <functional>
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

// Converts every item, `jobs` at a time on worker threads of this process: convert
// returns 0 on success, prints its own errors and may be called on several threads
// at once. onDone(finished, total) after each item, on one thread at a time.
// Returns the number of items that failed.
int run_parallel(const std::vector<BatchItem> &items, int jobs, const std::function<int(const BatchItem &)> &convert,
                 const std::function<void(int finished, int total)> &onDone);

class Codec;

// A command's conversion of all its items with the loaded codec: one at a time,
// each file with its own progress bar, or `jobs` at a time with one bar for the
// batch (convert is then told to stay quiet). Reports how many failed and
// returns the command's exit status.
int convert_items(const char *command, const char *verb, const std::vector<BatchItem> &items, int jobs, bool quiet,
                  const std::function<int(const Codec &, const BatchItem &, bool quiet)> &convert);

}  // namespace qkdtool
