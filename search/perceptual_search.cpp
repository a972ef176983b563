#include "search/perceptual_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "analysis/encoder_state.h"
#include "core/alloc.h"
#include "quant/lsf_quant.h"
#include "quant/quant_tables.h"
#include "quant/quantizer_state.h"
#include "search/loudness_distance.h"
#include "search/search_decoder.h"
#include "synthesis/decoder_state.h"
#include "synthesis/synth_filter.h"

namespace qkd {

namespace {

// Decoded speech lags the input by this much (one frame of analysis delay and
// the synthesis' own), measured by cross-correlation on speech.
constexpr int kDecodeDelay = 278;
// The input kept, newest last. The window's output starts two calls before the
// newest input frame ends, and the input it reproduces kDecodeDelay samples
// before that; the voicing check looks around the analysis centre.
constexpr int kInputKeep = 1024;
constexpr int kWindowStart = kInputKeep - (2 * kFrameSamples + kDecodeDelay);
static_assert(kWindowStart >= 0 && kWindowStart + kLoudWindow <= kInputKeep, "the window's input has arrived");
constexpr int kAnalysisCentre = kInputKeep - kAnalysisDelay;
constexpr int kCorrLength = 160;
// The voicing check, set on the training part of the corpus.
constexpr float kWeakVoicing = 0.3f;
constexpr double kMinPeriodicity = 0.6;
static_assert(kAnalysisCentre - kCorrLength / 2 - 126 >= 0, "room for the longest lag");
constexpr int kPitchLevels = 256;
constexpr int kPvLevels = kPvLevelCount;
constexpr int kEnergyLevels = kEnergyLevelCount;
constexpr int kAmpEntriesPerStage = kAmpEntries;

// Pitch index of a period, the quantizer's grid: 125 - i * 109 / 255 samples.
int pitch_index_of(double period) {
  const double i = (125.0 - period) * 255.0 / 109.0;
  return static_cast<int>(i + 0.5);  // NOLINT(bugprone-incorrect-roundings): i is never negative
}
double period_of(int index) { return 125.0 - index * 109.0 / 255.0; }

}  // namespace

// The most candidates one group makes: the LSF moves, each index alone and
// each neighbouring pair, and the decoder-aware optimum.
constexpr int kMaxGroup = 4 * kLpcOrder;
static_assert(kMaxGroup >= kAmpStages * (kAmpEntries - 1), "room for the amplitude alternatives");

// The guards, set on the training part of the corpus. A pitch step must find
// the input about as periodic at its lag as at the reference's; an octave
// move must find it clearly more periodic there.
constexpr double kPitchStepSlack = 0.02;
constexpr double kOctaveGain = 0.1;
// Voicing moves stay within this of the analysis' own voicing measure and
// never turn a frame voiced or unvoiced.
constexpr float kVoicingSlack = 0.14f;
// Relative distance gains a pitch or voicing move, and the frame as a whole,
// must pass.
constexpr double kMoveMargin = 0.03;
constexpr double kFrameMargin = 0.01;

// The most that go on from a prescreen.
constexpr int kMaxFinalists = 12;

// The loudness frames of the full judgement that end within the candidate's
// own call; the rest need the call after it.
constexpr int kFirstCallFrames = (2 * kFrameSamples - kLoudFft) / kLoudHop + 1;
static_assert(kFirstCallFrames >= 1 && kFirstCallFrames < kLoudFrames, "frames in each call");
constexpr int kFirstCallBands = kFirstCallFrames * kLoudBands;

struct CandidateList {
  std::array<FrameIndices, kMaxGroup> indices;
  std::array<double, kMaxGroup> score;  // first-call distance, or the LSF ranking's error
  int count;
};

struct PerceptualSearch {
  SearchSettings settings;
  SearchDecoder committed;  // the real decoder's state before the current frame
  SearchDecoder trial;
  SearchDecoder second;  // a judgement's second call, so that the first call's state stays
  // The decoder after the first call of the reference and of the best so
  // far, and their output: the chosen frame is committed without decoding it again.
  SearchDecoder referenceFirst;
  SearchDecoder chosenFirst;
  int16_t *referencePcm;  // 180
  int16_t *chosenPcm;     // 180
  bool chosenIsReference;
  LoudnessMap *referenceMap;
  LoudnessMap *chosenMap;
  // Each band's loudness error over the committed calls of the last few
  // hundred milliseconds.
  LoudnessDrift bandDrift;
  EnvelopeHistory envelope;
  EnvelopeTarget *envelopeTarget;
  LoudnessTables *tables;
  float *input;    // kInputKeep samples, oldest first
  float *window;   // kLoudWindow: the committed previous call, then two candidate calls
  float *fftWork;  // kLoudFft + 2
  LoudnessMap *target;
  LoudnessMap *candidate;
  CandidateList *group;
  // The prescreen's best, each with its decoder after the first call and
  // that call's output, so that the judgement goes on from there.
  SearchDecoder held[kMaxFinalists];
  int16_t *heldPcm;  // kMaxFinalists x 180
  // and the loudness frames that call completes, which the shape term reads too.
  float heldLoudness[kMaxFinalists][kFirstCallBands];
  int16_t *pcm;  // 2 x 180
  // What the decoders above computed for trial frames, which most candidates meet again.
  SynthesisCache *synthesis;
  // From the analysis of this call and the one before it.
  float voicing;
  float lsfTarget[kLpcOrder];
  float lsfPrevTarget[kLpcOrder];
};

// Measured on the training part of the corpus: the amplitudes give most of the
// gain, the LSFs the rest; energy, pitch and voicing lower the loudness
// distance further, but unguarded they make more pitch and voicing errors
// (the distance can be met by a wrong period). Judging every candidate over
// both calls, in two rounds, gains more again, at a fifth of the speed. The
// first call ranks the amplitude entries worst (the frame's amplitudes are
// heard mostly in the call after), so 12 of their 21 go on to it.
SearchSettings search_effort_settings(int effort) {
  switch (std::clamp(effort, 1, kSearchEfforts)) {
    case 1: return {SEARCH_AMPLITUDES, 1, 4, 4, 0, false};
    case 2: return {SEARCH_AMPLITUDES | SEARCH_LSF_PAIRS, 1, 4, 4, 0, false};
    case 3: return {SEARCH_AMPLITUDES | SEARCH_LSF | SEARCH_LSF_PAIRS, 1, 4, 4, 0, false};
    default:
      return {SEARCH_AMPLITUDES | SEARCH_LSF | SEARCH_LSF_PAIRS | SEARCH_ENERGY | SEARCH_PITCH | SEARCH_VOICING,
              1,
              3,
              12,
              6,
              true};
  }
}

uint16_t perceptual_search_create(PerceptualSearch **out, const SearchSettings &settings) {
  auto *s = engine_alloc_array<PerceptualSearch>(1);
  *out = s;
  if (s == nullptr) return 1;
  s->settings = settings;
  if (s->settings.passes < 1) s->settings.passes = 1;
  s->settings.finalists = std::min(s->settings.finalists, kMaxFinalists);
  s->settings.amplitudeFinalists = std::min(s->settings.amplitudeFinalists, kMaxFinalists);
  if (search_decoder_create(&s->committed) != 0) return 1;
  if (search_decoder_create(&s->trial) != 0) return 1;
  if (search_decoder_create(&s->second) != 0) return 1;
  if (search_decoder_create(&s->referenceFirst) != 0) return 1;
  if (search_decoder_create(&s->chosenFirst) != 0) return 1;
  if ((s->referencePcm = engine_alloc_array<int16_t>(kFrameSamples)) == nullptr) return 1;
  if ((s->chosenPcm = engine_alloc_array<int16_t>(kFrameSamples)) == nullptr) return 1;
  if ((s->referenceMap = engine_alloc_array<LoudnessMap>(1)) == nullptr) return 1;
  if ((s->chosenMap = engine_alloc_array<LoudnessMap>(1)) == nullptr) return 1;
  if ((s->tables = engine_alloc_array<LoudnessTables>(1)) == nullptr) return 1;
  if ((s->input = engine_alloc_array<float>(kInputKeep)) == nullptr) return 1;
  if ((s->window = engine_alloc_array<float>(kLoudWindow)) == nullptr) return 1;
  if ((s->fftWork = engine_alloc_array<float>(kLoudFft + 2)) == nullptr) return 1;
  if ((s->target = engine_alloc_array<LoudnessMap>(1)) == nullptr) return 1;
  if ((s->candidate = engine_alloc_array<LoudnessMap>(1)) == nullptr) return 1;
  for (SearchDecoder &d : s->held)
    if (search_decoder_create(&d) != 0) return 1;
  if ((s->heldPcm = engine_alloc_array<int16_t>(kMaxFinalists * kFrameSamples)) == nullptr) return 1;
  if ((s->group = engine_alloc_array<CandidateList>(1)) == nullptr) return 1;
  if ((s->pcm = engine_alloc_array<int16_t>(2 * kFrameSamples)) == nullptr) return 1;
  if ((s->synthesis = engine_alloc_array<SynthesisCache>(1)) == nullptr) return 1;
  if ((s->envelopeTarget = engine_alloc_array<EnvelopeTarget>(1)) == nullptr) return 1;
  synthesis_cache_clear(s->synthesis);
  loudness_tables_init(s->tables);
  s->bandDrift.fill(0.0);
  envelope_history_clear(&s->envelope);
  s->voicing = 0.0f;
  for (int i = 0; i < kLpcOrder; ++i)
    s->lsfTarget[i] = s->lsfPrevTarget[i] = s->committed.state->synthFilter.prevLsf[i];
  return 0;
}

void perceptual_search_destroy(PerceptualSearch **p) {
  if (p == nullptr || *p == nullptr) return;
  PerceptualSearch *s = *p;
  search_decoder_destroy(&s->committed);
  search_decoder_destroy(&s->trial);
  search_decoder_destroy(&s->second);
  search_decoder_destroy(&s->referenceFirst);
  search_decoder_destroy(&s->chosenFirst);
  engine_free(s->referencePcm);
  engine_free(s->chosenPcm);
  engine_free(s->referenceMap);
  engine_free(s->chosenMap);
  engine_free(s->tables);
  engine_free(s->input);
  engine_free(s->window);
  engine_free(s->fftWork);
  engine_free(s->target);
  engine_free(s->candidate);
  for (SearchDecoder &d : s->held) search_decoder_destroy(&d);
  engine_free(s->heldPcm);
  engine_free(s->group);
  engine_free(s->pcm);
  engine_free(s->synthesis);
  engine_free(s->envelopeTarget);
  engine_free(s);
  *p = nullptr;
}

namespace {

// The candidate's own call: its decoder state stays in the trial decoder and
// its output in the window; returns the distance of the frames it completes.
double evaluate_first(PerceptualSearch *s, const FrameIndices &c) {
  search_decoder_copy(&s->trial, s->committed);
  search_decoder_run(&s->trial, c, s->pcm, s->synthesis);
  for (int i = 0; i < kFrameSamples; ++i) s->window[kFrameSamples + i] = s->pcm[i];
  loudness_map_frames(s->window, *s->tables, s->fftWork, 0, kFirstCallFrames, s->candidate);
  return loudness_distance_frames(0.0, *s->target, *s->candidate, 0, kFirstCallFrames);
}

// The call after, from a copy of decoder d with the first call's output in
// the window, added to that call's distance; once the sum reaches bound the
// terms still to come are left out (none is negative).
double evaluate_second(PerceptualSearch *s, const SearchDecoder &d, const FrameIndices &c, double first, double bound) {
  search_decoder_copy(&s->second, d);
  int16_t *pcm = s->pcm + kFrameSamples;
  search_decoder_run(&s->second, c, pcm, s->synthesis);
  for (int i = 0; i < kFrameSamples; ++i) s->window[2 * kFrameSamples + i] = pcm[i];
  loudness_map_frames(s->window, *s->tables, s->fftWork, kFirstCallFrames, kLoudFrames - kFirstCallFrames,
                      s->candidate);
  const double loudness =
      loudness_distance_frames(first, *s->target, *s->candidate, kFirstCallFrames, kLoudFrames - kFirstCallFrames);
  double total = loudness + loudness_shape_distance(*s->target, *s->candidate);
  if (!(total < bound)) return total;
  total += loudness_drift_distance(*s->target, *s->candidate, s->bandDrift);
  if (!(total < bound)) return total;
  return total + envelope_distance(*s->envelopeTarget, *s->candidate);
}

// The candidate's distance over both calls, or, once it reaches bound, a
// value at least bound: the second call is only decoded when the first leaves
// the candidate a chance.
double evaluate(PerceptualSearch *s, const FrameIndices &c, double bound) {
  const double first = evaluate_first(s, c);
  if (!(first < bound)) return first;
  return evaluate_second(s, s->trial, c, first, bound);
}

struct Best {
  FrameIndices indices;
  double distance;
};

// Keeps the new best's decoder after its first call (d, left with what was
// kept before) and that call's output.
void keep_chosen(PerceptualSearch *s, SearchDecoder *d, const int16_t *pcm) {
  std::swap(*d, s->chosenFirst);
  std::copy_n(pcm, kFrameSamples, s->chosenPcm);
  *s->chosenMap = *s->candidate;
  s->chosenIsReference = false;
}

// The full judgement covers the call after the candidate's too, where the
// decoder still interpolates from it: the one-frame look-ahead. A move must
// beat the running best by the relative margin.
void consider(PerceptualSearch *s, const FrameIndices &c, double margin, Best *best) {
  const double bound = best->distance * (1.0 - margin);
  const double d = evaluate(s, c, bound);
  // Strictly better only: ties keep the earlier candidate, the reference first.
  if (d < bound) {
    *best = {c, d};
    keep_chosen(s, &s->trial, s->pcm);
  }
}

// Judges the collected group against the running best, after the prescreen
// when there is one: the first call of every candidate, and only the
// `finalists` best of it (the earlier on a tie) go on to the second call.
void judge_group(PerceptualSearch *s, double margin, Best *best, int finalists) {
  CandidateList &g = *s->group;
  if (finalists <= 0 || g.count <= finalists) {
    for (int i = 0; i < g.count; ++i) consider(s, g.indices[i], margin, best);
    return;
  }
  // The finalists so far, by first-call distance ascending, each in a held slot.
  std::array<int, kMaxFinalists> rank{};
  std::array<int, kMaxFinalists> owner{};
  int ranked = 0;
  for (int i = 0; i < g.count; ++i) {
    const double q = evaluate_first(s, g.indices[i]);
    g.score[i] = q;
    if (ranked == finalists && !(q < g.score[owner[rank[ranked - 1]]])) continue;
    // A new slot while there is one, else the last finalist's.
    const int slot = ranked < finalists ? ranked++ : rank[ranked - 1];
    int k = ranked - 1;
    for (; k > 0 && g.score[owner[rank[k - 1]]] > q; --k) rank[k] = rank[k - 1];
    rank[k] = slot;
    owner[slot] = i;
    search_decoder_copy(&s->held[slot], s->trial);
    std::copy_n(s->pcm, kFrameSamples, s->heldPcm + slot * kFrameSamples);
    std::copy_n(s->candidate->data(), kFirstCallBands, s->heldLoudness[slot]);
  }
  // In the group's order, so that ties keep the earlier candidate.
  std::array<int, kMaxFinalists> order{};
  for (int k = 0; k < ranked; ++k) {
    int j = k;
    for (; j > 0 && owner[order[j - 1]] > owner[k]; --j) order[j] = order[j - 1];
    order[j] = k;
  }
  for (int k = 0; k < ranked; ++k) {
    const int slot = order[k];
    const FrameIndices &c = g.indices[owner[slot]];
    const double bound = best->distance * (1.0 - margin);
    const double first = g.score[owner[slot]];
    if (!(first < bound)) continue;
    std::copy_n(s->heldPcm + slot * kFrameSamples, kFrameSamples, s->window + kFrameSamples);
    std::copy_n(s->heldLoudness[slot], kFirstCallBands, s->candidate->data());
    const double d = evaluate_second(s, s->held[slot], c, first, bound);
    if (d < bound) {
      *best = {c, d};
      keep_chosen(s, &s->held[slot], s->heldPcm + slot * kFrameSamples);
    }
  }
}

void collect(PerceptualSearch *s, const FrameIndices &c) {
  CandidateList &g = *s->group;
  // Never full: no group makes more than kMaxGroup.
  if (g.count < kMaxGroup) g.indices[g.count++] = c;
}

// Keeps the `keep` candidates of the group with the smallest score[] (the
// earlier on a tie), in the group's order.
void keep_lowest(CandidateList *g, int keep) {
  if (keep <= 0 || g->count <= keep) return;
  int kept = 0;
  for (int i = 0; i < g->count; ++i) {
    int ahead = 0;
    for (int j = 0; j < g->count && ahead < keep; ++j)
      if (g->score[j] < g->score[i] || (g->score[j] == g->score[i] && j < i)) ++ahead;
    if (ahead < keep) {
      g->indices[kept] = g->indices[i];
      g->score[kept] = g->score[i];
      ++kept;
    }
  }
  g->count = kept;
}

// Normalized correlation of the input with itself lag samples later, over
// kCorrLength samples centred on the analysis centre.
double correlation(const float *x, int lag) {
  const int start = kAnalysisCentre - kCorrLength / 2 - lag / 2;
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (int i = start; i < start + kCorrLength; ++i) {
    const double a = x[i];
    const double b = x[i + lag];
    ab += a * b;
    aa += a * a;
    bb += b * b;
  }
  const double e = aa * bb;
  return e > 0.0 ? ab / std::sqrt(e) : 0.0;
}

// The best correlation within a sample of the period.
double periodicity(const float *x, double period) {
  const int lag = static_cast<int>(period + 0.5);  // NOLINT(bugprone-incorrect-roundings): a positive period
  double best = -1.0;
  for (int l = std::max(lag - 1, 2); l <= lag + 1; ++l) best = std::max(best, correlation(x, l));
  return best;
}

// How the decoder shapes one frame's LSFs: within the call that consumes the
// frame the synthesis filter glides from the previous call's LSFs to the
// frame's in five blocks, and in the next call from the frame's on. With the
// error d of this frame and p of the previous one, one LSF's squared error
// summed over the blocks is p^2 A + 2 p d B + d^2 (C + A): A, B and C below.
struct LsfBlockWeights {
  double a, b, c;
};
constexpr LsfBlockWeights lsf_block_weights() {
  constexpr int q = kFrameSamples / 4;
  constexpr int lengths[5] = {q / 2, q, q, q, kFrameSamples - q / 2 - 3 * q};
  LsfBlockWeights w{0.0, 0.0, 0.0};
  for (int r = 0; r < 5; ++r) {
    const double t = 0.25 * r;
    w.a += lengths[r] * (1.0 - t) * (1.0 - t);
    w.b += lengths[r] * t * (1.0 - t);
    w.c += lengths[r] * t * t;
  }
  return w;
}
constexpr LsfBlockWeights kLsfBlocks = lsf_block_weights();

// Over long unvoiced stretches the decoder plays the running average
// 0.8 s + 0.2 l instead of the frame's LSFs l: true when this frame would be.
bool lsf_smoothed(const SearchDecoder &d, bool unvoiced) { return unvoiced && d.state->subframe.smoothCount <= 0; }

// The LSFs the decoder synthesizes with for a frame's own LSFs.
void effective_lsf(const SearchDecoder &d, bool smoothed, const float *lsf, float *out) {
  const float *avg = d.state->subframe.lsfSmoothed;
  for (int i = 0; i < kLpcOrder; ++i) out[i] = smoothed ? 0.8f * avg[i] + 0.2f * lsf[i] : lsf[i];
}

// Sensitivity of the spectrum to each LSF: close neighbours make a sharp peak.
void lsf_weights(const float *t, double *w) {
  for (int i = 0; i < kLpcOrder; ++i) {
    const double below = i == 0 ? t[0] : t[i] - t[i - 1];
    const double above = i + 1 == kLpcOrder ? 4000.0 - t[i] : t[i + 1] - t[i];
    w[i] = 1.0 / std::max(below, 10.0) + 1.0 / std::max(above, 10.0);
  }
}

// The block-weighted LSF error a frame with these indices leaves.
double lsf_cost(const PerceptualSearch *s, const FrameIndices &c, bool smoothed, const double *w) {
  float lsf[kLpcOrder];
  float e[kLpcOrder];
  lsf_dequantize(c.lsfIndex, lsf, s->committed.quantizer->lsfTables);
  effective_lsf(s->committed, smoothed, lsf, e);
  const float *prev = s->committed.state->synthFilter.prevLsf;
  double cost = 0.0;
  for (int i = 0; i < kLpcOrder; ++i) {
    const double p = static_cast<double>(prev[i]) - s->lsfPrevTarget[i];
    const double d = static_cast<double>(e[i]) - s->lsfTarget[i];
    cost += w[i] * (2.0 * p * d * kLsfBlocks.b + d * d * (kLsfBlocks.a + kLsfBlocks.c));
  }
  return cost;
}

// The indices whose effective LSFs come closest to the least block-weighted
// error: d = -p B / (A + C) for each LSF, through the smoothing if it is on.
FrameIndices lsf_optimum(const PerceptualSearch *s, const FrameIndices &base, bool smoothed) {
  constexpr float kMaxMove = 300.0f;  // Hz: the smoothing's inverse can ask for far more
  const float *prev = s->committed.state->synthFilter.prevLsf;
  const float *avg = s->committed.state->subframe.lsfSmoothed;
  float want[kLpcOrder];
  for (int i = 0; i < kLpcOrder; ++i) {
    const double p = static_cast<double>(prev[i]) - s->lsfPrevTarget[i];
    const double e = s->lsfTarget[i] - p * kLsfBlocks.b / (kLsfBlocks.a + kLsfBlocks.c);
    const double l = smoothed ? (e - 0.8 * avg[i]) / 0.2 : e;
    want[i] = static_cast<float>(std::clamp(l, s->lsfTarget[i] - static_cast<double>(kMaxMove),
                                            s->lsfTarget[i] + static_cast<double>(kMaxMove)));
  }
  // Ascending with some room, as the quantizer expects.
  constexpr float kMinSpacing = 20.0f;
  want[0] = std::max(want[0], kMinSpacing);
  for (int i = 1; i < kLpcOrder; ++i) want[i] = std::max(want[i], want[i - 1] + kMinSpacing);
  FrameIndices c = base;
  lsf_quantize(want, c.lsfIndex, s->committed.quantizer->lsfTables, s->committed.quantizer->lsfMaxIndex);
  return c;
}

bool step(uint16_t *slot, int delta, int count) {
  const int v = *slot + delta;
  if (v < 0 || v >= count) return false;
  *slot = static_cast<uint16_t>(v);
  return true;
}

// The LSF moves around base: each index +-1, each neighbouring pair in
// opposite directions, and the decoder-aware optimum; ranked by the LSF error
// they leave when the settings ask for it.
void collect_lsf_moves(PerceptualSearch *s, const FrameIndices &base, uint32_t fields) {
  if ((fields & SEARCH_LSF) != 0)
    for (int i = 0; i < kLpcOrder; ++i)
      for (int delta : {-1, 1}) {
        FrameIndices c = base;
        if (step(&c.lsfIndex[i], delta, LsfMaxIndex[i] + 1)) collect(s, c);
      }
  if ((fields & SEARCH_LSF_PAIRS) != 0)
    for (int i = 0; i + 1 < kLpcOrder; ++i)
      for (int delta : {-1, 1}) {
        FrameIndices c = base;
        if (step(&c.lsfIndex[i], delta, LsfMaxIndex[i] + 1) && step(&c.lsfIndex[i + 1], -delta, LsfMaxIndex[i + 1] + 1))
          collect(s, c);
      }
  if (s->settings.lsfMoves <= 0) return;
  const bool smoothed = lsf_smoothed(s->committed, PvLevels[base.pvIndex] <= 0.0f);
  const FrameIndices optimum = lsf_optimum(s, base, smoothed);
  if (std::memcmp(optimum.lsfIndex, base.lsfIndex, sizeof base.lsfIndex) != 0) collect(s, optimum);
  double w[kLpcOrder];
  lsf_weights(s->lsfTarget, w);
  CandidateList &g = *s->group;
  for (int i = 0; i < g.count; ++i) g.score[i] = lsf_cost(s, g.indices[i], smoothed, w);
  keep_lowest(&g, s->settings.lsfMoves);
}

// Pitch moves the input supports: a voiced frame, and about the reference's
// periodicity at the new lag (clearly more for an octave).
void collect_pitch_moves(PerceptualSearch *s, const FrameIndices &base) {
  const bool guarded = s->settings.guarded;
  if (guarded && PvLevels[base.pvIndex] <= 0.0f) return;
  const double period = period_of(base.pitchIndex);
  const double own = guarded ? periodicity(s->input, period) : 0.0;
  auto supported = [&](const FrameIndices &c, double gain) {
    return !guarded || periodicity(s->input, period_of(c.pitchIndex)) >= own + gain;
  };
  for (int delta : {-2, -1, 1, 2}) {
    FrameIndices c = base;
    if (step(&c.pitchIndex, delta, kPitchLevels) && supported(c, -kPitchStepSlack)) collect(s, c);
  }
  for (double other : {2.0 * period, 0.5 * period}) {
    const int i = pitch_index_of(other);
    if (i < 0 || i >= kPitchLevels || i == base.pitchIndex) continue;
    FrameIndices c = base;
    c.pitchIndex = static_cast<uint16_t>(i);
    if (supported(c, kOctaveGain)) collect(s, c);
  }
}

// Voicing moves near the analysis' measure that keep the frame voiced or
// unvoiced as it is.
void collect_voicing_moves(PerceptualSearch *s, const FrameIndices &base) {
  const bool voiced = PvLevels[base.pvIndex] > 0.0f;
  for (int delta : {-2, -1, 1, 2}) {
    FrameIndices c = base;
    if (!step(&c.pvIndex, delta, kPvLevels)) continue;
    const float v = PvLevels[c.pvIndex];
    if (s->settings.guarded && ((v > 0.0f) != voiced || std::fabs(v - s->voicing) > kVoicingSlack)) continue;
    collect(s, c);
  }
}

// Candidates of one group around base, judged against the running best.
void search_group(PerceptualSearch *s, uint32_t field, const FrameIndices &base, Best *best) {
  s->group->count = 0;
  double margin = 0.0;
  switch (field) {
    case SEARCH_AMPLITUDES:
      for (int st = 0; st < kAmpStages; ++st)
        for (int e = 0; e < kAmpEntriesPerStage; ++e) {
          if (e == base.ampIndex[st]) continue;
          FrameIndices c = base;
          c.ampIndex[st] = static_cast<uint16_t>(e);
          collect(s, c);
        }
      break;
    case SEARCH_LSF: collect_lsf_moves(s, base, s->settings.lsfMoves > 0 ? s->settings.fields : SEARCH_LSF); break;
    case SEARCH_LSF_PAIRS: collect_lsf_moves(s, base, SEARCH_LSF_PAIRS); break;
    case SEARCH_ENERGY:
      for (int delta : {-2, -1, 1, 2}) {
        FrameIndices c = base;
        if (step(&c.energyIndex, delta, kEnergyLevels)) collect(s, c);
      }
      break;
    case SEARCH_PITCH:
      collect_pitch_moves(s, base);
      if (s->settings.guarded) margin = kMoveMargin;
      break;
    case SEARCH_VOICING:
      collect_voicing_moves(s, base);
      if (s->settings.guarded) margin = kMoveMargin;
      break;
    default: break;
  }
  // The first call ranks the amplitude entries worst: more of them go on.
  judge_group(s, margin, best, field == SEARCH_AMPLITUDES ? s->settings.amplitudeFinalists : s->settings.finalists);
}

}  // namespace

void perceptual_search_input(PerceptualSearch *s, const int16_t *pcm) {
  std::memmove(s->input, s->input + kFrameSamples, sizeof(float) * (kInputKeep - kFrameSamples));
  for (int i = 0; i < kFrameSamples; ++i) s->input[kInputKeep - kFrameSamples + i] = pcm[i];
}

void perceptual_check_voicing(PerceptualSearch *s, EncoderState *analysis) {
  FrameParams *p = analysis->params;
  std::memcpy(s->lsfPrevTarget, s->lsfTarget, sizeof s->lsfTarget);
  std::memcpy(s->lsfTarget, p->lsf, sizeof s->lsfTarget);
  s->voicing = p->pv;
  if (p->pv <= 0.0f) return;
  // Weak voicing on input that does not repeat at the period is mostly noise
  // (fricatives, breath, background): the decoder's buzz there hurts more
  // than the few harmonics help.
  if (p->pv <= kWeakVoicing && periodicity(s->input, p->pitch) < kMinPeriodicity) {
    p->pv = 0.0f;
    p->pitch = kUnvoicedPitch;
    analysis->prevPitch = p->pitch;
    analysis->prevPv = 0.0f;
    s->voicing = 0.0f;
  }
}

FrameIndices perceptual_search_frame(PerceptualSearch *s, const FrameIndices &reference) {
  // The window covers the previous call's output and this call's two; the
  // input they reproduce starts kDecodeDelay samples earlier.
  loudness_map(s->input + kWindowStart, *s->tables, s->fftWork, s->target);
  envelope_target_init(*s->target, s->envelope, s->envelopeTarget);

  const double referenceDistance = evaluate(s, reference, std::numeric_limits<double>::infinity());
  Best best{reference, referenceDistance};
  std::swap(s->trial, s->referenceFirst);
  std::copy_n(s->pcm, kFrameSamples, s->referencePcm);
  *s->referenceMap = *s->candidate;
  s->chosenIsReference = true;
  // Guarded, the fields that change what the others should be go first, so
  // that the amplitudes and LSFs are chosen for the period and voicing the
  // frame will carry.
  static constexpr uint32_t kOrder[] = {SEARCH_AMPLITUDES, SEARCH_LSF,   SEARCH_LSF_PAIRS,
                                        SEARCH_ENERGY,     SEARCH_PITCH, SEARCH_VOICING};
  static constexpr uint32_t kGuardedOrder[] = {SEARCH_ENERGY,     SEARCH_PITCH, SEARCH_VOICING,
                                               SEARCH_AMPLITUDES, SEARCH_LSF,   SEARCH_LSF_PAIRS};
  static_assert(std::size(kOrder) == std::size(kGuardedOrder), "the same groups");
  const uint32_t *order = s->settings.guarded ? kGuardedOrder : kOrder;
  // Ranked LSF moves are one group: the single steps and the pairs together.
  const bool ranked = s->settings.lsfMoves > 0;
  for (int pass = 0; pass < s->settings.passes; ++pass) {
    const double before = best.distance;
    for (std::size_t k = 0; k < std::size(kOrder); ++k) {
      const uint32_t field = order[k];
      if (ranked && field == SEARCH_LSF_PAIRS) continue;
      const uint32_t bits = ranked && field == SEARCH_LSF ? SEARCH_LSF | SEARCH_LSF_PAIRS : field;
      if ((s->settings.fields & bits) == 0) continue;
      const FrameIndices base = best.indices;
      search_group(s, field, base, &best);
    }
    if (!(best.distance < before)) break;
  }
  if (s->settings.guarded && !(best.distance < referenceDistance * (1.0 - kFrameMargin))) {
    best = {reference, referenceDistance};
    s->chosenIsReference = true;
  }

  // The real decoder will be where the chosen frame's first call left the trial.
  const bool isReference = s->chosenIsReference;
  std::swap(s->committed, isReference ? s->referenceFirst : s->chosenFirst);
  const int16_t *pcm = isReference ? s->referencePcm : s->chosenPcm;
  for (int i = 0; i < kFrameSamples; ++i) s->window[i] = pcm[i];
  // The frames that end within the committed calls are final.
  const LoudnessMap &committed = isReference ? *s->referenceMap : *s->chosenMap;
  loudness_drift_update(*s->target, committed, kFirstCallFrames, &s->bandDrift);
  envelope_history_push(*s->target, committed, kFirstCallFrames, &s->envelope);
  return best.indices;
}

}  // namespace qkd
