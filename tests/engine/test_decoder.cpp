/*
 * Packs hand-chosen speech parameters into 9-byte frames, decodes them and checks warp, comfort
 * noise, error codes, memory use and the sound itself. The parameters pass through the codec's own
 * quantizers and bit packer, and a small driver feeds the bytes to one engine instance per test
 * object, at most 180 samples a call. The order within a call matters: read the new-frame flag,
 * supply a frame or request comfort noise, then decode. Several tests also read the decoder's
 * state through the handle, so they depend on its fields as well as on the public calls.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "common/alloc_sweep.h"
#include "core/alloc.h"
#include "engine/bitpack.h"
#include "engine/engine_handle.h"
#include "engine/qkd_engine.h"
#include "quant/frame_params.h"
#include "quant/lsf_quant.h"
#include "quant/quant_tables.h"
#include "quant/scalar_quant.h"
#include "synthesis/comfort_noise.h"
#include "synthesis/decoder_state.h"

using namespace qkd;

namespace {

using Frame = std::array<uint8_t, 9>;

// Quantizes a copy of the LSFs, so the caller's constant array stays as it is. Index fields not
// set here stay zero, and packing starts at byte 0, bit 0.
Frame pack(uint16_t pvIndex, float pitch, const float (&targetLsf)[10], uint16_t energyIndex) {
  float lsf[10];
  std::copy(std::begin(targetLsf), std::end(targetLsf), lsf);
  uint16_t lsfIndex[10];
  lsf_quantize(lsf, lsfIndex, LsfStepTables, LsfMaxIndex);
  FrameIndices f{};
  f.pvIndex = pvIndex;
  f.pitchIndex = pitch_quantize(pitch);
  for (int i = 0; i < 10; ++i) f.lsfIndex[i] = lsfIndex[i];
  f.energyIndex = energyIndex;
  Frame bytes{};
  uint16_t byte = 0;
  uint8_t bit = 0;
  frame_pack(f, bytes.data(), byte, bit, 9);
  return bytes;
}

// Strictly ascending and at least 200 apart, so the synthesis filter stays far from the crowded
// LSFs that the all-zero frame test provokes.
constexpr float kSpeechLsf[10] = {250, 450, 800, 1100, 1500, 1900, 2400, 2800, 3200, 3600};

// Shares LSFs and energy index with unvoiced_frame; at the default pitch only pvIndex differs, so
// a difference in their output comes from voicing alone.
Frame voiced_frame(float pitch = 100.0f) { return pack(15, pitch, kSpeechLsf, 16); }
Frame unvoiced_frame() { return pack(0, 100.0f, kSpeechLsf, 16); }

// Drives one decoder one frame per call, as the decoding stream does.
struct Decoder {
  EngineHandle *h = nullptr;
  Frame bytes{};
  std::array<int16_t, 180> pcm{};
  BitstreamDescriptor d{};

  Decoder() { EXPECT_EQ(engine_create_decoder(&h), ENGINE_OK); }
  ~Decoder() { engine_destroy_decoder(&h); }

  // Samples delivered (0 or 180); the frame is put in only when the decoder asks for one.
  int decode(const Frame &frame) {
    // Above warp 1 one frame spans several calls. While the flag is 0 the earlier bytes are kept
    // and the frame argument is ignored, so a caller may pass another frame early without
    // disturbing the current one.
    uint8_t wants = 0;
    engine_get_new_frame_flag(h, &wants);
    if (wants) bytes = frame;
    d = BitstreamDescriptor{pcm.data(), 180, bytes.data(), 9, 0, 0, 8, 7};
    EXPECT_EQ(engine_decode_frame(h, &d), ENGINE_OK);
    return d.sampleCount;
  }

  // Runs until count samples came out.
  std::vector<int16_t> run(const Frame &frame, std::size_t count) {
    std::vector<int16_t> out;
    // Calls that deliver nothing add nothing to out, hence a limit on calls as well as on samples.
    // If the limit were reached, resize would fill the rest with zeros.
    for (int guard = 0; out.size() < count && guard < 100000; ++guard)
      if (decode(frame) == 180) out.insert(out.end(), pcm.begin(), pcm.end());
    out.resize(count);
    return out;
  }
};

TEST(DecoderWarp, BoundsAcceptedOutsideAndNanRejectedKeepingTheOldWarp) {
  Decoder dec;
  float warp = 0.0f;
  ASSERT_EQ(engine_set_warp(dec.h, 0.2f), ENGINE_OK);
  ASSERT_EQ(engine_get_warp(dec.h, &warp), ENGINE_OK);
  EXPECT_EQ(warp, 0.2f);
  ASSERT_EQ(engine_set_warp(dec.h, 5.0f), ENGINE_OK);
  // NaN needs its own case because every ordered comparison with it is false: a check that only
  // looks for values below 0.2 or above 5 would let it through.
  for (float bad :
       {0.19f, 5.01f, std::numeric_limits<float>::quiet_NaN(), -1.0f, std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(engine_set_warp(dec.h, bad), ENGINE_BAD_WARP) << bad;
    ASSERT_EQ(engine_get_warp(dec.h, &warp), ENGINE_OK);
    EXPECT_EQ(warp, 5.0f);
  }
  EXPECT_EQ(engine_get_warp(dec.h, nullptr), ENGINE_NULL_ARGUMENT);
}

TEST(DecoderWarp, HalfWarpSkipsEverySecondCallAndDropsItsFrame) {
  Decoder dec;
  ASSERT_EQ(engine_set_warp(dec.h, 0.5f), ENGINE_OK);
  const Frame frame = voiced_frame();
  for (int call = 0; call < 8; ++call) {
    // The fill value shows whether a call wrote to the buffer: a skipped call must report 0
    // samples and leave the first one at 1234.
    dec.pcm.fill(1234);
    const int samples = dec.decode(frame);
    EXPECT_EQ(samples, call % 2 == 0 ? 180 : 0) << call;
    EXPECT_EQ(dec.h->decoder->outputFlag, call % 2 == 0 ? 1 : 0);
    // Every call consumes its frame, the skipped ones included.
    EXPECT_EQ(dec.d.readByteOffset, 8);
    // Byte 8, bit 3 means 8 * 8 + 3 = 67 bits read, the whole frame; the last 5 of the 72 bits are
    // padding.
    EXPECT_EQ(dec.d.readBitOffset, 3);
    if (samples == 0) {
      EXPECT_EQ(dec.pcm[0], 1234);
    }
  }
}

TEST(DecoderWarp, NoCallIsSkippedAtWarpOne) {
  Decoder dec;
  const Frame frame = voiced_frame();
  for (int call = 0; call < 6; ++call) EXPECT_EQ(dec.decode(frame), 180);
}

TEST(DecoderComfortNoise, RequestedFrameReadsNoBitsAndMakesSound) {
  Decoder dec;
  const Frame frame = voiced_frame();
  // Voiced frames first, with a pitch near 100, so that the 125 checked below can only come from
  // the comfort noise parameters and not from the last frame.
  dec.run(frame, 180 * 3);
  ASSERT_EQ(engine_request_comfort_noise(dec.h), ENGINE_OK);
  EXPECT_EQ(dec.h->decoder->comfortNoise->framePresent, 0);
  dec.pcm.fill(0);
  dec.d = BitstreamDescriptor{dec.pcm.data(), 180, dec.bytes.data(), 9, 0, 0, 8, 7};
  ASSERT_EQ(engine_decode_frame(dec.h, &dec.d), ENGINE_OK);
  EXPECT_EQ(dec.d.readByteOffset, 0);
  EXPECT_EQ(dec.d.readBitOffset, 0);
  EXPECT_EQ(dec.d.sampleCount, 180);
  EXPECT_EQ(dec.h->decoder->params->pitch, 125.0f);
  // The request cleared this flag and the decode call set it again, so one request covers one
  // frame and the next call reads bits as usual.
  EXPECT_EQ(dec.h->decoder->comfortNoise->framePresent, 1);
  // The background level right after creation is 500: the block is not silent.
  int nonzero = 0;
  for (int16_t v : dec.pcm) nonzero += v != 0;
  // The buffer was zeroed before the call, so this asks for sound in more than half of the 180
  // samples.
  EXPECT_GT(nonzero, 90);
}

TEST(DecoderComfortNoise, MissingFrameStretchedByWarpStaysComfortNoise) {
  Decoder dec;
  ASSERT_EQ(engine_set_warp(dec.h, 3.0f), ENGINE_OK);
  const Frame frame = voiced_frame();
  dec.run(frame, 180 * 4);
  while (dec.h->decoder->newFrameFlag == 0) dec.decode(frame);
  // The request has to fall on a frame boundary, which the loop above reaches by playing the
  // current frame out. At warp 3 the missing frame then lasts three calls, all from this single
  // request.
  ASSERT_EQ(engine_request_comfort_noise(dec.h), ENGINE_OK);
  for (int call = 0; call < 3; ++call) {
    dec.d = BitstreamDescriptor{dec.pcm.data(), 180, dec.bytes.data(), 9, 0, 0, 8, 7};
    ASSERT_EQ(engine_decode_frame(dec.h, &dec.d), ENGINE_OK);
    EXPECT_EQ(dec.d.readByteOffset, 0) << call;
    EXPECT_EQ(dec.h->decoder->params->pitch, 125.0f) << call;
  }
  EXPECT_EQ(dec.h->decoder->newFrameFlag, 1);
}

// A frame at a time gives the samples of the call-by-call order (flag, then the
// frame or comfort noise, then the call), lost frames and dropped calls included.
TEST(DecoderRunFrame, GivesTheSamplesOfTheCallByCallOrderAtEveryWarp) {
  const Frame voiced = voiced_frame();
  const Frame unvoiced = unvoiced_frame();
  const Frame higher = voiced_frame(160.0f);
  // Null: a lost frame.
  const std::vector<const Frame *> frames = {&voiced, &higher, nullptr, nullptr,   &unvoiced, &voiced,
                                             nullptr, &higher, &voiced, &unvoiced, &voiced};
  // Covers dropped calls (below 0.6), one call per frame, and fractional stretches. At 2.5 a frame
  // makes 3 * 150 = 450 samples, which is not a multiple of 180, so the remainder has to carry
  // over into the next frame on both paths.
  for (const float warp : {0.2f, 0.37f, 0.5f, 1.0f, 1.5f, 2.5f, 3.3f, 5.0f}) {
    Decoder byCalls;
    ASSERT_EQ(engine_set_warp(byCalls.h, warp), ENGINE_OK);
    std::vector<int16_t> expected;
    std::size_t next = 0;
    bool lost = false;
    for (int guard = 0; guard < 1000; ++guard) {
      uint8_t wants = 0;
      ASSERT_EQ(engine_get_new_frame_flag(byCalls.h, &wants), ENGINE_OK);
      if (wants == 1) {
        // Stops only when the decoder asks for a frame beyond the last one, so the last frame is
        // played through all its calls. Eleven frames of at most 5 calls stay far below the guard
        // of 1000.
        if (next == frames.size()) break;
        lost = frames[next] == nullptr;
        if (!lost) byCalls.bytes = *frames[next];
        ++next;
      }
      if (lost) {
        // Repeated on every call of a lost frame, not just the first, because lost keeps its value
        // until the decoder asks again.
        ASSERT_EQ(engine_request_comfort_noise(byCalls.h), ENGINE_OK);
      }
      byCalls.d = BitstreamDescriptor{byCalls.pcm.data(), 180, byCalls.bytes.data(), 9, 0, 0, 8, 7};
      ASSERT_EQ(engine_decode_frame(byCalls.h, &byCalls.d), ENGINE_OK);
      expected.insert(expected.end(), byCalls.pcm.begin(), byCalls.pcm.begin() + byCalls.d.sampleCount);
    }

    Decoder byFrames;
    ASSERT_EQ(engine_set_warp(byFrames.h, warp), ENGINE_OK);
    std::vector<int16_t> got;
    // Room for the largest result of one frame: warp 5 gives 5 blocks of 180.
    std::array<int16_t, 180 * 5> pcm{};
    for (const Frame *f : frames) {
      int samples = -1;
      ASSERT_EQ(engine_run_frame(byFrames.h, f != nullptr ? f->data() : nullptr, pcm.data(), &samples), ENGINE_OK);
      ASSERT_EQ(samples % 180, 0) << warp;
      ASSERT_LE(samples, 180 * static_cast<int>(std::ceil(warp))) << warp;
      EXPECT_EQ(byFrames.h->decoder->newFrameFlag, 1) << warp;
      got.insert(got.end(), pcm.begin(), pcm.begin() + samples);
    }
    EXPECT_FALSE(expected.empty()) << warp;
    EXPECT_EQ(got, expected) << warp;
  }
}

TEST(DecoderChecks, WrongKindAndBadArguments) {
  EngineHandle *enc = nullptr;
  ASSERT_EQ(engine_create_encoder(&enc), ENGINE_OK);
  Frame bytes{};
  std::array<int16_t, 180> pcm{};
  BitstreamDescriptor d{pcm.data(), 180, bytes.data(), 9, 0, 0, 8, 7};
  EXPECT_EQ(engine_decode_frame(enc, &d), ENGINE_NOT_DECODER);
  EXPECT_EQ(engine_set_warp(enc, 1.0f), ENGINE_NOT_DECODER);
  EXPECT_EQ(engine_request_comfort_noise(enc), ENGINE_NOT_DECODER);
  int samples = 0;
  EXPECT_EQ(engine_run_frame(enc, bytes.data(), pcm.data(), &samples), ENGINE_NOT_DECODER);
  EXPECT_EQ(engine_destroy_decoder(&enc), ENGINE_NOT_DECODER);
  // A destroy call of the wrong kind must leave the handle alone, since the encoder is still to be
  // destroyed properly below.
  EXPECT_NE(enc, nullptr);
  engine_destroy_encoder(&enc);

  EngineHandle *h = nullptr;
  EXPECT_EQ(engine_create_decoder(nullptr), ENGINE_NULL_ARGUMENT);
  ASSERT_EQ(engine_create_decoder(&h), ENGINE_OK);
  uint8_t flag = 0;
  EXPECT_EQ(engine_get_new_frame_flag(h, &flag), ENGINE_OK);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(engine_get_new_frame_flag(h, nullptr), ENGINE_NULL_ARGUMENT);
  d.readBitOffset = 8;
  EXPECT_EQ(engine_decode_frame(h, &d), ENGINE_BAD_READ_BIT);
  // A rejected call must not use up the frame: the flag still asks for one, so the caller can
  // correct the arguments and try again.
  EXPECT_EQ(h->decoder->newFrameFlag, 1);
  EXPECT_EQ(engine_decode_frame(h, nullptr), ENGINE_NULL_ARGUMENT);
  EXPECT_EQ(engine_run_frame(h, bytes.data(), nullptr, &samples), ENGINE_NULL_ARGUMENT);
  EXPECT_EQ(engine_run_frame(h, bytes.data(), pcm.data(), nullptr), ENGINE_NULL_ARGUMENT);
  EXPECT_EQ(h->decoder->newFrameFlag, 1);
  EXPECT_EQ(engine_destroy_decoder(&h), ENGINE_OK);
  EXPECT_EQ(h, nullptr);
  // The successful destroy set h to null, so a second one reports a bad handle; a null pointer to
  // the handle is a different error.
  EXPECT_EQ(engine_destroy_decoder(&h), ENGINE_BAD_HANDLE);
  EXPECT_EQ(engine_destroy_decoder(nullptr), ENGINE_NULL_ARGUMENT);
}

TEST(DecoderLifetime, EveryAllocationFailureAtCreateLeavesNothing) {
  const qkdtest::SweepResult r = qkdtest::sweep_engine_allocations([](long k) {
    // Starts as a non-null dummy, so the null check below proves that a failed create wrote the
    // pointer itself.
    EngineHandle *partial = reinterpret_cast<EngineHandle *>(uintptr_t{1});
    const EngineStatus status = engine_create_decoder(&partial);
    if (status != ENGINE_OK) {
      EXPECT_EQ(status, ENGINE_OUT_OF_MEMORY) << k;
      EXPECT_EQ(partial, nullptr) << k;
      return false;
    }
    // Only a failed publish of a named value may pass: the decoder works without it.
    EXPECT_NE(partial, nullptr) << k;
    EXPECT_EQ(engine_destroy_decoder(&partial), ENGINE_OK) << k;
    return true;
  });
  EXPECT_GT(r.allocations, 10);
  // Keeps the tolerated failures a minority; if create began to ignore failed allocations in
  // general, this count would rise.
  EXPECT_LT(r.succeeded, r.allocations / 2);
}

TEST(DecoderLifetime, DestroyFreesABuiltExtensionTable) {
  const long start = engine_alloc_live();
  EngineHandle *h = nullptr;
  ASSERT_EQ(engine_create_decoder(&h), ENGINE_OK);
  ASSERT_EQ(engine_extension_table_create(h), ENGINE_OK);
  // The extension table was built by a separate call after creation, yet destroying the decoder
  // must bring the live count back to its start.
  engine_destroy_decoder(&h);
  EXPECT_EQ(engine_alloc_live(), start);
}

TEST(DecoderLifetime, NoAllocationPerDecodeCall) {
  for (float warp : {0.3f, 1.0f, 2.5f}) {
    Decoder dec;
    engine_set_warp(dec.h, warp);
    const Frame voiced = voiced_frame(), unvoiced = unvoiced_frame();
    dec.run(voiced, 180 * 4);
    // Counted after a warm-up of four blocks, so only steady decoding is measured, including
    // switches between voiced and unvoiced and one comfort noise request.
    const long count = engine_alloc_count();
    for (int call = 0; call < 300; ++call) dec.decode(call % 7 < 4 ? voiced : unvoiced);
    engine_request_comfort_noise(dec.h);
    dec.decode(voiced);
    EXPECT_EQ(engine_alloc_count(), count) << warp;
  }
}

double rms(const std::vector<int16_t> &x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// A zero-filled stretch decodes to LSFs so close together that the synthesis
// filter is unstable in single precision; the decoder must come back from it.
TEST(DecoderRobustness, AllZeroFramesThenSpeechRecovers) {
  Decoder dec;
  const Frame zero{};
  std::vector<int16_t> out = dec.run(zero, 180 * 60);
  const Frame speech = voiced_frame();
  const std::vector<int16_t> later = dec.run(speech, 180 * 40);
  out.insert(out.end(), later.begin(), later.end());
  for (int16_t v : out) ASSERT_LE(std::abs(int{v}), 32000);

  Decoder fresh;
  const std::vector<int16_t> reference = fresh.run(speech, 180 * 40);
  // Compares only the second half of the speech, which leaves the decoder 20 blocks to settle
  // after the zero frames.
  const double got = rms(later, 180 * 20, later.size());
  const double want = rms(reference, 180 * 20, reference.size());
  // Without this, two silent outputs would agree and the comparison below would pass.
  EXPECT_GT(want, 10.0);
  EXPECT_NEAR(got, want, 0.25 * want);
}

// Normalized autocorrelation of x at a lag.
double autocorrelation(const std::vector<int16_t> &x, int lag) {
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t i = 0; i + lag < x.size(); ++i) {
    xy += double(x[i]) * x[i + lag];
    xx += double(x[i]) * x[i];
    yy += double(x[i + lag]) * x[i + lag];
  }
  // The small term keeps silence from dividing zero by zero; it then gives 0. A signal that
  // repeats exactly at the lag gives nearly 1.
  return xy / std::sqrt(xx * yy + 1e-9);
}

int best_lag(const std::vector<int16_t> &x, int from, int to) {
  int best = from;
  for (int lag = from; lag <= to; ++lag)
    if (autocorrelation(x, lag) > autocorrelation(x, best)) best = lag;
  return best;
}

TEST(DecoderListening, VoicedFramesGiveAnEightyHertzFundamentalUnvoicedGiveNoise) {
  const Frame voiced = voiced_frame(100.0f);
  Decoder dec;
  std::vector<int16_t> out = dec.run(voiced, 180 * 40);
  out.erase(out.begin(), out.begin() + 180 * 8);
  ASSERT_GT(rms(out, 0, out.size()), 10.0);
  // Lags between 60 and 140 samples: 57 to 133 Hz, no octave neighbour inside.
  const int lag = best_lag(out, 60, 140);
  const double r = autocorrelation(out, lag);
  // Parabolic refinement around the integer peak.
  const double rm = autocorrelation(out, lag - 1), rp = autocorrelation(out, lag + 1);
  // With rm = 0.90, r = 0.95, rp = 0.92 at lag 100 the offset is 0.5 * -0.02 / -0.08 = 0.125, so
  // the period is 100.125 samples, or 79.9 Hz.
  const double period = lag + 0.5 * (rm - rp) / (rm - 2 * r + rp);
  // The coded pitch is a period in samples: 100 at 8000 samples per second is 80 Hz. The tolerance
  // admits periods from about 99 to 101.
  EXPECT_NEAR(8000.0 / period, 80.0, 0.8);
  EXPECT_GT(r, 0.8);

  const Frame noise = unvoiced_frame();
  Decoder dec2;
  std::vector<int16_t> hiss = dec2.run(noise, 180 * 40);
  hiss.erase(hiss.begin(), hiss.begin() + 180 * 8);
  ASSERT_GT(rms(hiss, 0, hiss.size()), 1.0);
  // Noise may correlate a little at some lag, so its best lag gets the looser limit and the voiced
  // period found above the tighter one.
  EXPECT_LT(autocorrelation(hiss, best_lag(hiss, 60, 140)), 0.5);
  EXPECT_LT(std::abs(autocorrelation(hiss, lag)), 0.3);
}

}  // namespace
