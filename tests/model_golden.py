#!/usr/bin/env python3
"""The independent Python models against the golden vectors, bit for bit.

The decoder model decodes tests/data/golden/glide.qkd and must give glide.raw;
the encoder model codes the opening frames of the golden input (rebuilt here with
the same integer arithmetic as tests/plugin/test_golden.cpp) and must give the
start of glide.qkd. Kept short so that it runs in about a second.
"""
import os
import pathlib
import struct
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools" / "model"))
import decoder_model  # noqa: E402
import encoder_model  # noqa: E402

FRAME = 180
ENCODED_FRAMES = 24  # the silence and the start of the first glide


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def golden_input():
    sections = [(10, 0, 0, 0), (70, 1, 50, 100), (20, 2, 0, 0), (30, 1, 80, 60), (10, 0, 0, 0)]
    a1, a2 = (29337, 11963), (-15386, -14910)
    y1, y2 = [0, 0], [0, 0]
    seed = 20251222
    out = []
    for frames, kind, p0, p1 in sections:
        n = frames * FRAME
        next_pulse = 0
        for i in range(n):
            x = 0
            if kind == 1 and i * 256 >= next_pulse:
                x = 3000
                next_pulse += 256 * p0 + trunc_div(256 * (p1 - p0) * i, n)
            for r in range(2):
                y = x + ((a1[r] * y1[r] + a2[r] * y2[r]) >> 14)
                y2[r], y1[r] = y1[r], y
                x = y
            v = trunc_div(x, 2)
            if kind == 2:
                seed = (seed * 1664525 + 1013904223) & 0xFFFFFFFF
                v = trunc_div((seed >> 16) - 32768, 6)
            out.append(max(-32000, min(32000, v)))
    return out


def main():
    golden = ROOT / "tests" / "data" / "golden"
    expected_pcm = (golden / "glide.raw").read_bytes()
    expected_qkd = (golden / "glide.qkd").read_bytes()
    with tempfile.TemporaryDirectory() as tmp:
        pcm_out = os.path.join(tmp, "decoded.raw")
        decoder_model.main(["decoder_model.py", "decode", str(golden / "glide.qkd"), pcm_out])
        decoded = pathlib.Path(pcm_out).read_bytes()
        raw_in = os.path.join(tmp, "input.raw")
        pcm = golden_input()
        pathlib.Path(raw_in).write_bytes(struct.pack("<%dh" % len(pcm), *pcm))
        qkd_out = os.path.join(tmp, "coded.qkd")
        encoder_model.encode_file(raw_in, qkd_out, frames=ENCODED_FRAMES)
        coded = pathlib.Path(qkd_out).read_bytes()
    ok = True
    if decoded != expected_pcm:
        print(f"decoder model: {len(decoded)} bytes differ from glide.raw ({len(expected_pcm)} bytes)")
        ok = False
    if len(coded) != ENCODED_FRAMES * 9 or coded != expected_qkd[: len(coded)]:
        print(f"encoder model: its {len(coded)} bytes differ from the start of glide.qkd")
        ok = False
    if ok:
        print(f"models: decoder exact on {len(decoded) // 2} samples, encoder exact on {ENCODED_FRAMES} frames")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
