"""Objective measures of decoded speech against its input, 8000 Hz mono.

Stable interface (signals are sequences of int16-scaled samples):

  align_delay(ref, deg, max_delay=1200) -> int
      samples by which deg lags ref (0..max_delay), from the short-time
      energy envelopes.
  log_spectral_distance(ref, deg, delay=0) -> float
      dB; as the codebook training report computes it (tools/train).
  bark_spectral_distortion(ref, deg, delay=0) -> float
      the perceptual distance: loudness (sone) patterns on a Bark scale at
      a common listening level, sum of squared differences over sum of
      squared reference loudness (0 for identical signals or a mere change
      of gain, 1 for silence against speech).
  stoi(ref, deg, delay=0) -> float
  estoi(ref, deg, delay=0) -> float
      short-time objective intelligibility and its extended form, from
      their published definitions: both signals at 10 kHz, 256-sample Hann
      frames every 128 samples, frames of ref more than 40 dB below its
      loudest dropped (from both), 15 one-third-octave bands from 150 Hz,
      envelopes compared over 30-frame (384 ms) segments. STOI scales each
      band of deg's segment to ref's energy, clips it at -15 dB
      signal-to-distortion and averages the bands' correlations; ESTOI
      normalises each segment's rows (bands) and then its columns (frames)
      and averages the columns' inner products, without clipping. Near 1
      for identical signals, lower for less intelligible ones; neither
      depends on the level of deg. ValueError when ref has fewer than 30
      frames (about 0.4 s) within 40 dB of its loudest.
  intelligibility_segments(ref, deg, delay=0) -> (stoi, estoi) arrays
      the per-segment terms of both, for pooling over files (possibly empty).
  pitch_track(ref_pcm) -> numpy array, one value per coded frame
      f0 in Hz from the clean input by an independent tracker (RAPT, from
      SPTK), at the centre of coded frame f (f * 180 - 90); 0 unvoiced,
      NaN where no frame is defined (f = 0).
  pitch_errors(ref_track, frames) -> PitchErrors
      gross pitch errors and voicing-decision errors of coded frames given
      as (pitch_hz, voicing) rows, as `qkd info --frames` prints them.

The *_frames variants return per-frame terms so that a caller can pool many
files the way the single-file functions average one.
"""

from __future__ import annotations

import dataclasses
import functools
import os
import shutil
import subprocess
import tempfile

import numpy as np
from scipy import signal as sps

RATE = 8000
FRAME = 180  # samples per coded frame

_LEN, _HOP = 256, 128


@functools.lru_cache(maxsize=None)
def _hann(n: int) -> np.ndarray:
    # Periodic-symmetric Hann on sample centres, the window of tools/train.
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * (np.arange(n) + 0.5) / n)


def _as_float(x) -> np.ndarray:
    return np.asarray(x, dtype=np.float64).ravel()


def _frames(x: np.ndarray, start: int, count: int, length: int = _LEN, hop: int = _HOP) -> np.ndarray:
    """count frames of `length` samples every `hop`, the first at `start`; zeros outside x."""
    need = start + (count - 1) * hop + length if count > 0 else 0
    lead = max(0, -start)
    padded = np.zeros(max(need + lead, 0))
    lo = max(start, 0)
    hi = min(len(x), need)
    if hi > lo:
        padded[lo - start:hi - start] = x[lo:hi]
    idx = np.arange(length)[None, :] + hop * np.arange(count)[:, None]
    return padded[idx] if count > 0 else np.zeros((0, length))


def _frame_count(n: int) -> int:
    return (n - _LEN) // _HOP + 1 if n >= _LEN else 0


# ---------------------------------------------------------------- delay


def align_delay(ref, deg, max_delay: int = 1200) -> int:
    """Delay in samples (0..max_delay) that best aligns deg with ref.

    Waveforms of a parametric coder do not correlate (its phases are its
    own), so a first estimate comes from the log energy envelopes in
    64-sample windows (floored 50 dB below each signal's loudest window),
    which a parametric coder's smearing biases by a few samples; the
    log-spectral distance's minimum within 32 samples of it decides.
    """
    r, d = _as_float(ref), _as_float(deg)
    if len(r) < 64 or len(d) < 64:
        return 0

    def envelope(x):
        c = np.concatenate(([0.0], np.cumsum(x * x)))
        e = c[64:] - c[:-64]
        top = e.max()
        e = 10.0 * np.log10(np.maximum(e, max(top * 1e-5, 1e-3)))
        return e - e.mean()

    er, ed = envelope(r), envelope(d)
    # corr[k] = sum_n er[n] * ed[n + k]
    corr = sps.correlate(ed, er, mode="full", method="fft")
    zero = len(er) - 1
    lags = np.arange(0, max_delay + 1)
    lags = lags[zero + lags < len(corr)]
    # Normalise by the overlap so that long lags are not favoured or penalised.
    overlap = np.minimum(len(er), len(ed) - lags).astype(np.float64)
    score = corr[zero + lags] / np.maximum(overlap, 1.0)
    coarse = int(lags[int(np.argmax(score))])

    def lsd(k):
        return log_spectral_distance(r, d, k)

    near = [k for k in range(coarse - 32, coarse + 33, 2) if 0 <= k <= max_delay]
    best = min(near, key=lsd)
    return min((k for k in (best - 1, best, best + 1) if 0 <= k <= max_delay), key=lsd)


# ---------------------------------------------------------------- log-spectral distance


def log_spectral_distance_frames(ref, deg, delay: int = 0) -> np.ndarray:
    """Per active frame of ref, the log-spectral distance in dB.

    256-sample Hann frames every 128 samples; power summed into 31 bands of
    125 Hz from 62.5 to 3937.5 Hz; each band floored 40 dB below the frame's
    strongest band (and at 1e-3); per frame the RMS over bands of the
    difference of the log spectra. Frames of ref more than 20 dB below its
    loudest frame are left out. deg is read `delay` samples later.
    """
    r, d = _as_float(ref), _as_float(deg)
    n = _frame_count(len(r))
    if n == 0:
        return np.zeros(0)
    w = _hann(_LEN)

    def bands(x, start):
        fr = _frames(x, start, n)
        power = np.abs(np.fft.rfft(fr * w, axis=1)) ** 2
        p = power[:, 2:2 + 31 * 4].reshape(n, 31, 4).sum(axis=2)
        floor = np.maximum(p.max(axis=1, keepdims=True) * 1e-4, 1e-3)
        return 10.0 * np.log10(np.maximum(p, floor)), (fr * fr).sum(axis=1)

    rb, energy = bands(r, 0)
    db, _ = bands(d, delay)
    active = energy > energy.max() * 1e-2
    diff = rb[active] - db[active]
    return np.sqrt((diff * diff).mean(axis=1))


def log_spectral_distance(ref, deg, delay: int = 0) -> float:
    f = log_spectral_distance_frames(ref, deg, delay)
    return float(f.mean()) if len(f) else 0.0


# ---------------------------------------------------------------- Bark spectral distortion

# 40-phon equal-loudness contour (dB SPL) at standard frequencies.
_ELC_HZ = np.array([20, 25, 31.5, 40, 50, 63, 80, 100, 125, 160, 200, 250, 315, 400, 500, 630, 800, 1000,
                    1250, 1600, 2000, 2500, 3150, 4000, 5000])
_ELC_40 = np.array([99.85, 93.94, 88.17, 82.63, 77.78, 73.08, 68.48, 64.37, 60.59, 56.70, 53.41, 50.40, 47.58,
                    44.98, 43.05, 41.34, 40.06, 40.01, 41.82, 42.51, 39.23, 36.51, 35.61, 36.65, 40.01])
_BARK_BANDS = 17  # 0..17 Bark, up to about 3700 Hz
_LISTEN_DB_SPL = 70.0  # active speech level the listener sets
_FULL_SCALE_DB_SPL = 96.0  # a full-scale sine, before that gain


def _bark(f):
    return 13.0 * np.arctan(0.00076 * f) + 3.5 * np.arctan((f / 7500.0) ** 2)


@functools.lru_cache(maxsize=None)
def _bark_tables():
    freqs = np.arange(_LEN // 2 + 1) * RATE / _LEN
    z = _bark(freqs)
    band = np.floor(z).astype(int)
    band[0] = -1  # DC carries no loudness
    integrate = np.zeros((_BARK_BANDS, len(freqs)))
    for b in range(_BARK_BANDS):
        integrate[b, band == b] = 1.0
    # Schroeder's spreading function, masker band j on band i.
    dz = np.arange(_BARK_BANDS)[:, None] - np.arange(_BARK_BANDS)[None, :] + 0.474
    spread = 10.0 ** ((15.81 + 7.5 * dz - 17.5 * np.sqrt(1.0 + dz * dz)) / 10.0)
    centres = np.array([freqs[band == b].mean() for b in range(_BARK_BANDS)])
    above_40 = np.interp(np.log(centres), np.log(_ELC_HZ), _ELC_40) - 40.0
    return integrate, spread, above_40


def _loudness(x: np.ndarray, start: int, n: int, gain: float) -> np.ndarray:
    """Per frame, the specific loudness (sone) of each Bark band."""
    integrate, spread, above_40 = _bark_tables()
    w = _hann(_LEN)
    fr = _frames(x, start, n) * gain
    power = np.abs(np.fft.rfft(fr * w, axis=1)) ** 2 * (2.0 / (_LEN * (w * w).sum()))
    p = power @ integrate.T @ spread.T
    spl = 10.0 * np.log10(np.maximum(p, 1e-12) / (32767.0 ** 2 / 2.0)) + _FULL_SCALE_DB_SPL
    phon = spl - above_40
    return np.where(phon >= 40.0, 2.0 ** ((phon - 40.0) / 10.0), (np.maximum(phon, 0.0) / 40.0) ** 2.642)


def bark_spectral_distortion_frames(ref, deg, delay: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """Per active frame of ref: (sum over bands of squared loudness
    difference, sum over bands of squared reference loudness), in sone^2.

    ref is brought to a comfortable listening level by the gain that puts
    its active frames there, and deg to the same power over those frames (a
    listener sets the volume), so the measure judges distortion relative to
    the speech, neither its recorded level nor an overall gain. Frames of ref
    more than 30 dB below its loudest are left out.
    """
    r, d = _as_float(ref), _as_float(deg)
    n = _frame_count(len(r))
    if n == 0:
        return np.zeros(0), np.zeros(0)
    energy = (_frames(r, 0, n) ** 2).sum(axis=1)
    active = energy > energy.max() * 1e-3
    if not active.any():
        return np.zeros(0), np.zeros(0)
    rms = np.sqrt(energy[active].mean() / _LEN)
    target = 32767.0 / np.sqrt(2.0) * 10.0 ** ((_LISTEN_DB_SPL - _FULL_SCALE_DB_SPL) / 20.0)
    gain = target / rms
    deg_energy = (_frames(d, delay, n) ** 2).sum(axis=1)[active].sum()
    deg_gain = gain * np.sqrt(energy[active].sum() / deg_energy) if deg_energy > 0 else gain
    lr = _loudness(r, 0, n, gain)[active]
    ld = _loudness(d, delay, n, deg_gain)[active]
    return ((lr - ld) ** 2).sum(axis=1), (lr * lr).sum(axis=1)


def bark_spectral_distortion(ref, deg, delay: int = 0) -> float:
    num, den = bark_spectral_distortion_frames(ref, deg, delay)
    total = den.sum()
    return float(num.sum() / total) if total > 0 else 0.0


# ---------------------------------------------------------------- intelligibility

STOI_RATE = 10000
_ST_LEN, _ST_HOP, _ST_FFT = 256, 128, 512
_ST_BANDS, _ST_LOW_HZ = 15, 150.0
_ST_SEGMENT = 30  # frames, 384 ms
_ST_RANGE_DB = 40.0
_ST_CLIP = 1.0 + 10.0 ** (15.0 / 20.0)  # -15 dB signal-to-distortion bound
_EPS = np.finfo(np.float64).eps


@functools.lru_cache(maxsize=None)
def _st_window() -> np.ndarray:
    # Symmetric Hann without its zero end points.
    return np.hanning(_ST_LEN + 2)[1:-1]


@functools.lru_cache(maxsize=None)
def _third_octaves() -> np.ndarray:
    """(bands, bins) 0/1 matrix: each band runs from the bin nearest its lower
    edge up to, not including, the bin nearest its upper edge."""
    freqs = np.arange(_ST_FFT // 2 + 1) * STOI_RATE / _ST_FFT
    k = np.arange(_ST_BANDS)
    lower = _ST_LOW_HZ * 2.0 ** ((2 * k - 1) / 6.0)
    upper = _ST_LOW_HZ * 2.0 ** ((2 * k + 1) / 6.0)
    m = np.zeros((_ST_BANDS, len(freqs)))
    for j in range(_ST_BANDS):
        m[j, np.argmin(np.abs(freqs - lower[j])):np.argmin(np.abs(freqs - upper[j]))] = 1.0
    return m


def _st_frames(x: np.ndarray) -> np.ndarray:
    n = (len(x) - _ST_LEN) // _ST_HOP + 1 if len(x) >= _ST_LEN else 0
    return _frames(x, 0, n, _ST_LEN, _ST_HOP) * _st_window()


def _overlap_add(frames: np.ndarray) -> np.ndarray:
    out = np.zeros((len(frames) - 1) * _ST_HOP + _ST_LEN) if len(frames) else np.zeros(0)
    for i, f in enumerate(frames):
        out[i * _ST_HOP:i * _ST_HOP + _ST_LEN] += f
    return out


def _envelopes(x: np.ndarray) -> np.ndarray:
    """(bands, frames) one-third-octave magnitudes of the short-time spectrum."""
    power = np.abs(np.fft.rfft(_st_frames(x), _ST_FFT, axis=1)) ** 2
    return np.sqrt(power @ _third_octaves().T).T


def _normalise(x: np.ndarray, axis: int) -> np.ndarray:
    x = x - x.mean(axis=axis, keepdims=True)
    return x / (np.linalg.norm(x, axis=axis, keepdims=True) + _EPS)


def intelligibility_segments(ref, deg, delay: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """Per 384 ms segment, the STOI term (mean over bands of the clipped
    envelopes' correlation) and the ESTOI term (mean over frames of the
    normalised spectra's inner product). deg is read `delay` samples later."""
    r = _as_float(ref)
    d = _frames(_as_float(deg), delay, 1, len(r), len(r))[0] if len(r) else np.zeros(0)
    r, d = sps.resample_poly(r, 5, 4), sps.resample_poly(d, 5, 4)
    fr, fd = _st_frames(r), _st_frames(d)
    if len(fr) == 0:
        return np.zeros(0), np.zeros(0)
    level = 20.0 * np.log10(np.linalg.norm(fr, axis=1) + _EPS)
    keep = level > level.max() - _ST_RANGE_DB
    x, y = _envelopes(_overlap_add(fr[keep])), _envelopes(_overlap_add(fd[keep]))
    if x.shape[1] < _ST_SEGMENT:
        return np.zeros(0), np.zeros(0)
    # (segments, bands, frames): every run of 30 consecutive frames.
    xs = np.lib.stride_tricks.sliding_window_view(x, _ST_SEGMENT, axis=1).transpose(1, 0, 2)
    ys = np.lib.stride_tricks.sliding_window_view(y, _ST_SEGMENT, axis=1).transpose(1, 0, 2)

    scale = np.linalg.norm(xs, axis=2, keepdims=True) / (np.linalg.norm(ys, axis=2, keepdims=True) + _EPS)
    clipped = np.minimum(ys * scale, xs * _ST_CLIP)
    short = (_normalise(xs, 2) * _normalise(clipped, 2)).sum(axis=2).mean(axis=1)

    xn = _normalise(_normalise(xs, 2), 1)
    yn = _normalise(_normalise(ys, 2), 1)
    extended = (xn * yn).sum(axis=1).mean(axis=1)
    return short, extended


def _mean_of_segments(terms: np.ndarray) -> float:
    if len(terms) == 0:
        raise ValueError(f"intelligibility needs at least {_ST_SEGMENT} frames (384 ms) of the reference "
                         f"within {_ST_RANGE_DB:g} dB of its loudest")
    return float(terms.mean())


def stoi(ref, deg, delay: int = 0) -> float:
    return _mean_of_segments(intelligibility_segments(ref, deg, delay)[0])


def estoi(ref, deg, delay: int = 0) -> float:
    return _mean_of_segments(intelligibility_segments(ref, deg, delay)[1])


# ---------------------------------------------------------------- pitch

PITCH_MIN_HZ, PITCH_MAX_HZ = 60.0, 400.0
GROSS_ERROR = 0.2  # relative deviation that counts as a gross error


def _sptk_pitch() -> str:
    for p in ("/usr/libexec/sptk/bin/pitch", shutil.which("sptk-pitch") or ""):
        if p and os.access(p, os.X_OK):
            return p
    raise RuntimeError("SPTK's pitch is missing (Debian package sptk)")


def pitch_track(ref_pcm, fmin: float = PITCH_MIN_HZ, fmax: float = PITCH_MAX_HZ) -> np.ndarray:
    """f0 (Hz; 0 unvoiced) at the centre of each coded frame, by RAPT.

    Coded frame f describes the input centred on f * 180 - 90, so RAPT runs
    with a 90-sample shift and its frame 2f - 1 gives frame f. Frame 0 has no
    input of its own: NaN.
    """
    x = _as_float(ref_pcm).astype("<f4")
    with tempfile.NamedTemporaryFile(suffix=".f32") as tmp:
        x.tofile(tmp.name)
        out = subprocess.run([_sptk_pitch(), "-a", "0", "-s", str(RATE / 1000), "-p", str(FRAME // 2),
                              "-L", str(fmin), "-H", str(fmax), "-o", "1", tmp.name],
                             check=True, capture_output=True).stdout
    f0 = np.frombuffer(out, dtype="<f4").astype(np.float64)
    count = (len(x) + FRAME - 1) // FRAME + 1
    track = np.full(count, np.nan)
    idx = 2 * np.arange(1, count) - 1
    ok = idx < len(f0)
    track[1:][ok] = f0[idx[ok]]
    return track


@dataclasses.dataclass
class PitchErrors:
    frames: int = 0  # frames with a reference
    voicing_errors: int = 0  # voiced in one, unvoiced in the other
    both_voiced: int = 0
    gross: int = 0  # both voiced, pitch off by more than 20 %

    @property
    def gross_error_rate(self) -> float:
        return self.gross / self.both_voiced if self.both_voiced else 0.0

    @property
    def voicing_error_rate(self) -> float:
        return self.voicing_errors / self.frames if self.frames else 0.0

    def add(self, o: "PitchErrors") -> None:
        self.frames += o.frames
        self.voicing_errors += o.voicing_errors
        self.both_voiced += o.both_voiced
        self.gross += o.gross


def pitch_errors(ref_track, frames) -> PitchErrors:
    """Compares coded frames, rows of (pitch_hz, voicing) with frame k of the
    file in row k, with a reference track from pitch_track. A coded frame is
    voiced when its voicing is above 0. Frames beyond either end are left out.
    """
    ref = np.asarray(ref_track, dtype=np.float64)
    fr = np.asarray(frames, dtype=np.float64).reshape(-1, 2)
    n = min(len(ref), len(fr))
    ref, fr = ref[:n], fr[:n]
    defined = ~np.isnan(ref)
    ref, pitch, voicing = ref[defined], fr[defined, 0], fr[defined, 1]
    rv, cv = ref > 0, voicing > 0
    both = rv & cv
    gross = np.abs(pitch[both] - ref[both]) > GROSS_ERROR * ref[both]
    return PitchErrors(frames=int(defined.sum()), voicing_errors=int((rv != cv).sum()),
                       both_voiced=int(both.sum()), gross=int(gross.sum()))


def parse_frames_csv(text: str) -> np.ndarray:
    """(pitch_hz, voicing) rows from `qkd info --frames` CSV output."""
    lines = [line for line in text.splitlines() if line.strip()]
    if not lines:
        return np.zeros((0, 2))
    head = lines[0].split(",")
    ip, iv = head.index("pitch_hz"), head.index("voicing")
    rows = [line.split(",") for line in lines[1:]]
    # An unvoiced frame has no pitch: its field is empty.
    return np.array([[float(r[ip] or 0.0), float(r[iv])] for r in rows]).reshape(-1, 2)
