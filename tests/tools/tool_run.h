// Running the built qkd program as its users do, through the shell.
#pragma once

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

// The tool with `arguments`, which may redirect its standard streams.
inline ToolRun qkd(const std::string &arguments) {
  std::string command = std::string("\"") + QKD_TOOL_PATH + "\" " + arguments + " 2>&1";
#if defined(_WIN32)
  command = "\"" + command + "\"";  // cmd.exe /c drops the line's first and last quote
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

}  // namespace tooltest
