/*
 * Drives the encoder with full-scale, silent, periodic and noisy PCM and looks inside its state
 * after each frame. Every input is a function of the absolute sample number, cut into 40
 * consecutive frames for an encoder of its own. Each frame must have the right length, and the
 * parameters, spectrum and pitch state behind it must be finite, because a bad value kept in the
 * state could spoil later frames.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analysis/encoder_state.h"
#include "analysis/pitch.h"
#include "engine/engine_handle.h"
#include "engine/qkd_engine.h"
#include "quant/frame_params.h"

using namespace qkd;

namespace {

constexpr int kFrame = 180;
constexpr int kFrames = 40;

struct Input {
  std::string name;
  std::function<int16_t(int n)> sample;
};

// The first half of each period is at the maximum and the rest at the minimum: period 4 gives two
// samples high, then two low.
int16_t square(int n, int period) { return (n % period) < period / 2 ? 32767 : -32768; }

// Hashes the sample number instead of stepping a seed, so a sample does not depend on the order of
// calls. The unsigned products wrap by definition.
uint32_t noise_state(int n) {
  uint32_t s = static_cast<uint32_t>(n) * 2654435761u + 12345u;
  s ^= s >> 13;
  s *= 1664525u;
  return s ^ (s >> 16);
}

// The caller must pass the real length of the array, as nothing here can check it.
bool all_finite(const float *v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Extreme PCM must give well-formed frames and finite parameters; nothing in
// the analysis may divide by zero, overflow or index out of range on it.
TEST(EncoderRobustness, ExtremeInputsGiveValidFramesAndFiniteValues) {
  // Some of these line up with the frames. The square of period 360 is constant within a frame and
  // flips sign at each boundary, and the step comes at sample 1260, the start of a frame. The sine
  // at 3900 Hz lies just below the 4000 Hz limit of the sample rate.
  const std::vector<Input> inputs = {
      {"silence", [](int) -> int16_t { return 0; }},
      {"dc max", [](int) -> int16_t { return 32767; }},
      {"dc min", [](int) -> int16_t { return -32768; }},
      {"alternating", [](int n) -> int16_t { return n % 2 ? -32768 : 32767; }},
      {"square 4", [](int n) { return square(n, 4); }},
      {"square 20", [](int n) { return square(n, 20); }},
      {"square 64", [](int n) { return square(n, 64); }},
      {"square 360", [](int n) { return square(n, 360); }},
      {"impulses", [](int n) -> int16_t { return n % 97 == 0 ? -32768 : 0; }},
      {"step", [](int n) -> int16_t { return n < 7 * kFrame ? -32768 : 32767; }},
      {"white noise", [](int n) { return static_cast<int16_t>(noise_state(n) >> 16); }},
      {"silence then noise",
       [](int n) -> int16_t { return n < 5 * kFrame ? 0 : static_cast<int16_t>(noise_state(n) >> 16); }},
      {"sine 3900 Hz",
       [](int n) { return static_cast<int16_t>(std::lround(32767.0 * std::sin(2 * M_PI * 3900.0 * n / 8000.0))); }},
  };
  for (const Input &in : inputs) {
    SCOPED_TRACE(in.name);
    EngineHandle *h = nullptr;
    ASSERT_EQ(engine_create_encoder(&h), ENGINE_OK);
    std::array<int16_t, kFrame> pcm{};
    for (int f = 0; f < kFrames; ++f) {
      // The index runs on across frames, so the signal has no break at a frame boundary.
      for (int i = 0; i < kFrame; ++i) pcm[i] = in.sample(f * kFrame + i);
      std::array<uint8_t, 9> bytes{};
      BitstreamDescriptor d{};
      d.pcm = pcm.data();
      d.buffer = bytes.data();
      d.bufferSize = 9;
      ASSERT_EQ(engine_encode_frame(h, &d), ENGINE_OK) << "frame " << f;
      ASSERT_EQ(d.writeByteOffset, 8);
      ASSERT_EQ(d.writeBitOffset, 3);
      ASSERT_EQ(bytes[8] & 0xF8, 0);

      // Reads the encoder's internal state directly; these pointers are good only until the handle
      // is destroyed below.
      const EncoderState *st = h->encoder;
      const FrameParams *p = st->params;
      ASSERT_TRUE(std::isfinite(p->pv) && p->pv >= 0.0f && p->pv <= 1.0f) << "frame " << f;
      ASSERT_TRUE(std::isfinite(p->pitch)) << "frame " << f;
      ASSERT_TRUE(std::isfinite(p->resEnergy)) << "frame " << f;
      ASSERT_TRUE(all_finite(p->lsf, 10)) << "frame " << f;
      ASSERT_TRUE(all_finite(p->amplitudes, 90)) << "frame " << f;
      ASSERT_TRUE(all_finite(p->lpcPoly, 11)) << "frame " << f;
      ASSERT_TRUE(all_finite(p->lpc, 10)) << "frame " << f;
      ASSERT_TRUE(all_finite(st->autocorr, 11)) << "frame " << f;
      ASSERT_TRUE(all_finite(st->specRe, 256) && all_finite(st->specIm, 256)) << "frame " << f;
      const PitchState *ps = st->pitchState;
      ASSERT_TRUE(all_finite(ps->prevCorr, kLagCount)) << "frame " << f;
      ASSERT_TRUE(std::isfinite(ps->lagScore)) << "frame " << f;
      // Both ends are allowed. The lag must stay in this range even for inputs that have no pitch
      // at all, such as silence.
      ASSERT_TRUE(ps->lag >= kMinLag && ps->lag <= kMaxLag) << "frame " << f;
    }
    EXPECT_EQ(engine_destroy_encoder(&h), ENGINE_OK);
  }
}

}  // namespace
