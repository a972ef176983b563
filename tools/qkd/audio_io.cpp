// libsndfile reads and writes the files, libsoxr resamples. Built without them
// (QKD_HAVE_SNDFILE undefined: the Windows cross build), the tool takes raw PCM
// only, through the same code as the full build, so the bytes are the same.
#include "tools/qkd/audio_io.h"

#if defined(QKD_HAVE_SNDFILE)
#include <sndfile.h>
#include <soxr.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/frame_geometry.h"
#include "tools/qkd/platform.h"

namespace qkdtool {

namespace {

constexpr const char *kRawOnly = "this qkd was built without libsndfile";

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(const std::string &s, const char *suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && lower(s.substr(s.size() - n)) == suffix;
}

#if defined(QKD_HAVE_SNDFILE)

constexpr sf_count_t kBlockFrames = 4096;

// A float sample (full scale 1.0) as a 16-bit sample, counting what does not fit.
int16_t to_int16(float x, long *clipped) {
  const double v = std::nearbyint(static_cast<double>(x) * 32768.0);
  if (v > 32767.0) {
    ++*clipped;
    return 32767;
  }
  if (v < -32768.0) {
    ++*clipped;
    return -32768;
  }
  if (std::isnan(v)) {
    ++*clipped;
    return 0;
  }
  return static_cast<int16_t>(v);
}

// libsndfile over bytes in memory: standard input, and WAV files written by the tool.
struct MemoryFile {
  std::vector<uint8_t> *bytes;
  sf_count_t position = 0;
};

sf_count_t mem_length(void *user) { return static_cast<sf_count_t>(static_cast<MemoryFile *>(user)->bytes->size()); }

sf_count_t mem_seek(sf_count_t offset, int whence, void *user) {
  auto *m = static_cast<MemoryFile *>(user);
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = m->position;
  if (whence == SEEK_END) base = static_cast<sf_count_t>(m->bytes->size());
  const sf_count_t to = base + offset;
  if (to < 0) return -1;
  m->position = to;
  return to;
}

sf_count_t mem_read(void *dest, sf_count_t count, void *user) {
  auto *m = static_cast<MemoryFile *>(user);
  const auto size = static_cast<sf_count_t>(m->bytes->size());
  if (m->position >= size || count <= 0) return 0;
  const sf_count_t n = std::min(count, size - m->position);
  std::memcpy(dest, m->bytes->data() + m->position, static_cast<std::size_t>(n));
  m->position += n;
  return n;
}

sf_count_t mem_write(const void *src, sf_count_t count, void *user) {
  auto *m = static_cast<MemoryFile *>(user);
  const auto end = static_cast<std::size_t>(m->position + count);
  if (m->bytes->size() < end) m->bytes->resize(end);
  std::memcpy(m->bytes->data() + m->position, src, static_cast<std::size_t>(count));
  m->position += count;
  return count;
}

sf_count_t mem_tell(void *user) { return static_cast<MemoryFile *>(user)->position; }

SF_VIRTUAL_IO memory_io() { return SF_VIRTUAL_IO{mem_length, mem_seek, mem_read, mem_write, mem_tell}; }

struct SndfileCloser {
  void operator()(SNDFILE *f) const { sf_close(f); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

std::string describe(const SF_INFO &info) {
  SF_FORMAT_INFO major{};
  major.format = info.format & SF_FORMAT_TYPEMASK;
  SF_FORMAT_INFO sub{};
  sub.format = info.format & SF_FORMAT_SUBMASK;
  std::string text;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name != nullptr) text = major.name;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name != nullptr) {
    text += (text.empty() ? "" : ", ") + std::string(sub.name);
  }
  return text;
}

// Streams mono float samples through libsoxr from one rate to another.
class Resampler {
 public:
  Resampler(int from, int to) : from_(from), to_(to) {
    if (from == to) return;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(from, to, 1, &error, &io, &quality, nullptr);
    if (error != nullptr) error_ = error;
  }
  ~Resampler() {
    if (soxr_ != nullptr) soxr_delete(soxr_);
  }
  const std::string &error() const { return error_; }

  // Feeds samples (none: the end) and appends what comes out.
  void push(const float *in, std::size_t n, std::vector<float> *out) {
    if (from_ == to_) {
      out->insert(out->end(), in, in + n);
      return;
    }
    const bool flush = in == nullptr;
    std::size_t used = 0;
    do {
      const std::size_t room = static_cast<std::size_t>(static_cast<double>(n - used) * to_ / from_) + 1024;
      const std::size_t at = out->size();
      out->resize(at + room);
      std::size_t consumed = 0;
      std::size_t produced = 0;
      const soxr_error_t e =
          soxr_process(soxr_, flush ? nullptr : in + used, n - used, &consumed, out->data() + at, room, &produced);
      out->resize(at + produced);
      if (e != nullptr) {
        error_ = e;
        return;
      }
      used += consumed;
      if (flush && produced == 0) return;
      if (!flush && consumed == 0 && produced == 0) return;
    } while (flush || used < n);
  }

 private:
  int from_;
  int to_;
  soxr_t soxr_ = nullptr;
  std::string error_;
};

#endif  // QKD_HAVE_SNDFILE

std::string read_raw(const std::string &path, InputAudio *out) {
  std::vector<uint8_t> bytes;
  if (std::string e = read_file(path, &bytes); !e.empty()) return e;
  out->droppedBytes = static_cast<long>(bytes.size() % 2);
  out->pcm.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < out->pcm.size(); ++i) {
    out->pcm[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  out->sourceRate = qkd::kSampleRate;
  out->sourceChannels = 1;
  out->sourceFrames = static_cast<long>(out->pcm.size());
  out->format = "raw PCM, 8000 Hz 16-bit mono";
  return "";
}

}  // namespace

bool parse_audio_type(const std::string &text, AudioType *out) {
  const std::string t = lower(text);
  if (t == "wav") *out = AudioType::Wav;
  else if (t == "raw") *out = AudioType::Raw;
  else if (t == "auto") *out = AudioType::Auto;
  else return false;
  return true;
}

AudioType audio_type_of(const std::string &path) {
  if (ends_with(path, ".raw")) return AudioType::Raw;
  if (ends_with(path, ".wav")) return AudioType::Wav;
  return AudioType::Auto;
}

std::string read_file(const std::string &path, std::vector<uint8_t> *out) {
  out->clear();
  std::error_code ec;
  if (path != "-" && std::filesystem::is_directory(path, ec)) return "cannot read: it is a directory";
  if (path == "-") set_binary_mode(stdin);
  std::FILE *f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::string("cannot open: ") + std::strerror(errno);
  uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  const bool failed = std::ferror(f) != 0;
  const int error = errno;
  if (f != stdin) std::fclose(f);
  if (failed) return std::string("cannot read: ") + std::strerror(error);
  return "";
}

std::string read_audio(const std::string &path, AudioType type, InputAudio *out) {
  *out = InputAudio{};
  if (type == AudioType::Raw || (type == AudioType::Auto && path != "-" && audio_type_of(path) == AudioType::Raw)) {
    return read_raw(path, out);
  }
#if !defined(QKD_HAVE_SNDFILE)
  if (path == "-") return std::string(kRawOnly) + ": give --type raw for raw PCM on standard input";
  return check_audio_type(type);
#else
  SF_INFO info{};
  Sndfile file;
  std::vector<uint8_t> stdinBytes;
  MemoryFile memory{&stdinBytes};
  SF_VIRTUAL_IO io = memory_io();
  if (path == "-") {
    if (std::string e = read_file(path, &stdinBytes); !e.empty()) return e;
    if (stdinBytes.empty()) return "empty input: no samples";
    file.reset(sf_open_virtual(&io, SFM_READ, &info, &memory));
  } else {
    // The system's reason for a missing or unreadable file, before libsndfile's.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return "cannot read: it is a directory";
    std::FILE *probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) return std::string("cannot open: ") + std::strerror(errno);
    const bool empty = std::fgetc(probe) == EOF;
    std::fclose(probe);
    if (empty) return "empty file: no samples";
    file.reset(sf_open(path.c_str(), SFM_READ, &info));
  }
  if (!file) return std::string("unsupported or damaged audio file: ") + sf_strerror(nullptr);
  if (info.channels < 1 || info.samplerate < 1) return "the file declares no channels or no sample rate";

  out->sourceRate = info.samplerate;
  out->sourceChannels = info.channels;
  out->format = describe(info);
  Resampler resampler(info.samplerate, qkd::kSampleRate);
  if (!resampler.error().empty()) return "cannot resample from " + std::to_string(info.samplerate) + " Hz: " + resampler.error();

  const auto channels = static_cast<std::size_t>(info.channels);
  std::vector<float> block(static_cast<std::size_t>(kBlockFrames) * channels);
  std::vector<float> mono(static_cast<std::size_t>(kBlockFrames));
  std::vector<float> at8k;
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), kBlockFrames);
    if (got <= 0) break;
    out->sourceFrames += static_cast<long>(got);
    for (sf_count_t i = 0; i < got; ++i) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += block[static_cast<std::size_t>(i) * channels + c];
      mono[static_cast<std::size_t>(i)] = channels == 1 ? sum : sum / static_cast<float>(channels);
    }
    resampler.push(mono.data(), static_cast<std::size_t>(got), &at8k);
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) return std::string("cannot read: ") + sf_strerror(file.get());
  resampler.push(nullptr, 0, &at8k);
  if (!resampler.error().empty()) return "resampling failed: " + resampler.error();
  if (out->sourceFrames == 0) return "no samples in the file";

  out->pcm.resize(at8k.size());
  for (std::size_t i = 0; i < at8k.size(); ++i) out->pcm[i] = to_int16(at8k[i], &out->clipped);
  return "";
#endif
}

std::string check_audio_type(AudioType type) {
  if (type == AudioType::Raw || audio_files_supported()) return "";
  return std::string(kRawOnly) + ": use .raw (8000 Hz 16-bit mono PCM) or --type raw";
}

bool audio_files_supported() {
#if defined(QKD_HAVE_SNDFILE)
  return true;
#else
  return false;
#endif
}

std::string resample(const std::vector<int16_t> &in, int fromRate, int toRate, std::vector<int16_t> *out,
                     long *clipped) {
  *clipped = 0;
  if (fromRate == toRate) {
    *out = in;
    return "";
  }
#if !defined(QKD_HAVE_SNDFILE)
  (void)out;
  return std::string(kRawOnly) + " and libsoxr: it cannot resample to " + std::to_string(toRate) + " Hz";
#else
  Resampler r(fromRate, toRate);
  if (!r.error().empty()) return "cannot resample to " + std::to_string(toRate) + " Hz: " + r.error();
  std::vector<float> f(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) f[i] = static_cast<float>(in[i]) / 32768.0f;
  std::vector<float> g;
  r.push(f.data(), f.size(), &g);
  r.push(nullptr, 0, &g);
  if (!r.error().empty()) return "resampling failed: " + r.error();
  out->resize(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) (*out)[i] = to_int16(g[i], clipped);
  return "";
#endif
}

std::string wav_bytes(const std::vector<int16_t> &pcm, int rate, std::vector<uint8_t> *out) {
  out->clear();
#if !defined(QKD_HAVE_SNDFILE)
  (void)pcm;
  (void)rate;
  return std::string(kRawOnly) + ": use .raw or --type raw";
#else
  MemoryFile memory{out};
  SF_VIRTUAL_IO io = memory_io();
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  Sndfile file(sf_open_virtual(&io, SFM_WRITE, &info, &memory));
  if (!file) return std::string("cannot make a WAV file: ") + sf_strerror(nullptr);
  if (sf_writef_short(file.get(), pcm.data(), static_cast<sf_count_t>(pcm.size())) !=
      static_cast<sf_count_t>(pcm.size())) {
    return std::string("cannot make a WAV file: ") + sf_strerror(file.get());
  }
  file.reset();
  return "";
#endif
}

std::vector<uint8_t> raw_bytes(const std::vector<int16_t> &pcm) {
  std::vector<uint8_t> bytes(pcm.size() * 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const auto v = static_cast<uint16_t>(pcm[i]);
    bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return bytes;
}

}  // namespace qkdtool
