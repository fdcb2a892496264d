// Half-bin interpolation of spectra for the shape-invariant processing: the complex FIR that runs
// along the bin index, the design of its Kaiser-windowed kernel, the interpolation itself, and the
// per-window autocorrelation tables that the delay estimate divides the window's influence out with.
#include "modules/synthesis/freqinterpol.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <vector>

#include "dsp/krv_window.h"
#include "dsp/spekra_fft.h"
#include "modules/synthesis/synthese.h"
#include "runtime/settings/globals.h"

using freqinterp::Cplx;
using freqinterp::CplxSlice;
using freqinterp::CplxVector;

namespace {

// The transposed direct form over any input and output that index like arrays.
template <class In, class Out>
void runFir(const norvix::Vector<float>& b, const In& x, int nx, CplxVector& z, Out& y) {
    const int s = z.size();
    if (b.size() < 2 || s == 0) {
        const float b0 = b.empty() ? 0.0f : b[0];
        for (int n = 0; n < nx; ++n) y[n] = b0 * x(n);
        return;
    }
    assert(b.size() > s);
    Cplx* const state = z.data();
    for (int n = 0; n < nx; ++n) {
        const Cplx xn = x(n);
        y[n] = b[0] * xn + state[0];
        for (int j = 1; j < s; ++j) state[j - 1] = b[j] * xn + state[j];
        state[s - 1] = b[s] * xn;
    }
}

void checkRoom(int inputSize, int outputSize) {
    if (outputSize < inputSize) norvix::detail::throwFilterOutputTooSmall(inputSize, outputSize);
}

// The dense outputs take the input's size when the filter is a plain scaling.
void sizeForScaling(const norvix::Vector<float>& b, int nx, CplxVector& y) {
    if (b.size() < 2 && y.size() != nx) y.resize(nx);
}

// Elements M .. length - M of a circular lag vector: lags from M on, both signs.
void zeroFromLag(norvix::Vector<float>& r, int M) {
    const int length = r.size();
    for (int t = std::max(M, 0); t <= length - M && t < length; ++t) r[t] = 0.0f;
}

// out[t] = 1 / max(r[t], r[M]) over the whole vector, then zeroed from lag M on.
void flooredInverse(const norvix::Vector<float>& r, int M, norvix::Vector<float>& out) {
    const int length = r.size();
    assert(M < length);
    const float floor = r[M];
    out.resize(length);
    for (int t = 0; t < length; ++t) out[t] = 1.0f / std::max(r[t], floor);
    zeroFromLag(out, M);
}

// The packed spectrum of `count` complex values times its own conjugate, into a packed real
// spectrum of 2 count floats: element 0 holds (DC, Nyquist), so the DC term becomes DC squared
// and the Nyquist term |Nyquist|^2 (0 where the caller cleared it).
void powerSpectrum(const Cplx* spectrum, int count, float* out) {
    for (int k = 0; k < count; ++k) {
        out[2 * k] = std::norm(spectrum[k]);
        out[2 * k + 1] = 0.0f;
    }
}

void normaliseToLagZero(norvix::Vector<float>& r) {
    const float r0 = r[0];
    // A window from the generator never has zero energy.
    assert(r0 != 0.0f);
    for (float& v : r) v /= r0;
}

}  // namespace

CplxVector& filter_vec(const norvix::Vector<float>& b, const freqinterp::Conjugated& x, CplxVector& z, CplxVector& y) {
    const int nx = x.view.size();
    checkRoom(nx, y.size());
    sizeForScaling(b, nx, y);
    runFir(b, [&](int n) { return std::conj(x.view[n]); }, nx, z, y);
    return y;
}

CplxVector& filter_vec(const norvix::Vector<float>& b, const CplxSlice& x, CplxVector& z, CplxVector& y) {
    const int nx = x.size();
    checkRoom(nx, y.size());
    sizeForScaling(b, nx, y);
    runFir(b, [&](int n) { return x[n]; }, nx, z, y);
    return y;
}

const CplxSlice& filter_vec(const norvix::Vector<float>& b, const CplxSlice& x, CplxVector& z, const CplxSlice& y) {
    const int nx = x.size();
    checkRoom(nx, y.size());
    runFir(b, [&](int n) { return x[n]; }, nx, z, y);
    return y;
}

const CplxSlice& filter_vec(const norvix::Vector<float>& b, const CplxVector& x, CplxVector& z, const CplxSlice& y) {
    const int nx = x.size();
    checkRoom(nx, y.size());
    runFir(b, [&](int n) { return x[n]; }, nx, z, y);
    return y;
}

void Module_Synthese::designFreqInterpFilter(int N, norvix::Vector<float>& b, float& gain, float A, float tw) {
    const double twoPi = 2.0 * M_PI;
    designWork.resize(2 * N);
    std::fill(designWork.data(), designWork.data() + N, 2.0f);
    std::fill(designWork.data() + N, designWork.data() + 2 * N, 0.0f);

    const double beta = 0.5842 * std::pow(double(A) - 21.0, 0.4) + 0.07886 * (double(A) - 21.0);
    int M = int(std::nearbyint((double(A) - 8.0) / 2.285 / double(tw) / twoPi));
    if (M % 2 == 0) ++M;
    if (((M - 1) / 2) % 2 == 0) M += 2;
    std::vector<float> w(M, 0.0f);
    generateWindow(kWindowKaiser, M, w.data(), float(beta), nullptr, nullptr, nullptr, nullptr);

    // D(h): the spectrum of an N-sample rectangle of height 2 centred on the time origin, at the
    // half bins h of the N-point spectrum.
    spekra::realfft(designWork.data(), designWork.data(), 2 * N, 1, mPlan);
    designWork[1] = 0.0f;
    auto* D = reinterpret_cast<Cplx*>(designWork.data());
    spekra::spectrumCenterShift(D, D + std::min(M, N), D, N, 2 * N, 1);

    const int K = (M + 1) / 4;
    const double scale = 1.0 / (2.0 * N);
    gain = float(double(D[0].real()) * double(w[(M - 1) / 2]) * scale);
    b.resize(2 * K);
    for (int j = 0; j < K; ++j) {
        const float v = D[2 * j + 1].real();
        b[K + j] = v;
        b[K - 1 - j] = v;
    }
    for (int k = 0; k < 2 * K; ++k) b[k] = float(double(b[k]) * double(w[2 * k]) * scale);
}

void Module_Synthese::freqInterpolateByTwo(const norvix::Vector<float>& b, float g, const CplxVector& x, CplxVector& y,
                                           int p) {
    const int n = x.size();
    if (&x != &y) {
        y.resize(2 * n);
        std::copy(x.data(), x.data() + n, y.data());
    } else {
        y.resize(2 * n);
    }
    Cplx* const Y = y.data();
    for (int k = n - 1; k >= 0; --k) {
        Y[2 * k] = Y[k];
        Y[2 * k + 1] = Cplx(0.0f, 0.0f);
    }

    const int m = b.size();
    freqInterpState.clear();
    freqInterpState.resize_fill(std::max(m - 1, 0), Cplx(0.0f, 0.0f));
    freqInterpScratch.resize_fill(m + 2, Cplx(0.0f, 0.0f));

    // Mirror warm-up over x[m + 2] .. x[1] conjugated (X(-k) = conj X(k)); bins past the end of a
    // short spectrum count as zero.
    const int top = std::min(m + 2, n - 1);
    const int missing = (m + 2) - std::max(top, 0);
    CplxVector zeros;
    if (missing > 0) {
        zeros.resize_fill(missing, Cplx(0.0f, 0.0f));
        filter_vec(b, freqinterp::Conjugated{CplxSlice(zeros.data(), missing, 1)}, freqInterpState, freqInterpScratch);
    }
    if (top >= 1) filter_vec(b, freqinterp::Conjugated{CplxSlice(Y + 2 * top, 2 * top - 1, -2)}, freqInterpState,
                             freqInterpScratch);

    // Warm-up over x[0] .. x[m/2 - 1], zeros past the end.
    const int warm = std::min(m / 2, n);
    if (warm > 0) filter_vec(b, CplxSlice(Y, 2 * warm - 1, 2), freqInterpState, freqInterpScratch);
    if (warm < m / 2) {
        zeros.resize_fill(m / 2 - warm, Cplx(0.0f, 0.0f));
        filter_vec(b, CplxSlice(zeros.data(), zeros.size(), 1), freqInterpState, freqInterpScratch);
    }

    // Main pass: output i lies halfway between bins i and i + 1.
    const int last = std::min(2 * p, 2 * n - 1);
    int c = 0;
    if (m <= last) {
        c = (last - m) / 2 + 1;
        filter_vec(b, CplxSlice(Y + m, last - m + 1, 2), freqInterpState, CplxSlice(Y + 1, 2 * c - 1, 2));
    }

    // Flush with zeros: the bins above p enter as zero.
    freqInterpScratch.clear();
    const int q = 2 * c + 1;
    const int flushEnd = std::min(2 * n - 1, q + 2 * m);
    if (q <= flushEnd) {
        const int count = (flushEnd - q) / 2 + 1;
        freqInterpScratch.resize_fill(count, Cplx(0.0f, 0.0f));
        filter_vec(b, freqInterpScratch, freqInterpState, CplxSlice(Y + q, flushEnd - q + 1, 2));
    }

    if (std::fabs(g - 1.0f) > 2.0f * FLT_EPSILON) {
        const int given = std::min(p, n - 1);
        for (int k = 0; k <= given; ++k) Y[2 * k] *= g;
    }
}

void Module_Synthese::initShapeWindowTables() {
    const auto& windows = mGlobals->mWindows[0];
    const int count = static_cast<int>(windows.size());
    const int S = mShapeInv;
    const int N = mFftSize;
    const int L = S * N;
    mvShapeCorrWeight.resize(count);
    mvShapeCorrWeight2.resize(count);
    mvShapeCorrNorm.resize(count);
    mvShapeCorrNorm2.resize(count);
    mvFreqInterpKernel.resize(count);
    mvFreqInterpGain.resize_fill(count, 0.0f);

    for (int i = 0; i < count; ++i) {
        const norvix::Vector<float>& w = windows[i]->window();
        const int C = std::min(w.size(), N);

        // Direct autocorrelation, interpolated S times by zero-padding its spectrum.
        norvix::Vector<float>& r1 = mvShapeCorrWeight[i];
        r1.clear();
        r1.resize_fill(N, 0.0f);
        std::copy(w.data(), w.data() + C, r1.data());
        spekra::realfft(r1.data(), r1.data(), N, 1, mPlan);
        r1.resize_fill(L, 0.0f);
        r1[1] = 0.0f;
        powerSpectrum(reinterpret_cast<const Cplx*>(r1.data()), L / 2, r1.data());
        spekra::realfft(r1.data(), r1.data(), L, -1, mPlan);
        normaliseToLagZero(r1);

        const int M1 = static_cast<int>(S * (shapeLagFraction + 0.55) * C);
        const int M2 = static_cast<int>(S * shapeLagFraction * C);
        flooredInverse(r1, M1, mvShapeCorrNorm[i]);
        zeroFromLag(r1, M2);

        float gain = 1.0f;
        designFreqInterpFilter(N, mvFreqInterpKernel[i], gain, 60.0f, 0.07f);
        mvFreqInterpGain[i] = gain;

        // The same from the window's spectrum refined to half bins: lags over a span of 2N.
        CplxVector P(N / 2, Cplx(0.0f, 0.0f));
        float* packed = reinterpret_cast<float*>(P.data());
        std::copy(w.data(), w.data() + C, packed);
        spekra::realfft(packed, packed, N, 1, mPlan);
        P[0].imag(0.0f);
        spekra::spectrumCenterShift(P.data(), P.data() + N / 2, P.data(), C, N, 1);
        freqInterpolateByTwo(mvFreqInterpKernel[i], gain, P, P, N / 4);
        P.resize_fill(L, Cplx(0.0f, 0.0f));

        norvix::Vector<float>& r2 = mvShapeCorrWeight2[i];
        r2.resize(2 * L);
        powerSpectrum(P.data(), L, r2.data());
        spekra::realfft(r2.data(), r2.data(), 2 * L, -1, mPlan);
        normaliseToLagZero(r2);
        flooredInverse(r2, M1, mvShapeCorrNorm2[i]);
        zeroFromLag(r2, M2);
    }
}
