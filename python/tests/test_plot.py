"""python3 -m qkd.plot: pictures of WAV, .qkd and .raw inputs, and its refusals."""
import subprocess
import sys

import numpy as np
import pytest
from scipy.io import wavfile

import qkd
from qkd import plot


@pytest.fixture
def wav(tmp_path, speech):
    # 16 kHz stereo, as recordings come: the plot resamples and mixes down.
    up = np.repeat(speech[:8000], 2)
    path = tmp_path / "speech.wav"
    wavfile.write(path, 16000, np.stack([up, up // 2], axis=1))
    return path


def run(*args):
    return subprocess.run([sys.executable, "-m", "qkd.plot", *map(str, args)], capture_output=True, text=True)


def test_wav_to_png_and_svg(tmp_path, wav):
    png = tmp_path / "a.png"
    r = run(wav, "-o", png)
    assert r.returncode == 0, r.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    svg = tmp_path / "a.svg"
    assert run(wav, "-o", svg).returncode == 0
    assert b"<svg" in svg.read_bytes()[:2000]
    # Default output: beside the input.
    assert run(wav).returncode == 0 and (tmp_path / "speech.png").exists()


def test_figure_has_both_spectrograms_tracks_and_units(wav):
    pcm, data = plot.load(str(wav))
    assert pcm.dtype == np.int16 and len(pcm) == 8000  # 16 kHz halved
    fig = plot.figure(pcm, data)
    axes, scale = fig.axes[:5], fig.axes[5:]
    labels = [a.get_ylabel() for a in axes]
    assert [a.get_ylabel() for a in scale] == ["level (dB, relative)"]
    assert labels == ["frequency (Hz)", "frequency (Hz)", "pitch (Hz)", "voicing", "energy (dB)"]
    assert axes[-1].get_xlabel() == "time (s)"
    assert len(axes[0].images) == 1 and len(axes[1].images) == 1
    assert len(axes[1].lines) == 10  # the LSFs over the decoded spectrogram
    # The voiced vowel shows: some frames voiced with a pitch near the signal's 110..170 Hz.
    pitch = axes[2].lines[0].get_ydata()
    assert len(pitch) > 0 and 90 < np.median(pitch) < 190


def test_qkd_and_raw_inputs(tmp_path, speech):
    q = tmp_path / "x.qkd"
    q.write_bytes(qkd.encode(speech[:4000]) + b"\1\2")  # trailing bytes are ignored
    assert run(q, "-o", tmp_path / "q.png").returncode == 0
    pcm, data = plot.load(str(q))
    assert pcm is None and len(data) % 9 == 0
    raw = tmp_path / "x.raw"
    speech[:4000].astype("<i2").tofile(raw)
    assert run(raw, "-o", tmp_path / "r.png").returncode == 0


def _wav_bytes(rate=8000, channels=None, cut=None):
    """A short 8-bit WAV, its channel count overwritten or its bytes cut short."""
    import io

    f = io.BytesIO()
    wavfile.write(f, rate, np.full(1800, 128, dtype=np.uint8))
    b = bytearray(f.getvalue())
    if channels is not None:
        b[22:24] = channels.to_bytes(2, "little")
    return bytes(b[:cut])


_RAW = object()  # 1800 samples of the speech as .raw


@pytest.mark.parametrize("make, args, code, message", [
    (None, ["missing.wav"], 1, "No such file"),
    (("x.txt", b""), ["x.txt"], 1, "unknown input type"),
    (("x.qkd", b""), ["x.qkd"], 1, "empty file"),
    (("ok.raw", _RAW), ["ok.raw", "-o", "out.jpg"], 2, "must be .png or .svg"),
    (("ok.raw", _RAW), ["ok.raw", "-o", "no/such/dir/out.png"], 1, "No such file"),
    (("ok.raw", _RAW), ["ok.raw", "--dpi", "0"], 2, "--dpi 0: must be from 10 to 600"),
    (("ok.raw", _RAW), ["ok.raw", "--dpi", "-1"], 2, "--dpi -1: must be from 10 to 600"),
    (("ok.raw", _RAW), ["ok.raw", "--dpi", "3000"], 2, "--dpi 3000: must be from 10 to 600"),
    (("ok.raw", _RAW), ["ok.raw", "--dpi", "100000"], 2, "--dpi 100000: must be from 10 to 600"),
    (("fast.wav", _wav_bytes(rate=2**31 - 1)), ["fast.wav"], 1, "2147483647 Hz: the sample rate must be from 1000"),
    (("slow.wav", _wav_bytes(rate=1)), ["slow.wav"], 1, "1 Hz: the sample rate must be from 1000"),
    (("mute.wav", _wav_bytes(channels=0)), ["mute.wav"], 1, "declares no channels"),
    (("cut.wav", _wav_bytes(cut=30)), ["cut.wav"], 1, "not a WAV file that can be read"),
])
def test_refusals_leave_no_picture(tmp_path, speech, make, args, code, message):
    if make:
        name, content = make
        p = tmp_path / name
        if content is _RAW:
            speech[:1800].astype("<i2").tofile(p)
        else:
            p.write_bytes(content)
    r = subprocess.run([sys.executable, "-m", "qkd.plot", *args], capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == code
    # One line saying what is wrong, no traceback, and no picture nor a piece of one.
    assert message in r.stderr and r.stderr.count("\n") == 1, r.stderr
    assert not list(tmp_path.glob("*.png")) and not list(tmp_path.glob("*.jpg"))

