/*
 * Runs the encoding stream from outside: PCM bytes go in through a counting read callback and
 * 9-byte frames come out of encoder_stream_process. vowel() and bytes_of() make the input, and the
 * EncodingStreamTest fixture owns it together with the stream, so that both last until TearDown.
 * The fixture tests check how frames are cut, padded and counted. The open test makes allocations
 * fail one by one, and the last test sends the encoder's output through the decoder and measures
 * the pitch with best_lag.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/alloc_sweep.h"
#include "core/alloc.h"
#include "host/host_api.h"
#include "plugin/streams.h"

using namespace qkd;

extern "C" const char *KESTA_CALL ORV_encoder_error(void);

namespace {

// PCM through the read callback, counting the calls.
struct Input {
  std::vector<uint8_t> data;
  std::size_t position = 0;
  int reads = 0;
};

// Returns fewer bytes than asked near the end and 0 after it. With 500 bytes read in blocks of 360
// that is 360, then 140, then 0.
int32_t KESTA_CALL read_input(ZulWord user, void *dest, int32_t bytes, int32_t offset) {
  auto *in = reinterpret_cast<Input *>(user);
  EXPECT_EQ(offset, -1);
  ++in->reads;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes), in->data.size() - in->position);
  std::memcpy(dest, in->data.data() + in->position, n);
  in->position += n;
  return static_cast<int32_t>(n);
}

// A steady vowel: impulses every `period` samples through two formant resonators.
std::vector<int16_t> vowel(int samples, int period) {
  std::vector<int16_t> out(static_cast<std::size_t>(samples));
  const double pi = 3.14159265358979323846;
  const double f[2] = {500.0, 1500.0}, bw[2] = {80.0, 120.0};
  double a1[2], a2[2], y1[2] = {0, 0}, y2[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    // The bandwidth sets the pole radius: 80 Hz gives r of about 0.969. A radius below 1 makes the
    // ringing die away instead of growing.
    const double r = std::exp(-pi * bw[i] / 8000.0);
    a1[i] = 2.0 * r * std::cos(2.0 * pi * f[i] / 8000.0);
    a2[i] = -r * r;
  }
  for (int n = 0; n < samples; ++n) {
    double x = n % period == 0 ? 3000.0 : 0.0;
    for (int i = 0; i < 2; ++i) {
      const double y = x + a1[i] * y1[i] + a2[i] * y2[i];
      // The older value must be saved before y1 is overwritten, or both delays would hold the same
      // sample.
      y2[i] = y1[i];
      y1[i] = y;
      x = y;
    }
    // Clamped before the cast, since a value outside the int16_t range would not survive it.
    out[static_cast<std::size_t>(n)] = static_cast<int16_t>(std::lround(std::clamp(x * 0.5, -32000.0, 32000.0)));
  }
  return out;
}

std::vector<uint8_t> bytes_of(const std::vector<int16_t> &pcm) {
  std::vector<uint8_t> out(pcm.size() * 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    // Going through uint16_t makes the shift independent of the sign, and the low byte comes first
    // on any host: -2 becomes FE FF.
    const auto v = static_cast<uint16_t>(pcm[i]);
    out[2 * i] = static_cast<uint8_t>(v & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return out;
}

class EncodingStreamTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_NE needs that. The data is moved into input_ first, as the stream
  // keeps the address of input_ and gets its size here.
  void open(std::vector<uint8_t> pcm) {
    input_.data = std::move(pcm);
    stream_ =
        encoder_stream_open(reinterpret_cast<ZulWord>(&input_), read_input, static_cast<int32_t>(input_.data.size()));
    ASSERT_NE(stream_, nullptr);
  }
  void TearDown() override {
    // A test whose open failed has no stream to close.
    if (stream_ != nullptr) {
      EXPECT_EQ(encoder_stream_close(stream_), 0);
    }
  }
  int32_t attr(int32_t token) { return encoder_stream_attribute(stream_, token); }

  Input input_;
  OrvStream *stream_ = nullptr;
};

TEST_F(EncodingStreamTest, HandsOutFramesByteExactly) {
  open(bytes_of(vowel(180 * 10, 64)));
  std::vector<uint8_t> all;
  uint8_t buf[32];

  EXPECT_EQ(encoder_stream_process(stream_, buf, 0), 0);
  EXPECT_EQ(encoder_stream_process(stream_, buf, -5), 0);
  EXPECT_EQ(input_.reads, 0);
  EXPECT_EQ(attr(19), 0);

  // Attribute 19 gives the bits encoded during the last call, at 67 per frame: 9 bytes take one
  // frame and 18 take two, hence 134.
  EXPECT_EQ(encoder_stream_process(stream_, buf, 9), 9);
  EXPECT_EQ(attr(19), 67);
  all.insert(all.end(), buf, buf + 9);
  EXPECT_EQ(encoder_stream_process(stream_, buf, 18), 18);
  EXPECT_EQ(attr(19), 134);
  all.insert(all.end(), buf, buf + 18);
  // Ten bytes need a second frame for the last byte, so two are encoded (134 bits) and 8 bytes
  // stay buffered. The next call hands those out, reads nothing and reports 0 bits.
  EXPECT_EQ(encoder_stream_process(stream_, buf, 10), 10);
  EXPECT_EQ(attr(19), 134);
  all.insert(all.end(), buf, buf + 10);
  const int readsBefore = input_.reads;
  EXPECT_EQ(encoder_stream_process(stream_, buf, 8), 8);
  EXPECT_EQ(input_.reads, readsBefore);  // the rest of the buffered frame
  EXPECT_EQ(attr(19), 0);
  all.insert(all.end(), buf, buf + 8);
  EXPECT_EQ(attr(16), 360 * 5);

  ASSERT_EQ(all.size(), 45u);
  // 67 bits fill eight bytes and the low 3 bits of the ninth, so its upper 5 bits must be zero.
  for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(all[9 * f + 8] & 0xF8, 0) << "frame " << f;

  // Another stream over the same input cut differently gives the same bytes.
  Input again;
  again.data = input_.data;
  OrvStream *other = encoder_stream_open(reinterpret_cast<ZulWord>(&again), read_input, 0);
  ASSERT_NE(other, nullptr);
  std::vector<uint8_t> whole(45);
  EXPECT_EQ(encoder_stream_process(other, whole.data(), 45), 45);
  EXPECT_EQ(whole, all);
  encoder_stream_close(other);
}

TEST_F(EncodingStreamTest, ShortInputEndsWithAPaddedFrame) {
  open(bytes_of(vowel(250, 64)));  // 500 bytes: one frame and 140 bytes
  std::vector<uint8_t> buf(100, 0xAA);
  // Both frames are encoded in this call, as the 134 bits and the position of 500 show, but only
  // the full one is handed out. The padded frame follows in the next call, which encodes nothing
  // new, and after that the stream returns 0.
  EXPECT_EQ(encoder_stream_process(stream_, buf.data(), 100), 9);
  EXPECT_TRUE(std::all_of(buf.begin() + 9, buf.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(attr(19), 134);
  EXPECT_EQ(attr(16), 500);

  std::fill(buf.begin(), buf.end(), 0xAA);
  EXPECT_EQ(encoder_stream_process(stream_, buf.data(), 100), 9);
  EXPECT_TRUE(std::any_of(buf.begin(), buf.begin() + 9, [](uint8_t b) { return b != 0; }));
  EXPECT_TRUE(std::all_of(buf.begin() + 9, buf.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(attr(19), 0);

  std::fill(buf.begin(), buf.end(), 0xAA);
  EXPECT_EQ(encoder_stream_process(stream_, buf.data(), 100), 0);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(EncodingStreamTest, AttributesAndPreferences) {
  open(bytes_of(vowel(180 * 4, 64)));
  const struct {
    int32_t token, value;
  } cases[] = {{8, 128000}, {9, 8000}, {10, 16}, {11, 1},  {12, 2977}, {13, 8000}, {14, 16}, {15, 1},  {16, 0},
               {17, 0},     {18, 360}, {19, 0},  {20, -1}, {21, -1},   {22, -1},   {23, -1}, {24, -1}, {7, -1}};
  for (const auto &c : cases) EXPECT_EQ(attr(c.token), c.value) << "token " << c.token;

  uint8_t buf[9];
  encoder_stream_process(stream_, buf, 9);
  float percent;
  const int32_t bits = attr(17);
  std::memcpy(&percent, &bits, sizeof percent);
  EXPECT_FLOAT_EQ(percent, 25.0f);  // 360 of 1440 bytes read

  const int32_t rate = 16000;
  // The requested rate is stored and returned but does not change the format: attribute 9 stays
  // 8000. Token 23 is refused here, so it still reads -1 afterwards.
  EXPECT_EQ(encoder_stream_set_preference(stream_, 20, &rate), -1);
  EXPECT_EQ(encoder_stream_set_preference(stream_, 20, &rate), 16000);
  EXPECT_EQ(attr(20), 16000);
  EXPECT_EQ(attr(9), 8000);
  EXPECT_EQ(encoder_stream_set_preference(stream_, 23, &rate), -1);
  EXPECT_EQ(attr(23), -1);
}

TEST(EncodingStreamOpen, FailuresReleaseEverythingAndSayOutOfMemory) {
  Input input;
  const long hostBefore = kesta::mem_live();
  const long engineBefore = engine_alloc_live();
  // Every host allocation an open makes, not a guessed few.
  long hostAllocations = 0, engineAllocations = 0;
  {
    // Both counters are taken around one successful open. The host count bounds the loop below,
    // and the engine count must match what the sweep finds.
    const long hostCount = kesta::mem_count(), engineCount = engine_alloc_count();
    OrvStream *s = encoder_stream_open(reinterpret_cast<ZulWord>(&input), read_input, 0);
    hostAllocations = kesta::mem_count() - hostCount;
    engineAllocations = engine_alloc_count() - engineCount;
    ASSERT_NE(s, nullptr);
    encoder_stream_close(s);
    ASSERT_EQ(kesta::mem_live(), hostBefore);
    ASSERT_EQ(engine_alloc_live(), engineBefore);
  }
  ASSERT_GE(hostAllocations, 3);
  ASSERT_GT(engineAllocations, 3);
  for (long k = 1; k <= hostAllocations; ++k) {
    kesta::mem_fail_at(k);
    EXPECT_EQ(encoder_stream_open(reinterpret_cast<ZulWord>(&input), read_input, 0), nullptr) << k;
    // Disarmed straight after the open, so the checks that follow can allocate.
    kesta::mem_fail_at(0);
    EXPECT_STREQ(ORV_encoder_error(), "Out of memory");
    EXPECT_EQ(kesta::mem_live(), hostBefore) << k;
    EXPECT_EQ(engine_alloc_live(), engineBefore) << k;
  }
  // More than three engine allocations were counted above, so the third is sure to fall inside the
  // open.
  engine_alloc_fail_at(3);
  EXPECT_EQ(encoder_stream_open(reinterpret_cast<ZulWord>(&input), read_input, 0), nullptr);
  engine_alloc_fail_at(0);
  EXPECT_STREQ(ORV_encoder_error(), "Out of memory");
  EXPECT_EQ(kesta::mem_live(), hostBefore);
  EXPECT_EQ(engine_alloc_live(), engineBefore);

  // Each engine allocation in turn: either no stream and "Out of memory", or
  // (a named value the engine could not publish) a stream that works; never a leak.
  const qkdtest::SweepResult r = qkdtest::sweep_engine_allocations([&](long k) {
    OrvStream *s = encoder_stream_open(reinterpret_cast<ZulWord>(&input), read_input, 0);
    if (s != nullptr)
      EXPECT_EQ(encoder_stream_close(s), 0) << k;
    else
      EXPECT_STREQ(ORV_encoder_error(), "Out of memory") << k;
    EXPECT_EQ(kesta::mem_live(), hostBefore) << k;
    return s != nullptr;
  });
  EXPECT_EQ(r.allocations, engineAllocations);
  // Most failing allocations must refuse the stream. Without this bound, an open that ignored
  // failures would pass the sweep.
  EXPECT_LT(r.succeeded, r.allocations / 2);
}

// Strongest normalized autocorrelation lag of x between lo and hi.
int best_lag(const std::vector<int16_t> &x, std::size_t from, int lo, int hi) {
  int best = lo;
  // Lies below any possible score, so the first lag is always accepted.
  double bestValue = -2.0;
  for (int lag = lo; lag <= hi; ++lag) {
    double c = 0, e0 = 0, e1 = 0;
    for (std::size_t i = from; i + static_cast<std::size_t>(lag) < x.size(); ++i) {
      c += static_cast<double>(x[i]) * x[i + lag];
      e0 += static_cast<double>(x[i]) * x[i];
      e1 += static_cast<double>(x[i + lag]) * x[i + lag];
    }
    // The added 1.0 keeps the divisor above zero for silence, which then scores 0.
    const double v = c / std::sqrt(e0 * e1 + 1.0);
    if (v > bestValue) {
      bestValue = v;
      best = lag;
    }
  }
  return best;
}

TEST(CodecStreams, RoundTripKeepsTheFundamental) {
  const std::vector<int16_t> pcm = vowel(180 * 60, 64);
  Input pcmIn;
  pcmIn.data = bytes_of(pcm);
  OrvStream *enc = encoder_stream_open(reinterpret_cast<ZulWord>(&pcmIn), read_input, 0);
  ASSERT_NE(enc, nullptr);
  Input coded;
  std::vector<uint8_t> chunk(90);
  // Ten frames are asked for per call, and the loop ends at the first 0. Only n bytes are kept,
  // because the stream zeroes the rest of the chunk.
  for (int32_t n; (n = encoder_stream_process(enc, chunk.data(), 90)) > 0;) {
    coded.data.insert(coded.data.end(), chunk.begin(), chunk.begin() + n);
  }
  encoder_stream_close(enc);
  // The input is a whole number of blocks, so no padded frame is added to the 60.
  ASSERT_EQ(coded.data.size(), 60u * 9u);

  OrvStream *dec = decoder_stream_open(reinterpret_cast<ZulWord>(&coded), read_input, 0);
  ASSERT_NE(dec, nullptr);
  std::vector<uint8_t> out;
  std::vector<uint8_t> block(720);
  for (int32_t n; (n = decoder_stream_process(dec, block.data(), 720)) > 0;) {
    out.insert(out.end(), block.begin(), block.begin() + n);
  }
  decoder_stream_close(dec);
  ASSERT_EQ(out.size(), 60u * 360u);

  std::vector<int16_t> decoded(out.size() / 2);
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    decoded[i] = static_cast<int16_t>(out[2 * i] | (out[2 * i + 1] << 8));
  }
  // Skips the first ten frames, where the codec is still starting up. The range from 40 to 100
  // leaves out 32 and 128, half and double the true period, which could otherwise score as well as
  // 64.
  EXPECT_NEAR(best_lag(decoded, 180 * 10, 40, 100), 64, 1);
}

}  // namespace
