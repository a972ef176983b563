/*
 * Checks the LPC synthesis filter and the output buffer behind it, which gathers 16-bit samples
 * into blocks of 180. The filter tests send excitation through a small wrapper and then look at
 * both the clipped samples it returns and the state it leaves, since history and previous LSFs
 * carry over to the next sub-frame. Expected values come from a recursion in double precision or
 * from a second filter given the same input. The buffer tests feed runs of samples and check the
 * fill level, the completed slot and the rounding. Each test starts from its own state, so their
 * order does not matter.
 */
#include "synthesis/synth_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/lsf_convert.h"
#include "quant/lsf_quant.h"
#include "quant/quant_tables.h"

using namespace qkd;

namespace {

struct Filter {
  // st points into this same object, so a copied Filter would go on driving the state of the one
  // it was copied from.
  SynthFilterState state{};
  SynthFilterState *st = &state;
  Filter() { synth_filter_init(st); }
  // Filters excitation x; returns the n clipped samples.
  std::vector<float> run(const float *lsf, const std::vector<float> &x) {
    // The filter works in place and needs kLpcOrder entries ahead of the excitation for its
    // history. They hold junk rather than zeros, so a filter that read them before loading its own
    // memory would miss the expected output.
    std::vector<float> work(kLpcOrder + x.size(), -999.0f);
    std::copy(x.begin(), x.end(), work.begin() + kLpcOrder);
    synth_filter_run(lsf, work.data(), st, static_cast<std::int16_t>(x.size()));
    return {work.begin() + kLpcOrder, work.end()};
  }
};

struct Output {
  OutputBuffer buffer{};
  OutputBuffer *ob = &buffer;
};

std::vector<float> noise(int n, unsigned seed, float amp) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> x(n);
  for (auto &v : x) v = d(gen);
  return x;
}

const float kGrid[10] = {300, 700, 1100, 1500, 1900, 2300, 2700, 3100, 3500, 3900};
const float kSpeechLsf[10] = {280, 520, 900, 1350, 1800, 2250, 2650, 3000, 3350, 3700};

}  // namespace

// From creation the filter is 1/A(z) of the 300, 700, ... grid with zero
// history: an impulse gives that filter's impulse response.
TEST(SynthFilter, FreshFilterGivesImpulseResponseOfGrid) {
  Filter f;
  std::vector<float> x(180, 0.0f);
  x[0] = 1000.0f;
  const std::vector<float> y = f.run(kGrid, x);

  float a[11];
  // 0.000125 is 1/8000, which turns LSFs in Hz into fractions of the sample rate: 300 Hz becomes
  // 0.0375.
  lsf_to_lpc(kGrid, 10, 0.000125f, a);
  std::vector<double> ref(180);
  for (int t = 0; t < 180; ++t) {
    double v = x[t];
    // The sum stops at k = t because samples before the start count as zero, and it skips a[0],
    // the leading coefficient.
    for (int k = 1; k <= 10 && k <= t; ++k) v -= a[k] * ref[t - k];
    ref[t] = v;
  }
  for (int t = 0; t < 180; ++t) EXPECT_NEAR(y[t], ref[t], 1e-3 * (1.0 + std::fabs(ref[t]))) << t;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(f.st->prevLsf[i], kGrid[i]);
    // The memory holds the last ten outputs, oldest first: memory[0] is y[170] and memory[9] is
    // y[179].
    EXPECT_EQ(f.st->memory[i], y[170 + i]);
  }
}

// The first block (q div 2 samples) still uses the previous LSFs alone.
TEST(SynthFilter, FirstBlockUsesPreviousLsfs) {
  // firstBlock is n / 8 rounded down: 180 gives 22, 144 gives 18 and 90 gives 11.
  struct Case {
    int n, firstBlock;
  };
  for (const Case c : {Case{180, 22}, Case{144, 18}, Case{90, 11}}) {
    const std::vector<float> x = noise(c.n, 7, 1000.0f);
    Filter same, moving;
    const std::vector<float> ys = same.run(kGrid, x);
    const std::vector<float> ym = moving.run(kSpeechLsf, x);
    for (int t = 0; t < c.firstBlock; ++t) EXPECT_EQ(ys[t], ym[t]) << c.n << " t=" << t;
    // The very next sample has to differ, which pins the block's end from both sides; equality
    // alone would also pass if the new LSFs were ignored.
    EXPECT_NE(ys[c.firstBlock], ym[c.firstBlock]) << c.n;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(moving.st->prevLsf[i], kSpeechLsf[i]);
  }
}

TEST(SynthFilter, ClipsOutputButKeepsUnclippedMemory) {
  Filter f;
  std::vector<float> x(180, 0.0f);
  // The bursts fill just the last ten samples, the ones the filter keeps as memory, and alternate
  // in sign to reach both limits.
  for (int t = 170; t < 180; ++t) x[t] = (t % 2 == 0) ? 60000.0f : -60000.0f;
  const std::vector<float> y = f.run(kGrid, x);
  int clippedHigh = 0, clippedLow = 0;
  for (int i = 0; i < 10; ++i) {
    const float m = f.st->memory[i];
    if (m > 32000.0f) {
      EXPECT_EQ(y[170 + i], 32000.0f);
      ++clippedHigh;
    } else if (m < -32000.0f) {
      EXPECT_EQ(y[170 + i], -32000.0f);
      ++clippedLow;
    } else {
      EXPECT_EQ(y[170 + i], m);
    }
  }
  // Without these counts the test could pass with nothing clipped.
  EXPECT_GT(clippedHigh, 0);
  EXPECT_GT(clippedLow, 0);
  for (float v : y) EXPECT_LE(std::fabs(v), 32000.0f);
}

// All-zero LSF indices give LSFs so close together that the filter is
// unstable in single precision. Its memory runs off to infinity; the filter
// must write silence instead of NaN and start the next sub-frame afresh.
TEST(SynthFilter, RecoversFromNonFiniteMemory) {
  const std::uint16_t zeros[10] = {};
  float unstable[10];
  lsf_dequantize(zeros, unstable, LsfStepTables);

  Filter f;
  int subframes = 0;
  bool cleared = false;
  // The overflow takes an unknown number of sub-frames, so the loop runs until all ten memory
  // entries read zero, with a cap of 200 so that it ends.
  while (!cleared && subframes < 200) {
    const std::vector<float> y = f.run(unstable, noise(180, 100 + subframes, 2000.0f));
    for (float v : y) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 32000.0f);
    cleared = true;
    for (int i = 0; i < 10; ++i) cleared = cleared && f.st->memory[i] == 0.0f;
    ++subframes;
  }
  ASSERT_TRUE(cleared) << "the zero-index filter never overflowed";

  Filter fresh;
  // Recovery clears the memory but the previous LSFs remain the unstable set, so the reference
  // filter must start from them too for the outputs to match bit for bit.
  std::memcpy(fresh.st->prevLsf, unstable, sizeof unstable);
  for (int k = 0; k < 6; ++k) {
    const std::vector<float> x = noise(180, 500 + k, 2000.0f);
    const std::vector<float> a = f.run(kSpeechLsf, x);
    const std::vector<float> b = fresh.run(kSpeechLsf, x);
    for (float v : a) ASSERT_TRUE(std::isfinite(v));
    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << "sub-frame " << k;
  }
}

TEST(OutputBuffer, FillLevelsAndCompletedSlots) {
  struct Case {
    int n;
    std::vector<int> fill, ready;
  };
  // ready is 0 when a call completes no block, otherwise the slot's number counted from one. With
  // n = 134 the second call reaches 268, which completes slot 1 and carries 88 over.
  const Case cases[] = {
      {180, {0, 0, 0, 0}, {1, 2, 1, 2}},
      {134, {134, 88, 42, 176, 130, 84, 38, 172}, {0, 1, 2, 0, 1, 2, 1, 0}},
  };
  for (const Case &c : cases) {
    Output o;
    EXPECT_EQ(o.ob->current, 0);
    const std::vector<float> x(c.n, 1.0f);
    for (std::size_t call = 0; call < c.fill.size(); ++call) {
      output_buffer_put(o.ob, static_cast<std::int16_t>(c.n), x.data());
      EXPECT_EQ(o.ob->fill, c.fill[call]) << "n=" << c.n << " call " << call + 1;
      EXPECT_EQ(o.ob->ready, c.ready[call]) << "n=" << c.n << " call " << call + 1;
    }
  }
}

TEST(OutputBuffer, RoundsCompletingSamplesAndTruncatesCarriedOnes) {
  Output o;
  const std::vector<float> pad(177, 0.0f);
  output_buffer_put(o.ob, 177, pad.data());
  const float tail[6] = {2.5f, 3.5f, -2.7f, 2.5f, 3.5f, -2.7f};
  // Three samples bring 177 up to 180 and complete the block; the same three values again are
  // carried into the other slot, so both conversions show side by side: 3.5 becomes 4 in the first
  // and 3 in the second.
  output_buffer_put(o.ob, 6, tail);
  ASSERT_EQ(o.ob->ready, 1);
  EXPECT_EQ(o.ob->slot[0][177], 2);
  EXPECT_EQ(o.ob->slot[0][178], 4);
  EXPECT_EQ(o.ob->slot[0][179], -3);
  EXPECT_EQ(o.ob->slot[1][0], 2);
  EXPECT_EQ(o.ob->slot[1][1], 3);
  EXPECT_EQ(o.ob->slot[1][2], -2);
  EXPECT_EQ(o.ob->fill, 3);
  EXPECT_EQ(o.ob->current, 1);

  // Inside a block: nearest, ties to even, whatever the sign.
  const float mid[6] = {0.5f, 1.5f, -0.5f, -1.5f, 31999.6f, -32000.0f};
  output_buffer_put(o.ob, 6, mid);
  EXPECT_EQ(o.ob->ready, 0);
  const std::int16_t want[6] = {0, 2, 0, -2, 32000, -32000};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(o.ob->slot[1][3 + i], want[i]) << i;
  // The completed block stays as it was until the other one fills.
  EXPECT_EQ(o.ob->slot[0][178], 4);
}
