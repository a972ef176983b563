#!/usr/bin/env python3
"""Writes small seed inputs for the fuzz targets into <dir>/{decoder,encoder,stream,libqkd}."""
import math
import os
import random
import struct
import sys

root = sys.argv[1]
rng = random.Random(1)
for sub in ("decoder", "encoder", "stream", "libqkd"):
    os.makedirs(os.path.join(root, sub), exist_ok=True)


def write(sub, name, data):
    with open(os.path.join(root, sub, name), "wb") as f:
        f.write(bytes(data))


def speech_like(n, f0=120.0, seed=0):
    r = random.Random(seed)
    out = []
    for i in range(n):
        t = i / 8000.0
        env = 0.5 + 0.5 * math.sin(2 * math.pi * 3 * t)
        v = sum(math.sin(2 * math.pi * f0 * k * t) / k for k in range(1, 12))
        s = env * 6000 * v + r.gauss(0, 300)
        out.append(max(-32768, min(32767, int(s))))
    return out


def pcm_bytes(samples):
    return b"".join(struct.pack("<h", s) for s in samples)


write("encoder", "speech", pcm_bytes(speech_like(180 * 12)))
write("encoder", "square", pcm_bytes([32767 if (i // 20) % 2 else -32768 for i in range(180 * 6)]))
write("encoder", "silence_then_loud", pcm_bytes([0] * 900 + [32767, -32768] * 450))

for warp in (0, 53, 255):
    frames = bytes(rng.randrange(256) for _ in range(9 * 10))
    write("decoder", f"random_w{warp}", [warp, 255 - warp, 0x11, 0x80, 3] + list(frames))
write("decoder", "zeros", [42, 42, 0, 0, 0] + [0] * 90)
write("decoder", "ones", [42, 42, 0, 0, 0] + [255] * 90)

# failAt, inputSize (4), opCount, ops (6 each), pieceMask, payload
ops = bytes([0, 0x68, 0x01, 0, 0, 0,  2, 4, 0, 0x40, 0, 0,  0, 0x20, 0x03, 0, 0, 0,  1, 0, 0, 0, 0, 0,
             2, 5, 3, 0, 0, 0,  0, 0xFF, 0x0F, 0, 0, 0])
write("stream", "basic", bytes([0]) + struct.pack("<i", 900) + bytes([len(ops) // 6]) + ops + bytes([0]) +
      bytes(rng.randrange(256) for _ in range(9 * 12)))

# libqkd: 10-byte records, call then frame. Warps from 0.1 (refused) to 5.1 (refused)
# around decodes and concealment, over random frames and the golden ones.
golden = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "golden", "glide.qkd"),
              "rb").read()
records = []
for i, warp in enumerate((0, 4, 40, 255, 250, 200, 9)):
    records.append(bytes([3, warp]) + bytes(8))
    for f in range(6):
        call = 2 if f == 3 else 0
        records.append(bytes([call]) + golden[9 * (20 * i + f):9 * (20 * i + f + 1)])
write("libqkd", "golden_warps", b"".join(records))
write("libqkd", "random", bytes(rng.randrange(256) for _ in range(10 * 40)))
