// The loudness distance on signals whose order is known.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "search/loudness_distance.h"

using namespace qkd;

namespace {

std::vector<float> tone(double hz, double amplitude) {
  std::vector<float> x(kLoudWindow);
  for (int i = 0; i < kLoudWindow; ++i) x[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * i / 8000.0));
  return x;
}

double distance(const std::vector<float> &in, const std::vector<float> &out) {
  LoudnessTables t{};
  loudness_tables_init(&t);
  std::array<float, kLoudFft + 2> work{};
  LoudnessMap a{};
  LoudnessMap b{};
  loudness_map(in.data(), t, work.data(), &a);
  loudness_map(out.data(), t, work.data(), &b);
  return loudness_distance(a, b);
}

TEST(LoudnessDistance, OrdersKnownDistortions) {
  const std::vector<float> x = tone(700.0, 3000.0);
  EXPECT_EQ(distance(x, x), 0.0);
  // Closer in level is closer; a tone moved to another band is farther than
  // one at a slightly wrong level.
  EXPECT_LT(distance(x, tone(700.0, 2700.0)), distance(x, tone(700.0, 1500.0)));
  EXPECT_LT(distance(x, tone(700.0, 1500.0)), distance(x, tone(2000.0, 3000.0)));
  // Added loudness costs three times the same loss: swapping input and
  // output flips the sign of every difference and nothing else.
  const double up = distance(x, tone(700.0, 6000.0));
  const double down = distance(tone(700.0, 6000.0), x);
  EXPECT_NEAR(up / down, 3.0, 1e-6);
  // Silence is far from speech-level sound, and nearly nothing from silence.
  const std::vector<float> zero(kLoudWindow, 0.0f);
  EXPECT_GT(distance(x, zero), distance(x, tone(700.0, 1500.0)));
  EXPECT_LT(distance(zero, tone(700.0, 1.0)), 1e-3 * distance(zero, tone(700.0, 3000.0)));
}

// The shape term leaves level to the loudness distance and sees what it
// averages away: a band's course over the window, a frame's spectral shape.
TEST(LoudnessDistance, ShapeTermIgnoresLevelAlone) {
  LoudnessMap in{};
  for (int i = 0; i < kLoudFrames * kLoudBands; ++i) in[i] = static_cast<float>(20 + (i * 7) % 13);
  LoudnessMap louder = in;
  for (float &v : louder) v += 5.0f;
  EXPECT_EQ(loudness_shape_distance(in, in), 0.0);
  EXPECT_NEAR(loudness_shape_distance(in, louder), 0.0, 1e-9);
  // A tilt held over the window, and one band swelling in one frame, with the
  // same squared difference summed over the map.
  LoudnessMap tilted = in;
  LoudnessMap swell = in;
  for (int f = 0; f < kLoudFrames; ++f) tilted[f * kLoudBands + 3] += 2.0f;
  swell[2 * kLoudBands + 3] += static_cast<float>(2.0 * std::sqrt(kLoudFrames));
  EXPECT_GT(loudness_shape_distance(in, tilted), 0.0);
  EXPECT_GT(loudness_shape_distance(in, swell), loudness_shape_distance(in, tilted));
}

// The drift lets a band's level error stand once it has persisted over the
// committed output, and charges one that appears in the window alone.
TEST(LoudnessDistance, DriftFollowsAPersistentLevelError) {
  LoudnessMap in{};
  for (int i = 0; i < kLoudFrames * kLoudBands; ++i) in[i] = static_cast<float>(20 + (i * 7) % 13);
  LoudnessMap louder = in;
  for (int f = 0; f < kLoudFrames; ++f) louder[f * kLoudBands + 5] += 2.0f;
  LoudnessDrift drift{};
  EXPECT_EQ(loudness_drift_distance(in, in, drift), 0.0);
  const double fresh = loudness_drift_distance(in, louder, drift);
  EXPECT_GT(fresh, 0.0);
  for (int call = 0; call < 200; ++call) loudness_drift_update(in, louder, 2, &drift);
  EXPECT_NEAR(drift[5], 2.0, 1e-3);
  EXPECT_LT(loudness_drift_distance(in, louder, drift), 1e-6 * fresh);
  // The error gone again is now the change.
  EXPECT_GT(loudness_drift_distance(in, in, drift), 0.5 * fresh);
}

// A map whose bands move over time, each its own way, as call `call` sees it.
LoudnessMap moving_map(int call) {
  LoudnessMap m{};
  for (int f = 0; f < kLoudFrames; ++f)
    for (int b = 0; b < kLoudBands; ++b)
      m[f * kLoudBands + b] =
          static_cast<float>(40.0 + 10.0 * std::sin(0.7 * (2 * call + f) + 0.9 * b) + 0.5 * ((b * 5) % 7));
  return m;
}

// Band b of a map at g times the magnitude (the map holds its square root).
LoudnessMap band_gain(LoudnessMap m, int b, double g) {
  for (int f = 0; f < kLoudFrames; ++f) m[f * kLoudBands + b] *= static_cast<float>(std::sqrt(g));
  return m;
}

// The envelope term compares each band's course and each moment's spectrum,
// both normalized, over the committed output and the window: what a band's
// level alone does is not its business, its course is.
TEST(LoudnessDistance, EnvelopeTermSeesTheCourseNotTheLevel) {
  const int calls = 6;
  // Output like the input, but with band 4 three times as strong throughout.
  EnvelopeHistory h{};
  envelope_history_clear(&h);
  EnvelopeTarget t{};
  for (int call = 0; call < calls; ++call) {
    envelope_target_init(moving_map(call), h, &t);
    // Three calls, six committed frames, are too few to count.
    if (call == 3) {
      EXPECT_EQ(envelope_distance(t, band_gain(moving_map(call), 4, 9.0)), 0.0);
    }
    envelope_history_push(moving_map(call), band_gain(moving_map(call), 4, 9.0), 2, &h);
  }
  const LoudnessMap in = moving_map(calls);
  envelope_target_init(in, h, &t);
  const double level = envelope_distance(t, band_gain(in, 4, 9.0));
  LoudnessMap flat = band_gain(in, 4, 9.0);  // band 4's course held still in the window
  for (int f = 1; f < kLoudFrames; ++f) flat[f * kLoudBands + 4] = flat[4];
  LoudnessMap flatter = flat;  // and band 7's too
  for (int f = 1; f < kLoudFrames; ++f) flatter[f * kLoudBands + 7] = flatter[7];
  const double course = envelope_distance(t, flat);
  EXPECT_LT(level, 1e-9 * course);
  EXPECT_GT(course, 0.0);
  EXPECT_GT(envelope_distance(t, flatter), 1.5 * course);
  // Relative to the window's loudness, as the loudness distance: the same
  // maps 16 times louder (twice the map's values) cost 4 times as much.
  EnvelopeHistory loud = h;
  for (float &v : loud.input) v *= 2.0f;
  for (float &v : loud.output) v *= 2.0f;
  LoudnessMap in2 = in;
  LoudnessMap flat2 = flat;
  for (float &v : in2) v *= 2.0f;
  for (float &v : flat2) v *= 2.0f;
  envelope_target_init(in2, loud, &t);
  EXPECT_NEAR(envelope_distance(t, flat2) / course, 4.0, 1e-6);
}

}  // namespace
