/*
 * Gives regular files and streams such as standard input the same read and seek calls. A regular
 * file is left to stdio. For a stream, position_ is where the caller stands, consumed_ is how much
 * has been taken from it, and kept_ holds its first bytes, so a reader can parse a header and go
 * back. open() comes first: without a file, read() returns 0 and seek() returns -1.
 */
#include "tools/qkd/input_file.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/container.h"
#include "tools/qkd/platform.h"

namespace qkdtool {

namespace {

// Enough for any header a reader parses before the audio starts.
constexpr std::size_t kKeptBytes = 1 << 20;

int seek_file(std::FILE *f, int64_t offset, int whence) {
#if defined(_WIN32)
  return ::_fseeki64(f, offset, whence);
#else
  return ::fseeko(f, static_cast<off_t>(offset), whence);
#endif
}

}  // namespace

InputFile::~InputFile() {
  // Standard input is used but not owned, so it stays open.
  if (owned_ && file_ != nullptr) std::fclose(file_);
}

std::string InputFile::open(const std::string &path) {
  if (path == "-") {
    set_binary_mode(stdin);
    file_ = stdin;
    return "";
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return error_ = "cannot read: it is a directory";
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) return error_ = std::string("cannot open: ") + std::strerror(errno);
  owned_ = true;
  std::error_code sec;
  if (std::filesystem::is_regular_file(path, sec) && seek_file(file_, 0, SEEK_SET) == 0) {
    seekable_ = true;
    const auto n = std::filesystem::file_size(path, sec);
    size_ = sec ? -1 : static_cast<int64_t>(n);
  }
  return "";
}

std::size_t InputFile::read_stream(char *dest, std::size_t n) {
  const std::size_t got = std::fread(dest, 1, n, file_);
  if (got < n && std::ferror(file_) != 0 && error_.empty())
    error_ = std::string("cannot read: ") + std::strerror(errno);
  if (!seekable_ && consumed_ < static_cast<int64_t>(kKeptBytes)) {
    // Stops at exactly kKeptBytes: with 1048000 bytes consumed and 4096 more read, just 576 are
    // kept.
    const std::size_t keep = std::min(got, kKeptBytes - static_cast<std::size_t>(consumed_));
    kept_.append(dest, keep);
  }
  consumed_ += static_cast<int64_t>(got);
  return got;
}

std::size_t InputFile::read(void *dest, std::size_t n) {
  if (file_ == nullptr || n == 0) return 0;
  auto *out = static_cast<char *>(dest);
  if (seekable_) {
    const std::size_t got = std::fread(out, 1, n, file_);
    if (got < n && std::ferror(file_) != 0 && error_.empty())
      error_ = std::string("cannot read: ") + std::strerror(errno);
    position_ += static_cast<int64_t>(got);
    return got;
  }
  std::size_t done = 0;
  // Again from the kept start.
  if (position_ < consumed_) {
    if (position_ >= static_cast<int64_t>(kept_.size())) return 0;
    const auto at = static_cast<std::size_t>(position_);
    const std::size_t take = std::min(n, kept_.size() - at);
    std::memcpy(out, kept_.data() + at, take);
    done = take;
    position_ += static_cast<int64_t>(take);
    // Still behind the stream, so stop here: its next bytes belong at consumed_, not at position_.
    if (position_ < consumed_) return done;
  }
  // Forward past what was skipped by a seek.
  char scrap[4096];
  // A forward seek only moved position_; the bytes between are read and dropped now. Going through
  // read_stream keeps those that belong to the start.
  while (position_ > consumed_) {
    const auto want = static_cast<std::size_t>(std::min<int64_t>(position_ - consumed_, sizeof scrap));
    if (read_stream(scrap, want) < want) return done;
  }
  const std::size_t got = read_stream(out + done, n - done);
  position_ += static_cast<int64_t>(got);
  return done + got;
}

int64_t InputFile::seek(int64_t offset, int whence) {
  if (file_ == nullptr) return -1;
  if (seekable_) {
    if (seek_file(file_, offset, whence) != 0) return -1;
#if defined(_WIN32)
    position_ = ::_ftelli64(file_);
#else
    position_ = static_cast<int64_t>(::ftello(file_));
#endif
    return position_;
  }
  int64_t to = offset;
  if (whence == SEEK_CUR) to += position_;
  // The length of a stream is not known, so there is no end to seek from.
  if (whence == SEEK_END) return -1;
  if (to < 0) return -1;
  // Back only as far as the kept start.
  if (to < consumed_ && to >= static_cast<int64_t>(kept_.size())) return -1;
  // Nothing is read yet; the next read() catches up.
  position_ = to;
  return to;
}

// Looks ahead without moving on. On a stream this relies on the kept start, so it is meant for the
// beginning of the input. A shorter input gives a shorter string.
std::string InputFile::head(std::size_t n) {
  std::string bytes(n, '\0');
  const int64_t at = position_;
  const std::size_t got = read(bytes.data(), n);
  bytes.resize(got);
  seek(at, SEEK_SET);
  return bytes;
}

std::string container_of(const std::string &head) {
  const char *what = qkd::container_of(reinterpret_cast<const unsigned char *>(head.data()), head.size());
  return what != nullptr ? what : "";
}

}  // namespace qkdtool
