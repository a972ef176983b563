// libsndfile reads and writes the files, libsoxr resamples, both a block at a
// time. Built without them (QKD_HAVE_SNDFILE undefined: the Windows cross
// build), the tool takes raw PCM only, through the same code as the full
// build, so the bytes are the same.
#include "tools/qkd/audio_io.h"

#if defined(QKD_HAVE_SNDFILE)
#include <sndfile.h>

#include "tools/qkd/resampler.h"
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/frame_geometry.h"

namespace qkdtool {

namespace {

// Moves audio between files and the codec's 8000 Hz mono 16-bit samples, a block at a time in both
// directions. Input is pulled: AudioSource::read empties pending_ and calls refill for more, which
// comes from raw bytes or through libsndfile, a downmix and the resampler. Output is pushed:
// AudioSink::write passes samples to put, directly or through the resampler, and put hands them to
// a ByteSink as raw bytes or through libsndfile. Each class keeps its error in error_ and stops
// working once it is set. open must come first, and an output is complete only after finish.
constexpr const char *kRawOnly = "this qkd was built without libsndfile";
constexpr std::size_t kBlockFrames = 4096;

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 127 can be, hence the
  // cast to unsigned char.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only the end of s is lowered, so suffix must be given in lower case: "TAKE.WAV" matches ".wav"
// but would not match ".WAV".
bool ends_with(const std::string &s, const char *suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && lower(s.substr(s.size() - n)) == suffix;
}

#if defined(QKD_HAVE_SNDFILE)

// libsndfile packs container and sample encoding into one format word; each is masked out and
// looked up by itself. A failed lookup leaves its part out, so the text may be one name or empty.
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

// libsndfile over an InputFile: a file, or standard input read as it comes.
sf_count_t in_length(void *user) {
  const int64_t n = static_cast<InputFile *>(user)->size();
  // A stream's length is unknown: as long as it turns out to be.
  return n >= 0 ? n : std::numeric_limits<sf_count_t>::max() / 4;
}
sf_count_t in_seek(sf_count_t offset, int whence, void *user) {
  return static_cast<InputFile *>(user)->seek(offset, whence);
}
sf_count_t in_read(void *dest, sf_count_t count, void *user) {
  // A negative count would turn into a huge size in the cast below.
  if (count <= 0) return 0;
  return static_cast<sf_count_t>(static_cast<InputFile *>(user)->read(dest, static_cast<std::size_t>(count)));
}
// Fills the write slot of SF_VIRTUAL_IO; the input is opened with SFM_READ only.
sf_count_t in_write(const void *, sf_count_t, void *) { return 0; }
sf_count_t in_tell(void *user) { return static_cast<InputFile *>(user)->tell(); }

// libsndfile over a ByteSink.
sf_count_t out_length(void *user) { return static_cast<ByteSink *>(user)->length(); }
sf_count_t out_seek(sf_count_t offset, int whence, void *user) {
  return static_cast<ByteSink *>(user)->seek(offset, whence);
}
sf_count_t out_read(void *, sf_count_t, void *) { return 0; }
sf_count_t out_write(const void *src, sf_count_t count, void *user) {
  if (count <= 0) return 0;
  // ByteSink reports success as an empty string and libsndfile expects a count, so a failure
  // becomes 0 items written. The reason is lost on this path, and put and finish fetch it again
  // from ByteSink::failure.
  return static_cast<ByteSink *>(user)->write(src, static_cast<std::size_t>(count)).empty() ? count : 0;
}
sf_count_t out_tell(void *user) { return static_cast<ByteSink *>(user)->tell(); }

#endif  // QKD_HAVE_SNDFILE

}  // namespace

// Leaves *out as it was when the text is not known.
bool parse_audio_type(const std::string &text, AudioType *out) {
  const std::string t = lower(text);
  if (t == "wav")
    *out = AudioType::Wav;
  else if (t == "raw")
    *out = AudioType::Raw;
  else if (t == "auto")
    *out = AudioType::Auto;
  else
    return false;
  return true;
}

AudioType audio_type_of(const std::string &path) {
  if (ends_with(path, ".raw")) return AudioType::Raw;
  if (ends_with(path, ".wav")) return AudioType::Wav;
  return AudioType::Auto;
}

// Without libsndfile, Auto is refused along with Wav, so a caller has to turn a .raw name into Raw
// with audio_type_of before asking.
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

// ---- input

struct AudioSource::Decoder {
#if defined(QKD_HAVE_SNDFILE)
  SNDFILE *file = nullptr;
  SF_INFO info{};
  std::unique_ptr<Resampler> resampler;
  std::vector<float> block;
  std::vector<float> mono;
  // decoder_ is declared after input_ in AudioSource and so is destroyed before it: sf_close can
  // still call back into the InputFile. Swapping the two members would break that.
  ~Decoder() {
    if (file != nullptr) sf_close(file);
  }
#endif
};

AudioSource::AudioSource() = default;
AudioSource::~AudioSource() = default;

std::string AudioSource::open(const std::string &path, AudioType type) {
  if (std::string e = input_.open(path); !e.empty()) return error_ = e;
  const std::string head = input_.head(12);
  if (!input_.error().empty()) return error_ = input_.error();
  if (head.empty()) return error_ = path == "-" ? "empty input: no samples" : "empty file: no samples";
  const std::string container = container_of(head);
  // A name decides only when the type is Auto; standard input has no name, so raw PCM from there
  // needs the explicit type.
  const bool rawByName = type == AudioType::Auto && path != "-" && audio_type_of(path) == AudioType::Raw;
  if (type == AudioType::Raw || rawByName) {
    // Samples read from a file with a header would turn the header, and possibly compressed data,
    // into noise, so a recognised container is refused here.
    if (!container.empty()) {
      return error_ = "this looks like " + container +
                      ", not raw PCM: " + (rawByName ? "name it for what it is" : "leave out --type raw");
    }
    raw_ = true;
    sourceRate = qkd::kSampleRate;
    sourceChannels = 1;
    format = "raw PCM, 8000 Hz 16-bit mono";
    // Two bytes make a sample and an odd last byte makes none: 5 bytes give 2.
    if (input_.size() >= 0) expected = input_.size() / 2;
    return "";
  }
  // With an explicit Wav type this check is passed over, and libsndfile judges the file itself.
  if (type == AudioType::Auto && container.empty()) {
    // No format is guessed from what a decoder happens to accept.
    return error_ = path == "-" ? "standard input starts with no audio file header; for raw PCM (8000 Hz "
                                  "16-bit mono) give -t raw"
                                : "no audio file header (WAV, FLAC, Ogg, AIFF, ...); for raw PCM (8000 Hz "
                                  "16-bit mono) name it .raw or give -t raw";
  }
  // libsndfile's MPEG decoder prints its complaints to standard error, where the
  // tool's own messages go: MP3 is not handed to it.
  const bool mpeg = container == "an MP3 file" || (head.size() >= 2 && static_cast<uint8_t>(head[0]) == 0xFF &&
                                                   (static_cast<uint8_t>(head[1]) & 0xE0) == 0xE0);
  // Eleven set bits at the start are the sync word of an MPEG audio frame, so FF FB matches (FB &
  // E0 = E0). This catches a stream without a tag, which container_of may not have named.
  if (mpeg) return error_ = "MP3 is not read: convert it to WAV or FLAC first";
#if !defined(QKD_HAVE_SNDFILE)
  return error_ = std::string(kRawOnly) + ": use .raw (8000 Hz 16-bit mono PCM) or --type raw";
#else
  decoder_ = std::make_unique<Decoder>();
  Decoder &d = *decoder_;
  SF_VIRTUAL_IO io{in_length, in_seek, in_read, in_write, in_tell};
  // The callbacks receive &input_ for as long as the file is open, so the AudioSource must stay
  // where it is; its copy operations are deleted.
  d.file = sf_open_virtual(&io, SFM_READ, &d.info, &input_);
  if (d.file == nullptr) return error_ = std::string("unsupported or damaged audio file: ") + sf_strerror(nullptr);
  if (d.info.channels < 1 || d.info.samplerate < 1) return error_ = "the file declares no channels or no sample rate";
  sourceRate = d.info.samplerate;
  sourceChannels = d.info.channels;
  format = describe(d.info);
  // The limit keeps the multiplication below from overflowing. It also leaves expected at -1 for
  // an enormous frame count, such as one derived from the made-up length of a stream. For a normal
  // file, 96000 frames at 48000 Hz give 16000.
  if (d.info.frames > 0 && d.info.frames < std::numeric_limits<sf_count_t>::max() / (2 * qkd::kSampleRate)) {
    expected = static_cast<int64_t>(d.info.frames * qkd::kSampleRate / d.info.samplerate);
  }
  d.resampler = std::make_unique<Resampler>(d.info.samplerate, qkd::kSampleRate);
  if (!d.resampler->error().empty()) {
    return error_ = "cannot resample from " + std::to_string(d.info.samplerate) + " Hz: " + d.resampler->error();
  }
  d.block.resize(kBlockFrames * static_cast<std::size_t>(d.info.channels));
  d.mono.resize(kBlockFrames);
  return "";
#endif
}

// Puts the next samples into pending_; false at the end or on an error.
bool AudioSource::refill() {
  pending_.clear();
  taken_ = 0;
  if (ended_ || !error_.empty()) return false;
  if (raw_) {
    // One byte more than a block, for the odd byte carried over.
    uint8_t bytes[2 * kBlockFrames + 1];
    std::size_t have = 0;
    // Between blocks droppedBytes holds the carried byte in its upper bits and a 1 in the lowest,
    // so that a carried zero byte still counts as present. Whoever reads the field as a count must
    // wait for the end of the input.
    if (droppedBytes != 0) {  // the odd byte of the block before
      bytes[0] = static_cast<uint8_t>(droppedBytes >> 8);
      have = 1;
      droppedBytes = 0;
    }
    const std::size_t got = input_.read(bytes + have, 2 * kBlockFrames);
    if (!input_.error().empty()) {
      error_ = input_.error();
      return false;
    }
    have += got;
    // Only a read of nothing ends the input; a short read, as from a pipe, does not.
    if (got == 0) ended_ = true;
    pending_.resize(have / 2);
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      // Low byte first, whatever the host's order: 34 12 becomes 0x1234.
      pending_[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
    if (have % 2 != 0) droppedBytes = 1 | (static_cast<long>(bytes[have - 1]) << 8);
    // At the end the byte's value is cleared and the flag stays, which makes the field a count of
    // 0 or 1. For 5 bytes, the first call gives 2 samples and carries the fifth byte; the next
    // reads nothing and leaves 1.
    if (ended_) droppedBytes &= 1;
    sourceFrames += static_cast<int64_t>(pending_.size());
    return !pending_.empty();
  }
#if defined(QKD_HAVE_SNDFILE)
  Decoder &d = *decoder_;
  // Called by the resampler with each piece of output; to_int16 adds to clipped for samples out of
  // range.
  const auto emit = [&](const float *x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) pending_.push_back(to_int16(x[i], &clipped));
    return true;
  };
  const auto channels = static_cast<std::size_t>(d.info.channels);
  // Input frames a block's worth of output comes from: a low rate makes many times more.
  const auto frames = static_cast<sf_count_t>(
      std::clamp<int64_t>(static_cast<int64_t>(kBlockFrames) * d.info.samplerate / qkd::kSampleRate, 1, kBlockFrames));
  // The resampler may hold back its output for a while, so blocks are read until something comes
  // out or the input ends.
  while (pending_.empty() && !ended_) {
    const sf_count_t got = sf_readf_float(d.file, d.block.data(), frames);
    if (got <= 0) {
      // libsndfile returns 0 both at the end and on an error, so both its own state and that of
      // the InputFile are checked before the end is believed.
      if (sf_error(d.file) != SF_ERR_NO_ERROR) {
        error_ = std::string("cannot read: ") + sf_strerror(d.file);
        return false;
      }
      if (!input_.error().empty()) {
        error_ = input_.error();
        return false;
      }
      ended_ = true;
      // A push of no samples tells the resampler that the input is over, and its tail comes out
      // through emit.
      d.resampler->push(nullptr, 0, emit);
      break;
    }
    sourceFrames += got;
    for (sf_count_t i = 0; i < got; ++i) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += d.block[static_cast<std::size_t>(i) * channels + c];
      // The mean of the channels, not the sum, keeps full scale within range: 0.8 and 0.6 give 0.7
      // rather than 1.4.
      d.mono[static_cast<std::size_t>(i)] = channels == 1 ? sum : sum / static_cast<float>(channels);
    }
    d.resampler->push(d.mono.data(), static_cast<std::size_t>(got), emit);
  }
  if (!d.resampler->error().empty()) {
    error_ = "resampling failed: " + d.resampler->error();
    return false;
  }
  if (ended_ && sourceFrames == 0) {
    error_ = "no samples in the file";
    return false;
  }
  produced_ += static_cast<int64_t>(pending_.size());
  if (ended_ && produced_ == 0) {
    // A handful of samples at a very high rate: nothing at 8000 Hz.
    char text[160];
    std::snprintf(text, sizeof text, "%lld samples at %d Hz last %.3g s: not one sample at %d Hz to encode",
                  static_cast<long long>(sourceFrames), d.info.samplerate,
                  static_cast<double>(sourceFrames) / d.info.samplerate, qkd::kSampleRate);
    error_ = text;
    return false;
  }
  return !pending_.empty();
#else
  return false;
#endif
}

// Joins blocks until n samples are copied, so callers never see the block size. After a failed
// open, refill sees error_ and this returns 0.
std::size_t AudioSource::read(int16_t *out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (taken_ == pending_.size() && !refill()) break;
    const std::size_t take = std::min(n - done, pending_.size() - taken_);
    std::memcpy(out + done, pending_.data() + taken_, take * sizeof(int16_t));
    taken_ += take;
    done += take;
  }
  samples += static_cast<int64_t>(done);
  return done;
}

// ---- output

struct AudioSink::Encoder {
#if defined(QKD_HAVE_SNDFILE)
  SNDFILE *file = nullptr;
  std::unique_ptr<Resampler> resampler;
  std::vector<int16_t> block;
  std::vector<float> in;
  // Closes a file that finish did not reach, for instance after an error. sf_close may write to
  // the ByteSink, so the ByteSink must outlive the AudioSink.
  ~Encoder() {
    if (file != nullptr) sf_close(file);
  }
#endif
};

AudioSink::AudioSink() = default;
AudioSink::~AudioSink() = default;

std::string AudioSink::open(ByteSink *out, AudioType type, int rate, int64_t maxSamples) {
  out_ = out;
  // No file name reaches this method, so Auto is not resolved here and is written as raw PCM.
  type_ = type == AudioType::Wav ? AudioType::Wav : AudioType::Raw;
  rate_ = rate;
#if !defined(QKD_HAVE_SNDFILE)
  (void)maxSamples;
  if (type_ == AudioType::Wav) return error_ = std::string(kRawOnly) + ": use .raw or --type raw";
  if (rate != qkd::kSampleRate) {
    return error_ = std::string(kRawOnly) + " and libsoxr: it cannot resample to " + std::to_string(rate) + " Hz";
  }
  return "";
#else
  encoder_ = std::make_unique<Encoder>();
  Encoder &e = *encoder_;
  e.resampler = std::make_unique<Resampler>(qkd::kSampleRate, rate);
  if (!e.resampler->error().empty()) {
    return error_ = "cannot resample to " + std::to_string(rate) + " Hz: " + e.resampler->error();
  }
  if (type_ == AudioType::Raw) return "";
  // The largest data size: the samples at the output rate, with room for the resampler's tail.
  const double bound =
      maxSamples < 0 ? -1.0 : (static_cast<double>(maxSamples) * rate / qkd::kSampleRate + 4096.0) * 2.0;
  // Two bytes a sample: 480000 samples brought to 48000 Hz give (2880000 + 4096) * 2 = 5768192
  // bytes, which fits a plain WAV. An unknown length gives -1 and takes RF64.
  rf64_ = bound < 0 || bound > static_cast<double>(kWavDataLimit);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = (rf64_ ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
  SF_VIRTUAL_IO io{out_length, out_seek, out_read, out_write, out_tell};
  e.file = sf_open_virtual(&io, SFM_WRITE, &info, out_);
  if (e.file == nullptr) return error_ = std::string("cannot make a WAV file: ") + sf_strerror(nullptr);
  // Has to be set before the first samples are written, as libsndfile ignores it afterwards.
  if (rf64_) sf_command(e.file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  return "";
#endif
}

// Takes samples already at the output rate; both write and finish end here. written counts them
// before the attempt, so it includes a block that failed.
std::string AudioSink::put(const int16_t *pcm, std::size_t n) {
  written += static_cast<int64_t>(n);
  if (type_ == AudioType::Raw) {
    bytes_.resize(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<uint16_t>(pcm[i]);
      bytes_[2 * i] = static_cast<uint8_t>(v & 0xFF);
      bytes_[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return error_ = out_->write(bytes_.data(), bytes_.size());
  }
#if defined(QKD_HAVE_SNDFILE)
  if (sf_writef_short(encoder_->file, pcm, static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n)) {
    // The ByteSink's reason, such as a failed write, says more than libsndfile's report of a short
    // count, so it comes first.
    const std::string why = out_->failure();
    return error_ = why.empty() ? "cannot write the WAV file: " + std::string(sf_strerror(encoder_->file)) : why;
  }
#endif
  return "";
}

std::string AudioSink::write(const int16_t *pcm, std::size_t n) {
  if (!error_.empty()) return error_;
  received += static_cast<int64_t>(n);
  for (std::size_t i = 0; i < n; ++i) at_limit += pcm[i] >= 32000 || pcm[i] <= -32000;
  // At the codec's own rate the resampler is bypassed, and the samples are stored bit for bit.
  if (rate_ == qkd::kSampleRate) return put(pcm, n);
#if defined(QKD_HAVE_SNDFILE)
  Encoder &e = *encoder_;
  std::vector<float> &f = e.in;
  f.resize(n);
  // Maps the 16-bit range to -1.0 up to just below 1.0: 16384 becomes 0.5.
  for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<float>(pcm[i]) / 32768.0f;
  const auto emit = [&](const float *x, std::size_t m) {
    e.block.resize(m);
    for (std::size_t i = 0; i < m; ++i) e.block[i] = to_int16(x[i], &clipped);
    // False after a failed put is the signal to the resampler that its output is no longer wanted.
    return put(e.block.data(), m).empty();
  };
  e.resampler->push(f.data(), n, emit);
  // An error already set by put is kept, as it is the cause.
  if (error_.empty() && !e.resampler->error().empty()) error_ = "resampling failed: " + e.resampler->error();
#endif
  return error_;
}

std::string AudioSink::finish() {
  if (!error_.empty()) return error_;
#if defined(QKD_HAVE_SNDFILE)
  Encoder &e = *encoder_;
  if (rate_ != qkd::kSampleRate) {
    const auto emit = [&](const float *x, std::size_t m) {
      e.block.resize(m);
      for (std::size_t i = 0; i < m; ++i) e.block[i] = to_int16(x[i], &clipped);
      return put(e.block.data(), m).empty();
    };
    // The tail must be written before the file is closed below, or the end of the audio would be
    // missing.
    e.resampler->push(nullptr, 0, emit);
    if (error_.empty() && !e.resampler->error().empty()) error_ = "resampling failed: " + e.resampler->error();
    if (!error_.empty()) return error_;
  }
  if (e.file != nullptr) {
    // Closing writes the header's sizes.
    const int status = sf_close(e.file);
    // Cleared at once so that the destructor of Encoder does not close the file a second time.
    e.file = nullptr;
    if (status != 0 && error_.empty()) {
      const std::string why = out_->failure();
      error_ = why.empty() ? std::string("cannot complete the WAV file: ") + sf_error_number(status) : why;
    }
  }
#endif
  return error_;
}

}  // namespace qkdtool
