// Every stored quantity is a float; library functions run in double and are
// rounded where their result is stored, as the bitstream depends on it.
#include "dsp/lsf_convert.h"

#include <array>
#include <cmath>

#include "dsp/elementary.h"

namespace qkd {

namespace {

constexpr int kMaxHalf = kLsfMaxOrder / 2;
using HalfPoly = std::array<float, kMaxHalf + 1>;

// One Newton search for a root of poly (degree g, poly[g] the leading
// coefficient) starting from x. On success poly becomes the quotient of the
// division by (x - root), recorded at the last evaluated point.
bool newton_root(HalfPoly &poly, int g, float &x) {
  HalfPoly quotient{};
  float v = 0.0f;
  bool converged = false;
  for (int iter = 0; iter < 15; ++iter) {
    v = poly[g];
    float dv = 0.0f;
    quotient[g - 1] = poly[g];
    for (int i = g - 1; i >= 0; --i) {
      dv = dv * x + v;
      v = v * x + poly[i];
      if (i > 0) quotient[i - 1] = v;
    }
    if (dv == 0.0f) return false;
    const float step = v / dv;
    x = x - step;
    // Signed on purpose: a step that moves x upwards also ends the search.
    if (step <= 1e-6f) {
      converged = true;
      break;
    }
  }
  if (!converged || !(std::fabs(v) < 0.01f)) return false;
  for (int i = 0; i < g; ++i) poly[i] = quotient[i];
  poly[g] = 0.0f;
  return true;
}

// From the symmetric half S (z^k + z^-k terms) to powers of x = z + 1/z.
void to_power_basis(const HalfPoly &s, const HalfPoly &d, int m, HalfPoly &xs, HalfPoly &xd) {
  std::array<float, kMaxHalf + 2> c{};
  c[0] = 1.0f;
  for (int j = 1; j <= m + 1; ++j) c[j] = (j % 2 == 1) ? -2.0f : 2.0f;
  for (int i = 0; i <= m; ++i) {
    xs[i] = s[i];
    xd[i] = d[i];
    for (int j = 1; i + 2 * j <= m; ++j) {
      const int k = i + 2 * j;
      xs[i] = xs[i] + c[j] * s[k];
      xd[i] = xd[i] + c[j] * d[k];
      c[j] = c[j] - c[j - 1];
    }
  }
}

}  // namespace

void solve_quartic(const float *c, float *roots) {
  const float r = 1.0f / c[4];
  const float a3 = r * c[3];
  const float a2 = r * c[2];
  const float a1 = r * c[1];
  const float a0 = r * c[0];

  // Resolvent cubic y^3 + P y^2 + Q y + R, depressed to t^3 + E t + F.
  const float P = -a2;
  const float Q = a1 * a3 - 4.0f * a0;
  const float R = 4.0f * a2 * a0 - a3 * a3 * a0 - a1 * a1;
  const float s = P * 0.33333334f;
  const float E = Q - P * s;
  const float F = 2.0f * s * s * s - Q * s + R;

  const float g = static_cast<float>(std::sqrt(static_cast<double>(-E * 0.33333334f)));
  const float G = 2.0f * g;
  const float theta = static_cast<float>(cr::acos_f(static_cast<double>(3.0f * F / (E * G))));
  const float y =
      static_cast<float>(G * cr::cos(static_cast<double>(theta * 0.33333334f)) - s);  // largest resolvent root

  const float h = a3 / 2.0f;
  const float W = static_cast<float>(std::sqrt(static_cast<double>(a3 * a3 * 0.25f - a2 + y)));
  const float V = (h * y - a1) / W;

  const float u = W - h;
  const float e = static_cast<float>(std::sqrt(static_cast<double>(u * u - 2.0f * (y - V))));
  roots[0] = (u + e) / 2.0f;
  roots[1] = (u - e) / 2.0f;

  const float u2 = W + h;
  const float e2 = static_cast<float>(std::sqrt(static_cast<double>(u2 * u2 - 2.0f * (y + V))));
  roots[2] = (-u2 + e2) / 2.0f;
  roots[3] = (-u2 - e2) / 2.0f;
}

uint16_t lpc_to_lsf(const float *a, int p, float fs, float *lsf) {
  if (p < 2 || p > kLsfMaxOrder || p % 2 != 0) return 1;
  const int m = p / 2;

  // Sum and difference polynomials with the trivial roots at z = -1 and z = 1
  // divided out, kept as their symmetric halves.
  HalfPoly S{}, D{};
  float s = 1.0f, d = 1.0f;
  for (int k = 1; k <= m; ++k) {
    s = a[k] + a[p + 1 - k] - s;
    d = a[k] - a[p + 1 - k] + d;
    S[m - k] = s;
    D[m - k] = d;
  }
  S[m] = 1.0f;
  D[m] = 1.0f;

  HalfPoly XS{}, XD{};
  to_power_basis(S, D, m, XS, XD);

  std::array<float, kLsfMaxOrder> x{};
  int n = 0;
  bool ok = true;
  const bool quartic = p >= 8 && p <= 14;
  const int lowest = quartic ? 5 : 2;
  float root = 2.0f;
  for (int g = m; g >= lowest && ok; --g) {
    ok = newton_root(XS, g, root);
    x[n++] = root;
    if (ok) {
      ok = newton_root(XD, g, root);
      x[n++] = root;
    }
  }

  if (ok && quartic) {
    std::array<float, 4> rs{}, rd{};
    solve_quartic(XS.data(), rs.data());
    solve_quartic(XD.data(), rd.data());
    for (int i = 0; i < 4; ++i) {
      x[n++] = rs[i];
      x[n++] = rd[i];
    }
  } else if (ok) {
    if (XS[1] == 0.0f || XD[1] == 0.0f) {
      ok = false;
    } else {
      x[n++] = -XS[0] / XS[1];
      x[n++] = -XD[0] / XD[1];
    }
  }

  if (ok) {
    ok = x[0] < 2.0f && x[p - 1] > -2.0f;
    for (int i = 0; i < p && ok; ++i) {
      if (std::isnan(x[i]) || (i > 0 && x[i] > x[i - 1])) ok = false;
    }
  }

  if (ok) {
    const float toHz = fs * 0.15915494f;  // fs / (2 pi)
    for (int i = 0; i < p; ++i) {
      lsf[i] = static_cast<float>(cr::acos(static_cast<double>(x[i] / 2.0f)) * toHz);
    }
    return 0;
  }

  const float step = (fs / 2.0f) / static_cast<float>(p);
  lsf[0] = step / 2.0f;
  for (int i = 1; i < p; ++i) lsf[i] = lsf[i - 1] + step;
  return 1;
}

void lsf_to_lpc(const float *lsf, int p, float scale, float *a) {
  if (p < 2 || p > kLsfMaxOrder || p % 2 != 0) return;
  const int m = p / 2;
  const float w = scale * 6.2831855f;
  auto coef = [w](float f) { return static_cast<float>(-2.0 * cr::cos_f(static_cast<double>(w * f))); };

  // Halves of the symmetric sum (even LSFs) and difference (odd LSFs) polynomials.
  HalfPoly P{}, Q{};
  P[0] = 1.0f;
  Q[0] = 1.0f;
  P[1] = coef(lsf[0]);
  Q[1] = coef(lsf[1]);
  for (int i = 1; i < m; ++i) {
    const float b = coef(lsf[2 * i]);
    const float b2 = coef(lsf[2 * i + 1]);
    P[i + 1] = b * P[i] + 2.0f * P[i - 1];
    Q[i + 1] = b2 * Q[i] + 2.0f * Q[i - 1];
    for (int k = i; k >= 2; --k) {
      P[k] = b * P[k - 1] + P[k] + P[k - 2];
      Q[k] = b2 * Q[k - 1] + Q[k] + Q[k - 2];
    }
    P[1] = P[1] + b;
    Q[1] = Q[1] + b2;
  }

  // Restore the trivial roots: times (1 + z^-1) and (1 - z^-1).
  for (int k = m; k >= 1; --k) {
    P[k] = P[k] + P[k - 1];
    Q[k] = Q[k] - Q[k - 1];
  }

  a[0] = 1.0f;
  for (int i = 1; i <= m; ++i) {
    a[i] = (P[i] + Q[i]) * 0.5f;
    a[p + 1 - i] = (P[i] - Q[i]) * 0.5f;
  }
}

}  // namespace qkd
