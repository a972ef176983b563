#!/usr/bin/python3
"""Independent reference model of the speech decoder, written without looking at
the C++ sources, to check the C++ decoder bit for bit.

Float32 is emulated by rounding every single-precision operation through
struct pack/unpack; Python floats are doubles, which serve for the
extended-precision dot products and the library calls (cos, sin, sqrt, acos,
pow, floor). The amplitude codebooks and the level tables are read as data from
quant/amp_codebooks.cpp and quant/quant_tables.cpp.

Usage:
  decoder_model.py decode IN.qkd OUT.raw [--warp F] [--gap START:COUNT ...]
      [--trace FILE]
  decoder_model.py selftest
  decoder_model.py make-frames OUT.qkd {random|zero} COUNT [SEED]

--gap START:COUNT requests comfort noise for COUNT refills starting before the
refill that would read frame START (as the decoding stream does with its
"Comfort noise frames" preference). --trace writes per-call intermediates.
"""
import math
import os
import random
import re
import struct
import sys

_F = struct.Struct('<f')
_PACK = _F.pack
_UNPACK = _F.unpack


def f32(x):
    """Round a double to the nearest single-precision value."""
    try:
        return _UNPACK(_PACK(x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def fadd(a, b):
    return f32(a + b)


def fsub(a, b):
    return f32(a - b)


def fmul(a, b):
    return f32(a * b)


def fdiv(a, b):
    if b == 0.0:
        if a == 0.0 or a != a:
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return f32(a / b)


def dot_product(a, b, n, ao=0, bo=0):
    acc = 0.0
    for i in range(n):
        acc += a[ao + i] * b[bo + i]
    return acc


# ---------------------------------------------------------------- tables

REPO = os.environ.get('QKD_REPO') or os.path.abspath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))

_FLOAT_RE = re.compile(r'[-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?f?')


def _floats(text):
    text = re.sub(r'//[^\n]*', '', text)
    return [f32(float(t.rstrip('f'))) for t in _FLOAT_RE.findall(text)]


def _block(src, name):
    i = src.index(name)
    j = src.index('{', i)
    k = src.index('}', j)
    return src[j + 1:k]


def load_tables():
    with open(os.path.join(REPO, 'quant', 'quant_tables.cpp')) as fh:
        qt = fh.read()
    with open(os.path.join(REPO, 'quant', 'amp_codebooks.cpp')) as fh:
        cb = fh.read()
    t = {}
    t['lsf_steps'] = [_floats(_block(qt, 'kLsfSteps%d[' % i)) for i in range(10)]
    t['pv_levels'] = _floats(_block(qt, 'PvLevels['))
    t['energy_levels'] = _floats(_block(qt, 'EnergyLevels['))
    data = _floats(_block(cb, 'AmpShapeCodebookData['))
    assert len(data) == 4440, len(data)
    books = []
    off = 0
    for c in range(16):
        dim = 15 if 6 <= c <= 10 else 10
        row = []
        for s in range(3):
            row.append(data[off:off + 8 * dim])
            off += 8 * dim
        books.append(row)
    t['amp_books'] = books
    assert [len(x) for x in t['lsf_steps']] == [32, 32, 32, 32, 16, 16, 16, 8, 8, 8]
    assert len(t['pv_levels']) == 16 and len(t['energy_levels']) == 32
    return t


TABLES = load_tables()
LSF_STEPS = TABLES['lsf_steps']
PV_LEVELS = TABLES['pv_levels']
ENERGY_LEVELS = TABLES['energy_levels']
AMP_BOOKS = TABLES['amp_books']

AMP_CLASS = ([(10.0, 20.0, 3500.0)] + [(10.0, 4.0, 3200.0)] * 5 + [(15.0, 6.0, 3200.0)] * 5 +
             [(10.0, 4.0, 3200.0)] * 5)


def class_grid(c):
    n, cc, top = AMP_CLASS[c]
    n = int(n)
    ratio = f32(top / math.sinh(n / cc))
    return [f32(math.sinh(k / cc) * ratio) for k in range(1, n + 1)]


AMP_GRIDS = [class_grid(c) for c in range(16)]

# ---------------------------------------------------------------- harmonic grid


def harmonic_count(pitch):
    return int(math.floor(pitch * 0.5 * 0.99609375))


def voiced_harmonic_count(pitch, pv):
    k = harmonic_count(pitch)
    return int(math.floor(k * pv + 0.5))


def resample_bands(from_p, to_p, count, src, total):
    dst = [0.0] * total
    if from_p == to_p:
        for i in range(count):
            dst[i] = src[i]
        return dst
    # literal reading: the period ratio is a float quotient, scaled exactly
    step = int(fdiv(from_p, to_p) * 16777216.0) & 0xFFFFFFFF
    pos = step
    i = 0
    while pos <= 16777216 and i < count:
        dst[i] = fmul(f32(pos * 2.0 ** -24), src[0])
        i += 1
        pos = (pos + step) & 0xFFFFFFFF
    while i < count:
        m = pos >> 24
        t = (pos & 16777215) * 2.0 ** -24
        dst[i] = fadd(src[m - 1], fmul(fsub(src[m], src[m - 1]), t))
        i += 1
        pos = (pos + step) & 0xFFFFFFFF
    return dst


# ---------------------------------------------------------------- real FFT

FFT_FORWARD = 1
FFT_SCALE = 2
FFT_NO_SCALE = 8
_TWIDDLES = {}
SQRT_HALF = f32(0.70710677)


def _cmul_d(a, b):
    return (a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0])


def twiddle_table(b):
    if b in _TWIDDLES:
        return _TWIDDLES[b]
    M = 1 << b
    tab = [(0.0, 0.0)] * (3 * M // 2 + 4)
    two_pi = f32(6.2831855)
    pi = f32(3.1415927)
    step = two_pi / M
    w1 = (math.cos(step), -math.sin(step))
    w3 = (math.cos(3 * step), -math.sin(3 * step))
    c1, c3 = w1, w3
    for k in range(1, M // 4 + 1):
        tab[2 * (k - 1)] = (f32(c1[0]), f32(c1[1]))
        tab[2 * (k - 1) + 1] = (f32(c3[0]), f32(c3[1]))
        c1 = _cmul_d(c1, w1)
        c3 = _cmul_d(c3, w3)
    hstep = pi / M
    z = (math.cos(hstep), math.sin(hstep))
    cur = z
    for k in range(1, M // 2 + 1):
        tab[M // 2 + k - 1] = (f32(0.5 * cur[0]), f32(0.5 - 0.5 * cur[1]))
        cur = _cmul_d(cur, z)
    for l in range(M // 2):
        tab[M + l] = (f32(math.cos(l * hstep)), f32(-math.sin(l * hstep)))
    _TWIDDLES[b] = tab
    return tab


def _cmulf(re, im, wr, wi):
    return (fsub(fmul(re, wr), fmul(im, wi)), fadd(fmul(re, wi), fmul(im, wr)))


def complex_kernel(re, im, M, tab, forward):
    """Split-radix decimation in frequency, natural order in, bit-reversed out."""

    def block(s, L):
        if L < 2:
            return
        if L == 2:
            a0r, a0i, a1r, a1i = re[s], im[s], re[s + 1], im[s + 1]
            re[s], im[s] = fadd(a0r, a1r), fadd(a0i, a1i)
            re[s + 1], im[s + 1] = fsub(a0r, a1r), fsub(a0i, a1i)
            return
        q = L // 4
        for i in range(q):
            i0, i1, i2, i3 = s + i, s + i + q, s + i + 2 * q, s + i + 3 * q
            ar, ai = fsub(re[i0], re[i2]), fsub(im[i0], im[i2])
            cr, ci = fsub(re[i1], re[i3]), fsub(im[i1], im[i3])
            re[i0], im[i0] = fadd(re[i0], re[i2]), fadd(im[i0], im[i2])
            re[i1], im[i1] = fadd(re[i1], re[i3]), fadd(im[i1], im[i3])
            if forward:
                # a - j c and a + j c
                xr, xi = fadd(ar, ci), fsub(ai, cr)
                yr, yi = fsub(ar, ci), fadd(ai, cr)
            else:
                xr, xi = fsub(ar, ci), fadd(ai, cr)
                yr, yi = fadd(ar, ci), fsub(ai, cr)
            if i == 0:
                re[i2], im[i2] = xr, xi
                re[i3], im[i3] = yr, yi
                continue
            if L >= 8 and i == L // 8:
                w1 = (SQRT_HALF, f32(-0.70710677))
                w3 = (f32(-0.70710677), f32(-0.70710677))
            else:
                k = i * M // L
                w1 = tab[2 * (k - 1)]
                w3 = tab[2 * (k - 1) + 1]
            if not forward:
                w1 = (w1[0], -w1[1])
                w3 = (w3[0], -w3[1])
            re[i2], im[i2] = _cmulf(xr, xi, w1[0], w1[1])
            re[i3], im[i3] = _cmulf(yr, yi, w3[0], w3[1])
        block(s, L // 2)
        block(s + 2 * q, q)
        block(s + 3 * q, q)

    block(0, M)


def bitrev_permute(re, im, a):
    n = 1 << a
    for i in range(n):
        r = int(format(i, '0%db' % a)[::-1], 2) if a > 0 else 0
        if r > i:
            re[i], re[r] = re[r], re[i]
            im[i], im[r] = im[r], im[i]


def real_fft_forward(data, m, flags, off=0):
    n = 1 << m
    M = n // 2
    b = m - 1
    tab = twiddle_table(b) if b >= 1 else None
    if m == 0:
        return
    re = [data[off + 2 * t] for t in range(M)]
    im = [data[off + 2 * t + 1] for t in range(M)]
    fwd = bool(flags & FFT_FORWARD)
    if b >= 1:
        complex_kernel(re, im, M, tab, fwd)
        bitrev_permute(re, im, b)
    r = fsub(re[0], im[0])
    re0 = fadd(re[0], im[0])
    out_re = list(re)
    out_im = list(im)
    out_re[0], out_im[0] = re0, 0.0
    if fwd:
        for k in range(1, M // 2):
            j = M - k
            c, s = tab[M // 2 + k - 1]
            Ar, Ai, Br, Bi = re[k], im[k], re[j], im[j]
            p = fsub(Ar, Br)
            qq = fadd(Ai, Bi)
            V = fadd(fmul(qq, c), fmul(p, s))
            U = fsub(fmul(qq, s), fmul(p, c))
            out_re[k], out_im[k] = fadd(Br, V), fsub(U, Bi)
            out_re[j], out_im[j] = fsub(Ar, V), fsub(U, Ai)
        if M >= 2:
            out_im[M // 2] = -im[M // 2]
    else:
        raise NotImplementedError('forward split without FFT_FORWARD is not used')
    for t in range(M):
        data[off + 2 * t] = out_re[t]
        data[off + 2 * t + 1] = out_im[t]
    data[off + n] = r
    data[off + n + 1] = 0.0
    if (flags & FFT_SCALE) and not (flags & FFT_NO_SCALE):
        sc = f32(1.0 / n)
        for i in range(n + 2):
            data[off + i] = fmul(data[off + i], sc)


def real_fft_inverse(data, m, flags, off=0):
    n = 1 << m
    M = n // 2
    b = m - 1
    tab = twiddle_table(b) if b >= 1 else None
    if m == 0:
        return
    fwd = bool(flags & FFT_FORWARD)
    x0 = data[off]
    xm = data[off + n]
    s = fadd(x0, xm)
    d = fsub(x0, xm)
    if b >= 1:
        for k in range(1, M // 2):
            j = M - k
            Ar, Ai = data[off + 2 * k], data[off + 2 * k + 1]
            Br, Bi = data[off + 2 * j], data[off + 2 * j + 1]
            wr, wi = tab[M + k]
            a = fsub(Ar, Br)
            e = fadd(Ai, Bi)
            S = fadd(Ar, Br)
            D = fsub(Ai, Bi)
            if not fwd:
                t = fadd(fmul(a, wr), fmul(e, wi))
                u = fsub(fmul(a, wi), fmul(e, wr))
            else:
                t = fsub(fmul(a, wr), fmul(e, wi))
                u = fsub(fmul(-a, wi), fmul(e, wr))
            data[off + 2 * k], data[off + 2 * k + 1] = fadd(S, u), fadd(D, t)
            data[off + 2 * j], data[off + 2 * j + 1] = fsub(S, u), fsub(t, D)
        h = M // 2
        data[off + 2 * h] = fmul(data[off + 2 * h], 2.0)
        data[off + 2 * h + 1] = fmul(data[off + 2 * h + 1], 2.0 if fwd else -2.0)
    data[off] = s
    data[off + 1] = d
    if b >= 1:
        re = [data[off + 2 * t] for t in range(M)]
        im = [data[off + 2 * t + 1] for t in range(M)]
        complex_kernel(re, im, M, tab, fwd)
        bitrev_permute(re, im, b)
        for t in range(M):
            data[off + 2 * t] = re[t]
            data[off + 2 * t + 1] = im[t]
    if (flags & FFT_SCALE) and not (flags & FFT_NO_SCALE):
        sc = f32(1.0 / n)
        for i in range(n):
            data[off + i] = fmul(data[off + i], sc)


# ---------------------------------------------------------------- LSF to LPC


def lsf_to_lpc(lsf, p=10, scale=f32(0.000125)):
    m = p // 2
    w = fmul(scale, f32(6.2831855))
    coef = [f32(-2.0 * math.cos(fmul(w, f))) for f in lsf]
    P = [0.0] * (m + 1)
    Q = [0.0] * (m + 1)
    P[0] = Q[0] = 1.0
    P[1] = coef[0]
    Q[1] = coef[1]
    for i in range(1, m):
        b = coef[2 * i]
        bq = coef[2 * i + 1]
        P[i + 1] = fadd(fmul(b, P[i]), fmul(2.0, P[i - 1]))
        Q[i + 1] = fadd(fmul(bq, Q[i]), fmul(2.0, Q[i - 1]))
        for k in range(i, 1, -1):
            P[k] = fadd(fadd(fmul(b, P[k - 1]), P[k]), P[k - 2])
            Q[k] = fadd(fadd(fmul(bq, Q[k - 1]), Q[k]), Q[k - 2])
        P[1] = fadd(P[1], b)
        Q[1] = fadd(Q[1], bq)
    for k in range(m, 0, -1):
        P[k] = fadd(P[k], P[k - 1])
        Q[k] = fsub(Q[k], Q[k - 1])
    a = [0.0] * (p + 1)
    a[0] = 1.0
    for i in range(1, m + 1):
        a[i] = fmul(fadd(P[i], Q[i]), 0.5)
        a[p + 1 - i] = fmul(fsub(P[i], Q[i]), 0.5)
    return a


# ---------------------------------------------------------------- dequantizers


def level_lookup(table, count, index):
    if index >= count:
        index = 0
    return table[index]


def pitch_dequantize(index):
    p = f32(index * (-0.42745098039215684) + 125.0)
    if p > 125.0:
        p = 125.0
    if p < 16.0:
        p = 16.0
    return p


def energy_dequantize(index):
    return 10.0 ** level_lookup(ENERGY_LEVELS, 32, index)


def lsf_dequantize(index):
    lsf = [0.0] * 10
    lsf[0] = LSF_STEPS[0][index[0]]
    for i in range(1, 10):
        lsf[i] = fadd(lsf[i - 1], LSF_STEPS[i][index[i]])
    if lsf[9] > 3900.0:
        lsf[9] = 3900.0
        for i in range(8, -1, -1):
            if fsub(lsf[i + 1], 40.0) < lsf[i]:
                lsf[i] = fsub(lsf[i + 1], 40.0)
            else:
                break
    return lsf


def interp_envelope(xs, ys, count, query, m):
    out = [0.0] * m
    d0 = fsub(xs[1], xs[0])
    inv = fdiv(1.0, d0)
    j = 1
    last = count - 1
    for q in range(m):
        v = query[q]
        if v == xs[0]:
            out[q] = ys[0]
        elif v < xs[0]:
            out[q] = fmul(v, fmul(inv, ys[0]))
        elif v == xs[last]:
            out[q] = ys[last]
        elif v > xs[last]:
            den = fsub(4000.0, xs[last])
            if den == 0.0:
                slope = fmul(-ys[last], inv)
            else:
                slope = fdiv(-ys[last], den)
            icpt = fsub(ys[last], fmul(slope, xs[last]))
            out[q] = fadd(fmul(slope, v), icpt)
        else:
            while v > xs[j]:
                j += 1
            x0, y0, x1, y1 = xs[j - 1], ys[j - 1], xs[j], ys[j]
            dx = fsub(x1, x0)
            dy = fsub(y1, y0)
            if dx == d0 or dx == 0.0:
                slope = fmul(dy, inv)
            else:
                slope = fdiv(dy, dx)
            icpt = fsub(y0, fmul(slope, x0))
            out[q] = fadd(fmul(slope, v), icpt)
    return out


def normalize_energy(v, n, target, off=0):
    e = f32(dot_product(v, v, n, off, off))
    if e > 0.0:
        # literal reading: float quotient, sqrt in double
        g = f32(math.sqrt(fdiv(target, e)))
        for i in range(n):
            v[off + i] = fmul(g, v[off + i])


def amp_dequantize(fp, idx):
    pitch = fp['pitch']
    K = harmonic_count(pitch)
    f0 = fdiv(8000.0, pitch)
    h = [fmul(float(k), f0) for k in range(1, K + 1)]
    c = idx['pv']
    n = int(AMP_CLASS[c][0])
    shape = [0.0] * n
    for s in range(3):
        book = AMP_BOOKS[c][s]
        e = idx['amp'][s]
        for jj in range(n):
            shape[jj] = fadd(shape[jj], book[e * n + jj])
    amps = interp_envelope(AMP_GRIDS[c], shape, n, h, K)
    e = f32(dot_product(amps, amps, K))
    if e > 0.0:
        g = f32(math.sqrt(AMP_G_QUOT(fp['resEnergy'], e)))
        amps = [fmul(a, g) for a in amps]
    fp['amplitudes'] = amps + [0.0] * (90 - K)


def _amp_quot_float(res, e):
    return fdiv(fmul(2.0, res), e)


def _amp_quot_double(res, e):
    return 2.0 * res / e


AMP_G_QUOT = _amp_quot_float


def dequantize_frame_params(idx, fp):
    fp['pitch'] = pitch_dequantize(idx['pitch'])
    fp['pv'] = level_lookup(PV_LEVELS, 16, idx['pv'])
    fp['resEnergy'] = f32(energy_dequantize(idx['energy']))
    fp['lsf'] = lsf_dequantize(idx['lsf'])
    amp_dequantize(fp, idx)


# ---------------------------------------------------------------- frame unpacking

FIELD_WIDTHS = [4, 8, 5, 5, 5, 5, 4, 4, 4, 3, 3, 3, 3, 3, 3, 5]


class BitCursor:
    def __init__(self, buf, byte=0, bit=0):
        self.buf = buf
        self.b = byte
        self.k = bit

    def read(self, n):
        mask = (1 << n) - 1
        e = self.k + n
        size = len(self.buf)
        if e > 8:
            v = self.buf[self.b] >> self.k
            self.b += 1
            if self.b >= size:
                self.b = 0
            v |= (self.buf[self.b] & (mask >> (8 - self.k))) << (8 - self.k)
            self.k = e - 8
        else:
            v = (self.buf[self.b] >> self.k) & mask
            if e == 8:
                self.k = 0
                self.b += 1
                if self.b >= size:
                    self.b = 0
            else:
                self.k = e
        return v & 0xFF

    def write(self, v, n):
        size = len(self.buf)
        if self.k == 0:
            self.buf[self.b] = v & 0xFF
        else:
            self.buf[self.b] |= (v << self.k) & 0xFF
        self.k += n
        if self.k > 8:
            self.b += 1
            if self.b >= size:
                self.b = 0
            self.buf[self.b] = (v >> (8 - (self.k - n))) & 0xFF
            self.k -= 8
        elif self.k == 8:
            self.k = 0
            self.b += 1
            if self.b >= size:
                self.b = 0


def frame_unpack(buf, idx):
    c = BitCursor(buf)
    vals = [c.read(w) for w in FIELD_WIDTHS]
    idx['pv'] = vals[0]
    idx['pitch'] = vals[1]
    idx['lsf'] = vals[2:12]
    idx['amp'] = vals[12:15]
    idx['energy'] = vals[15]
    assert (c.b, c.k) == (8, 3)


def frame_pack(vals):
    buf = bytearray(9)
    c = BitCursor(buf)
    for v, w in zip(vals, FIELD_WIDTHS):
        c.write(v, w)
    return bytes(buf)


# ---------------------------------------------------------------- excitation

SINE = [f32(math.sin(2.0 * math.pi * i / 256.0)) for i in range(320)]
BIN_WEIGHT = [0.0] * 129
for _k in range(1, 129):
    _th = math.pi * _k / 256.0
    BIN_WEIGHT[_k] = f32(0.5 * (_th / math.sin(_th)) ** 4)
BSPLINE = []
for _r in range(64):
    _t = _r / 64.0
    BSPLINE.append((f32((1 - _t) ** 3 / 6.0), f32((3 * _t ** 3 - 6 * _t ** 2 + 4) / 6.0),
                    f32((-3 * _t ** 3 + 3 * _t ** 2 + 3 * _t + 1) / 6.0), f32(_t ** 3 / 6.0)))


def random_next(ws):
    ws['seed'] = (16807 * ws['seed']) % 2147483647
    return ws['seed']


def waveform_build(C, phase, count, wave):
    # wave is addressed -1 .. 258: list index = address + 1
    for i in range(1, 259):
        wave[i] = 0.0
    for j in range(count):
        x = fmul(C[j], BIN_WEIGHT[j + 1])
        ph = phase[j]
        wave[1 + 2 * j + 2] = fmul(x, SINE[ph])
        wave[1 + 2 * j + 3] = fmul(-x, SINE[ph + 64])
    real_fft_inverse(wave, 8, FFT_NO_SCALE, off=1)


def waveform_read(ws, count, step, phase):
    w = ws['wave']
    w[1 + 256] = w[1 + 0]
    w[1 + 257] = w[1 + 1]
    w[1 + 258] = w[1 + 2]
    w[0] = w[1 + 255]
    pf = 65536.0 * fmul(256.0, phase)
    p = int(pf) & 0xFFFFFF if math.isfinite(pf) else 0
    d = int(65536.0 * step)
    out = [0.0] * count
    for t in range(count):
        i = p >> 16
        c0, c1, c2, c3 = BSPLINE[(p & 65535) >> 10]
        v = fmul(c0, w[i])
        v = fadd(v, fmul(c1, w[i + 1]))
        v = fadd(v, fmul(c2, w[i + 2]))
        v = fadd(v, fmul(c3, w[i + 3]))
        out[t] = v
        p = (p + d) & 0xFFFFFF
    return out, f32((p >> 8) * 2.0 ** -16)


def crossfade_add(old, new, X, L, out, off):
    h = (L - X) // 2
    o = off
    k = 0
    if (L - X) % 2:
        out[o] = fadd(out[o], old[k])
        o += 1
        k += 1
    for t in range(h):
        out[o] = fadd(out[o], old[k])
        o += 1
        k += 1
    wo, wn = 1.0, 0.0
    inc = fdiv(1.0, float(X)) if X else 0.0
    for t in range(X):
        out[o] = fadd(out[o], fadd(fmul(wo, old[k]), fmul(wn, new[t])))
        o += 1
        k += 1
        wo = fsub(wo, inc)
        wn = fadd(wn, inc)
    for t in range(h):
        out[o] = fadd(out[o], new[X + t])
        o += 1


def waveform_segment(C, phase, count, T, P, last_pitch, ws, out, off, L, Le):
    X = Le
    if (Le % 2) != (L % 2):
        X -= 1
    X = min(X, L)
    m = X + (L - X) // 2
    h = m - X
    old, _ = waveform_read(ws, m, ws['step'], ws['tablePhase'])
    waveform_build(C, phase, count, ws['wave'])
    ws['step'] = fdiv(256.0, T)
    s = fdiv(fmul(fadd(fdiv(float(h), last_pitch), ws['pitchPhase']), P), T)
    new, end = waveform_read(ws, m, ws['step'], s)
    ws['tablePhase'] = end
    pp = fadd(ws['pitchPhase'], fdiv(float(L), fmul(fadd(P, last_pitch), 0.5)))
    ws['pitchPhase'] = f32(pp - math.floor(pp))
    crossfade_add(old, new, X, L, out, off)


def _energy_add_float(acc, c):
    return fadd(acc, fmul(c, c))


def _energy_add_double(acc, c):
    return acc + c * c


EX_ENERGY_ADD = _energy_add_double


def excitation_synthesize(ws, amps, prev_amps, pitch, prev_pitch, pv, prev_pv, n, segments, out,
                          trace=None):
    L = n // segments
    Le = L if L % 2 == 0 else L - 1
    last_pitch = prev_pitch
    half = segments // 2
    for o in range(segments):
        if pv > 0 and prev_pv > 0:
            f = fdiv(float(o + 1), float(segments))
        else:
            f = 0.0 if o < half else 1.0
        v = prev_pv if o < half else pv
        if fdiv(abs(fsub(pitch, prev_pitch)), pitch) < 0.15:
            P = fadd(prev_pitch, fmul(fsub(pitch, prev_pitch), f))
        else:
            P = prev_pitch if o < half else pitch
        P = min(max(P, 8.0), 180.0)
        K = int(fdiv(125.0, P))
        if K < 1:
            K = 1
        T = fmul(float(K), P)
        nv = voiced_harmonic_count(P, v)
        nvK = min(K * nv, 90)
        nE = min(harmonic_count(T), 90)
        phase = [0] * 90
        if nv > 0:
            phase[((nv // 2) + 1) * K - 1] = 7
        A = resample_bands(prev_pitch, T, nE, prev_amps, 90)
        B = resample_bands(pitch, T, nE, amps, 90)
        C = [0.0] * 90
        for i in range(nE):
            C[i] = fadd(A[i], fmul(fsub(B[i], A[i]), f))
        for i in range(min(nvK, nE)):
            if (i + 1) % K != 0:
                C[i] = 0.0
        E = 0.0
        i = nvK + K - 1
        while i < nE:
            E = EX_ENERGY_ADD(E, C[i])
            i += K
        E = f32(E)
        if nE > nvK:
            normalize_energy(C, nE - nvK, fmul(E, 0.5), off=nvK)
        for i in range(nvK, nE):
            phase[i] = random_next(ws) & 255
        if trace is not None:
            trace.append(('seg', o, P, K, T, nv, nvK, nE, f, v))
        waveform_segment(C, phase, nE, T, P, last_pitch, ws, out, o * L, L, Le)
        last_pitch = P


# ---------------------------------------------------------------- synthesis filter and output blocks


NONFINITE_SILENCE = True


def synth_filter_run(lsf, work, st, n):
    q = int(n * 0.25)
    blocks = [q // 2, q, q, q, n - q // 2 - 3 * q]
    for i in range(10):
        work[i] = st['memory'][i]
    a = lsf_to_lpc(st['prevLsf'])
    t = 0
    for r in range(5):
        neg = [-a[10 - i] for i in range(10)]
        for _ in range(blocks[r]):
            y = dot_product(work, neg, 10, t, 0)
            work[10 + t] = SYNTH_ADD(work[10 + t], y)
            t += 1
        if r < 3:
            w = 0.25 * (r + 1)
            x = [fadd(st['prevLsf'][i], fmul(fsub(lsf[i], st['prevLsf'][i]), w)) for i in range(10)]
            for i in range(1, 10):
                if fadd(x[i], 45.0) < x[i - 1]:
                    x[i] = fadd(x[i - 1], 45.0)
            a = lsf_to_lpc(x)
        elif r == 3:
            a = lsf_to_lpc(lsf)
    # Deliberate, matching the engine: a filter
    # that is stable in exact arithmetic can overflow in single precision
    # (all-zero LSF indices do); non-finite samples become 0 and the history
    # restarts from zeros. Otherwise inf/NaN would carry on.
    lost = False
    if NONFINITE_SILENCE:
        for i in range(10, 10 + n):
            if not math.isfinite(work[i]):
                work[i] = 0.0
                lost = True
    st['prevLsf'] = list(lsf)
    st['memory'] = [0.0] * 10 if lost else work[n:n + 10]
    for i in range(10, 10 + n):
        if work[i] > 32000.0:
            work[i] = 32000.0
        elif work[i] < -32000.0:
            work[i] = -32000.0


def _synth_add_rounded(x, y):
    return fadd(x, f32(y))


def _synth_add_once(x, y):
    return f32(x + y)


SYNTH_ADD = _synth_add_rounded


def output_buffer_put(ob, n, x):
    fill = ob['fill']
    if fill + n < 180:
        for i in range(n):
            ob['slots'][ob['cur']][fill + i] = int(round(x[i]))
        ob['fill'] = fill + n
        ob['ready'] = 0
        return
    k = 180 - fill
    for i in range(k):
        ob['slots'][ob['cur']][fill + i] = int(round(x[i]))
    if ob['cur'] == 0:
        ob['cur'] = 1
        ob['ready'] = 1
    else:
        ob['cur'] = 0
        ob['ready'] = 2
    for i in range(n - k):
        ob['slots'][ob['cur']][i] = int(x[k + i])
    ob['fill'] = n - k


# ---------------------------------------------------------------- decoder state and sub-frames


def lsf_interpolate(cur, prev, w):
    out = [fadd(prev[i], fmul(fsub(cur[i], prev[i]), w)) for i in range(10)]
    for i in range(1, 10):
        if fadd(out[i - 1], 45.0) > out[i]:
            out[i] = fadd(out[i - 1], 45.0)
    if out[9] > 3999.0:
        out[9] = 3999.0
    return out


def subframe_interpolate(fp, s, last, e, dec):
    if s['subframesLeft'] == 0:
        s['subframeCount'] = 1 if e < 1.0 else int(math.ceil(e))
        s['subframesLeft'] = s['subframeCount']
        n = int(180.0 * e / s['subframeCount'])
        s['segments'] = n // 60
        s['length'] = (n // s['segments']) * s['segments']
    cnt = s['subframeCount']
    i = cnt - s['subframesLeft']
    onset = (last['pv'] == 0.0 and fp['pv'] > 0.0) or (fp['pv'] == 0.0 and last['pv'] > 0.0)
    if onset:
        w = 0.0 if i < cnt // 2 else 1.0
    else:
        w = fdiv(float(i + 1), float(cnt))
    s['pitch'] = fadd(last['pitch'], fmul(fsub(fp['pitch'], last['pitch']), w))
    nh = min(harmonic_count(s['pitch']), 90)
    A = resample_bands(last['pitch'], s['pitch'], nh, last['amplitudes'], 90)
    B = resample_bands(fp['pitch'], s['pitch'], nh, fp['amplitudes'], 90)
    s['amplitudes'] = [fadd(A[j], fmul(fsub(B[j], A[j]), w)) if j < nh else 0.0 for j in range(90)]
    s['lsf'] = lsf_interpolate(fp['lsf'], last['lsf'], w)
    s['pv'] = last['pv'] if w < 0.5 else fp['pv']
    s['subframesLeft'] -= 1
    if s['subframesLeft'] == 0:
        dec['newFrameFlag'] = 1
        last['pitch'] = fp['pitch']
        last['pv'] = fp['pv']
        last['amplitudes'] = list(fp['amplitudes'])
        last['lsf'] = list(fp['lsf'])
    else:
        dec['newFrameFlag'] = 0
    return w


def lsf_smooth_unvoiced(s, pv):
    lsf, sm = s['lsf'], s['lsfSmoothed']
    if pv > 0:
        s['smoothCount'] = 10
    else:
        s['smoothCount'] -= 1
    if s['smoothCount'] == 9:
        sm[:] = lsf
    if s['smoothCount'] < 10:
        for i in range(10):
            sm[i] = SMOOTH(sm[i], lsf[i])
    if s['smoothCount'] < 0:
        s['smoothCount'] = 0
        lsf[:] = sm


def _smooth_float(a, b):
    return fadd(fmul(f32(0.8), a), fmul(f32(0.2), b))


def _smooth_double(a, b):
    return f32(0.8 * a + 0.2 * b)


SMOOTH = _smooth_float


PF_BETA_DOUBLE = True


def formant_postfilter(a, pv, pitch, count, amp):
    if any(a[i] == 0.0 for i in range(1, 11)) or count == 0:
        return
    work = list(a) + [0.0] * (66 - 11)
    real_fft_forward(work, 6, FFT_FORWARD)
    eps = f32(0.000001)
    p = [fadd(fadd(fmul(work[2 * k], work[2 * k]), fmul(work[2 * k + 1], work[2 * k + 1])), eps)
         for k in range(32)]
    anchors = [(0, f32(math.sqrt(fdiv(1.0, p[0]))))]
    k = 1
    while k <= 30:
        if p[k] < p[k - 1] and p[k] < p[k + 1]:
            anchors.append((k, f32(math.sqrt(fdiv(1.0, p[k])))))
            k += 2
        else:
            k += 1
    anchors.append((31, f32(math.sqrt(fdiv(1.0, p[31])))))
    if pv <= 0.25:
        beta = -0.175
    elif pitch <= 53.33:
        beta = -0.1
    elif pitch <= 80.0:
        beta = -0.175
    else:
        beta = -0.25
    if not PF_BETA_DOUBLE:
        beta = f32(beta)
    hstep = int(fmul(fdiv(64.0, pitch), 16777216.0))
    q = hstep
    j = 0
    for ai in range(len(anchors) - 1):
        k0, e0 = anchors[ai]
        k1, e1 = anchors[ai + 1]
        slope = fdiv(fsub(e1, e0), float(k1 - k0))
        while j < count and (q >> 24) < k1:
            x = f32(q * 2.0 ** -24)
            line = fadd(e0, fmul(fsub(x, float(k0)), slope))
            b = q >> 24
            fr = (q & 0xFFFFFF) * 2.0 ** -24
            pi = fadd(p[b], fmul(fsub(p[b + 1], p[b]), fr))
            D = fmul(fmul(line, line), pi)
            if D > 1.0:
                g = f32(math.pow(D, beta))
                if g < f32(0.3):
                    g = f32(0.3)
                amp[j] = fmul(amp[j], g)
            q += hstep
            j += 1


# ---------------------------------------------------------------- comfort noise


def comfort_noise_apply(cn, fp):
    if cn['framePresent'] == 0:
        fp['resEnergy'] = cn['level']
        fp['pitch'] = 125.0
        fp['pv'] = 0.0
        n = harmonic_count(125.0)
        a = f32(math.sqrt(fdiv(fmul(2.0, cn['level']), float(n))))
        fp['amplitudes'] = [a] * n + [0.0] * (90 - n)
        lsf = list(cn['lsf'])
        for i in range(1, 10):
            if fadd(lsf[i - 1], 45.0) > lsf[i]:
                lsf[i] = fadd(lsf[i - 1], 45.0)
        fp['lsf'] = lsf
    elif fp['pv'] == 0.0:
        w = float(f32(1.0 - f32(0.97)))
        for i in range(10):
            cn['lsf'][i] = f32(0.97 * cn['lsf'][i] + w * fp['lsf'][i])
        if fp['resEnergy'] < cn['level']:
            cn['level'] = fp['resEnergy']
        else:
            cn['level'] = f32(cn['level'] * 1.01)
    if cn['framePresent'] == 1 and cn['prevFramePresent'] == 0:
        cn['fadeCount'] = 3
    if cn['fadeCount'] > 0:
        cn['fadeCount'] -= 1
        g = fmul(float(3 - cn['fadeCount']), f32(0.33333334))
        fp['amplitudes'] = [fmul(x, g) for x in fp['amplitudes']]
    cn['prevFramePresent'] = cn['framePresent']
    cn['framePresent'] = 1


# ---------------------------------------------------------------- decoder


class Decoder:
    def __init__(self):
        self.idx = {'pv': 0, 'pitch': 0, 'lsf': [0] * 10, 'amp': [0, 0, 0], 'energy': 0}
        self.fp = {'pv': 0.0, 'pitch': 0.0, 'resEnergy': 0.0, 'lsf': [0.0] * 10,
                   'amplitudes': [0.0] * 90}
        self.cn = {'framePresent': 1, 'prevFramePresent': 1, 'level': 500.0,
                   'lsf': [300.0 + 400.0 * i for i in range(10)], 'fadeCount': 0}
        self.sub = {'pitch': 0.0, 'pv': 0.0, 'amplitudes': [0.0] * 90, 'lsf': [0.0] * 10,
                    'prevPitch': 50.0, 'prevPv': 0.0, 'prevAmplitudes': [0.0] * 90,
                    'subframesLeft': 0, 'subframeCount': 1, 'length': 180, 'segments': 3,
                    'lsfSmoothed': [0.0] * 10, 'smoothCount': 10}
        self.last = {'pitch': 100.0, 'pv': 0.0, 'amplitudes': [0.0] * 90,
                     'lsf': [300.0 + 400.0 * i for i in range(10)]}
        self.ws = {'wave': [0.0] * 260, 'step': 0.0, 'tablePhase': 0.0, 'pitchPhase': 0.0,
                   'seed': 1}
        self.sf = {'prevLsf': [300.0 + 400.0 * i for i in range(10)], 'memory': [0.0] * 10}
        self.ob = {'slots': [[0] * 180, [0] * 180], 'fill': 0, 'cur': 0, 'ready': 0}
        self.warp = 1.0
        self.effectiveWarp = 1.0
        self.skipCount = 0
        self.outputFlag = 1
        self.newFrameFlag = 1
        self.trace = None

    def set_warp(self, w):
        w = f32(w)
        if not (w >= f32(0.2) and w <= 5.0):
            return 6165
        self.warp = w
        return 0

    def request_comfort_noise(self):
        self.cn['framePresent'] = 0

    def _skip(self):
        if self.skipCount != 0:
            self.skipCount -= 1
            return True
        if self.warp >= 1.0:
            self.skipCount = 0
        else:
            self.skipCount = int(math.floor(1.0 / self.warp)) - 1
        self.effectiveWarp = f32((self.skipCount + 1) * self.warp)
        return False

    def decode_frame(self, frame_bytes):
        """One engine decode call. Returns 180 samples or None."""
        if self.newFrameFlag == 1 and self.cn['framePresent'] != 0:
            frame_unpack(frame_bytes, self.idx)
        if self._skip():
            self.outputFlag = 0
            return None
        dequantize_frame_params(self.idx, self.fp)
        if self.trace is not None:
            self.trace.append(('deq', self.fp['pitch'], self.fp['pv'], self.fp['resEnergy'],
                               list(self.fp['lsf']), list(self.fp['amplitudes'])))
        comfort_noise_apply(self.cn, self.fp)
        pcm = self.synthesize()
        if self.newFrameFlag == 0 and self.cn['prevFramePresent'] == 0:
            self.cn['framePresent'] = 0
        return pcm if self.outputFlag else None

    def synthesize(self):
        s = self.sub
        dec = {'newFrameFlag': self.newFrameFlag}
        w = subframe_interpolate(self.fp, s, self.last, self.effectiveWarp, dec)
        self.newFrameFlag = dec['newFrameFlag']
        nh = min(harmonic_count(s['pitch']), 90)
        lsf_smooth_unvoiced(s, s['pv'])
        a = lsf_to_lpc(s['lsf'])
        formant_postfilter(a, s['pv'], s['pitch'], nh, s['amplitudes'])
        n = s['length']
        work = [0.0] * (10 + n)
        excitation_synthesize(self.ws, s['amplitudes'], s['prevAmplitudes'], s['pitch'],
                              s['prevPitch'], s['pv'], s['prevPv'], n, s['segments'], _View(work, 10), self.trace)
        if self.trace is not None:
            self.trace.append(('sub', w, s['pitch'], s['pv'], list(s['lsf']),
                               list(s['amplitudes']), n, work[10:10 + n]))
        synth_filter_run(s['lsf'], work, self.sf, n)
        output_buffer_put(self.ob, n, work[10:10 + n])
        pcm = None
        if self.ob['ready'] in (1, 2):
            pcm = list(self.ob['slots'][self.ob['ready'] - 1])
            self.outputFlag = 1
        else:
            self.outputFlag = 0
        s['prevAmplitudes'] = list(s['amplitudes'])
        s['prevPv'] = s['pv']
        s['prevPitch'] = s['pitch']
        return pcm


class _View:
    """Offset view of a list, so that the excitation adds into the work buffer."""

    def __init__(self, base, off):
        self.base = base
        self.off = off

    def __getitem__(self, i):
        return self.base[self.off + i]

    def __setitem__(self, i, v):
        self.base[self.off + i] = v


def decode_stream(data, warp=1.0, gaps=None, trace=None):
    """Runs the decoding stream's loop over a whole input; returns PCM samples."""
    dec = Decoder()
    dec.trace = trace
    gaps = dict(gaps or {})
    out = []
    pos = 0
    frame = bytes(9)
    frames_read = 0
    pending_cn = 0
    while True:
        if frames_read in gaps:
            pending_cn += gaps.pop(frames_read)
        if pending_cn > 0:
            dec.request_comfort_noise()
            pending_cn -= 1
        elif dec.newFrameFlag == 1:
            if pos + 9 > len(data):
                break
            frame = data[pos:pos + 9]
            pos += 9
            frames_read += 1
        dec.set_warp(warp)
        pcm = dec.decode_frame(frame)
        if trace is not None:
            trace.append(('call', frames_read, pcm is not None))
        if pcm is not None:
            out.extend(pcm)
    return out


# ---------------------------------------------------------------- self-test


def _naive_dft(x, sign):
    n = len(x)
    return [sum(x[t] * complex(math.cos(2 * math.pi * t * k / n), sign * math.sin(2 * math.pi * t * k / n))
                for t in range(n)) for k in range(n // 2 + 1)]


def selftest():
    rng = random.Random(5)
    # bit packing example
    vals = [5, 167, 17, 3, 30, 9, 12, 1, 8, 6, 2, 7, 4, 1, 5, 19]
    assert frame_pack(vals).hex() == '751a874f1c689de904', frame_pack(vals).hex()
    idx = {}
    frame_unpack(frame_pack(vals), idx)
    assert idx['pv'] == 5 and idx['lsf'][9] == 7 and idx['energy'] == 19
    # FFT against a direct DFT
    for m in (6, 8):
        n = 1 << m
        x = [f32(rng.uniform(-1, 1)) for _ in range(n)]
        data = x + [0.0, 0.0]
        real_fft_forward(data, m, FFT_FORWARD)
        ref = _naive_dft(x, -1)
        err = max(abs(complex(data[2 * k], data[2 * k + 1]) - ref[k]) for k in range(n // 2 + 1))
        assert err < 1e-3 * n, ('forward', m, err)
        bins = [0.0] * (n + 2)
        for k in range(n // 2 + 1):
            bins[2 * k] = f32(rng.uniform(-1, 1))
            bins[2 * k + 1] = f32(rng.uniform(-1, 1))
        y = list(bins)
        real_fft_inverse(y, m, FFT_NO_SCALE)
        for t in (0, 1, 5, n - 1):
            acc = bins[0] + (-1) ** t * bins[n]
            for k in range(1, n // 2):
                acc += 2 * (bins[2 * k] * math.cos(2 * math.pi * t * k / n) -
                            bins[2 * k + 1] * math.sin(2 * math.pi * t * k / n))
            assert abs(acc - y[t]) < 1e-3 * n, ('inverse', m, t, acc, y[t])
    # documented values
    assert [round(v, 2) for v in lsf_dequantize([0] * 10)] == [51.36, 83.04, 147.30, 221.06, 316.85,
                                                               409.70, 528.17, 651.14, 823.58, 932.25]
    mx = lsf_dequantize([31, 31, 31, 31, 15, 15, 15, 7, 7, 7])
    assert [round(v, 2) for v in mx] == [855.16, 1657.12, 2771.33, 3660, 3700, 3740, 3780, 3820, 3860,
                                         3900], mx
    assert pitch_dequantize(0) == 125.0 and pitch_dequantize(255) == 16.0
    assert abs(pitch_dequantize(128) - 70.29) < 0.01
    assert harmonic_count(125) == 62 and harmonic_count(16) == 7 and harmonic_count(180) == 89
    assert voiced_harmonic_count(100, 0.5) == 25
    ws = {'seed': 1}
    assert random_next(ws) == 16807 and random_next(ws) == 282475249
    for _ in range(9998):
        random_next(ws)
    assert ws['seed'] == 1043618065
    assert [round(g, 1) for g in AMP_GRIDS[0]] == [336.0, 672.8, 1011.3, 1352.3, 1696.7, 2045.3,
                                                     2399.1, 2758.9, 3125.5, 3500.0], AMP_GRIDS[0]
    src = [float(i + 1) for i in range(91)]
    d = resample_bands(125.0, 62.5, 3, src, 90)
    assert d[:4] == [2.0, 4.0, 6.0, 0.0]
    a = lsf_to_lpc([200.0 + 400.0 * i for i in range(10)])
    assert all(abs(a[i]) < 1e-5 for i in (1, 3, 5, 7, 9)), a
    # sub-frame layout table
    for warp, n_exp in ((0.2, 144), (0.3, 162), (0.5, 180), (0.6, 108), (0.75, 134), (0.9, 160),
                        (1.0, 180), (1.01, 90), (1.5, 134), (2.5, 150), (5.0, 180)):
        dd = Decoder()
        dd.set_warp(warp)
        dd._skip()
        dd.fp['pitch'] = 100.0
        s = dict(dd.sub)
        subframe_interpolate(dd.fp, s, dict(dd.last), dd.effectiveWarp, {})
        assert s['length'] == n_exp, (warp, s['length'])
    print('selftest ok')


# ---------------------------------------------------------------- main


def make_frames(path, kind, count, seed):
    rng = random.Random(seed)
    maxes = [(1 << w) - 1 for w in FIELD_WIDTHS]
    with open(path, 'wb') as fh:
        for _ in range(count):
            if kind == 'zero':
                vals = [0] * 16
            else:
                vals = [rng.randint(0, m) for m in maxes]
            fh.write(frame_pack(vals))


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    cmd = argv[1]
    if cmd == 'selftest':
        selftest()
        return 0
    if cmd == 'make-frames':
        make_frames(argv[2], argv[3], int(argv[4]), int(argv[5]) if len(argv) > 5 else 1)
        return 0
    if cmd == 'decode':
        args = argv[2:]
        warp = 1.0
        gaps = {}
        trace_path = None
        paths = []
        i = 0
        while i < len(args):
            if args[i] == '--warp':
                warp = float(args[i + 1])
                i += 2
            elif args[i] == '--gap':
                st, cnt = args[i + 1].split(':')
                gaps[int(st)] = gaps.get(int(st), 0) + int(cnt)
                i += 2
            elif args[i] == '--trace':
                trace_path = args[i + 1]
                i += 2
            else:
                paths.append(args[i])
                i += 1
        with open(paths[0], 'rb') as fh:
            data = fh.read()
        trace = [] if trace_path else None
        pcm = decode_stream(data, warp, gaps, trace)
        with open(paths[1], 'wb') as fh:
            fh.write(struct.pack('<%dh' % len(pcm), *pcm))
        if trace_path:
            with open(trace_path, 'w') as fh:
                for rec in trace:
                    fh.write(repr(rec) + '\n')
        return 0
    print(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
