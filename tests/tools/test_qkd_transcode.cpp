// qkd encode, decode and info end to end, as their users run them. The inputs
// are made here with libsndfile.
#include <gtest/gtest.h>

#if defined(QKD_TOOL_BUILT) && defined(QKD_HAVE_SNDFILE)

#include <sndfile.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <map>

#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

using tooltest::qkd;
using tooltest::read_all;
using tooltest::ToolRun;
using tooltest::write_all;

// Runs the built program through the shell on files in a scratch folder, then checks its exit
// status, its messages and the bytes it wrote. A test makes its input with write_wav or write_all,
// passes quoted paths to qkd(), and reads the results back with read_wav, or with read_all and
// samples_of. Exit status is mostly asserted before an output is read, since a failed run may
// leave nothing to read. Expected sizes come from decoded_length and levels from energy, both
// counted in 8000 Hz samples. samples_of joins bytes low byte first and drops an odd last byte.
std::vector<int16_t> samples_of(const std::vector<uint8_t> &raw) {
  std::vector<int16_t> s(raw.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
  return s;
}

// Speech-like test signal: a quiet noise floor, then a 150 Hz voiced tone with
// 14 harmonics, with a syllable-like rise and fall. Full scale is 1.
float signal_at(double t, int seed) {
  // Until 0.25 s, which is sample 2000 at 8000 Hz, there is only noise. The tests rely on this
  // stretch being quiet and unvoiced.
  const double onset = 0.25;
  // The noise is a hash of the time in microseconds and the seed, not a random generator, so a
  // given t and seed yield the same value on each run and tests can compare outputs bit for bit.
  // Unsigned arithmetic lets the products wrap.
  unsigned x = static_cast<unsigned>(t * 1e6) * 2654435761u + static_cast<unsigned>(seed) * 40503u;
  // The remainder is 0 to 2000, so the result runs from -1 to 1. It is scaled by 0.002 below, far
  // under the tone's 0.15.
  const float noise = static_cast<float>((x >> 8) % 2001) / 1000.0f - 1.0f;
  double v = 0.002 * noise;
  if (t >= onset) {
    // Seed 0 gives 150 Hz and seed 1 gives 160 Hz. The pitch checks near 150 Hz therefore need
    // seed 0.
    const double f0 = 150.0 + 10.0 * seed;
    double tone = 0;
    // The highest harmonic is 14 * 150 = 2100 Hz, below the 4000 Hz limit of 8000 Hz audio, so the
    // signal keeps its whole spectrum at the lowest rate used for speech here.
    for (int k = 1; k <= 14; ++k) tone += std::sin(2 * M_PI * f0 * k * t) / k;
    // The tone fades in over 1/20 s, so it has its full level from 0.30 s, or sample 2400 at 8000
    // Hz.
    v += 0.15 * tone * std::min(1.0, (t - onset) * 20.0);
  }
  return static_cast<float>(v);
}

// Writes seconds of the signal as a WAV file; channel c gets 1 / (c + 1) of it.
void write_wav(const fs::path &p, int rate, int channels, int subformat, double seconds, int seed = 0) {
  // libsndfile reads rate, channels and format from this struct when it opens a file for writing,
  // so the three must be set before sf_open.
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subformat;
  SNDFILE *f = sf_open(p.string().c_str(), SFM_WRITE, &info);
  // A failed ASSERT returns from this helper only. The calling test goes on, and fails again at
  // the run that needs the file.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // The product is cut to a whole number: 0.0 seconds makes a WAV with a header and no samples,
  // and 8000.5e-9 seconds at 10^9 Hz makes 8000 samples.
  const auto n = static_cast<std::size_t>(seconds * rate);
  // The frames are interleaved, so channel c of frame i sits at i * channels + c. Stereo carries v
  // and v / 2, whose mean is 0.75 v.
  std::vector<float> frames(n * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < n; ++i) {
    const float v = signal_at(static_cast<double>(i) / rate, seed);
    for (int c = 0; c < channels; ++c)
      frames[i * static_cast<std::size_t>(channels) + c] = v / static_cast<float>(c + 1);
  }
  // The count is in frames, not in single values; libsndfile takes n * channels floats from the
  // buffer.
  sf_writef_float(f, frames.data(), static_cast<sf_count_t>(n));
  sf_close(f);
}

// The samples of a 16-bit WAV file.
std::vector<int16_t> read_wav(const fs::path &p, int *rate = nullptr) {
  // A file opened for reading needs a zeroed struct; libsndfile fills it in from the header.
  SF_INFO info{};
  SNDFILE *f = sf_open(p.string().c_str(), SFM_READ, &info);
  // A file that cannot be opened gives an empty vector and leaves *rate alone, so callers notice
  // it through their size or rate checks.
  if (f == nullptr) return {};
  // The buffer has one sample per frame, so the file must be mono. The files read here are mono
  // inputs or decoded output.
  std::vector<int16_t> s(static_cast<std::size_t>(info.frames));
  sf_readf_short(f, s.data(), info.frames);
  sf_close(f);
  if (rate != nullptr) *rate = info.samplerate;
  return s;
}

// The sum of squares over [from, to), not a mean: divide by the count for a level, or compare
// ranges of equal length. A range past the end of s is cut short, and one wholly past it gives 0.
double energy(const std::vector<int16_t> &s, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to && i < s.size(); ++i) e += static_cast<double>(s[i]) * s[i];
  return e;
}

// Decoded length for n input samples at 8000 Hz: two frames of silence follow the
// input, and every frame decodes to 180 samples.
std::size_t decoded_length(std::size_t n) { return ((n + 179) / 180 + 2) * 180; }

// The fixture gives each test an empty folder of its own, reached by at() for C++ calls and by q()
// for shell commands, and removes it afterwards.
class QkdTool : public tooltest::ScratchDirTest {
 protected:
  QkdTool() : ScratchDirTest("qkd_tool_") {}
  // Nothing but the given files in the directory: no output, no temporary file.
  void expect_only(const std::vector<std::string> &names) const {
    std::vector<std::string> want = names;
    // listing() returns its names sorted, so the wanted names must be sorted too before the two
    // can be compared in order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listing(), want);
  }
};

// One input layout for the table below: rate in Hz, subformat as a libsndfile SF_FORMAT_ constant,
// and name as both the file stem and the trace label.
struct Format {
  int rate;
  int channels;
  int subformat;
  const char *name;
};

// The output length depends on the duration alone, not on the input's rate, channels or sample
// type. 0.8 s is 6400 samples at 8000 Hz, which makes 36 frames plus 2 of silence: 38 * 9 = 342
// bytes encoded and 38 * 180 = 6840 samples decoded.
TEST_F(QkdTool, EveryRateChannelCountAndSampleFormatEncodesAndDecodesToTheInputLength) {
  const Format formats[] = {
      {8000, 1, SF_FORMAT_PCM_16, "8k-mono-16"},     {8000, 2, SF_FORMAT_FLOAT, "8k-stereo-float"},
      {16000, 1, SF_FORMAT_PCM_24, "16k-mono-24"},   {16000, 2, SF_FORMAT_PCM_16, "16k-stereo-16"},
      {44100, 1, SF_FORMAT_FLOAT, "44k-mono-float"}, {44100, 2, SF_FORMAT_PCM_24, "44k-stereo-24"},
      {48000, 1, SF_FORMAT_PCM_16, "48k-mono-16"},   {48000, 2, SF_FORMAT_FLOAT, "48k-stereo-float"},
      {48000, 2, SF_FORMAT_PCM_24, "48k-stereo-24"},
  };
  const double seconds = 0.8;
  for (const Format &f : formats) {
    // Names the failing format in the messages of this pass through the loop.
    SCOPED_TRACE(f.name);
    const std::string name = f.name;
    write_wav(at(name + ".wav"), f.rate, f.channels, f.subformat, seconds);
    ToolRun r = qkd("encode " + q(name + ".wav") + " " + q(name + ".qkd"));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::size_t n8 = static_cast<std::size_t>(seconds * 8000);
    EXPECT_EQ(read_all(at(name + ".qkd")).size(), decoded_length(n8) / 180 * 9);
    r = qkd("decode " + q(name + ".qkd") + " " + q(name + "-back.wav"));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<int16_t> back = read_wav(at(name + "-back.wav"));
    EXPECT_EQ(back.size(), decoded_length(n8));
    // The tone came through at about its level (the stereo mixdown is 3/4 of it).
    const double in = 0.15 * 32768 * (f.channels == 2 ? 0.75 : 1.0);
    // Samples 3000 to 6000 lie after the fade-in, which ends at 2400, even with the codec's lag of
    // about 300 added, and before the input ends at 6400. So the window holds steady tone only.
    const double rms = std::sqrt(energy(back, 3000, 6000) / 3000);
    // The bounds are wide because the codec keeps the level only roughly: for mono, in is about
    // 4915, so an RMS from about 983 to 14746 passes.
    EXPECT_GT(rms, 0.2 * in);
    EXPECT_LT(rms, 3.0 * in);
  }
}

// Measures the delay from the start of the input to the same sound in the decoded output, by
// sliding the output's energy envelope against the input's. Envelopes are used because the codec
// does not reproduce the waveform itself.
TEST_F(QkdTool, DecodedSpeechLagsTheInputBy300Samples) {
  // Bursts with sharp onsets; the lag is where the energy envelopes line up best.
  std::vector<int16_t> in(16000, 0);
  // The gaps between starts differ, 5000 and 4000 samples, so shifting by one burst cannot line up
  // all three. The last burst ends at 13400, which leaves silence before the end at 16000.
  for (const int start : {2000, 7000, 11000}) {
    // Time starts at 0.3 s, where the fade-in is over, so each burst begins at full level with a
    // sharp edge. The copy lasts 2400 samples, or 0.3 s.
    for (int i = 0; i < 2400; ++i) in[start + i] = static_cast<int16_t>(20000 * signal_at(0.3 + i / 8000.0, 0));
  }
  std::vector<uint8_t> raw(in.size() * 2);
  // Raw PCM is written low byte first, the order that samples_of reads.
  for (std::size_t i = 0; i < in.size(); ++i) {
    raw[2 * i] = static_cast<uint8_t>(in[i] & 0xFF);
    raw[2 * i + 1] = static_cast<uint8_t>((in[i] >> 8) & 0xFF);
  }
  write_all(at("bursts.raw"), raw);
  ASSERT_EQ(qkd("encode " + q("bursts.raw") + " " + q("bursts.qkd")).status, 0);
  ASSERT_EQ(qkd("decode " + q("bursts.qkd") + " " + q("back.raw")).status, 0);
  const std::vector<int16_t> out = samples_of(read_all(at("back.raw")));
  ASSERT_EQ(out.size(), decoded_length(in.size()));
  // The lag that lines up the energy envelopes (40-sample windows every 10 samples) best.
  // The codec smears edges, so this is good to a few tens of samples.
  const auto envelope = [](const std::vector<int16_t> &s) {
    // One envelope value per 10 samples, so an index or a lag here stands for ten times as many
    // samples. The last windows reach past the end, where energy cuts them short.
    std::vector<double> e(s.size() / 10);
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = energy(s, i * 10, i * 10 + 40);
    return e;
  };
  const std::vector<double> a = envelope(in), b = envelope(out);
  int best = 0;
  // Scores are sums of products of energies and so never negative; starting at -1 makes lag 0 the
  // first candidate.
  double bestScore = -1;
  // Tries lags of 0 to 790 samples. On a tie the smaller lag stays, since only a higher score
  // replaces it.
  for (int lag = 0; lag < 80; ++lag) {
    double score = 0;
    for (std::size_t i = 0; i + lag < b.size() && i < a.size(); ++i) score += a[i] * b[i + lag];
    if (score > bestScore) bestScore = score, best = lag;
  }
  // Puts the measured lag in GoogleTest's report, so a drift inside the tolerance can still be
  // seen.
  RecordProperty("lag_samples", best * 10);
  // Lags from 220 to 380 samples pass.
  EXPECT_NEAR(best * 10, 300, 80);
}

// The container must not change the coded data: the same samples give the same frames from WAV,
// raw or standard input, and the same frames give the same samples as WAV or raw.
TEST_F(QkdTool, RawAndWavInputsAndOutputsAgreeBitForBit) {
  // The input is 8000 Hz mono 16-bit, so the raw copy made from its samples holds exactly the same
  // audio.
  write_wav(at("in.wav"), 8000, 1, SF_FORMAT_PCM_16, 0.7);
  const std::vector<int16_t> pcm = read_wav(at("in.wav"));
  std::vector<uint8_t> raw;
  for (int16_t s : pcm) {
    raw.push_back(static_cast<uint8_t>(s & 0xFF));
    raw.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
  }
  write_all(at("in.raw"), raw);
  ASSERT_EQ(qkd("encode " + q("in.wav") + " " + q("a.qkd")).status, 0);
  ASSERT_EQ(qkd("encode " + q("in.raw") + " " + q("b.qkd")).status, 0);
  EXPECT_EQ(read_all(at("a.qkd")), read_all(at("b.qkd")));
  // Standard input and output give the same bytes as files.
#if defined(_WIN32)
  // cmd.exe has no cat: the file is standard input by redirection there. The outer quotes are
  // for cmd.exe /c, which drops the line's first and last quote.
  const std::string piped =
      "\"\"" + std::string(QKD_TOOL_PATH) + "\" encode - - < " + q("in.wav") + " > " + q("c.qkd") + "\"";
#else
  const std::string piped = "cat " + q("in.wav") + " | \"" + QKD_TOOL_PATH + "\" encode - - > " + q("c.qkd");
#endif
  // The shell returns the status of the last command in a pipeline, which is the tool and not cat.
  ASSERT_EQ(std::system(piped.c_str()), 0);
  EXPECT_EQ(read_all(at("a.qkd")), read_all(at("c.qkd")));

  ASSERT_EQ(qkd("decode " + q("a.qkd") + " " + q("a.wav")).status, 0);
  ASSERT_EQ(qkd("decode " + q("a.qkd") + " " + q("a.raw")).status, 0);
  // Compares samples rather than file bytes, since the WAV also has a header.
  EXPECT_EQ(read_wav(at("a.wav")), samples_of(read_all(at("a.raw"))));
}

// Without the flush there are only the input's own frames: 1850 samples are 10 * 180 + 50, so 11
// frames or 99 bytes. The default adds two frames of silence, which makes 13 frames or 117 bytes.
TEST_F(QkdTool, NoFlushGivesExactlyWhatTheEncoderStreamMakes) {
  // 10 whole frames and a 50-sample tail: the tail is padded into an eleventh frame.
  std::vector<uint8_t> raw(1850 * 2, 0);
  for (std::size_t i = 0; i < 1850; ++i) {
    // Going through uint16_t keeps the bit pattern of a negative sample and makes the shift below
    // work on a non-negative value.
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(20000 * signal_at(0.3 + i / 8000.0, 1)));
    raw[2 * i] = static_cast<uint8_t>(v & 0xFF);
    raw[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  write_all(at("in.raw"), raw);
  ASSERT_EQ(qkd("encode --no-flush " + q("in.raw") + " " + q("plain.qkd")).status, 0);
  ASSERT_EQ(qkd("encode " + q("in.raw") + " " + q("flushed.qkd")).status, 0);
  const std::vector<uint8_t> plain = read_all(at("plain.qkd")), flushed = read_all(at("flushed.qkd"));
  EXPECT_EQ(plain.size(), 11u * 9);
  // The eleventh frame, which holds the padded tail, is left out of the comparison below: only the
  // ten whole frames must match.
  ASSERT_EQ(flushed.size(), 13u * 9);
  // The silence after the input changes only what comes after the input's frames.
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 10 * 9, flushed.begin()));
}

// A warp factor multiplies the duration. One second is 8000 samples at 8000 Hz, which decode to 47
// * 180 = 8460 samples, or 16920 bytes; warp 2 should give about 33840 bytes and warp 0.5 about
// 8460.
TEST_F(QkdTool, WarpStretchesAndCompressesTime) {
  write_wav(at("in.wav"), 16000, 1, SF_FORMAT_PCM_16, 1.0);
  ASSERT_EQ(qkd("encode " + q("in.wav") + " " + q("in.qkd")).status, 0);
  ASSERT_EQ(qkd("decode " + q("in.qkd") + " " + q("w1.raw")).status, 0);
  ASSERT_EQ(qkd("decode --warp 2 " + q("in.qkd") + " " + q("w2.raw")).status, 0);
  ASSERT_EQ(qkd("decode --warp 0.5 " + q("in.qkd") + " " + q("w05.raw")).status, 0);
  const double n = static_cast<double>(read_all(at("w1.raw")).size());
  // Sizes here are in bytes, hence the factor 2 for 16-bit samples.
  EXPECT_EQ(n, 2.0 * decoded_length(8000));
  // The tolerance of 360 bytes is one block of 180 samples.
  EXPECT_NEAR(read_all(at("w2.raw")).size(), 2 * n, 360);
  EXPECT_NEAR(read_all(at("w05.raw")).size(), n / 2, 360);
}

TEST_F(QkdTool, GapPutsComfortNoiseInPlaceOfTheLostFrames) {
  write_wav(at("in.wav"), 8000, 1, SF_FORMAT_PCM_16, 1.0);
  ASSERT_EQ(qkd("encode " + q("in.wav") + " " + q("in.qkd")).status, 0);
  ASSERT_EQ(qkd("decode " + q("in.qkd") + " " + q("whole.raw")).status, 0);
  // FRAME:COUNT counts frames from 0, so 20:8 drops frames 20 to 27 of the 47.
  const ToolRun r = qkd("decode --gap 20:8 " + q("in.qkd") + " " + q("gap.raw"));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<int16_t> whole = samples_of(read_all(at("whole.raw")));
  const std::vector<int16_t> gap = samples_of(read_all(at("gap.raw")));
  // The ranges compared below run over both vectors, so their lengths must agree first.
  ASSERT_EQ(gap.size(), whole.size());  // one block of comfort noise per lost frame
  // Frames 20..27 are lost: what comes before them is untouched...
  EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 20 * 180, gap.begin()));
  // ...in their place (after the first block, which still finishes frame 19) is noise at the
  // level of the quiet start, far below the tone they carried...
  const double tone = energy(whole, 21 * 180, 28 * 180);
  const double noise = energy(gap, 21 * 180, 28 * 180);
  // Comfort noise is not digital silence, so some energy must be left.
  EXPECT_GT(noise, 0.0);
  // A hundredth of the energy is 20 dB below the tone.
  EXPECT_LT(noise, 0.01 * tone);
  // ...and the tone returns after them.
  EXPECT_GT(energy(gap, 32 * 180, 40 * 180), 0.3 * energy(whole, 32 * 180, 40 * 180));
}

// 48000 Hz is six times the codec's rate, so 4000 input samples, which decode to 25 * 180 = 4500,
// come out as exactly 27000. The rate is also checked in the WAV header.
TEST_F(QkdTool, RateResamplesTheOutput) {
  write_wav(at("in.wav"), 8000, 1, SF_FORMAT_PCM_16, 0.5);
  ASSERT_EQ(qkd("encode " + q("in.wav") + " " + q("in.qkd")).status, 0);
  ASSERT_EQ(qkd("decode --rate 48000 " + q("in.qkd") + " " + q("out.wav")).status, 0);
  int rate = 0;
  const std::vector<int16_t> out = read_wav(at("out.wav"), &rate);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(out.size(), 6 * decoded_length(4000));
}

// Runs a table of failing commands over one set of files. After each run the folder must hold the
// same names with the same bytes, so the cases cannot affect one another and their order does not
// matter.
TEST_F(QkdTool, EveryErrorNamesTheFileExitsNonZeroAndLeavesNoOutputAndTheInputAsItWas) {
  write_wav(at("good.wav"), 8000, 1, SF_FORMAT_PCM_16, 0.3);
  write_all(at("empty.raw"), {});
  // A file of zero bytes has no WAV header at all. nosamples.wav below has a valid header and no
  // audio, and the tool reports the two differently.
  write_all(at("empty.wav"), {});
  write_all(at("empty.qkd"), {});
  write_all(at("garbage.wav"), {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
  write_wav(at("nosamples.wav"), 8000, 1, SF_FORMAT_PCM_16, 0.0);
  fs::create_directories(at("folder"));
  ASSERT_EQ(qkd("encode " + q("good.wav") + " " + q("good.qkd")).status, 0);
  // Raw PCM under names and on streams that do not say so, and a WAV under a raw name.
  std::vector<uint8_t> raw(8000);
  // Arbitrary bytes that differ from their neighbours, with no file header in front.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 37 % 251);
  write_all(at("speech.pcm"), raw);
  fs::copy_file(at("good.wav"), at("wav.raw"));
  fs::copy_file(at("good.qkd"), at("self.qkd"));
  // These are coded frames under a .raw name: decoding with -t raw into the same folder would
  // produce in-dir.raw again, the input itself.
  fs::copy_file(at("good.qkd"), at("in-dir.raw"));
  std::vector<uint8_t> sync(4004, 0);
  sync[0] = 0xFF;
  sync[1] = 0xFB;
  sync[2] = 0x90;
  write_all(at("sync.mp3"), sync);
  write_all(at("kept.wav"), {1, 2, 3});  // an existing output stays as it was
  write_all(at("locked.qkd"), {1, 2, 3});
  // Takes away the write permission only; the file stays readable, so its bytes can still be
  // compared after each run.
  fs::permissions(at("locked.qkd"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // 8000 samples at 10^9 Hz: 8 microseconds, no sample at 8000 Hz.
  write_wav(at("fast.wav"), 1000000000, 1, SF_FORMAT_PCM_16, 8000.5e-9);
  // Has to name everything made above: expect_only compares the whole folder with this list, so a
  // new input file must be added here as well.
  const std::vector<std::string> present = {
      "good.wav",   "empty.raw", "empty.wav", "empty.qkd",  "garbage.wav", "nosamples.wav", "folder",     "good.qkd",
      "speech.pcm", "wav.raw",   "self.qkd",  "in-dir.raw", "sync.mp3",    "kept.wav",      "locked.qkd", "fast.wav"};
  std::map<std::string, std::vector<uint8_t>> before;
  for (const std::string &name : present) {
    // A folder has no bytes to read; only its presence is checked.
    if (name != "folder") before[name] = read_all(at(name));
  }
  struct Case {
    std::string args;
    // In this table 2 goes with a command line that is refused, such as --warp 7 or an input that
    // -d would map onto itself, and 1 with trouble found in a file or stream.
    int status;
    std::string names;  // the message names this
    // Text that the message must contain besides the name, so that a run failing for some other
    // reason does not pass.
    std::string reason;
  };
  // good.qkd holds 16 frames: 0.3 s is 2400 samples, so 14 frames plus 2 of silence. A gap of
  // 10:100 therefore runs past its end, and this is known only once the file is read, hence status
  // 1 and not 2.
  const Case cases[] = {
    {"encode " + q("missing.wav") + " " + q("out.qkd"), 1, "missing.wav", "No such file"},
    {"encode " + q("folder") + " " + q("out.qkd"), 1, "folder", "directory"},
    {"encode " + q("garbage.wav") + " " + q("out.qkd"), 1, "garbage.wav", "no audio file header"},
    {"encode -t wav " + q("garbage.wav") + " " + q("out.qkd"), 1, "garbage.wav", "unsupported"},
    {"encode " + q("empty.raw") + " " + q("out.qkd"), 1, "empty.raw", "empty"},
    {"encode " + q("empty.wav") + " " + q("out.qkd"), 1, "empty.wav", "empty"},
    {"encode " + q("nosamples.wav") + " " + q("out.qkd"), 1, "nosamples.wav", "no samples"},
    {"encode " + q("good.wav") + " " + q("nodir/out.qkd"), 1, "nodir/out.qkd", "No such file"},
    {"encode " + q("good.wav") + " " + q("folder"), 1, "folder", "directory"},
    // No format is guessed for headerless input.
    {"encode - " + q("out.qkd") + " < " + q("speech.pcm"), 1, "standard input", "give -t raw"},
    {"encode " + q("speech.pcm") + " " + q("out.qkd"), 1, "speech.pcm", "name it .raw or give -t raw"},
    {"encode " + q("wav.raw") + " " + q("out.qkd"), 1, "wav.raw", "looks like a WAV file, not raw PCM"},
    {"encode -t raw " + q("good.wav") + " " + q("out.qkd"), 1, "good.wav", "looks like a WAV file"},
    // An MPEG frame start: its decoder would write to the terminal.
    {"encode -t wav " + q("sync.mp3") + " " + q("out.qkd"), 1, "sync.mp3", "MP3 is not read"},
    {"decode " + q("good.wav") + " " + q("out.wav"), 1, "good.wav", "looks like a WAV file, not .qkd frames"},
    {"info " + q("good.wav"), 1, "good.wav", "looks like a WAV file"},
    // The output is the input.
    {"encode " + q("good.wav") + " " + q("good.wav"), 1, "good.wav", "is the input file too"},
    {"decode -t raw " + q("self.qkd") + " " + q("self.qkd"), 1, "self.qkd", "is the input file too"},
    {"decode -t raw " + q("in-dir.raw") + " -d " + q("."), 2, "in-dir.raw", "written over itself"},
    {"encode " + q("good.wav") + " " + q("locked.qkd"), 1, "locked.qkd", "read-only: not replaced"},
    {"encode " + q("fast.wav") + " " + q("out.qkd"), 1, "fast.wav", "8000 samples at 1000000000 Hz"},
    {"encode --effort 3 " + q("good.wav") + " " + q("out.qkd"), 2, "--effort 3", "--mode perceptual"},
    {"decode " + q("missing.qkd") + " " + q("out.wav"), 1, "missing.qkd", "No such file"},
    {"decode " + q("empty.qkd") + " " + q("kept.wav"), 1, "empty.qkd", "empty"},
    {"decode " + q("good.qkd") + " " + q("nodir/out.wav"), 1, "nodir/out.wav", "No such file"},
    {"decode " + q("good.qkd") + " " + q("out.mp9"), 1, "out.mp9", "unsupported output type"},
    {"decode --gap 10:100 " + q("good.qkd") + " " + q("kept.wav"), 1, "good.qkd", "past the last frame"},
    {"decode --gap 10:100 - " + q("kept.wav") + " < " + q("good.qkd"), 1, "standard input", "past the last frame"},
    {"decode --warp 7 " + q("good.qkd") + " " + q("kept.wav"), 2, "qkd decode: --warp 7", "between 0.2 and 5.0"},
    {"decode --warp 0.1 " + q("good.qkd") + " " + q("kept.wav"), 2, "--warp 0.1", "between 0.2 and 5.0"},
    {"decode --warp fast " + q("good.qkd") + " " + q("kept.wav"), 2, "--warp fast", "not a number"},
    {"decode --gap 3 " + q("good.qkd") + " " + q("kept.wav"), 2, "--gap 3", "FRAME:COUNT"},
    {"decode --rate 11025.5 " + q("good.qkd") + " " + q("kept.wav"), 2, "--rate 11025.5", "whole number"},
    {"decode --bogus " + q("good.qkd") + " " + q("kept.wav"), 2, "qkd decode: ", "--bogus"},
    {"info " + q("missing.qkd"), 1, "missing.qkd", "No such file"},
    {"info " + q("empty.qkd"), 1, "empty.qkd", "empty"},
#if !defined(_WIN32)
    // Standard output is the input: what it wrote would be read back, endlessly.
    {"decode -t raw " + q("self.qkd") + " - >> " + q("self.qkd"), 1, "standard output", "is the input file too"},
    {"decode -t raw - - < " + q("self.qkd") + " >> " + q("self.qkd"), 1, "standard output", "is the input file too"},
    {"encode -t raw " + q("speech.pcm") + " - >> " + q("speech.pcm"), 1, "standard output", "is the input file too"},
    {"info " + q("self.qkd") + " >> " + q("self.qkd"), 1, "standard output", "is the input file too"},
    // A full device: the write error, not success.
    {"encode " + q("good.wav") + " /dev/full", 1, "/dev/full", "No space left"},
    {"decode " + q("good.qkd") + " /dev/full", 1, "/dev/full", "unsupported output type"},
    {"decode -t wav " + q("good.qkd") + " /dev/full", 1, "/dev/full", "No space left"},
    {"info " + q("good.qkd") + " > /dev/full", 1, "standard output", "No space left"},
    {"info --frames --json " + q("good.qkd") + " > /dev/full", 1, "standard output", "No space left"},
    {"providers > /dev/full", 1, "standard output", "No space left"},
    {"--help > /dev/full", 1, "standard output", "No space left"},
    {"decode --help > /dev/full", 1, "standard output", "No space left"},
#endif
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    // The bounded run matters for the cases that append to their own input: if the tool did not
    // refuse, the file would keep growing while it is read.
    const ToolRun r = tooltest::qkd_bounded(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.names), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
    // Every line is the tool's own: no library writes to the terminal.
    for (std::size_t line = 0; line < r.output.size(); line = r.output.find('\n', line) + 1) {
      // Tool messages begin with its name. The third form, "Run ", is also accepted as a line of
      // its own.
      const std::string text = r.output.substr(line, 4);
      EXPECT_TRUE(text == "qkd " || text == "qkd:" || text == "Run ") << r.output;
      // Without this break, a last line with no newline would make find return npos, and npos + 1
      // wraps to 0, so the loop would start over for ever.
      if (r.output.find('\n', line) == std::string::npos) break;
    }
    expect_only(present);
    // Covers inputs and existing outputs alike: kept.wav and locked.qkd must still hold their
    // three bytes.
    for (const auto &[name, bytes] : before) EXPECT_EQ(read_all(at(name)), bytes) << name;
  }
  // Windows removes no read-only file, nor the folder holding one.
  fs::permissions(at("locked.qkd"), fs::perms::owner_write, fs::perm_options::add);
}

#if !defined(_WIN32)
// A file with other names is written into, as cp writes it: every name sees the
// new output, and its own permissions stay.
TEST_F(QkdTool, AnOutputWithOtherHardLinksKeepsThem) {
  // plain.qkd, encoded to a fresh name, is the reference for the bytes that the linked file must
  // end up with.
  write_wav(at("in.wav"), 8000, 1, SF_FORMAT_PCM_16, 0.3);
  ASSERT_EQ(qkd("encode " + q("in.wav") + " " + q("plain.qkd")).status, 0);
  write_all(at("out.qkd"), {1, 2, 3});
  // Set explicitly, so that the check at the end does not depend on the umask the test runs under.
  fs::permissions(at("out.qkd"), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_hard_link(at("out.qkd"), at("other.qkd"));
  const ToolRun r = qkd("encode " + q("in.wav") + " " + q("out.qkd"));
  ASSERT_EQ(r.status, 0) << r.output;
  // Replacing the file by a rename would leave other.qkd on the old data and drop the count to 1.
  EXPECT_EQ(fs::hard_link_count(at("out.qkd")), 2u);
  EXPECT_EQ(read_all(at("other.qkd")), read_all(at("plain.qkd")));
  EXPECT_EQ(fs::status(at("out.qkd")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  expect_only({"in.wav", "plain.qkd", "out.qkd", "other.qkd"});
}
#endif

TEST_F(QkdTool, TrailingBytesAreDecodedWithAWarning) {
  write_wav(at("in.wav"), 8000, 1, SF_FORMAT_PCM_16, 0.3);
  ASSERT_EQ(qkd("encode " + q("in.wav") + " " + q("in.qkd")).status, 0);
  std::vector<uint8_t> frames = read_all(at("in.qkd"));
  // 0.3 s gives 16 frames or 144 bytes. The four bytes added next are less than a 9-byte frame, so
  // the count stays 16.
  const std::size_t count = frames.size() / 9;
  frames.insert(frames.end(), {7, 7, 7, 7});
  write_all(at("long.qkd"), frames);
  ToolRun r = qkd("decode " + q("long.qkd") + " " + q("out.raw"));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("long.qkd: warning"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("last 4 bytes are ignored"), std::string::npos) << r.output;
  // Each whole frame gives 180 samples of two bytes.
  EXPECT_EQ(read_all(at("out.raw")).size(), count * 360);
  // The warning goes to standard error; dropping it there leaves the JSON as the output to parse.
  r = qkd("info --json " + q("long.qkd") + " 2>/dev/null");
  // If there is no brace, find returns npos and substr throws, which GoogleTest reports as a
  // failure.
  const nlohmann::json info = nlohmann::json::parse(r.output.substr(r.output.find('{')));
  EXPECT_EQ(info["frame_count"], count);
  EXPECT_EQ(info["trailing_bytes"], 4);
  // The per-frame list appears only when --frames is given as well.
  EXPECT_FALSE(info.contains("frames"));
}

// Splits the comma-separated table by hand and checks it by column. As used below, column 17 is
// the pitch, 18 the voicing, 19 a level, and 20 to 29 the ten LSFs.
TEST_F(QkdTool, InfoFramesShowsTheDecodedParametersOfEveryFrame) {
  write_wav(at("in.wav"), 8000, 1, SF_FORMAT_PCM_16, 0.6);
  ASSERT_EQ(qkd("encode " + q("in.wav") + " " + q("in.qkd")).status, 0);
  const std::size_t count = read_all(at("in.qkd")).size() / 9;
  const ToolRun r = qkd("info --frames " + q("in.qkd"));
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::vector<std::string>> rows;
  // This local hides the fixture's at() for the rest of the test, so file paths must be built
  // before this line or through q().
  std::size_t at = 0;
  while (at < r.output.size()) {
    const std::size_t end = r.output.find('\n', at);
    std::vector<std::string> cells;
    std::string line = r.output.substr(at, end - at);
    // Running up to and including line.size() keeps an empty last cell: "a," gives two cells.
    // Empty cells must count, because an unvoiced frame leaves its pitch blank and the later
    // columns must not move.
    for (std::size_t c = 0, next; c <= line.size(); c = next + 1) {
      next = line.find(',', c);
      if (next == std::string::npos) next = line.size();
      cells.push_back(line.substr(c, next - c));
    }
    rows.push_back(cells);
    // A last line without a newline ends the loop here; npos + 1 would wrap to 0 and read the
    // output again.
    at = end == std::string::npos ? r.output.size() : end + 1;
  }
  ASSERT_EQ(rows.size(), count + 1);  // header and one row per frame
  EXPECT_EQ(rows[0][0], "frame");
  EXPECT_EQ(rows[0][17], "pitch_hz");
  // Asserted for each row before any is indexed, because the checks below read up to column 29.
  for (const auto &row : rows) ASSERT_EQ(row.size(), 30u);
  // Well into the 150 Hz tone: voiced, pitch near 150 Hz, ascending LSFs.
  const std::vector<std::string> &mid = rows[1 + 18];
  EXPECT_NEAR(std::stod(mid[17]), 150.0, 8.0);
  EXPECT_GT(std::stod(mid[18]), 0.5);
  for (int i = 21; i < 30; ++i) EXPECT_LT(std::stod(mid[i - 1]), std::stod(mid[i]));
  // The quiet start is far weaker, and unvoiced: no pitch shown.
  EXPECT_LT(std::stod(rows[1 + 3][19]) + 20, std::stod(mid[19]));
  int unvoiced = 0;
  for (std::size_t f = 1; f < rows.size(); ++f) {
    // Compared as text: the table prints four decimals, so a voicing of zero reads exactly
    // "0.0000".
    const bool isVoiced = rows[f][18] != "0.0000";
    unvoiced += !isVoiced;
    EXPECT_EQ(rows[f][17].empty(), !isVoiced) << "frame " << f - 1;
  }
  // Makes sure the blank-pitch rule was really tried on at least one unvoiced frame.
  EXPECT_GT(unvoiced, 0);
}

// JSON must be valid UTF-8 whatever bytes the file name has, and its frame list must follow the
// same pitch and voicing rule as the table.
TEST_F(QkdTool, InfoJsonIsValidForAnyFileNameAndListsTheFramesUnderFrames) {
  write_wav(at("in.wav"), 8000, 1, SF_FORMAT_PCM_16, 0.6);
  ASSERT_EQ(qkd("encode " + q("in.wav") + " " + q("in.qkd")).status, 0);
  const std::size_t count = read_all(at("in.qkd")).size() / 9;
  ToolRun r;
#if !defined(_WIN32)
  // A name that is not UTF-8 (Latin-1 e-acute), with a quote and a control character:
  // POSIX names are bytes, Windows names are UTF-16 and take no tab.
  {
    const std::string odd = "caf\xe9 'x'\t.qkd";
    fs::copy_file(at("in.qkd"), at(odd));
    r = qkd("info --json " + q(odd));
    ASSERT_EQ(r.status, 0) << r.output;
    const nlohmann::json doc = nlohmann::json::parse(r.output);  // throws on invalid JSON or UTF-8
    EXPECT_EQ(doc["frame_count"], count);
    // The byte E9 is not valid UTF-8 here, so it must come out as EF BF BD, the replacement
    // character U+FFFD. The quotes and the tab must survive escaping and parsing unchanged.
    EXPECT_NE(doc["file"].get<std::string>().find("caf\xef\xbf\xbd 'x'\t.qkd"), std::string::npos);
  }
#endif
  r = qkd("info --json --frames " + q("in.qkd"));
  ASSERT_EQ(r.status, 0) << r.output;
  const nlohmann::json doc = nlohmann::json::parse(r.output);
  EXPECT_EQ(doc["frame_count"], count);
  ASSERT_EQ(doc["frames"].size(), count);
  for (const nlohmann::json &frame : doc["frames"]) {
    // An unvoiced frame has a null pitch, where the table leaves the cell blank; a voiced one must
    // have a value.
    EXPECT_EQ(frame["pitch_hz"].is_null(), frame["voicing"] == 0.0) << frame;
  }
  EXPECT_NEAR(doc["frames"][18]["pitch_hz"].get<double>(), 150.0, 8.0);
  EXPECT_EQ(doc["frames"][18]["lsf_hz"].size(), 10u);
  EXPECT_EQ(doc["frames"][18]["indices"].size(), 16u);
}

// A gap must fill exactly the time its frames would have taken, or everything after it would
// shift. Both a long gap and a single frame are tried, from the shortest to the longest warp the
// tool takes.
TEST_F(QkdTool, GapLastsAsLongAsItsFramesAtEveryWarp) {
  write_wav(at("in.wav"), 8000, 1, SF_FORMAT_PCM_16, 1.0);
  ASSERT_EQ(qkd("encode " + q("in.wav") + " " + q("in.qkd")).status, 0);
  for (const char *warp : {"0.2", "0.5", "1", "1.7", "2", "5"}) {
    SCOPED_TRACE(warp);
    ASSERT_EQ(qkd("decode --warp " + std::string(warp) + " " + q("in.qkd") + " " + q("whole.raw")).status, 0);
    const ToolRun r =
        qkd("decode --warp " + std::string(warp) + " --gap 10:20 --gap 35:1 " + q("in.qkd") + " " + q("gap.raw"));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<int16_t> whole = samples_of(read_all(at("whole.raw")));
    const std::vector<int16_t> gap = samples_of(read_all(at("gap.raw")));
    EXPECT_EQ(gap.size(), whole.size());
    // Untouched before the gap, and the gap is quieter than the tone it replaces.
    const auto frame = static_cast<std::size_t>(whole.size() / read_all(at("in.qkd")).size() * 9);
    // Compares nine frames, one short of the gap at frame 10, which leaves room for rounding of
    // the block edges.
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 9 * frame, gap.begin()));
    // Frames 12 to 27 lie inside the gap of 10 to 29 and keep clear of both its ends, where tone
    // and noise overlap.
    EXPECT_LT(energy(gap, 12 * frame, 28 * frame), 0.01 * energy(whole, 12 * frame, 28 * frame));
  }
}

// Also holds the help text, the manual page and the exit statuses for a wrong command line to one
// another, so an option added to a command's help must be added to the manual too.
TEST_F(QkdTool, EverySubcommandHasHelpWithOneUsageBlock) {
  for (const char *command : {"encode", "decode", "info", "providers"}) {
    const ToolRun r = qkd(std::string(command) + " --help");
    EXPECT_EQ(r.status, 0) << command;
    // Position 0 means that the output starts with the usage line.
    EXPECT_EQ(r.output.find(std::string("usage: qkd ") + command), 0u) << r.output;
    // Searching from offset 6 skips the first "usage:", and leaving out the first letter finds a
    // second block spelled "usage:" or "Usage:".
    EXPECT_EQ(r.output.find("sage:", 6), std::string::npos) << r.output;
  }
  const ToolRun help = qkd("decode --help");
  EXPECT_NE(help.output.find("--warp FLOAT"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("--gap FRAME:COUNT"), std::string::npos) << help.output;
  // The manual lists every option the commands take.
  std::ifstream manual(std::string(QKD_SOURCE_DIR) + "/tools/qkd/qkd.1");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string man((std::istreambuf_iterator<char>(manual)), std::istreambuf_iterator<char>());
  // An unreadable manual gives an empty string; stopping here avoids one failure for each option
  // below.
  ASSERT_FALSE(man.empty());
  for (const char *command : {"encode", "decode", "info"}) {
    const std::string text = qkd(std::string(command) + " --help").output;
    // Takes each "--" in the help text as the start of an option and reads on over letters, digits
    // and hyphens, so "--gap FRAME:COUNT" yields "--gap".
    for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
      std::size_t end = at + 2;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) ++end;
      std::string option = text.substr(at, end - at);
      std::string escaped;
      // The manual's source writes a hyphen as a backslash and a hyphen, so --no-flush is looked
      // up as \-\-no\-flush.
      for (const char c : option) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(man.find(escaped), std::string::npos) << command << " " << option;
    }
  }
  const ToolRun version = qkd("--version");
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(version.output.rfind("qkd ", 0), 0u) << version.output;
  // A command without its file arguments and an unknown command both count as a wrong command
  // line, status 2.
  EXPECT_EQ(qkd("encode").status, 2);
  EXPECT_EQ(qkd("frobnicate").status, 2);
}

}  // namespace

#else

// Makes the missing tool show up as a skipped test instead of an empty run. It can be a plain TEST
// under the same suite name only because the TEST_F cases are compiled out in this branch;
// GoogleTest does not allow both in one suite.
TEST(QkdTool, NotBuilt) { GTEST_SKIP() << "this qkd was built without libsndfile and libsoxr"; }

#endif
