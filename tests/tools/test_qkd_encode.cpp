// qkd encode as its users run it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#if defined(_WIN32)
#define popen _popen
#define pclose _pclose
// On Windows _pclose hands back the exit code itself, so these two macros pass it through
// unchanged.
#define WIFEXITED(s) 1
#define WEXITSTATUS(s) (s)
#else
#include <sys/wait.h>
#endif

#include "host/host_api.h"
#include "plugin/streams.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status;
  std::string output;
};

// Runs the tool through the shell and merges its error stream into the output, where the tests
// look for messages. The status is -1 when the pipe cannot be opened or the tool does not exit
// normally.
ToolRun qkd(const std::string &arguments) {
  const std::string command = std::string("\"") + QKD_TOOL_PATH + "\" " + arguments + " 2>&1";
  ToolRun r{-1, {}};
  std::FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  // Reading to the end before closing keeps the tool from being cut off while it still has output
  // to write.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.output.append(buf, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::vector<uint8_t> read_all(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path &p, const std::vector<uint8_t> &data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

class QkdEncode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a folder named after itself, so tests do not share files; it is emptied first
    // in case an aborted run left something there.
    dir_ = fs::temp_directory_path() /
           ("qkd_encode_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Quoted for the shell, since the temporary folder's path may contain spaces.
  std::string path(const char *name) const {
    std::string quoted(1, '"');
    quoted += (dir_ / name).string();
    quoted += '"';
    return quoted;
  }
  fs::path dir_;
};

TEST_F(QkdEncode, WritesTheFramesTheEncoderStreamMakes) {
  // 10 whole frames and a 100-byte tail of a sawtooth.
  std::vector<uint8_t> pcm(10 * 360 + 100);
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    // The ramp repeats every 80 samples and runs from -8000 to 7800. The bytes are split by hand,
    // low byte first, so the file is the same on any host.
    const auto v = static_cast<uint16_t>(static_cast<int16_t>((static_cast<int>(i / 2) % 80) * 200 - 8000));
    pcm[i] = static_cast<uint8_t>(v & 0xFF);
    pcm[i + 1] = static_cast<uint8_t>(v >> 8);
  }
  write_all(dir_ / "in.raw", pcm);
  const ToolRun r = qkd("encode " + path("in.raw") + " " + path("out.qkd"));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<uint8_t> coded = read_all(dir_ / "out.qkd");
  // 3700 bytes at 360 per frame need 11 frames of 9 coded bytes each, 99 in all.
  EXPECT_EQ(coded.size(), 11u * 9u);  // the tail is padded into an eleventh frame
  EXPECT_FALSE(fs::exists(dir_ / "out.qkd.partial"));

  // The stream gets the reader's address as an integer handle, so reader and pcm must outlive it.
  kesta::MemoryReader reader{pcm.data(), pcm.size(), 0};
  OrvStream *s = encoder_stream_open(reinterpret_cast<ZulWord>(&reader), kesta::memory_read_callback,
                                     static_cast<int32_t>(pcm.size()));
  ASSERT_NE(s, nullptr);
  std::vector<uint8_t> direct;
  std::vector<uint8_t> chunk(200);
  for (int32_t n; (n = encoder_stream_process(s, chunk.data(), 200)) > 0;) {
    direct.insert(direct.end(), chunk.begin(), chunk.begin() + n);
  }
  encoder_stream_close(s);
  EXPECT_EQ(coded, direct);
}

TEST_F(QkdEncode, BadInputIsAClearErrorAndLeavesTheOutputAlone) {
  write_all(dir_ / "empty.raw", {});
  // A recognisable earlier output, which both failing runs must leave byte for byte as it is.
  write_all(dir_ / "out.qkd", {1, 2, 3});
  ToolRun r = qkd("encode " + path("empty.raw") + " " + path("out.qkd"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("empty"), std::string::npos) << r.output;
  r = qkd("encode " + path("missing.raw") + " " + path("out.qkd"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("missing.raw"), std::string::npos) << r.output;
  EXPECT_EQ(read_all(dir_ / "out.qkd"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(fs::exists(dir_ / "out.qkd.partial"));

  // A missing argument is a usage error with status 2, apart from the 1 given for input that
  // cannot be encoded.
  EXPECT_EQ(qkd("encode " + path("empty.raw")).status, 2);
  const ToolRun help = qkd("encode --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: qkd encode"), std::string::npos);
}

}  // namespace
