/*
 * Holds the Windows and the POSIX version of each call, one set chosen at build time.
 */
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

#else

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void set_binary_mode(std::FILE *) {}

// O_CREAT with O_EXCL makes the check and the creation one step: a taken name gives -1 and EEXIST,
// on which OutputFile tries another name.
int create_new_file(const std::string &path) {
  // 0666 less the umask: what any program's new file gets.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

#endif

}  // namespace qkdtool
