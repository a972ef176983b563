// The engine keeps no shared state a conversion could disturb (its tables are
// built once, behind std::call_once; the host stand-in locks its broker), so
// parallel conversions are threads over one loaded plug-in, each with its own streams.
#include "tools/qkd/batch.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "tools/qkd/cli.h"
#include "tools/qkd/codec_host.h"
#include "tools/qkd/progress.h"

namespace qkdtool {

// Converts a list of files into one directory, on several threads if asked. plan_batch pairs each
// input with an output path and refuses clashes before any conversion starts; after a refusal,
// items holds the pairs made so far. convert_items then loads one Codec and applies the caller's
// convert to each pair, in a plain loop or through run_parallel, whose threads draw from a shared
// counter. A non-zero result does not stop the remaining items but makes the final status 1.
std::string plan_batch(const std::vector<std::string> &inputs, const std::string &dir, const std::string &extension,
                       std::vector<BatchItem> *items) {
  namespace fs = std::filesystem;
  items->clear();
  std::map<std::string, std::string> taken;
  for (const std::string &in : inputs) {
    if (in == "-") return "standard input cannot be one of several inputs";
    // Only the last extension is replaced: a.b.wav with ".qkd" becomes a.b.qkd.
    const std::string out = (fs::path(dir) / fs::path(in).stem()).string() + extension;
    std::error_code same;
    // An output that does not exist yet is no match, so same is not treated as a failure.
    if (fs::equivalent(in, out, same) && !same) return in + " would be written over itself";
    // Inputs that differ only in directory or extension meet here: x/a.wav and y/a.flac both map
    // to the same name.
    if (const auto it = taken.find(out); it != taken.end()) {
      return "both " + it->second + " and " + in + " would be written to " + out;
    }
    taken[out] = in;
    items->push_back({in, out});
  }
  std::error_code ec;
  // Comes after the checks, so a refused plan leaves no new directory behind.
  fs::create_directories(dir, ec);
  if (ec) return dir + ": cannot create the directory: " + ec.message();
  if (!fs::is_directory(dir, ec)) return dir + ": not a directory";
  return "";
}

int default_jobs() {
  const unsigned n = std::thread::hardware_concurrency();
  // The standard library returns 0 when the number is unknown.
  return n == 0 ? 1 : static_cast<int>(n);
}

int run_parallel(const std::vector<BatchItem> &items, int jobs, const std::function<int(const BatchItem &)> &convert,
                 const std::function<void(int finished, int total)> &onDone) {
  const int total = static_cast<int>(items.size());
  std::atomic<int> next{0};
  std::mutex mutex;  // guards finished, failed and onDone
  int finished = 0;
  int failed = 0;

  const auto work = [&] {
    // fetch_add hands each index to one thread only.
    for (int i; (i = next.fetch_add(1)) < total;) {
      const BatchItem &item = items[static_cast<std::size_t>(i)];
      // Stays 1 if convert throws, which counts the item as failed.
      int status = 1;
      try {
        status = convert(item);
      } catch (const std::exception &e) {
        std::fprintf(stderr, "qkd: %s: %s\n", item.input.c_str(), e.what());
      }
      const std::lock_guard<std::mutex> lock(mutex);
      ++finished;
      if (status != 0) ++failed;
      if (onDone) onDone(finished, total);
    }
  };

  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread works too: 4 jobs and 3 items start 2 threads.
  for (int w = 1; w < jobs && w < total; ++w) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error &) {
      break;  // as many as the system gives; this thread works too
    }
  }
  work();
  // After the joins no other thread touches failed, so it is read without the lock.
  for (std::thread &t : workers) t.join();
  return failed;
}

int convert_items(const char *command, const char *verb, const std::vector<BatchItem> &items, int jobs, bool quiet,
                  const std::function<int(const Codec &, const BatchItem &, bool quiet)> &convert) {
  Codec codec;
  std::string error;
  if (!codec.load("", &error)) {
    report(command, "", error);
    return 1;
  }
  int failed = 0;
  if (items.size() > 1 && jobs > 1) {
    // Each file's own bar would garble the others': one bar for the batch.
    Progress bar(!quiet, std::string(verb) + " " + std::to_string(items.size()) + " files");
    failed = run_parallel(
        items, jobs, [&](const BatchItem &item) { return convert(codec, item, true); },
        [&](int finished, int total) {
          bar.update(100.0f * static_cast<float>(finished) / static_cast<float>(total));
        });
  } else {
    // The sum is a number of files as long as convert returns 0 or 1.
    for (const BatchItem &item : items) failed += convert(codec, item, quiet);
  }
  if (failed != 0 && items.size() > 1) {
    report(command, "", std::to_string(failed) + " of " + std::to_string(items.size()) + " files failed");
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace qkdtool
