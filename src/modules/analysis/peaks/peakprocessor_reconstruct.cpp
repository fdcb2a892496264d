// Amplitudes, phases and bin frequencies of a frame rebuilt from its modified complex spectrum.
#include <algorithm>
#include <cmath>

#include "dsp/spectrum_kernels.h"
#include "modules/anaframe.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/krverror.h"

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

// Copies a strided view into a vector of its own size.
void copyView(const norvix::VectorSlice<float>& view, norvix::Vector<float>& out) {
    out.resize(view.size());
    for (int k = 0; k < view.size(); ++k) out[k] = view[k];
}

// The frequency change that follows the change e of a bin's phase offset, e wrapped first.
inline float correction(float e, float K) { return K * (e - kTwoPi * std::nearbyint(e / kTwoPi)); }

// Bins first .. last - 1: the frequency follows the phase offset's change since the previous frame.
void correctScalar(int first, int last, const norvix::VectorSlice<float>& phase, float* freq, float* memory,
                   float* offset, float K) {
    for (int k = first; k < last; ++k) {
        const float p = phase[k];
        const float d = p - memory[k];
        freq[k] += correction(d - offset[k], K);
        memory[k] = p;
        offset[k] = d;
    }
}

// The same four bins per step: each lane does the scalar arithmetic, so the results are equal.
void correctVec4(int first, int last, const norvix::VectorSlice<float>& phase, float* freq, float* memory,
                 float* offset, float K) {
    int k = first;
    for (; k + 4 <= last; k += 4) {
        float p[4], d[4], e[4];
        for (int j = 0; j < 4; ++j) p[j] = phase[k + j];
        for (int j = 0; j < 4; ++j) d[j] = p[j] - memory[k + j];
        for (int j = 0; j < 4; ++j) e[j] = d[j] - offset[k + j];
        for (int j = 0; j < 4; ++j) freq[k + j] += correction(e[j], K);
        for (int j = 0; j < 4; ++j) memory[k + j] = p[j];
        for (int j = 0; j < 4; ++j) offset[k + j] = d[j];
    }
    correctScalar(k, last, phase, freq, memory, offset, K);
}

}  // namespace

void PeakProcessor::reconstructAPF(AnaFrame& frame, norvix::Vector<float>& phaseMemory,
                                   norvix::Vector<float>& offsetMemory, bool correct, bool vectorCode) {
    FrameExtHeader& ext = frame.mHeader.getExtHeader("PeakProcessor::reconstructAPF");
    // Frames whose phases alone were changed by a filter keep their frequencies.
    const bool phasesOnly = ext.mNoUnwrap != 0;
    // Over a step below one sample (a position file that stays or jumps back in place) the phase
    // advance tells no frequency, and dividing by the step would give infinite corrections.
    const bool stepped = std::fabs(frame.mHeader.inframeStep) >= 1.0;
    const bool correcting = correct && !phasesOnly && stepped;
    const norvix::VectorSlice<float>& phase = frame.mImagView;
    if (correcting) copyView(phase, phaseMemory);

    const int N = mFftSize;
    if (frame.mvOriCplx.size() * 2 < N || frame.mData.size() < N + 2)
        throw krv::InternalError("PeakProcessor::reconstructAPF::spectrum smaller than the transform\n", -1);
    const float* X = reinterpret_cast<const float*>(frame.mvOriCplx.data());
    if (vectorCode)
        cartToPolarVec4(N, X, frame.mData.data());
    else
        cartToPolar(N, X, frame.mData.data());

    ext.mSinCplxRefPos = 1;
    ext.mSinCplx = mSinSpectrum;

    if (correcting) {
        norvix::Vector<float>& freq = frame.mFreq;
        const int bins = std::min(freq.size(), phase.size());
        if (offsetMemory.size() < bins) offsetMemory.resize_fill(bins, 0.0f);
        if (phaseMemory.size() < bins) phaseMemory.resize_fill(bins, 0.0f);
        if (bins > 0) {
            const float K = float(mSampleRate / (2.0 * M_PI * frame.mHeader.inframeStep));
            phaseMemory[0] = phase[0];
            if (vectorCode)
                correctVec4(1, bins - 1, phase, freq.data(), phaseMemory.data(), offsetMemory.data(), K);
            else
                correctScalar(1, bins - 1, phase, freq.data(), phaseMemory.data(), offsetMemory.data(), K);
            // Nyquist: pinned to half the rate only while its phase stays put.
            const int last = bins - 1;
            if (last > 0) {
                const float e = phase[last] - phaseMemory[last];
                if (std::fabs(e - kTwoPi * std::nearbyint(e / kTwoPi)) < 0.1f) {
                    const float nyquist = float(mSampleRate / 2.0);
                    freq[last] = nyquist > freq[last] ? nyquist : nyquist - 0.1f;
                }
            }
        }
    } else {
        copyView(phase, phaseMemory);
        offsetMemory.resize_fill(phaseMemory.size(), 0.0f);
        offsetMemory = 0.0f;
    }

    if (!ext.mSinFre.empty()) {
        ext.mSinFre = frame.mFreq;
        copyView(phase, ext.mSinPha);
    }
}
