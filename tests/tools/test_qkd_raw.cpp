// qkd on raw PCM, which every build reads and writes (the Windows build nothing
// else): files and standard streams, replacing an output, parallel batches.
#include <gtest/gtest.h>

#if defined(QKD_TOOL_BUILT)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

using tooltest::qkd;
using tooltest::read_all;
using tooltest::ToolRun;
using tooltest::write_all;

// Raw PCM of a voiced tone over a noise floor. Its bytes include 0x0A, 0x0D and
// 0x1A, which a text-mode stream would change or stop at.
std::vector<uint8_t> speech_raw(int samples, int seed) {
  std::vector<uint8_t> raw(static_cast<std::size_t>(samples) * 2);
  // The seed moves both the noise and the pitch: seed 0 gives 140 Hz and seed 6 gives 230 Hz,
  // whose tenth harmonic, 2300 Hz, is still below the 4000 Hz limit of the 8000 Hz rate.
  unsigned x = 12345u + static_cast<unsigned>(seed);
  for (int i = 0; i < samples; ++i) {
    // Unsigned arithmetic wraps by definition, and the state is local, so a seed gives the same
    // noise on every call. The noise is taken from the upper bits and lies between -100 and 100.
    x = x * 1103515245u + 12345u;
    const double t = i / 8000.0;
    double v = static_cast<double>((x >> 16) % 201) - 100.0;
    for (int k = 1; k <= 10; ++k) v += 3000.0 / k * std::sin(2 * M_PI * (140.0 + 15 * seed) * k * t);
    // The harmonics sum to at most about 8790 and the noise adds 100, so the value fits 16 bits.
    // Going through int16_t to uint16_t keeps the two's complement pattern: -2 becomes 0xFFFE,
    // stored as FE FF.
    const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(v)));
    raw[2 * static_cast<std::size_t>(i)] = static_cast<uint8_t>(s & 0xFF);
    raw[2 * static_cast<std::size_t>(i) + 1] = static_cast<uint8_t>(s >> 8);
  }
  return raw;
}

#if defined(QKD_HAVE_SNDFILE)
constexpr bool audio_files = true;
#else
constexpr bool audio_files = false;
#endif

class QkdRaw : public tooltest::ScratchDirTest {
 protected:
  QkdRaw() : ScratchDirTest("qkd_raw_") {}
};

TEST_F(QkdRaw, StandardStreamsAndReplacedOutputsGiveTheSameBytesAsFiles) {
  const std::vector<uint8_t> in = speech_raw(8000, 0);
  // These two check the test itself: an input without such bytes would come through a text-mode
  // stream unchanged and prove nothing.
  ASSERT_NE(std::count(in.begin(), in.end(), 0x1A), 0);
  ASSERT_NE(std::count(in.begin(), in.end(), 0x0A), 0);
  write_all(at("in.raw"), in);
  ToolRun r = qkd("encode " + q("in.raw") + " " + q("a.qkd"));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<uint8_t> frames = read_all(at("a.qkd"));
  // 8000 samples are 44 whole frames of 180 and 80 samples over, which take one more frame; two
  // further frames follow, making 47 frames or 423 bytes.
  EXPECT_EQ(frames.size(), (8000u / 180 + 1 + 2) * 9);

  // A stream has no file name to tell the format from, hence -t raw.
  r = qkd("encode -t raw - - < " + q("in.raw") + " > " + q("b.qkd"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_all(at("b.qkd")), frames);

  r = qkd("decode " + q("a.qkd") + " " + q("a.raw"));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<uint8_t> pcm = read_all(at("a.raw"));
  // Decoding does not cut the padding off again: 47 frames give 16920 bytes, or 8460 samples for
  // the 8000 that went in.
  EXPECT_EQ(pcm.size(), frames.size() / 9 * 360);
  r = qkd("decode - - < " + q("a.qkd") + " > " + q("b.raw"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_all(at("b.raw")), pcm);

  // An existing output is replaced whole, and no temporary file stays behind.
  write_all(at("b.qkd"), std::vector<uint8_t>(5000, 7));
  // The old content, 5000 bytes, is longer than the 423 now written, so overwriting it in place
  // without truncation would leave a tail that the comparison catches.
  r = qkd("encode " + q("in.raw") + " " + q("b.qkd"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_all(at("b.qkd")), frames);
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.qkd", "a.raw", "b.qkd", "b.raw", "in.raw"}));
}

TEST_F(QkdRaw, AnOutputMostlyAtTheLimitWarns) {
  // Frames of all ones decode to the loudest the decoder makes: not coded speech.
  write_all(at("ones.qkd"), std::vector<uint8_t>(900, 0xFF));
  // 900 bytes are 100 frames. The warning names the input and leaves the status at 0.
  ToolRun r = qkd("decode -t raw " + q("ones.qkd") + " " + q("ones.raw"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("ones.qkd: warning: most of the output is at the +-32000 limit"), std::string::npos)
      << r.output;
  write_all(at("in.raw"), speech_raw(4000, 0));
  ASSERT_EQ(qkd("encode " + q("in.raw") + " " + q("in.qkd")).status, 0);
  // The other side of the check: an ordinary coded tone must decode without a word.
  r = qkd("decode " + q("in.qkd") + " " + q("out.raw"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
}

// A 16-bit PCM WAV file of the raw samples: the header by hand, so that every
// build can make one.
std::vector<uint8_t> wav_of(const std::vector<uint8_t> &raw, uint32_t rate, uint16_t channels) {
  std::vector<uint8_t> w;
  const auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Shifting writes the low byte first whatever the byte order of the host, as WAV requires.
  const auto put16 = [&](uint16_t v) {
    w.push_back(static_cast<uint8_t>(v));
    w.push_back(static_cast<uint8_t>(v >> 8));
  };
  // Copies exactly four characters, so a tag must have at least that many; "fmt " needs its space.
  const auto text = [&](const char *t) { w.insert(w.end(), t, t + 4); };
  // The division drops an odd last byte, as the sample loop below does, so header and data agree.
  // 5400 raw bytes in two channels give 10800.
  const auto data = static_cast<uint32_t>(raw.size() / 2 * channels * 2);
  text("RIFF");
  // The RIFF size leaves out its own tag and length field: 4 bytes for WAVE, 24 for the format
  // chunk and 8 for the data chunk's header make 36.
  put32(36 + data);
  text("WAVE");
  text("fmt ");
  put32(16);
  put16(1);
  put16(channels);
  put32(rate);
  put32(rate * channels * 2);
  put16(static_cast<uint16_t>(channels * 2));
  put16(16);
  text("data");
  put32(data);
  // Each mono sample is repeated for every channel. Nothing is resampled: the rate stands in the
  // header alone, so the same samples at 16000 Hz last half as long as at 8000 Hz.
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    for (uint16_t c = 0; c < channels; ++c) w.insert(w.end(), {raw[i], raw[i + 1]});
  }
  return w;
}

TEST_F(QkdRaw, ParallelBatchesGiveTheSameBytesAsOneAtATime) {
  const struct Batch {
    const char *name;
    bool wav;  // inputs: WAV files at several rates and channel counts, else raw
    const char *decodeArgs;
  } batches[] = {
      {"raw", false, "-t raw --warp 1.3"},
      {"wav", true, "--warp 1.5"},
  };
  for (const Batch &b : batches) {
    SCOPED_TRACE(b.name);
    if (b.wav && !audio_files) continue;
    const std::string base = b.name;
    const char *in = b.wav ? ".wav" : ".raw";
    const char *out = b.wav ? ".wav" : ".raw";
    std::string inputs;
    // The checks at the end of the loop depend on this number: clip6 is the last clip, 7 files are
    // converted, and 2 of 9 fail.
    const int count = 7;
    for (int i = 0; i < count; ++i) {
      const std::string name = base + "-in/clip" + std::to_string(i) + in;
      fs::create_directories(at(base + "-in"));
      // Lengths from 2000 to 6200 samples and a seed per clip make the clips differ, so an output
      // written under another clip's name would show.
      const std::vector<uint8_t> raw = speech_raw(2000 + 700 * i, i);
      // For WAV, even clips are 8000 Hz mono and odd ones 16000 Hz stereo, so neighbouring jobs
      // need different conversions.
      write_all(at(name), b.wav ? wav_of(raw, i % 2 ? 16000 : 8000, static_cast<uint16_t>(1 + i % 2)) : raw);
      inputs += q(name) + " ";
    }
    ToolRun r = qkd("encode -j 4 " + inputs + "-d " + q(base + "-par"));
    ASSERT_EQ(r.status, 0) << r.output;
    r = qkd("encode -j 1 " + inputs + "-d " + q(base + "-ser"));
    ASSERT_EQ(r.status, 0) << r.output;
    std::string coded;
    for (int i = 0; i < count; ++i) {
      const std::string name = "/clip" + std::to_string(i) + ".qkd";
      // Two empty results would compare equal, so this is checked before the comparison.
      EXPECT_FALSE(read_all(at(base + "-par" + name)).empty()) << name;
      EXPECT_EQ(read_all(at(base + "-par" + name)), read_all(at(base + "-ser" + name))) << name;
      coded += q(base + "-par" + name) + " ";
    }
    // Both decodes read the frames of the parallel encode, so a difference between them can come
    // from decoding alone.
    r = qkd("decode -j 4 " + std::string(b.decodeArgs) + " " + coded + "-d " + q(base + "-heard-par"));
    ASSERT_EQ(r.status, 0) << r.output;
    r = qkd("decode -j 1 " + std::string(b.decodeArgs) + " " + coded + "-d " + q(base + "-heard-ser"));
    ASSERT_EQ(r.status, 0) << r.output;
    for (int i = 0; i < count; ++i) {
      const std::string name = "/clip" + std::to_string(i) + out;
      // A bare WAV header of 44 bytes would not be empty, hence a limit well above it.
      EXPECT_GT(read_all(at(base + "-heard-par" + name)).size(), 1000u) << name;
      EXPECT_EQ(read_all(at(base + "-heard-par" + name)), read_all(at(base + "-heard-ser" + name))) << name;
    }
    // A missing and a bad input fail alone, named; the others are still converted.
    // Bad: a file with no audio header, or for raw input a WAV file under a raw name.
    write_all(at(base + "-in/bad" + in),
              b.wav ? std::vector<uint8_t>{'x', 'y', 'z'} : wav_of(speech_raw(100, 0), 8000, 1));
    // The failing inputs come after the seven good ones. The status is 1 although most files
    // succeed.
    r = qkd("encode -j 4 " + inputs + q(base + "-in/missing" + in) + " " + q(base + "-in/bad" + in) + " -d " +
            q(base + "-mixed"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("missing" + std::string(in)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("bad" + std::string(in)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("2 of 9 files failed"), std::string::npos) << r.output;
    EXPECT_EQ(read_all(at(base + "-mixed/clip6.qkd")), read_all(at(base + "-ser/clip6.qkd")));
    EXPECT_FALSE(fs::exists(at(base + "-mixed/missing.qkd")));
    EXPECT_FALSE(fs::exists(at(base + "-mixed/bad.qkd")));
    std::vector<std::string> mixed;
    // Counts whatever is in the folder, so a leftover under any name makes it more than 7.
    for (const auto &e : fs::directory_iterator(at(base + "-mixed"))) mixed.push_back(e.path().filename().string());
    EXPECT_EQ(mixed.size(), 7u);  // no temporary file left either
  }
}

#if !defined(QKD_HAVE_SNDFILE)
TEST_F(QkdRaw, WithoutLibsndfileOtherFormatsAreRefusedByName) {
  write_all(at("in.raw"), speech_raw(2000, 0));
  // A WAV header in front, so the refusal is about the build and not the header.
  std::vector<uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  const std::vector<uint8_t> samples = speech_raw(2000, 0);
  wav.insert(wav.end(), samples.begin(), samples.end());
  write_all(at("in.wav"), wav);
  ASSERT_EQ(qkd("encode " + q("in.raw") + " " + q("in.qkd")).status, 0);
  // The folder must hold exactly these after every case: a refusal leaves neither an output nor a
  // temporary file.
  const std::vector<std::string> present = {"in.qkd", "in.raw", "in.wav"};
  // A format this build cannot handle fails with status 1 and names the file, whether the format
  // comes from the extension or from -t. The --rate option is refused as wrong usage, status 2.
  const struct {
    std::string args;
    int status;
    std::string names;
  } cases[] = {
      {"encode " + q("in.wav") + " " + q("out.qkd"), 1, "in.wav: this qkd was built without libsndfile: use .raw"},
      {"encode -t wav " + q("in.raw") + " " + q("out.qkd"), 1, "in.raw: this qkd was built without libsndfile"},
      {"decode " + q("in.qkd") + " " + q("out.wav"), 1, "out.wav: this qkd was built without libsndfile: use .raw"},
      {"decode -t wav " + q("in.qkd") + " " + q("out.raw"), 1, "out.raw: this qkd was built without libsndfile"},
      {"decode --rate 16000 " + q("in.qkd") + " " + q("out.raw"), 2, "built without libsoxr"},
      {"encode - " + q("out.qkd") + " < " + q("in.raw"), 1, "give -t raw"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun r = qkd(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.names), std::string::npos) << r.output;
    EXPECT_EQ(listing(), present);
  }
}
#endif

}  // namespace

#endif
