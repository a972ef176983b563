// Audio in and out of the tool: any file libsndfile reads, brought to the
// codec's 8000 Hz 16-bit mono; WAV or raw PCM written at any rate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qkdtool {

// How a file's audio is stored. Auto: raw PCM for a .raw name, else what libsndfile
// finds in the file's header.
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

struct InputAudio {
  std::vector<int16_t> pcm;  // 8000 Hz mono
  long clipped = 0;          // samples beyond the 16-bit range, clipped
  int sourceRate = 0;
  int sourceChannels = 0;
  long sourceFrames = 0;
  std::string format;  // e.g. "WAV, 24-bit PCM"
  long droppedBytes = 0;  // raw input: an odd last byte
};

// Reads the whole input ("-" is standard input). Returns "" or the reason it failed
// (the caller names the file).
std::string read_audio(const std::string &path, AudioType type, InputAudio *out);

// Resamples 16-bit mono with the high-quality resampler; clipping is counted.
std::string resample(const std::vector<int16_t> &in, int fromRate, int toRate, std::vector<int16_t> *out,
                     long *clipped);

// A 16-bit mono WAV file, or raw little-endian samples, as bytes.
std::string wav_bytes(const std::vector<int16_t> &pcm, int rate, std::vector<uint8_t> *out);
std::vector<uint8_t> raw_bytes(const std::vector<int16_t> &pcm);

// The whole of a file ("-" is standard input).
std::string read_file(const std::string &path, std::vector<uint8_t> *out);

}  // namespace qkdtool
