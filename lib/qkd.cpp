// The C API over the engine's public entry points: one engine instance per
// object, a descriptor over a frame buffer of the object's own.
#include "qkd/qkd.h"

#include <cstring>

#include "core/alloc.h"
#include "core/frame_geometry.h"
#include "engine/qkd_engine.h"
#include "lib/encoder_modes.h"
#include "lib/objects.h"

static_assert(QKD_SAMPLE_RATE == qkd::kSampleRate && QKD_FRAME_SAMPLES == qkd::kFrameSamples &&
                  QKD_FRAME_BITS == qkd::kFrameBits && QKD_FRAME_BYTES == qkd::kFrameBytes,
              "the header's frame geometry is the engine's");
static_assert(QKD_WARP_MIN == qkd::kMinWarp && QKD_WARP_MAX == qkd::kMaxWarp,
              "the header's warp range is the engine's");
// At warp 5 a frame has 5 sub-frames of 180 samples, which makes the 900 a caller may use as a
// fixed buffer size.
static_assert(QKD_MAX_DECODE_SAMPLES == QKD_FRAME_SAMPLES * qkd::frame_subframes(qkd::kMaxWarp),
              "a frame's sub-frames at the largest warp");

using namespace qkd;

namespace {

int set_error(int *error, int status) {
  if (error != nullptr) *error = status;
  return status;
}

// One frame, or comfort noise in place of a lost one (frame null).
int decode_frame(qkd_decoder *dec, const uint8_t *frame, int16_t *pcm) {
  // Zero is a valid result, since frames can be dropped below warp 1. Errors are negative, so one
  // return value carries both.
  int written = 0;
  if (engine_run_frame(dec->engine, frame, pcm, &written) != ENGINE_OK) return QKD_ERR_INTERNAL;
  return written;
}

}  // namespace

extern "C" {

const char *qkd_version_string(void) { return "1.0.0"; }

// Two decimal digits each for minor and patch make versions compare as plain numbers: 1.0.0 gives
// 10000.
int qkd_version(void) { return QKD_VERSION_MAJOR * 10000 + QKD_VERSION_MINOR * 100 + QKD_VERSION_PATCH; }

const char *qkd_strerror(int status) {
  switch (status) {
    case QKD_OK: return "success";
    case QKD_ERR_NULL: return "a required pointer is null";
    case QKD_ERR_SIZE: return "wrong sample or byte count, or output buffer too small";
    case QKD_ERR_WARP: return "warp factor outside 0.2 to 5.0";
    case QKD_ERR_MODE: return "encoder mode or decoder flags not supported";
    case QKD_ERR_NO_MEMORY: return "out of memory";
    case QKD_ERR_INTERNAL: return "internal error in the codec engine";
    default: return "unknown status";
  }
}

int qkd_sample_rate(void) { return QKD_SAMPLE_RATE; }
int qkd_frame_samples(void) { return QKD_FRAME_SAMPLES; }
int qkd_frame_bytes(void) { return QKD_FRAME_BYTES; }

// The mode is resolved before anything is allocated, so an unknown mode has nothing to clean up.
qkd_encoder *qkd_encoder_create(int mode, int *error) {
  EngineCreateFn create = lib::encoder_create_for_mode(mode);
  if (create == nullptr) {
    set_error(error, QKD_ERR_MODE);
    return nullptr;
  }
  auto *enc = static_cast<qkd_encoder *>(engine_alloc(sizeof(qkd_encoder)));
  if (enc == nullptr) {
    set_error(error, QKD_ERR_NO_MEMORY);
    return nullptr;
  }
  // The mode has already been accepted, so a failure here is reported as lack of memory. The outer
  // object is freed because the caller gets no pointer to it.
  if (create(&enc->engine) != ENGINE_OK || enc->engine == nullptr) {
    engine_free(enc);
    set_error(error, QKD_ERR_NO_MEMORY);
    return nullptr;
  }
  enc->mode = mode;
  set_error(error, QKD_OK);
  return enc;
}

void qkd_encoder_destroy(qkd_encoder *enc) {
  if (enc == nullptr) return;
  // The engine goes first, because its handle is stored inside the object freed next.
  engine_destroy_encoder(&enc->engine);
  engine_free(enc);
}

int qkd_encoder_mode(const qkd_encoder *enc) { return enc == nullptr ? QKD_ERR_NULL : enc->mode; }

int qkd_encode(qkd_encoder *enc, const int16_t *pcm, int samples, uint8_t *frame, int frame_capacity) {
  if (enc == nullptr || pcm == nullptr || frame == nullptr) return QKD_ERR_NULL;
  if (samples != QKD_FRAME_SAMPLES || frame_capacity < QKD_FRAME_BYTES) return QKD_ERR_SIZE;
  // The packer ORs bits into the buffer, which therefore starts zeroed.
  std::memset(enc->frame, 0, sizeof enc->frame);
  BitstreamDescriptor d{};
  d.pcm = const_cast<int16_t *>(pcm);  // the encoder only reads it
  d.sampleCount = QKD_FRAME_SAMPLES;
  d.buffer = enc->frame;
  d.bufferSize = QKD_FRAME_BYTES;
  if (engine_encode_frame(enc->engine, &d) != ENGINE_OK) return QKD_ERR_INTERNAL;
  // The caller's buffer is written only after the engine succeeds, so a failed call leaves it as
  // it was. Just 9 bytes are copied, even when the capacity is larger.
  std::memcpy(frame, enc->frame, QKD_FRAME_BYTES);
  return QKD_FRAME_BYTES;
}

qkd_decoder *qkd_decoder_create(int *error) { return qkd_decoder_create_flags(0, error); }

qkd_decoder *qkd_decoder_create_flags(unsigned flags, int *error) {
  // Rejects any bit other than the known flag: flags 3 leaves 2 after masking and fails, while 0
  // and 1 pass.
  if ((flags & ~QKD_DECODE_ENHANCED) != 0) {
    set_error(error, QKD_ERR_MODE);
    return nullptr;
  }
  auto *dec = static_cast<qkd_decoder *>(engine_alloc(sizeof(qkd_decoder)));
  if (dec == nullptr) {
    set_error(error, QKD_ERR_NO_MEMORY);
    return nullptr;
  }
  const DecoderMode mode = (flags & QKD_DECODE_ENHANCED) != 0 ? DECODER_MODE_ENHANCED : DECODER_MODE_REFERENCE;
  if (engine_create_decoder_mode(&dec->engine, mode) != ENGINE_OK || dec->engine == nullptr) {
    engine_free(dec);
    set_error(error, QKD_ERR_NO_MEMORY);
    return nullptr;
  }
  // Kept beside the engine's own warp because the buffer size check and qkd_decoder_get_warp read
  // this copy.
  dec->warp = 1.0f;
  dec->flags = flags;
  set_error(error, QKD_OK);
  return dec;
}

// Creation lets through only 0 or 1, so the cast cannot produce a value that looks like a negative
// error code.
int qkd_decoder_flags(const qkd_decoder *dec) { return dec == nullptr ? QKD_ERR_NULL : static_cast<int>(dec->flags); }

void qkd_decoder_destroy(qkd_decoder *dec) {
  if (dec == nullptr) return;
  engine_destroy_decoder(&dec->engine);
  engine_free(dec);
}

int qkd_decoder_max_samples(const qkd_decoder *dec) {
  if (dec == nullptr) return QKD_ERR_NULL;
  return QKD_FRAME_SAMPLES * frame_subframes(dec->warp);
}

int qkd_decode(qkd_decoder *dec, const uint8_t *frame, int frame_bytes, int16_t *pcm, int pcm_capacity) {
  if (dec == nullptr || frame == nullptr || pcm == nullptr) return QKD_ERR_NULL;
  // The capacity must cover the largest possible yield, since the actual count is known only after
  // the engine has written. A smaller buffer is refused even for a frame that would yield nothing.
  if (frame_bytes != QKD_FRAME_BYTES || pcm_capacity < qkd_decoder_max_samples(dec)) return QKD_ERR_SIZE;
  return decode_frame(dec, frame, pcm);
}

int qkd_conceal(qkd_decoder *dec, int16_t *pcm, int pcm_capacity) {
  if (dec == nullptr || pcm == nullptr) return QKD_ERR_NULL;
  if (pcm_capacity < qkd_decoder_max_samples(dec)) return QKD_ERR_SIZE;
  // The null frame is what asks the engine for comfort noise, which is why qkd_decode refuses a
  // null frame instead of passing it on.
  return decode_frame(dec, nullptr, pcm);
}

int qkd_decoder_set_warp(qkd_decoder *dec, float warp) {
  if (dec == nullptr) return QKD_ERR_NULL;
  // The engine's own check, so the two ranges cannot differ.
  const EngineStatus s = engine_set_warp(dec->engine, warp);
  if (s == ENGINE_BAD_WARP) return QKD_ERR_WARP;
  if (s != ENGINE_OK) return QKD_ERR_INTERNAL;
  // Stored only once the engine has accepted it, so a refused warp leaves qkd_decoder_max_samples
  // in step with what the engine will really produce.
  dec->warp = warp;
  return QKD_OK;
}

int qkd_decoder_get_warp(const qkd_decoder *dec, float *warp) {
  if (dec == nullptr || warp == nullptr) return QKD_ERR_NULL;
  *warp = dec->warp;
  return QKD_OK;
}

}  // extern "C"
