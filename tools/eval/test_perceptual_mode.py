"""The perceptual encoder mode against the reference mode on held-out recorded
speech (tests/data/codebook/festvox_ru_holdout.raw, never trained or tuned on),
by the harness's own measures. Needs the built qkd: $QKD, else build/bin/qkd."""
import os
import subprocess
import tempfile

import numpy as np
import pytest

import measures as m

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURE = os.path.join(REPO, "tests", "data", "codebook", "festvox_ru_holdout.raw")


def qkd() -> str:
    path = os.environ.get("QKD") or os.path.join(REPO, "build", "bin", "qkd")
    assert os.access(path, os.X_OK), f"qkd is not built at {path}"
    return path


def code(pcm: np.ndarray, mode: str):
    """Decoded PCM and the (pitch_hz, voicing) rows of the frames."""
    with tempfile.TemporaryDirectory() as tmp:
        raw, coded, out = (os.path.join(tmp, n) for n in ("in.raw", "x.qkd", "out.raw"))
        pcm.astype("<i2").tofile(raw)
        subprocess.run([qkd(), "encode", "-q", "--mode", mode, raw, coded], check=True)
        subprocess.run([qkd(), "decode", "-q", coded, out], check=True)
        info = subprocess.run([qkd(), "info", "--frames", coded], check=True, capture_output=True, text=True)
        return np.fromfile(out, dtype="<i2"), m.parse_frames_csv(info.stdout)


# Measured at the fixture's level (peak -3 dBFS) and 30 dB below: perceptual
# distance 0.042 -> 0.031 and 0.037 -> 0.027; pitch errors (voicing-decision
# errors and gross pitch errors, of 262 frames) 32 + 3 -> 24 + 2 and
# 48 + 1 -> 39 + 0. The margins keep about half of each gain.
@pytest.mark.parametrize("gain", [1.0, 10.0 ** (-30 / 20)])
def test_perceptual_mode_beats_the_reference(gain):
    x = np.round(np.fromfile(FIXTURE, dtype="<i2") * gain).astype(np.int16)
    track = m.pitch_track(x)
    result = {}
    for mode in ("reference", "perceptual"):
        y, frames = code(x, mode)
        delay = m.align_delay(x, y)
        assert 250 <= delay <= 320, f"{mode}: implausible delay {delay}"
        result[mode] = (m.bark_spectral_distortion(x, y, delay), m.pitch_errors(track, frames))
    (ref_bsd, ref_pe), (per_bsd, per_pe) = result["reference"], result["perceptual"]
    assert per_bsd < 0.85 * ref_bsd
    assert per_pe.voicing_errors + per_pe.gross <= ref_pe.voicing_errors + ref_pe.gross - 5
    assert per_pe.gross <= ref_pe.gross
