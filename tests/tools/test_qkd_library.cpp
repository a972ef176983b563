// The qkd tool's library called directly: its parsers, batch planning, where
// output bytes go, and WAV writing.
#include <gtest/gtest.h>

#if defined(QKD_TOOL_BUILT)

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tool_run.h"
#include "tools/qkd/audio_io.h"
#include "tools/qkd/batch.h"
#include "tools/qkd/codec_host.h"
#include "tools/qkd/input_file.h"
#include "tools/qkd/options.h"
#include "tools/qkd/output_file.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace qkdtool;
using tooltest::read_all;
using tooltest::write_all;

TEST(QkdOptions, NumbersAreCheckedWhole) {
  // Both ends of the range, 0.2 and 5, are accepted, and the nearest values outside are not. "1x"
  // shows that a valid number followed by other text is refused as a whole.
  const struct {
    std::string text;
    bool ok;
    float value;
  } warps[] = {{"1", true, 1.0f},  {"0.2", true, 0.2f}, {"5", true, 5.0f}, {"1.7", true, 1.7f},
               {"0.19", false, 0}, {"5.01", false, 0},  {"nan", false, 0}, {"inf", false, 0},
               {"1x", false, 0},   {"", false, 0},      {"fast", false, 0}};
  for (const auto &c : warps) {
    float v = -1;
    const std::string e = parse_warp(c.text, &v);
    EXPECT_EQ(e.empty(), c.ok) << c.text << ": " << e;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
    if (!c.ok) {
      // rfind with position 0 matches only at the start, so the message must open with the option
      // and the text as typed.
      EXPECT_EQ(e.rfind("--warp " + c.text + ": ", 0), 0u) << e;
    }
  }
  // A gap is written first:count, where the first frame may be 0 but the count must be at least 1.
  // Signs, fractions, missing halves and a third part are refused, and so is a ten-digit frame
  // number.
  const struct {
    std::string text;
    bool ok;
    long first, count;
  } gaps[] = {{"0:1", true, 0, 1},   {"100:50", true, 100, 50}, {"3", false, 0, 0},           {"3:0", false, 0, 0},
              {"-1:2", false, 0, 0}, {"1:-2", false, 0, 0},     {"1:2:3", false, 0, 0},       {":2", false, 0, 0},
              {"1:", false, 0, 0},   {"1.5:2", false, 0, 0},    {"1234567890:1", false, 0, 0}};
  for (const auto &c : gaps) {
    Gap g;
    const std::string e = parse_gap(c.text, &g);
    EXPECT_EQ(e.empty(), c.ok) << c.text << ": " << e;
    if (c.ok) {
      EXPECT_EQ(g.first, c.first) << c.text;
    }
    if (c.ok) {
      EXPECT_EQ(g.count, c.count) << c.text;
    }
  }
  // The limits 1000 and 384000 are themselves allowed.
  const struct {
    std::string text;
    bool ok;
    int value;
  } rates[] = {{"8000", true, 8000}, {"1000", true, 1000}, {"384000", true, 384000},
               {"999", false, 0},    {"384001", false, 0}, {"11025.5", false, 0},
               {"48k", false, 0},    {"-8000", false, 0},  {"", false, 0}};
  for (const auto &c : rates) {
    int v = -1;
    const std::string e = parse_rate(c.text, &v);
    EXPECT_EQ(e.empty(), c.ok) << c.text << ": " << e;
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
    if (!c.ok) {
      EXPECT_NE(e.find("whole number"), std::string::npos) << e;
    }
  }
  EXPECT_EQ(count_of(1, "byte", "bytes"), "1 byte");
  EXPECT_EQ(count_of(0, "byte", "bytes"), "0 bytes");
  // The caller passes the whole phrase for one and for many, so the verb can agree with the number
  // as well.
  EXPECT_EQ(count_of(4, "byte is", "bytes are"), "4 bytes are");
}

TEST(QkdOptions, AudioTypesByWordAndName) {
  AudioType t = AudioType::Auto;
  EXPECT_TRUE(parse_audio_type("RAW", &t));
  EXPECT_EQ(t, AudioType::Raw);
  EXPECT_TRUE(parse_audio_type("wav", &t));
  EXPECT_EQ(t, AudioType::Wav);
  EXPECT_FALSE(parse_audio_type("mp3", &t));
  EXPECT_EQ(audio_type_of("a/b.RAW"), AudioType::Raw);
  EXPECT_EQ(audio_type_of("x.Wav"), AudioType::Wav);
  // Only the last extension counts, so a coded file made from a WAV is not taken for audio; in the
  // next case a bare "raw" has no extension at all.
  EXPECT_EQ(audio_type_of("x.wav.qkd"), AudioType::Auto);
  EXPECT_EQ(audio_type_of("raw"), AudioType::Auto);
}

TEST(QkdInput, ContainerHeadersAreRecognised) {
  // Heads with zero bytes inside are given an explicit length, because a string built from a plain
  // literal ends at the first zero. The literals before "AVI " and "AIFF" are split because A is a
  // hex digit and would otherwise be read as part of the \x00 escape.
  const struct {
    std::string head;
    std::string what;
  } cases[] = {
      {std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16), "a WAV file"},
      {std::string("RIFF\x24\x01\x00\x00"
                   "AVI ",
                   12),
       "a RIFF file"},
      {"RF64\xff\xff\xff\xffWAVE", "an RF64 (large WAV) file"},
      {std::string("FORM\x00\x00\x10\x00"
                   "AIFF",
                   12),
       "an AIFF file"},
      {"fLaC", "a FLAC file"},
      {"OggS", "an Ogg file"},
      {"ID3\x04", "an MP3 file"},
      {".snd", "an AU file"},
      {"caff\x00\x01", "a CAF file"},
      {"RIF", ""},
      {"", ""},
      {std::string("\x00\x00\x01\x00RIFF", 8), ""},  // not at the start
      {"\x12\x34\x56\x78\x9a\xbc\xde\xf0\x11", ""},  // a .qkd frame
  };
  for (const auto &c : cases) EXPECT_EQ(container_of(c.head), c.what) << c.head;
}

TEST(QkdCodecHost, GapsMergeAndComfortNoiseCountsRefills) {
  // Given out of order on purpose. 3:2 covers frames 3 and 4 and touches 5:1, giving 3:3; 20:5 and
  // 24:4 overlap at frame 24 and give 20:8, frames 20 to 27.
  std::vector<Gap> gaps = {{20, 5}, {3, 2}, {24, 4}, {5, 1}};
  EXPECT_EQ(normalize_gaps(&gaps, 100), "");
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].first, 3);
  EXPECT_EQ(gaps[0].count, 3);
  EXPECT_EQ(gaps[1].first, 20);
  EXPECT_EQ(gaps[1].count, 8);
  // Frames 98, 99 and 100, where the last of 100 frames is 99.
  std::vector<Gap> past = {{98, 3}};
  EXPECT_NE(normalize_gaps(&past, 100).find("past the last frame (100 frames"), std::string::npos);
  EXPECT_EQ(normalize_gaps(&past, -1), "");  // a stream's length is not known yet
  // Refills per frame: one up to warp 1, ceil(warp) above.
  EXPECT_EQ(comfort_noise_blocks(50, 0.2f), 50);
  EXPECT_EQ(comfort_noise_blocks(50, 1.0f), 50);
  // 1.7 rounds up to 2 refills per frame, so 50 frames need 100.
  EXPECT_EQ(comfort_noise_blocks(50, 1.7f), 100);
  EXPECT_EQ(comfort_noise_blocks(50, 2.0f), 100);
  EXPECT_EQ(comfort_noise_blocks(50, 5.0f), 250);
  // Five times 2^40 does not fit in 32 bits; the count stops at the largest int32 instead of
  // wrapping.
  EXPECT_EQ(comfort_noise_blocks(int64_t{1} << 40, 5.0f), 0x7FFFFFFF);
}

class QkdFiles : public tooltest::ScratchDirTest {
 protected:
  QkdFiles() : ScratchDirTest("qkd_lib_") {}
};

TEST_F(QkdFiles, BatchPlanNamesOutputsAndRefusesCollisions) {
  write_all(at("a.wav"), {1});
  write_all(at("b.flac"), {1});
  std::vector<BatchItem> items;
  // Each output takes the input's name with its extension replaced, and the missing folders on the
  // way to out/deep are created by the planning itself.
  ASSERT_EQ(plan_batch({at("a.wav").string(), at("b.flac").string()}, at("out/deep").string(), ".qkd", &items), "");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].output, (at("out/deep") / "a.qkd").string());
  EXPECT_EQ(items[1].output, (at("out/deep") / "b.qkd").string());
  EXPECT_TRUE(fs::is_directory(at("out/deep")));

  const struct {
    std::vector<std::string> inputs;
    std::string dir;
    std::string reason;
  } refused[] = {
      {{"-"}, at("out").string(), "standard input"},
      {{at("a.wav").string(), (dir_ / "x" / "a.wav").string()}, at("out").string(), "would be written to"},
      {{at("a.wav").string()}, at("a.wav").string(), "a.wav"},  // the folder is a file
      {{at("a.wav").string()}, dir_.string(), "written over itself"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.reason);
    // Only the last case asks for .wav: a.wav planned into its own folder then lands on itself. In
    // the second case two inputs from different folders both become a.qkd, which is refused
    // although x/a.wav does not exist.
    const std::string e = plan_batch(c.inputs, c.dir, c.reason == "written over itself" ? ".wav" : ".qkd", &items);
    EXPECT_NE(e.find(c.reason), std::string::npos) << e;
  }
  // Neither planning nor the refusals may touch an input.
  EXPECT_EQ(read_all(at("a.wav")), std::vector<uint8_t>{1});
}

TEST_F(QkdFiles, OutputReplacesAFileWholeKeepingItsModeAndALinkKeepsPointing) {
  write_all(at("old.qkd"), std::vector<uint8_t>(100, 7));
#if !defined(_WIN32)
  ::chmod(at("old.qkd").c_str(), 0640);
#endif
  {
    // The block ends the OutputFile's life before the checks that follow, so they see what is left
    // once it is gone.
    OutputFile out;
    ASSERT_EQ(out.open(at("old.qkd").string(), ""), "");
    EXPECT_FALSE(out.written_through());
    ASSERT_EQ(out.write("abc", 3), "");
    // Until commit the old file is whole and the temporary name is short.
    EXPECT_EQ(read_all(at("old.qkd")).size(), 100u);
    // The old file and the temporary one stand side by side in the same folder until the commit.
    ASSERT_EQ(listing().size(), 2u);
    for (const std::string &name : listing()) EXPECT_LE(name.size(), 12u) << name;
    ASSERT_EQ(out.commit(), "");
  }
  EXPECT_EQ(read_all(at("old.qkd")), (std::vector<uint8_t>{'a', 'b', 'c'}));
  // The commit leaves no temporary name behind.
  EXPECT_EQ(listing(), std::vector<std::string>{"old.qkd"});
#if !defined(_WIN32)
  struct stat st {};
  ASSERT_EQ(::stat(at("old.qkd").c_str(), &st), 0);
  // The bytes arrive through a new file, so the old file's 0640 has to be carried over to it.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  fs::create_directories(at("real"));
  write_all(at("real/target.qkd"), {9});
  // The link's target is relative to the folder the link is in, not to the working directory of
  // the test.
  fs::create_symlink("real/target.qkd", at("link.qkd"));
  {
    OutputFile out;
    ASSERT_EQ(out.open(at("link.qkd").string(), ""), "");
    ASSERT_EQ(out.write("xy", 2), "");
    ASSERT_EQ(out.commit(), "");
  }
  // Writing through a link must replace the file it points to; replacing the link itself would
  // leave the target with its old byte.
  EXPECT_TRUE(fs::is_symlink(at("link.qkd")));
  EXPECT_EQ(read_all(at("real/target.qkd")), (std::vector<uint8_t>{'x', 'y'}));
#endif
  // Not committed: nothing changes and nothing stays behind.
  {
    OutputFile out;
    ASSERT_EQ(out.open(at("old.qkd").string(), ""), "");
    // Leaving the block without a commit is how a failed run ends: the destructor has to drop the
    // temporary file.
    ASSERT_EQ(out.write("zzzz", 4), "");
  }
  EXPECT_EQ(read_all(at("old.qkd")), (std::vector<uint8_t>{'a', 'b', 'c'}));
  // A name near the file system's limit still has room for the temporary one.
  const std::string longName(250, 'n');
  OutputFile out;
  // The name is 254 characters, one short of the usual limit of 255, so a temporary name made by
  // adding a suffix to it would not fit.
  ASSERT_EQ(out.open(at(longName + ".qkd").string(), ""), "");
  ASSERT_EQ(out.commit(), "");
  EXPECT_TRUE(fs::exists(at(longName + ".qkd")));
}

TEST_F(QkdFiles, OutputOntoItsInputIsRefused) {
  write_all(at("in.wav"), {1, 2, 3});
  OutputFile out;
  // open takes the input's path as its second argument so that it can refuse before anything is
  // written.
  EXPECT_NE(out.open(at("in.wav").string(), at("in.wav").string()).find("input"), std::string::npos);
  OutputFile viaDot;
  // The two paths differ as text but name one file, so comparing strings would not be enough; the
  // link below tests the same for another name.
  EXPECT_NE(viaDot.open((dir_ / "." / "in.wav").string(), at("in.wav").string()).find("input"), std::string::npos);
#if !defined(_WIN32)
  fs::create_symlink("in.wav", at("alias.wav"));
  OutputFile viaLink;
  EXPECT_NE(viaLink.open(at("alias.wav").string(), at("in.wav").string()).find("input"), std::string::npos);
#endif
  EXPECT_EQ(read_all(at("in.wav")), (std::vector<uint8_t>{1, 2, 3}));
}

#if !defined(_WIN32)
TEST_F(QkdFiles, DevicesAndFifosAreWrittenThroughAndTheirErrorsReported) {
  {
    OutputFile full;
    // Every write to /dev/full fails with "No space left on device", which gives a full disk
    // without filling one.
    ASSERT_EQ(full.open("/dev/full", ""), "");
    EXPECT_TRUE(full.written_through());
    const std::vector<char> block(1 << 17, 'x');  // past the buffer, so the write happens here
    EXPECT_NE(full.write(block.data(), block.size()).find("No space left"), std::string::npos);
    // The failure is remembered, so a caller that checks only the commit still learns of it.
    EXPECT_NE(full.commit().find("No space left"), std::string::npos);
  }
  // A device must be written to, not replaced by a regular file of the same name.
  EXPECT_EQ(fs::status("/dev/full").type(), fs::file_type::character);

  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  std::vector<uint8_t> got;
  // Opening a FIFO for writing waits for a reader, so the reading has to run on its own thread or
  // the test would hang. got belongs to that thread until the join.
  std::thread reader([&] { got = read_all(at("fifo")); });
  {
    OutputFile fifo;
    ASSERT_EQ(fifo.open(at("fifo").string(), "", true), "");  // seekable: through a spool
    ASSERT_EQ(fifo.write("hello", 5), "");
    // A pipe cannot seek, so the bytes are held back until the commit; going back to the start
    // lets "J" replace the "h" and the reader sees only the final "Jello".
    EXPECT_EQ(fifo.seek(0, SEEK_SET), 0);
    ASSERT_EQ(fifo.write("J", 1), "");
    ASSERT_EQ(fifo.commit(), "");
  }
  reader.join();
  EXPECT_EQ(got, (std::vector<uint8_t>{'J', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(fs::status(at("fifo")).type(), fs::file_type::fifo);
}
#endif

// Bytes kept only up to a point, with the length of all that was written: a
// sparse stand-in for a file of many gigabytes.
class SparseSink : public ByteSink {
 public:
  std::string write(const void *data, std::size_t size) override {
    const auto *p = static_cast<const uint8_t *>(data);
    // Bytes past kKept are counted but not stored, so gigabytes of output cost 4096 bytes of
    // memory while the header stays readable.
    for (std::size_t i = 0; i < size && position_ + static_cast<int64_t>(i) < kKept; ++i) {
      kept[static_cast<std::size_t>(position_) + i] = p[i];
    }
    position_ += static_cast<int64_t>(size);
    // The length is the furthest point written, so going back to patch a header does not shrink
    // it.
    length_ = std::max(length_, position_);
    return "";
  }
  int64_t seek(int64_t offset, int whence) override {
    position_ = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : length_) + offset;
    return position_;
  }
  int64_t tell() const override { return position_; }
  int64_t length() const override { return length_; }
  std::string failure() const override { return ""; }

  static constexpr int64_t kKept = 4096;
  // Sized in full from the start, so write can store by position without growing it.
  std::vector<uint8_t> kept = std::vector<uint8_t>(kKept, 0);

 private:
  int64_t position_ = 0;
  int64_t length_ = 0;
};

uint32_t u32(const std::vector<uint8_t> &b, std::size_t at) {
  // The top byte is widened to unsigned before the shift, because a value of 0x80 or more would
  // otherwise run into the sign bit of int.
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(QkdWav, SmallOutputsArePlainWavAndRawIsLittleEndian) {
  const std::vector<int16_t> pcm = {0, 1, -1, 32767, -32768, 0x1234};
  SparseSink wav;
  AudioSink sink;
  if (!audio_files_supported()) {
    // A build without libsndfile must refuse WAV with a reason; raw output is checked below in
    // either build.
    EXPECT_NE(sink.open(&wav, AudioType::Wav, 8000, 6).find("without libsndfile"), std::string::npos);
  } else {
    ASSERT_EQ(sink.open(&wav, AudioType::Wav, 8000, 6), "");
    EXPECT_FALSE(sink.rf64());
    ASSERT_EQ(sink.write(pcm.data(), pcm.size()), "");
    ASSERT_EQ(sink.finish(), "");
    // The plain header is 44 bytes and the six samples take 12. The RIFF size leaves out its own
    // first 8 bytes: 56 - 8 = 48, which is 36 + 12.
    ASSERT_EQ(wav.length(), 44 + 12);
    EXPECT_EQ(std::string(wav.kept.begin(), wav.kept.begin() + 4), "RIFF");
    EXPECT_EQ(u32(wav.kept, 4), 36u + 12u);
    EXPECT_EQ(std::string(wav.kept.begin() + 8, wav.kept.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(wav.kept, 24), 8000u);
    EXPECT_EQ(std::string(wav.kept.begin() + 36, wav.kept.begin() + 40), "data");
    EXPECT_EQ(u32(wav.kept, 40), 12u);
    // The last sample, 0x1234, lies at bytes 10 and 11 of the data, low byte first.
    EXPECT_EQ(wav.kept[44 + 10], 0x34);
    EXPECT_EQ(wav.kept[44 + 11], 0x12);
  }
  SparseSink raw;
  AudioSink rawSink;
  // Raw has no header that must state a size, so the number of samples may be left unknown as -1.
  ASSERT_EQ(rawSink.open(&raw, AudioType::Raw, 8000, -1), "");
  ASSERT_EQ(rawSink.write(pcm.data(), pcm.size()), "");
  ASSERT_EQ(rawSink.finish(), "");
  EXPECT_EQ(raw.length(), 12);
  EXPECT_EQ(std::vector<uint8_t>(raw.kept.begin(), raw.kept.begin() + 12),
            (std::vector<uint8_t>{0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0x80, 0x34, 0x12}));
}

TEST(QkdWav, OutputsPastTheWavLimitAreRf64WithTheirTrueSize) {
  if (!audio_files_supported()) GTEST_SKIP() << "built without libsndfile";
  // 4 GiB and a little of samples, a large block at a time.
  const int64_t samples = (int64_t{1} << 31) + 1000;
  SparseSink big;
  AudioSink sink;
  ASSERT_EQ(sink.open(&big, AudioType::Wav, 8000, samples), "");
  // The format is chosen from the expected count: 2^31 + 1000 samples take 4294969296 bytes, more
  // than a 32-bit size field can hold.
  EXPECT_TRUE(sink.rf64());
  // One block of 2^20 samples is written again and again: 2048 full ones, then a last one of 1000
  // samples.
  const std::vector<int16_t> block(1 << 20, 0x0101);
  for (int64_t left = samples; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    ASSERT_EQ(sink.write(block.data(), n), "");
    left -= static_cast<int64_t>(n);
  }
  ASSERT_EQ(sink.finish(), "");
  const std::vector<uint8_t> &h = big.kept;
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RF64");
  EXPECT_EQ(std::string(h.begin() + 12, h.begin() + 16), "ds64");
  // ds64: RIFF size, data size (64 bits each).
  const uint64_t dataSize = u32(h, 28) | static_cast<uint64_t>(u32(h, 32)) << 32;
  // The size is split into a low word of 2000 and a high word of 1, so a size cut to 32 bits would
  // show up as 2000.
  EXPECT_EQ(dataSize, static_cast<uint64_t>(samples) * 2);
  EXPECT_GT(big.length(), samples * 2);

  // The same bound with a short output: a WAV any reader takes.
  SparseSink small;
  AudioSink fits;
  ASSERT_EQ(fits.open(&small, AudioType::Wav, 8000, samples), "");
  ASSERT_EQ(fits.write(block.data(), 100), "");
  ASSERT_EQ(fits.finish(), "");
  // The large count was only an upper bound. With 200 bytes written, the finished header must be
  // plain RIFF, so the choice made at opening is settled again at the end.
  EXPECT_EQ(std::string(small.kept.begin(), small.kept.begin() + 4), "RIFF");
}

}  // namespace

#endif
