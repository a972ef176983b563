/* Encodes raw speech with libqkd and decodes it again, slowed down by a time
 * warp, with one frame in twenty lost and concealed.
 *
 *   warp_roundtrip [IN.raw OUT.raw [WARP]]
 *
 * IN and OUT are raw 8000 Hz 16-bit mono PCM in the machine's byte order.
 * Without files it codes one second of a synthetic vowel and checks the counts.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qkd/qkd.h>

static int fail(const char *what, int status) {
  fprintf(stderr, "%s: %s\n", what, qkd_strerror(status));
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 1 && argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s [IN.raw OUT.raw [WARP]]\n", argv[0]);
    return 2;
  }
  const float warp = argc == 4 ? strtof(argv[3], NULL) : 1.5f;
  FILE *in = NULL, *out = NULL;
  if (argc >= 3) {
    in = fopen(argv[1], "rb");
    out = fopen(argv[2], "wb");
    if (in == NULL || out == NULL) {
      fprintf(stderr, "cannot open %s or %s\n", argv[1], argv[2]);
      return 1;
    }
  }
  printf("libqkd %s: %d Hz, %d samples in %d bytes per frame\n", qkd_version_string(), qkd_sample_rate(),
         qkd_frame_samples(), qkd_frame_bytes());

  int err;
  qkd_encoder *enc = qkd_encoder_create(QKD_MODE_REFERENCE, &err);
  if (enc == NULL) return fail("qkd_encoder_create", err);
  qkd_decoder *dec = qkd_decoder_create(&err);
  if (dec == NULL) return fail("qkd_decoder_create", err);
  if ((err = qkd_decoder_set_warp(dec, warp)) != QKD_OK) return fail("qkd_decoder_set_warp", err);

  int16_t pcm[QKD_FRAME_SAMPLES];
  uint8_t frame[QKD_FRAME_BYTES];
  int16_t speech[QKD_MAX_DECODE_SAMPLES];
  long frames = 0, samples_in = 0, samples_out = 0;
  /* Frames of silence after the input bring its end out of the codec's delay. */
  int flush = QKD_FLUSH_FRAMES;
  for (;;) {
    size_t n;
    if (in != NULL) {
      n = fread(pcm, sizeof pcm[0], QKD_FRAME_SAMPLES, in);
    } else {
      n = frames < 44 ? QKD_FRAME_SAMPLES : 0;
      for (size_t i = 0; i < n; ++i) {
        const double t = (double)(frames * QKD_FRAME_SAMPLES + (long)i) / QKD_SAMPLE_RATE;
        double v = 0;
        for (int k = 1; k <= 20; ++k) v += sin(2 * M_PI * 120 * k * t) / (1 + abs(k - 6));
        pcm[i] = (int16_t)lround(3000 * v);
      }
    }
    samples_in += (long)n;
    if (n == 0 && flush-- == 0) break;
    memset(pcm + n, 0, (QKD_FRAME_SAMPLES - n) * sizeof pcm[0]);

    if ((err = qkd_encode(enc, pcm, QKD_FRAME_SAMPLES, frame, sizeof frame)) < 0) return fail("qkd_encode", err);
    /* Pretend the channel loses every twentieth frame. */
    const int got = frames % 20 == 19 ? qkd_conceal(dec, speech, QKD_MAX_DECODE_SAMPLES)
                                      : qkd_decode(dec, frame, QKD_FRAME_BYTES, speech, QKD_MAX_DECODE_SAMPLES);
    if (got < 0) return fail("qkd_decode", got);
    if (out != NULL && fwrite(speech, sizeof speech[0], (size_t)got, out) != (size_t)got) {
      fprintf(stderr, "cannot write %s\n", argv[2]);
      return 1;
    }
    samples_out += got;
    ++frames;
  }
  qkd_encoder_destroy(enc);
  qkd_decoder_destroy(dec);
  if (in != NULL) fclose(in);
  if (out != NULL && fclose(out) != 0) {
    fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }

  printf("%ld samples -> %ld frames (%ld bytes) -> %ld samples at warp %.2f\n", samples_in, frames,
         frames * QKD_FRAME_BYTES, samples_out, warp);
  /* Every frame yields about 180 x warp samples; sub-frames are whole 60-sample segments. */
  const double expected = (double)frames * QKD_FRAME_SAMPLES * warp;
  if (samples_out > expected + QKD_FRAME_SAMPLES || samples_out < expected * 0.98 - 2 * QKD_FRAME_SAMPLES) {
    fprintf(stderr, "unexpected sample count\n");
    return 1;
  }
  return 0;
}
