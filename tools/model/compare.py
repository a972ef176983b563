#!/usr/bin/python3
"""Decodes .qkd inputs with the qkd tool (or the engine harness, which can also
request comfort noise) and with the decoder model, and compares the PCM.

  compare.py --tool BUILD/bin/qkd [--harness PATH] [--work DIR] IN.qkd ...

For every input and every warp of --warps (default 1,0.5,0.3,1.5,2.5) it
prints the sample count, the number of differing samples, the first
difference and the largest difference. With --harness it also runs each input
with the comfort-noise requests of --gaps (START:COUNT, default 3:2 and 10:5).
"""
import argparse
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import decoder_model as model  # noqa: E402


def read_pcm(path):
    with open(path, 'rb') as fh:
        b = fh.read()
    return list(struct.unpack('<%dh' % (len(b) // 2), b))


def compare(ref, mine):
    n = min(len(ref), len(mine))
    diffs = [i for i in range(n) if ref[i] != mine[i]]
    mx = max((abs(ref[i] - mine[i]) for i in diffs), default=0)
    status = 'EXACT' if not diffs and len(ref) == len(mine) else 'DIFF'
    first = diffs[0] if diffs else None
    return '%s samples %d/%d differing %d first %s max %d' % (status, len(ref), len(mine), len(diffs),
                                                              first, mx)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tool', required=True)
    ap.add_argument('--harness')
    ap.add_argument('--work', default='/tmp/qkd-model-compare')
    ap.add_argument('--warps', default='1,0.5,0.3,1.5,2.5')
    ap.add_argument('--gaps', default='3:2,10:5')
    ap.add_argument('inputs', nargs='+')
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    ok = True
    for path in a.inputs:
        with open(path, 'rb') as fh:
            data = fh.read()
        for w in a.warps.split(','):
            out = os.path.join(a.work, 'ref.raw')
            subprocess.run([a.tool, 'decode', path, out, '--warp', w], check=True)
            line = compare(read_pcm(out), model.decode_stream(data, float(w)))
            ok &= line.startswith('EXACT')
            print('%s warp %s: %s' % (os.path.basename(path), w, line), flush=True)
            if a.harness:
                gaps = {}
                for g in a.gaps.split(','):
                    st, cnt = g.split(':')
                    gaps[int(st)] = gaps.get(int(st), 0) + int(cnt)
                subprocess.run([a.harness, path, out, w] + a.gaps.split(','), check=True)
                line = compare(read_pcm(out), model.decode_stream(data, float(w), gaps))
                ok &= line.startswith('EXACT')
                print('%s warp %s gaps %s: %s' % (os.path.basename(path), w, a.gaps, line), flush=True)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
