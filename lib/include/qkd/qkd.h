/* libqkd: the qkd speech codec (8000 Hz, 16-bit mono, 180 samples in 67 bits,
 * 2978 bit/s) as a C library.
 *
 *   int err;
 *   qkd_encoder *enc = qkd_encoder_create(QKD_MODE_REFERENCE, &err);
 *   uint8_t frame[QKD_FRAME_BYTES];
 *   qkd_encode(enc, pcm180, QKD_FRAME_SAMPLES, frame, sizeof frame);
 *
 * Every function that can fail returns a count or QKD_OK (both >= 0), or one of
 * the negative QKD_ERR_ codes below; qkd_strerror() gives its text. A call that
 * fails changes nothing: no output is written and the object's state is kept.
 *
 * Memory: the create functions allocate everything an object needs from the C
 * heap; encoding, decoding and concealing never allocate.
 *
 * Threads: objects are independent and share no mutable state, so different
 * objects may be used on different threads at the same time. One object must
 * be used by one thread at a time. The functions without an object are safe
 * from any thread.
 */
#ifndef QKD_QKD_H
#define QKD_QKD_H

#include <stdint.h>

#if defined(_WIN32) && defined(QKD_SHARED_BUILD)
#define QKD_API __declspec(dllexport)
#elif defined(__GNUC__)
#define QKD_API __attribute__((visibility("default")))
#else
#define QKD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Checked against the build's version, so the header cannot drift from it. */
#define QKD_VERSION_MAJOR 1
#define QKD_VERSION_MINOR 0
#define QKD_VERSION_PATCH 0

/* The frame geometry, also at run time through the qkd_frame_* functions. */
#define QKD_SAMPLE_RATE 8000
#define QKD_FRAME_SAMPLES 180 /* 22.5 ms */
#define QKD_FRAME_BITS 67
#define QKD_FRAME_BYTES 9 /* the 67 bits, least significant bit first; bits 67..71 zero */

/* Frames of silence after the input that bring its last samples out of a
 * decoder (the encoder codes one frame late, the synthesis lags too). */
#define QKD_FLUSH_FRAMES 2

/* Time warp: 2 plays twice as long, 0.5 half as long. */
#define QKD_WARP_MIN 0.2f
#define QKD_WARP_MAX 5.0f
/* The most samples one decode or conceal call yields: 180 x 5 at the largest
 * warp. At warp w one call yields at most 180 x ceil(w) (180 below warp 1);
 * qkd_decoder_max_samples() tells it for a decoder's current warp. */
#define QKD_MAX_DECODE_SAMPLES 900

/* Statuses. */
#define QKD_OK 0
#define QKD_ERR_NULL (-1)      /* a required pointer is null */
#define QKD_ERR_SIZE (-2)      /* a sample or byte count is wrong or the output buffer too small */
#define QKD_ERR_WARP (-3)      /* warp factor outside QKD_WARP_MIN .. QKD_WARP_MAX, or NaN */
#define QKD_ERR_MODE (-4)      /* encoder mode or decoder flags unknown or not supported by this build */
#define QKD_ERR_NO_MEMORY (-5) /* a create function could not allocate */
#define QKD_ERR_INTERNAL (-6)  /* the engine refused a valid call: a fault of the library */

/* Encoder modes, chosen at create. Every mode writes the same frame format, which
 * any decoder reads; other values get QKD_ERR_MODE. */
#define QKD_MODE_REFERENCE 0  /* the reference encoder: its frames are the golden bits */
#define QKD_MODE_PERCEPTUAL 1 /* analysis by synthesis: clearer decoded speech, about 40x real time */

typedef struct qkd_encoder qkd_encoder;
typedef struct qkd_decoder qkd_decoder;

/* "1.0.0"; and QKD_VERSION_MAJOR * 10000 + MINOR * 100 + PATCH of the library
 * actually linked. */
QKD_API const char *qkd_version_string(void);
QKD_API int qkd_version(void);
/* A short English text for a status; unknown codes get "unknown status". Never null. */
QKD_API const char *qkd_strerror(int status);

QKD_API int qkd_sample_rate(void);   /* QKD_SAMPLE_RATE */
QKD_API int qkd_frame_samples(void); /* QKD_FRAME_SAMPLES */
QKD_API int qkd_frame_bytes(void);   /* QKD_FRAME_BYTES */

/* ---- Encoder ---------------------------------------------------------------
 * The encoder codes each frame one call late: the first frame it returns holds
 * no input yet, and the last input frame comes out of the next call. To end a
 * stream feed two frames of zeros (one for the encoder, one for the decoder's
 * synthesis). Decoded speech lags the input by about 300 samples. */

/* Null with *error set on failure (QKD_ERR_MODE, QKD_ERR_NO_MEMORY); error may be null. */
QKD_API qkd_encoder *qkd_encoder_create(int mode, int *error);
/* Accepts null. */
QKD_API void qkd_encoder_destroy(qkd_encoder *enc);
/* The mode it was created with, or QKD_ERR_NULL. */
QKD_API int qkd_encoder_mode(const qkd_encoder *enc);
/* samples must be QKD_FRAME_SAMPLES and frame_capacity at least QKD_FRAME_BYTES.
 * Writes one frame and returns QKD_FRAME_BYTES. */
QKD_API int qkd_encode(qkd_encoder *enc, const int16_t *pcm, int samples, uint8_t *frame, int frame_capacity);

/* ---- Decoder --------------------------------------------------------------- */

/* Decoder flags, chosen at create; other bits get QKD_ERR_MODE. Without flags
 * the decoder gives the reference samples, bit for bit what the golden vectors
 * and the plug-in's decoder give. */
#define QKD_DECODE_ENHANCED 1u /* the same frames (old files too) heard clearer; not the reference samples */

/* Null with *error set on failure (QKD_ERR_NO_MEMORY); error may be null. Warp 1.
 * The reference decoding: qkd_decoder_create_flags(0, error). */
QKD_API qkd_decoder *qkd_decoder_create(int *error);
/* As qkd_decoder_create, with QKD_DECODE_ flags (QKD_ERR_MODE for an unknown bit). */
QKD_API qkd_decoder *qkd_decoder_create_flags(unsigned flags, int *error);
/* The flags it was created with, or QKD_ERR_NULL. */
QKD_API int qkd_decoder_flags(const qkd_decoder *dec);
QKD_API void qkd_decoder_destroy(qkd_decoder *dec);
/* frame_bytes must be QKD_FRAME_BYTES; pcm_capacity at least
 * qkd_decoder_max_samples(dec). Returns the samples written to pcm, which vary
 * with the warp: 180 per frame on average at warp 1, about 180 x warp in the
 * long run, and 0 for some frames below warp 1 (their frames are dropped). */
QKD_API int qkd_decode(qkd_decoder *dec, const uint8_t *frame, int frame_bytes, int16_t *pcm, int pcm_capacity);
/* In place of a lost frame: comfort noise from the background the decoder has
 * tracked, faded back into speech over the next frames. Same counts as qkd_decode. */
QKD_API int qkd_conceal(qkd_decoder *dec, int16_t *pcm, int pcm_capacity);
/* QKD_WARP_MIN .. QKD_WARP_MAX (QKD_ERR_WARP otherwise, the warp unchanged);
 * takes effect from the next frame. */
QKD_API int qkd_decoder_set_warp(qkd_decoder *dec, float warp);
QKD_API int qkd_decoder_get_warp(const qkd_decoder *dec, float *warp);
/* The most samples the next decode or conceal call can yield at the current
 * warp (at most QKD_MAX_DECODE_SAMPLES), or QKD_ERR_NULL. */
QKD_API int qkd_decoder_max_samples(const qkd_decoder *dec);

/* ---- Frame parameters -------------------------------------------------------
 * What a frame carries, for analysis tools: what `qkd info --frames` shows, and
 * the harmonic amplitudes. Values need no history; the decoder only lends its
 * tables and is left as it was. */

/* Positions in qkd_frame_params.indices, in frame order. */
enum {
  QKD_INDEX_VOICING = 0, /* 4 bits; "pv" in qkd info and Python's index_names */
  QKD_INDEX_PITCH = 1,   /* 8 bits */
  QKD_INDEX_LSF = 2,     /* ten: 5,5,5,5,4,4,4,3,3,3 bits */
  QKD_INDEX_AMP = 12,    /* three amplitude-shape stages of 3 bits */
  QKD_INDEX_ENERGY = 15, /* 5 bits */
  QKD_INDEX_COUNT = 16
};

#define QKD_HARMONICS 90

#define QKD_NO_ENERGY_DB (-999.0f)

typedef struct qkd_frame_params {
  uint16_t indices[QKD_INDEX_COUNT];
  float pitch_hz;                  /* decoded pitch, 64 .. 500 Hz (sent for unvoiced frames too) */
  float voicing;                   /* degree of voicing, 0 (unvoiced) .. 1, in steps of 1/15 */
  float energy_db;                 /* 10 log10 of the residual energy; QKD_NO_ENERGY_DB when it is 0 */
  float lsf_hz[10];                /* line spectral frequencies, ascending */
  float amplitudes[QKD_HARMONICS]; /* harmonic amplitudes as synthesis takes them; entry k-1 is harmonic k */
} qkd_frame_params;

/* frame_bytes must be QKD_FRAME_BYTES. Fills *out, returns QKD_OK. */
QKD_API int qkd_frame_params_decode(qkd_decoder *dec, const uint8_t *frame, int frame_bytes, qkd_frame_params *out);

#ifdef __cplusplus
}
#endif

#endif /* QKD_QKD_H */
