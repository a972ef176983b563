#include "tools/qkd/platform.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qkdtool {

#if defined(_WIN32)

bool stderr_is_terminal() { return ::_isatty(::_fileno(stderr)) != 0; }

void set_binary_mode(std::FILE *stream) { ::_setmode(::_fileno(stream), _O_BINARY); }

int create_new_file(const std::string &path) {
  return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool write_all(int fd, const uint8_t *data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(size - done, INT_MAX / 2));
    const int n = ::_write(fd, data + done, chunk);
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool close_file(int fd) { return ::_close(fd) == 0; }

#else

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void set_binary_mode(std::FILE *) {}

int create_new_file(const std::string &path) {
  // 0666 less the umask: what any program's new file gets.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

bool write_all(int fd, const uint8_t *data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool close_file(int fd) { return ::close(fd) == 0; }

#endif

}  // namespace qkdtool
