// Gains on the peaks of a frame that is not shifted: every bin gets a mix of the sinusoid and the
// noise gain by its sinusoid degree and, with transient preservation, the transient gain.
#include <algorithm>
#include <cmath>

#include "modules/anaframe.h"
#include "modules/analysis/peaks/peakprocessor.h"

void PeakProcessor::scalePeaks(AnaFrame& frame, int input, bool sinMixDefined, float sinGain, float noiseGain,
                               bool useResidual, double limitFreq, norvix::Vector<float>& prevPhases,
                               norvix::Vector<float>* phaseOffsets) {
    if (frame.mZeroFrame || frame.mHeader.mEndOfData) return;
    frame.mHeader.getExtHeader("PeakProcessor::scalePeaks");

    const int N = mFftSize;
    int binLimit = N / 2 + 1;
    if (mSampleRate * 0.5 > limitFreq) binLimit = int(std::nearbyint(limitFreq / mSampleRate * N));

    if (!sinMixDefined && !mPreserveTransients) return;
    if (phaseOffsets) *phaseOffsets = 0.0f;

    if (sinMixDefined && useResidual) {
        remixResidual(frame, input, sinGain, noiseGain, binLimit, prevPhases, phaseOffsets);
    } else {
        norvix::VectorSlice<float>& amp = frame.mRealView;
        int bins = amp.size();
        // Above the limit: the region of the first peak beyond it is still scaled, nothing after.
        if (N / 2 >= binLimit) {
            const int peaks = std::min(frame.mvMaxPos.size(), frame.mvMinPosAdj.size() - 1);
            for (int t = 0; t < peaks; ++t) {
                if (frame.mvMaxPos[t] > binLimit) {
                    bins = std::min(bins, std::max(frame.mvMinPosAdj[t + 1] + 1, 0));
                    break;
                }
            }
        }

        const norvix::Vector<uint8_t>& isSin = frame.mvIsSin;
        const norvix::Vector<uint8_t>& restart = frame.mvPhRestart;
        const norvix::Vector<float>& V = mRemixWeight;
        const float W = mTrAmpFacValue;
        const float Y = mTrRelaxToValue;
        auto mix = [&](int b) {
            const float Z = b < isSin.size() ? float(isSin[b] & 63) : 0.0f;
            return Z * sinGain / 63.0f + (63.0f - Z) * noiseGain / 63.0f;
        };
        auto remix = [&](int b, float g) {
            const float v = b < V.size() ? V[b] : 0.0f;
            return v * W + (1.0f - v) * Y * g;
        };
        auto restartByte = [&](int b) { return b < restart.size() ? restart[b] : uint8_t(0); };

        for (int b = 0; b < bins; ++b) {
            float g;
            if (!mPreserveTransients) {
                g = mix(b);
            } else if (!V.empty()) {
                g = remix(b, sinMixDefined ? mix(b) : 1.0f);
            } else if (sinMixDefined) {
                const uint8_t R = restartByte(b);
                g = R != 0 ? float(R) * W : mix(b);
            } else {
                if (restart.empty() || restartByte(b) == 0) continue;
                g = W;
            }
            amp[b] *= g;
        }
    }

    const norvix::VectorSlice<float>& phase = frame.mImagView;
    prevPhases.resize(phase.size());
    for (int k = 0; k < phase.size(); ++k) prevPhases[k] = phase[k];
}
