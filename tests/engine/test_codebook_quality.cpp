// The compiled-in amplitude codebooks against held-out natural speech that
// training never saw (tests/data/codebook/README.md): the shape error of the
// encoder's own choices and the whole codec's log-spectral distance must stay
// below bounds that the trained codebooks meet with margin and the
// provisional rule-made ones miss.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/registry.h"
#include "core/value_names.h"
#include "engine/engine_handle.h"
#include "engine/qkd_engine.h"
#include "quant/amp_quant.h"
#include "quant/frame_params.h"
#include "quant/quant_tables.h"
#include "quant/quantizer_state.h"
#include "tools/train/codec_quality.h"

using namespace qkd;

namespace {

// Figures of the fixture measured with train_codebooks' measures, trained /
// provisional codebooks: shape error 0.0277 / 0.0541, spectral distance
// 5.040 / 5.152 dB. The whole codec changes the distance by far more than the
// codebooks alone do, so after a deliberate change of the encoder or decoder
// the bound is re-measured (train_codebooks --lsd reports both figures).
// The codec's delay is 278 samples, measured as the lag of least distance
// over the held-out natural speech.
constexpr double kShapeErrorBound = 0.038;
constexpr double kSpectralDistanceBound = 5.10;
constexpr int kCodecDelay = 278;

std::vector<int16_t> load_fixture() {
  std::ifstream in(std::string(QKD_SOURCE_DIR) + "/tests/data/codebook/festvox_ru_holdout.raw", std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const auto lo = static_cast<unsigned char>(bytes[2 * i]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    pcm[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return pcm;
}

// What the amplitude search is given, captured where the encoder computes it.
struct ShapeObserver {
  EngineHandle *handle = nullptr;
  Node *amplitudes = nullptr, *pitch = nullptr;
  std::array<float, kMsvqMaxDim> target{};
  int cls = 0;
};

int32_t observe(RegistryUserData userData, Node *) {
  auto *o = reinterpret_cast<ShapeObserver *>(userData);
  std::array<float, kHarmonics> amps{};
  std::array<float, kHarmonics> h{};
  float pitch = 0.0f;
  value_read(o->amplitudes, amps.data());
  value_read(o->pitch, &pitch);
  const int k = harmonic_frequencies(pitch, h.data());
  for (int i = 0; i < k; ++i) amps[i] = static_cast<float>(static_cast<double>(amps[i]) + 1e-16);
  o->cls = o->handle->quantizer->pvIndex;
  const int n = amp_class_dim(o->cls);
  interp_envelope(h.data(), amps.data(), k, amp_grid_row(o->handle->quantizer, o->cls), o->target.data(), n);
  normalize_energy(o->target.data(), n, 1.0f);
  return 0;
}

}  // namespace

TEST(CodebookQuality, ShapeErrorOfTheEncodersChoicesStaysBelowBound) {
  const std::vector<int16_t> pcm = load_fixture();
  ASSERT_GT(pcm.size(), 8000u * 3) << "fixture missing";
  EngineHandle *h = nullptr;
  ASSERT_EQ(engine_create_encoder(&h), ENGINE_OK);
  ShapeObserver obs;
  obs.handle = h;
  obs.amplitudes = value_find(h->registry, kValueAmplitudes);
  obs.pitch = value_find(h->registry, kValuePitch);
  ASSERT_NE(obs.amplitudes, nullptr);
  ASSERT_NE(obs.pitch, nullptr);
  Node *hook = hook_find(h->registry, kHookPostCalcResAmps);
  Node *cb =
      callback_create(h->registry->lists, "shape observer", observe, nullptr, reinterpret_cast<RegistryUserData>(&obs));
  ASSERT_NE(hook, nullptr);
  ASSERT_NE(cb, nullptr);
  ASSERT_EQ(callback_attach(hook, cb, 0), 0);

  double sum = 0.0;
  long frames = 0;
  std::array<int16_t, kFrameSamples> in{};
  std::array<uint8_t, kFrameBytes> bits{};
  for (std::size_t f = 0; f + 1 < pcm.size() / kFrameSamples; ++f) {
    std::copy(pcm.begin() + f * kFrameSamples, pcm.begin() + (f + 1) * kFrameSamples, in.begin());
    bits.fill(0);
    BitstreamDescriptor d{in.data(), kFrameSamples, bits.data(), kFrameBytes, 0, 0, 0, 0};
    ASSERT_EQ(engine_encode_frame(h, &d), ENGINE_OK);
    if (f == 0) continue;
    const int n = amp_class_dim(obs.cls);
    std::array<float, kMsvqMaxDim> chosen{};
    msvq_sum(h->quantizer->ampIndex, chosen.data(), AmpShapeCodebooks[obs.cls], n, kAmpStages);
    float e = 0.0f;
    for (int j = 0; j < n; ++j) e += (obs.target[j] - chosen[j]) * (obs.target[j] - chosen[j]);
    sum += e;
    ++frames;
  }
  engine_destroy_encoder(&h);
  ASSERT_GT(frames, 100);
  EXPECT_LT(sum / static_cast<double>(frames), kShapeErrorBound);
}

TEST(CodebookQuality, DecodedHeldOutSpeechStaysSpectrallyClose) {
  const std::vector<int16_t> pcm = load_fixture();
  ASSERT_GT(pcm.size(), 8000u * 3) << "fixture missing";
  const std::vector<int16_t> decoded = qkdtrain::codec_roundtrip(pcm);
  ASSERT_GE(decoded.size(), pcm.size() + kCodecDelay);
  const qkdtrain::SpectralDistance d = qkdtrain::log_spectral_distance(pcm, decoded, kCodecDelay);
  ASSERT_GT(d.frames, 100);
  EXPECT_LT(d.mean(), kSpectralDistanceBound);
}
