/*
 * Carries output bytes to their destination: through a temporary file that takes the target's
 * place at commit, or straight to a descriptor, with a spool file between when the writer must
 * seek. open picks the route and sets fd_, write gathers bytes in buffer_, flush sends them to
 * fd_, and commit moves the finished bytes to their final place. The first failure stays in error_
 * and stops later writes. The signal handler reads a table of temporary names, so a name is
 * published before its file is created and withdrawn before its string is cleared.
 */
#include "tools/qkd/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "tools/qkd/platform.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qkdtool {

namespace {

namespace fs = std::filesystem;

std::string why(int error) { return std::strerror(error); }

constexpr std::size_t kBufferBytes = 1 << 16;

// Temporary files the signal handler removes: names owned by their OutputFile,
// published here only while the file exists.
constexpr int kSlots = 1100;  // above the largest -j
// A null entry is a free slot. The others point into an OutputFile's temp_, so that string must
// not change while its slot is taken.
std::array<std::atomic<const char *>, kSlots> g_temporaries{};

// Claims the first free slot by compare-exchange, so two threads cannot take the same one. A full
// table gives -1: the output still works, but a signal leaves its temporary file behind.
int publish(const char *name) {
  for (int i = 0; i < kSlots; ++i) {
    const char *none = nullptr;
    if (g_temporaries[static_cast<std::size_t>(i)].compare_exchange_strong(none, name)) return i;
  }
  return -1;
}

void withdraw(int slot) {
  if (slot >= 0) g_temporaries[static_cast<std::size_t>(slot)].store(nullptr);
}

// Keeps to atomic loads, unlink, signal and raise: a handler may interrupt code that holds the
// allocator's lock, so it must not allocate or print.
extern "C" void remove_and_reraise(int sig) {
  for (auto &slot : g_temporaries) {
    const char *name = slot.load();
    if (name != nullptr) {
#if defined(_WIN32)
      ::_unlink(name);
#else
      ::unlink(name);
#endif
    }
  }
  // With the default action back, the raised signal ends the program as that signal would;
  // otherwise it would enter this handler again.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::string random_tag() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The standard lets random_device be deterministic, so the clock and a counter go into the seed
  // as well; the counter tells apart two calls in the same clock tick.
  std::seed_seq seed{device(), static_cast<unsigned>(now), static_cast<unsigned>(now >> 32), counter.fetch_add(1)};
  std::mt19937 mix(seed);
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(mix()));
  return text;
}

// One call may take only part of the bytes: if 4096 of 65536 are accepted, the next call starts at
// data + 4096. On false, errno holds the reason.
bool write_fd(int fd, const char *data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
#if defined(_WIN32)
    // Capped at 1 GiB, because _write reports its count as an int.
    const int n = ::_write(fd, data + done, static_cast<unsigned>(std::min<std::size_t>(size - done, 1u << 30)));
#else
    const ssize_t n = ::write(fd, data + done, size - done);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write of zero bytes sets no errno, yet the callers build their message from it; going on
      // could loop forever.
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int64_t seek_fd(int fd, int64_t offset, int whence) {
#if defined(_WIN32)
  return ::_lseeki64(fd, offset, whence);
#else
  return static_cast<int64_t>(::lseek(fd, static_cast<off_t>(offset), whence));
#endif
}

int close_fd(int fd) {
#if defined(_WIN32)
  return ::_close(fd);
#else
  return ::close(fd);
#endif
}

// An unnamed file that disappears when closed.
std::FILE *spool_file() { return std::tmpfile(); }

int fd_of(std::FILE *f) {
#if defined(_WIN32)
  return ::_fileno(f);
#else
  return ::fileno(f);
#endif
}

// The file a copy of the finished output is written into, keeping its other links.
std::string copy_into(const std::string &from, const std::string &to) {
  std::FILE *source = std::fopen(from.c_str(), "rb");
  if (source == nullptr) return "cannot read the temporary file back: " + why(errno);
#if defined(_WIN32)
  const int fd = ::_open(to.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY);
#else
  // No O_CREAT: the existing file is truncated and keeps its inode, and so its other names.
  const int fd = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
#endif
  std::string error;
  if (fd < 0) error = "cannot write: " + why(errno);
  std::string block(kBufferBytes, '\0');
  while (error.empty()) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), source);
    if (n > 0 && !write_fd(fd, block.data(), n)) error = "cannot write: " + why(errno);
    // A short fread means the end or an error, and only ferror tells which.
    if (n < block.size()) {
      if (std::ferror(source) != 0) error = "cannot read the temporary file back: " + why(errno);
      break;
    }
  }
  std::fclose(source);
  if (fd >= 0 && close_fd(fd) != 0 && error.empty()) error = "cannot write: " + why(errno);
  return error;
}

// Nobody may write it, or this user may not: a file meant to stay as it is.
bool read_only(const std::string &path) {
  std::error_code ec;
  const fs::perms p = fs::status(path, ec).permissions();
  if (ec) return false;
  constexpr fs::perms kWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
#if defined(_WIN32)
  return (p & kWrite) == fs::perms::none;
#else
  // The mode bits alone do not say whether this user may write: another user's file with mode 0644
  // has a write bit, but access fails with EACCES.
  return (p & kWrite) == fs::perms::none || (::access(path.c_str(), W_OK) != 0 && errno == EACCES);
#endif
}

}  // namespace

bool same_file(const std::string &input, const std::string &output) {
  if (input != "-" && output != "-") {
    std::error_code ec;
    // Links are followed. An output that does not exist yet makes equivalent fail, which counts as
    // not the same file.
    return fs::equivalent(input, output, ec) && !ec;
  }
#if defined(_WIN32)
  return false;  // no inode to compare a standard stream by
#else
  // Only a regular file: a terminal may well be both standard streams.
  struct stat in {};
  struct stat out {};
  if ((input == "-" ? ::fstat(STDIN_FILENO, &in) : ::stat(input.c_str(), &in)) != 0) return false;
  if ((output == "-" ? ::fstat(STDOUT_FILENO, &out) : ::stat(output.c_str(), &out)) != 0) return false;
  // Inode numbers repeat from one file system to another, so the device must match too.
  return S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
#endif
}

std::string temporary_name(const std::string &target) {
  const fs::path p(target);
  // The same directory keeps the later rename within one file system; a bare "out.wav" gets
  // "./.qkd" and the tag.
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  return (dir / (".qkd" + random_tag())).string();
}

void remove_temporaries_on_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(_WIN32)
    std::signal(SIGINT, remove_and_reraise);
    std::signal(SIGTERM, remove_and_reraise);
#else
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old {};
      sigaction(sig, nullptr, &old);
      if (old.sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup: stays ignored
      struct sigaction sa {};
      sa.sa_handler = remove_and_reraise;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, nullptr);
    }
#endif
  });
}

OutputFile::~OutputFile() { discard(); }

std::string OutputFile::fail(const std::string &text) {
  if (error_.empty()) error_ = text;
  return error_;
}

// On success fd_ takes the writes in one of three ways: as a temporary file (temp_ is set), as the
// destination itself, or as a spool while destination_ waits for commit.
std::string OutputFile::open(const std::string &path, const std::string &input, bool seekable) {
  path_ = path;
  // A shell's ">> IN" behind "-" too: the output would be read back as more input.
  if (!input.empty() && same_file(input, path)) return fail("is the input file too: writing onto it would destroy it");
  if (path == "-") {
    set_binary_mode(stdout);
    // Text still in stdout's buffer must leave before bytes are written straight to the
    // descriptor, or the two would change places.
    std::fflush(stdout);
#if defined(_WIN32)
    destination_ = ::_fileno(stdout);
#else
    destination_ = STDOUT_FILENO;
#endif
    ownsFd_ = false;
  } else {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as existing and is
    // refused by canonical below, not replaced by a file.
    const fs::file_status link = fs::symlink_status(path, ec);
    if (fs::is_directory(path, ec)) return fail("cannot write: it is a directory");
    const bool exists = fs::exists(link);
    target_ = path;
    bool through = false;
    // /dev/stdout, /dev/fd/N and the like name whatever the descriptor is: opened as they are.
    const bool special = path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0;
    if (exists && fs::is_symlink(link) && !special) {
      // Written where the link points; the link itself stays.
      const fs::path resolved = fs::canonical(path, ec);
      if (ec) return fail("cannot write: " + ec.message() + " (a symbolic link to a missing place)");
      target_ = resolved.string();
    }
    const fs::file_status status = fs::status(target_, ec);
    if (fs::exists(status) && (!fs::is_regular_file(status) || special)) through = true;
    if (through) {
#if defined(_WIN32)
      destination_ = ::_open(target_.c_str(), _O_WRONLY | _O_BINARY);
#else
      // O_APPEND: a shell's ">>" redirection behind /dev/stdout keeps what it had.
      destination_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | (fs::is_regular_file(status) ? O_APPEND : 0));
#endif
      if (destination_ < 0) return fail("cannot write: " + why(errno));
      ownsFd_ = true;
    } else {
      if (exists && read_only(target_)) {
        return fail("it is read-only: not replaced (make it writable or remove it first)");
      }
      std::error_code lec;
      // A rename would leave the other names with the old content. On an error hard_link_count
      // returns the largest value, which must not pass for a real count, hence the test of lec.
      inPlace_ = exists && fs::hard_link_count(target_, lec) > 1 && !lec;
      remove_temporaries_on_signals();
      for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        // Published before it exists: a signal right after the creation still removes it.
        temp_ = temporary_name(target_);
        slot_ = publish(temp_.c_str());
        fd_ = create_new_file(temp_);
        if (fd_ < 0) {
          // Saved first, since the calls below may change errno. Only EEXIST, a taken name, leads
          // to another attempt.
          const int error = errno;
          withdraw(slot_);
          slot_ = -1;
          temp_.clear();
          if (error != EEXIST) return fail("cannot write: " + why(error));
        }
      }
      if (fd_ < 0) return fail("cannot write: no free temporary name");
#if !defined(_WIN32)
      // A replaced file keeps its permissions.
      struct stat old {};
      if (exists && ::stat(target_.c_str(), &old) == 0) ::fchmod(fd_, old.st_mode & 07777);
#endif
      // The temporary file can seek by itself, so this path returns before the choice of a spool.
      ownsFd_ = true;
      return "";
    }
  }
  if (seekable) {
    spool_ = spool_file();
    if (spool_ == nullptr) return fail("cannot make a spool file: " + why(errno));
    fd_ = fd_of(spool_);
  } else {
    // The destination takes the writes directly; -1 in destination_ tells commit that there is no
    // spool to copy.
    fd_ = destination_;
    destination_ = -1;
  }
  return "";
}

std::string OutputFile::flush() {
  if (buffer_.empty() || !error_.empty()) return error_;
  // A failure leaves buffer_ as it is, but error_ is now set, so the same bytes are not sent
  // twice.
  if (!write_fd(fd_, buffer_.data(), buffer_.size())) return fail("cannot write: " + why(errno));
  buffer_.clear();
  return "";
}

std::string OutputFile::write(const void *data, std::size_t size) {
  if (!error_.empty()) return error_;
  if (fd_ < 0) return fail("cannot write: not open");
  buffer_.append(static_cast<const char *>(data), size);
  position_ += static_cast<int64_t>(size);
  // After a seek back the position falls behind the length: with 1000 bytes written, a seek to 0
  // and 44 more give position 44 and length still 1000.
  length_ = std::max(length_, position_);
  if (buffer_.size() >= kBufferBytes) return flush();
  return "";
}

int64_t OutputFile::seek(int64_t offset, int whence) {
  // Buffered bytes belong at the old position, so they go out before the descriptor moves.
  if (!flush().empty()) return -1;
  const int64_t to = seek_fd(fd_, offset, whence);
  if (to < 0) return -1;
  position_ = to;
  return to;
}

std::string OutputFile::commit() {
  if (fd_ < 0 && error_.empty()) return fail("cannot write: not open");
  if (!flush().empty()) return error_;
  if (destination_ >= 0) {
    // The spool to the destination that could not seek.
    if (seek_fd(fd_, 0, SEEK_SET) != 0) return fail("cannot read the spool file back: " + why(errno));
    std::string block(kBufferBytes, '\0');
    for (;;) {
#if defined(_WIN32)
      const int n = ::_read(fd_, block.data(), static_cast<unsigned>(block.size()));
#else
      const ssize_t n = ::read(fd_, block.data(), block.size());
#endif
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("cannot read the spool file back: " + why(errno));
      if (n == 0) break;
      if (!write_fd(destination_, block.data(), static_cast<std::size_t>(n)))
        return fail("cannot write: " + why(errno));
    }
    // Closes the spool's descriptor with it, so fd_ must take a new value; the destination moves
    // there and is closed below if owned.
    std::fclose(spool_);
    spool_ = nullptr;
    fd_ = destination_;
    destination_ = -1;
  }
  const int fd = fd_;
  // Cleared before the close, so that discard does not close the same descriptor again if this one
  // fails.
  fd_ = -1;
  if (ownsFd_) {
    // close can report a write error that was held back, so it comes before the target is
    // replaced.
    if (close_fd(fd) != 0) return fail("cannot write: " + why(errno));
  }
  if (!temp_.empty()) {
    // Replaces an existing output in one step, on Windows too.
    std::error_code ec;
    if (inPlace_) {
      // Written into, so that its other names see the new content too.
      if (std::string e = copy_into(temp_, target_); !e.empty()) return fail(e);
      fs::remove(temp_, ec);
    } else {
      fs::rename(temp_, target_, ec);
      if (ec) return fail("cannot write: " + ec.message());
    }
    withdraw(slot_);
    slot_ = -1;
    temp_.clear();
  }
  return "";
}

// Works in any state and may be called again: after a successful commit the descriptors are -1 and
// temp_ is empty, so nothing is closed or removed.
void OutputFile::discard() {
  if (spool_ != nullptr) {
    std::fclose(spool_);
    spool_ = nullptr;
    // fclose has already closed this descriptor; a second close could hit a file that has since
    // got the same number.
    fd_ = -1;
  }
  if (fd_ >= 0 && (ownsFd_ || !temp_.empty())) close_fd(fd_);
  if (destination_ >= 0 && ownsFd_) close_fd(destination_);
  fd_ = -1;
  destination_ = -1;
  if (!temp_.empty()) {
    std::error_code ec;
    fs::remove(temp_, ec);
    withdraw(slot_);
    slot_ = -1;
    temp_.clear();
  }
}

}  // namespace qkdtool
