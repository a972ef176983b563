#!/usr/bin/python3
"""Encodes raw PCM with the qkd tool and with the encoder model and compares
the frames field by field.

  compare_encoder.py --tool BUILD/bin/qkd [--frames N] [--work DIR] IN.raw ...

For every input it prints the number of bit-exact frames, the first differing
frame and, per field, how many frames differ.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import decoder_model as dm  # noqa: E402
import encoder_model as em  # noqa: E402

NAMES = ['pv', 'pitch'] + ['lsf%d' % i for i in range(10)] + ['amp0', 'amp1', 'amp2', 'energy']


def unpack(frame):
    c = dm.BitCursor(bytearray(frame))
    return [c.read(w) for w in dm.FIELD_WIDTHS]


def compare(ref, mine):
    n = min(len(ref), len(mine)) // 9
    exact = 0
    first = None
    per_field = [0] * 16
    for f in range(n):
        a = ref[9 * f:9 * f + 9]
        b = mine[9 * f:9 * f + 9]
        if a == b:
            exact += 1
            continue
        ia, ib = unpack(a), unpack(b)
        if first is None:
            first = (f, [(NAMES[i], ia[i], ib[i]) for i in range(16) if ia[i] != ib[i]])
        for i in range(16):
            if ia[i] != ib[i]:
                per_field[i] += 1
    fields = ', '.join('%s %d' % (NAMES[i], per_field[i]) for i in range(16) if per_field[i])
    return n, exact, first, fields


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tool', required=True)
    ap.add_argument('--frames', type=int)
    ap.add_argument('--work', default='/tmp')
    ap.add_argument('inputs', nargs='+')
    a = ap.parse_args()
    for path in a.inputs:
        base = os.path.join(a.work, os.path.basename(path))
        subprocess.run([a.tool, 'encode', '--no-flush', path, base + '.ref.qkd'], check=True)
        em.encode_file(path, base + '.model.qkd', a.frames)
        ref = open(base + '.ref.qkd', 'rb').read()
        mine = open(base + '.model.qkd', 'rb').read()
        if a.frames is not None:
            ref = ref[:9 * a.frames]
        n, exact, first, fields = compare(ref, mine)
        print('%s: %d/%d frames exact; first diff %s; fields differing: %s' %
              (path, exact, n, first, fields or 'none'))


if __name__ == '__main__':
    main()
