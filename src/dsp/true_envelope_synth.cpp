// The synthesis of the true envelope: from the cepstrum c_0 .. c_t to the log envelope
// E(m) = c_0 + 2 sum c_k cos(2 pi k m / C) and the minimum phase -2 sum c_k sin(2 pi k m / C) on
// the cepstral grid of C points, then on the bins.
#include <algorithm>
#include <complex>

#include "dsp/true_envelope.h"
#include "norvix/norvix_error.h"
#include "norvix/norvix_fft.h"
#include "norvix/norvix_routines.h"

namespace {

void scale(norvix::Vector<float>& v, float factor) {
    for (float& x : v) x *= factor;
}

}  // namespace

void TrueEnvelope::synthesize(norvix::Vector<float>& out, spekra::PlanHandle* plan) {
    const bool keepPhase = (mFlags & kKeepPhase) != 0;
    const int n = mvResidual.size() - 1;  // the grid's transform: M / 2 points
    const int c = mCepFftSize;
    if (!keepPhase && c == 2 * n) {
        // E is the inverse cosine transform of the accumulated coefficients on the same grid.
        mvSynth.resize(c / 2 + 1);
        std::fill(mvSynth.begin(), mvSynth.end(), 0.0f);
        std::copy(mvCepstrum.begin(), mvCepstrum.end(), mvSynth.begin());
        dctInPlace(mvSynth.data(), c / 2, -1, plan);
        scale(mvCepstrum, 1.0f / float(n));
    } else {
        scale(mvCepstrum, 1.0f / float(n));
        evaluateOnCepstralGrid(keepPhase, plan);
    }
    binsFromCepstralGrid(out, keepPhase);
}

void TrueEnvelope::evaluateOnCepstralGrid(bool keepPhase, spekra::PlanHandle* plan) {
    using Complex = std::complex<float>;
    const int c = mCepFftSize;
    const int t = mvCepstrum.size() - 1;
    // The working size of the transforms: the grid's, and never beyond the cepstral size.
    const int M = std::min(2 * (mvResidual.size() - 1), c);
    const int zoom = c / M;

    // The folded cepstrum (c_0, 2 c_1, ..., 2 c_t) as complex values, modulated step by step below.
    mvCepWork.resize(2 * (t + 1));
    Complex* folded = reinterpret_cast<Complex*>(mvCepWork.data());
    folded[0] = mvCepstrum[0];
    for (int k = 1; k <= t; ++k) folded[k] = 2.0f * mvCepstrum[k];

    mvSynth.resize(keepPhase ? c + 2 : c / 2 + 1);
    float* synth = mvSynth.data();
    mvFFTWork.resize(2 * M);
    float* work = mvFFTWork.data();
    const Complex* zoomTable = mvExpTable.data();
    // Transform j evaluates the points m = nZ + j: its input is the folded cepstrum times
    // exp(-i 2 pi j k / C), its output point n lands at m.
    for (int j = 0; j < zoom; ++j) {
        if (j > 0) {
            for (int k = 1; k <= t; ++k) folded[k] *= std::conj(zoomTable[k]);
        }
        const int count = (c / 2 - j) / zoom + 1;  // points of this transform on 0 .. C/2
        if (keepPhase) {
            std::fill(work, work + 2 * M, 0.0f);
            std::copy(folded, folded + t + 1, reinterpret_cast<Complex*>(work));
            if (!spekra::complexfft(work, work, M, 1, plan))
                throw norvix::error("getTrueEnvL:: Error in complexfft");
            for (int p = 0; p < count; ++p) {
                const int m = p * zoom + j;
                synth[2 * m] = work[2 * p];
                synth[2 * m + 1] = work[2 * p + 1];
            }
        } else {
            // Re of the modulated transform from one real FFT: the real parts a_k go to the even
            // part of the input and the imaginary parts b_k to its odd part, so that the output holds
            // sum a_k cos in its real and sum b_k sin in its imaginary parts.
            std::fill(work, work + M, 0.0f);
            work[0] = folded[0].real();
            for (int k = 1; k <= t; ++k) {
                const float a = folded[k].real(), b = folded[k].imag();
                work[k] = (a - b) / 2;
                work[M - k] = (a + b) / 2;
            }
            if (!spekra::realfft(work, work, M, 1, plan)) throw norvix::error("getTrueEnvL:: Error in realfft");
            for (int p = 0; p < count; ++p) {
                const int m = p * zoom + j;
                if (p == 0) {
                    synth[m] = work[0];
                } else if (2 * p == M) {
                    synth[m] = work[1];
                } else {
                    synth[m] = work[2 * p] + work[2 * p + 1];
                }
            }
        }
    }
}

void TrueEnvelope::binsFromCepstralGrid(norvix::Vector<float>& out, bool keepPhase) {
    const int c = mCepFftSize;
    const int L = mInputSize / 2 + 1;
    const int points = c / 2 + 1;
    const int step = keepPhase ? 2 : 1;
    const norvix::VectorSlice<float> envelope(mvSynth.data(), (points - 1) * step + 1, step);
    const norvix::VectorSlice<float> phase(keepPhase ? mvSynth.data() + 1 : nullptr,
                                           keepPhase ? (points - 1) * step + 1 : 0, step);
    const bool unwarp = (mFlags & kMelLog) && !(mFlags & kWarpedOut);
    if (c < mInputSize) {
        out.resize(L);
        norvix::interp1m(mvBinMap, envelope, mvHalfIndex, out);
        if (keepPhase) {
            mvPhase.resize(L);
            norvix::interp1m(mvBinMap, phase, mvHalfIndex, mvPhase);
        }
        unwarpResults(out, keepPhase);
    } else if (unwarp) {
        warpedExprToBins(envelope, out);
        if (keepPhase) warpedExprToBins(phase, mvPhase);
    } else {
        out.resize(L);
        for (int i = 0; i < L; ++i) out[i] = envelope[i];
        if (keepPhase) {
            mvPhase.resize(L);
            for (int i = 0; i < L; ++i) mvPhase[i] = phase[i];
        }
    }
}

void TrueEnvelope::unwarpResults(norvix::Vector<float>& out, bool keepPhase) {
    if (!(mFlags & kMelLog) || (mFlags & kWarpedOut)) return;
    warpedToBinsInPlace(out);
    if (keepPhase) warpedToBinsInPlace(mvPhase);
}

void TrueEnvelope::synthesizeFull(norvix::Vector<float>& out, spekra::PlanHandle* plan) {
    const int N = mInputSize;
    const int L = N / 2 + 1;
    scale(mvCepstrum, 2.0f / float(N));
    if (mFlags & kKeepPhase) {
        const int t = mvCepstrum.size() - 1;
        mvFFTWork.resize(t + 1);
        mvFFTWork[0] = mvCepstrum[0];
        for (int k = 1; k <= t; ++k) mvFFTWork[k] = 2.0f * mvCepstrum[k];
        mvCepWork.resize(N);
        norvix::realfft_vec(mvFFTWork, mvCepWork, N, plan);
        const float* packed = mvCepWork.data();
        out.resize(L);
        mvPhase.resize(L);
        out[0] = packed[0];
        mvPhase[0] = 0.0f;
        for (int k = 1; k < N / 2; ++k) {
            out[k] = packed[2 * k];
            mvPhase[k] = packed[2 * k + 1];
        }
        out[N / 2] = packed[1];
        mvPhase[N / 2] = 0.0f;
    } else {
        out = mvSynth;
    }
    unwarpResults(out, (mFlags & kKeepPhase) != 0);
}
