#include "tools/qkd/output_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "tools/qkd/platform.h"

namespace qkdtool {

namespace {

std::string why() { return std::strerror(errno); }

// Hard to guess, and different for every call in this process and across processes.
std::string random_tag() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::seed_seq seed{device(), device(), static_cast<unsigned>(now), static_cast<unsigned>(now >> 32),
                     counter.fetch_add(1)};
  std::mt19937 mix(seed);
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(mix()), static_cast<unsigned>(mix()));
  return text;
}

}  // namespace

OutputFile::~OutputFile() {
  if (fd_ >= 0) close_file(fd_);
  if (!temp_.empty()) {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
  }
}

std::string OutputFile::open(const std::string &path) {
  path_ = path;
  if (path == "-") return "";
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return "cannot write: it is a directory";
  const fs::path p(path);
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  // Beside the output, so that the rename stays on one file system; created
  // exclusively, so that no other file is ever written through.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string leaf = ".";
    leaf.append(p.filename().string()).append(".").append(random_tag()).append(".partial");
    const std::string name = (dir / leaf).string();
    fd_ = create_new_file(name);
    if (fd_ >= 0) {
      temp_ = name;
      return "";
    }
    if (errno != EEXIST) break;
  }
  return "cannot write: " + why();
}

std::string OutputFile::commit(const std::vector<uint8_t> &bytes) {
  if (path_ == "-") {
    set_binary_mode(stdout);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
      return "cannot write to standard output: " + why();
    }
    return "";
  }
  if (fd_ < 0) return "cannot write: not open";
  const bool written = write_all(fd_, bytes.data(), bytes.size());
  const int error = errno;
  const bool closed = close_file(fd_);
  fd_ = -1;
  if (!written) return std::string("cannot write: ") + std::strerror(error);
  if (!closed) return "cannot write: " + why();
  // Replaces an existing output in one step, on Windows too.
  std::error_code ec;
  std::filesystem::rename(temp_, path_, ec);
  if (ec) return "cannot write: " + ec.message();
  temp_.clear();
  return "";
}

}  // namespace qkdtool
