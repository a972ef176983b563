#!/usr/bin/env python3
"""The independent Python models against the golden vectors, bit for bit.

The decoder model decodes the stored frames as tests/plugin/test_golden.cpp
drives the decoding stream (warp 1, 0.5 and 2.5, a comfort-noise gap, the
perceptual mode's frames) and must give each stored PCM file; the encoder model
codes the opening frames of glide-input.raw and must give the start of
glide.qkd (it models the reference mode only). The cases run side by side so
that the whole check takes a few seconds.
"""
import concurrent.futures
import os
import pathlib
import struct
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
GOLDEN = ROOT / "tests" / "data" / "golden"
sys.path.insert(0, str(ROOT / "tools" / "model"))
import decoder_model  # noqa: E402
import encoder_model  # noqa: E402

ENCODED_FRAMES = 24  # the silence and the start of the first glide

# (frames, expected PCM, warp, {frames read: comfort-noise calls}), as in test_golden.cpp.
DECODINGS = [
    ("glide.qkd", "glide.raw", 1.0, {}),
    ("glide.qkd", "glide-warp0.5.raw", 0.5, {}),
    ("glide.qkd", "glide-warp2.5.raw", 2.5, {}),
    ("glide.qkd", "glide-gap.raw", 1.0, {40: 6}),
    ("glide-perceptual.qkd", "glide-perceptual.raw", 1.0, {}),
]


def check_decoding(case):
    frames, expected, warp, gaps = case
    pcm = decoder_model.decode_stream((GOLDEN / frames).read_bytes(), warp, gaps)
    decoded = struct.pack("<%dh" % len(pcm), *pcm)
    want = (GOLDEN / expected).read_bytes()
    if decoded != want:
        return f"decoder model: {frames} at warp {warp}, gaps {gaps}: {len(decoded)} bytes differ from {expected} " \
               f"({len(want)} bytes)"
    return None


def check_encoding():
    with tempfile.TemporaryDirectory() as tmp:
        qkd_out = os.path.join(tmp, "coded.qkd")
        encoder_model.encode_file(str(GOLDEN / "glide-input.raw"), qkd_out, frames=ENCODED_FRAMES)
        coded = pathlib.Path(qkd_out).read_bytes()
    if len(coded) != ENCODED_FRAMES * 9 or coded != (GOLDEN / "glide.qkd").read_bytes()[: len(coded)]:
        return f"encoder model: its {len(coded)} bytes differ from the start of glide.qkd"
    return None


def main():
    with concurrent.futures.ProcessPoolExecutor(max_workers=4) as pool:
        decodings = [pool.submit(check_decoding, case) for case in DECODINGS]
        encoding = pool.submit(check_encoding)
        faults = [f.result() for f in decodings] + [encoding.result()]
    faults = [f for f in faults if f is not None]
    for fault in faults:
        print(fault)
    if not faults:
        print(f"models: decoder exact on {len(DECODINGS)} golden decodings, encoder exact on {ENCODED_FRAMES} frames")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
