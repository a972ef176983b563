/*
 * Fills in missing frames from a background level and LSF set that it learns from frames with a pv
 * of 0. The caller clears framePresent to ask for noise; the call sets it to 1 again before
 * returning, so a request covers one call. The fade-in is armed by comparing that flag with the
 * previous call's.
 */
#include "synthesis/comfort_noise.h"

#include <cmath>

#include "dsp/harmonic_grid.h"
#include "quant/frame_params.h"

namespace qkd {

namespace {

constexpr float kComfortPitch = 125.0f;
constexpr float kMinLsfSpacing = 45.0f;
// The background follows a falling level at once and a rising one by 1 % per call.
constexpr double kLevelRise = 1.01;
constexpr double kLsfKeep = 0.97;
// 1 - 0.97 as the single-precision difference, held as a double.
constexpr double kLsfTake = static_cast<double>(1.0f - 0.97f);
constexpr int16_t kFadeCalls = 3;

}  // namespace

void comfort_noise_init(ComfortNoiseState *cn) {
  *cn = ComfortNoiseState{};
  cn->framePresent = 1;
  cn->prevFramePresent = 1;
  cn->level = 500.0f;
  for (int i = 0; i < kLpcOrder; ++i) cn->lsf[i] = 300.0f + 400.0f * static_cast<float>(i);
}

void comfort_noise_apply(ComfortNoiseState *cn, FrameParams *fp) {
  if (cn->framePresent == 0) {
    fp->resEnergy = cn->level;
    fp->pitch = kComfortPitch;
    fp->pv = 0.0f;
    const int n = harmonic_count(kComfortPitch);
    // Flat spectrum whose squares sum to 2 x level.
    const float a = static_cast<float>(std::sqrt(static_cast<double>(2.0f * cn->level / static_cast<float>(n))));
    for (int j = 0; j < kHarmonics; ++j) fp->amplitudes[j] = j < n ? a : 0.0f;
    for (int i = 0; i < kLpcOrder; ++i) fp->lsf[i] = cn->lsf[i];
    // A forward pass, so a raised value pushes the next one: 300, 320, 350 becomes 300, 345, 390.
    for (int i = 1; i < kLpcOrder; ++i)
      if (fp->lsf[i - 1] + kMinLsfSpacing > fp->lsf[i]) fp->lsf[i] = fp->lsf[i - 1] + kMinLsfSpacing;
  } else if (fp->pv == 0.0f) {
    for (int i = 0; i < kLpcOrder; ++i) cn->lsf[i] = static_cast<float>(kLsfKeep * cn->lsf[i] + kLsfTake * fp->lsf[i]);
    if (fp->resEnergy < cn->level)
      cn->level = fp->resEnergy;
    else
      cn->level = static_cast<float>(cn->level * kLevelRise);
  }

  // On this call fadeCount goes from 3 to 2 and g is 1/3; the next two calls use 2/3 and 1.
  if (cn->framePresent == 1 && cn->prevFramePresent == 0) cn->fadeCount = kFadeCalls;
  if (cn->fadeCount > 0) {
    --cn->fadeCount;
    const float g = static_cast<float>(kFadeCalls - cn->fadeCount) * 0.33333334f;
    for (int j = 0; j < kHarmonics; ++j) fp->amplitudes[j] *= g;
  }

  // Copied before the reset below; afterwards it would read 1 on every call and no fade would
  // start.
  cn->prevFramePresent = cn->framePresent;
  cn->framePresent = 1;
}

}  // namespace qkd
