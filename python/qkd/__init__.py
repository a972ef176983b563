"""The qkd speech codec: 8000 Hz, 16-bit mono speech in 9-byte frames of 180 samples (2978 bit/s).

    import numpy as np, qkd
    data = qkd.encode(pcm)                 # int16 samples at 8000 Hz -> bytes
    speech = qkd.decode(data, warp=1.5)    # -> np.ndarray of int16
    params = qkd.frames(data)              # per-frame pitch, voicing, energy, LSFs, indices

Errors of the library raise qkd.QkdError, whose .status is the library's QKD_ERR_ code.

Threads: coding releases the GIL, so different Encoder and Decoder objects run in
parallel; one object is for one thread at a time (its calls are serialized, but the
pieces it holds between calls belong to whoever calls next).
"""
from __future__ import annotations

import operator
from typing import Iterable

import numpy as np

from ._qkd import (
    FLUSH_FRAMES,
    FRAME_BITS,
    FRAME_BYTES,
    FRAME_SAMPLES,
    MAX_DECODE_SAMPLES,
    MODE_PERCEPTUAL,
    MODE_REFERENCE,
    SAMPLE_RATE,
    WARP_MAX,
    WARP_MIN,
    QkdError,
    strerror,
    version,
)
from . import _qkd

__all__ = [
    "encode", "decode", "frames", "Encoder", "Decoder", "QkdError", "strerror", "version",
    "SAMPLE_RATE", "FRAME_SAMPLES", "FRAME_BYTES", "FRAME_BITS", "WARP_MIN", "WARP_MAX",
    "MAX_DECODE_SAMPLES", "MODE_REFERENCE", "MODE_PERCEPTUAL", "FLUSH_FRAMES",
]

# The frame format's field names, as `qkd info` prints them: "pv" is the voicing's index.
_INDEX_NAMES = ("pv", "pitch") + tuple(f"lsf{i}" for i in range(1, 11)) + ("amp1", "amp2", "amp3", "energy")


def _samples(pcm) -> np.ndarray:
    a = np.asarray(pcm)
    if a.dtype != np.int16:
        raise TypeError(f"pcm must be int16 samples, not {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"pcm must be one-dimensional (mono), not of shape {a.shape}")
    return np.ascontiguousarray(a)


def _whole(value, what: str) -> int:
    """A whole number (int or a numpy integer), never a float rounded down."""
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be a whole number, not {type(value).__name__} {value!r}") from None


def _lost_frames(lost, count: int) -> list[int]:
    """The frame numbers in lost, sorted and each once. Each is checked as it
    comes, so that a huge range is refused at its first number past the end."""
    seen = set()
    for value in lost:
        f = _whole(value, "a lost frame number")
        if count == 0:
            raise ValueError("lost frames: the stream has no frames")
        if not 0 <= f < count:
            raise ValueError(f"lost frames must lie in 0 .. {count - 1}, not {f}")
        seen.add(f)
    return sorted(seen)


def _frame_bytes(data) -> bytes:
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"data must be bytes, not {type(data).__name__}")
    return bytes(data)


class Encoder:
    """Streaming encoder: any number of samples per call, whole frames out.

    The mode is chosen here: MODE_REFERENCE, or MODE_PERCEPTUAL (the analysis-by-synthesis
    search, same frame format, slower); any other value raises QkdError."""

    def __init__(self, mode: int = MODE_REFERENCE):
        self._enc = _qkd.Encoder(mode)
        self._pending = np.zeros(0, dtype=np.int16)

    @property
    def mode(self) -> int:
        return self._enc.mode

    def encode(self, pcm) -> bytes:
        """Codes every whole frame of the samples held so far; keeps the rest for the next call."""
        held = np.concatenate([self._pending, _samples(pcm)])
        whole = len(held) - len(held) % FRAME_SAMPLES
        self._pending = held[whole:]
        return self._enc.encode_frames(held[:whole])

    def flush(self, silence_frames: int = FLUSH_FRAMES) -> bytes:
        """Pads the held samples to a frame with zeros and adds frames of silence."""
        if silence_frames < 0:
            raise ValueError("silence_frames must not be negative")
        pad = (-len(self._pending)) % FRAME_SAMPLES + silence_frames * FRAME_SAMPLES
        return self.encode(np.zeros(pad, dtype=np.int16))


class Decoder:
    """Streaming decoder: any number of bytes per call; a piece shorter than a frame waits.

    enhanced=True plays the same frames (old files too) heard clearer, in place of
    the reference samples the golden vectors and `qkd decode` give by default."""

    def __init__(self, warp: float = 1.0, enhanced: bool = False):
        self._dec = _qkd.Decoder(bool(enhanced))
        self._pending = b""
        self.warp = warp

    @property
    def enhanced(self) -> bool:
        """Whether this decoder gives the enhanced decoding (chosen at creation)."""
        return self._dec.enhanced

    @property
    def warp(self) -> float:
        """Time warp, WARP_MIN .. WARP_MAX (2 plays twice as long); applies from the next frame."""
        return self._dec.warp

    @warp.setter
    def warp(self, value: float) -> None:
        self._dec.warp = float(value)

    @property
    def pending(self) -> int:
        """Bytes held back, waiting for the rest of their frame."""
        return len(self._pending)

    def decode(self, data) -> np.ndarray:
        held = self._pending + _frame_bytes(data)
        whole = len(held) - len(held) % FRAME_BYTES
        self._pending = held[whole:]
        return self._dec.decode_frames(held[:whole])

    def conceal(self, frames: int = 1) -> np.ndarray:
        """Comfort noise in place of lost frames."""
        return self._dec.conceal(_whole(frames, "frames"))


def encode(pcm, mode: int = MODE_REFERENCE, flush: bool = True) -> bytes:
    """int16 samples at 8000 Hz to frames. The last piece is padded to a frame with
    zeros; with flush, FLUSH_FRAMES frames of silence follow (as `qkd encode` does),
    so N samples give ceil(N / 180) + 2 frames."""
    enc = Encoder(mode)
    out = enc.encode(pcm)
    return out + enc.flush(FLUSH_FRAMES if flush else 0)


def decode(data, warp: float = 1.0, lost: Iterable[int] = (), enhanced: bool = False) -> np.ndarray:
    """Frames to int16 samples at 8000 Hz. Frames whose numbers are in lost are
    concealed with comfort noise instead of decoded. The length must be a
    multiple of FRAME_BYTES. enhanced=True: the enhanced decoding (`qkd decode
    --enhance`), not the reference samples."""
    data = _frame_bytes(data)
    if len(data) % FRAME_BYTES:
        raise ValueError(f"{len(data)} bytes is not a whole number of {FRAME_BYTES}-byte frames")
    lost = _lost_frames(lost, len(data) // FRAME_BYTES)
    dec = Decoder(warp, enhanced)
    parts, start = [], 0
    for f in lost:
        parts.append(dec.decode(data[start * FRAME_BYTES:f * FRAME_BYTES]))
        parts.append(dec.conceal(1))
        start = f + 1
    parts.append(dec.decode(data[start * FRAME_BYTES:]))
    return np.concatenate(parts) if parts else np.zeros(0, dtype=np.int16)


def frames(data) -> dict:
    """Per-frame parameters of whole frames, what `qkd info --frames` shows, as arrays:
    'time_s' (start of each frame), 'pitch_hz', 'voicing' (0..1), 'energy_db',
    'lsf_hz' (N x 10), 'amplitudes' (N x 90, harmonic k in column k - 1) and
    'indices' (N x 16, in the order of 'index_names', where 'pv' is the index
    whose value is 'voicing')."""
    data = _frame_bytes(data)
    if len(data) % FRAME_BYTES:
        raise ValueError(f"{len(data)} bytes is not a whole number of {FRAME_BYTES}-byte frames")
    out = _qkd.frame_params(data)
    out["time_s"] = np.arange(len(out["pitch_hz"])) * (FRAME_SAMPLES / SAMPLE_RATE)
    out["index_names"] = _INDEX_NAMES
    return out
