// What a stream's first bytes say it is when they start an audio container
// ("a WAV file", "an Ogg file", ...): such bytes are not .qkd frames, whoever
// is handed them (the tool, the GStreamer parser).
#pragma once

#include <cstddef>
#include <cstring>

namespace qkd {

// Bytes looked at: every magic below ends by then.
inline constexpr std::size_t kContainerHeadBytes = 12;

// The container's name with its article, or nullptr when none this code knows.
inline const char *container_of(const unsigned char *head, std::size_t size) {
  const auto starts = [&](const char *magic, std::size_t at = 0) {
    const std::size_t n = std::strlen(magic);
    return size >= at + n && std::memcmp(head + at, magic, n) == 0;
  };
  if (starts("RIFF")) return starts("WAVE", 8) ? "a WAV file" : "a RIFF file";
  if (starts("RF64") || starts("BW64")) return "an RF64 (large WAV) file";
  if (starts("riff")) return "a Wave64 file";
  if (starts("FORM")) return starts("AIFF", 8) || starts("AIFC", 8) ? "an AIFF file" : "an IFF file";
  if (starts("fLaC")) return "a FLAC file";
  if (starts("OggS")) return "an Ogg file";
  if (starts("ID3")) return "an MP3 file";
  if (starts(".snd")) return "an AU file";
  if (starts("caff")) return "a CAF file";
  if (starts("NIST_1A")) return "a NIST SPHERE file";
  return nullptr;
}

}  // namespace qkd
