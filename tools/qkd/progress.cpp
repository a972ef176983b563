#include "tools/qkd/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace qkdtool {

namespace {
constexpr int kWidth = 30;
}

Progress::Progress(bool enabled, std::string label)
    : shown_(enabled && ::isatty(STDERR_FILENO) == 1), label_(std::move(label)) {}

Progress::~Progress() { clear(); }

void Progress::set_label(std::string label) {
  label_ = std::move(label);
  drawn_ = -1;
  draw();
}

void Progress::update(float percent) {
  if (!shown_ || !std::isfinite(percent)) return;
  tenths_ = std::clamp(static_cast<int>(percent * 10.0f), 0, 1000);
  if (tenths_ != drawn_) draw();
}

void Progress::draw() {
  if (!shown_) return;
  const int filled = tenths_ * kWidth / 1000;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  std::fprintf(stderr, "\r%s [%s] %5.1f%%\033[K", label_.c_str(), bar.c_str(), tenths_ / 10.0);
  std::fflush(stderr);
  drawn_ = tenths_;
}

void Progress::clear() {
  if (!shown_ || drawn_ < 0) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = -1;
}

}  // namespace qkdtool
