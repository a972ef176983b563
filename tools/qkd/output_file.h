// An output file that appears under its name only when it is complete: the
// bytes go to a temporary file beside it, renamed into place at commit. "-"
// is standard output, written at commit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qkdtool {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile();  // removes the temporary file unless committed

  // Creates the temporary file, so that an unwritable place is found before any work.
  // Returns "" or the reason.
  std::string open(const std::string &path);
  // Writes the bytes and renames the file into place. Returns "" or the reason.
  std::string commit(const std::vector<uint8_t> &bytes);

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
};

}  // namespace qkdtool
