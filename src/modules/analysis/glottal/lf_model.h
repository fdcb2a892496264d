// The Liljencrants-Fant model of the glottal flow derivative over one normalised period (t in
// 0..1, angular frequency in radians per period): the solution of its two implicit equations,
// the conversion from the voice-quality parameter Rd, and the closed-form spectrum of a period.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

#include "norvix/norvix_dense_vector.h"

namespace krv {

using ComplexVector = norvix::Vector<std::complex<float>>;

// Root finding shared by the model's equations.
namespace lfroots {

struct Bracket {
    double lo;
    double hi;
};

// Where the bracket search gives up: no sign change between -2^20 and 2^21.
inline constexpr double kLargestProbe = 1048576.0;

// An interval around a root of u near 0: [-0.1, 0.1] when u(0) is already 0, then [0, 0.1], then
// intervals that double outwards on both sides. False when no sign change turns up.
template <class F>
bool bracketRoot(const F& u, Bracket& out) {
    constexpr double kZero = 2.220446049250313e-16;
    const double u0 = u(0.0);
    if (std::fabs(u0) <= kZero) {
        out = {-0.1, 0.1};
        return true;
    }
    if (u0 * u(0.1) <= 0.0) {
        out = {0.0, 0.1};
        return true;
    }
    for (double a = 0.1; a <= kLargestProbe; a *= 2.0) {
        if (u0 * u(-a) <= 0.0) {
            out = {-a, a == 0.1 ? 0.0 : -a / 2.0};
            return true;
        }
        if (u0 * u(2.0 * a) <= 0.0) {
            out = {a, 2.0 * a};
            return true;
        }
    }
    return false;
}

// Brent's root finder (bisection, secant and inverse quadratic interpolation) on [a, b];
// +infinity when the ends do not bracket a root or the iterations run out.
template <class F>
double brentRoot(const F& f, double a, double b, double tol, int maxIter) {
    constexpr double kEps = 2.220446049250313e-16;
    double fa = f(a), fb = f(b);
    if (fa * fb > 0.0 || std::isnan(fa) || std::isnan(fb)) return std::numeric_limits<double>::infinity();
    double c = b, fc = fb, d = b - a, e = d;
    for (int iter = 0; iter < maxIter; ++iter) {
        if ((fb > 0.0 && fc > 0.0) || (fb < 0.0 && fc < 0.0)) {
            c = a;
            fc = fa;
            d = e = b - a;
        }
        if (std::fabs(fc) < std::fabs(fb)) {
            a = b;
            b = c;
            c = a;
            fa = fb;
            fb = fc;
            fc = fa;
        }
        const double tol1 = 2.0 * kEps * std::fabs(b) + 0.5 * tol;
        const double m = 0.5 * (c - b);
        if (std::fabs(m) <= tol1 || fb == 0.0) return b;
        if (std::fabs(e) >= tol1 && std::fabs(fa) > std::fabs(fb)) {
            const double s = fb / fa;
            double p, q;
            if (a == c) {
                p = 2.0 * m * s;
                q = 1.0 - s;
            } else {
                const double qa = fa / fc, r = fb / fc;
                p = s * (2.0 * m * qa * (qa - r) - (b - a) * (r - 1.0));
                q = (qa - 1.0) * (r - 1.0) * (s - 1.0);
            }
            if (p > 0.0) q = -q;
            p = std::fabs(p);
            const double limit = std::fmin(3.0 * m * q - std::fabs(tol1 * q), std::fabs(e * q));
            if (2.0 * p < limit) {
                e = d;
                d = p / q;
            } else {
                d = m;
                e = d;
            }
        } else {
            d = m;
            e = d;
        }
        a = b;
        fa = fb;
        b += std::fabs(d) > tol1 ? d : (m > 0.0 ? tol1 : -tol1);
        fb = f(b);
        if (std::isnan(fb)) return std::numeric_limits<double>::infinity();
    }
    return std::numeric_limits<double>::infinity();
}

}  // namespace lfroots

class LFGlottModel {
public:
    LFGlottModel() = default;

    // Solves the model's equations for (am, te, ta): writes epar (epsilon * ta) and returns the
    // open-phase growth rate alpha. Identical inputs in a row return the previous results.
    float getGlottPars(float am, float te, float ta, float& epar);
    // Fant's regression from Rd to (am, te, ta), then getGlottPars for them.
    float getGlottParsFromRd(double rd, float& am, float& te, float& ta, float& epar);

    // omega_k = 2 pi f_k for frequencies in multiples of F0.
    void setFrequencies(const norvix::Vector<float>& f);
    // omega_k = 2 pi k for k = 0..n.
    void setHarmonicFrequencies(int n);
    const norvix::Vector<float>& angularFrequencies() const { return mOmega; }

    // The spectrum of one period at every angular frequency, in single precision.
    void getGlottSpectrum(float te, float am, float ta, float ee, float alpha, float epar, ComplexVector& out) const;

    // Equations actually solved so far (the cache answers the others).
    int64_t solverCalls() const { return mSolverCalls; }

protected:
    norvix::Vector<float> mOmega;
    float mLastAm = -1.0f;
    float mLastTe = -1.0f;
    float mLastTa = -1.0f;
    float mCachedAlpha = -1.0f;
    float mCachedEpar = -1.0f;
    int64_t mSolverCalls = 0;
};

}  // namespace krv
