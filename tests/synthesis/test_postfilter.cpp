#include "synthesis/postfilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/alloc.h"
#include "dsp/simd.h"
#include "quant/frame_params.h"
#include "synthesis/postfilter_fixture.h"

using namespace qkd;

namespace {

constexpr int kParamsPerFrame = 13;

struct Postfilter {
  PostfilterState *st = nullptr;
  Postfilter() { EXPECT_EQ(postfilter_create(&st), 0); }
  ~Postfilter() { postfilter_destroy(&st); }
};

// The fixture's frame f as the decoder's record.
struct Frame {
  FrameParams fp{};
  explicit Frame(int f) {
    const float *p = postfilter_fixture::kParams + f * kParamsPerFrame;
    fp.pitch = p[0];
    fp.pv = p[1];
    fp.resEnergy = p[2];
    std::memcpy(fp.lsf, p + 3, sizeof fp.lsf);
  }
};

std::vector<float> run_fixture(PostfilterState *st) {
  std::vector<float> out(postfilter_fixture::kFrames * kFrameSamples);
  for (int f = 0; f < postfilter_fixture::kFrames; ++f) {
    Frame frame(f);
    postfilter_run_float(st, &frame.fp, postfilter_fixture::kInput + f * kFrameSamples, out.data() + f * kFrameSamples);
  }
  return out;
}

}  // namespace

// The C++ network, transforms and overlap-add against the training script's
// float64 model of the same stream, on decoded validation speech.
TEST(Postfilter, MatchesTheTrainedModel) {
  Postfilter pf;
  const std::vector<float> out = run_fixture(pf.st);
  double worst = 0, power = 0, change = 0;
  for (std::size_t n = 0; n < out.size(); ++n) {
    worst = std::max(worst, std::fabs(out[n] - static_cast<double>(postfilter_fixture::kExpected[n])));
    power += static_cast<double>(postfilter_fixture::kExpected[n]) * postfilter_fixture::kExpected[n];
    if (n >= kPostfilterDelay) {
      const double d = postfilter_fixture::kExpected[n] - postfilter_fixture::kInput[n - kPostfilterDelay];
      change += d * d;
    }
  }
  EXPECT_LT(worst, 0.05);
  EXPECT_GT(power, 1e6);            // the stretch holds speech
  EXPECT_GT(change, 1e-3 * power);  // and the filter changes it: a fixture where it passes the input proves little
}

// Every vector path, and a second instance, give the same bits.
TEST(Postfilter, SameBitsOnEveryPathAndInstance) {
  std::vector<float> first;
  for (SimdPath path : {SimdPath::kScalar, SimdPath::kSse2, SimdPath::kAvx2}) {
    const SimdKernels *k = simd_kernels_for(path);
    if (k == nullptr) continue;
    for (int run = 0; run < 2; ++run) {
      Postfilter pf;
      postfilter_set_kernels(pf.st, k);
      const std::vector<float> out = run_fixture(pf.st);
      if (first.empty()) {
        first = out;
        continue;
      }
      EXPECT_EQ(std::memcmp(out.data(), first.data(), out.size() * sizeof(float)), 0) << simd_path_name(path);
    }
  }
}

TEST(Postfilter, NoAllocationAfterCreate) {
  Postfilter pf;
  const long before = engine_alloc_count();
  run_fixture(pf.st);
  std::vector<int16_t> pcm(kFrameSamples);
  Frame frame(0);
  postfilter_run(pf.st, &frame.fp, postfilter_fixture::kInput, pcm.data());
  EXPECT_EQ(engine_alloc_count(), before);
}

TEST(Postfilter, CreateReportsMemoryRunningOut) {
  engine_alloc_fail_at(1);
  PostfilterState *st = reinterpret_cast<PostfilterState *>(1);
  EXPECT_EQ(postfilter_create(&st), 1);
  EXPECT_EQ(st, nullptr);
  engine_alloc_fail_at(0);
}
