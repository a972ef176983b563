// qkd encode --mode and --effort: the reference mode is the plug-in's encoder,
// the perceptual mode frames the input the same way and writes other frames.
#include <gtest/gtest.h>

#if defined(QKD_TOOL_BUILT)

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using tooltest::qkd;
using tooltest::read_all;
using tooltest::ToolRun;
using tooltest::write_all;

// Raw PCM of a gliding vowel-like tone: 8000 Hz, little-endian.
std::vector<uint8_t> vowel_raw(int samples) {
  std::vector<uint8_t> raw(static_cast<std::size_t>(samples) * 2);
  double phase = 0.0;
  for (int i = 0; i < samples; ++i) {
    phase += 2 * M_PI * (120.0 + 40.0 * std::sin(i / 3000.0)) / 8000.0;
    double v = 0.0;
    for (int k = 1; k <= 12; ++k) v += 2500.0 / k * std::sin(k * phase) * (k == 3 || k == 8 ? 2.0 : 1.0);
    const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * (0.6 + 0.4 * std::sin(i / 700.0)))));
    raw[2 * static_cast<std::size_t>(i)] = static_cast<uint8_t>(s & 0xFF);
    raw[2 * static_cast<std::size_t>(i) + 1] = static_cast<uint8_t>(s >> 8);
  }
  return raw;
}

class QkdModes : public tooltest::ScratchDirTest {
 protected:
  QkdModes() : ScratchDirTest("qkd_modes_") {}
};

TEST_F(QkdModes, PerceptualFramesTheInputAsTheReferenceAndDecodes) {
  // Not a whole number of frames: the short last block is padded in both modes.
  write_all(at("in.raw"), vowel_raw(8000 + 77));
  ASSERT_EQ(qkd("encode " + q("in.raw") + " " + q("plain.qkd")).status, 0);
  ToolRun r = qkd("encode --mode reference " + q("in.raw") + " " + q("ref.qkd"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_all(at("ref.qkd")), read_all(at("plain.qkd")));

  for (const std::string flush : {"", "--no-flush "}) {
    SCOPED_TRACE(flush);
    ASSERT_EQ(qkd("encode " + flush + q("in.raw") + " " + q("r.qkd")).status, 0);
    r = qkd("encode --mode perceptual " + flush + q("in.raw") + " " + q("p.qkd"));
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<uint8_t> ref = read_all(at("r.qkd"));
    const std::vector<uint8_t> per = read_all(at("p.qkd"));
    EXPECT_EQ(per.size(), ref.size());
    EXPECT_NE(per, ref);
    r = qkd("decode " + q("p.qkd") + " " + q("p.raw"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_all(at("p.raw")).size(), per.size() / 9 * 360);
  }
  // Another search size chooses other frames; the same one the same frames.
  ASSERT_EQ(qkd("encode --mode perceptual --effort 1 " + q("in.raw") + " " + q("e1.qkd")).status, 0);
  ASSERT_EQ(qkd("encode --mode perceptual --effort 4 " + q("in.raw") + " " + q("e4.qkd")).status, 0);
  ASSERT_EQ(qkd("encode --mode perceptual " + q("in.raw") + " " + q("e.qkd")).status, 0);
  EXPECT_NE(read_all(at("e1.qkd")), read_all(at("e4.qkd")));
  EXPECT_EQ(read_all(at("e.qkd")), read_all(at("e4.qkd")));
}

// Enhanced decoding makes other samples than the reference, as many of them at
// every warp and over gaps, the same ones on every run and in a batch, and
// says so unless quiet; the plain decode stays the reference and silent.
TEST_F(QkdModes, EnhancedDecodingKeepsTheReferenceShapeAndSaysSo) {
  write_all(at("in.raw"), vowel_raw(16000));
  ASSERT_EQ(qkd("encode " + q("in.raw") + " " + q("in.qkd")).status, 0);
  for (const std::string args : {"", "--warp 0.3 ", "--warp 2.5 ", "--gap 10:5 "}) {
    SCOPED_TRACE(args);
    ToolRun r = qkd("decode " + args + q("in.qkd") + " " + q("ref.raw"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    r = qkd("decode --enhance " + args + q("in.qkd") + " " + q("enh.raw"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("enh.raw: enhanced decoding, not the reference samples"), std::string::npos) << r.output;
    r = qkd("decode -q --enhance " + args + q("in.qkd") + " " + q("again.raw"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    const std::vector<uint8_t> ref = read_all(at("ref.raw")), enh = read_all(at("enh.raw"));
    EXPECT_EQ(enh.size(), ref.size());
    EXPECT_NE(enh, ref);
    EXPECT_EQ(read_all(at("again.raw")), enh);
  }
  write_all(at("copy.qkd"), read_all(at("in.qkd")));
  ASSERT_EQ(qkd("decode -q --enhance " + q("in.qkd") + " " + q("one.raw")).status, 0);
  const ToolRun r = qkd("decode -q --enhance -t raw -j 2 " + q("in.qkd") + " " + q("copy.qkd") + " -d " + q("out"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_all(at("out/in.raw")), read_all(at("one.raw")));
  EXPECT_EQ(read_all(at("out/copy.raw")), read_all(at("one.raw")));
}

// Stages chosen by name: none of them is the reference decoding, and the
// summary names them; an unknown name is a usage error that writes nothing.
TEST_F(QkdModes, EnhancedStagesByName) {
  write_all(at("in.raw"), vowel_raw(8000));
  ASSERT_EQ(qkd("encode " + q("in.raw") + " " + q("in.qkd")).status, 0);
  ASSERT_EQ(qkd("decode " + q("in.qkd") + " " + q("ref.raw")).status, 0);
  ASSERT_EQ(qkd("decode -q --enhance " + q("in.qkd") + " " + q("enh.raw")).status, 0);
  ToolRun r = qkd("decode --enhance-stages none " + q("in.qkd") + " " + q("none.raw"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("only the stages none"), std::string::npos) << r.output;
  EXPECT_EQ(read_all(at("none.raw")), read_all(at("ref.raw")));
  r = qkd("decode -q --enhance-stages learned,noise " + q("in.qkd") + " " + q("all.raw"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_all(at("all.raw")), read_all(at("enh.raw")));
  for (const std::string list : {"tilt", "formant", "noise,", "", "none,noise"}) {
    SCOPED_TRACE(list);
    r = qkd("decode --enhance-stages '" + list + "' " + q("in.qkd") + " " + q("bad.raw"));
    EXPECT_EQ(r.status, 2) << r.output;
    const std::vector<std::string> names = listing();
    EXPECT_EQ(std::count(names.begin(), names.end(), "bad.raw"), 0);
  }
}

TEST_F(QkdModes, UnknownModesAndEffortsAreRefusedAndWriteNothing) {
  write_all(at("in.raw"), vowel_raw(2000));
  for (const std::string args : {"--mode fast", "--mode", "--mode perceptual --effort 0", "--effort 5"}) {
    SCOPED_TRACE(args);
    const ToolRun r = qkd("encode " + args + " " + q("in.raw") + " " + q("out.qkd"));
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(listing(), std::vector<std::string>{"in.raw"});
  }
}

}  // namespace

#endif
