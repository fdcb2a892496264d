// Gains on the peaks of a frame that is not shifted: every bin gets a mix of the sinusoid and the
// noise gain by its sinusoid degree and, with transient preservation, the transient gain.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "modules/anaframe.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "platform/cpu_features.h"

namespace {

// dst[k] = src[k * step] for k < n; the pairs of a spectrum (step 2) in one loop the compiler can
// vectorise.
KRV_WIDE_CLONES void copyMembers(float* __restrict dst, const float* __restrict src, int n, std::ptrdiff_t step) {
    if (step == 2) {
        for (int k = 0; k < n; ++k) dst[k] = src[2 * k];
    } else {
        for (int k = 0; k < n; ++k) dst[k] = src[k * step];
    }
}

}  // namespace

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

        if (mPreserveTransients && V.empty() && !sinMixDefined) {
            // Only the restarted bins change: whole runs of eight bytes without a restart are
            // passed over.
            float* a = amp.data();
            const std::ptrdiff_t step = amp.step();
            const uint8_t* r = restart.data();
            const int n = std::min(bins, restart.size());
            int b = 0;
            for (; b + 8 <= n; b += 8) {
                uint64_t word;
                std::memcpy(&word, r + b, sizeof word);
                if (word == 0) continue;
                for (int k = b; k < b + 8; ++k)
                    if (r[k] != 0) a[k * step] *= W;
            }
            for (; b < n; ++b)
                if (r[b] != 0) a[b * step] *= W;
        } else {
            for (int b = 0; b < bins; ++b) {
                float g;
                if (!mPreserveTransients) {
                    g = mix(b);
                } else if (!V.empty()) {
                    g = remix(b, sinMixDefined ? mix(b) : 1.0f);
                } else {
                    const uint8_t R = restartByte(b);
                    g = R != 0 ? float(R) * W : mix(b);
                }
                amp[b] *= g;
            }
        }
    }

    const norvix::VectorSlice<float>& phase = frame.mImagView;
    prevPhases.resize(phase.size());
    copyMembers(prevPhases.data(), phase.data(), phase.size(), phase.step());
}
