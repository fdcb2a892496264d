#include "dsp/lpc.h"

#include <algorithm>
#include <cmath>

#include "dsp/spekra_fft.h"
#include "norvix/norvix_error.h"

namespace {

constexpr double kSmallestNormal = 2.2250738585072014e-308;

}  // namespace

int lpcTransformLength(int M, int p) {
    const long target = 2L * std::max<long>(long(p) + 1, long(M) - 1);
    long L = 1;
    while (L < target) L *= 2;
    return int(L);
}

bool lpcDirectRoute(int M, int p) { return lpcTransformLength(M, p) / std::max(p, 1) >= 20; }

double lpc_vec(const norvix::Vector<double>& x, int p, norvix::Vector<double>& a, norvix::Vector<double>& r,
               spekra::PlanHandle* plan) {
    const int M = x.size();
    a.resize(p + 1);
    const int L = lpcTransformLength(M, p);
    // An empty block has no power: every lag is 0 rather than 0 / 0.
    const double scale = M > 0 ? 1.0 / M : 0.0;
    const double* s = x.data();

    if (lpcDirectRoute(M, p)) {
        r.resize(p + 1);
        std::fill(r.data(), r.data() + r.size(), 0.0);
        const int lags = std::min(p + 1, M);
        for (int i = 0; i < lags; ++i) {
            double sum = 0.0;
            for (int j = 0; j + i < M; ++j) sum += s[j] * s[j + i];
            r[i] = sum * scale;
        }
    } else {
        r.resize(L);
        double* v = r.data();
        std::copy(s, s + M, v);
        std::fill(v + M, v + L, 0.0);
        if (!spekra::realfft_double(v, v, L, 1, plan)) throw norvix::error("realfft_vec:: Error in realfft");
        v[0] *= v[0];
        v[1] *= v[1];
        for (int k = 1; k < L / 2; ++k) {
            const double re = v[2 * k], im = v[2 * k + 1];
            v[2 * k] = re * re + im * im;
            v[2 * k + 1] = 0.0;
        }
        if (!spekra::realfft_double(v, v, L, -1, plan)) throw norvix::error("realifft_vec:: Error in realfft");
        for (int i = 0; i < L; ++i) v[i] *= scale;
    }
    return levinsonStable(r, a);
}

namespace {

// The recursion from lag 0 = r0 (a normal, positive double) on the lags 1 .. n - 1. With `guarded`
// it gives up at the first order whose reflection coefficient is not inside (-1, 1) or whose error
// is not positive, and answers false; a is then partly updated.
bool recurse(const double* lags, int step, int n, double r0, bool guarded, double* c, long double& err) {
    auto lag = [lags, step](int k) { return lags[long(k) * step]; };
    const long double k1 = -(long double)lag(1) / r0;
    err = r0 + k1 * lag(1);
    if (guarded && !(std::fabs(k1) < 1.0L && err > 0.0L)) return false;
    c[1] = double(k1);
    for (int i = 1; i + 1 < n; ++i) {
        long double acc = lag(i + 1);
        for (int m = 1; m <= i; ++m) acc += (long double)c[m] * lag(i + 1 - m);
        const long double k = -acc / err;
        const long double next = err + acc * k;
        if (guarded && !(std::fabs(k) < 1.0L && next > 0.0L)) return false;
        c[i + 1] = double(k);
        // Pairs from both ends, each from the order-i values.
        for (int lo = 1, hi = i; lo <= hi; ++lo, --hi) {
            const long double x = c[lo], y = c[hi];
            if (lo == hi) {
                c[lo] = double(x + k * x);
            } else {
                c[lo] = double(x + k * y);
                c[hi] = double(y + k * x);
            }
        }
        err = next;
    }
    return true;
}

// Shared checks of both recursions; answers true when the lags are degenerate and the result is set.
bool degenerate(const double* lags, int count, int step, norvix::Vector<double>& a, double& result) {
    const int n = a.size();
    if (n > count)
        norvix::throwError("levinson error: Input autocorr vector needs to contain at least as many elements as outvec.");
    if (n == 0) norvix::throwError("levinson error: output vector needs to contain at least one element.");
    if (a.isColumn() && n > 1) a.setOrientation(false);
    double* c = a.data();
    c[0] = 1.0;
    const double r0 = lags[0];
    if (r0 < kSmallestNormal) {
        std::fill(c + 1, c + n, 0.0);
        result = count > 1 ? r0 - lags[step] : r0;
        return true;
    }
    if (n == 1) {
        result = r0;
        return true;
    }
    return false;
}

}  // namespace

double levinson(const double* lags, int count, int step, norvix::Vector<double>& a) {
    double result = 0.0;
    if (degenerate(lags, count, step, a, result)) return result;
    long double err = 0.0L;
    recurse(lags, step, a.size(), lags[0], false, a.data(), err);
    return double(err);
}

double levinsonStable(const norvix::Vector<double>& r, norvix::Vector<double>& a) {
    double result = 0.0;
    const double* lags = r.data();
    if (degenerate(lags, r.size(), 1, a, result)) return result;
    const int n = a.size();
    double* c = a.data();
    long double err = 0.0L;
    if (recurse(lags, 1, n, lags[0], true, c, err)) return double(err);
    // Lags of a block without a noise floor (a synthetic or float-precision signal) make the
    // normal equations singular in double precision, and the recursion runs out of the unit
    // circle. A white-noise floor on lag 0, from 120 dB below the block's power and ten times
    // more each try, keeps the full order with the floor the signal lacks.
    for (int exponent = -12; exponent <= 0; ++exponent)
        if (recurse(lags, 1, n, lags[0] * (1.0 + std::pow(10.0, exponent)), true, c, err)) return double(err);
    // Lags that no floor mends (not a number): the flat model of order 0.
    std::fill(c + 1, c + n, 0.0);
    return lags[0];
}

double levinson(const norvix::VectorSlice<double>& r, norvix::Vector<double>& a) {
    return levinson(r.data(), r.size(), r.step(), a);
}

double levinson(const norvix::Vector<double>& r, norvix::Vector<double>& a) {
    return levinson(r.data(), r.size(), 1, a);
}
