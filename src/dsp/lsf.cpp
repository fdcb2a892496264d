/*
 * Fits an all-pole model to a log-amplitude envelope and turns a prediction polynomial into line
 * spectral frequencies. The envelope becomes a power spectrum, an inverse transform makes lags of
 * it, and levinson solves for the coefficients. Both frequency routes combine the polynomial with
 * its own reversal into a sum and a difference, whose roots lie on the unit circle for a stable
 * model. One route iterates on real half-order polynomials and leaves its roots with the caller as
 * possible start values; the other goes through deconv, roots, eig and complexArg.
 */
#include "dsp/lsf.h"

#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/lpc.h"
#include "dsp/spekra_fft.h"
#include "norvix/norvix_error.h"
#include "norvix/norvix_routines.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// |u| sqrt(1 + (v/u)^2) with the larger part as u, so that large powers do not overflow.
double safeModulus(double re, double im) {
    double u = std::fabs(re), v = std::fabs(im);
    if (v > u) std::swap(u, v);
    if (u == 0.0) return 0.0;
    const double ratio = v / u;
    return u * std::sqrt(1.0 + ratio * ratio);
}

// One polynomial of Newton's method: c holds n + 1 coefficients (c[m] of x^m, c[n] = 1).
void refineRoots(const std::vector<double>& c, double* x, int n, double tol, int maxSweeps) {
    const double leading = c[n];
    for (int sweep = 0; sweep < maxSweeps; ++sweep) {
        double S = 0.0;
        for (int k = 0; k < n; ++k) {
            // Estimates are updated in place, so later k already see this sweep's new values. The
            // step is the polynomial at b over the product of distances to the other estimates;
            // two equal estimates make that product 0, so start values must differ.
            const double b = x[k];
            double d = c[n];
            for (int m = n - 1; m >= 0; --m) d = d * b + c[m];
            double q = leading;
            for (int i = 0; i < n; ++i)
                if (i != k) q *= b - x[i];
            const double step = d / q;
            x[k] = b - step;
            S += step * step;
        }
        // The negated comparison also ends the loop when S is NaN.
        if (!(S > tol)) break;
    }
}

// Symmetric half coefficients (index m: coefficient of z^m + z^-m) to a polynomial in x = z + 1/z.
void toCosineVariable(std::vector<double>& c, int n) {
    // Applies z^m + z^-m = x (z^(m-1) + z^-(m-1)) - (z^(m-2) + z^-(m-2)) in place, one degree per
    // pass. The factor 2 arises because z^0 + z^-0 is 2 while c[0] multiplies 1. For n = 3, c[1]
    // ends as c[1] - 3 c[3], matching z^3 + z^-3 = x^3 - 3x.
    for (int i = 2; i <= n; ++i) {
        for (int j = n; j >= i + 1; --j) c[j - 2] -= c[j];
        c[i - 2] -= 2.0 * c[i];
    }
}

}  // namespace

double allPoleFromLogEnvelope(const float* logAmp, int bins, norvix::Vector<double>& a) {
    const int N = 2 * bins - 2;
    const int H = N / 2;
    std::vector<float> powEnv(bins);
    for (int i = 0; i < bins; ++i) {
        const float twice = 2.0f * logAmp[i];
        powEnv[i] = float(std::exp(double(twice)));
    }
    // Packed half spectrum: (DC, Nyquist), then (bin k, 0).
    std::vector<double> packed(N, 0.0);
    packed[0] = powEnv[0];
    packed[1] = powEnv[H];
    for (int k = 1; k < H; ++k) packed[2 * k] = powEnv[k];
    double Z = 0.0;
    // Slot 0 holds two real powers, so its modulus joins them: 3 and 4 give 5. Z is only a scale,
    // divided out here and multiplied back into the gain.
    for (int k = 0; k < H; ++k) Z = std::max(Z, safeModulus(packed[2 * k], packed[2 * k + 1]));
    // A wholly underflowed envelope stays 0 rather than becoming 0 / 0.
    if (Z > 0.0)
        for (double& v : packed) v /= Z;
    if (!spekra::realfft_double(packed.data(), packed.data(), N, -1, nullptr))
        throw norvix::error("realifft_vec:: Error in realfft");
    norvix::Vector<double> autocorr(N);
    std::copy(packed.begin(), packed.end(), autocorr.data());
    const double e = levinson(autocorr, a);
    // The error scales with the lags, hence the factor Z; fabs keeps the root real when rounding
    // or an unstable model makes e negative.
    return std::sqrt(std::fabs(e) * Z);
}

void poly2lsf_newton(const norvix::Vector<double>& a, norvix::Vector<double>& lsf, norvix::Vector<double>& xP,
                     norvix::Vector<double>& xQ, double tol, int maxSweeps, bool useStart) {
    const int p = a.size() - 1;
    // An empty a is refused here too, since p is then -1 and -1 % 2 is -1.
    if (p % 2 != 0) throw norvix::error("poly2lsf_newton::Odd order not yet implemented");
    const int n = p / 2;
    std::vector<double> P(n + 1), Q(n + 1);
    // The leading 1 presumes a[0] = 1; this route does not normalise.
    P[n] = 1.0;
    Q[n] = 1.0;
    for (int k = 1; k <= n; ++k) {
        P[n - k] = a[k] + a[p + 1 - k];
        Q[n - k] = a[k] - a[p + 1 - k];
    }
    // Remove the trivial roots at z = -1 (sum) and z = 1 (difference).
    for (int i = n; i >= 1; --i) {
        // Synthetic division, which must run from the leading coefficient down because each
        // quotient term uses the one before. For a = (1, 0, 0), P becomes x - 1 and Q becomes x +
        // 1, giving the frequencies pi/3 and 2 pi/3.
        P[i - 1] -= P[i];
        Q[i - 1] += Q[i];
    }
    toCosineVariable(P, n);
    toCosineVariable(Q, n);
    // Start values of the wrong length are replaced. A NaN among them survives each sweep, so a
    // warm start from such a diverged run throws again.
    if (!useStart || xP.size() != n || xQ.size() != n) {
        xP.resize(n);
        xQ.resize(n);
        for (int k = 0; k < n; ++k) {
            // Spreads n distinct starts evenly inside (-2, 2), the range of 2 cos w: n = 2 gives
            // -1 and 1.
            const double start = (2.0 * (k + 0.5) / n - 1.0) / 0.5;
            xP[k] = start;
            xQ[k] = start;
        }
    }
    // The tolerance bounds the sum of squared steps, so 2^-104 means that no step of the last
    // sweep exceeded 2^-52.
    if (tol == -1.0) tol = std::ldexp(1.0, -104);
    refineRoots(P, xP.data(), n, tol, maxSweeps);
    refineRoots(Q, xQ.data(), n, tol, maxSweeps);
    // acos needs arguments in [-1, 1]; the negated test also rejects NaN. lsf is resized only
    // afterwards and so keeps its old contents on a throw.
    for (const norvix::Vector<double>* x : {&xP, &xQ})
        for (int k = 0; k < n; ++k)
            if (!(std::fabs((*x)[k] / 2.0) <= 1.0))
                throw norvix::error("Divergence occured in Newton's method for LSF computation");
    lsf.resize(p);
    for (int k = 0; k < n; ++k) {
        lsf[k] = std::acos(xP[k] / 2.0);
        lsf[n + k] = std::acos(xQ[k] / 2.0);
    }
    std::sort(lsf.data(), lsf.data() + p);
}

void poly2lsf_cm(const norvix::Vector<double>& a, norvix::Vector<double>& lsf) {
    const int p = a.size() - 1;
    const double a0 = a[0];
    norvix::Vector<double> a1(p + 2);
    for (int i = 0; i <= p; ++i) a1[i] = a0 == 1.0 ? a[i] : a[i] / a0;
    // The extra zero makes room for the reversal delayed by one sample, so D and S have degree p +
    // 1.
    a1[p + 1] = 0.0;
    norvix::Vector<double> D(p + 2), S(p + 2);
    for (int i = 0; i < p + 2; ++i) {
        const double reversed = a1[p + 1 - i];
        D[i] = a1[i] - reversed;
        S[i] = a1[i] + reversed;
    }
    norvix::Vector<double> Dq, Sq;
    // For odd p both fixed roots, z = 1 and z = -1, belong to D; for even p, D has z = 1 and S has
    // z = -1. Either way p / 2 pairs or their odd split remain, p angles in total.
    if (p % 2 != 0) {
        deconv(D, norvix::Vector<double>{1.0, 0.0, -1.0}, Dq);
        Sq = S;
    } else {
        deconv(D, norvix::Vector<double>{1.0, -1.0}, Dq);
        deconv(S, norvix::Vector<double>{1.0, 1.0}, Sq);
    }
    norvix::Vector<std::complex<double>> rD, rS;
    roots(Dq, rD);
    roots(Sq, rS);
    // Conjugate pairs come out adjacent, upper half plane first: every other root is one per pair.
    std::vector<double> angles;
    for (int i = 0; i < rD.size(); i += 2) angles.push_back(complexArg(rD[i]));
    for (int i = 0; i < rS.size(); i += 2) angles.push_back(complexArg(rS[i]));
    std::sort(angles.begin(), angles.end());
    lsf.resize(int(angles.size()));
    std::copy(angles.begin(), angles.end(), lsf.data());
}

void deconv(const norvix::Vector<double>& b, const norvix::Vector<double>& a, norvix::Vector<double>& q) {
    if (b.size() < a.size()) {
        std::fill(q.data(), q.data() + q.size(), 0.0);
        return;
    }
    // The quotient is the start of the impulse response of b / a, and any remainder is dropped.
    // (1, 0, 0, -1) over (1, -1) has n = 3 and gives 1, 1, 1.
    const int n = b.size() - a.size() + 1;
    norvix::Vector<double> impulse(n, 0.0);
    impulse[0] = 1.0;
    q.resize(n);
    const int order = std::max(b.size(), a.size()) - 1;
    norvix::Vector<double> state(order, 0.0);
    norvix::filter_vec(b, a, impulse, q, state);
}

void roots(const norvix::Vector<double>& c, norvix::Vector<std::complex<double>>& r) {
    const int n = c.size();
    int first = -1, last = -1;
    for (int i = 0; i < n; ++i)
        if (std::fabs(c[i]) > 0.0) {
            if (first < 0) first = i;
            last = i;
        }
    if (first < 0) {
        r.resize(0);
        return;
    }
    // The layout is t zeros, then the eigenvalues, then one 0 for each leading zero coefficient.
    // For c = (0, 1, -3, 2, 0), t is 1 and the order is 2, so the roots 1 and 2 occupy r[1] and
    // r[2].
    r.resize(n - 1);
    std::fill(r.data(), r.data() + r.size(), std::complex<double>());
    const int t = n - 1 - last;
    const int m = last - first + 1;
    if (m > 1) {
        const int order = m - 1;
        norvix::Vector<double> companion(order * order, 0.0);
        for (int j = 0; j < order; ++j) companion[j] = -c[first + 1 + j] / c[first];
        for (int i = 1; i < order; ++i) companion[i * order + i - 1] = 1.0;
        norvix::Vector<std::complex<double>> values;
        eig(companion, order, values);
        for (int i = 0; i < order; ++i) r[t + i] = values[i];
    }
}

void eig(const norvix::Vector<double>& m, int n, norvix::Vector<std::complex<double>>& values) {
    values.resize(n);
    if (n == 0) return;
    // Non-finite entries make LAPACK complain on the error stream and return no usable values.
    for (int i = 0; i < n * n; ++i)
        if (!std::isfinite(m[i])) throw norvix::error("eig: eigenvalue computation failed");
    // LAPACK wants column-major storage; the copy is overwritten.
    std::vector<double> work(size_t(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) work[size_t(j) * n + i] = m[i * n + j];
    // With eigenvectors requested, dgeev needs at least 4n doubles of workspace. It stores a
    // conjugate pair in neighbouring entries, positive imaginary part first, and poly2lsf_cm
    // relies on that order when it takes every other root.
    std::vector<double> wr(n), wi(n), vl(size_t(n) * n), vr(size_t(n) * n), scratch(4 * size_t(n) + 1);
    const lapack_int info = LAPACKE_dgeev_work(LAPACK_COL_MAJOR, 'N', 'V', n, work.data(), n, wr.data(), wi.data(),
                                               vl.data(), n, vr.data(), n, scratch.data(), 4 * n + 1);
    if (info != 0) throw norvix::error("eig: eigenvalue computation failed");
    for (int i = 0; i < n; ++i) values[i] = std::complex<double>(wr[i], wi[i]);
}

double complexArg(const std::complex<double>& z) {
    const double re = z.real(), im = z.imag();
    // A zero real part is handled apart so that the origin gives 0 even for a negative zero, where
    // atan2(0, -0.0) would return pi.
    if (re != 0.0 || std::isnan(re)) return std::atan2(im, re);
    if (im > 0.0) return kPi / 2;
    if (im < 0.0) return -kPi / 2;
    return 0.0;
}
