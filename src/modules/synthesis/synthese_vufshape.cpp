// The voiced/unvoiced shape post-processing of the phases that the polar conversion synthesises.
// When frames are spread apart, the peak regions above the voiced/unvoiced frequency (and the
// unvoiced regions below it) get a common random phase offset whose spread grows with frequency,
// and their amplitudes a gain that keeps the level of the overlap-added sum.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "dsp/spectrum_kernels_common.h"
#include "modules/synthesis/synthese.h"
#include "modules/synthesis/vufshape.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

using spectrum_kernels::wrap;

namespace {

// One warning for the whole process, whatever the module or thread.
std::atomic<bool> gOverflowWarned{false};

constexpr float kPi = 3.1415927f;

}  // namespace

bool Module_Synthese::randomisationActive(const SynthFrame& frame, const DataFrame& input) const {
    const FrameHeader& h = input.mHeader;
    const bool stretched = frame.mStretch > 1.1 || std::fabs(h.inframeStep - h.frameStep) > 0.1 * h.frameStep;
    return mRndForce || (mShapeInv != 0 && (stretched || (mlKeepVuf && h.transp_ke_factor > 1.1)));
}

float Module_Synthese::drawUniform() { return static_cast<float>(mRandom.nextBits()) * mRandomScale; }

bool Module_Synthese::vufShapeApplies(const SynthFrame& frame, const DataFrame& input) const {
    return !(input.mFreq.empty() || frame.mVUFreq < 0.0 || mFirstBlock || !randomisationActive(frame, input));
}

void Module_Synthese::postProcessVUFShape(SynthFrame& frame, const DataFrame& input, norvix::Vector<float>& phases,
                                          norvix::Vector<float>& scratch, norvix::Vector<float>& out) {
    if (!vufShapeApplies(frame, input)) {
        out = phases;
        mvSavedPhase = phases;
        return;
    }
    const FrameExtHeader& ext = input.mHeader.getExtHeader("Module_Synthese::postProcessVUFShape");
    float v = static_cast<float>(frame.mVUFreq);
    if (mlKeepVuf)
        v = std::max(static_cast<float>(ext.mVU_SinLimFreq),
                     static_cast<float>(frame.mVUFreq) / static_cast<float>(input.mHeader.transp_ke_factor));

    const int bins = frame.mData.size() / 2;  // amplitude elements
    const double binWidth = mSampleRate / mFftSize;
    const int vufBin = std::clamp(static_cast<int>(std::rint(v / binWidth)), 1, std::max(bins - 1, 1));

    // The mask covers every amplitude bin; a bin without a sinusoid marker counts as sinusoidal
    // below the limit and as unvoiced from the limit on.
    mvRndMask.resize(bins);
    const int lastSin = getLastSinBin(input, mShapeInv == 0);
    const int limit = std::min({lastSin, vufBin + 1, bins});
    const norvix::Vector<uint8_t>& isSin = input.mvIsSin;
    const norvix::Vector<uint8_t>& restart = input.mvPhRestart;
    auto restartAt = [&](int i) { return i < restart.size() && restart[i] != 0; };
    if (bins > 0) mvRndMask[0] = 0;
    for (int i = 1; i < bins; ++i) {
        if (i < limit) {
            const bool sinusoid = i >= isSin.size() || isSin[i] != 0;
            mvRndMask[i] = !(sinusoid || restartAt(i));
        } else {
            mvRndMask[i] = !restartAt(i);
        }
    }

    // Overlap of the heard frames; without a distance the frames count as fully overlapped.
    float ov;
    if (mSynDist > 0.0) {
        ov = static_cast<float>(std::min(std::rint(frame.mWinSize / mSynDist), 2.0 * frame.mWinSize));
    } else {
        ov = static_cast<float>(2.0 * frame.mWinSize);
    }
    if (ov != mCachedOverlap) {
        mCachedOverlap = ov;
        refreshGainCurve(frame, ov);
    }

    if (&out == &mvExpectedPhase)
        throw krv::InternalError("post_process_unmapped_phases", "outPhase and tmp phhase vectors cannot be the same",
                                 -1);
    const int endBin =
        std::max(vufBin + 2 * mFftSize / std::max(frame.mWinSize, 1),
                 static_cast<int>(std::rint(std::min(2147483647.0, mVufEnd / binWidth))));
    compensateAmplitudes(frame, input, phases, scratch, out, vufBin, endBin);
    mvSavedPhase = phases;
}

// Gain curve for an overlap: the model column of the first tabulated overlap above 0.95 ov
// (blended with the column below when ov lies between), or beyond the models the last column
// scaled to the gain of full randomisation at that overlap.
void Module_Synthese::refreshGainCurve(const SynthFrame& frame, float ov) {
    VufShape& shared = vufShapeOf(*mGlobals);
    if (!shared.mBuilt.load(std::memory_order_acquire)) initVUFCompensation(windowNameFor(frame.mWinSize), mFftSize);
    std::lock_guard<std::mutex> lock(shared.mLock);
    const int steps = ampCompSteps + 1;
    mvGainCurve.resize(steps);
    const norvix::Vector<float>& grid = shared.vufCompOverlaps;
    const norvix::Matrix<float>& table = shared.vufCompTable;
    if (grid.empty() || table.rows() < steps || table.cols() < 1) {
        mvGainCurve = 1.0f;
        return;
    }
    int j = grid.size() - 1;
    for (int k = 0; k < grid.size(); ++k) {
        if (grid[k] > 0.95f * ov) {
            j = k;
            break;
        }
    }
    const int columns = std::min(table.cols(), grid.size());
    if (j < columns) {
        if (j >= 1 && grid[j] > 1.05f * ov) {
            const float span = grid[j] - grid[j - 1];
            for (int k = 0; k < steps; ++k)
                mvGainCurve[k] = (table(k, j - 1) * (grid[j] - ov) + table(k, j) * (ov - grid[j - 1])) / span;
        } else {
            for (int k = 0; k < steps; ++k) mvGainCurve[k] = table(k, j);
        }
    } else {
        const int last = columns - 1;
        const float scale = shared.vufCompRatios[j] / table(steps - 1, last);
        for (int k = 0; k < steps; ++k) mvGainCurve[k] = table(k, last) * scale;
    }
}

void Module_Synthese::compensateAmplitudes(SynthFrame& frame, const DataFrame& input, norvix::Vector<float>& P,
                                           norvix::Vector<float>& T, norvix::Vector<float>& out, int vufBin,
                                           int endBin) {
    const int bins = std::min(frame.mData.size() / 2, P.size());
    float* pairs = frame.mData.data();
    auto A = [pairs](int i) -> float& { return pairs[2 * i]; };
    out.resize_fill(std::max(mvSavedPhase.size(), bins), 0.0f);
    out.setOrientation(P.isColumn());

    const bool shape = mShapeInv != 0;
    norvix::Vector<float>& R = mvExpectedPhase;
    if (shape) {
        const int n = mvSavedPhase.size();
        R.resize_fill(n, 0.0f);
        const float advance = static_cast<float>(2.0 * M_PI * mSynDist / mSampleRate);
        const int withFreq = std::min(n, input.mFreq.size());
        for (int i = 0; i < withFreq; ++i) R[i] = mvSavedPhase[i] + input.mFreq[i] * advance;
    }
    const float start = mVufC;
    for (int b = 0; b < bins;) {
        // A region: a rising part, then a falling part, up to the next rise.
        int e = b + 1;
        while (e < bins && A(e) >= A(e - 1)) ++e;
        while (e < bins && A(e) <= A(e - 1)) ++e;
        float S = 0.0f, Su = 0.0f, D = 0.0f;
        for (int i = b; i < e; ++i) {
            S += A(i);
            if (mvRndMask[i]) Su += A(i);
            if (shape && i < R.size()) D += A(i) * wrap(R[i] - P[i]);
        }
        const bool randomised = !(Su <= 0.5f * S);
        float alpha = mRndSin;
        if (randomised) {
            alpha = mRndVoi;
            const int c = b + (e - b) / 2;
            if (c > vufBin) {
                alpha = c < endBin
                            ? std::min(1.0f, start + float(c - vufBin) * (1.0f - start) / float(endBin - vufBin))
                            : 1.0f;
            }
        }
        if (alpha <= FLT_EPSILON) {
            for (int i = b; i < e; ++i) out[i] = P[i];
            b = e;
            continue;
        }
        const float w = shape && std::fabs(S) > FLT_MIN ? D / S : 0.0f;
        int g = static_cast<int>(std::rint(alpha / ampCompStep));
        if (g > ampCompSteps) {
            if (!gOverflowWarned.exchange(true))
                std::fprintf(stderr, "ampcompensation overflow alpha = %f alind %d \n", double(alpha), g);
            g = ampCompSteps;
        }
        const float gain = mvGainCurve[g];
        const float jitter = (drawUniform() - 0.5f) * alpha * 2.0f * kPi;
        const float shift = alpha * w;
        for (int i = b; i < e; ++i) {
            if (randomised) {
                P[i] = wrap(P[i] + shift);
                if (T.size() >= e) T[i] = wrap(T[i] + shift);
            }
            out[i] = P[i] + jitter;
            A(i) *= gain;
        }
        b = e;
    }
}
