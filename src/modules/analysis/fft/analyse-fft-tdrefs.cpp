// Reference spectra and strength of the transient decision. The reference vectors of a frame in
// a transient carry, on the transient's bins, the spectrum that preceded it, advanced in phase
// by one hop per frame; elsewhere they hold the frame's own spectrum. The strength measures how
// much of the frame's spectrum the transient adds.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/transient_strength.h"
#include "modules/analysis/fft/analyse-fft.h"

void Fft::copyTransientReferences(AnaFrame& frame) {
    frame.mvTransSnapFreq = frame.mFreq;
    frame.mvTransSnapIsSin = frame.mvIsSin;
    if (needsPeaks()) {
        frame.mvTransSnapCplx = frame.mvOriCplx;
        frame.mvTransSnapPha = frame.mImagView;
    }
}

void Fft::propagateTransientReferences(AnaFrame& frame, const AnaFrame* previous) {
    const bool peaks = needsPeaks();
    if (!previous || (previous->mvTransSnapFreq.empty() && previous->mHeader.mTime <= kUndefinedTime)) {
        frame.mvTransSnapAmp = 0.0f;
        frame.mvTransSnapFreq = 0.0f;
        frame.mvTransSnapIsSin = uint8_t(0);
        if (peaks) {
            frame.mvTransSnapCplx = std::complex<float>(0.0f, 0.0f);
            frame.mvTransSnapPha = 0.0f;
        }
        return;
    }

    // The previous frame's references, or its own spectrum when it has none.
    const AnaFrame& p = *previous;
    const bool own = p.mvTransSnapFreq.empty();
    const float* amplitude = own ? p.mRealView.data() : p.mvTransSnapAmp.data();
    const int amplitudeStep = own ? p.mRealView.step() : 1;
    const int amplitudes = own ? p.mRealView.size() : p.mvTransSnapAmp.size();
    const norvix::Vector<float>& frequency = own ? p.mFreq : p.mvTransSnapFreq;
    const norvix::Vector<uint8_t>& isSin = own ? p.mvIsSin : p.mvTransSnapIsSin;
    const float* phase = own ? p.mImagView.data() : p.mvTransSnapPha.data();
    const int phaseStep = own ? p.mImagView.step() : 1;
    const int phases = own ? p.mImagView.size() : p.mvTransSnapPha.size();
    const norvix::Vector<std::complex<float>>& spectrum = p.mvTransSnapCplx;

    // Every per-bin vector of an analysis has the same length; the loop still reads no further
    // than the shortest of them.
    const int bins = std::min({frame.mvTransSnapAmp.size(), frame.mvTransSnapFreq.size(), frame.mvIsTransC.size(),
                               amplitudes, frequency.size()});
    const bool flags = !frame.mvIsSin.empty() && !isSin.empty();
    const int flagBins = flags ? std::min({bins, frame.mvIsSin.size(), isSin.size()}) : 0;
    const bool rotate = !frame.mvTransSnapCplx.empty() && !spectrum.empty();
    const int rotateBins = rotate ? std::min({bins, frame.mvTransSnapCplx.size(), frame.mvTransSnapPha.size(),
                                              spectrum.size(), phases})
                                  : 0;
    const double advancePerHz = 2.0 * std::numbers::pi * frame.mHeader.frameStep / mSampleRate;
    const uint8_t* mask = frame.mvIsTransC.data();
    for (int k = 0; k < bins; ++k) {
        if (!mask[k]) continue;
        frame.mvTransSnapAmp[k] = amplitude[static_cast<std::ptrdiff_t>(k) * amplitudeStep];
        frame.mvTransSnapFreq[k] = frequency[k];
        if (k < flagBins) frame.mvIsSin[k] = isSin[k];
        if (k < rotateBins) {
            const double advance = advancePerHz * frequency[k];
            const float c = static_cast<float>(std::cos(advance));
            const float s = static_cast<float>(std::sin(advance));
            const std::complex<float> z = spectrum[k];
            frame.mvTransSnapPha[k] = phase[static_cast<std::ptrdiff_t>(k) * phaseStep] + static_cast<float>(advance);
            frame.mvTransSnapCplx[k] = {z.real() * c - z.imag() * s, z.real() * s + z.imag() * c};
        }
    }
}

void Fft::evaluateFrameStrength(AnaFrame& frame, const AnaFrame* previous) {
    if (!frame.isRestart(false) && !frame.mRestartPending) {
        frame.mTransRelLevel = 0.0f;
        return;
    }
    const float start = previous && previous->mRestartPending ? previous->mTransRelLevel : 0.0f;
    frame.mTransRelLevel = transientStrength(start, mEvalExp, mStrengthEval, frame.mvIsTransC, frame.mRealView,
                                             frame.mvTransSnapAmp, mvTDEvalBands);
}
