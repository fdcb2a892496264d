// Timing of a confirmed transient: the time signal of the frame's transient peaks is rebuilt by
// an inverse FFT; its magnitude over the analysis window is the envelope whose maximum places
// the transient. A two-segment fit (flat, then a straight rise to the maximum) gives the attack
// start, and the energy-weighted spreads on both sides of the maximum its duration.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/spekra_fft.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "norvix/norvix_reduce.h"
#include "norvix/norvix_routines.h"
#include "runtime/langmessages.h"

bool Fft::inverseTransientFft(float* data, int n) { return spekra::realfft(data, data, n, -1, nullptr); }

double Fft::estimateTransientTimes(const AnaFrame& frame, int step, double& attack, double& spread) {
    // A complex spectrum whose phases are already centred would be delayed twice; the centred
    // amplitude/phase views say the same.
    static const norvix::Vector<std::complex<float>> kNone;
    const norvix::Vector<std::complex<float>>& spectrum = frame.mOriCplxRefPos == 1 ? kNone : frame.mvOriCplx;
    return estimateTransientTimes(frame.mHeader.inSegEndTime, frame.mvIsTransC, frame.mRealView, frame.mImagView,
                                  spectrum, frame.mvMinPos, frame.mvMaxPos, step, frame.mHeader.mExt.mWinLength, attack,
                                  spread);
}

double Fft::estimateTransientTimes(double frameTime, const norvix::Vector<uint8_t>& mask,
                                   const norvix::VectorSlice<float>& amplitudes,
                                   const norvix::VectorSlice<float>& phases,
                                   const norvix::Vector<std::complex<float>>& spectrum,
                                   const norvix::Vector<int32_t>& minBins, const norvix::Vector<int32_t>& maxBins,
                                   int step, int windowLength, double& attack, double& spread) {
    const int N = mFftSize;
    const int half = N / 2;
    const double T = mInvSampleRate;
    const int c = std::clamp(windowLength, 0, N);
    const float h = static_cast<float>((c - 1) * 0.5);
    const float slope = static_cast<float>(2.0 * std::numbers::pi * (c - 1) / (2.0 * N));

    // 1, 2. The transient spectrum: the bins of every peak whose centre is marked.
    mvTrSpec.resize(half + 1);
    mvTrSpec = std::complex<float>(0.0f, 0.0f);
    std::complex<float>* X = mvTrSpec.data();
    // A packed half spectrum (N/2 values) keeps the Nyquist value in the imaginary part of bin 0.
    const int given = spectrum.size();
    const bool packed = given == half;
    auto complexBin = [&](int k) -> std::complex<float> {
        if (packed) {
            if (k == 0) return {spectrum[0].real(), 0.0f};
            if (k == half) return {spectrum[0].imag(), 0.0f};
        }
        return k < given ? spectrum[k] : std::complex<float>(0.0f, 0.0f);
    };
    const int polarBins = std::min(amplitudes.size(), phases.size());
    const int peaks = std::min(maxBins.size(), minBins.size() - 1);
    for (int i = 0; i < peaks; ++i) {
        const int centre = maxBins[i];
        if (centre < 0 || centre >= mask.size() || mask[centre] == 0) continue;
        const int first = std::max(minBins[i], 0);
        const int last = std::min(minBins[i + 1], half);
        for (int k = first; k <= last; ++k) {
            if (given > 0) {
                X[k] = complexBin(k);
            } else if (k < polarBins) {
                const float angle = phases[k] - static_cast<float>(k) * slope;
                X[k] = amplitudes[k] * std::complex<float>(std::cos(angle), std::sin(angle));
            }
        }
    }

    // 3. Back to the time domain, in place.
    norvix::packNyquist(mvTrSpec, N);
    float* e = reinterpret_cast<float*>(X);
    if (!inverseTransientFft(e, N)) fatal_error("\n*** ERROR: %s\n", lang_getmessage("ocanal-data:iffterror"));

    // 4, 5. Envelope and its maximum (the first on ties).
    for (int n = 0; n < c; ++n) e[n] = std::fabs(e[n]);
    const int G = norvix::max_index(norvix::VectorRef<float>(e, c));
    const float m = static_cast<float>(G) - h;

    // 6. Energy-weighted spread on either side of the maximum.
    if (spread >= 0.0) {
        mvTrBasisP.resize(c);
        float* offset = mvTrBasisP.data();
        for (int n = 0; n < c; ++n) offset[n] = static_cast<float>((n - G) * T);
        double leftMoment = 0.0, leftEnergy = 0.0, rightMoment = 0.0, rightEnergy = 0.0;
        for (int n = 0; n <= G; ++n) {
            const double weighted = double(e[n]) * offset[n];
            leftMoment += weighted * weighted;
            leftEnergy += double(e[n]) * e[n];
        }
        for (int n = G; n < c; ++n) {
            const double weighted = double(e[n]) * offset[n];
            rightMoment += weighted * weighted;
            rightEnergy += double(e[n]) * e[n];
        }
        spread = std::sqrt(leftMoment / leftEnergy) + std::sqrt(rightMoment / rightEnergy);
    }

    // 7. Attack start: least-squares fit of a flat level up to a knee K and a straight line from
    // there to the maximum, over every step-th knee; the line's zero crossing is the start.
    if (attack >= 0.0) {
        const int knees = std::max(step, 1);
        float alpha = 0.0f;
        double beta = 0.0;
        int knee = 0;
        float best = 0.0f;
        bool first = true;
        mvTrBasisP.resize(G + 1);
        mvTrBasisQ.resize(G + 1);
        float* P = mvTrBasisP.data();
        float* Q = mvTrBasisQ.data();
        for (int K = 0; K < G; K += knees) {
            const float rise = static_cast<float>(G - K);
            double pp = 0.0, pq = 0.0, qq = 0.0, pe = 0.0, qe = 0.0;
            for (int n = 0; n <= G; ++n) {
                P[n] = n <= K ? 1.0f : static_cast<float>(G - n) / rise;
                Q[n] = n < K ? 0.0f : static_cast<float>(n - K) / rise;
                pp += double(P[n]) * P[n];
                pq += double(P[n]) * Q[n];
                qq += double(Q[n]) * Q[n];
                pe += double(P[n]) * e[n];
                qe += double(Q[n]) * e[n];
            }
            const double D = pp * qq - pq * pq;
            float a = 0.0f;
            double b = 0.0;
            if (D != 0.0) {
                a = static_cast<float>((qq * pe - pq * qe) / D);
                b = (pp * qe - pq * pe) / D;
            }
            double squares = 0.0;
            for (int n = 0; n <= G; ++n) {
                const double r = double(e[n]) - double(a) * P[n] - b * Q[n];
                squares += r * r;
            }
            const float residual = static_cast<float>(std::sqrt(squares / (G + 1)));
            if (first || residual < best) {
                first = false;
                best = residual;
                alpha = a;
                beta = b;
                knee = K;
            }
        }
        if (alpha >= beta) {
            attack = kUndefinedTime;
        } else {
            attack = frameTime + T * (m - beta / (beta - alpha) * (G - knee));
        }
    }

    // 8.
    return frameTime + T * m;
}
