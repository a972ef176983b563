// The plug-in keeps process-wide state without locks (its FFT tables among it),
// so parallel conversions run in separate processes, never in threads.
#include "tools/qkd/batch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

namespace qkdtool {

namespace {

std::string self_path() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "qkd";
  return std::string(buffer, static_cast<std::size_t>(n));
}

pid_t spawn(const std::string &program, const std::vector<std::string> &args) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "qkd: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  return pid;
}

}  // namespace

std::string plan_batch(const std::vector<std::string> &inputs, const std::string &dir, const std::string &extension,
                       std::vector<BatchItem> *items) {
  namespace fs = std::filesystem;
  items->clear();
  std::map<std::string, std::string> taken;
  for (const std::string &in : inputs) {
    if (in == "-") return "standard input cannot be one of several inputs";
    const std::string out = (fs::path(dir) / fs::path(in).stem()).string() + extension;
    if (const auto it = taken.find(out); it != taken.end()) {
      return "both " + it->second + " and " + in + " would be written to " + out;
    }
    taken[out] = in;
    items->push_back({in, out});
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return dir + ": cannot create the directory: " + ec.message();
  if (!fs::is_directory(dir, ec)) return dir + ": not a directory";
  return "";
}

int default_jobs() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

int run_parallel(const std::vector<std::string> &args, const std::vector<BatchItem> &items, int jobs,
                 void (*onDone)(int finished, int total, void *user), void *user) {
  const std::string program = self_path();
  const int total = static_cast<int>(items.size());
  int next = 0;
  int running = 0;
  int finished = 0;
  int failed = 0;
  while (finished < total) {
    while (running < jobs && next < total) {
      std::vector<std::string> a = args;
      a.push_back(items[static_cast<std::size_t>(next)].input);
      a.push_back(items[static_cast<std::size_t>(next)].output);
      ++next;
      if (spawn(program, a) < 0) {
        std::fprintf(stderr, "qkd: cannot start a conversion: %s\n", std::strerror(errno));
        ++failed;
        ++finished;
        continue;
      }
      ++running;
    }
    if (running == 0) continue;
    int status = 0;
    const pid_t pid = ::wait(&status);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    --running;
    ++finished;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    if (onDone != nullptr) onDone(finished, total, user);
  }
  return failed;
}

}  // namespace qkdtool
