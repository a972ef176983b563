// Where a conversion's bytes go. A regular file (or a missing one) appears
// under its name only when it is complete: the bytes go to a temporary file
// beside it, renamed into place at commit, with the permissions of the file it
// replaces. A symbolic link is followed to the file it names and the link
// kept; a file with other hard links gets the finished bytes copied into it,
// so that every name sees them; a read-only file is refused. Anything else (standard output, a FIFO, a device) is
// written through, and every write error is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/qkd/audio_io.h"

namespace qkdtool {

class OutputFile : public ByteSink {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile() override;  // discards unless committed

  // Opens the output for `path` ("-" is standard output). `input` is the file the
  // bytes come from ("-" or "" for none): writing onto it is refused. With
  // `seekable`, the writer may seek (a header completed last); a destination that
  // cannot seek then gets the bytes through an unnamed spool file at commit.
  // Returns "" or the reason.
  std::string open(const std::string &path, const std::string &input, bool seekable = false);

  // Returns "" or the reason; the first error sticks.
  std::string write(const void *data, std::size_t size) override;
  // For a seekable output (libsndfile's virtual I/O): -1 on failure.
  int64_t seek(int64_t offset, int whence) override;
  int64_t tell() const override { return position_; }
  int64_t length() const override { return length_; }
  std::string failure() const override { return error_; }

  // Finishes the output: renames the temporary file into place, or copies the
  // spool to the destination. Returns "" or the reason.
  std::string commit();
  // Removes the temporary file; a written-through destination keeps what it got.
  void discard();

  bool written_through() const { return temp_.empty(); }

 private:
  std::string flush();
  std::string fail(const std::string &text);

  std::string path_;      // as given, for messages
  std::string target_;    // the file renamed onto (a link's target)
  std::string temp_;      // the temporary file beside target_; empty when written through
  int fd_ = -1;           // where writes go: the temporary file, the spool or the destination
  int destination_ = -1;  // written-through destination when a spool stands in for it
  std::FILE *spool_ = nullptr;
  bool ownsFd_ = false;
  bool inPlace_ = false;  // target_ has other hard links: copied into, not renamed onto
  int slot_ = -1;         // the temporary file's entry in the table removed on signals
  int64_t position_ = 0;
  int64_t length_ = 0;
  std::string buffer_;  // bytes not yet written at position_ - buffer_.size()
  std::string error_;
};

// Whether the input and the output ("-": the standard stream) are one file:
// for a standard stream, one regular file (a shell's ">> IN").
bool same_file(const std::string &input, const std::string &output);

// The temporary name beside `target`: short, so that a name near the file
// system's limit still fits ("DIR/.qkd" and eight hex digits).
std::string temporary_name(const std::string &target);

// Removes the temporary files of every open output on SIGINT, SIGTERM and SIGHUP
// before the signal ends the program. Installed once; later calls do nothing.
void remove_temporaries_on_signals();

}  // namespace qkdtool
