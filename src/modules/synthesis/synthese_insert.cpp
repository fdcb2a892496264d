// Insertion of the current analysis frame: its segment of input time, stretched by the factors
// the frame carries, becomes an advance of the synthesis position and time-map segments; the
// frame is heard, only advances the phases, or is dropped; its synthesis frame is decoded and
// queued with any delayed duplicates.
#include <algorithm>
#include <cmath>
#include <string>

#include "dsp/segment_means.h"
#include "modules/analysis/peaks/peak_mode.h"
#include "modules/synthesis/synthese.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

using krv_2_99_94::InternalError;
using krv_2_99_94::ParameterError;

namespace {

constexpr const char* kInsertContext = "<<Module_Synthese::insert()>>\n";

// Half a sample of centring for an even window length.
double centring(int length) { return length % 2 == 0 ? 0.5 : 0.0; }

double rint64(double y) { return static_cast<double>(std::llrint(y)); }

}  // namespace

int Module_Synthese::insert(uint8_t, bool newFrame) {
    if (mlPrepTransfo && newFrame)
        sfpProcessPeaks(peakFrame(kInsertContext, "Module_Synthese::insert:: error synthesizer processing requested but "
                                                  "input frame tag %d cannot be cast to DataFrameAna \n"));
    const DataFrame& F = *mInFrame;
    const FrameHeader& h = F.mHeader;
    if (h.origTimes.empty()) throw InternalError(kInsertContext, "Empty time vector\n", -1);
    const double sr = mSampleRate;

    const double dil = timeWeightedMean(h.origTimes, h.pc_stretch_factors);
    const int W = h.getExtHeader("Module_Synthese::insert").mWinLength;
    const double tr =
        peakModeActive(h, mTransposeMode) ? 0.0 : meanInverseTransposition(h.origTimes, h.transp_factors, sr);
    const double stretch = tr != 0.0 ? dil * tr : dil;
    const double hop = h.frameStep * dil;
    // Input samples passed since the last frame. A jump (a move of more than the frame's step,
    // beyond the rounding of the read position) still lasts one hop in the output: the time map
    // must not run ahead of, or behind, the frames laid on it.
    double moved = (h.mTime - mPrevTime) * sr;
    if (std::fabs(moved) > h.frameStep + 1.0) moved = std::copysign(h.frameStep, moved);
    const double adv = std::fabs(moved * dil);

    const int Wprev = mFrameQueue.empty() ? W : mFrameQueue.back()->mWinSize;
    const double centreDist = (rint64(mSynPos + hop) + centring(W)) - (rint64(mSynPos) + centring(Wprev));
    const uint32_t code = F.mCode & kReprMask;
    const bool sync = code == kReprAmpFreqSync && !F.mvPhRestart.empty();

    // Under inter-channel synchronisation the frame passes twice: first the look-ahead estimate
    // (handed over by the shape master), then, once every channel has made that first pass, the
    // insertion itself.
    if (mShapeInv != 0 && (code == kReprAmpFreq || code == kReprAmpFreqSync) && mICPSBins > 0) {
        if (newFrame) {
            lookAheadShapeDelay(F, W, centreDist, sync, hop, dil);
            return kRunResume;
        }
        if (!shapeHandOverReady()) return kRunResume;
        mShapeDelayInfo.mPending = false;
    }

    if (adv > 0) {
        const double span = h.origTimes[h.origTimes.size() - 1] - h.origTimes[0];
        addTimeMap(F, adv, moved, dil, tr, (h.mTime - mPrevTime) / span, W);
    }

    mPrevTime = h.mTime;
    const double r = rint64(mSynPos + hop);
    mSynPos += hop;
    const double distLast = r + centring(W) - mLastCentre;

    bool synth = true;
    if (!mlUnlock) {
        if (sync) mLastSyncPos = mSynPos;
    } else if (sync) {
        mLastSyncPos = mSynPos;
    } else {
        synth = distLast >= W / mSynSkip || mSynPos - mLastSyncPos <= W * 0.25;
        // Complex and amplitude/phase frames carry no frequencies to advance phases with.
        if (!synth && (code == kReprComplex || code == kReprAmpPhase)) return 0;
    }

    if (h.mSegmentEnd && h.inSegEndTime > h.origTimes[h.origTimes.size() - 1]) return 0;

    if (synth) mLastCentre = rint64(mSynPos) + centring(W);
    const int64_t start = std::llrint(rint64(mSynPos) + centring(W) - (W - 1) * 0.5);

    if (W <= centreDist) {
        std::string text;
        if (mlUnlock) {
            format_string(text, lang_getmessage("synthese-util:nosynwinoverlap_unlocked"), centreDist, W);
            throw InternalError(kInsertContext, text, -1);
        }
        format_string(text, lang_getmessage("synthese-util:nosynwinoverlap"), centreDist, W);
        throw ParameterError(kInsertContext, text, -1);
    }

    SynthFrame* S = queueFrame(W, h.mSampleCount);
    S->mStretch = stretch;
    S->mStart = SynthFrame::kNoStart;

    if (h.getExtHeader("Module_Synthese::insert").mVUFreq >= 0) {
        if (mvSavedPhase.empty()) mvSavedPhase = mvSynPhase;
        mSynDist = distLast;
    }

    // Shape-invariant frames advance their phases over the estimated delay instead.
    double phaseStep = centreDist;
    if (code == kReprAmpFreqSync && mShapeInv != 0) phaseStep = prepareShapeInvariant(windowIndex(W), centreDist, sync);

    const bool phaseOnlyRequest = (code == kReprAmpFreq || code == kReprAmpFreqSync) && mICPSBins > 0;
    if (mvShapePhase.empty()) {
        S->decode(*this, F, start, phaseOnlyRequest, synth, phaseStep);
        if (!synth) updateLastSinPhase();
    } else {
        decodeShapeCandidates(*S, *mInFrame, start, synth, phaseStep);
    }

    const size_t dups = std::min(mvDupOffsets.size(), mvDupGains.size());
    for (size_t i = 0; i < dups; ++i) copyDuplicate(*queueFrame(W, h.mSampleCount), *S, i);
    return 0;
}

// Duplicate i of frame S: its copy, moved by the duplicate's offset and scaled by its gain.
void Module_Synthese::copyDuplicate(SynthFrame& D, const SynthFrame& S, size_t i) {
    D.assignTo(S);
    D.mStart = S.mStart + static_cast<int64_t>(mvDupOffsets[i] * mSampleRate);
    const float gain = mvDupGains[i];
    for (float& v : D.mData) v *= gain;
    D.mIsDuplicate = true;
}

// The inter-channel decoding completes a frame after its duplicates were queued behind it:
// they are copied again from the completed frame.
void Module_Synthese::recopyDuplicates(const SynthFrame& S) {
    auto it = mFrameQueue.begin();
    while (it != mFrameQueue.end() && *it != &S) ++it;
    if (it == mFrameQueue.end()) return;
    size_t i = 0;
    for (++it; it != mFrameQueue.end() && (*it)->mIsDuplicate && i < mvDupOffsets.size(); ++it, ++i)
        copyDuplicate(**it, S, i);
}

void Module_Synthese::addTimeMap(const DataFrame& F, double adv, double moved, double dil, double tr, double timeFactor,
                                 int W) {
    const FrameHeader& h = F.mHeader;
    const double sr = mSampleRate;
    const norvix::Vector<double>& t = h.origTimes;
    const int n = t.size();
    const double t0 = t[0];
    const double tl = t[n - 1];

    const int queued = mSegmentQueue.size();
    auto newSegment = [&](double startPos, double endPos) {
        TimeMapSegment* segment = queueSegment();
        segment->startPos = startPos;
        segment->endPos = endPos;
        segment->timeFactor = timeFactor;
        segment->header = h;
        segment->zeroSignal = F.mZeroFrame;
        return segment;
    };
    auto pair = [](norvix::Vector<double>& v, double a, double b) {
        v.resize(2);
        v[0] = a;
        v[1] = b;
    };

    if (n <= 2 && mSubdivisions == 0) {
        TimeMapSegment* segment = newSegment(mSynPos, mSynPos + adv);
        if (tr == 0.0) segment->header.transp_factors = 1.0;
        return;
    }

    if (n <= 2) {
        const int m = mSubdivisions;
        int k = m;
        for (int j = 1; j < m; ++j) {
            if (dil * (tl - t0) / j < W / (m * mMinOverSamp) / sr) {
                k = j;
                break;
            }
        }
        const double seglen = moved / k;
        const double a = h.transp_factors.empty() ? 1.0 : h.transp_factors[0];
        const double b = h.transp_factors.empty() ? 1.0 : h.transp_factors[h.transp_factors.size() - 1];
        double p = mSynPos;
        for (int j = 0; j < k; ++j) {
            const double before = double(k - j) / k, after = double(k - j - 1) / k;
            TimeMapSegment* segment = newSegment(p, p);
            FrameHeaderBase& g = segment->header;
            g.mSampleCount = -1;
            g.frameStep = h.frameStep / k;
            g.inframeStep = h.inframeStep / k;
            g.transp_ke_factor = -1.0;
            g.mTime = mPrevTime * after + h.mTime * (j + 1) / k;
            g.inSegEndTime = h.inSegEndTime - (h.inframeStep / sr) * after;
            pair(g.origTimes, t0 * before + tl * j / k, t0 * after + tl * (j + 1) / k);
            if (tr == 0.0) {
                pair(g.transp_factors, 1.0, 1.0);
            } else {
                pair(g.transp_factors, a * before + b * j / k, a * after + b * (j + 1) / k);
                const double scale = tr / (2.0 / (a + b));
                for (double& v : g.pc_stretch_factors) v *= scale;
            }
            g.mSegmentEnd = 0;
            p += (g.pc_stretch_factors.empty() ? 1.0 : g.pc_stretch_factors[0]) * seglen;
            segment->endPos = p;
        }
    } else {
        const double span = tl - t0;
        const double A = moved;
        double p = mSynPos;
        const int intervals = std::min(n - 1, h.pc_stretch_factors.size());
        for (int i = 0; i < intervals; ++i) {
            const double d = t[i + 1] - t[i];
            if (d == 0.0) continue;
            const double len = d * A / span * h.pc_stretch_factors[i];
            TimeMapSegment* segment = newSegment(p, p + len);
            FrameHeaderBase& g = segment->header;
            g.mSampleCount = -1;
            g.frameStep = d * h.frameStep / span;
            g.inframeStep = d * h.inframeStep / span;
            g.transp_ke_factor = -1.0;
            g.pc_stretch_factors.resize(1);
            g.pc_stretch_factors[0] = h.pc_stretch_factors[i];
            g.mTime = ((t[i + 1] - t0) * h.mTime + (tl - t[i + 1]) * mPrevTime) / span;
            g.inSegEndTime = h.inSegEndTime - (h.inframeStep / sr) * (tl - t[i + 1]) / span;
            pair(g.origTimes, t[i], t[i + 1]);
            if (tr == 0.0 || h.transp_factors.size() < i + 2)
                pair(g.transp_factors, 1.0, 1.0);
            else
                pair(g.transp_factors, h.transp_factors[i], h.transp_factors[i + 1]);
            g.mSegmentEnd = 0;
            p += len;
        }
    }
    // Only a segment of this frame takes the frame's end.
    if (mSegmentQueue.size() > queued) {
        TimeMapSegment* newest = mSegmentQueue.back();
        newest->endPos = mSynPos + adv;
        newest->header.mSegmentEnd = h.mSegmentEnd;
    }
}
