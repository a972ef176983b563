/*
 * Draws a one-line text bar on standard error and redraws it in place. update keeps the percentage
 * in whole tenths and draws only when they differ from drawn_, so frequent calls cost little;
 * clear blanks the line and sets drawn_ to -1, which means nothing is on screen.
 */
#include "tools/qkd/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "tools/qkd/platform.h"

namespace qkdtool {

namespace {
constexpr int kWidth = 30;
}

Progress::Progress(bool enabled, std::string label)
    : shown_(enabled && stderr_is_terminal()), label_(std::move(label)) {}

Progress::~Progress() { clear(); }

void Progress::update(float percent) {
  if (!shown_ || !std::isfinite(percent)) return;
  tenths_ = std::clamp(static_cast<int>(percent * 10.0f), 0, 1000);
  if (tenths_ != drawn_) draw();
}

void Progress::draw() {
  if (!shown_) return;
  // Rounds down: 455 tenths fill 13 of the 30 cells, and only 1000 fills them all.
  const int filled = tenths_ * kWidth / 1000;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  char percent[16];
  std::snprintf(percent, sizeof percent, "%5.1f%%", tenths_ / 10.0);
  std::string line = label_ + " [" + bar + "] " + percent;
  // Spaces over what a longer line left, rather than a terminal escape: every console takes them.
  const std::size_t width = line.size();
  if (line.size() < width_) line.append(width_ - line.size(), ' ');
  std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
  width_ = width;
  drawn_ = tenths_;
}

void Progress::clear() {
  if (!shown_ || drawn_ < 0) return;
  std::fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
  width_ = 0;
  std::fflush(stderr);
  drawn_ = -1;
}

}  // namespace qkdtool
