#!/usr/bin/python3
"""Independent model of the encoder: DC filter, history and Kaiser windows,
pitch tracker with its voice-activity detector, LPC and spectral analysis,
harmonic fit, voicing, quantization passes, residual amplitudes and frame
packing. Written apart from the C++ sources; float32 is emulated by
rounding every single-precision operation, doubles serve as the extended
accumulator and for library calls. Shares helpers with decoder_model.py.

  encoder_model.py encode IN.raw OUT.qkd [--frames N] [--trace FILE.json]
"""
import json
import math
import struct
import sys
import os

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import decoder_model as dm  # noqa: E402
from decoder_model import f32, fadd, fsub, fmul, fdiv, dot_product  # noqa: E402

FLT_MAX = f32(3.4028235e38)
EPS6 = f32(0.000001)


def fsqrt(x):
    return f32(math.sqrt(x)) if x >= 0.0 else math.nan


def rint_even(x):
    return int(round(x))  # Python rounds halves to even


# ---------------------------------------------------------------- LPC toolkit

def autocorrelation(count, x, n):
    return [f32(dot_product(x, x, n - k, 0, k)) for k in range(count)]


def levinson_durbin(r, p):
    E = r[0]
    if E == 0.0:
        E = f32(1e-37)
    a = [1.0] + [0.0] * p
    ks = [0.0] * p
    lim = f32(0.9999)
    for i in range(p):
        acc = 0.0
        for j in range(i + 1):
            acc = fadd(acc, fmul(a[j], r[i + 1 - j]))
        k = fdiv(acc, E)
        if k > lim:
            k = lim
        if k < -lim:
            k = -lim
        ks[i] = k
        na = list(a)
        na[i + 1] = -k
        for j in range(1, i + 1):
            na[j] = fsub(a[j], fmul(k, a[i + 1 - j]))
        na[0] = 1.0
        a = na
        E = fmul(fsub(1.0, fmul(k, k)), E)
    return a, ks, E


def weight_powers(a, p, g):
    g = f32(g)
    out = list(a)
    w = 1.0
    for i in range(p + 1):
        out[i] = fmul(w, a[i])
        w = fmul(w, g)
    return out


# ---------------------------------------------------------------- lpc_to_lsf

def _horner(X, g, x):
    b = X[g]
    d = 0.0
    q = [0.0] * g
    for i in range(g - 1, -1, -1):
        d = fadd(fmul(d, x), b)
        q[i] = b
        b = fadd(fmul(b, x), X[i])
    return b, d, q


def _newton(X, g, x):
    ok = True
    converged = False
    q = None
    v = 0.0
    for _ in range(15):
        v, dv, q = _horner(X, g, x)
        if dv == 0.0:
            return x, q, False
        step = fdiv(v, dv)
        x = fsub(x, step)
        if step <= 1e-6:
            converged = True
            break
    if not converged or not (abs(v) < 0.01):
        ok = False
    return x, q, ok


def solve_quartic(c):
    r = fdiv(1.0, c[4])
    a3, a2, a1, a0 = fmul(r, c[3]), fmul(r, c[2]), fmul(r, c[1]), fmul(r, c[0])
    P = -a2
    Q = fsub(fmul(a1, a3), fmul(4.0, a0))
    R = fsub(fsub(fmul(fmul(4.0, a2), a0), fmul(fmul(a3, a3), a0)), fmul(a1, a1))
    third = f32(0.33333334)
    s = fmul(P, third)
    E = fsub(Q, fmul(P, s))
    F = fadd(fsub(fmul(fmul(fmul(2.0, s), s), s), fmul(Q, s)), R)
    g = fsqrt(fmul(-E, third))
    G = fmul(2.0, g)
    arg = fdiv(fmul(3.0, F), fmul(E, G))
    theta = f32(math.acos(arg)) if -1.0 <= arg <= 1.0 else math.nan
    # open point: the cosine and the products around it stay in double, only y is rounded
    y = f32(G * math.cos(fmul(theta, third)) - s) if theta == theta else math.nan
    h = fdiv(a3, 2.0)
    W = fsqrt(fadd(fsub(fmul(fmul(a3, a3), 0.25), a2), y))
    V = fdiv(fsub(fmul(h, y), a1), W)
    u = fsub(W, h)
    e = fsqrt(fsub(fmul(u, u), fmul(2.0, fsub(y, V))))
    u2 = fadd(W, h)
    e2 = fsqrt(fsub(fmul(u2, u2), fmul(2.0, fadd(y, V))))
    return [fdiv(fadd(u, e), 2.0), fdiv(fsub(u, e), 2.0),
            fdiv(fadd(-u2, e2), 2.0), fdiv(fsub(-u2, e2), 2.0)]


def lpc_to_lsf(a, p=10, fs=8000.0):
    m = p // 2
    S = [0.0] * (m + 1)
    D = [0.0] * (m + 1)
    s = 1.0
    d = 1.0
    for k in range(1, m + 1):
        s = fsub(fadd(a[k], a[p + 1 - k]), s)
        d = fadd(fsub(a[k], a[p + 1 - k]), d)
        S[m - k] = s
        D[m - k] = d
    S[m] = D[m] = 1.0
    c = [1.0, -2.0] + [2.0 if j % 2 == 0 else -2.0 for j in range(2, m + 2)]
    XS = [0.0] * (m + 1)
    XD = [0.0] * (m + 1)
    for i in range(m + 1):
        XS[i] = S[i]
        XD[i] = D[i]
        j = 1
        while i + 2 * j <= m:
            XS[i] = fadd(XS[i], fmul(c[j], S[i + 2 * j]))
            XD[i] = fadd(XD[i], fmul(c[j], D[i + 2 * j]))
            c[j] = fsub(c[j], c[j - 1])
            j += 1
    ok = True
    x = 2.0
    x, XS, o1 = _newton(XS, m, x)
    r_s = x
    x, XD, o2 = _newton(XD, m, x)
    r_d = x
    ok = o1 and o2
    qs = solve_quartic(XS)
    qd = solve_quartic(XD)
    roots = [r_s, r_d]
    for i in range(4):
        roots += [qs[i], qd[i]]
    valid = ok and roots[0] < 2.0 and roots[-1] > -2.0
    for i in range(p):
        if roots[i] != roots[i]:
            valid = False
        if i > 0 and not (roots[i] <= roots[i - 1]):
            valid = False
    if valid:
        fac = fmul(f32(fs), f32(0.15915494))
        # open point: acos stays in double until the product with fs / 2 pi is stored
        return [f32(math.acos(fdiv(r, 2.0)) * fac) for r in roots], 0
    step = fdiv(f32(fs / 2.0), float(p))
    out = [fdiv(step, 2.0)]
    for i in range(1, p):
        out.append(fadd(out[-1], step))
    return out, 1


# ---------------------------------------------------------------- windows

def bessel_i0(x):
    y = fdiv(x, 2.0)
    s = 1.0
    power = y
    factor = 1.0
    for i in range(1, 21):
        t = fmul(power, factor)
        s = fadd(s, fmul(t, t))
        factor = fdiv(factor, float(i + 1))
        power = fmul(power, y)
    return s


def kaiser_half_window(N, beta):
    w = [0.0] * ((N + 1) // 2)
    inv = fdiv(1.0, bessel_i0(f32(beta)))
    d = fdiv(1.0, float(N - 1))
    w[0] = inv
    for i in range(1, N // 2):
        t = fsub(fmul(float(2 * i), d), 1.0)
        u = fsub(1.0, fmul(t, t))
        w[i] = fmul(bessel_i0(fmul(f32(beta), fsqrt(u))), inv)
    if N % 2:
        w[N // 2] = 1.0
    return w


def normalize_window_power(w, N):
    e = 0.0
    for i in range(N // 2):
        e = fadd(e, fmul(w[i], w[i]))
    e = fmul(2.0, e)
    if N % 2:
        e = fadd(e, fmul(w[N // 2], w[N // 2]))
    c = fsqrt(fdiv(float(N), e))
    return [fmul(v, c) for v in w]


def apply_half_window(x, w, N):
    out = list(x)
    for i in range(N // 2):
        out[i] = fmul(x[i], w[i])
        out[N - 1 - i] = fmul(x[N - 1 - i], w[i])
    if N % 2:
        out[N // 2] = fmul(x[N // 2], w[N // 2])
    return out


WINDOWS = {N: normalize_window_power(kaiser_half_window(N, 6.0), N) for N in (221, 241, 261)}


def full_window(N):
    h = WINDOWS[N]
    return [h[i] if i <= N // 2 else h[N - 1 - i] for i in range(N)]


def _window_transform():
    # the sample rows of the table match the window evaluated in double, not the stored floats
    def i0(x):
        s, p = 1.0, 1.0
        for k in range(1, 21):
            p *= (x / 2.0) / k
            s += p * p
        return s
    w = [i0(6.0 * math.sqrt(max(0.0, 1.0 - (2.0 * n / 220.0 - 1.0) ** 2))) for n in range(221)]
    W0 = sum(w)
    T = []
    for r in range(1024):
        f = r / 16384.0
        acc = 0.0
        for n in range(221):
            acc += w[n] * math.cos(6.283185307179586 * f * (n - 110))
        T.append(f32(abs(acc) / W0))
    return T + [0.0] * 12


WT = _window_transform()


def wt(idx):
    if idx >= len(WT):
        raise IndexError('window transform index %d' % idx)
    return WT[idx]


# ---------------------------------------------------------------- spectrum and fit

def analysis_spectrum(x, N):
    h = N // 2
    buf = [0.0] * 514
    for i in range(h):
        buf[512 - h + i] = x[i]
    for i in range(N - h):
        buf[i] = x[h + i]
    dm.real_fft_forward(buf, 9, dm.FFT_FORWARD)
    re = [buf[2 * k] for k in range(256)]
    im = [buf[2 * k + 1] for k in range(256)]
    pw = [fadd(fmul(re[k], re[k]), fmul(im[k], im[k])) for k in range(256)]
    return re, im, pw


def geometry(P, N):
    sigma = rint_even(fmul(float(N - 1), f32(0.14545454)))
    if P < 9.0:
        sigma -= 1
    if fmul(1036.0, P) < 256.0 * sigma:
        sigma = 32
    f0 = fdiv(512.0, P)
    F = rint_even(fmul(f0, 4194304.0))
    H = rint_even(fmul(fmul(f0, 0.5), 4194304.0))
    return sigma, F, H


def band_bins(lo, hi, q, sigma):
    j = lo
    out = []
    while q - sigma * j >= 0:
        out.append(j)
        j += 1
    while j < hi:
        out.append(j)
        j += 1
    return out


def _q(sigma, A):
    return (sigma * (A >> 6) - 32768) >> 16


def harmonic_fit_error(P, re, im, N, first, last):
    sigma, F, H = geometry(P, N)
    s = fmul(P, 0.001953125)
    k1 = rint_even(fmul(float(first), s))
    k2 = rint_even(fmul(float(last), s))
    if (k2 * F + 2097152) >> 22 >= 256:
        k2 -= 1
    err = EPS6
    A = (k1 - 1) * F
    lo = max((A + H + 2097152) >> 22, first)
    for k in range(k1, k2 + 1):
        A += F
        hi = min((A + H + 2097152) >> 22, last)
        c = (A + 2097152) >> 22
        q = _q(sigma, A)
        for j in band_bins(lo, hi, q, sigma):
            w = wt(abs(q - sigma * j))
            err = fadd(fadd(err, abs(fsub(re[j], fmul(re[c], w)))), abs(fsub(im[j], fmul(im[c], w))))
        lo = hi
    return err


def harmonic_match_ratios(P, re, im, pw, N):
    sigma, F, H = geometry(P, N)
    K = min(dm.harmonic_count(P), 90)
    ratios = [0.0] * 90
    A = 0
    lo = (H + 2097152) >> 22
    for k in range(1, K + 1):
        A += F
        hi = min((A + H + 2097152) >> 22, 255)
        c = (A + 2097152) >> 22
        q = _q(sigma, A)
        errE = EPS6
        totE = EPS6
        for j in band_bins(lo, hi, q, sigma):
            w = wt(abs(q - sigma * j))
            a = fsub(re[j], fmul(re[c], w))
            b = fsub(im[j], fmul(im[c], w))
            errE = fadd(fadd(errE, fmul(a, a)), fmul(b, b))
            totE = fadd(totE, pw[j])
        ratios[k - 1] = fdiv(errE, totE)
        lo = hi
    return K, ratios


def refine_pitch_spectral(pitch, re, im, pw, N):
    if pitch < 8.0:
        pitch = 8.0
    best = pitch
    best_err = FLT_MAX
    for off in (-1.5, -0.75, 0.0, 0.75, 1.5):
        c = fadd(pitch, off)
        e = FLT_MAX if c < 8.0 else harmonic_fit_error(c, re, im, N, 3, 64)
        if best_err > e:
            best, best_err = c, e
    p1 = best
    for off in (-0.5, -0.25, 0.25, 0.5):
        c = fadd(p1, off)
        e = FLT_MAX if c < 8.0 else harmonic_fit_error(c, re, im, N, 3, 64)
        if best_err > e:
            best, best_err = c, e
    if best > 182.0:
        best = 182.0
    K, ratios = harmonic_match_ratios(best, re, im, pw, N)
    return best, ratios


# ---------------------------------------------------------------- VAD

class Vad:
    def __init__(self):
        self.prevLevelDb = 50.0
        self.frameCount = 0
        self.speechLevel = 70.0
        self.noiseLevel = 50.0
        self.hangover = 0
        self.allowHangover = 0
        self.prevDecision = 1
        self.dynamicRange = 20.0

    def update(self, e, ratio):
        Ep = self.prevLevelDb
        L = f32(10.0 * math.log10(e)) if e > 0.0 else -math.inf
        self.prevLevelDb = L
        if ratio > f32(0.7):
            self.speechLevel = fsub(self.speechLevel, f32(0.1125))
            if Ep > self.speechLevel:
                self.speechLevel = Ep
        if self.frameCount > 4 and ratio < 0.5:
            self.noiseLevel = fadd(self.noiseLevel, f32(0.99999905))
            if Ep < self.noiseLevel and Ep > 10.0:
                self.noiseLevel = Ep
        m = fadd(fmul(self.dynamicRange, f32(0.85)),
                 fmul(fsub(self.speechLevel, self.noiseLevel), f32(0.14999998)))
        if self.prevDecision == 1:
            thr = fadd(self.noiseLevel, fmul(m, f32(0.2)))
        else:
            thr = fadd(self.noiseLevel, fmul(m, f32(0.3)))
        if self.frameCount > 4 and m < 15.0:
            self.noiseLevel = fsub(self.speechLevel, 15.0)
        d = 1 if (Ep > thr or L > thr) else 0
        active = d
        if d == 0:
            if self.prevDecision == 1:
                if m <= 15.0:
                    self.hangover = 40
                elif m >= 35.0:
                    self.hangover = 10
                else:
                    self.hangover = int(fsub(62.5, fmul(1.5, m)))
            self.hangover -= 1
            if self.hangover > 0:
                active = 1
            else:
                self.hangover = 0
        allowed = d
        if m > 10.0 and ratio > f32(0.513):
            allowed = 1
        if allowed == 1:
            self.allowHangover = 0
        else:
            if self.allowHangover <= 4:
                allowed = 1
            self.allowHangover = min(self.allowHangover + 1, 5)
        self.frameCount = min(self.frameCount + 1, 5)
        self.prevDecision = d
        self.dynamicRange = m
        return active, allowed


# ---------------------------------------------------------------- pitch tracker

HP = [f32(v) for v in (0.8966984, -3.584562, 5.3757277, -3.584562, 0.8966984,
                       -3.7907722, 5.396825, -3.4197028, 0.81372434)]
LP = [f32(v) for v in (0.13209632, 0.16441597, 0.16441597, 0.13209632,
                       -1.0045757, 0.75391006, -0.1563097)]


def iir_filter(x, off, count, coefs, p, st):
    for n in range(count):
        xv = x[off + n]
        if p == 0:
            x[off + n] = fmul(coefs[0], xv)
            continue
        y = fadd(fmul(coefs[0], xv), st[0])
        for i in range(1, p):
            st[i - 1] = fadd(fsub(fmul(coefs[i], xv), fmul(coefs[p + i], y)), st[i])
        st[p - 1] = fsub(fmul(coefs[p], xv), fmul(coefs[2 * p], y))
        x[off + n] = y


def _lpc_window():
    tp = 6.283185307179586
    w = []
    for i in range(180):
        if i < 135:
            w.append(f32(0.54 - 0.46 * math.cos(tp * i / 269)))
        else:
            w.append(f32(0.54 - 0.46 * math.cos(tp * (i - 90) / 89)))
    return w


def _lag_weights():
    e = f32(0.27777779)
    p = f32(5.0 ** e)
    return [1.0] + [f32(p / (j ** e)) for j in range(6, 91)]


def _near(frac):
    st, ct = [], []
    for i in range(86):
        j = i + 5
        g = int(math.floor(fmul(f32(frac), float(j)) + 0.5))
        s = max(i - g, 0)
        e = min(i + g, 85)
        st.append(s)
        ct.append(e - s + 1)
    return st, ct


LPC_WINDOW = _lpc_window()
LAG_WEIGHTS = _lag_weights()
NEAR25 = _near(0.25)
NEAR155 = _near(0.155)


def argmax_float(v, off, n):
    bi, bv = 0, v[off]
    for i in range(1, n):
        if v[off + i] > bv:
            bi, bv = i, v[off + i]
    return bi, bv


def parabolic_peak(a, b, c):
    d = fsub(fdiv(fadd(a, c), 2.0), b)
    e = fdiv(fsub(c, a), 2.0)
    t = fdiv(-e, fmul(2.0, d)) if d != 0.0 else 0.0
    peak = fadd(b, fmul(t, fadd(e, fmul(d, t))))
    return t, peak


def raised_cosine_window(x, N, A, B):
    c1 = f32(math.cos(fdiv(f32(6.2831855), float(N - 1))))
    two_c1 = fmul(2.0, c1)
    cp, cc = 1.0, 1.0
    for i in range(N // 2):
        if i == 0:
            c = 1.0
        elif i == 1:
            c = c1
        else:
            c = fsub(fmul(two_c1, cc), cp)
        if i >= 1:
            cp, cc = cc, c
        fac = fsub(A, fmul(B, c))
        x[i] = fmul(x[i], fac)
        x[N - 1 - i] = fmul(x[N - 1 - i], fac)
    if N % 2:
        x[N // 2] = fmul(x[N // 2], fadd(A, B))


class PitchState:
    def __init__(self):
        self.hp = [0.0] * 4
        self.lp = [0.0] * 3
        self.decimated = [0.0] * 135
        self.prevCorr = [-1.0] * 86
        acc = 0.0
        self.prevLsf = []
        for i in range(10):
            acc = fadd(acc, f32(363.6))
            self.prevLsf.append(acc)
        self.whiten = [0.0] * 10
        self.lag = 40
        self.prevLag = 40
        self.lagScore = -1.0
        self.prevLagScore = -1.0
        self.vad = Vad()


def whiten_frame(x, st):
    w = [fmul(x[i], LPC_WINDOW[i]) for i in range(180)]
    r = autocorrelation(11, w, 180)
    a, _, _ = levinson_durbin(r, 10)
    a = weight_powers(a, 10, 0.9921875)
    lsf, _ = lpc_to_lsf(a, 10, 8000.0)
    gam = 0.9921875
    for i in range(1, 10):
        if fsub(lsf[i], lsf[i - 1]) < 64.0:
            gam = 0.98828125
    third = f32(0.33333334)
    phi = third
    for q in range(3):
        lq = [fadd(fmul(fsub(lsf[i], st.prevLsf[i]), phi), st.prevLsf[i]) for i in range(10)]
        aq = dm.lsf_to_lpc(lq, 10, f32(0.000125))
        bq = weight_powers(aq, 10, gam)
        dq = weight_powers(aq, 10, 0.8)
        iir_filter(x, 60 * q, 60, bq + dq[1:], 10, st.whiten)
        phi = fadd(phi, third)
    st.prevLsf = lsf


def lag_correlations(x, st):
    g = f32(0.58)
    step = f32(0.004666667)
    for i in range(90):
        x[i] = fmul(x[i], g)
        g = fadd(g, step)
    Y = 90
    R = [[f32(dot_product(x, x, 30, Y + 30 * s, Y + 30 * s - j)) for j in range(5, 91)] for s in range(3)]
    E = [0.0] * 151
    run = dot_product(x, x, 30, Y + 60, Y + 60)
    E[0] = f32(run)
    for i in range(1, 151):
        a = x[Y + 60 - i]
        b = x[Y + 90 - i]
        run = run + a * a - b * b
        if run < 0.0:
            run = 0.0
        E[i] = f32(run)
    v = fadd(fadd(E[0], E[30]), E[60])
    ref = 2 if E[30] < fmul(0.5, E[0]) else 1
    num = [R[ref][i] for i in range(86)]
    den = [E[60 - 30 * ref + i + 5] for i in range(86)]
    others = [0, 2] if ref == 1 else [1]
    st155, ct155 = NEAR155
    for s in others:
        for i in range(86):
            m, _ = argmax_float(R[s], st155[i], ct155[i])
            m += st155[i]
            num[i] = fadd(num[i], R[s][m])
            den[i] = fadd(den[i], E[60 - 30 * s + m + 5])
    M = max(den)
    floor_ = fadd(fmul(0.25, M), EPS6)
    den = [floor_ if d < floor_ else d for d in den]
    C = [fdiv(num[i], fsqrt(fadd(fmul(v, den[i]), EPS6))) for i in range(86)]
    for i in range(1, 16):
        if C[i] > f32(0.15) and C[i] > C[i - 1] and C[i] > C[i + 1]:
            _, C[i] = parabolic_peak(C[i - 1], C[i], C[i + 1])
    return [fmul(C[i], LAG_WEIGHTS[i]) for i in range(86)]


def choose_lag(C, st):
    s25, c25 = NEAR25
    S = []
    for i in range(86):
        _, mx = argmax_float(C, s25[i], c25[i])
        S.append(fmul(0.5, fadd(mx, st.prevCorr[i])))
    bi, s1 = 0, -1.0
    for i in range(86):
        if S[i] > s1:
            bi, s1 = i, S[i]
    L1 = bi + 5
    replaced = False
    if L1 <= 10:
        t2 = S[2 * L1 - 5]
        t3 = S[3 * L1 - 5]
        h = fmul(0.5, s1)
        if h > t2 or h > t3:
            k = 3 * L1 - 4
            m, s1 = argmax_float(S, k, 86 - k)
            L1 = k + m + 5
            replaced = True
    i = st.lag - 5
    m, val = argmax_float(st.prevCorr, s25[i], c25[i])
    L2 = s25[i] + m + 5
    s2 = fmul(0.5, fadd(val, st.lagScore))
    k = st.prevLag - 5
    if s25[k] <= i < s25[k] + c25[k]:
        f = fadd(fadd(fmul(0.25, st.prevLagScore), fmul(f32(0.35), st.lagScore)), fmul(f32(0.4), val))
        if f > s2:
            s2 = f
    if replaced and L2 <= 10 and s2 < 0.5:
        s2 = -1.0
    if (L2 > L1 and fmul(f32(0.98), s2) >= s1) or (L2 <= L1 and s2 >= fmul(f32(0.93), s1)):
        L = L2
    else:
        L = L1
    st.prevLag = st.lag
    st.lag = L
    st.prevLagScore = st.lagScore
    st.lagScore = st.prevCorr[L - 5]
    st.prevCorr = list(C)
    return L


def refine_lag(st, newdec, L):
    d = min(int(math.floor(fadd(fmul(f32(0.1), float(L)), 0.5))), 4)
    lo = max(L - d, 5)
    hi = min(L + d, 90)
    N = min(max(3 * hi, 65), 180)
    c = N // 2
    b = []
    for k in range(N):
        idx = 90 - c + k
        b.append(st.decimated[idx] if idx <= 134 else newdec[idx - 135])
    raised_cosine_window(b, N, 0.75, 0.25)
    Rk = {}
    Lb, best = lo, -FLT_MAX
    for k in range(lo, hi + 1):
        Rk[k] = f32(dot_product(b, b, N - k, 0, k))
        if Rk[k] > best:
            Lb, best = k, Rk[k]
    if lo < Lb < hi:
        t, corr = parabolic_peak(Rk[Lb - 1], Rk[Lb], Rk[Lb + 1])
        lf = fadd(float(Lb), t)
    else:
        lf = float(Lb)
        corr = Rk[Lb]
    e0 = f32(dot_product(b, b, N - Lb, 0, 0))
    e1 = f32(dot_product(b, b, N - Lb, Lb, Lb))
    # the product, the sum and the quotient are single precision, only the root is in double
    corr = fdiv(fmul(corr, LAG_WEIGHTS[Lb - 5]), fsqrt(fadd(fmul(e0, e1), EPS6)))
    return lf, corr


def pitch_estimate(x, st, trace=None):
    for i in range(180):
        x[i] = fadd(x[i], f32(0.1))
    iir_filter(x, 0, 180, HP, 4, st.hp)
    e = f32(dot_product(x, x, 180) / 180.0)
    whiten_frame(x, st)
    iir_filter(x, 0, 180, LP, 3, st.lp)
    for m in range(89, -1, -1):
        x[90 + m] = x[2 * m]
    for i in range(90):
        x[i] = st.decimated[45 + i]
    C = lag_correlations(x, st)
    L = choose_lag(C, st)
    lf, r = refine_lag(st, x[90:180], L)
    if r > st.lagScore:
        st.lagScore = r
    if r <= 0.01:
        st.lagScore = -1.0
        st.lag = st.prevLag
        lf = float(st.prevLag)
    st.decimated = st.decimated[90:135] + x[90:180]
    ratio = fdiv(r, LAG_WEIGHTS[int(math.floor(lf + 0.5)) - 5])
    active, allowed = st.vad.update(e, ratio)
    if trace is not None:
        trace.update(e=e, lag=st.lag, lf=lf, r=r, ratio=ratio, active=active, allowed=allowed)
    return fmul(2.0, lf), active, allowed


# ---------------------------------------------------------------- voicing

UNVOICED_RULES = [  # rL, tilt, q, prev ('eq0' / 'lt012' / None), pitch above
    (0.0001, None, None, None, None),
    (0.0005, 150.0, None, None, None),
    (0.0012, 20.0, None, None, None),
    (0.021, 1.27, 0.35, 'eq0', None),
    (0.02, 1.13, 0.22, 'eq0', None),
    (0.02, 1.13, 0.28, 'lt012', None),
    (0.023, 1.0, 0.19, 'lt012', None),
    (0.041, 0.3, 0.15, 'eq0', None),
    (0.115, 0.62, 0.34, 'eq0', 100.0),
    (0.043, 2.1, 0.58, 'eq0', 110.0),
]


class VoicingState:
    def __init__(self):
        self.bandVoiced = [0] * 90
        self.level = 1000000.0
        self.prevBandPv = 0.0


def band_voicing(P, vs, pw, ratios, N, active):
    K = min(dm.harmonic_count(P), 90)
    s = fdiv(1.0, float(256 * N))
    low = EPS6
    for k in range(128):
        low = fadd(low, pw[k])
    high = EPS6
    for k in range(128, 256):
        high = fadd(high, pw[k])
    low = fmul(low, s)
    high = fmul(high, s)
    tot = fadd(low, high)
    pv = 0.0
    if not (tot < 1e-6):
        if tot > vs.level:
            vs.level = fmul(fadd(tot, vs.level), 0.5)
        else:
            vs.level = fadd(vs.level, fmul(fsub(tot, vs.level), f32(0.01)))
        if vs.level > 40000.0:
            vs.level = 40000.0
        g = fdiv(fadd(tot, fmul(f32(0.005), vs.level)), fadd(tot, fmul(f32(0.01), vs.level)))
        t = fsqrt(fdiv(low, fmul(5.0, high)))
        if t > 1.0:
            t = 1.0
        u = fdiv(65.0, P)
        if u > 1.0:
            u = 1.0
        T0 = fmul(fmul(u, t), g)
        slope = fdiv(fmul(T0, f32(1.9452741)), P)
        count = 0
        pb = vs.prevBandPv
        for j in range(K):
            if pb >= f32(0.85):
                fac = 0.95
            elif vs.bandVoiced[j] and pb >= f32(0.65):
                fac = 0.9
            elif vs.bandVoiced[j] and pb >= 0.5:
                fac = 0.85
            elif vs.bandVoiced[j]:
                fac = 0.75
            else:
                fac = 0.65
            thr = fmul(fsub(T0, fmul(float(j), slope)), f32(fac))
            if ratios[j] < thr:
                vs.bandVoiced[j] = 1
                count += 1
            else:
                vs.bandVoiced[j] = 0
        for j in range(K, 90):
            vs.bandVoiced[j] = 0
        pv = 0.0 if K <= 0 else min(f32(count / K), 1.0)
        rL = fdiv(tot, vs.level)
        tilt = fdiv(low, high)
        q = fmul(t, g)
        for (a, b, c, prev, pa) in UNVOICED_RULES:
            ok = rL < f32(a)
            if b is not None:
                ok = ok and tilt < f32(b)
            if c is not None:
                ok = ok and q < f32(c)
            if prev == 'eq0':
                ok = ok and pb == 0.0
            elif prev == 'lt012':
                ok = ok and pb < f32(0.12)
            if pa is not None:
                ok = ok and P > pa
            if ok:
                pv = 0.0
                break
        if active == 0:
            pv = 0.0
    if pv == 0.0:
        vs.bandVoiced = [0] * 90
    vs.prevBandPv = pv
    return pv


def combine_voicing(pv, prevPv, lag, lagScore):
    c = fdiv(lagScore, LAG_WEIGHTS[int(math.floor(lag + 0.5)) - 5])
    c = min(max(c, 0.0), 1.0)
    if c > f32(0.6) and pv > f32(0.1):
        return fmul(fadd(pv, c), 0.5)
    if fmul(pv, c) < f32(0.16) and c < f32(0.6):
        return 0.0 if prevPv < f32(0.4) else pv
    if pv > f32(0.4) and c > f32(0.4):
        return fsqrt(pv)
    return pv


# ---------------------------------------------------------------- quantizers

def round_nearest(x):
    return int(math.floor(x + 0.5))


def pitch_quantize(p):
    step = f32(-0.42745098)
    i = round_nearest(fdiv(fsub(p, 125.0), step))
    if i >= 256:
        p2 = fmul(p, 2.0)
        i = round_nearest(fdiv(fsub(p2, 125.0), step))
        if i >= 256:
            i = 255
    if i < 0:
        i = 0
    return i


def nearest_level(x, table):
    d = fsub(x, table[0])
    best = fmul(d, d)
    res = 0
    for i in range(1, len(table)):
        d = fsub(x, table[i])
        d = fmul(d, d)
        if d < best:
            best, res = d, i
    return res


def pv_quantize(pv):
    lv = dm.PV_LEVELS
    i = nearest_level(pv, lv)
    if not (fadd(lv[i], fmul(0.25, lv[1])) > pv):
        i += 1
    return i


def energy_quantize(e):
    if e == 0.0:
        e = f32(1e-7)
    return nearest_level(f32(math.log10(e)), dm.ENERGY_LEVELS)


MAXIDX = [31, 31, 31, 31, 15, 15, 15, 7, 7, 7]


def lsf_quantize(lsf):
    L = [0.0] + list(lsf) + [3999.0]
    idx = [0] * 10
    for i in range(10):
        T = dm.LSF_STEPS[i]
        t = fsub(L[i + 1], L[i])
        d = fsub(t, T[0])
        best_e = fmul(d, d)
        best = 0
        for j in range(1, MAXIDX[i] + 1):
            d = fsub(t, T[j])
            e = fmul(d, d)
            if e > best_e:
                break
            if fadd(L[i], T[j]) < L[i + 2]:
                best, best_e = j, e
        idx[i] = best
        L[i + 1] = fadd(L[i], T[best])
    return idx, L[1:11]


def msvq_search(target, n, books, stages=3, survivors=16, entries=8):
    res = [list(target)]
    paths = [[]]
    for s in range(stages):
        cand = [[FLT_MAX, 0, 0] for _ in range(survivors)]
        book = books[s]
        for r in range(len(res)):
            for e in range(entries):
                d = 0.0
                for j in range(n):
                    x = fsub(book[e * n + j], res[r][j])
                    d = fadd(d, fmul(x, x))
                if d < cand[-1][0]:
                    k = survivors - 1
                    while k > 0 and d <= cand[k - 1][0]:
                        cand[k] = cand[k - 1]
                        k -= 1
                    cand[k] = [d, r, e]
        npaths = min(len(res) * entries, survivors)
        nres, npth = [], []
        for k in range(npaths):
            d, r, e = cand[k]
            npth.append(paths[r] + [e])
            nres.append([fsub(res[r][j], book[e * n + j]) for j in range(n)])
        res, paths = nres, npth
    best = paths[0]
    out = [0.0] * n
    for s in range(stages):
        for j in range(n):
            out[j] = fadd(out[j], books[s][best[s] * n + j])
    return best, out


def amp_quantize(fp, pv_index):
    P = fp['pitch']
    K = dm.harmonic_count(P)
    f0 = fdiv(8000.0, P)
    amps = fp['amplitudes']
    for k in range(K):
        amps[k] = fadd(amps[k], f32(1e-16))
    h = [fmul(float(k), f0) for k in range(1, K + 1)]
    c = pv_index
    n = int(dm.AMP_CLASS[c][0])
    target = dm.interp_envelope(h, amps, K, dm.AMP_GRIDS[c], n)
    dm.normalize_energy(target, n, 1.0)
    idx, _ = msvq_search(target, n, dm.AMP_BOOKS[c])
    return idx


# ---------------------------------------------------------------- residual amplitudes

def band_powers(pw, start, end, f, out, L, N):
    F = int(math.floor(f * 4194304.0 + 0.5))
    hw = min(F >> 23, 4 * L // 512)
    top = L // 2 - 1
    scale = fdiv(4.0, float(L * N))
    acc = start * F + 2097152
    for k in range(start, end):
        acc += F
        c = acc >> 22
        lo = c - hw
        if lo > top:
            break
        hi = min(c + hw, top)
        s = 0.0
        for j in range(lo, hi + 1):
            s = fadd(s, pw[j])
        out[k] = fmul(scale, s)


def apply_envelope(gain, start, end, f, out):
    F = int(math.floor(f * 4194304.0 + 0.5))
    acc = start * F + 2097152
    total = 0.0
    for k in range(start, end):
        acc += F
        c = acc >> 22
        p = fmul(out[k], gain[c])
        total = fadd(total, p)
        out[k] = fsqrt(p)
    return total


def compute_residual_amplitudes(enc, fp):
    P = fp['pitch']
    v = fp['pv']
    N = enc.windowLength
    if enc.prevPitch != P and enc.prevPitch <= f32(15.572549):
        enc.prevPitch = fmul(2.0, enc.prevPitch)
    pw = [fadd(fmul(enc.re[k], enc.re[k]), fmul(enc.im[k], enc.im[k])) for k in range(256)]
    K = dm.harmonic_count(P)
    Kv = dm.voiced_harmonic_count(P, v)
    amps = [0.0] * 90
    band_powers(pw, 0, Kv, fdiv(512.0, enc.prevPitch), amps, 512, N)
    b1 = int(math.ceil(fadd(fdiv(float(Kv * 125), P), 0.5)) - 1)
    b2 = 62
    U1 = [0.0] * 91
    band_powers(pw, b1, b2, f32(4.096), U1, 512, N)
    buf = [0.0] * 258
    buf[0] = 1.0
    for i in range(1, 11):
        buf[i] = fp['lpcPoly'][i]
    dm.real_fft_forward(buf, 8, dm.FFT_FORWARD)
    gain = [fadd(fmul(buf[2 * k], buf[2 * k]), fmul(buf[2 * k + 1], buf[2 * k + 1])) for k in range(129)]
    sum1 = apply_envelope(gain, 0, Kv, fdiv(256.0, P), amps)
    sum2 = apply_envelope(gain, b1, b2, f32(2.048), U1)
    U2 = dm.resample_bands(125.0, P, K, U1, 90) + [0.0]
    dm.normalize_energy(U2, K - Kv, sum2, Kv)
    for k in range(Kv, K):
        amps[k] = U2[k]
    fp['amplitudes'] = amps
    fp['resEnergy'] = fmul(fadd(sum1, sum2), 0.5)


# ---------------------------------------------------------------- encoder

class Encoder:
    def __init__(self):
        self.hist = [0.0] * 401
        self.pos = 0
        self.prevIn = 0.0
        self.prevOut = 0.0
        self.coef = f32(0.99)
        self.pitch = PitchState()
        self.voicing = VoicingState()
        self.re = [0.0] * 256
        self.im = [0.0] * 256
        self.windowLength = 0
        self.autocorr = [0.0] * 11
        self.prevPitch = 0.0
        self.prevPv = 0.0
        self.fp = {'pv': 0.0, 'pitch': 0.0, 'resEnergy': 0.0, 'lsf': [0.0] * 10,
                   'amplitudes': [0.0] * 90, 'lpcPoly': [0.0] * 11, 'lpc': [0.0] * 10,
                   'speechActive': 0}

    def dc_filter(self, pcm):
        if abs(self.prevOut) < f32(0.00001):
            self.prevOut = 0.0
        out = []
        for v in pcm:
            x = float(v)
            y = fadd(fsub(x, self.prevIn), fmul(self.coef, self.prevOut))
            out.append(y)
            self.prevIn = x
            self.prevOut = y
        return out

    def analyze(self, pcm, tr):
        fp = self.fp
        s = self.dc_filter(pcm)
        for i in range(180):
            self.hist[(self.pos + i) % 401] = s[i]
        self.pos = (self.pos + 180) % 401
        P0, active, allowed = pitch_estimate(s, self.pitch, tr)
        fp['speechActive'] = active
        N = 261 if P0 > 60.0 else (241 if P0 > 43.0 else 221)
        self.windowLength = N
        start = (self.pos - 270 - (N + 1) // 2) % 401
        seg = [self.hist[(start + i) % 401] for i in range(N)]
        seg = apply_half_window(seg, WINDOWS[N], N)
        r = autocorrelation(11, seg, N)
        a, _, err = levinson_durbin(r, 10)
        inv = fdiv(1.0, float(N))
        fp['resEnergy'] = fmul(err, inv)
        self.autocorr = [fmul(v, inv) for v in r]
        fp['lpcPoly'] = weight_powers(a, 10, f32(0.994))
        self.re, self.im, pw = analysis_spectrum(seg, N)
        P, ratios = refine_pitch_spectral(P0, self.re, self.im, pw, N)
        pv = band_voicing(P, self.voicing, pw, ratios, N, active)
        rawpv = pv
        pv = combine_voicing(pv, self.prevPv, float(self.pitch.lag), self.pitch.lagScore)
        if allowed != 1:
            pv = 0.0
        self.prevPv = pv
        if pv == 0.0:
            P = 125.0
        fp['pitch'] = P
        fp['pv'] = pv
        self.prevPitch = P
        fp['lpc'] = [-fp['lpcPoly'][k + 1] for k in range(10)]
        tr.update(P0=P0, N=N, Pref=P, rawpv=rawpv, pv=pv, resEnergy0=fp['resEnergy'],
                  energy=self.autocorr[0], lpc=list(fp['lpc']))

    def encode(self, pcm, tr=None):
        if tr is None:
            tr = {}
        fp = self.fp
        self.analyze(pcm, tr)
        # first quantization pass
        pitch_index = pitch_quantize(fp['pitch'])
        qp = dm.pitch_dequantize(pitch_index)
        lsf, _ = lpc_to_lsf(fp['lpcPoly'], 10, 8000.0)
        lsf_index, lsf = lsf_quantize(lsf)
        lsf = dm.lsf_dequantize(lsf_index)
        fp['lsf'] = lsf
        fp['lpcPoly'] = dm.lsf_to_lpc(lsf, 10, f32(0.000125))
        fp['pitch'] = qp
        pv_index = pv_quantize(fp['pv'])
        fp['pv'] = dm.level_lookup(dm.PV_LEVELS, 16, pv_index)
        tr.update(qpitch=qp, qpv=fp['pv'])
        compute_residual_amplitudes(self, fp)
        tr.update(resEnergy=fp['resEnergy'], amplitudes=list(fp['amplitudes']))
        amp_index = amp_quantize(fp, pv_index)
        energy_index = energy_quantize(fp['resEnergy'])
        vals = [pv_index, pitch_index] + lsf_index + amp_index + [energy_index]
        tr['indices'] = vals
        return dm.frame_pack(vals)


def encode_file(inp, out, frames=None, trace=None):
    with open(inp, 'rb') as fh:
        data = fh.read()
    n = len(data) // 360
    if frames is not None:
        n = min(n, frames)
    enc = Encoder()
    res = bytearray()
    traces = []
    for f in range(n):
        pcm = struct.unpack('<180h', data[360 * f:360 * f + 360])
        tr = {}
        res += enc.encode(pcm, tr)
        traces.append(tr)
    with open(out, 'wb') as fh:
        fh.write(res)
    if trace:
        with open(trace, 'w') as fh:
            json.dump(traces, fh)
    return traces


def main(argv):
    if len(argv) >= 3 and argv[0] == 'encode':
        frames = None
        trace = None
        rest = argv[3:]
        while rest:
            if rest[0] == '--frames':
                frames = int(rest[1])
            elif rest[0] == '--trace':
                trace = rest[1]
            rest = rest[2:]
        encode_file(argv[1], argv[2], frames, trace)
        return 0
    print(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
