// Hostile input through the engine: extreme PCM,
// every field of a frame at its extremes, extreme warps, and the cases the
// fuzz targets in fuzz/ have turned up. Nothing may crash, every status must
// be 0, the state carried between frames must stay finite, and speech after
// the hostile stretch must come out audible again: a NaN inside the decoder
// would otherwise only show as silence, since the output rounding maps it to 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "analysis/encoder_state.h"
#include "common/speech_like.h"
#include "engine/bitpack.h"
#include "engine/engine_handle.h"
#include "engine/qkd_engine.h"
#include "quant/frame_params.h"
#include "quant/quantizer_state.h"
#include "synthesis/comfort_noise.h"
#include "synthesis/decoder_state.h"
#include "synthesis/synth_filter.h"

using namespace qkd;

namespace {

using Frame = std::array<uint8_t, 9>;
using Block = std::array<int16_t, 180>;

// A null array counts as finite, so state that has not been allocated passes. For a non-null
// pointer, n values must be readable.
bool all_finite(const float *v, int n) {
  if (v == nullptr) return true;
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// The polynomial has one coefficient more than the filter order, hence kLpcOrder + 1.
bool params_finite(const FrameParams *p) {
  return std::isfinite(p->pitch) && std::isfinite(p->pv) && std::isfinite(p->resEnergy) &&
         all_finite(p->lsf, kLpcOrder) && all_finite(p->amplitudes, kHarmonics) && all_finite(p->lpc, kLpcOrder) &&
         all_finite(p->lpcPoly, kLpcOrder + 1);
}

// What the decoder carries from one call to the next.
bool decoder_finite(const EngineHandle *h) {
  // Follows the handle's pointers without null checks, so it needs a decoder handle that was
  // created successfully.
  const DecoderState *d = h->decoder;
  // Both the current and the previous values are checked, since a bad number may already have
  // moved to the previous set when the call returns.
  const SubframeState *s = d->subframe;
  const LastFrameParams *l = d->lastFrame;
  return params_finite(d->params) && std::isfinite(s->pitch) && std::isfinite(s->prevPitch) && std::isfinite(s->pv) &&
         std::isfinite(s->prevPv) && all_finite(s->amplitudes, kHarmonics) &&
         all_finite(s->prevAmplitudes, kHarmonics) && all_finite(s->lsf, kLpcOrder) &&
         all_finite(s->lsfSmoothed, kLpcOrder) && std::isfinite(l->pitch) && std::isfinite(l->pv) &&
         all_finite(l->amplitudes, kHarmonics) && all_finite(l->lsf, kLpcOrder) &&
         all_finite(d->synthFilter->prevLsf, kLpcOrder) && all_finite(d->synthFilter->memory, kLpcOrder) &&
         std::isfinite(d->comfortNoise->level) && all_finite(d->comfortNoise->lsf, kLpcOrder);
}

// Field widths are looked up by position in the frame: 0 is pv, 1 pitch, 2 to 11 the ten lsf
// indices, 12 to 14 the three amplitude indices, 15 energy. An index fits if it is below 2 to the
// power of its width, so a 3-bit field takes 0 to 7.
bool indices_fit(const QuantizerState *q) {
  bool ok = q->pvIndex < (1u << kFrameFieldBits[0]) && q->pitchIndex < (1u << kFrameFieldBits[1]) &&
            q->energyIndex < (1u << kFrameFieldBits[15]);
  for (int i = 0; i < 10; ++i) ok = ok && q->lsfIndex[i] < (1u << kFrameFieldBits[2 + i]);
  for (int i = 0; i < 3; ++i) ok = ok && q->ampIndex[i] < (1u << kFrameFieldBits[12 + i]);
  return ok;
}

// Works in int because the magnitude of -32768 is 32768, which does not fit 16 bits. A start at or
// beyond the end gives 0, so callers that subtract more samples than they have, and wrap around,
// fail the loudness check instead of reading outside the vector.
int peak(const std::vector<int16_t> &pcm, std::size_t from = 0) {
  int p = 0;
  for (std::size_t i = from; i < pcm.size(); ++i) p = std::max(p, std::abs(static_cast<int>(pcm[i])));
  return p;
}

struct Encoder {
  EngineHandle *h = nullptr;
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  Encoder() { EXPECT_EQ(engine_create_encoder(&h), ENGINE_OK); }
  ~Encoder() { engine_destroy_encoder(&h); }

  // Encodes pcm frame by frame; checks every frame as it goes.
  std::vector<Frame> encode(const std::vector<int16_t> &pcm) {
    std::vector<Frame> frames;
    // Takes whole blocks of 180 samples and drops a shorter rest: 400 samples give two frames and
    // leave 40 unused.
    for (std::size_t at = 0; at + 180 <= pcm.size(); at += 180) {
      Block in;
      std::copy(pcm.begin() + static_cast<std::ptrdiff_t>(at), pcm.begin() + static_cast<std::ptrdiff_t>(at) + 180,
                in.begin());
      Frame f;
      // Fills the buffer with a nonzero pattern so that bytes the encoder fails to write are
      // noticed.
      f.fill(0xA5);
      BitstreamDescriptor d{};
      d.pcm = in.data();
      d.buffer = f.data();
      d.bufferSize = 9;
      EXPECT_EQ(engine_encode_frame(h, &d), ENGINE_OK);
      // A frame uses 8 * 8 + 3 = 67 bits, so the upper five bits of the last byte must be cleared.
      // Left untouched, 0xA5 would give 0xA0 here and fail.
      EXPECT_EQ(f[8] & 0xF8, 0) << "frame " << frames.size();
      // Looks at the quantizer's indices themselves, because an index too large for its field
      // could no longer be recognised in the packed bytes.
      EXPECT_TRUE(indices_fit(h->quantizer)) << "frame " << frames.size();
      EXPECT_TRUE(params_finite(h->encoder->params)) << "frame " << frames.size();
      frames.push_back(f);
    }
    return frames;
  }
};

struct Decoder {
  EngineHandle *h = nullptr;
  explicit Decoder(float warp = 1.0f) {
    EXPECT_EQ(engine_create_decoder(&h), ENGINE_OK);
    EXPECT_EQ(engine_set_warp(h, warp), ENGINE_OK);
  }
  ~Decoder() { engine_destroy_decoder(&h); }

  // Decodes the frames as the decoding stream does, reading the next one only
  // when the decoder asks for it; returns the samples delivered.
  std::vector<int16_t> decode(const std::vector<Frame> &frames) {
    std::vector<int16_t> out;
    std::size_t next = 0;
    Frame ring{};
    // The limit ends the loop even if the decoder stops asking for frames.
    for (int calls = 0; calls < 10000; ++calls) {
      uint8_t wants = 0;
      EXPECT_EQ(engine_get_new_frame_flag(h, &wants), ENGINE_OK);
      if (wants == 1) {
        // Ends only when the decoder wants a frame and none is left, so the output still owed for
        // the last frame is collected first.
        if (next == frames.size()) break;
        // Outside this branch the previous bytes stay in place, since one frame can serve several
        // calls when speech is slowed down.
        ring = frames[next++];
      }
      Block pcm;
      BitstreamDescriptor d{};
      d.pcm = pcm.data();
      d.buffer = ring.data();
      d.bufferSize = 9;
      d.writeByteOffset = 8;
      // Byte 8 and bit 7 put the write position at bit 8 * 8 + 7 = 71, beyond the 67 bits of one
      // frame.
      d.writeBitOffset = 7;
      EXPECT_EQ(engine_decode_frame(h, &d), ENGINE_OK);
      EXPECT_TRUE(d.sampleCount == 0 || d.sampleCount == 180);
      // A call may deliver no samples, and pcm is then left out because its contents are not
      // output.
      if (d.sampleCount == 180) out.insert(out.end(), pcm.begin(), pcm.end());
      if (!decoder_finite(h)) {
        ADD_FAILURE() << "decoder state not finite after call " << calls;
        // Stops at the first bad call, as later ones would repeat the report. The samples gathered
        // so far are still returned.
        break;
      }
    }
    return out;
  }
};

// Speech encoded once, for the recovery checks.
const std::vector<Frame> &speech_frames() {
  // Built on the first call and shared by the later ones, so the encoder runs once however many
  // patterns use the result.
  static const std::vector<Frame> frames = [] {
    Encoder enc;
    return enc.encode(speech_like(24));
  }();
  return frames;
}

// Audible means well above the rounding noise of silence; speech_like peaks near 10000.
constexpr int kAudible = 300;

struct PcmCase {
  const char *name;
  // Receives the sample index counted from the start of the hostile stretch, 0 to 7199.
  std::function<int16_t(int)> sample;
};

TEST(RobustnessTest, ExtremePcmEncodesToValidFramesAndTheCodecRecovers) {
  const std::vector<PcmCase> cases = {
      {"square, 2-sample period", [](int i) { return static_cast<int16_t>(i % 2 ? 32767 : -32768); }},
      {"square, 40-sample period", [](int i) { return static_cast<int16_t>((i / 20) % 2 ? 32767 : -32768); }},
      {"square, 250-sample period", [](int i) { return static_cast<int16_t>((i / 125) % 2 ? 32767 : -32768); }},
      {"DC +32767", [](int) { return static_cast<int16_t>(32767); }},
      {"DC -32768", [](int) { return static_cast<int16_t>(-32768); }},
      {"impulse every frame", [](int i) { return static_cast<int16_t>(i % 180 == 0 ? 32767 : 0); }},
      {"impulse pair every 57",
       [](int i) {
         return static_cast<int16_t>(i % 57 == 0 ? 32767 : i % 57 == 1 ? -32768 : 0);
       }},
      {"silence then full scale",
       [](int i) {
         // The first 1800 samples, ten frames, are silent; then the signal flips between the
         // extremes every nine samples.
         return static_cast<int16_t>(i < 1800 ? 0 : (i / 9) % 2 ? 32767 : -32768);
       }},
      {"full scale then silence",
       [](int i) { return static_cast<int16_t>(i < 1800 ? ((i / 9) % 2 ? 32767 : -32768) : 0); }},
      {"digital silence", [](int) { return static_cast<int16_t>(0); }},
      {"least significant bit toggling", [](int i) { return static_cast<int16_t>(i % 2); }},
      {"full-scale noise",
       [](int i) {
         // A hash of the index gives noise that is the same in each run. The unsigned product
         // wraps modulo 2^32, which is well defined.
         uint32_t x = static_cast<uint32_t>(i) * 2654435761u;
         x ^= x >> 15;
         return static_cast<int16_t>(x & 0xFFFF);
       }},
      {"full-scale chirp",
       [](int i) {
         const double t = i / 8000.0;
         // The frequency is the derivative of the phase, 50 + 3900t Hz. At the end of the stretch,
         // t = 0.9 s, it reaches about 3560 Hz, still below half the 8000 Hz rate.
         return static_cast<int16_t>(std::lround(32767.0 * std::sin(2.0 * M_PI * (50.0 + 1950.0 * t) * t)));
       }},
  };
  const std::vector<int16_t> speech = speech_like(24);
  for (const PcmCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> pcm(180 * 40);
    for (int i = 0; i < static_cast<int>(pcm.size()); ++i) pcm[static_cast<std::size_t>(i)] = c.sample(i);
    // Speech follows in the same stream, so the codec meets it with the state that the hostile
    // samples left behind.
    pcm.insert(pcm.end(), speech.begin(), speech.end());

    Encoder enc;
    Decoder dec;
    const std::vector<int16_t> out = dec.decode(enc.encode(pcm));
    // At the default warp of 1 the decoder returns one block per frame, so the lengths must match
    // exactly.
    ASSERT_EQ(out.size(), pcm.size());
    // The last eight frames are speech coded by an encoder and decoder that lived through the case.
    EXPECT_GT(peak(out, out.size() - 8 * 180), kAudible);
  }
}

// A frame with every field set to f(field index, field maximum).
Frame fields_frame(const std::function<uint16_t(int, uint16_t)> &f) {
  uint16_t v[kFrameFieldCount];
  // The largest value of a field is 2 to the power of its width minus 1, so 4 bits give 15. The
  // field order has to agree with indices_fit.
  for (int i = 0; i < kFrameFieldCount; ++i) v[i] = f(i, static_cast<uint16_t>((1u << kFrameFieldBits[i]) - 1));
  FrameIndices x{};
  x.pvIndex = v[0];
  x.pitchIndex = v[1];
  for (int i = 0; i < 10; ++i) x.lsfIndex[i] = v[2 + i];
  for (int i = 0; i < 3; ++i) x.ampIndex[i] = v[12 + i];
  x.energyIndex = v[15];
  // Zeroed first, so the bits above the packed fields start out clear.
  Frame bytes{};
  uint16_t byte = 0;
  uint8_t bit = 0;
  frame_pack(x, bytes.data(), byte, bit, 9);
  return bytes;
}

struct FramePattern {
  std::string name;
  Frame frame;
};

std::vector<FramePattern> frame_patterns() {
  std::vector<FramePattern> p = {
      {"all zero", Frame{}},
      {"all bytes 0xFF",
       [] {
         Frame f;
         f.fill(0xFF);
         return f;
       }()},
      {"bytes 0x55",
       [] {
         Frame f;
         f.fill(0x55);
         return f;
       }()},
      {"bytes 0xAA",
       [] {
         Frame f;
         f.fill(0xAA);
         return f;
       }()},
      {"every field at its maximum", fields_frame([](int, uint16_t max) { return max; })},
  };
  // Raises each field alone, lowers it alone against maximal neighbours, then sets single bits, so
  // that a failure names the field responsible.
  for (int k = 0; k < kFrameFieldCount; ++k) {
    p.push_back({"field " + std::to_string(k) + " alone at its maximum",
                 fields_frame([k](int i, uint16_t max) { return i == k ? max : uint16_t{0}; })});
    p.push_back({"field " + std::to_string(k) + " alone at 0, the rest at maximum",
                 fields_frame([k](int i, uint16_t max) { return i == k ? uint16_t{0} : max; })});
    // Stops below the top bit: 4 bits give 1, 2 and 4. A 1-bit field adds nothing, since its value
    // 1 is already covered as the maximum.
    for (int b = 0; b + 1 < kFrameFieldBits[k]; ++b)
      p.push_back({"field " + std::to_string(k) + " alone at 2^" + std::to_string(b),
                   fields_frame([k, b](int i, uint16_t) { return static_cast<uint16_t>(i == k ? 1u << b : 0u); })});
  }
  return p;
}

TEST(RobustnessTest, PatternedFramesDecodeAtExtremeWarpsAndTheDecoderRecovers) {
  for (float warp : {0.2f, 1.0f, 5.0f}) {
    for (const FramePattern &p : frame_patterns()) {
      SCOPED_TRACE(p.name + " at warp " + std::to_string(warp));
      // A new decoder for each pattern and warp keeps a failure from being caused by an earlier
      // pattern.
      Decoder dec(warp);
      // Twelve copies of the pattern come before the speech, so its effect can build up over
      // several frames.
      std::vector<Frame> frames(12, p.frame);
      frames.insert(frames.end(), speech_frames().begin(), speech_frames().end());
      const std::vector<int16_t> out = dec.decode(frames);
      ASSERT_GE(out.size(), 5u * 180u);  // warp 0.2 keeps one frame in four, at 0.8
      EXPECT_GT(peak(out, out.size() - 4 * 180), kAudible);
    }
  }
}

TEST(RobustnessTest, BitsAboveTheFrameAreNotRead) {
  Frame padded = fields_frame([](int, uint16_t max) { return max; });
  // The lower three bits are already 1 because every field is at its maximum, so the two frames
  // differ just in the five bits that belong to no field.
  padded[8] = 0xFF;
  // Two decoders with separate state, since one decoder would carry the first run into the second
  // and spoil the comparison.
  Decoder a(5.0f);
  Decoder b(5.0f);
  const std::vector<int16_t> fromPadded = a.decode(std::vector<Frame>(6, padded));
  const std::vector<int16_t> fromClean =
      b.decode(std::vector<Frame>(6, fields_frame([](int, uint16_t max) { return max; })));
  ASSERT_GE(fromClean.size(), 6u * 180u);  // two empty outputs would compare equal too
  EXPECT_EQ(fromPadded, fromClean);
}

TEST(RobustnessTest, ComfortNoiseBetweenHostileFramesStaysFinite) {
  for (float warp : {0.2f, 1.0f, 5.0f}) {
    SCOPED_TRACE(warp);
    // One decoder lives through the whole pattern list at each warp, so damage may accumulate
    // across patterns, in contrast to the test with a fresh decoder each time.
    Decoder dec(warp);
    for (const FramePattern &p : frame_patterns()) {
      ASSERT_EQ(engine_request_comfort_noise(dec.h), ENGINE_OK);
      // The samples are ignored; decode itself checks the status and the finite state after each
      // call.
      dec.decode({p.frame, p.frame});
    }
    const std::vector<int16_t> out = dec.decode(speech_frames());
    // Also guarantees that the subtraction in the next check does not wrap below zero.
    ASSERT_GE(out.size(), 4u * 180u);
    EXPECT_GT(peak(out, out.size() - 4 * 180), kAudible);
  }
}

}  // namespace
