/*
 * Runs a synthetic analysis frame through the encoder passes and replays the resulting indices in
 * a second instance. The quantizing pass overwrites pitch, pv, LSFs and polynomial in the
 * FrameParams with values rebuilt from the indices, so both sides can be compared with exact float
 * equality. An observer attached to a registry hook copies the record when it fires, which shows
 * that the replacement is done by then. A hook has to be attached before the pass runs, and
 * quantize_frame_params comes before quantize_amplitudes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "core/registry.h"
#include "dsp/harmonic_grid.h"
#include "dsp/lsf_convert.h"
#include "dsp/vector_ops.h"
#include "quant/frame_passes.h"
#include "quant/lsf_quant.h"
#include "quant/quant_tables.h"
#include "quant/scalar_quant.h"
#include "quant_fixture.h"

using namespace qkd;

namespace {

// An encoder-side frame as the analysis leaves it.
void fill_analysis(FrameParams *p, float pitch, float pv, float resEnergy) {
  // Ascending LSFs in Hz; 0.000125 is 1/8000, which turns them into fractions of an 8 kHz rate.
  // The ten predictor values are the polynomial's coefficients after the leading one with their
  // sign reversed, so the two arrays describe the same filter.
  const float lsf[10] = {280, 610, 930, 1320, 1710, 2100, 2480, 2900, 3300, 3650};
  lsf_to_lpc(lsf, 10, 0.000125f, p->lpcPoly);
  for (int k = 0; k < 10; ++k) p->lpc[k] = -p->lpcPoly[k + 1];
  p->pitch = pitch;
  p->pv = pv;
  p->resEnergy = resEnergy;
  // A smooth slope, from 40 at index 0 to about 2.8 at index 89, with no zero entry.
  for (int i = 0; i < 90; ++i) p->amplitudes[i] = 40.0f / (1.0f + 0.15f * static_cast<float>(i));
}

// Leaves the indices in enc.state and the partly quantized frame in enc.params; resEnergy still
// holds the value passed in.
void encode(QuantInstance &enc, float pitch, float pv, float resEnergy) {
  fill_analysis(enc.params, pitch, pv, resEnergy);
  quantize_frame_params(enc.state, enc.params);
  quantize_amplitudes(enc.state, enc.params);
}

// Holds copies rather than a view, so a change made to the record after the hook has fired would
// show up as a difference. The callback keeps this object's address, so it has to stay in place
// for as long as the hook can fire.
struct HookCounter {
  int calls = 0;
  FrameParams *params = nullptr;
  float pitch = 0, pv = 0, resEnergy = 0;
  std::array<float, 10> lsf{};
  std::array<float, 90> amplitudes{};
};

int32_t record_params(RegistryUserData data, Node *) {
  auto *h = reinterpret_cast<HookCounter *>(data);
  ++h->calls;
  h->pitch = h->params->pitch;
  h->pv = h->params->pv;
  h->resEnergy = h->params->resEnergy;
  std::memcpy(h->lsf.data(), h->params->lsf, sizeof h->lsf);
  std::memcpy(h->amplitudes.data(), h->params->amplitudes, sizeof h->amplitudes);
  return 0;
}

void attach(QuantInstance &inst, const char *hook, HookCounter &counter) {
  // Set before the callback is attached, because record_params dereferences it and it starts out
  // null.
  counter.params = inst.params;
  Node *cb = callback_create(inst.registry->lists, "observer", record_params, nullptr,
                             reinterpret_cast<RegistryUserData>(&counter));
  // A failing ASSERT leaves just this helper and not the calling test; the call count checked
  // there then stays 0.
  ASSERT_NE(cb, nullptr);
  ASSERT_EQ(callback_attach(hook_find(inst.registry, hook), cb, 1), 0);
}

}  // namespace

TEST(FramePasses, QuantizedFieldsEqualTheirDequantizedValues) {
  // Covers both ends of the pitch range and a value below it: 12 samples lies under the minimum of
  // 16, and pitch_quantize codes it as index 236, about 24.12 samples. The comparisons therefore
  // use the index and not the input pitch.
  const struct {
    float pitch, pv;
  } cases[] = {{70.0f, 0.55f}, {16.0f, 0.0f}, {125.0f, 1.0f}, {12.0f, 0.3f}, {43.7f, 0.92f}};
  for (const auto &c : cases) {
    QuantInstance enc;
    HookCounter seen;
    attach(enc, "post quan", seen);
    fill_analysis(enc.params, c.pitch, c.pv, 500.0f);
    // The pass works in place, so the unquantized predictor has to be saved first.
    std::array<float, 10> lpcBefore{};
    std::memcpy(lpcBefore.data(), enc.params->lpc, sizeof lpcBefore);
    quantize_frame_params(enc.state, enc.params);

    // Exact equality is intended: the encoder must continue with the very floats a decoder
    // rebuilds from the index, or the two drift apart.
    EXPECT_EQ(enc.params->pitch, pitch_dequantize(enc.state->pitchIndex));
    EXPECT_EQ(enc.params->pitch, enc.state->quantizedPitch);
    EXPECT_EQ(enc.params->pv, PvLevels[enc.state->pvIndex]);
    std::array<float, 10> lsf{};
    lsf_dequantize(enc.state->lsfIndex, lsf.data(), LsfStepTables);
    std::array<float, 11> poly{};
    lsf_to_lpc(lsf.data(), 10, 0.000125f, poly.data());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(enc.params->lsf[i], lsf[i]) << i;
    for (int i = 0; i < 11; ++i) EXPECT_EQ(enc.params->lpcPoly[i], poly[i]) << i;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(enc.params->lpc[i], lpcBefore[i]);  // stays unquantized
    EXPECT_EQ(enc.params->resEnergy, 500.0f);

    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.pitch, enc.params->pitch);
    EXPECT_EQ(seen.pv, enc.params->pv);
  }
}

TEST(FramePasses, QuantizedLsfsMatchTheAnalysisClosely) {
  QuantInstance enc;
  fill_analysis(enc.params, 70.0f, 0.5f, 1.0f);
  quantize_frame_params(enc.state, enc.params);
  // The same ten values as in fill_analysis; change both together.
  const float want[10] = {280, 610, 930, 1320, 1710, 2100, 2480, 2900, 3300, 3650};
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(enc.params->lsf[i], want[i], 60.0f) << i;
}

// The indices alone carry a frame (their bits: tests/engine/test_bitpack.cpp).
TEST(FramePasses, IndicesDecodeToTheSameParametersInAFreshInstance) {
  QuantInstance enc;
  encode(enc, 58.3f, 0.71f, 2345.0f);

  QuantInstance dec;
  HookCounter seen;
  attach(dec, "post unquan", seen);
  // Nothing but the indices crosses over. The hook is already attached, since it fires inside
  // dequantize_frame_params.
  frame_indices_set(dec.state, frame_indices_get(enc.state));
  const FrameIndices a = frame_indices_get(enc.state), b = frame_indices_get(dec.state);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);

  dequantize_frame_params(dec.state, dec.params);
  EXPECT_EQ(dec.params->pitch, enc.params->pitch);
  EXPECT_EQ(dec.params->pv, enc.params->pv);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(dec.params->lsf[i], enc.params->lsf[i]) << i;
  // The encoder's record still holds 2345, so the decoded energy is compared with the level its
  // index selects.
  EXPECT_EQ(dec.params->resEnergy, energy_dequantize(EnergyLevels, 32, enc.state->energyIndex));
  const int k = harmonic_count(dec.params->pitch);
  // Decoded amplitudes are scaled so that the squares of the pitch's harmonics sum to twice the
  // residual energy.
  EXPECT_NEAR(dot_product(dec.params->amplitudes, dec.params->amplitudes, k) / (2.0 * dec.params->resEnergy), 1.0,
              1e-5);

  // The hook saw every dequantized value in place.
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.pitch, dec.params->pitch);
  EXPECT_EQ(seen.pv, dec.params->pv);
  EXPECT_EQ(seen.resEnergy, dec.params->resEnergy);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(seen.lsf[i], dec.params->lsf[i]);
  for (int i = 0; i < 90; ++i) EXPECT_EQ(seen.amplitudes[i], dec.params->amplitudes[i]);
}

// Index 0 is valid in every field, so a decoder can run before the first frame arrives. Pitch 125
// has 62 harmonics, entries 0 to 61, which makes entry 62 the first one left at zero.
TEST(FramePasses, FreshDecoderDequantizesAllZeroIndices) {
  QuantInstance dec;
  dequantize_frame_params(dec.state, dec.params);
  EXPECT_EQ(dec.params->pitch, 125.0f);
  EXPECT_EQ(dec.params->pv, 0.0f);
  EXPECT_NEAR(dec.params->resEnergy, 0.0376f, 0.0001f);
  EXPECT_NEAR(dec.params->lsf[0], 51.36f, 0.01f);
  EXPECT_NEAR(dec.params->lsf[9], 932.25f, 0.01f);
  EXPECT_GT(dec.params->amplitudes[0], 0.0f);
  EXPECT_EQ(dec.params->amplitudes[62], 0.0f);
}

// An energy of 1.0 gets index 2, yet the record keeps 1.0 itself. Each of the three amplitude
// stages picks one of 8 vectors.
TEST(FramePasses, QuantizeAmplitudesKeepsResEnergyAndSetsEnergyIndex) {
  QuantInstance enc;
  encode(enc, 90.0f, 0.2f, 1.0f);
  EXPECT_EQ(enc.params->resEnergy, 1.0f);
  EXPECT_EQ(enc.state->energyIndex, 2);
  for (int s = 0; s < 3; ++s) EXPECT_LT(enc.state->ampIndex[s], 8);
}
