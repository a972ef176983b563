// Running the built qkd program as its users do, through the shell.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>

#endif

namespace tooltest {

struct ToolRun {
  int status;
  std::string output;  // standard output and error together
};

// A shell command's exit status and what it printed.
inline ToolRun run_command(const std::string &command) {
#if defined(_WIN32)
  std::FILE *pipe = _popen(command.c_str(), "r");
#else
  std::FILE *pipe = popen(command.c_str(), "r");
#endif
  ToolRun r{-1, {}};
  if (pipe == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.output.append(buf, n);
#if defined(_WIN32)
  r.status = _pclose(pipe);
#else
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  return r;
}

// The tool with `arguments`, which may redirect its standard streams.
inline ToolRun qkd(const std::string &arguments) {
#if defined(_WIN32)
  std::string command = std::string("\"") + QKD_TOOL_PATH + "\" " + arguments + " 2>&1";
  return run_command("\"" + command + "\"");  // cmd.exe /c drops the line's first and last quote
#else
  // Grouped, so that the arguments may send standard output elsewhere and the
  // messages still come here.
  return run_command(std::string("{ \"") + QKD_TOOL_PATH + "\" " + arguments + "; } 2>&1");
#endif
}

// The tool as qkd() runs it, but stopped when it writes more than a megabyte to
// any file or runs past a minute: a run that feeds on its own output fails
// instead of filling the disk.
inline ToolRun qkd_bounded(const std::string &arguments) {
#if defined(_WIN32)
  return qkd(arguments);
#else
  return run_command(std::string("{ ulimit -f 2048; timeout 60 \"") + QKD_TOOL_PATH + "\" " + arguments + "; } 2>&1");
#endif
}

// A scratch folder for the running test, private to this process: two build
// trees testing at once share the temporary folder and must not meet there.
inline std::filesystem::path scratch_dir(const std::string &prefix) {
#if defined(_WIN32)
  const long pid = static_cast<long>(_getpid());
#else
  const long pid = static_cast<long>(getpid());
#endif
  return std::filesystem::temp_directory_path() /
         (prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(pid));
}

inline std::vector<uint8_t> read_all(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_all(const std::filesystem::path &p, const std::vector<uint8_t> &data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A fresh scratch folder per test, removed afterwards.
class ScratchDirTest : public ::testing::Test {
 protected:
  explicit ScratchDirTest(const char *prefix) : prefix_(prefix) {}
  void SetUp() override {
    dir_ = scratch_dir(prefix_);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path at(const std::string &name) const { return dir_ / name; }
  // The file's path in double quotes, for a shell command.
  // (Built by appending: "\"" + string trips a false -Wrestrict in GCC 12.)
  std::string q(const std::string &name) const {
    std::string quoted(1, '"');
    quoted.append(at(name).string()).push_back('"');
    return quoted;
  }
  // The names in the folder, sorted.
  std::vector<std::string> listing() const {
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(dir_)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  std::filesystem::path dir_;

 private:
  std::string prefix_;
};

}  // namespace tooltest
