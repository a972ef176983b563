// train_codebooks: trains the amplitude-shape codebooks on a corpus made by
// build_corpus.sh and writes them as the engine's codebook source file.
//
//   train_codebooks --corpus DIR [--out FILE] [--report FILE] [--threads N] [--lsd]
//
// The targets are exactly what the encoder hands to its amplitude search: a
// fresh encoder runs over every file frame by frame as engine_encode_frame
// does, and an observer on "post calc res amps kd" turns the residual
// amplitudes of the quantized pitch into the unit-energy shape on the grid
// of the frame's class. Every captured target is checked against the
// encoder's own choice with the compiled-in codebooks.
//
// Per class the three stages of 8 vectors are initialised stage by stage
// (LBG on the targets, then on the residuals of the stages before; sparse
// classes start from the pooled targets of the classes sharing their grid),
// then refined jointly: the 16-survivor search picks the paths, each stage's
// vectors become the centroids of target minus the other stages' chosen
// vectors, until the held-out distortion stops improving. The three vectors
// the bitstream's documentation quotes stay fixed in their places.
//
// The result depends only on the corpus: work is split across threads by
// independent items and every sum is reduced in item order.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/encoder_state.h"
#include "core/registry.h"
#include "core/value_names.h"
#include "dsp/harmonic_grid.h"
#include "engine/engine_handle.h"
#include "engine/qkd_engine.h"
#include "quant/amp_quant.h"
#include "quant/frame_params.h"
#include "quant/quant_tables.h"
#include "quant/quantizer_state.h"
#include "tools/train/codec_quality.h"
#include "tools/train/provisional_codebooks.h"
#include "tools/train/sha256.h"

using namespace qkd;

namespace {

constexpr int kClasses = kAmpClassCount;
constexpr int kStages = kAmpStages;
constexpr int kEntries = kAmpEntries;
constexpr int kSurvivors = kMsvqMaxSurvivors;
// Below this many training frames a class starts from its grid group's pooled targets.
constexpr std::size_t kOwnInitMin = 4000;
// Below this many held-out frames a class judges convergence on its group's held-out targets.
constexpr std::size_t kOwnHoldoutMin = 300;
constexpr int kMaxJointIterations = 300;
constexpr int kPatience = 4;
// Frames whose input is digital silence (the corpus margins) carry no shape.
constexpr int kSilentPeak = 4;

int class_dim(int c) { return amp_class_dim(c); }
// 0: class 0; 1: classes 1-5 and 11-15; 2: classes 6-10 (one grid each).
int grid_group(int c) { return c == 0 ? 0 : (c >= 6 && c <= 10 ? 2 : 1); }

struct ManifestRow {
  std::string file, package, version, speaker, licence, split;
  double duration = 0.0;
};

bool natural_package(const std::string &p) {
  static const std::set<std::string> synthetic = {"flite", "espeak-ng", "festvox-kallpc16k", "festvox-kdlpc16k",
                                                  "festvox-us-slt-hts"};
  return synthetic.count(p) == 0;
}

std::string read_file(const std::string &path, bool *ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  *ok = static_cast<bool>(in) || in.eof();
  return s.str();
}

std::vector<int16_t> load_raw(const std::string &path) {
  bool ok = false;
  const std::string bytes = read_file(path, &ok);
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const auto lo = static_cast<unsigned char>(bytes[2 * i]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    pcm[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return pcm;
}

// Runs fn(i) for i in [0, n) on `threads` threads; items are independent.
void parallel_for(std::size_t n, int threads, const std::function<void(std::size_t)> &fn) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  const int count = std::max(1, std::min<int>(threads, static_cast<int>(n)));
  for (int t = 0; t < count; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
    });
  }
  for (std::thread &t : pool) t.join();
}

// ---------------------------------------------------------------- targets

struct Targets {
  std::array<std::vector<float>, kClasses> data;  // per class, dim floats per frame
  std::size_t frames(int c) const { return data[c].size() / class_dim(c); }
  void append(const Targets &o) {
    for (int c = 0; c < kClasses; ++c) data[c].insert(data[c].end(), o.data[c].begin(), o.data[c].end());
  }
};

struct Capture {
  EngineHandle *handle = nullptr;
  Node *amplitudes = nullptr, *pitch = nullptr, *pv = nullptr;
  int cls = 0;
  std::array<float, kMsvqMaxDim> target{};
};

int32_t capture_target(RegistryUserData userData, Node *) {
  auto *cap = reinterpret_cast<Capture *>(userData);
  std::array<float, kHarmonics> amps{};
  float pitch = 0.0f, pv = 0.0f;
  value_read(cap->amplitudes, amps.data());
  value_read(cap->pitch, &pitch);
  value_read(cap->pv, &pv);
  // pv holds the dequantized level exactly, so its index is the class.
  int cls = 0;
  for (int i = 0; i < kPvLevelCount; ++i)
    if (PvLevels[i] == pv) cls = i;
  std::array<float, kHarmonics> h{};
  const int k = harmonic_frequencies(pitch, h.data());
  for (int i = 0; i < k; ++i) amps[i] = static_cast<float>(static_cast<double>(amps[i]) + 1e-16);
  const int n = class_dim(cls);
  cap->target.fill(0.0f);
  interp_envelope(h.data(), amps.data(), k, amp_grid_row(cap->handle->quantizer, cls), cap->target.data(), n);
  normalize_energy(cap->target.data(), n, 1.0f);
  cap->cls = cls;
  return 0;
}

struct FileTargets {
  Targets targets;
  long frames = 0, silent = 0, mismatches = 0;
  bool failed = false;
};

FileTargets collect_file(const std::string &path) {
  FileTargets out;
  const std::vector<int16_t> pcm = load_raw(path);
  EngineHandle *h = nullptr;
  if (engine_create_encoder(&h) != ENGINE_OK) {
    out.failed = true;
    return out;
  }
  Capture cap;
  cap.handle = h;
  cap.amplitudes = value_find(h->registry, kValueAmplitudes);
  cap.pitch = value_find(h->registry, kValuePitch);
  cap.pv = value_find(h->registry, kValuePv);
  Node *hook = hook_find(h->registry, kHookPostCalcResAmps);
  Node *cb = callback_create(h->registry->lists, "codebook training", capture_target, nullptr,
                             reinterpret_cast<RegistryUserData>(&cap));
  if (!cap.amplitudes || !cap.pitch || !cap.pv || !hook || !cb || callback_attach(hook, cb, 0) != 0) {
    engine_destroy_encoder(&h);
    out.failed = true;
    return out;
  }
  const std::size_t frames = pcm.size() / kFrameSamples;
  int16_t in[kFrameSamples];
  uint8_t bits[kFrameBytes];
  int prevPeak = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    int peak = 0;
    for (int i = 0; i < kFrameSamples; ++i) {
      in[i] = pcm[f * kFrameSamples + i];
      peak = std::max(peak, std::abs(static_cast<int>(in[i])));
    }
    std::fill(bits, bits + kFrameBytes, 0);
    BitstreamDescriptor d{in, kFrameSamples, bits, kFrameBytes, 0, 0, 0, 0};
    engine_encode_frame(h, &d);
    // The same target must lead the compiled-in codebooks to the encoder's choice.
    std::array<float, kMsvqMaxDim> t = cap.target;
    uint16_t index[kMsvqMaxStages] = {};
    msvq_search(t.data(), index, kStages, kSurvivors, class_dim(cap.cls), kEntries, AmpShapeCodebooks[cap.cls]);
    for (int s = 0; s < kStages; ++s)
      if (index[s] != h->quantizer->ampIndex[s]) {
        ++out.mismatches;
        break;
      }
    // The frame coded by this call describes the previous call's samples.
    const bool silent = std::max(peak, prevPeak) <= kSilentPeak;
    prevPeak = peak;
    if (f == 0) continue;
    ++out.frames;
    if (silent) {
      ++out.silent;
      continue;
    }
    const int n = class_dim(cap.cls);
    out.targets.data[cap.cls].insert(out.targets.data[cap.cls].end(), cap.target.begin(), cap.target.begin() + n);
  }
  engine_destroy_encoder(&h);
  return out;
}

// ---------------------------------------------------------------- codebooks

// One class: 3 stages of 8 vectors of dimension n, vector after vector.
struct ClassBooks {
  int n = 0;
  std::array<std::vector<float>, kStages> stage;
  std::array<const float *, kStages> pointers() const { return {stage[0].data(), stage[1].data(), stage[2].data()}; }
};

// Entries that never move: (class, stage, entry).
bool fixed_entry(int c, int s, int e) {
  return e == 0 && ((c == 0 && s == 0) || (c == 6 && s == 0) || (c == 0 && s == 1));
}

// The provisional codebooks laid out like AmpShapeCodebooks: the baseline of every figure.
struct ProvisionalTable {
  const float *row[kClasses][kStages];
  ProvisionalTable() {
    const float *p = ProvisionalShapeCodebookData;
    for (int c = 0; c < kClasses; ++c)
      for (int s = 0; s < kStages; ++s, p += kEntries * class_dim(c)) row[c][s] = p;
  }
};
const ProvisionalTable kProvisional;

ClassBooks provisional_books(int c) {
  ClassBooks b;
  b.n = class_dim(c);
  for (int s = 0; s < kStages; ++s) b.stage[s].assign(kProvisional.row[c][s], kProvisional.row[c][s] + kEntries * b.n);
  return b;
}

struct SearchResult {
  std::vector<uint16_t> index;  // kStages per frame
  double distortion = 0.0;      // sum over frames
};

// The encoder's search over every target. Chunks run in parallel; their sums
// are added in chunk order.
SearchResult search_all(const std::vector<float> &targets, const ClassBooks &books, int survivors, int threads,
                        bool wantIndex) {
  const int n = books.n;
  const std::size_t count = targets.size() / n;
  constexpr std::size_t kChunk = 4096;
  const std::size_t chunks = (count + kChunk - 1) / kChunk;
  SearchResult r;
  if (wantIndex) r.index.assign(count * kStages, 0);
  std::vector<double> partial(chunks, 0.0);
  const std::array<const float *, kStages> ptr = books.pointers();
  parallel_for(chunks, threads, [&](std::size_t ch) {
    double sum = 0.0;
    const std::size_t end = std::min(count, (ch + 1) * kChunk);
    for (std::size_t i = ch * kChunk; i < end; ++i) {
      std::array<float, kMsvqMaxDim> t{};
      std::copy(&targets[i * n], &targets[i * n] + n, t.begin());
      uint16_t index[kMsvqMaxStages] = {};
      msvq_search(t.data(), index, kStages, survivors, n, kEntries, ptr.data());
      float e = 0.0f;
      for (int j = 0; j < n; ++j) {
        const float d = targets[i * n + j] - t[j];
        e = e + d * d;
      }
      sum += e;
      if (wantIndex)
        for (int s = 0; s < kStages; ++s) r.index[i * kStages + s] = index[s];
    }
    partial[ch] = sum;
  });
  for (double p : partial) r.distortion += p;
  return r;
}

double mean_distortion(const std::vector<float> &targets, const ClassBooks &books, int survivors, int threads) {
  const std::size_t count = targets.size() / books.n;
  if (count == 0) return 0.0;
  return search_all(targets, books, survivors, threads, false).distortion / static_cast<double>(count);
}

int nearest(const float *x, const std::vector<float> &cents, int n, float *dist) {
  int best = 0;
  float bestD = 0.0f;
  for (int e = 0; e < kEntries; ++e) {
    float d = 0.0f;
    for (int j = 0; j < n; ++j) {
      const float v = x[j] - cents[e * n + j];
      d = d + v * v;
    }
    if (e == 0 || d < bestD) {
      bestD = d;
      best = e;
    }
  }
  if (dist) *dist = bestD;
  return best;
}

// LBG: the mean split into 2, 4, 8 with Lloyd iterations after each split.
// fixedVec (if given) takes entry 0 and is never moved.
std::vector<float> lbg(const std::vector<float> &data, int n, const float *fixedVec) {
  const std::size_t count = data.size() / n;
  std::vector<double> mean(n, 0.0), var(n, 0.0);
  for (std::size_t i = 0; i < count; ++i)
    for (int j = 0; j < n; ++j) mean[j] += data[i * n + j];
  for (int j = 0; j < n; ++j) mean[j] /= std::max<std::size_t>(count, 1);
  for (std::size_t i = 0; i < count; ++i)
    for (int j = 0; j < n; ++j) var[j] += (data[i * n + j] - mean[j]) * (data[i * n + j] - mean[j]);
  std::vector<float> cents(static_cast<std::size_t>(kEntries) * n, 0.0f);
  for (int j = 0; j < n; ++j) cents[j] = static_cast<float>(mean[j]);
  int have = 1;
  auto lloyd = [&](int k, bool frozen0, int iterations) {
    std::vector<float> padded = cents;
    for (int e = k; e < kEntries; ++e)
      for (int j = 0; j < n; ++j) padded[e * n + j] = 1e30f;  // unused slots never win
    for (int it = 0; it < iterations; ++it) {
      std::vector<double> sum(static_cast<std::size_t>(k) * n, 0.0);
      std::vector<std::size_t> hits(k, 0);
      std::vector<float> worst(k, -1.0f);
      std::vector<std::size_t> worstAt(k, 0);
      double total = 0.0;
      for (std::size_t i = 0; i < count; ++i) {
        float d = 0.0f;
        const int e = nearest(&data[i * n], padded, n, &d);
        total += d;
        ++hits[e];
        for (int j = 0; j < n; ++j) sum[e * n + j] += data[i * n + j];
        if (d > worst[e]) {
          worst[e] = d;
          worstAt[e] = i;
        }
      }
      for (int e = 0; e < k; ++e) {
        if (frozen0 && e == 0) continue;
        if (hits[e] == 0) {
          // An empty cell takes the worst-coded target of the busiest cell.
          const int busiest = static_cast<int>(std::max_element(hits.begin(), hits.end()) - hits.begin());
          for (int j = 0; j < n; ++j) padded[e * n + j] = data[worstAt[busiest] * n + j];
          continue;
        }
        for (int j = 0; j < n; ++j) padded[e * n + j] = static_cast<float>(sum[e * n + j] / hits[e]);
      }
      (void)total;
    }
    for (int e = 0; e < k; ++e)
      for (int j = 0; j < n; ++j) cents[e * n + j] = padded[e * n + j];
  };
  while (have < kEntries) {
    for (int e = have - 1; e >= 0; --e) {
      for (int j = 0; j < n; ++j) {
        const float delta = static_cast<float>(0.05 * std::sqrt(var[j] / std::max<std::size_t>(count, 1)) + 1e-6);
        const float c = cents[e * n + j];
        cents[(2 * e) * n + j] = c + delta;
        cents[(2 * e + 1) * n + j] = c - delta;
      }
    }
    have *= 2;
    lloyd(have, false, 15);
  }
  if (fixedVec != nullptr && count > 0) {
    // The trained vector nearest the fixed one gives way to it, and the fixed one goes first.
    float d;
    const int e = nearest(fixedVec, cents, n, &d);
    for (int j = 0; j < n; ++j) {
      cents[e * n + j] = cents[j];
      cents[j] = fixedVec[j];
    }
    lloyd(kEntries, true, 15);
  } else if (fixedVec != nullptr) {
    for (int j = 0; j < n; ++j) cents[j] = fixedVec[j];
  }
  return cents;
}

// Stage-by-stage initialisation on `data`.
ClassBooks initial_books(int c, const std::vector<float> &data) {
  ClassBooks b;
  b.n = class_dim(c);
  const int n = b.n;
  std::vector<float> residual = data;
  const std::size_t count = data.size() / n;
  for (int s = 0; s < kStages; ++s) {
    const float *fixedVec = fixed_entry(c, s, 0) ? AmpShapeCodebooks[c][s] : nullptr;
    b.stage[s] = lbg(residual, n, fixedVec);
    for (std::size_t i = 0; i < count; ++i) {
      const int e = nearest(&residual[i * n], b.stage[s], n, nullptr);
      for (int j = 0; j < n; ++j) residual[i * n + j] = residual[i * n + j] - b.stage[s][e * n + j];
    }
  }
  return b;
}

// One joint pass: the search picks the paths, then each stage in turn is
// re-estimated with the others held. Returns the training distortion per frame
// of the search before the update.
double joint_update(int c, const std::vector<float> &train, ClassBooks &b, int threads) {
  const int n = b.n;
  const std::size_t count = train.size() / n;
  const SearchResult r = search_all(train, b, kSurvivors, threads, true);
  for (int s = 0; s < kStages; ++s) {
    std::vector<double> sum(static_cast<std::size_t>(kEntries) * n, 0.0);
    std::vector<std::size_t> hits(kEntries, 0);
    for (std::size_t i = 0; i < count; ++i) {
      const int e = r.index[i * kStages + s];
      ++hits[e];
      for (int j = 0; j < n; ++j) {
        float v = train[i * n + j];
        for (int o = 0; o < kStages; ++o)
          if (o != s) v = v - b.stage[o][r.index[i * kStages + o] * n + j];
        sum[e * n + j] += v;
      }
    }
    for (int e = 0; e < kEntries; ++e) {
      if (hits[e] == 0 || fixed_entry(c, s, e)) continue;
      for (int j = 0; j < n; ++j) b.stage[s][e * n + j] = static_cast<float>(sum[e * n + j] / hits[e]);
    }
  }
  return count > 0 ? r.distortion / static_cast<double>(count) : 0.0;
}

struct ClassReport {
  std::size_t trainFrames = 0, holdoutFrames = 0;
  bool pooledInit = false, pooledHoldout = false;
  int iterations = 0;
  double initHoldout = 0.0;
  double provGreedy = 0.0, provSurv = 0.0, trainedGreedy = 0.0, trainedSurv = 0.0;
  std::array<std::array<double, 3>, kStages> norms{};  // min, mean, max
  bool distinct = true;
};

ClassBooks train_class(int c, const Targets &train, const Targets &holdout, int threads, ClassReport &rep) {
  rep.trainFrames = train.frames(c);
  rep.holdoutFrames = holdout.frames(c);
  std::vector<float> pooledTrain, pooledHoldout;
  for (int o = 0; o < kClasses; ++o) {
    if (grid_group(o) != grid_group(c)) continue;
    pooledTrain.insert(pooledTrain.end(), train.data[o].begin(), train.data[o].end());
    pooledHoldout.insert(pooledHoldout.end(), holdout.data[o].begin(), holdout.data[o].end());
  }
  rep.pooledInit = rep.trainFrames < kOwnInitMin;
  rep.pooledHoldout = rep.holdoutFrames < kOwnHoldoutMin;
  const std::vector<float> &judge = rep.pooledHoldout ? pooledHoldout : holdout.data[c];
  const std::vector<float> &own = train.data[c];

  ClassBooks b = initial_books(c, rep.pooledInit ? pooledTrain : own);
  if (own.empty()) return b;
  ClassBooks best = b;
  double bestHold = mean_distortion(judge, b, kSurvivors, threads);
  rep.initHoldout = bestHold;
  int sinceBest = 0;
  for (int it = 0; it < kMaxJointIterations && sinceBest < kPatience; ++it) {
    joint_update(c, own, b, threads);
    const double hold = mean_distortion(judge, b, kSurvivors, threads);
    rep.iterations = it + 1;
    if (hold < bestHold * (1.0 - 1e-5)) {
      bestHold = hold;
      best = b;
      sinceBest = 0;
    } else {
      ++sinceBest;
    }
  }
  return best;
}

// ---------------------------------------------------------------- output

std::string float_literal(float v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  std::string s = buf;
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s + "f";
}

std::string codebook_source(const std::array<ClassBooks, kClasses> &books, const std::string &command,
                            const std::string &manifestSha, const std::vector<std::string> &sources,
                            const std::array<ClassReport, kClasses> &rep) {
  std::ostringstream o;
  o << "// Trained amplitude-shape codebooks. Generated, do not edit by hand.\n";
  o << "// Regenerate: " << command << "\n";
  o << "// Corpus manifest sha256: " << manifestSha << "\n";
  o << "// Trained on speech from these Debian packages (package version: licence):\n";
  for (const std::string &s : sources) o << "//   " << s << "\n";
  o << "// Training frames per class:";
  for (int c = 0; c < kClasses; ++c) o << " " << rep[c].trainFrames;
  o << "\n";
  o << "// Layout: class 0..15, stage 1..3, 8 vectors of the class dimension (15 for\n";
  o << "// classes 6..10, otherwise 10), vector after vector.\n";
  o << "#include \"quant/quant_tables.h\"\n\nnamespace qkd {\n\n";
  o << "const float AmpShapeCodebookData[kAmpCodebookValueCount] = {\n";
  for (int c = 0; c < kClasses; ++c) {
    for (int s = 0; s < kStages; ++s) {
      o << "    // class " << c << ", stage " << s + 1 << "\n";
      for (int e = 0; e < kEntries; ++e) {
        o << "   ";
        for (int j = 0; j < books[c].n; ++j) o << " " << float_literal(books[c].stage[s][e * books[c].n + j]) << ",";
        o << "\n";
      }
    }
  }
  o << "};\n\n}  // namespace qkd\n";
  return o.str();
}

void fill_norms(const ClassBooks &b, ClassReport &rep) {
  for (int s = 0; s < kStages; ++s) {
    double lo = 1e9, hi = 0.0, sum = 0.0;
    for (int e = 0; e < kEntries; ++e) {
      double q = 0.0;
      for (int j = 0; j < b.n; ++j) q += static_cast<double>(b.stage[s][e * b.n + j]) * b.stage[s][e * b.n + j];
      q = std::sqrt(q);
      lo = std::min(lo, q);
      hi = std::max(hi, q);
      sum += q;
    }
    rep.norms[s] = {lo, sum / kEntries, hi};
  }
}

struct Options {
  std::string corpus, out, report;
  int threads = 0;
  bool lsd = false;
};

int usage() {
  std::fprintf(stderr,
               "usage: train_codebooks --corpus DIR [--out FILE] [--report FILE] [--threads N] [--lsd]\n"
               "  --corpus DIR   a corpus made by tools/train/build_corpus.sh (DIR/manifest.tsv)\n"
               "  --out FILE     the generated codebook source (default: stdout)\n"
               "  --report FILE  the measured figures (default: stderr)\n"
               "  --threads N    worker threads (default: all cores); the result does not depend on it\n"
               "  --lsd          also measure the whole codec on held-out natural speech\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--corpus") {
      const char *v = value();
      if (!v) return usage();
      opt.corpus = v;
    } else if (a == "--out") {
      const char *v = value();
      if (!v) return usage();
      opt.out = v;
    } else if (a == "--report") {
      const char *v = value();
      if (!v) return usage();
      opt.report = v;
    } else if (a == "--threads") {
      const char *v = value();
      if (!v || std::atoi(v) < 1) return usage();
      opt.threads = std::atoi(v);
    } else if (a == "--lsd") {
      opt.lsd = true;
    } else {
      return usage();
    }
  }
  if (opt.corpus.empty()) return usage();
  if (opt.threads == 0) opt.threads = std::max(1u, std::thread::hardware_concurrency());

  bool ok = false;
  const std::string manifestText = read_file(opt.corpus + "/manifest.tsv", &ok);
  if (!ok || manifestText.empty()) {
    std::fprintf(stderr, "train_codebooks: cannot read %s/manifest.tsv\n", opt.corpus.c_str());
    return 1;
  }
  const std::string manifestSha = qkdtrain::sha256_hex(manifestText);
  std::vector<ManifestRow> rows;
  std::set<std::string> sourceSet;
  {
    std::istringstream in(manifestText);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream ls(line);
      std::string cell;
      while (std::getline(ls, cell, '\t')) f.push_back(cell);
      if (f.size() < 8) {
        std::fprintf(stderr, "train_codebooks: malformed manifest line: %s\n", line.c_str());
        return 1;
      }
      ManifestRow r{f[0], f[1], f[2], f[3], f[6], f[7], std::atof(f[5].c_str())};
      sourceSet.insert(r.package + " " + r.version + ": " + r.licence);
      rows.push_back(r);
    }
  }
  const std::vector<std::string> sources(sourceSet.begin(), sourceSet.end());

  std::FILE *rep = opt.report.empty() ? stderr : std::fopen(opt.report.c_str(), "w");
  if (rep == nullptr) {
    std::fprintf(stderr, "train_codebooks: cannot write %s\n", opt.report.c_str());
    return 1;
  }

  // Targets, file by file; merged in manifest order.
  std::vector<FileTargets> perFile(rows.size());
  parallel_for(rows.size(), opt.threads,
               [&](std::size_t i) { perFile[i] = collect_file(opt.corpus + "/" + rows[i].file); });
  Targets train, holdout;
  long frames = 0, silent = 0, mismatches = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (perFile[i].failed) {
      std::fprintf(stderr, "train_codebooks: cannot encode %s\n", rows[i].file.c_str());
      return 1;
    }
    (rows[i].split == "holdout" ? holdout : train).append(perFile[i].targets);
    frames += perFile[i].frames;
    silent += perFile[i].silent;
    mismatches += perFile[i].mismatches;
    perFile[i] = FileTargets{};
  }
  std::fprintf(rep, "corpus: %zu files, manifest sha256 %s\n", rows.size(), manifestSha.c_str());
  std::fprintf(rep,
               "frames: %ld coded, %ld digital silence skipped, %ld whose captured target disagreed with the encoder\n",
               frames, silent, mismatches);
  if (mismatches != 0) {
    std::fprintf(stderr, "train_codebooks: captured targets differ from the encoder's search\n");
    return 1;
  }

  std::array<ClassBooks, kClasses> books;
  std::array<ClassReport, kClasses> cr;
  for (int c = 0; c < kClasses; ++c) {
    books[c] = train_class(c, train, holdout, opt.threads, cr[c]);
    const ClassBooks prov = provisional_books(c);
    const std::vector<float> &h = holdout.data[c];
    cr[c].provGreedy = mean_distortion(h, prov, 1, opt.threads);
    cr[c].provSurv = mean_distortion(h, prov, kSurvivors, opt.threads);
    cr[c].trainedGreedy = mean_distortion(h, books[c], 1, opt.threads);
    cr[c].trainedSurv = mean_distortion(h, books[c], kSurvivors, opt.threads);
    fill_norms(books[c], cr[c]);
    std::fprintf(stderr, "class %d done\n", c);
  }
  // Every codebook distinct.
  std::set<std::vector<float>> seen;
  bool distinct = true;
  for (int c = 0; c < kClasses; ++c)
    for (int s = 0; s < kStages; ++s) distinct = seen.insert(books[c].stage[s]).second && distinct;

  std::fprintf(rep, "\nper class: train/holdout frames, init, joint iterations; held-out mean squared shape error\n");
  std::fprintf(rep,
               "class  train holdout init   it | prov greedy  prov 16surv | trained greedy  trained 16surv | gain\n");
  double totals[4] = {0, 0, 0, 0};
  std::size_t holdTotal = 0;
  for (int c = 0; c < kClasses; ++c) {
    const ClassReport &r = cr[c];
    std::fprintf(rep, "%5d %6zu %7zu %-6s %3d | %11.5f  %11.5f | %14.5f  %14.5f | %5.1f%%%s\n", c, r.trainFrames,
                 r.holdoutFrames, r.pooledInit ? "pooled" : "own", r.iterations, r.provGreedy, r.provSurv,
                 r.trainedGreedy, r.trainedSurv, r.provSurv > 0 ? 100.0 * (1.0 - r.trainedSurv / r.provSurv) : 0.0,
                 r.pooledHoldout ? "  (stopping judged on group held-out)" : "");
    totals[0] += r.provGreedy * r.holdoutFrames;
    totals[1] += r.provSurv * r.holdoutFrames;
    totals[2] += r.trainedGreedy * r.holdoutFrames;
    totals[3] += r.trainedSurv * r.holdoutFrames;
    holdTotal += r.holdoutFrames;
  }
  if (holdTotal > 0)
    std::fprintf(rep, "  all %6s %7zu %-6s %3s | %11.5f  %11.5f | %14.5f  %14.5f |\n", "", holdTotal, "", "",
                 totals[0] / holdTotal, totals[1] / holdTotal, totals[2] / holdTotal, totals[3] / holdTotal);
  std::fprintf(rep, "\nvector norms per stage (min / mean / max)\n");
  for (int c = 0; c < kClasses; ++c) {
    std::fprintf(rep, "%5d", c);
    for (int s = 0; s < kStages; ++s)
      std::fprintf(rep, "   s%d %.3f/%.3f/%.3f", s + 1, cr[c].norms[s][0], cr[c].norms[s][1], cr[c].norms[s][2]);
    std::fprintf(rep, "\n");
  }
  std::fprintf(rep, "every codebook distinct: %s\n", distinct ? "yes" : "NO");

  // The generated file.
  const std::string command = "sudo tools/train/build_corpus.sh && tools/train/train.sh";
  const std::string source = codebook_source(books, command, manifestSha, sources, cr);
  if (opt.out.empty()) {
    std::fputs(source.c_str(), stdout);
  } else {
    const std::string tmp = opt.out + ".tmp";
    std::FILE *f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr || std::fwrite(source.data(), 1, source.size(), f) != source.size() || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), opt.out.c_str()) != 0) {
      std::fprintf(stderr, "train_codebooks: cannot write %s\n", opt.out.c_str());
      std::remove(tmp.c_str());
      return 1;
    }
  }

  if (opt.lsd) {
    // Trained tables in the engine's layout.
    const float *trained[kClasses][kStages];
    for (int c = 0; c < kClasses; ++c)
      for (int s = 0; s < kStages; ++s) trained[c][s] = books[c].stage[s].data();
    const qkdtrain::CodebookTable trainedTable = trained;
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].split == "holdout" && natural_package(rows[i].package)) files.push_back(i);
    struct Lsd {
      std::vector<int16_t> pcm, prov, trained;
      std::vector<qkdtrain::CodedFrame> provFrames, trainedFrames;
      qkdtrain::SpectralDistance provLsd, trainedLsd;
      qkdtrain::HarmonicDistance provHarm, trainedHarm;
    };
    std::vector<Lsd> res(files.size());
    parallel_for(files.size(), opt.threads, [&](std::size_t k) {
      Lsd &r = res[k];
      r.pcm = load_raw(opt.corpus + "/" + rows[files[k]].file);
      r.prov = qkdtrain::codec_roundtrip(r.pcm, kProvisional.row, 720, &r.provFrames);
      r.trained = qkdtrain::codec_roundtrip(r.pcm, trainedTable, 720, &r.trainedFrames);
    });
    // The codec's delay: the lag that minimises the distance over all these
    // files (the codec keeps no waveform phase to correlate), coarse then fine.
    auto best_lag = [&](const std::vector<int> &lags) {
      std::vector<std::vector<qkdtrain::SpectralDistance>> per(files.size());
      parallel_for(files.size(), opt.threads,
                   [&](std::size_t k) { per[k] = qkdtrain::log_spectral_distances(res[k].pcm, res[k].trained, lags); });
      std::vector<qkdtrain::SpectralDistance> sum(lags.size());
      for (const auto &p : per)
        for (std::size_t i = 0; i < lags.size(); ++i) sum[i].add(p[i]);
      std::size_t best = 0;
      for (std::size_t i = 1; i < lags.size(); ++i)
        if (sum[i].mean() < sum[best].mean()) best = i;
      return lags[best];
    };
    std::vector<int> coarse, fine;
    for (int lag = 0; lag <= 720; lag += 9) coarse.push_back(lag);
    const int near = best_lag(coarse);
    for (int lag = std::max(0, near - 9); lag <= near + 9; ++lag) fine.push_back(lag);
    const int delay = best_lag(fine);
    parallel_for(files.size(), opt.threads, [&](std::size_t k) {
      Lsd &r = res[k];
      r.provLsd = qkdtrain::log_spectral_distance(r.pcm, r.prov, delay);
      r.trainedLsd = qkdtrain::log_spectral_distance(r.pcm, r.trained, delay);
      r.provHarm = qkdtrain::harmonic_level_distance(r.pcm, r.prov, r.provFrames, delay);
      r.trainedHarm = qkdtrain::harmonic_level_distance(r.pcm, r.trained, r.trainedFrames, delay);
    });
    std::map<std::string, std::pair<qkdtrain::SpectralDistance, qkdtrain::SpectralDistance>> bySource;
    std::map<std::string, std::pair<qkdtrain::HarmonicDistance, qkdtrain::HarmonicDistance>> harmBySource;
    qkdtrain::SpectralDistance allProv, allTrained;
    qkdtrain::HarmonicDistance allProvHarm, allTrainedHarm;
    for (std::size_t k = 0; k < files.size(); ++k) {
      auto &s = bySource[rows[files[k]].package];
      s.first.add(res[k].provLsd);
      s.second.add(res[k].trainedLsd);
      allProv.add(res[k].provLsd);
      allTrained.add(res[k].trainedLsd);
      auto &h = harmBySource[rows[files[k]].package];
      h.first.add(res[k].provHarm);
      h.second.add(res[k].trainedHarm);
      allProvHarm.add(res[k].provHarm);
      allTrainedHarm.add(res[k].trainedHarm);
    }
    std::fprintf(rep, "\ncodec delay: %d samples (lag of least distance over %zu held-out files)\n", delay,
                 files.size());
    std::fprintf(rep,
                 "log-spectral distance, held-out natural speech (dB; 31 bands of 125 Hz, 40 dB floor, frames within "
                 "20 dB of the loudest)\n");
    std::fprintf(rep, "%-34s %8s %11s %8s\n", "package", "frames", "provisional", "trained");
    for (auto &[pkg, s] : bySource)
      std::fprintf(rep, "%-34s %8ld %11.3f %8.3f\n", pkg.c_str(), s.first.frames, s.first.mean(), s.second.mean());
    std::fprintf(rep, "%-34s %8ld %11.3f %8.3f\n", "all", allProv.frames, allProv.mean(), allTrained.mean());
    std::fprintf(
        rep,
        "\nharmonic level difference, held-out natural speech, voiced frames (RMS dB over the voiced harmonics at the\n"
        "decoded pitch; 256-sample Hann frames on the analysis centres, each frame's mean level difference removed)\n");
    std::fprintf(rep, "%-34s %17s %17s %11s %8s\n", "package", "frames prov/tr", "harmonics prov/tr", "provisional",
                 "trained");
    auto harm_row = [&](const std::string &name, const qkdtrain::HarmonicDistance &p,
                        const qkdtrain::HarmonicDistance &t) {
      std::fprintf(rep, "%-34s %8ld/%-8ld %8ld/%-8ld %11.3f %8.3f\n", name.c_str(), p.frames, t.frames, p.harmonics,
                   t.harmonics, p.rms(), t.rms());
    };
    for (auto &[pkg, h] : harmBySource) harm_row(pkg, h.first, h.second);
    harm_row("all", allProvHarm, allTrainedHarm);
  }
  if (rep != stderr) std::fclose(rep);
  return 0;
}
