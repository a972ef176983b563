#!/usr/bin/env python3
"""Trains the enhanced decoder's learned post-filter and writes its C++ weight table.

    /usr/bin/python3 tools/postfilter/train.py --qkd build/bin/qkd [--seed 0]

Codes a fixed share of the corpus's training split with both encoder modes,
decodes it, and fits a small causal convolution network that maps band
log-energies of the decoded speech and each frame's decoded parameters to
spectral gains on the decoded speech (see tools/postfilter/README.md). Writes
synthesis/postfilter_weights.cpp and the test fixture
tests/synthesis/postfilter_fixture.h. Same corpus, same seed, same package
versions: the same files.
"""

from __future__ import annotations

import argparse
import csv
import io
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

REPO = pathlib.Path(__file__).resolve().parents[2]
# The evaluation's own noise generators and measures.
sys.path.insert(0, str(REPO / "tools" / "eval"))

# Geometry, mirrored in synthesis/postfilter.cpp.
FRAME = 180
HOP = 90
NFFT = 256
BINS = NFFT // 2 + 1
BANDS = 24
PARAMS = 13
INPUTS = BANDS + PARAMS
CHANNELS = 48
DILATIONS = (1, 2, 4, 8, 16, 32)
OUTPUTS = 2 * BANDS + BINS
LOG_GAIN_MIN, LOG_GAIN_MAX = -4.0, 1.5
ENERGY_FLOOR = 1e-9
CODEC_DELAY = 277  # decoded speech lags its input by this many samples (tools/eval)


def sine_window() -> np.ndarray:
    return np.sin(np.pi * (np.arange(FRAME) + 0.5) / FRAME)


def mel(f):
    return 2595.0 * np.log10(1.0 + np.asarray(f) / 700.0)


def band_map():
    """Per bin, the lower of the two triangular bands it falls between and its weight there.

    Band centres are equally spaced on the mel scale from 0 to 4000 Hz, so the
    two weights of a bin add to 1 (the gains interpolate between band values).
    """
    centres = mel(np.arange(BINS) * 8000.0 / NFFT) / mel(4000.0) * (BANDS - 1)
    low = np.minimum(np.floor(centres).astype(int), BANDS - 2)
    w = 1.0 - (centres - low)
    return low, w.astype(np.float32)


def band_matrix() -> np.ndarray:
    low, w = band_map()
    m = np.zeros((BANDS, BINS), dtype=np.float32)
    for k in range(BINS):
        m[low[k], k] += w[k]
        m[low[k] + 1, k] += 1.0 - w[k]
    return m


def frames_power(x: np.ndarray, offset: int, count: int) -> np.ndarray:
    """Power spectra of the windows t < count; window t covers x[90 (t-1) - offset, 90 (t+1) - offset)."""
    n = len(x)
    pad_front = HOP + offset
    padded = np.zeros(pad_front + n + FRAME * 2 + count * HOP, dtype=np.float64)
    padded[pad_front : pad_front + n] = x
    idx = np.arange(count)[:, None] * HOP + np.arange(FRAME)[None, :]
    seg = padded[idx] * sine_window()
    spectrum = np.fft.rfft(seg, n=NFFT, axis=1)
    return (spectrum.real**2 + spectrum.imag**2).astype(np.float32)


def param_features(rows: np.ndarray) -> np.ndarray:
    """rows: per frame (pitch_hz or 0, voicing, energy_db, 10 lsf Hz) -> 13 raw features."""
    f = np.zeros((len(rows), PARAMS), dtype=np.float32)
    voiced = rows[:, 1] > 0
    f[:, 0] = np.where(voiced, np.log2(np.maximum(rows[:, 0], 1.0) / 100.0), 0.0)
    f[:, 1] = rows[:, 1]
    f[:, 2] = np.maximum(rows[:, 2], -40.0) / 20.0
    f[:, 3:] = rows[:, 3:] / 4000.0
    return f


def harmonic_comb(rows: np.ndarray) -> np.ndarray:
    """Per frame and bin, cos(2 pi f / f0) at the decoded pitch; 0 for unvoiced frames."""
    f = np.arange(BINS) * 8000.0 / NFFT
    voiced = rows[:, 1] > 0
    f0 = np.where(voiced, np.maximum(rows[:, 0], 1.0), 1.0)
    return np.where(voiced[:, None], np.cos(2.0 * np.pi * f[None, :] / f0[:, None]), 0.0).astype(np.float32)


# ---------------------------------------------------------------- data


def read_frames_csv(text: str) -> np.ndarray:
    r = list(csv.DictReader(io.StringIO(text)))
    out = np.zeros((len(r), 13), dtype=np.float64)
    for i, row in enumerate(r):
        out[i, 0] = float(row["pitch_hz"]) if row["pitch_hz"] else 0.0
        out[i, 1] = float(row["voicing"])
        out[i, 2] = float(row["energy_db"])
        for j in range(10):
            out[i, 3 + j] = float(row[f"lsf{j + 1}_hz"])
    return out


def run(cmd):
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"{' '.join(map(str, cmd))} failed: {p.stderr.strip()}")
    return p.stdout


def code_files(qkd: str, stages: str, files: list[pathlib.Path], work: pathlib.Path, mode: str, jobs: int):
    src = work / "in"
    src.mkdir(exist_ok=True)
    links = []
    for i, f in enumerate(files):
        link = src / f"{i:05d}.raw"
        if not link.exists():
            link.symlink_to(f)
        links.append(link)
    enc, dec = work / f"enc-{mode}", work / f"dec-{mode}"
    enc.mkdir(exist_ok=True)
    dec.mkdir(exist_ok=True)
    extra = [] if mode == "reference" else ["--mode", mode]
    for i in range(0, len(links), 400):
        part = links[i : i + 400]
        run([qkd, "encode", "-q", "-j", str(jobs), *extra, "-d", str(enc), *map(str, part)])
        run([qkd, "decode", "--enhance-stages", stages, "-q", "-j", str(jobs), "-t", "raw", "-d", str(dec),
             *[str(enc / (p.stem + ".qkd")) for p in part]])
    out = []
    for link in links:
        qf = enc / (link.stem + ".qkd")
        rows = read_frames_csv(run([qkd, "info", "--frames", str(qf)]))
        decoded = np.fromfile(dec / (link.stem + ".raw"), dtype="<i2").astype(np.float64) / 32768.0
        out.append((rows, decoded))
    return out


def example(clean: np.ndarray, rows: np.ndarray, decoded: np.ndarray):
    frames = len(rows)
    count = 2 * frames
    pd = frames_power(decoded, 0, count)
    pc = frames_power(clean, CODEC_DELAY, count)
    rows2 = np.repeat(rows, 2, axis=0)
    bands = np.log(pd @ band_matrix().T + ENERGY_FLOOR)
    feats = np.concatenate([bands, param_features(rows2)], axis=1).astype(np.float32)
    comb = harmonic_comb(rows2)
    # The listener's level: the gain that brings the clean input's active windows to 70 dB SPL.
    e = pc.sum(axis=1)
    active = e > e.max() * 1e-3
    rms2 = e[active].mean() if active.any() else 1.0
    return dict(feats=feats, comb=comb, pd=pd, pc=pc, active=active.astype(np.float32), level=np.float32(1.0 / rms2))


def noisy_copies(corpus: pathlib.Path, files, is_val, every: int, seed: int, work: pathlib.Path):
    """A noisy copy of every every-th file: its codec input at a random peak level with car or
    babble noise (the evaluation's generators, babble from other training talkers) at a random
    SNR. The target is that input, noise and all: the stage should give back what the codec was
    given, not guess at the speech under it."""
    import speech

    talkers = [it.path for it in speech.natural(speech.read_manifest(str(corpus)), "train")]
    rng = np.random.default_rng(seed + 1)
    folder = (work / "noisy").resolve()
    folder.mkdir(exist_ok=True)
    out_files, out_inputs, out_val = [], [], []
    for i in range(0, len(files), every):
        x = speech.read_pcm(str(files[i]))
        x = speech.at_peak_level(x, float(rng.uniform(-33.0, -3.0)))
        kind = "car" if (i // every) % 2 == 0 else "babble"
        snr = float(rng.uniform(5.0, 25.0))
        name = f"{i:05d}-{kind}"
        x = speech.add_noise(x, speech.noise_for(name, kind, len(x), talkers), snr)
        path = folder / f"{name}.raw"
        speech.write_pcm(str(path), x)
        out_files.append(path)
        out_inputs.append(np.clip(np.round(x), -32768, 32767) / 32768.0)
        out_val.append(is_val[i])
    return out_files, out_inputs, np.array(out_val)


# ---------------------------------------------------------------- model


class PostFilter(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.mean = torch.nn.Parameter(torch.zeros(INPUTS), requires_grad=False)
        self.inv_std = torch.nn.Parameter(torch.ones(INPUTS), requires_grad=False)
        self.convs = torch.nn.ModuleList()
        for i, d in enumerate(DILATIONS):
            self.convs.append(torch.nn.Conv1d(INPUTS if i == 0 else CHANNELS, CHANNELS, 2, dilation=d))
        self.out = torch.nn.Conv1d(CHANNELS, OUTPUTS, 1)
        torch.nn.init.zeros_(self.out.weight)
        torch.nn.init.zeros_(self.out.bias)
        m = torch.tensor(band_matrix())
        self.register_buffer("interp", m)  # bands x bins

    def forward(self, feats, comb):
        """feats (B, T, INPUTS), comb (B, T, BINS) -> log gains (B, T, BINS)."""
        h = ((feats - self.mean) * self.inv_std).transpose(1, 2)
        for i, (conv, d) in enumerate(zip(self.convs, DILATIONS)):
            y = torch.relu(conv(torch.nn.functional.pad(h, (d, 0))))
            h = y if i == 0 else h + y
        o = self.out(h).transpose(1, 2)
        band = o[..., :BANDS] @ self.interp
        harm = o[..., BANDS : 2 * BANDS] @ self.interp
        lg = band + harm * comb + o[..., 2 * BANDS :]
        return torch.clamp(lg, LOG_GAIN_MIN, LOG_GAIN_MAX)


class Loudness:
    """Bark-band specific loudness at a listening level, as the harness's Bark distortion judges it."""

    def __init__(self):
        import measures

        integrate, spread, above = measures._bark_tables()
        self.mat = torch.tensor((spread @ integrate).T, dtype=torch.float32)  # bins x bark
        self.above = torch.tensor(above, dtype=torch.float32)
        target = 32767.0 / math.sqrt(2.0) * 10.0 ** ((70.0 - 96.0) / 20.0)
        # level (1 / mean power of the active windows) times this puts a window's power on the
        # harness's scale at the listening level.
        self.scale = target * target

    def __call__(self, p, level):
        p = (p @ self.mat) * (level * self.scale)[:, None, None]
        spl = 10.0 * torch.log10(torch.clamp(p, min=1e-12) / (32767.0**2 / 2.0)) + 96.0
        phon = spl - self.above
        return torch.where(phon >= 40.0, 2.0 ** ((phon - 40.0) / 10.0), (torch.clamp(phon, min=0.0) / 40.0) ** 2.642)


def third_octaves() -> np.ndarray:
    """(bins, bands) 0/1 matrix of the intelligibility measure's 15 one-third-octave bands from 150 Hz."""
    freqs = np.arange(BINS) * 8000.0 / NFFT
    m = np.zeros((BINS, 15), dtype=np.float32)
    for j in range(15):
        lo, hi = 150.0 * 2.0 ** ((2 * j - 1) / 6.0), 150.0 * 2.0 ** ((2 * j + 1) / 6.0)
        m[np.argmin(np.abs(freqs - lo)) : np.argmin(np.abs(freqs - hi)), j] = 1.0
    return m


ENVELOPE_SEGMENT = 34  # windows: the intelligibility measure's 384 ms
THIRD_OCTAVES = torch.tensor(third_octaves())


def envelope_loss(pe, pc, active):
    """1 - the extended intelligibility term on segments of mostly active windows: the band
    envelopes of each segment normalised over time, then each window's over the bands."""

    def normalised(x, dim):
        x = x - x.mean(dim=dim, keepdim=True)
        return x / (x.norm(dim=dim, keepdim=True) + 1e-9)

    def segments(p):
        return torch.sqrt(p @ THIRD_OCTAVES + 1e-12).unfold(1, ENVELOPE_SEGMENT, 4)  # B, S, bands, windows

    if pe.shape[1] < ENVELOPE_SEGMENT:
        return pe.new_zeros(())
    e, c = segments(pe), segments(pc)
    d = (normalised(normalised(e, 3), 2) * normalised(normalised(c, 3), 2)).sum(dim=2).mean(dim=2)
    w = (active.unfold(1, ENVELOPE_SEGMENT, 4).mean(dim=2) > 0.5).float()
    return ((1.0 - d) * w).sum() / w.sum().clamp(min=1.0)


def losses(model, loud, batch):
    feats, comb, pd, pc, active, level = batch
    lg = model(feats, comb)
    pe = torch.exp(2.0 * lg) * pd
    interp = model.interp.T
    # Floors 40 dB below the clean window's strongest band or bin: what lies below is not heard.
    bc = pc @ interp
    bfloor = bc.amax(dim=2, keepdim=True) * 1e-4 + ENERGY_FLOOR
    eb = torch.log(pe @ interp + bfloor)
    cb = torch.log(bc + bfloor)
    w = active[..., None]
    n = active.sum().clamp(min=1.0)
    band = (((eb - cb) ** 2) * w).sum() / (n * BANDS)
    floor = pc.amax(dim=2, keepdim=True) * 1e-4 + ENERGY_FLOOR
    bins = (((torch.log(pe + floor) - torch.log(pc + floor)) ** 2) * w).sum() / (n * BINS)
    le, lc = loud(pe, level), loud(pc, level)
    bark = (((le - lc) ** 2).sum(dim=2) * active).sum() / ((lc * lc).sum(dim=2) * active).sum().clamp(min=1e-9)
    return band, bins, bark, envelope_loss(pe, pc, active)


def batches(data, idx, length, rng, count):
    """count random crops of length windows, stacked."""
    out = [[] for _ in range(6)]
    for _ in range(count):
        ex = data[idx[rng.integers(len(idx))]]
        t = len(ex["feats"])
        s = int(rng.integers(max(1, t - length + 1)))
        for j, key in enumerate(("feats", "comb", "pd", "pc", "active")):
            a = ex[key][s : s + length]
            if len(a) < length:
                a = np.concatenate([a, np.zeros((length - len(a),) + a.shape[1:], dtype=a.dtype)])
            out[j].append(a)
        out[5].append(ex["level"])
    return [torch.tensor(np.stack(o)) for o in out]


def full_batch(ex):
    keys = ("feats", "comb", "pd", "pc", "active")
    return [torch.tensor(ex[k][None]) for k in keys] + [torch.tensor([ex["level"]])]


# ---------------------------------------------------------------- streaming reference (mirrors the C++)


def reference_stream(model, pcm: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """The C++ stage's output for int16 pcm (a whole number of frames) and per-frame parameters, in float64."""
    w = sine_window()
    sd = {k: v.detach().double().numpy() for k, v in model.state_dict().items()}
    low, bw = band_map()
    fbin = np.arange(BINS) * 8000.0 / NFFT
    hist = [np.zeros((max(DILATIONS) + 1, INPUTS if i == 0 else CHANNELS)) for i in range(len(DILATIONS))]
    prev = np.zeros(HOP * 2)
    frame_in = np.zeros(FRAME)
    ola = np.zeros(HOP)
    out = []
    x = pcm.astype(np.float64) / 32768.0
    t = 0
    for c in range(len(rows)):
        par = param_features(rows[c : c + 1])[0].astype(np.float64)
        voiced = rows[c, 1] > 0
        comb = np.cos(2.0 * np.pi * fbin / max(rows[c, 0], 1.0)) if voiced else np.zeros(BINS)
        block = x[c * FRAME : (c + 1) * FRAME]
        for half in range(2):
            frame_in = np.concatenate([frame_in[HOP:], block[half * HOP : (half + 1) * HOP]])
            spectrum = np.fft.rfft(frame_in * w, n=NFFT)
            p = spectrum.real**2 + spectrum.imag**2
            bands = np.zeros(BANDS)
            np.add.at(bands, low, bw * p)
            np.add.at(bands, low + 1, (1.0 - bw) * p)
            v = (np.concatenate([np.log(bands + ENERGY_FLOOR), par]) - sd["mean"]) * sd["inv_std"]
            for i, d in enumerate(DILATIONS):
                hist[i] = np.roll(hist[i], 1, axis=0)
                hist[i][0] = v
                wt, b = sd[f"convs.{i}.weight"], sd[f"convs.{i}.bias"]
                y = np.maximum(wt[:, :, 0] @ hist[i][d] + wt[:, :, 1] @ hist[i][0] + b, 0.0)
                v = y if i == 0 else v + y
            o = sd["out.weight"][:, :, 0] @ v + sd["out.bias"]
            band = o[:BANDS][low] * bw + o[:BANDS][low + 1] * (1.0 - bw)
            harm = o[BANDS : 2 * BANDS][low] * bw + o[BANDS : 2 * BANDS][low + 1] * (1.0 - bw)
            lg = np.clip(band + harm * comb + o[2 * BANDS :], LOG_GAIN_MIN, LOG_GAIN_MAX)
            y = np.fft.irfft(spectrum * np.exp(lg), n=NFFT)[:FRAME] * w
            out.append(ola + y[:HOP])
            ola = y[HOP:]
            t += 1
    return np.concatenate(out) * 32768.0


# ---------------------------------------------------------------- export


def c_float(v) -> str:
    t = f"{float(v):.9g}"
    return (t if any(c in t for c in ".e") else t + ".0") + "f"


def c_floats(name: str, a: np.ndarray, per_line: int = 8) -> str:
    flat = np.asarray(a, dtype=np.float32).ravel()
    lines = []
    for i in range(0, len(flat), per_line):
        lines.append("    " + ", ".join(c_float(v) for v in flat[i : i + per_line]) + ",")
    return f"const float {name}[{len(flat)}] = {{\n" + "\n".join(lines) + "\n};\n"


def export_weights(model, path: pathlib.Path, command: str):
    sd = {k: v.detach().float().numpy() for k, v in model.state_dict().items()}
    low, bw = band_map()
    parts = [
        "// Generated by\n//   " + command + "\n// (tools/postfilter/train.py). Do not edit.\n",
        '#include "synthesis/postfilter_weights.h"\n\nnamespace qkd {\n',
        c_floats("kPostfilterMean", sd["mean"]),
        c_floats("kPostfilterInvStd", sd["inv_std"]),
    ]
    for i in range(len(DILATIONS)):
        w = sd[f"convs.{i}.weight"]  # out, in, 2: tap 0 is the delayed one
        # Rows of [delayed inputs, current inputs], one per output channel.
        parts.append(c_floats(f"kPostfilterConv{i}", np.concatenate([w[:, :, 0], w[:, :, 1]], axis=1)))
        parts.append(c_floats(f"kPostfilterBias{i}", sd[f"convs.{i}.bias"]))
    parts.append(c_floats("kPostfilterOut", sd["out.weight"][:, :, 0]))
    parts.append(c_floats("kPostfilterOutBias", sd["out.bias"]))
    parts.append(
        "const uint8_t kPostfilterBandLow[kPostfilterBins] = {\n    " + ", ".join(str(int(v)) for v in low) + ",\n};\n"
    )
    parts.append(c_floats("kPostfilterBandWeight", bw))
    parts.append("const float *const kPostfilterConv[kPostfilterLayers] = {" +
                 ", ".join(f"kPostfilterConv{i}" for i in range(len(DILATIONS))) + "};\n")
    parts.append("const float *const kPostfilterBias[kPostfilterLayers] = {" +
                 ", ".join(f"kPostfilterBias{i}" for i in range(len(DILATIONS))) + "};\n")
    parts.append("\n}  // namespace qkd\n")
    path.write_text("\n".join(parts))


def export_fixture(model, path: pathlib.Path, pcm: np.ndarray, rows: np.ndarray, command: str):
    expected = reference_stream(model, pcm, rows)
    text = [
        "// Generated by\n//   " + command + "\n// (tools/postfilter/train.py): a stretch of decoded validation speech,\n"
        "// its frames' parameters and the post-filter's output as the float64 model gives it.\n",
        "#pragma once\n\n#include <cstdint>\n\nnamespace postfilter_fixture {\n",
        f"constexpr int kFrames = {len(rows)};\n",
        "// Per frame: pitch (samples), voicing, residual energy (linear), 10 LSFs (Hz).\n",
    ]
    par = np.zeros((len(rows), 13), dtype=np.float32)
    par[:, 0] = np.where(rows[:, 1] > 0, 8000.0 / np.maximum(rows[:, 0], 1.0), 100.0)
    par[:, 1] = rows[:, 1]
    par[:, 2] = 10.0 ** (rows[:, 2] / 10.0)
    par[:, 3:] = rows[:, 3:]
    text.append(c_floats("kParams", par, 13).replace("const float", "inline constexpr float"))
    text.append("inline constexpr int16_t kInput[] = {\n    " + ", ".join(str(int(v)) for v in pcm) + ",\n};\n")
    text.append(c_floats("kExpected", expected).replace("const float", "inline constexpr float"))
    text.append("}  // namespace postfilter_fixture\n")
    path.write_text("\n".join(text))


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--qkd", required=True, help="the qkd tool of this tree: coding, the stage's input, qkd info")
    ap.add_argument("--stages-before", default="noise",
                    help="the enhanced decoding's stages before this one, as qkd decode --enhance-stages takes "
                    "them: what the stage will be given (default: the engine's, noise)")
    ap.add_argument("--corpus", default=str(REPO / "tools/train/corpus"))
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--stride", type=int, default=5, help="every N-th training file (default 5)")
    ap.add_argument("--epochs", type=int, default=20)
    ap.add_argument("--steps", type=int, default=150, help="steps per epoch")
    ap.add_argument("--envelope-weight", type=float, default=3.0,
                    help="weight of the band-envelope term in the loss (default 3)")
    ap.add_argument("--noisy", type=int, default=2,
                    help="also train on a noisy copy of every N-th chosen file (default 2; 0: clean only)")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--work", default=None, help="keep the coded files here (default: a temporary folder)")
    ap.add_argument("--out", default=str(REPO / "synthesis/postfilter_weights.cpp"))
    ap.add_argument("--fixture", default=str(REPO / "tests/synthesis/postfilter_fixture.h"))
    args = ap.parse_args()
    torch.set_num_threads(4)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    command = "tools/postfilter/train.py --qkd build/bin/qkd --seed %d --stride %d --epochs %d --steps %d --envelope-weight %g" % (
        args.seed, args.stride, args.epochs, args.steps, args.envelope_weight)
    if args.noisy:
        command += " --noisy %d" % args.noisy

    corpus = pathlib.Path(args.corpus)
    with open(corpus / "manifest.tsv") as f:
        manifest = [r for r in csv.DictReader(f, delimiter="\t") if r["split"] == "train"]
    chosen = manifest[:: args.stride]
    files = [corpus / r["file"] for r in chosen]
    # Validation: every 10th chosen file, never trained on.
    is_val = np.array([i % 10 == 9 for i in range(len(files))])
    print(f"{len(files)} files, {sum(float(r['duration_s']) for r in chosen) / 60:.1f} min", flush=True)

    tmp = tempfile.TemporaryDirectory() if args.work is None else None
    work = pathlib.Path(args.work or tmp.name)
    work.mkdir(parents=True, exist_ok=True)
    clean = [np.fromfile(f, dtype="<i2").astype(np.float64) / 32768.0 for f in files]
    if args.noisy:
        noisy_files, noisy_inputs, noisy_val = noisy_copies(corpus, files, is_val, args.noisy, args.seed, work)
        files, is_val = files + noisy_files, np.concatenate([is_val, noisy_val])
        clean += noisy_inputs
        print(f"{len(noisy_files)} noisy copies", flush=True)
    data, val_flags = [], []
    for mode in ("reference", "perceptual"):
        t0 = time.time()
        coded = code_files(args.qkd, args.stages_before, files, work, mode, args.jobs)
        for i, (rows, dec) in enumerate(coded):
            data.append(example(clean[i], rows, dec))
            data[-1]["rows"], data[-1]["pcm"] = rows, dec
            val_flags.append(is_val[i])
        print(f"{mode}: coded in {time.time() - t0:.0f} s", flush=True)
    val_flags = np.array(val_flags)
    train_idx = np.flatnonzero(~val_flags)
    val_idx = np.flatnonzero(val_flags)

    model = PostFilter()
    allf = np.concatenate([data[i]["feats"] for i in train_idx])
    model.mean.data = torch.tensor(allf.mean(axis=0))
    model.inv_std.data = torch.tensor(1.0 / np.maximum(allf.std(axis=0), 1e-3))
    loud = Loudness()
    opt = torch.optim.Adam(model.parameters(), lr=2e-3)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, T_max=args.epochs * args.steps)
    # band log-energy, per-bin log spectrum, Bark loudness, band envelopes
    weights = (1.0, 0.3, 15.0, args.envelope_weight)

    def validate():
        with torch.no_grad():
            tot = np.zeros(4)
            for i in val_idx:
                tot += [float(v) for v in losses(model, loud, full_batch(data[i]))]
        return tot / len(val_idx)

    v = validate()
    print(f"identity: val band {v[0]:.4f} bins {v[1]:.4f} bark {v[2]:.4f} envelope {v[3]:.4f}", flush=True)
    best, best_state = float(np.dot(weights, v)), {k: t.clone() for k, t in model.state_dict().items()}
    for epoch in range(args.epochs):
        t0 = time.time()
        model.train()
        for _ in range(args.steps):
            b = batches(data, train_idx, 200, rng, 32)
            parts = losses(model, loud, b)
            loss = sum(w * p for w, p in zip(weights, parts))
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
        v = validate()
        score = float(np.dot(weights, v))
        mark = ""
        if score < best:
            best, best_state, mark = score, {k: t.clone() for k, t in model.state_dict().items()}, " *"
        print(f"epoch {epoch}: {time.time() - t0:.0f} s, val band {v[0]:.4f} bins {v[1]:.4f} bark {v[2]:.4f} "
              f"envelope {v[3]:.4f}{mark}",
              flush=True)
    model.load_state_dict(best_state)

    export_weights(model, pathlib.Path(args.out), command)
    ex = data[val_idx[0]]
    frames = min(len(ex["rows"]), 24)
    pcm = np.round(ex["pcm"][: frames * FRAME] * 32768.0).astype(np.int16)
    export_fixture(model, pathlib.Path(args.fixture), pcm, ex["rows"][:frames], command)
    print(f"wrote {args.out} and {args.fixture}")


if __name__ == "__main__":
    main()
