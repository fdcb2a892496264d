// The per-frame preparation of the transient remix: the transient parameters at the frame's time,
// the overlap compensation of the transient gain, and the per-bin relax and remix weights.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "dsp/segment_means.h"
#include "modules/anaframe.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

namespace {

// Sets v[first .. last] (clipped to v) to value.
void fillBins(norvix::Vector<float>& v, int first, int last, float value) {
    const int end = std::min(last, v.size() - 1);
    for (int b = std::max(first, 0); b <= end; ++b) v[b] = value;
}

}  // namespace

void PeakProcessor::prepareTransientRemix(AnaFrame& frame) {
    if (!mPreserveTransients || frame.mZeroFrame || frame.mHeader.mEndOfData) return;

    const double meanStretch = timeWeightedMean(frame.mHeader.origTimes, frame.mHeader.pc_stretch_factors);
    const FrameExtHeader& ext = frame.mHeader.getExtHeader("PeakProcessor::prepareTransientRemix");
    const int windowLength = ext.mWinLength;

    const norvix::Vector<float>& overlaps = mGlobals->mTransientComp[0];
    const norvix::Vector<float>& factors = mGlobals->mTransientComp[1];
    if (overlaps.empty())
        throw krv::InternalError("PeakProcessor::prepareTransientRemix::error",
                                 " overlap dependent transient compensation array is not initialized", -1);

    // How many frames of the (stretched) step one window spans.
    const float overlap = static_cast<float>(windowLength / (frame.mHeader.frameStep * meanStretch));
    const float compensation = norvix::interp1m(overlaps, factors, overlap);

    norvix::Vector<double>& slots = mGlobals->mHostUserData;
    const double time = frame.mHeader.mTime;
    mTrAmpFacValue = static_cast<float>(mTrAmpFac.getValue(time, slots) * compensation);
    mTrRelaxToValue = 1.0f;
    mTrRelaxValue = -1.0f;
    if (mTrRelax.isDefined()) {
        mTrRelaxValue = static_cast<float>(mTrRelax.getValue(time, slots));
        mTrRelaxToValue = static_cast<float>(mTrRelaxTo.getValue(time, slots));
    }
    if (mTrRelaxValue < 0.0f) return;

    const norvix::Vector<uint8_t>& restart = frame.mvPhRestart;
    if (!mFirstFrame) {
        if (!(mTrRelaxValue > 0.0f) || (mForceRelax && !restart.empty())) {
            mRelaxWeight = 0.0f;
        } else {
            // Per-frame decay for a time constant of trRelaxValue milliseconds. Weights that the
            // next decay would take near the denormal range become exactly 0.
            const double decay = std::exp(-1000.0 * frame.mHeader.frameStep / mSampleRate / mTrRelaxValue);
            const float h = static_cast<float>(decay);
            const float floor = static_cast<float>(10.0 / decay * FLT_MIN);
            float* w = mRelaxWeight.data();
            const int bins = mRelaxWeight.size();
            for (int b = 0; b < bins; ++b) w[b] = w[b] >= floor ? w[b] * h : 0.0f;
        }
    }

    // Peaks whose centre restarts: their whole region starts relaxing from 1.
    if (!restart.empty()) {
        const int peaks = std::min(frame.mvMaxPos.size(), frame.mvMinPosAdj.size() - 1);
        for (int k = 0; k < peaks; ++k) {
            const int centre = frame.mvMaxPos[k];
            if (centre < 0 || centre >= restart.size() || restart[centre] == 0) continue;
            const int first = frame.mvMinPosAdj[k], last = frame.mvMinPosAdj[k + 1] - 1;
            fillBins(mRemixRefAmp, first, last, 0.0f);
            fillBins(mRelaxWeight, first, last, 1.0f);
        }
    }

    if (mRelaxWeight.empty() || mRemixRefAmp.empty()) return;
    const norvix::VectorSlice<float>& amp = frame.mRealView;
    const int bins = amp.size();
    mRemixWeight.resize(bins);
    const int common = std::min({bins, mRelaxWeight.size(), mRemixRefAmp.size()});
    constexpr float kEpsilonSquared = FLT_EPSILON * FLT_EPSILON;
    for (int b = 0; b < common; ++b) {
        const float reference = mRemixRefAmp[b];
        const float level = std::max({reference, kEpsilonSquared, amp[b]});
        mRemixWeight[b] = mRelaxWeight[b] * (1.0f - reference / level);
    }
    for (int b = common; b < bins; ++b) mRemixWeight[b] = 0.0f;
}
