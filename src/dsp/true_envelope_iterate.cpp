// The iteration of the true-envelope estimator: the decimated grid, the passes of cepstral smoothing
// of the residual, the cosine transform they run on and the residual clipping that stops them.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "dsp/round_to_int.h"
#include "dsp/true_envelope.h"
#include "norvix/norvix_error.h"

float TrueEnvelope::parabolaVertex(float y0, float y1, float y2) {
    const float slope = (y2 - y0) / 2;
    const float curvature = y0 + y2 - 2 * y1;
    const float p = -slope / curvature;
    return y1 + p * (slope + p * curvature / 2);
}

int TrueEnvelope::fittedCount(int n) const {
    if (!(mFlags & kMeanAmpUnvoiced) || !(mBandLimit < 1.0)) return n;
    return std::clamp(round_to_int(mBandLimit * n), 0, n);
}

void TrueEnvelope::decimate(const norvix::Vector<float>& spectrum) {
    const float* T = spectrum.data();
    const int N = mInputSize;
    const int half = mWorkFftSize / 2;
    const int r = N / mWorkFftSize / 2;  // each inner window holds 2r bins
    int voiced = half;
    if (mFlags & kMeanAmpUnvoiced) voiced = std::min(round_to_int(half * mBandLimit) + 1, half);
    const bool peakInterp = (mFlags & kPeakInterp) != 0;

    mvResidual.resize(half + 1);
    float* grid = mvResidual.data();
    grid[0] = *std::max_element(T, T + r + 1);
    for (int k = 1; k < half; ++k) {
        const float* lo = T + (2 * k - 1) * r + 1;
        const float* hi = T + (2 * k + 1) * r + 1;
        if (k < voiced) {
            const float* peak = std::max_element(lo, hi);
            const bool strict = peak[-1] < *peak && peak[1] < *peak;
            grid[k] = peakInterp && strict ? parabolaVertex(peak[-1], *peak, peak[1]) : *peak;
        } else {
            float sum = 0.0f;
            for (const float* p = lo; p < hi; ++p) sum += *p;
            grid[k] = float(sum / float(2 * r) * kUnvoicedMeanFactor);
        }
    }
    grid[half] = *std::max_element(T + N / 2 - r + 1, T + N / 2 + 1);
}

void TrueEnvelope::blendPresmoothEnds(norvix::Vector<float>& grid, double thr, bool nofast) {
    const int S = grid.size();
    const int R = mBlendWidth;
    const float* X = mvSavedSpectrum.data();
    const float* V0 = mvSynth.data();
    float* residual = grid.data();
    std::copy(X, X + S, residual);
    if (R == 0) return;
    // The weight of the spectrum at k = 0 .. R, rising from the first-pass envelope at the band end
    // to the spectrum R points inside: linearly, or quadratically on the nofast path.
    auto towardSpectrum = [R, nofast](int k) {
        const float x = float(k) / float(R);
        return nofast ? x * x : x;
    };
    if (double(V0[0]) > double(X[0]) + thr) {
        for (int k = 0; k <= R; ++k) {
            const float b = towardSpectrum(k);
            residual[k] = b * X[k] + (1 - b) * V0[k];
        }
    }
    if (double(V0[S - 1]) > double(X[S - 1]) + thr) {
        for (int k = 0; k <= R; ++k) {
            const int j = S - 1 - R + k;
            const float b = 1 - towardSpectrum(R - k);  // toward the envelope at the top
            residual[j] = (1 - b) * X[j] + b * V0[j];
        }
    }
}

void TrueEnvelope::iterate(norvix::Vector<float>& grid, double thr, bool nofast, spekra::PlanHandle* plan) {
    const int S = grid.size();
    const int n = S - 1;
    const int t = mOrder;
    const int R = mBlendWidth;
    const bool presmooth = (mFlags & kPresmooth) != 0;
    const int factor = std::max(mPresmoothFactor, 1);
    const bool control = !nofast && !(mFlags & kNoControl);
    const bool controlSqrt = (mFlags & kControlSqrt) != 0;
    const float* lifter = mvLifter.empty() ? nullptr : mvLifter.data();

    mvCepWork.resize(S);
    mvSynth.resize(S);
    float* C = mvCepWork.data();
    float* synth = mvSynth.data();
    const int passes = presmooth ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const bool firstOfTwo = presmooth && pass == 0;
        // Coefficient n would enter the envelope at half weight: the order stays below it.
        const int order = std::min(firstOfTwo ? t / factor : t, std::max(n - 1, 0));
        const int stride = firstOfTwo ? factor : 1;
        if (firstOfTwo) mvSavedSpectrum = grid;
        if (presmooth && pass == 1) blendPresmoothEnds(grid, thr, nofast);

        mvCepstrum.resize(order + 1);
        float* cepstrum = mvCepstrum.data();
        float* residual = grid.data();
        mLastDiff = float(thr + 1.0);
        int i = 0;
        for (; i < mMaxIter && double(mLastDiff) > thr; ++i) {
            std::copy(residual, residual + S, C);
            dctInPlace(C, n, 1, plan);

            // The control factor enlarges the increment by the energy ratio of the whole cepstrum
            // to its part within the order, which cuts the number of iterations.
            float gain = 1.0f;
            if (control && i > 0) {
                float low = 0.0f, high = 0.0f;
                for (int k = 0; k <= order; ++k) low += C[k] * C[k];
                for (int k = order + 1; k <= n; ++k) high += C[k] * C[k];
                gain = (low + high) / std::max(low, FLT_EPSILON);
                if (controlSqrt) gain = std::sqrt(gain);
            }
            for (int k = 0; k <= order; ++k) C[k] = lifter ? C[k] * lifter[k * stride] * gain : C[k] * gain;
            std::fill(C + order + 1, C + S, 0.0f);

            if (i == 0) {
                std::copy(C, C + order + 1, cepstrum);
            } else {
                for (int k = 0; k <= order; ++k) cepstrum[k] += C[k];
            }

            dctInPlace(C, n, -1, plan);  // the increment of the envelope on the grid
            if (nofast) {
                // The envelope of the nofast path accumulates over the whole band.
                if (i == 0) {
                    std::copy(C, C + S, synth);
                } else {
                    for (int k = 0; k < S; ++k) synth[k] += C[k];
                }
            } else if (firstOfTwo) {
                // Only the end bands of the first pass's envelope are needed.
                for (int k = 0; k <= R; ++k) synth[k] = i == 0 ? C[k] : synth[k] + C[k];
                for (int k = std::max(S - 1 - R, R + 1); k < S; ++k) synth[k] = i == 0 ? C[k] : synth[k] + C[k];
            }
            mLastDiff = clipDiffMax(grid, mvCepWork);
        }
        mIterations = i;
    }
}

void TrueEnvelope::dct(norvix::Vector<float>& x, int direction, spekra::PlanHandle* plan) {
    if (x.size() < 2) return;
    dctInPlace(x.data(), x.size() - 1, direction, plan);
}

void TrueEnvelope::dctInPlace(float* x, int n, int direction, spekra::PlanHandle* plan) {
    ensureRotation(n);
    const int stride = (mvRotation.size() - 1) / n;
    const std::complex<float>* twiddle = mvRotation.data();

    // Fold the n + 1 points into a real sequence of n whose FFT gives the even coefficients; the odd
    // ones follow from a running sum.
    float s = (x[0] - x[n]) / 2;
    x[0] = (x[0] + x[n]) / 2;
    for (int j = 1; j < n / 2; ++j) {
        const float wr = twiddle[j * stride].real();
        const float wi = twiddle[j * stride].imag();
        const float a = x[j], b = x[n - j];
        const float h = (a + b) / 2, d = a - b;
        x[j] = h - wi * d;
        x[n - j] = h + wi * d;
        s += wr * d;
    }
    if (!spekra::realfft(x, x, n, 1, plan)) throw norvix::error("dct:: Error in realfft");

    if (direction == 1) {
        x[n] = x[1];
        x[1] = s;
        for (int i = 3; i < n; i += 2) {
            s -= x[i];
            x[i] = s;
        }
    } else {
        const float m = 2.0f / float(n);
        x[n] = x[1];
        s *= m;
        x[0] *= m;
        x[1] = s;
        if (n >= 2) x[2] *= m;
        for (int i = 3; i < n; i += 2) {
            s -= m * x[i];
            x[i] = s;
            x[i + 1] *= m;
        }
    }
}

float TrueEnvelope::clipDiffMax(norvix::Vector<float>& x, const norvix::Vector<float>& y) const {
    const int n = x.size();
    const int fitted = fittedCount(n);
    float* values = x.data();
    const float* smooth = y.data();
    float largest = 0.0f;
    for (int i = 0; i < fitted; ++i) {
        const float excess = std::max(values[i] - smooth[i], 0.0f);
        values[i] = excess;
        largest = std::max(largest, excess);
    }
    std::fill(values + fitted, values + n, 0.0f);
    return largest;
}
