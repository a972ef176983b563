"""Pictures of what the coder did.

    python3 -m qkd.plot IN [-o OUT.png|OUT.svg] [--title TEXT] [--dpi N]

IN is a WAV file (any rate and channel count: mixed to mono, resampled to
8000 Hz and coded here), a .qkd file, or raw 8000 Hz 16-bit mono PCM (.raw).
The picture shows the input's and the decoded speech's spectrograms one above
the other (the decoded one with the ten LSFs drawn over it), then the decoded
pitch, voicing and energy of every frame, all on the input's time axis.
"""
from __future__ import annotations

import argparse
import os
import sys
import tempfile

import numpy as np

import qkd

# The sample rates a WAV input may have: the range the qkd tool resamples
# to; outside it the resampler's filter or output would not fit in memory.
MIN_RATE = 1000
MAX_RATE = 384000
# Dots per inch of a .png: at 100 the picture is 1000 x 1000, at the most
# 6000 x 6000 (about 150 MB while it is drawn).
MIN_DPI = 10
MAX_DPI = 600

# Decoded speech lags the input by about this many samples (one frame in the
# encoder plus the synthesis); the decoded panels are drawn that much earlier
# so that they line up with the input.
DELAY_SAMPLES = 300


def load(path: str) -> tuple[np.ndarray | None, bytes]:
    """(input samples at 8000 Hz or None for a .qkd, frames)."""
    ext = os.path.splitext(path)[1].lower()
    if ext == ".qkd":
        with open(path, "rb") as f:
            data = f.read()
        if not data:
            raise ValueError(f"{path}: empty file, no frames")
        whole = len(data) - len(data) % qkd.FRAME_BYTES
        if whole == 0:
            raise ValueError(f"{path}: {len(data)} bytes, less than one {qkd.FRAME_BYTES}-byte frame")
        return None, data[:whole]
    if ext == ".raw":
        pcm = np.fromfile(path, dtype="<i2").astype(np.int16)
    elif ext in (".wav", ".wave"):
        pcm = _read_wav(path)
    else:
        raise ValueError(f"{path}: unknown input type '{ext}' (expected .wav, .qkd or .raw)")
    if len(pcm) == 0:
        raise ValueError(f"{path}: no samples")
    return pcm, qkd.encode(pcm)


def _read_wav(path: str) -> np.ndarray:
    import struct
    from math import gcd

    from scipy.io import wavfile
    from scipy.signal import resample_poly

    try:
        rate, x = wavfile.read(path)
    except ZeroDivisionError:
        raise ValueError(f"{path}: the WAV header declares no channels") from None
    except (ValueError, struct.error, EOFError) as e:
        raise ValueError(f"{path}: not a WAV file that can be read ({e})") from None
    if not MIN_RATE <= rate <= MAX_RATE:
        raise ValueError(f"{path}: {rate} Hz: the sample rate must be from {MIN_RATE} to {MAX_RATE} Hz")
    if x.dtype == np.uint8:
        x = (x.astype(np.float64) - 128.0) / 128.0
    elif np.issubdtype(x.dtype, np.integer):
        x = x.astype(np.float64) / float(-np.iinfo(x.dtype).min)
    else:
        x = x.astype(np.float64)
    if x.ndim == 2:
        x = x.mean(axis=1)
    if rate != qkd.SAMPLE_RATE:
        g = gcd(int(rate), qkd.SAMPLE_RATE)
        x = resample_poly(x, qkd.SAMPLE_RATE // g, int(rate) // g)
    return np.clip(np.round(x * 32768.0), -32768, 32767).astype(np.int16)


def figure(pcm: np.ndarray | None, data: bytes, title: str = ""):
    """The matplotlib figure for input samples (or None) and their frames."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    decoded = qkd.decode(data)
    p = qkd.frames(data)
    rate = qkd.SAMPLE_RATE
    # Frame k carries the analysis of input frame k - 1 (the encoder is one frame late).
    t_frames = (np.arange(len(p["pitch_hz"])) - 0.5) * qkd.FRAME_SAMPLES / rate
    aligned = decoded[DELAY_SAMPLES:] if pcm is not None else decoded
    t_end = max(len(pcm) if pcm is not None else 0, len(aligned)) / rate

    fig, axes = plt.subplots(5, 1, figsize=(10, 10), sharex=True,
                             gridspec_kw={"height_ratios": [3, 3, 1.4, 1.1, 1.4], "hspace": 0.3})
    # Room on the right for the level scale, so that every panel has the same width.
    fig.subplots_adjust(left=0.08, right=0.89, top=0.94 if title else 0.97, bottom=0.06)
    spec_kw = dict(Fs=rate, NFFT=256, noverlap=192, cmap="magma", vmin=-20, vmax=70, scale="dB")

    def spectrogram(ax, x, label):
        if x is None:
            ax.text(0.5, 0.5, "no input speech: a .qkd file", ha="center", va="center", transform=ax.transAxes)
            ax.set_facecolor("0.92")
        else:
            ax.specgram(x.astype(np.float64), **spec_kw)
        ax.set_ylim(0, rate / 2)
        ax.set_ylabel("frequency (Hz)")
        ax.set_title(label, loc="left", fontsize=10)

    spectrogram(axes[0], pcm, "input speech (8000 Hz)")
    spectrogram(axes[1], aligned, "decoded speech, with the ten decoded LSFs (white)"
                + (f", drawn {1000 * DELAY_SAMPLES / rate:.1f} ms earlier" if pcm is not None else ""))
    axes[1].plot(t_frames, p["lsf_hz"], color="white", linewidth=0.7, alpha=0.8)
    if axes[1].images:
        top, bottom = axes[0].get_position(), axes[1].get_position()
        cax = fig.add_axes([0.905, bottom.y0, 0.015, top.y1 - bottom.y0])
        fig.colorbar(axes[1].images[0], cax=cax).set_label("level (dB, relative)")

    voiced = p["voicing"] > 0
    ax = axes[2]
    # Unvoiced frames carry a pitch too, which the decoder does not use: not drawn.
    ax.plot(t_frames[voiced], p["pitch_hz"][voiced], ".", markersize=3, color="tab:blue")
    ax.set_ylabel("pitch (Hz)")
    top_hz = float(p["pitch_hz"][voiced].max()) if voiced.any() else 300.0
    ax.set_ylim(50, max(300.0, 1.1 * top_hz))
    ax.set_title("decoded pitch of the voiced frames", loc="left", fontsize=10)

    ax = axes[3]
    ax.step(t_frames, p["voicing"], where="mid", color="tab:green")
    ax.set_ylabel("voicing")
    ax.set_title("degree of voicing (0 unvoiced, 1 fully voiced)", loc="left", fontsize=10)
    ax.set_ylim(-0.05, 1.05)

    ax = axes[4]
    energy = np.where(p["energy_db"] > -900, p["energy_db"], np.nan)
    ax.step(t_frames, energy, where="mid", color="tab:red")
    ax.set_ylabel("energy (dB)")
    ax.set_title("residual energy", loc="left", fontsize=10)
    ax.set_xlabel("time (s)")
    ax.set_xlim(0, t_end)

    for ax in axes:
        ax.grid(True, alpha=0.25)
    if title:
        fig.suptitle(title)
    return fig


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m qkd.plot", description=__doc__.split("\n\n")[0])
    parser.add_argument("input", help="a .wav, .qkd or .raw (8000 Hz 16-bit mono) file")
    parser.add_argument("-o", "--output", help="the picture, .png or .svg (default: IN with .png)")
    parser.add_argument("--title", default=None, help="a title (default: the input's file name)")
    parser.add_argument("--dpi", type=int, default=100,
                        help=f"dots per inch of a .png, {MIN_DPI} to {MAX_DPI} (default 100: 1000 x 1000)")
    args = parser.parse_args(argv)
    if not MIN_DPI <= args.dpi <= MAX_DPI:
        print(f"qkd.plot: --dpi {args.dpi}: must be from {MIN_DPI} to {MAX_DPI}", file=sys.stderr)
        return 2

    out = args.output or os.path.splitext(args.input)[0] + ".png"
    fmt = os.path.splitext(out)[1].lower().lstrip(".")
    if fmt not in ("png", "svg"):
        print(f"qkd.plot: {out}: the picture must be .png or .svg", file=sys.stderr)
        return 2
    try:
        pcm, data = load(args.input)
        fig = figure(pcm, data, os.path.basename(args.input) if args.title is None else args.title)
    except (OSError, ValueError, MemoryError, qkd.QkdError) as e:
        print(f"qkd.plot: {e or type(e).__name__}", file=sys.stderr)
        return 1
    # Written beside the target and renamed, so a failure leaves no partial picture.
    folder = os.path.dirname(os.path.abspath(out))
    tmp = None
    try:
        fd, tmp = tempfile.mkstemp(dir=folder, suffix="." + fmt)
        with os.fdopen(fd, "wb") as f:
            fig.savefig(f, format=fmt, dpi=args.dpi, metadata={"Software": None} if fmt == "png" else {"Date": None})
        # mkstemp makes the file private; a picture gets the usual permissions.
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(tmp, 0o666 & ~mask)
        os.replace(tmp, out)
        tmp = None
    except (OSError, ValueError, MemoryError) as e:
        print(f"qkd.plot: {out}: {e or type(e).__name__}", file=sys.stderr)
        return 1
    finally:
        # Whatever stopped the drawing (Ctrl-C too), no piece of a picture stays.
        if tmp is not None and os.path.exists(tmp):
            os.unlink(tmp)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
