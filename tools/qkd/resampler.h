// The resampling that every way into the codec shares (the tool's audio
// files, the web page's): libsoxr's very-high-quality filter, streamed in
// blocks, and the rounding of full-scale floats to 16-bit samples. The page
// promises the tool's bytes, so both use this one header.
#pragma once

#include <soxr.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qkdtool {

inline constexpr std::size_t kResampleBlock = 4096;

// A float sample (full scale 1.0) as a 16-bit sample, counting what does not fit.
template <typename Count>
int16_t to_int16(float x, Count *clipped) {
  const double v = std::nearbyint(static_cast<double>(x) * 32768.0);
  if (v > 32767.0) {
    ++*clipped;
    return 32767;
  }
  if (v < -32768.0) {
    ++*clipped;
    return -32768;
  }
  if (std::isnan(v)) {
    ++*clipped;
    return 0;
  }
  return static_cast<int16_t>(v);
}

// Streams mono float samples through libsoxr from one rate to another.
class Resampler {
 public:
  Resampler(int from, int to) : from_(from), to_(to) {
    if (from == to) return;
    soxr_error_t error = nullptr;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_ = soxr_create(from, to, 1, &error, nullptr, &quality, nullptr);
    if (error != nullptr) error_ = error;
  }
  ~Resampler() {
    if (soxr_ != nullptr) soxr_delete(soxr_);
  }
  Resampler(const Resampler &) = delete;
  Resampler &operator=(const Resampler &) = delete;
  const std::string &error() const { return error_; }

  // Feeds samples (none: the end) and hands each piece that comes out to emit,
  // in pieces of at most kResampleBlock, until nothing more comes: what the
  // input makes is out before the next input goes in, however many times
  // longer it is. emit returns false to stop.
  template <typename Emit>
  void push(const float *in, std::size_t n, Emit &&emit) {
    if (from_ == to_) {
      if (n > 0) emit(in, n);
      return;
    }
    const bool flush = in == nullptr;
    std::size_t used = 0;
    std::size_t produced = 0;
    do {
      std::size_t consumed = 0;
      produced = 0;
      const soxr_error_t e =
          soxr_process(soxr_, flush ? nullptr : in + used, n - used, &consumed, out_, kResampleBlock, &produced);
      if (e != nullptr) {
        error_ = e;
        return;
      }
      if (produced > 0 && !emit(static_cast<const float *>(out_), produced)) return;
      used += consumed;
      if (flush && produced == 0) return;
      if (!flush && consumed == 0 && produced == 0) return;
    } while (flush || used < n || produced == kResampleBlock);
  }

 private:
  int from_;
  int to_;
  soxr_t soxr_ = nullptr;
  float out_[kResampleBlock];
  std::string error_;
};

}  // namespace qkdtool
