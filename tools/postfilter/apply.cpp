// postfilter_apply DECODED.raw FRAMES.csv OUT.raw: the learned post-filter over
// a decoded file, frame by frame with the parameters `qkd info --frames`
// printed for it, its delay taken out so that OUT lines up with DECODED. For
// measuring the stage with the harness (postfiltered_qkd.sh).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "quant/frame_params.h"
#include "synthesis/postfilter.h"

namespace {

// Runs the post-filter over decoded PCM one frame at a time, pairing frame f of the samples with
// row f of a CSV of parameters. read_rows parses the whole table first; main then converts each
// row to FrameParams and filters the matching samples. One PostfilterState serves the whole run,
// so the frames must go through it in order. The output is written only after the last frame,
// shifted back by the filter's delay.
constexpr int kPitchColumn = 17;  // pitch_hz, voicing, energy_db, lsf1_hz .. lsf10_hz follow

struct Row {
  float pitchHz, voicing, energyDb;
  float lsf[qkd::kLpcOrder];
};

// Drops the first line as a header. A short row gives false, while a cell that is no number makes
// std::stof throw, which main catches and reports the same way.
bool read_rows(const char *path, std::vector<Row> *rows) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return false;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) cells.push_back(c);
    if (cells.size() < kPitchColumn + 3 + qkd::kLpcOrder) return false;
    Row r{};
    // An empty pitch cell counts as 0, because std::stof would throw on it.
    r.pitchHz = cells[kPitchColumn].empty() ? 0.0f : std::stof(cells[kPitchColumn]);
    r.voicing = std::stof(cells[kPitchColumn + 1]);
    r.energyDb = std::stof(cells[kPitchColumn + 2]);
    for (int i = 0; i < qkd::kLpcOrder; ++i) r.lsf[i] = std::stof(cells[kPitchColumn + 3 + i]);
    rows->push_back(r);
  }
  return !rows->empty();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: postfilter_apply DECODED.raw FRAMES.csv OUT.raw\n");
    return 2;
  }
  std::ifstream raw(argv[1], std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  std::vector<Row> rows;
  if (!raw.good() && !raw.eof()) {
    std::fprintf(stderr, "postfilter_apply: cannot read %s\n", argv[1]);
    return 1;
  }
  try {
    if (!read_rows(argv[2], &rows)) throw std::invalid_argument("no rows");
  } catch (const std::exception &) {
    std::fprintf(stderr, "postfilter_apply: %s is not qkd info --frames output\n", argv[2]);
    return 1;
  }
  const std::size_t frames = bytes.size() / (2 * qkd::kFrameSamples);
  if (frames == 0 || bytes.size() % (2 * qkd::kFrameSamples) != 0) {
    std::fprintf(stderr, "postfilter_apply: %s holds no whole number of decoded frames\n", argv[1]);
    return 1;
  }
  // One block more than the input, of silence, to flush the delay.
  std::vector<int16_t> pcm((frames + 1) * qkd::kFrameSamples, 0);
  std::memcpy(pcm.data(), bytes.data(), bytes.size());
  std::vector<int16_t> out(pcm.size());
  qkd::PostfilterState *st = nullptr;
  if (qkd::postfilter_create(&st) != 0) {
    std::fprintf(stderr, "postfilter_apply: out of memory\n");
    return 1;
  }
  for (std::size_t f = 0; f <= frames; ++f) {
    // When the rows run out the last one is used again: with 10 frames and 10 rows, the flushing
    // block at f = 10 takes row 9.
    Row r = rows[std::min(f, rows.size() - 1)];
    qkd::FrameParams fp{};
    fp.pv = r.voicing;
    // From Hz to a period in samples: 200 Hz at a rate of 8000 Hz gives 40.
    fp.pitch = r.voicing > 0 ? qkd::kSampleRate / r.pitchHz : 100.0f;
    // From decibels to power: 30 dB gives 1000.
    fp.resEnergy = static_cast<float>(std::pow(10.0, r.energyDb / 10.0));
    fp.lsf = r.lsf;
    qkd::postfilter_run(st, &fp, pcm.data() + f * qkd::kFrameSamples, out.data() + f * qkd::kFrameSamples);
  }
  qkd::postfilter_destroy(&st);
  std::ofstream o(argv[3], std::ios::binary);
  // This stays inside out only while kPostfilterDelay is at most one frame, the size of the extra
  // block.
  o.write(reinterpret_cast<const char *>(out.data() + qkd::kPostfilterDelay),
          static_cast<std::streamsize>(bytes.size()));
  if (!o) {
    std::fprintf(stderr, "postfilter_apply: cannot write %s\n", argv[3]);
    std::remove(argv[3]);
    return 1;
  }
  return 0;
}
