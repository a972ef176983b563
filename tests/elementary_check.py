#!/usr/bin/env python3
"""Holds the engine's elementary functions to the correctly rounded value.

Reads lines "function x y ours libm" (hex floats; y is 0 for one-argument
functions, as the engine's call recorder writes them), computes each value
with mpmath at 200 bits, and checks that the engine's double is the correctly
rounded double and, rounded to float as most callers store it, the correctly
rounded float (for the NAME_f functions, which return a float, only the latter). Prints how often the C library's result differs at each
precision. Exits 1 when any engine result is not correctly rounded.

    tests/elementary_check.py calls.txt [more.txt ...]
"""
import struct
import sys
from fractions import Fraction

from mpmath import mp, mpf

mp.prec = 200
FLOAT_MIN, FLOAT_MAX = 2.0**-126, float.fromhex("0x1.fffffep+127")

FUNCTIONS = {
    "sin": lambda x, y: mp.sin(x),
    "cos": lambda x, y: mp.cos(x),
    "acos": lambda x, y: mp.acos(x),
    "exp": lambda x, y: mp.exp(x),
    "sinh": lambda x, y: mp.sinh(x),
    "log": lambda x, y: mp.log(x),
    "log2": lambda x, y: mp.log(x, 2),
    "log10": lambda x, y: mp.log10(x),
    "pow": lambda x, y: mp.power(x, y),
}


def round_fraction(q, bits):
    """q rounded to `bits` significant bits, ties to even, as a Fraction (normal range only)."""
    if q == 0:
        return q
    sign = -1 if q < 0 else 1
    q = abs(q)
    e = q.numerator.bit_length() - q.denominator.bit_length()
    if Fraction(2) ** e > q:
        e -= 1
    unit = Fraction(2) ** (e - bits + 1)
    n, rem = divmod(q, unit)
    if rem * 2 > unit or (rem * 2 == unit and n % 2 == 1):
        n += 1
    return sign * n * unit


def exact(v):
    """A finite mpf as a Fraction."""
    sign, man, exp, _ = v._mpf_
    man = -int(man) if sign else int(man)
    if exp >= 0:
        return Fraction(man * 2**exp)
    return Fraction(man, 2**-exp)


def to_float32(d):
    return struct.unpack("<f", struct.pack("<f", d))[0]


def check(lines):
    seen = set()
    counts = {}
    failures = []
    for line in lines:
        parts = line.split()
        if not parts or parts[0].startswith("#"):
            continue
        name, x, y, ours, libm = parts[0], *(float.fromhex(p) for p in parts[1:5])
        # NAME_f: a float result; the C library's double is rounded to float for it.
        float_only = name.endswith("_f")
        key = (name, x, y)
        if key in seen:
            continue
        seen.add(key)
        c = counts.setdefault(name, [0, 0, 0, 0, 0])
        c[0] += 1
        true = FUNCTIONS[name.removesuffix("_f")](mpf(x), mpf(y))
        want64 = float(exact(true))  # correctly rounded, subnormals included
        # Floats only where the value is a normal float; the engine stores none outside.
        in_float = FLOAT_MIN <= abs(want64) <= FLOAT_MAX
        want32 = float(round_fraction(exact(true), 24)) if in_float else None
        if not float_only and ours != want64:
            c[1] += 1
            failures.append(f"{name}({x.hex()}, {y.hex()}): {ours.hex()} instead of {want64.hex()}")
        if in_float and to_float32(ours) != want32:
            c[2] += 1
            failures.append(f"{name}({x.hex()}, {y.hex()}) as float: {to_float32(ours).hex()} instead of {want32.hex()}")
        c[3] += not float_only and libm != want64
        c[4] += in_float and to_float32(libm) != want32
    return counts, failures


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    lines = []
    for path in sys.argv[1:]:
        with open(path) as f:
            lines.extend(f)
    counts, failures = check(lines)
    print(f"{'function':8} {'calls':>8} {'own:double':>11} {'own:float':>10} {'libm:double':>12} {'libm:float':>11}")
    total = [0] * 5
    for name in sorted(counts):
        c = counts[name]
        total = [a + b for a, b in zip(total, c)]
        print(f"{name:8} {c[0]:8} {c[1]:11} {c[2]:10} {c[3]:12} {c[4]:11}")
    print(f"{'all':8} {total[0]:8} {total[1]:11} {total[2]:10} {total[3]:12} {total[4]:11}")
    print("(distinct calls, and how many of them are not correctly rounded at each precision)")
    for f in failures[:20]:
        print("not correctly rounded:", f)
    if total[0] == 0:
        sys.exit("elementary_check: no calls recorded")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
