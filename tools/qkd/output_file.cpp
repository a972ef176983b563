#include "tools/qkd/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace qkdtool {

namespace {

std::string why() { return std::strerror(errno); }

bool write_all(int fd, const std::vector<uint8_t> &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) std::remove(temp_.c_str());
}

std::string OutputFile::open(const std::string &path) {
  path_ = path;
  if (path == "-") return "";
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return "cannot write: it is a directory";
  const fs::path p(path);
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  // Hidden, unique per run, in the output's own directory so that the rename stays on one file system.
  std::string leaf = ".";
  leaf += p.filename().string();
  leaf += ".XXXXXX.partial";
  std::string name = (dir / leaf).string();
  fd_ = ::mkstemps(name.data(), static_cast<int>(std::strlen(".partial")));
  if (fd_ < 0) return "cannot write: " + why();
  temp_ = name;
  return "";
}

std::string OutputFile::commit(const std::vector<uint8_t> &bytes) {
  if (path_ == "-") {
    if (!write_all(STDOUT_FILENO, bytes)) return "cannot write to standard output: " + why();
    return "";
  }
  if (fd_ < 0) return "cannot write: not open";
  const bool written = write_all(fd_, bytes);
  const int error = errno;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!written) return std::string("cannot write: ") + std::strerror(error);
  if (!closed) return "cannot write: " + why();
  // New files get the usual permissions rather than mkstemp's owner-only ones.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(temp_.c_str(), 0666 & ~mask);
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) return "cannot write: " + why();
  temp_.clear();
  return "";
}

}  // namespace qkdtool
