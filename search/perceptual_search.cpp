#include "search/perceptual_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "analysis/encoder_state.h"
#include "core/alloc.h"
#include "quant/quant_tables.h"
#include "search/loudness_distance.h"
#include "search/search_decoder.h"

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

// The most candidates one group makes: the 7 x 3 amplitude alternatives.
constexpr int kMaxGroup = kAmpStages * (kAmpEntries - 1);

struct CandidateList {
  std::array<FrameIndices, kMaxGroup> indices;
  std::array<double, kMaxGroup> quick;
  int count;
};

struct PerceptualSearch {
  SearchSettings settings;
  SearchDecoder committed;  // the real decoder's state before the current frame
  SearchDecoder trial;
  LoudnessTables *tables;
  float *input;    // kInputKeep samples, oldest first
  float *window;   // kLoudWindow: the committed previous call, then two candidate calls
  float *fftWork;  // kLoudFft + 2
  LoudnessMap *target;
  LoudnessMap *candidate;
  QuickLoudnessMap *quickTarget;
  QuickLoudnessMap *quickCandidate;
  CandidateList *group;
  int16_t *pcm;  // 2 x 180
};

// Measured on the training part of the corpus: the amplitudes give most of the
// gain, the LSFs the rest; energy, pitch and voicing lower the loudness
// distance further but make more pitch and voicing errors (the distance can be
// met by a wrong period), so only the slowest size tries them.
SearchSettings search_effort_settings(int effort) {
  switch (std::clamp(effort, 1, kSearchEfforts)) {
    case 1: return {SEARCH_AMPLITUDES, 1, 4};
    case 2: return {SEARCH_AMPLITUDES | SEARCH_LSF_PAIRS, 1, 4};
    case 3: return {SEARCH_AMPLITUDES | SEARCH_LSF | SEARCH_LSF_PAIRS, 1, 4};
    default:
      return {SEARCH_AMPLITUDES | SEARCH_LSF | SEARCH_LSF_PAIRS | SEARCH_ENERGY | SEARCH_PITCH | SEARCH_VOICING, 2, 0};
  }
}

uint16_t perceptual_search_create(PerceptualSearch **out, const SearchSettings &settings) {
  auto *s = engine_alloc_array<PerceptualSearch>(1);
  *out = s;
  if (s == nullptr) return 1;
  s->settings = settings;
  if (s->settings.passes < 1) s->settings.passes = 1;
  if (search_decoder_create(&s->committed) != 0) return 1;
  if (search_decoder_create(&s->trial) != 0) return 1;
  if ((s->tables = engine_alloc_array<LoudnessTables>(1)) == nullptr) return 1;
  if ((s->input = engine_alloc_array<float>(kInputKeep)) == nullptr) return 1;
  if ((s->window = engine_alloc_array<float>(kLoudWindow)) == nullptr) return 1;
  if ((s->fftWork = engine_alloc_array<float>(kLoudFft + 2)) == nullptr) return 1;
  if ((s->target = engine_alloc_array<LoudnessMap>(1)) == nullptr) return 1;
  if ((s->candidate = engine_alloc_array<LoudnessMap>(1)) == nullptr) return 1;
  if ((s->quickTarget = engine_alloc_array<QuickLoudnessMap>(1)) == nullptr) return 1;
  if ((s->quickCandidate = engine_alloc_array<QuickLoudnessMap>(1)) == nullptr) return 1;
  if ((s->group = engine_alloc_array<CandidateList>(1)) == nullptr) return 1;
  if ((s->pcm = engine_alloc_array<int16_t>(2 * kFrameSamples)) == nullptr) return 1;
  loudness_tables_init(s->tables);
  return 0;
}

void perceptual_search_destroy(PerceptualSearch **p) {
  if (p == nullptr || *p == nullptr) return;
  PerceptualSearch *s = *p;
  search_decoder_destroy(&s->committed);
  search_decoder_destroy(&s->trial);
  engine_free(s->tables);
  engine_free(s->input);
  engine_free(s->window);
  engine_free(s->fftWork);
  engine_free(s->target);
  engine_free(s->candidate);
  engine_free(s->quickTarget);
  engine_free(s->quickCandidate);
  engine_free(s->group);
  engine_free(s->pcm);
  engine_free(s);
  *p = nullptr;
}

namespace {

double evaluate(PerceptualSearch *s, const FrameIndices &c) {
  search_decoder_copy(&s->trial, s->committed);
  search_decoder_run(&s->trial, c, s->pcm);
  search_decoder_run(&s->trial, c, s->pcm + kFrameSamples);
  for (int i = 0; i < 2 * kFrameSamples; ++i) s->window[kFrameSamples + i] = s->pcm[i];
  loudness_map(s->window, *s->tables, s->fftWork, s->candidate);
  return loudness_distance(*s->target, *s->candidate);
}

// The candidate's own call alone, against the input it reproduces.
double evaluate_quick(PerceptualSearch *s, const FrameIndices &c) {
  search_decoder_copy(&s->trial, s->committed);
  search_decoder_run(&s->trial, c, s->pcm);
  for (int i = 0; i < kFrameSamples; ++i) s->window[kFrameSamples + i] = s->pcm[i];
  loudness_map_quick(s->window, *s->tables, s->fftWork, s->quickCandidate);
  return loudness_distance_quick(*s->quickTarget, *s->quickCandidate);
}

struct Best {
  FrameIndices indices;
  double distance;
};

void consider(PerceptualSearch *s, const FrameIndices &c, Best *best) {
  const double d = evaluate(s, c);
  // Strictly better only: ties keep the earlier candidate, the reference first.
  if (d < best->distance) *best = {c, d};
}

// Judges the collected group against the running best, after the prescreen
// when there is one.
void judge_group(PerceptualSearch *s, Best *best) {
  CandidateList &g = *s->group;
  const int finalists = s->settings.finalists;
  if (finalists <= 0 || g.count <= finalists) {
    for (int i = 0; i < g.count; ++i) consider(s, g.indices[i], best);
    return;
  }
  for (int i = 0; i < g.count; ++i) g.quick[i] = evaluate_quick(s, g.indices[i]);
  // A candidate goes on when fewer than `finalists` others beat it (earlier
  // ones on a tie), in the group's order.
  for (int i = 0; i < g.count; ++i) {
    int ahead = 0;
    for (int j = 0; j < g.count && ahead < finalists; ++j)
      if (g.quick[j] < g.quick[i] || (g.quick[j] == g.quick[i] && j < i)) ++ahead;
    if (ahead < finalists) consider(s, g.indices[i], best);
  }
}

void collect(PerceptualSearch *s, const FrameIndices &c) {
  CandidateList &g = *s->group;
  // Never full: no group makes more than kMaxGroup.
  if (g.count < kMaxGroup) g.indices[g.count++] = c;
}

// Candidates of one group around base, judged against the running best.
void search_group(PerceptualSearch *s, uint32_t field, const FrameIndices &base, Best *best) {
  s->group->count = 0;
  auto step = [&](uint16_t *slot, int delta, int count) {
    const int v = *slot + delta;
    if (v < 0 || v >= count) return false;
    *slot = static_cast<uint16_t>(v);
    return true;
  };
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
    case SEARCH_LSF:
      for (int i = 0; i < kLpcOrder; ++i)
        for (int delta : {-1, 1}) {
          FrameIndices c = base;
          if (step(&c.lsfIndex[i], delta, LsfMaxIndex[i] + 1)) collect(s, c);
        }
      break;
    case SEARCH_LSF_PAIRS:
      for (int i = 0; i + 1 < kLpcOrder; ++i)
        for (int delta : {-1, 1}) {
          FrameIndices c = base;
          if (step(&c.lsfIndex[i], delta, LsfMaxIndex[i] + 1) &&
              step(&c.lsfIndex[i + 1], -delta, LsfMaxIndex[i + 1] + 1))
            collect(s, c);
        }
      break;
    case SEARCH_ENERGY:
      for (int delta : {-2, -1, 1, 2}) {
        FrameIndices c = base;
        if (step(&c.energyIndex, delta, kEnergyLevels)) collect(s, c);
      }
      break;
    case SEARCH_PITCH: {
      for (int delta : {-2, -1, 1, 2}) {
        FrameIndices c = base;
        if (step(&c.pitchIndex, delta, kPitchLevels)) collect(s, c);
      }
      const double period = period_of(base.pitchIndex);
      for (double other : {2.0 * period, 0.5 * period}) {
        const int i = pitch_index_of(other);
        if (i < 0 || i >= kPitchLevels || i == base.pitchIndex) continue;
        FrameIndices c = base;
        c.pitchIndex = static_cast<uint16_t>(i);
        collect(s, c);
      }
      break;
    }
    case SEARCH_VOICING:
      for (int delta : {-2, -1, 1, 2}) {
        FrameIndices c = base;
        if (step(&c.pvIndex, delta, kPvLevels)) collect(s, c);
      }
      break;
    default: break;
  }
  judge_group(s, best);
}

}  // namespace

void perceptual_search_input(PerceptualSearch *s, const int16_t *pcm) {
  std::memmove(s->input, s->input + kFrameSamples, sizeof(float) * (kInputKeep - kFrameSamples));
  for (int i = 0; i < kFrameSamples; ++i) s->input[kInputKeep - kFrameSamples + i] = pcm[i];
}

namespace {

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

}  // namespace

void perceptual_check_voicing(PerceptualSearch *s, EncoderState *analysis) {
  FrameParams *p = analysis->params;
  if (p->pv <= 0.0f) return;
  // Weak voicing on input that does not repeat at the period is mostly noise
  // (fricatives, breath, background): the decoder's buzz there hurts more
  // than the few harmonics help.
  if (p->pv <= kWeakVoicing && periodicity(s->input, p->pitch) < kMinPeriodicity) {
    p->pv = 0.0f;
    p->pitch = kUnvoicedPitch;
    analysis->prevPitch = p->pitch;
    analysis->prevPv = 0.0f;
  }
}

FrameIndices perceptual_search_frame(PerceptualSearch *s, const FrameIndices &reference) {
  // The window covers the previous call's output and this call's two; the
  // input they reproduce starts kDecodeDelay samples earlier.
  loudness_map(s->input + kWindowStart, *s->tables, s->fftWork, s->target);
  loudness_map_quick(s->input + kWindowStart, *s->tables, s->fftWork, s->quickTarget);

  Best best{reference, evaluate(s, reference)};
  static constexpr uint32_t kOrder[] = {SEARCH_AMPLITUDES, SEARCH_LSF,   SEARCH_LSF_PAIRS,
                                        SEARCH_ENERGY,     SEARCH_PITCH, SEARCH_VOICING};
  for (int pass = 0; pass < s->settings.passes; ++pass) {
    const double before = best.distance;
    for (uint32_t field : kOrder)
      if ((s->settings.fields & field) != 0) {
        const FrameIndices base = best.indices;
        search_group(s, field, base, &best);
      }
    if (!(best.distance < before)) break;
  }

  search_decoder_run(&s->committed, best.indices, s->pcm);
  for (int i = 0; i < kFrameSamples; ++i) s->window[i] = s->pcm[i];
  return best.indices;
}

}  // namespace qkd
