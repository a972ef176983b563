// A file or standard input read in blocks, whose first bytes can be looked at
// before the reader that takes them is chosen: a pipe cannot be rewound, so
// the start of a stream is kept and read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qkdtool {

class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;
  ~InputFile();

  // "-" is standard input. Returns "" or the reason (a directory, a missing file, ...).
  std::string open(const std::string &path);

  // Up to n bytes from the start, without using them up.
  std::string head(std::size_t n);
  // Up to n bytes; fewer only at the end or on an error (error() says which).
  std::size_t read(void *dest, std::size_t n);
  // Seeks anywhere in a regular file; in a stream only within the kept start or
  // forward. -1 when not possible.
  int64_t seek(int64_t offset, int whence);
  int64_t tell() const { return position_; }
  // The length of a regular file, -1 for a stream.
  int64_t size() const { return size_; }
  const std::string &error() const { return error_; }

 private:
  std::size_t read_stream(char *dest, std::size_t n);

  std::FILE *file_ = nullptr;
  bool owned_ = false;
  bool seekable_ = false;
  int64_t size_ = -1;
  int64_t position_ = 0;  // logical position
  int64_t consumed_ = 0;  // bytes taken from a stream
  std::string kept_;      // a stream's first bytes
  std::string error_;
};

// What a file's first bytes say it is ("a WAV file", "an Ogg file", ...), or ""
// when they start no container this tool knows.
std::string container_of(const std::string &head);

}  // namespace qkdtool
