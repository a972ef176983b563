// The qkd program as a process: what a signal leaves behind, and its peak
// memory on short and long inputs (measured, never timed).
#include <gtest/gtest.h>

#if defined(QKD_TOOL_BUILT) && !defined(_WIN32)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tool_run.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// qkd with these arguments, every signal at its default (a test runner may
// ignore some), standard output to /dev/null. Returns the process id.
pid_t spawn_qkd(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  std::string tool = QKD_TOOL_PATH;
  argv.push_back(tool.data());
  std::vector<std::string> copies = args;
  for (std::string &a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int e = posix_spawn(&pid, tool.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  return e == 0 ? pid : -1;
}

class QkdProcess : public tooltest::ScratchDirTest {
 protected:
  QkdProcess() : ScratchDirTest("qkd_proc_") {}
};

TEST_F(QkdProcess, ASignalLeavesNoTemporaryFile) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // An endless input: the run is still going when the signal comes.
    const pid_t pid = spawn_qkd({"encode", "-q", "-t", "raw", "/dev/zero", at("out.qkd").string()});
    ASSERT_GT(pid, 0);
    bool started = false;
    for (int i = 0; i < 3000 && !started; ++i) {  // up to 30 s on a loaded machine
      started = !listing().empty();
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(started) << "no temporary file appeared";
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(listing().empty()) << listing()[0];
  }
}

// Peak resident memory of a whole run, in KiB.
long peak_kib(const std::vector<std::string> &args, int *exitStatus) {
  const pid_t pid = spawn_qkd(args);
  if (pid <= 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return usage.ru_maxrss;
}

TEST_F(QkdProcess, PeakMemoryDoesNotGrowWithTheLength) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's own memory would be measured";
  // 20 seconds and 10 minutes of a voiced tone as raw PCM.
  const auto write_tone = [&](const std::string &name, int seconds) {
    std::vector<uint8_t> raw(static_cast<std::size_t>(seconds) * 16000);
    for (std::size_t i = 0; i < raw.size() / 2; ++i) {
      const double t = static_cast<double>(i) / 8000.0;
      const auto v = static_cast<int16_t>(8000.0 * std::sin(2 * M_PI * 140.0 * t) * (0.6 + 0.4 * std::sin(t)));
      raw[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF);
      raw[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
    }
    tooltest::write_all(at(name), raw);
  };
  write_tone("short.raw", 20);
  write_tone("long.raw", 600);
  int status = -1;
  const long encodeShort = peak_kib({"encode", "-q", at("short.raw").string(), at("short.qkd").string()}, &status);
  ASSERT_EQ(status, 0);
  const long encodeLong = peak_kib({"encode", "-q", at("long.raw").string(), at("long.qkd").string()}, &status);
  ASSERT_EQ(status, 0);
  // Decoding five times slower to 48 kHz: 50 minutes of output, 288 MB (at
  // 8000 Hz, 48 MB, without libsoxr).
  std::vector<std::string> decode = {"decode", "-q", "-t", "raw", "--warp", "5"};
#if defined(QKD_HAVE_SNDFILE)
  decode.insert(decode.end(), {"--rate", "48000"});
#endif
  std::vector<std::string> args = decode;
  args.insert(args.end(), {at("short.qkd").string(), "/dev/null"});
  const long decodeShort = peak_kib(args, &status);
  ASSERT_EQ(status, 0);
  args = decode;
  args.insert(args.end(), {at("long.qkd").string(), "/dev/null"});
  const long decodeLong = peak_kib(args, &status);
  ASSERT_EQ(status, 0);
  RecordProperty("encode_peak_kib_20s", std::to_string(encodeShort));
  RecordProperty("encode_peak_kib_600s", std::to_string(encodeLong));
  RecordProperty("decode_peak_kib_20s", std::to_string(decodeShort));
  RecordProperty("decode_peak_kib_600s", std::to_string(decodeLong));
  // Thirty times the input; the whole of it held would be 9.6 MB more for the
  // encode's input alone.
  EXPECT_LT(encodeLong - encodeShort, 2048) << encodeShort << " KiB vs " << encodeLong << " KiB";
  EXPECT_LT(decodeLong - decodeShort, 2048) << decodeShort << " KiB vs " << decodeLong << " KiB";
}

// A 16-bit mono WAV file of n samples at `rate`, a slow wave.
void write_low_rate_wav(const fs::path &path, int rate, std::size_t n) {
  std::vector<uint8_t> bytes;
  const auto put = [&](uint32_t v, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const auto dataBytes = static_cast<uint32_t>(2 * n);
  bytes.insert(bytes.end(), {'R', 'I', 'F', 'F'});
  put(36 + dataBytes, 4);
  bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // one channel
  put(static_cast<uint32_t>(rate), 4);
  put(static_cast<uint32_t>(2 * rate), 4);
  put(2, 2);
  put(16, 2);
  bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
  put(dataBytes, 4);
  for (std::size_t i = 0; i < n; ++i) put(static_cast<uint16_t>(static_cast<int16_t>(8000.0 * std::sin(0.3 * i))), 2);
  tooltest::write_all(path, bytes);
}

// Each input sample at 2 Hz is 4000 at 8000 Hz: what resampling makes of one
// block must be out before the next goes in.
TEST_F(QkdProcess, PeakMemoryDoesNotGrowWithTheLengthAtAVeryLowInputRate) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's own memory would be measured";
#if !defined(QKD_HAVE_SNDFILE)
  GTEST_SKIP() << "this qkd reads no WAV files";
#endif
  // 10 and 50 minutes at 8000 Hz.
  write_low_rate_wav(at("short.wav"), 2, 1200);
  write_low_rate_wav(at("long.wav"), 2, 6000);
  int status = -1;
  const long shortPeak = peak_kib({"encode", "-q", at("short.wav").string(), at("short.qkd").string()}, &status);
  ASSERT_EQ(status, 0);
  const long longPeak = peak_kib({"encode", "-q", at("long.wav").string(), at("long.qkd").string()}, &status);
  ASSERT_EQ(status, 0);
  RecordProperty("encode_2hz_peak_kib_600s", std::to_string(shortPeak));
  RecordProperty("encode_2hz_peak_kib_3000s", std::to_string(longPeak));
  EXPECT_LT(longPeak - shortPeak, 2048) << shortPeak << " KiB vs " << longPeak << " KiB";
}

}  // namespace

#endif
