// A progress bar on standard error, drawn only when standard error is a terminal.
#pragma once

#include <cstddef>
#include <string>

namespace qkdtool {

class Progress {
 public:
  // Shown only when enabled and standard error is a terminal.
  Progress(bool enabled, std::string label);
  ~Progress();  // clears the bar
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void update(float percent);
  bool shown() const { return shown_; }

 private:
  void draw();
  void clear();

  bool shown_;
  std::string label_;
  int drawn_ = -1;  // tenths of a percent last drawn
  int tenths_ = 0;
  std::size_t width_ = 0;  // characters of the line last drawn
};

}  // namespace qkdtool
