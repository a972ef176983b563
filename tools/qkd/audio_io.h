// Audio in and out of the tool, in blocks: any file libsndfile reads, brought
// to the codec's 8000 Hz 16-bit mono; WAV (RF64 when it may not fit) or raw PCM
// written at any rate. Memory stays the same whatever the length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/qkd/input_file.h"

namespace qkdtool {

// How a file's audio is stored. Auto: raw PCM for a .raw name; otherwise, for an
// input, what its header says, and for an output, its name.
enum class AudioType { Auto, Raw, Wav };

// False when the tool was built without libsndfile and libsoxr: raw PCM at 8000 Hz only.
bool audio_files_supported();
// The help's note on such a build.
inline constexpr const char *kRawOnlyNote =
    "This qkd was built without libsndfile and libsoxr: it reads and writes raw PCM (.raw) at 8000 Hz only.\n";
// "" when files of this type can be read and written, else the reason.
std::string check_audio_type(AudioType type);

// "wav", "raw" or "auto" (any other text gives false).
bool parse_audio_type(const std::string &text, AudioType *out);
// Raw for .raw, Wav for .wav (letter case ignored), Auto otherwise.
AudioType audio_type_of(const std::string &path);

// The input of an encode: 8000 Hz mono 16-bit samples, read in blocks.
class AudioSource {
 public:
  AudioSource();
  ~AudioSource();
  AudioSource(const AudioSource &) = delete;
  AudioSource &operator=(const AudioSource &) = delete;

  // Opens the input ("-" is standard input). With Auto, a .raw name is raw PCM and
  // anything else must start with a container header; raw PCM that starts with one
  // is refused. Returns "" or the reason (the caller names the file).
  std::string open(const std::string &path, AudioType type);
  // Up to n samples; fewer only at the end or on an error (error() says which).
  std::size_t read(int16_t *out, std::size_t n);
  const std::string &error() const { return error_; }

  int64_t clipped = 0;    // 8000 Hz samples beyond the 16-bit range, clipped
  int64_t samples = 0;    // 8000 Hz samples read so far
  int64_t expected = -1;  // 8000 Hz samples the input holds, -1 when unknown
  int sourceRate = 0;
  int sourceChannels = 0;
  int64_t sourceFrames = 0;  // frames of the file read so far
  std::string format;        // e.g. "WAV, 24-bit PCM"
  long droppedBytes = 0;     // raw input: an odd last byte

 private:
  struct Decoder;
  bool refill();

  InputFile input_;
  std::unique_ptr<Decoder> decoder_;  // libsndfile and libsoxr; null for raw PCM
  bool raw_ = false;
  bool ended_ = false;
  std::vector<int16_t> pending_;
  std::size_t taken_ = 0;
  int64_t produced_ = 0;  // samples at 8000 Hz made so far
  std::string error_;
};

// Where written bytes go; OutputFile is one.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::string write(const void *data, std::size_t size) = 0;
  virtual int64_t seek(int64_t offset, int whence) = 0;
  virtual int64_t tell() const = 0;
  virtual int64_t length() const = 0;
  // Why the last write failed ("" when none did).
  virtual std::string failure() const = 0;
};

// A plain WAV file holds at most this many bytes of samples; more need RF64.
inline constexpr uint64_t kWavDataLimit = 0xFFFFFFFFull - 1024;

// The output of a decode: 8000 Hz samples, resampled to the output's rate and
// written as raw PCM or WAV.
class AudioSink {
 public:
  AudioSink();
  ~AudioSink();
  AudioSink(const AudioSink &) = delete;
  AudioSink &operator=(const AudioSink &) = delete;

  // maxSamples: at most this many 8000 Hz samples will come (-1: unknown). A WAV
  // output that could pass the plain WAV limit is written as RF64, which stays a
  // plain-looking WAV when it fits. Returns "" or the reason.
  std::string open(ByteSink *out, AudioType type, int rate, int64_t maxSamples);
  std::string write(const int16_t *pcm, std::size_t n);
  // Flushes the resampler and completes the header. Returns "" or the reason.
  std::string finish();

  bool rf64() const { return rf64_; }
  int64_t clipped = 0;   // output samples clipped by resampling
  int64_t written = 0;   // output samples
  int64_t at_limit = 0;  // 8000 Hz samples at or beyond +-32000
  int64_t received = 0;  // 8000 Hz samples

 private:
  struct Encoder;
  std::string put(const int16_t *pcm, std::size_t n);

  ByteSink *out_ = nullptr;
  std::unique_ptr<Encoder> encoder_;  // libsndfile and libsoxr
  AudioType type_ = AudioType::Raw;
  int rate_ = 8000;
  bool rf64_ = false;
  std::vector<uint8_t> bytes_;
  std::string error_;
};

}  // namespace qkdtool
