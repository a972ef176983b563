// libqkd through its public header: round trip, warp counts, concealment,
// every bad argument, frame parameters. Built twice: against the static
// library (with the allocation-failure tests, which need the engine's counter)
// and against the shared one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/speech_like.h"
#include "qkd/qkd.h"
#ifndef QKD_TEST_SHARED
#include "common/alloc_sweep.h"
#include "core/alloc.h"
#endif

namespace {

// Exercises the codec through its C functions: helpers encode or decode whole buffers frame by
// frame, and the tests compare the results with stored samples, another object's output or a
// computed range. An encoder or decoder carries state from one frame to the next, so frames go
// through one object in order, and equal output from two objects needs equal histories. Setting
// the warp changes how many samples a decode may write, so the bound is asked for again
// afterwards. The last group counts the engine's allocations and is built when QKD_TEST_SHARED is
// not defined.
std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kGolden = std::string(QKD_SOURCE_DIR) + "/tests/data/golden/";

// Owns an encoder for one scope, so an ASSERT that returns early still frees it. Destroying null
// is allowed, so a failed create needs no special case. It must not be copied, since both copies
// would free the same encoder.
struct Enc {
  qkd_encoder *p;
  explicit Enc(int mode = QKD_MODE_REFERENCE) : p(qkd_encoder_create(mode, nullptr)) {}
  ~Enc() { qkd_encoder_destroy(p); }
};
struct Dec {
  qkd_decoder *p = qkd_decoder_create(nullptr);
  ~Dec() { qkd_decoder_destroy(p); }
};

// One encoder sees the whole input, since its state links the frames. Samples that do not fill a
// frame are left out: 400 samples give starts 0 and 180, and 360 + 180 exceeds 400, so two frames
// or 18 bytes come back.
std::vector<uint8_t> encode_all(const std::vector<int16_t> &pcm) {
  Enc enc;
  std::vector<uint8_t> out;
  uint8_t frame[QKD_FRAME_BYTES];
  for (std::size_t i = 0; i + QKD_FRAME_SAMPLES <= pcm.size(); i += QKD_FRAME_SAMPLES) {
    EXPECT_EQ(qkd_encode(enc.p, pcm.data() + i, QKD_FRAME_SAMPLES, frame, sizeof frame), QKD_FRAME_BYTES);
    out.insert(out.end(), frame, frame + QKD_FRAME_BYTES);
  }
  return out;
}

// Decodes every frame, checking each call's count against the bound the decoder states.
std::vector<int16_t> decode_all(qkd_decoder *dec, const std::vector<uint8_t> &frames) {
  std::vector<int16_t> out;
  int16_t pcm[QKD_MAX_DECODE_SAMPLES];
  for (std::size_t f = 0; f + QKD_FRAME_BYTES <= frames.size(); f += QKD_FRAME_BYTES) {
    // Asked for before each decode and passed as the capacity, so a decoder that needed more than
    // its stated bound would fail here.
    const int bound = qkd_decoder_max_samples(dec);
    const int n = qkd_decode(dec, frames.data() + f, QKD_FRAME_BYTES, pcm, bound);
    // EXPECT and a break, because ASSERT returns without a value and cannot stand in a function
    // that returns one. Going on with a negative n would give insert a range that ends before it
    // begins.
    EXPECT_GE(n, 0) << qkd_strerror(n);
    if (n < 0) break;
    EXPECT_LE(n, bound);
    EXPECT_EQ(n % QKD_FRAME_SAMPLES, 0);
    out.insert(out.end(), pcm, pcm + n);
  }
  return out;
}

// Root mean square, summed in double because the squares of many 16-bit samples outgrow an int.
// The samples 3 and 4 give sqrt(25 / 2), about 3.54; an empty range gives 0 instead of dividing by
// zero.
double rms(const int16_t *x, std::size_t n) {
  double e = 0;
  for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return n ? std::sqrt(e / static_cast<double>(n)) : 0.0;
}

TEST(QkdInfo, GeometryVersionAndTexts) {
  EXPECT_EQ(qkd_sample_rate(), 8000);
  EXPECT_EQ(qkd_frame_samples(), 180);
  EXPECT_EQ(qkd_frame_bytes(), 9);
  EXPECT_STREQ(qkd_version_string(), "1.0.0");
  // Minor and patch take two decimal digits each: 1.0.0 becomes 10000, and later versions compare
  // greater as long as both stay below 100.
  EXPECT_EQ(qkd_version(), QKD_VERSION_MAJOR * 10000 + QKD_VERSION_MINOR * 100 + QKD_VERSION_PATCH);
  std::vector<std::string> seen;
  for (int s : {QKD_OK, QKD_ERR_NULL, QKD_ERR_SIZE, QKD_ERR_WARP, QKD_ERR_MODE, QKD_ERR_NO_MEMORY, QKD_ERR_INTERNAL}) {
    const std::string text = qkd_strerror(s);
    EXPECT_NE(text, "unknown status") << s;
    for (const std::string &t : seen) EXPECT_NE(text, t);
    seen.push_back(text);
  }
  EXPECT_STREQ(qkd_strerror(-7), "unknown status");
  EXPECT_STREQ(qkd_strerror(9), "unknown status");
}

// The stored decoder-stream output of the golden frames, frame by frame through the API.
TEST(QkdDecode, GoldenFramesGiveTheGoldenSamples) {
  const std::vector<uint8_t> frames = read_file(kGolden + "glide.qkd");
  const std::vector<uint8_t> raw = read_file(kGolden + "glide.raw");
  // 140 frames of 9 bytes against 140 times 180 samples of 2 bytes. Checked first, since the loop
  // below indexes raw by the sample count.
  ASSERT_EQ(frames.size(), 140u * 9);
  ASSERT_EQ(raw.size(), 140u * 360);
  Dec dec;
  const std::vector<int16_t> pcm = decode_all(dec.p, frames);
  ASSERT_EQ(pcm.size() * 2, raw.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    // Low byte first: 0x34, 0x12 gives 0x1234. The bytes widen to int before the shift, and the
    // cast brings back the sign, so 0xFF, 0xFF becomes -1.
    const auto expected = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
    differing += pcm[i] != expected;
  }
  EXPECT_EQ(differing, 0u);
}

TEST(QkdRoundTrip, SpeechComesBackAtItsLevelWithTheStatedDelay) {
  std::vector<int16_t> input = speech_like(60);
  input.resize(input.size() + 2 * QKD_FRAME_SAMPLES, 0);  // flush the encoder and the synthesis
  const std::vector<uint8_t> frames = encode_all(input);
  ASSERT_EQ(frames.size(), 62u * QKD_FRAME_BYTES);
  // Nine bytes hold 72 bits but the fields fill 67, so the top five bits of the last byte stay
  // clear.
  for (std::size_t f = 0; f < frames.size(); f += QKD_FRAME_BYTES) EXPECT_EQ(frames[f + 8] & 0xF8, 0) << f / 9;
  EXPECT_EQ(encode_all(input), frames) << "a second encoder codes differently";

  Dec dec;
  const std::vector<int16_t> out = decode_all(dec.p, frames);
  ASSERT_EQ(out.size(), input.size());
  // Level: speech in, speech out, within 6 dB over the voiced middle part.
  constexpr std::size_t kDelay = 300, kFrom = 10 * 180, kTo = 55 * 180;
  // Both windows span 8100 samples, the output's starting 300 later to cover the same speech. Its
  // end, 9900 + 300 = 10200, still lies inside the 62 * 180 = 11160 samples decoded.
  const double in = rms(input.data() + kFrom, kTo - kFrom);
  const double got = rms(out.data() + kFrom + kDelay, kTo - kFrom);
  EXPECT_GT(got, in / 2);
  EXPECT_LT(got, in * 2);
  // The delay: the decoded envelope follows the input's best about 300 samples late.
  auto envelope_match = [&](std::size_t lag) {
    // Normalised correlation of the levels of 60-sample blocks: 1 means that the two envelopes are
    // proportional at this lag, whatever their loudness. The waveforms themselves need not line
    // up.
    double num = 0, a = 0, b = 0;
    for (std::size_t i = kFrom; i < kTo; i += 60) {
      const double x = rms(input.data() + i, 60), y = rms(out.data() + i + lag, 60);
      num += x * y;
      a += x * x;
      b += y * y;
    }
    return num / std::sqrt(a * b);
  };
  double best = 0;
  std::size_t bestLag = 0;
  // At the largest lag the last block starts at 9840 + 600 and ends at 10500, inside the 11160
  // samples.
  for (std::size_t lag = 0; lag <= 600; lag += 20) {
    // A silent window would make the match 0 / 0; NaN compares false here and leaves the best as
    // it was.
    if (const double m = envelope_match(lag); m > best) best = m, bestLag = lag;
  }
  EXPECT_GT(best, 0.9);
  EXPECT_GE(bestLag, 200u);
  EXPECT_LE(bestLag, 400u);
}

TEST(QkdWarp, SampleCountsFollowTheWarpWithinTheStatedBound) {
  const std::vector<uint8_t> frames = read_file(kGolden + "glide.qkd");
  const double n = static_cast<double>(frames.size() / QKD_FRAME_BYTES);
  struct Case {
    float warp;
    int bound;
  };
  // In these cases the bound is the warp rounded up to whole frames: 0.2 gives one frame or 180,
  // 1.5 gives 2 * 180 = 360, 3.3 gives 4 * 180 = 720.
  for (const Case c : {Case{0.2f, 180}, Case{0.5f, 180}, Case{0.7f, 180}, Case{1.0f, 180}, Case{1.5f, 360},
                       Case{2.0f, 360}, Case{3.3f, 720}, Case{5.0f, 900}}) {
    Dec dec;
    ASSERT_EQ(qkd_decoder_set_warp(dec.p, c.warp), QKD_OK);
    float back = 0;
    ASSERT_EQ(qkd_decoder_get_warp(dec.p, &back), QKD_OK);
    EXPECT_EQ(back, c.warp);
    EXPECT_EQ(qkd_decoder_max_samples(dec.p), c.bound);
    const double total = static_cast<double>(decode_all(dec.p, frames).size());
    // Sub-frame lengths are cut to whole 60-sample segments, so the stretch
    // falls a little short of the warp; never by more than a few frames' worth.
    const double expected = n * 180.0 * c.warp;
    // With 140 frames at warp 1 the nominal length is 25200, and anything from 25200 * 0.98 - 360
    // = 24336 up to 25380 passes.
    EXPECT_LE(total, expected + 180) << c.warp;
    EXPECT_GE(total, expected * 0.98 - 360) << c.warp;
  }
}

TEST(QkdWarp, ChangingTheWarpBetweenFramesKeepsEveryCallInItsBound) {
  const std::vector<uint8_t> frames = read_file(kGolden + "glide.qkd");
  Dec dec;
  const float warps[] = {5.0f, 0.2f, 2.5f, 1.0f, 0.45f, 3.9f};
  int16_t pcm[QKD_MAX_DECODE_SAMPLES];
  std::size_t total = 0;
  for (std::size_t f = 0; f < frames.size() / QKD_FRAME_BYTES; ++f) {
    // The warp has to be set before the bound is read. The list jumps from 5.0 straight to 0.2, so
    // the bound drops from 900 to 180 at once, and the very next frame already has to fit.
    ASSERT_EQ(qkd_decoder_set_warp(dec.p, warps[f % 6]), QKD_OK);
    const int bound = qkd_decoder_max_samples(dec.p);
    const int got = qkd_decode(dec.p, frames.data() + f * QKD_FRAME_BYTES, QKD_FRAME_BYTES, pcm, bound);
    ASSERT_GE(got, 0) << qkd_strerror(got);
    ASSERT_LE(got, bound);
    total += static_cast<std::size_t>(got);
  }
  EXPECT_GT(total, 0u);
}

TEST(QkdConceal, ALostFrameBecomesComfortNoiseAndSpeechResumes) {
  const std::vector<uint8_t> frames = read_file(kGolden + "glide.qkd");
  const std::vector<int16_t> whole = [&] {
    Dec d;
    return decode_all(d.p, frames);
  }();
  for (float warp : {1.0f, 2.0f}) {
    Dec dec;
    ASSERT_EQ(qkd_decoder_set_warp(dec.p, warp), QKD_OK);
    std::vector<uint8_t> head(frames.begin(), frames.begin() + 30 * 9);
    std::vector<int16_t> out = decode_all(dec.p, head);
    int16_t pcm[QKD_MAX_DECODE_SAMPLES];
    // Three calls stand in for frames 30, 31 and 32, and the tail therefore resumes at frame 33,
    // which keeps the total at 140 frames.
    for (int lost = 0; lost < 3; ++lost) {
      const int n = qkd_conceal(dec.p, pcm, qkd_decoder_max_samples(dec.p));
      ASSERT_EQ(n, static_cast<int>(180 * warp)) << qkd_strerror(n);
      out.insert(out.end(), pcm, pcm + n);
    }
    const std::vector<uint8_t> tail(frames.begin() + 33 * 9, frames.end());
    const std::vector<int16_t> rest = decode_all(dec.p, tail);
    out.insert(out.end(), rest.begin(), rest.end());
    if (warp == 1.0f) {
      ASSERT_EQ(out.size(), whole.size());
      // The three lost frames (inside the voiced glide) sound other than the real ones,
      // and long after the gap the output is the uninterrupted decoding again.
      const std::size_t gap = 30 * 180 + 120;
      std::size_t differ = 0;
      // Counts over 3 * 180 = 540 samples, from 5520 up to 6060, and asks for more than 400
      // differences, since single samples may agree by chance.
      for (std::size_t i = gap; i < gap + 540; ++i) differ += out[i] != whole[i];
      EXPECT_GT(differ, 400u);
      EXPECT_GT(rms(out.data() + gap, 540), 0.0);
      std::size_t lateDiffer = 0;
      for (std::size_t i = 120 * 180; i < whole.size(); ++i) lateDiffer += out[i] != whole[i];
      EXPECT_LT(lateDiffer, whole.size() - 120 * 180);
    } else {
      // Multiplied before dividing, so integer arithmetic gives 25200 * 19 / 10 = 47880; the
      // nominal length at warp 2 is 50400.
      EXPECT_GT(out.size(), whole.size() * 19 / 10);
    }
  }
  // A decoder that has seen no frame yet conceals too.
  Dec fresh;
  int16_t pcm[QKD_MAX_DECODE_SAMPLES];
  EXPECT_EQ(qkd_conceal(fresh.p, pcm, QKD_FRAME_SAMPLES), QKD_FRAME_SAMPLES);
}

TEST(QkdObjects, InterleavedAndThreadedObjectsMatchOneAlone) {
  const std::vector<uint8_t> frames = read_file(kGolden + "glide.qkd");
  Dec ref;
  const std::vector<int16_t> alone = decode_all(ref.p, frames);
  Dec a, b;
  std::vector<int16_t> outA, outB;
  int16_t pcm[QKD_MAX_DECODE_SAMPLES];
  for (std::size_t f = 0; f < frames.size(); f += 9) {
    int n = qkd_decode(a.p, frames.data() + f, 9, pcm, QKD_MAX_DECODE_SAMPLES);
    // A negative status adds nothing, so a failed call shows up as outA being shorter than alone.
    outA.insert(outA.end(), pcm, pcm + std::max(n, 0));
    n = qkd_decode(b.p, frames.data() + f, 9, pcm, QKD_MAX_DECODE_SAMPLES);
    outB.insert(outB.end(), pcm, pcm + std::max(n, 0));
  }
  EXPECT_EQ(outA, alone);
  EXPECT_EQ(outB, alone);
  std::vector<std::vector<int16_t>> results(4);
  std::vector<std::thread> threads;
  // The vector already has its four elements, so the references handed to the threads stay valid.
  // Each thread writes one of them, uses its own decoder and only reads frames.
  for (auto &r : results)
    threads.emplace_back([&frames, &r] {
      Dec d;
      r = decode_all(d.p, frames);
    });
  for (auto &t : threads) t.join();
  for (const auto &r : results) EXPECT_EQ(r, alone);
}

// Every bad call: its documented status, no output written, the object unharmed.
TEST(QkdArguments, EveryBadCallGetsItsStatusAndChangesNothing) {
  Enc enc;
  Dec dec;
  ASSERT_NE(enc.p, nullptr);
  ASSERT_NE(dec.p, nullptr);
  const std::vector<int16_t> speech = speech_like(1);
  const std::vector<uint8_t> frames = read_file(kGolden + "glide.qkd");
  const uint8_t *frame = frames.data() + 40 * 9;
  uint8_t out[16];
  // Fill patterns that a stray write would disturb. This array is longer than a frame, and pcm has
  // one element beyond the largest decode, so a write just past the end would show too.
  std::fill(std::begin(out), std::end(out), 0xAB);
  int16_t pcm[QKD_MAX_DECODE_SAMPLES + 1];
  std::fill(std::begin(pcm), std::end(pcm), int16_t{0x5A5A});
  qkd_frame_params params{};
  params.pitch_hz = 123.0f;

  struct Call {
    const char *what;
    int got;
    int expected;
  };
  // The calls run in order while this table is being filled, on the same two objects, so the
  // checks after it see their combined effect. 179 and 181 stand on either side of the one
  // accepted length, 180. NaN is listed because every ordered comparison with it is false, so a
  // plain test for too small or too large would let it through.
  const Call calls[] = {
      {"encode null encoder", qkd_encode(nullptr, speech.data(), 180, out, 9), QKD_ERR_NULL},
      {"encode null pcm", qkd_encode(enc.p, nullptr, 180, out, 9), QKD_ERR_NULL},
      {"encode null frame", qkd_encode(enc.p, speech.data(), 180, nullptr, 9), QKD_ERR_NULL},
      {"encode 179 samples", qkd_encode(enc.p, speech.data(), 179, out, 9), QKD_ERR_SIZE},
      {"encode 181 samples", qkd_encode(enc.p, speech.data(), 181, out, 9), QKD_ERR_SIZE},
      {"encode -180 samples", qkd_encode(enc.p, speech.data(), -180, out, 9), QKD_ERR_SIZE},
      {"encode 8-byte frame", qkd_encode(enc.p, speech.data(), 180, out, 8), QKD_ERR_SIZE},
      {"decode null decoder", qkd_decode(nullptr, frame, 9, pcm, 900), QKD_ERR_NULL},
      {"decode null frame", qkd_decode(dec.p, nullptr, 9, pcm, 900), QKD_ERR_NULL},
      {"decode null pcm", qkd_decode(dec.p, frame, 9, nullptr, 900), QKD_ERR_NULL},
      {"decode 8 bytes", qkd_decode(dec.p, frame, 8, pcm, 900), QKD_ERR_SIZE},
      {"decode 10 bytes", qkd_decode(dec.p, frame, 10, pcm, 900), QKD_ERR_SIZE},
      {"decode 0 bytes", qkd_decode(dec.p, frame, 0, pcm, 900), QKD_ERR_SIZE},
      {"decode into 179", qkd_decode(dec.p, frame, 9, pcm, 179), QKD_ERR_SIZE},
      {"decode into -1", qkd_decode(dec.p, frame, 9, pcm, -1), QKD_ERR_SIZE},
      {"conceal null decoder", qkd_conceal(nullptr, pcm, 900), QKD_ERR_NULL},
      {"conceal null pcm", qkd_conceal(dec.p, nullptr, 900), QKD_ERR_NULL},
      {"conceal into 179", qkd_conceal(dec.p, pcm, 179), QKD_ERR_SIZE},
      {"set warp null", qkd_decoder_set_warp(nullptr, 1.0f), QKD_ERR_NULL},
      {"set warp 0.19", qkd_decoder_set_warp(dec.p, 0.19f), QKD_ERR_WARP},
      {"set warp 5.01", qkd_decoder_set_warp(dec.p, 5.01f), QKD_ERR_WARP},
      {"set warp 0", qkd_decoder_set_warp(dec.p, 0.0f), QKD_ERR_WARP},
      {"set warp -1", qkd_decoder_set_warp(dec.p, -1.0f), QKD_ERR_WARP},
      {"set warp NaN", qkd_decoder_set_warp(dec.p, std::numeric_limits<float>::quiet_NaN()), QKD_ERR_WARP},
      {"set warp inf", qkd_decoder_set_warp(dec.p, std::numeric_limits<float>::infinity()), QKD_ERR_WARP},
      {"get warp null decoder", qkd_decoder_get_warp(nullptr, nullptr), QKD_ERR_NULL},
      {"get warp null out", qkd_decoder_get_warp(dec.p, nullptr), QKD_ERR_NULL},
      {"max samples null", qkd_decoder_max_samples(nullptr), QKD_ERR_NULL},
      {"mode null", qkd_encoder_mode(nullptr), QKD_ERR_NULL},
      {"params null decoder", qkd_frame_params_decode(nullptr, frame, 9, &params), QKD_ERR_NULL},
      {"params null frame", qkd_frame_params_decode(dec.p, nullptr, 9, &params), QKD_ERR_NULL},
      {"params null out", qkd_frame_params_decode(dec.p, frame, 9, nullptr), QKD_ERR_NULL},
      {"params 8 bytes", qkd_frame_params_decode(dec.p, frame, 8, &params), QKD_ERR_SIZE},
  };
  for (const Call &c : calls) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_EQ(params.pitch_hz, 123.0f);
  for (uint8_t b : out) EXPECT_EQ(b, 0xAB);
  for (int16_t s : pcm) ASSERT_EQ(s, 0x5A5A);
  float warp = 0;
  ASSERT_EQ(qkd_decoder_get_warp(dec.p, &warp), QKD_OK);
  // Still the warp a new decoder starts with, so none of the refused values was stored.
  EXPECT_EQ(warp, 1.0f);

  // Above warp 1 the bound grows: a buffer enough at warp 1 is refused at warp 2.
  ASSERT_EQ(qkd_decoder_set_warp(dec.p, 2.0f), QKD_OK);
  // One short of the 2 * 180 = 360 samples that warp 2 asks for; the call is refused whole instead
  // of filling what fits.
  EXPECT_EQ(qkd_decode(dec.p, frame, 9, pcm, 359), QKD_ERR_SIZE);
  EXPECT_EQ(qkd_conceal(dec.p, pcm, 359), QKD_ERR_SIZE);
  ASSERT_EQ(qkd_decoder_set_warp(dec.p, 1.0f), QKD_OK);

  // After all of that both objects work exactly as fresh ones.
  Enc freshEnc;
  uint8_t a[9], b[9];
  // Three rounds, because state left by a refused call might show only after the first frame.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(qkd_encode(enc.p, speech.data(), 180, a, 9), 9);
    ASSERT_EQ(qkd_encode(freshEnc.p, speech.data(), 180, b, 9), 9);
    EXPECT_TRUE(std::equal(a, a + 9, b));
  }
  Dec freshDec;
  EXPECT_EQ(decode_all(dec.p, frames), decode_all(freshDec.p, frames));

  // Null objects are accepted by destroy, as free() accepts null.
  qkd_encoder_destroy(nullptr);
  qkd_decoder_destroy(nullptr);
}

TEST(QkdArguments, EncoderModesAtCreate) {
  // Starts at 1 ahead of the first successful create and at 0 ahead of the refused ones, so a
  // create that did not write the status would be noticed.
  int error = 1;
  qkd_encoder *enc = qkd_encoder_create(QKD_MODE_REFERENCE, &error);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(error, QKD_OK);
  EXPECT_EQ(qkd_encoder_mode(enc), QKD_MODE_REFERENCE);
  qkd_encoder_destroy(enc);
  enc = qkd_encoder_create(QKD_MODE_PERCEPTUAL, &error);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(error, QKD_OK);
  EXPECT_EQ(qkd_encoder_mode(enc), QKD_MODE_PERCEPTUAL);
  qkd_encoder_destroy(enc);
  // Unknown modes are refused, not coded as another mode.
  for (int mode : {2, -1, 255}) {
    error = 0;
    EXPECT_EQ(qkd_encoder_create(mode, &error), nullptr) << mode;
    EXPECT_EQ(error, QKD_ERR_MODE) << mode;
    EXPECT_EQ(qkd_encoder_create(mode, nullptr), nullptr) << mode;
  }
}

// The enhanced flag gives other samples than the golden ones, as many, the
// same on every object, and conceals; unknown flag bits are refused.
TEST(QkdArguments, DecoderFlagsAtCreate) {
  const std::vector<uint8_t> frames = read_file(kGolden + "glide.qkd");
  int error = 1;
  qkd_decoder *plain = qkd_decoder_create_flags(0, &error);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(qkd_decoder_flags(plain), 0);
  qkd_decoder *a = qkd_decoder_create_flags(QKD_DECODE_ENHANCED, &error);
  qkd_decoder *b = qkd_decoder_create_flags(QKD_DECODE_ENHANCED, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(error, QKD_OK);
  EXPECT_EQ(qkd_decoder_flags(a), static_cast<int>(QKD_DECODE_ENHANCED));
  const std::vector<int16_t> reference = decode_all(plain, frames);
  const std::vector<int16_t> enhanced = decode_all(a, frames);
  EXPECT_EQ(reference.size() * 2, read_file(kGolden + "glide.raw").size());
  EXPECT_EQ(enhanced.size(), reference.size());
  EXPECT_NE(enhanced, reference);
  EXPECT_EQ(decode_all(b, frames), enhanced);
  int16_t pcm[QKD_MAX_DECODE_SAMPLES];
  EXPECT_EQ(qkd_conceal(a, pcm, QKD_MAX_DECODE_SAMPLES), QKD_FRAME_SAMPLES);
  EXPECT_GT(rms(pcm, QKD_FRAME_SAMPLES), 0.0);
  for (qkd_decoder *d : {plain, a, b}) qkd_decoder_destroy(d);
  // The last value joins a known flag to an unknown one: the known bit must not get the other
  // accepted.
  for (unsigned flags : {2u, 0x80000000u, QKD_DECODE_ENHANCED | 4u}) {
    error = 0;
    EXPECT_EQ(qkd_decoder_create_flags(flags, &error), nullptr) << flags;
    EXPECT_EQ(error, QKD_ERR_MODE) << flags;
  }
  EXPECT_EQ(qkd_decoder_flags(nullptr), QKD_ERR_NULL);
}

// Hand-built frames: all bits set, and all clear.
TEST(QkdFrameParams, IndicesAndValuesOfHandBuiltFrames) {
  Dec dec;
  const uint8_t ones[9] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07};
  qkd_frame_params p{};
  ASSERT_EQ(qkd_frame_params_decode(dec.p, ones, 9, &p), QKD_OK);
  // Each maximum is a field of all ones: 15 is 4 bits, 255 is 8, 31 is 5 and 7 is 3. The widths
  // add up to 67, or 64 + 3, which is why the ninth byte above is 0x07.
  const uint16_t maxima[16] = {15, 255, 31, 31, 31, 31, 15, 15, 15, 7, 7, 7, 7, 7, 7, 31};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p.indices[i], maxima[i]) << i;
  EXPECT_FLOAT_EQ(p.pitch_hz, 500.0f);  // index 255 = 16 samples
  EXPECT_FLOAT_EQ(p.voicing, 1.0f);
  for (int i = 1; i < 10; ++i) EXPECT_GT(p.lsf_hz[i], p.lsf_hz[i - 1]) << i;
  EXPECT_LE(p.lsf_hz[9], 3900.0f);

  const uint8_t zeros[9] = {};
  ASSERT_EQ(qkd_frame_params_decode(dec.p, zeros, 9, &p), QKD_OK);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p.indices[i], 0) << i;
  EXPECT_FLOAT_EQ(p.pitch_hz, 64.0f);  // index 0 = 125 samples
  EXPECT_FLOAT_EQ(p.voicing, 0.0f);

  // One field alone: pitch index 0x5A sits at bits 4..11.
  const uint8_t pitchOnly[9] = {0xA0, 0x05, 0, 0, 0, 0, 0, 0, 0};
  // 0x5A shifted up by 4 is 0x5A0, stored low byte first as 0xA0, 0x05.
  ASSERT_EQ(qkd_frame_params_decode(dec.p, pitchOnly, 9, &p), QKD_OK);
  EXPECT_EQ(p.indices[QKD_INDEX_PITCH], 0x5A);
  EXPECT_EQ(p.indices[QKD_INDEX_VOICING], 0);
  // The period falls linearly from 125 samples at index 0 to 16 at index 255, a span of 109. Index
  // 90 gives 125 - 38.47 = 86.53 samples, and 8000 / 86.53 is about 92.45 Hz.
  EXPECT_NEAR(p.pitch_hz, 8000.0 / (125.0 - 90.0 * 109.0 / 255.0), 0.01);
}

// Reading a frame's parameters in the middle of a stream leaves the decoding as it was.
TEST(QkdFrameParams, ReadingParametersDoesNotDisturbTheDecoder) {
  const std::vector<uint8_t> frames = read_file(kGolden + "glide.qkd");
  Dec ref;
  const std::vector<int16_t> expected = decode_all(ref.p, frames);
  Dec dec;
  std::vector<int16_t> out;
  int16_t pcm[QKD_MAX_DECODE_SAMPLES];
  int voiced = 0;
  // Parameters are read from the far end while decoding moves forward: at f = 0 the frame at byte
  // 1251 of 1260 is read. With 140 frames, an even number, the two positions never coincide.
  for (std::size_t f = 0; f < frames.size(); f += 9) {
    qkd_frame_params p;
    // Another frame's bits than the one decoded next.
    ASSERT_EQ(qkd_frame_params_decode(dec.p, frames.data() + (frames.size() - 9 - f), 9, &p), QKD_OK);
    if (p.voicing > 0) {
      ++voiced;
      EXPECT_GT(*std::max_element(p.amplitudes, p.amplitudes + QKD_HARMONICS), 0.0f);
    }
    const int n = qkd_decode(dec.p, frames.data() + f, 9, pcm, QKD_MAX_DECODE_SAMPLES);
    ASSERT_GE(n, 0);
    out.insert(out.end(), pcm, pcm + n);
  }
  // Makes sure that the amplitude check in the loop ran often enough to mean something.
  EXPECT_GT(voiced, 50);
  EXPECT_EQ(out, expected);
}

#ifndef QKD_TEST_SHARED
// Each allocation a create makes fails in turn: null and QKD_ERR_NO_MEMORY, or
// (a named value the engine may do without) a working object; nothing left behind.
TEST(QkdLifetime, EveryCreateAllocationFailingLeavesNothing) {
  const std::vector<uint8_t> frames = read_file(kGolden + "glide.qkd");
  // The sweep runs this body with one allocation failing at a time. False says that the create
  // gave up and there is nothing to free; true says that it succeeded, and the object must then
  // work and be destroyed before returning.
  const qkdtest::SweepResult enc = qkdtest::sweep_engine_allocations([](long k) {
    int error = 1;
    qkd_encoder *e = qkd_encoder_create(QKD_MODE_REFERENCE, &error);
    if (e == nullptr) {
      EXPECT_EQ(error, QKD_ERR_NO_MEMORY) << k;
      return false;
    }
    EXPECT_EQ(error, QKD_OK) << k;
    const std::vector<int16_t> speech = speech_like(1);
    uint8_t frame[9];
    EXPECT_EQ(qkd_encode(e, speech.data(), 180, frame, 9), 9) << k;
    qkd_encoder_destroy(e);
    return true;
  });
  const qkdtest::SweepResult dec = qkdtest::sweep_engine_allocations([&frames](long k) {
    int error = 1;
    // The enhanced decoder holds every part the reference one does, and its own.
    qkd_decoder *d = qkd_decoder_create_flags(QKD_DECODE_ENHANCED, &error);
    if (d == nullptr) {
      EXPECT_EQ(error, QKD_ERR_NO_MEMORY) << k;
      return false;
    }
    EXPECT_EQ(error, QKD_OK) << k;
    int16_t pcm[QKD_MAX_DECODE_SAMPLES];
    EXPECT_EQ(qkd_decode(d, frames.data(), 9, pcm, QKD_MAX_DECODE_SAMPLES), 180) << k;
    qkd_decoder_destroy(d);
    return true;
  });
  // The object itself plus the engine instance's many parts; most of them are vital.
  for (const qkdtest::SweepResult &r : {enc, dec}) {
    EXPECT_GT(r.allocations, 10);
    // Fewer than half of the runs may succeed, so a create that ignored failed allocations would
    // not pass.
    EXPECT_LT(r.succeeded, r.allocations / 2);
  }
}

TEST(QkdLifetime, NoAllocationAfterCreate) {
  Enc enc;
  Dec dec;
  const std::vector<int16_t> speech = speech_like(20);
  std::vector<uint8_t> frames(20 * QKD_FRAME_BYTES);
  // Read after both creates. The vectors in decode_all still allocate before the second reading,
  // so the comparison relies on this counter seeing the engine's allocations alone.
  const long count = qkd::engine_alloc_count();
  for (int f = 0; f < 20; ++f) ASSERT_EQ(qkd_encode(enc.p, speech.data() + f * 180, 180, frames.data() + f * 9, 9), 9);
  // Warps below, at and well above 1, so that a buffer grown only when frames get longer would be
  // caught.
  for (float warp : {0.3f, 1.0f, 4.5f}) {
    ASSERT_EQ(qkd_decoder_set_warp(dec.p, warp), QKD_OK);
    decode_all(dec.p, frames);
    int16_t pcm[QKD_MAX_DECODE_SAMPLES];
    EXPECT_GE(qkd_conceal(dec.p, pcm, QKD_MAX_DECODE_SAMPLES), 0);
  }
  qkd_frame_params p;
  EXPECT_EQ(qkd_frame_params_decode(dec.p, frames.data(), 9, &p), QKD_OK);
  EXPECT_EQ(qkd::engine_alloc_count(), count);
}
#endif

}  // namespace
