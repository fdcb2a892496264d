// The f0 analysis per frame: base analysis, estimator, candidate choice, median smoothing and
// the conversion of the energy column into a linear amplitude.
#include <algorithm>
#include <cmath>

#include "modules/analysis/f0/analyse-f0-internal.h"
#include "modules/analysis/f0/analyse-f0-rater.h"

namespace f0analysis {

namespace {

// Gives a delivered record one single time: origTimes shrinks to one entry, and mTime and
// inSegEndTime take the same value. With smoothing on, that time can belong to an older frame than
// the one just analysed.
void stamp(DataFrame& out, double time) {
    out.mHeader.origTimes.resize(1);
    out.mHeader.origTimes[0] = time;
    out.mHeader.mTime = time;
    out.mHeader.inSegEndTime = time;
}

}  // namespace

int analyseurf0::analyseFrame(DataFrame* input, DataFrame* work) {
    // The base analysis takes the identity of its frames from the module's output frame: let it
    // see the work frame there while it runs.
    struct OutputSwap {
        Module_Analyseur* module;
        DataFrame* saved;
        // The destructor also runs when the base analysis throws, so the module is never left
        // pointing at the work frame.
        ~OutputSwap() { module->mOutFrame = saved; }
    } swap{mOwner, mOwner->mOutFrame};
    mOwner->mOutFrame = work;
    return Fft::run_analysis(input, work);
}

void analyseurf0::estimate() { mEstimator->processFrame(0.0, mSpectrum.data(), mCand, mCand2); }

// Compares with > so that a tie keeps the lower index. With several outputs index 0 is returned
// and any ranking is left to writeCandidates.
int analyseurf0::bestCandidate() const {
    if (mFreqCount != 1 || !mEstimator->isUseHisto()) return 0;
    int best = 0;
    for (int i = 1; i < kCandidates; ++i)
        if (mCand[static_cast<size_t>(i)][0].score > mCand[static_cast<size_t>(best)][0].score) best = i;
    return best;
}

void analyseurf0::writeCandidates(FrameExtHeader& ext, int best) {
    const int k = mFreqCount;
    ext.mSpecInfo.resize(4 * k);
    int order[kCandidates] = {0, 1, 2};
    if (k == 1) {
        order[0] = best;
    } else if (mEstimator->isUseHisto()) {
        // All kCandidates entries are ranked although only the first k are copied out. Scores 0.2,
        // 0.7, 0.7 with k = 2 give the order 1, 2, 0, so candidates 1 and 2 are written.
        std::stable_sort(order, order + kCandidates, [&](int a, int b) {
            return mCand[static_cast<size_t>(a)][0].score > mCand[static_cast<size_t>(b)][0].score;
        });
    }
    for (int i = 0; i < k; ++i) {
        const float* c = candidate(order[i]);
        std::copy(c, c + 4, ext.mSpecInfo.data() + 4 * i);
    }
}

// Delivers at most one record per call, once S results wait or the input has ended. The first and
// last h frames lack a full window and pass unsmoothed. With S = 3 and five frames, two calls
// deliver nothing, the third writes frame 0 as it is, frames 1 to 3 get medians, and frame 4
// passes through at the end.
int analyseurf0::smoothedOutput(int s, DataFrame& out, FrameExtHeader& ext) {
    const int S = mSmooth;
    const int h = (S - 1) / 2;
    if (mResults.size() < S && s != kEnd) return kNothingReady;
    const int status = s == kDeliveredMore ? kDeliveredMore : kDelivered;
    auto write = [&](const F0Result& r, double time) {
        ext.mSpecInfo.resize(4);
        std::copy(r.values, r.values + 4, ext.mSpecInfo.data());
        stamp(out, time);
    };
    if (mOutCount < h) {
        if (mCentre == mResults.end()) return kEnd;
        write(*mCentre, mCentre->time);
        // Nothing is popped in this branch, because the first median window still needs the oldest
        // record.
        ++mCentre;
        ++mOutCount;
        return status;
    }
    // Index mFrameCount - h - 1 is the last frame with h successors. With five frames and h = 1
    // that is 3, so frame 4 goes out as it is.
    if (mOutCount > mFrameCount - h - 1) {
        if (mCentre == mResults.end()) return kEnd;
        write(*mCentre, mCentre->time);
        ++mCentre;
        ++mOutCount;
        mResults.pop_front();
        return status;
    }
    // The median of the first S frequencies; the work vector is sized only now that S records
    // are really queued.
    if (mMedianWork.size() != S) mMedianWork.resize(S);
    auto it = mResults.begin();
    for (int i = 0; i < S; ++i, ++it) mMedianWork[i] = it->values[0];
    // S is odd, so the median is one of the queued values and the exact comparison below can find
    // its record. For 100, 200, 101 it is 101: the third record goes out whole, but with the
    // second frame's time.
    std::nth_element(mMedianWork.data(), mMedianWork.data() + h, mMedianWork.data() + S);
    const float median = mMedianWork[h];
    // A NaN frequency matches nothing: the centre record is written then.
    const F0Result* chosen = &*mCentre;
    it = mResults.begin();
    for (int i = 0; i < S; ++i, ++it)
        if (it->values[0] == median) {
            chosen = &*it;
            break;
        }
    write(*chosen, mCentre->time);
    ++mCentre;
    ++mOutCount;
    mResults.pop_front();
    return status;
}

// The value at offset 2 of each four-value record is converted in place: 0.25 with w = 2 becomes
// 1.0.
void analyseurf0::convertAmplitudes(FrameExtHeader& ext) const {
    if (ext.mSpecInfo.empty()) return;
    const FrameExtHeader& work = mAnaFrame->mHeader.mExt;
    const double w = specNormOn() ? 2.0 : 2.0 * work.mNormFact;
    for (int i = 2; i < ext.mSpecInfo.size(); i += 4)
        ext.mSpecInfo[i] = static_cast<float>(std::sqrt(static_cast<double>(ext.mSpecInfo[i])) * w);
}

int analyseurf0::run_analysis(DataFrame* input, DataFrame* output) {
    DataFrame& out = *output;
    AnaFrame& ana = *mAnaFrame;
    // 1.
    ana.mHeader = out.mHeader;
    FrameExtHeader& ext = out.mHeader.getExtHeader("analyseurf0::run_analysis");
    // Empty records make convertAmplitudes return at once when no frame is delivered; old ones
    // left here would be converted a second time.
    ext.mSpecInfo.clear();
    ext.mInfo = 6;

    // 2. The common analysis works without transposition.
    if (input) {
        input->mHeader.transp_ke_factor = 1.0;
        input->mHeader.transp_factors = 1.0;
    }

    // 3.
    int s = analyseFrame(input, &ana);
    int best = 0;
    if (s == kDelivered || s == kDeliveredMore) {
        // 4.
        mSpectrum = ana.mData;
        estimate();
        best = bestCandidate();
    } else if (s == kSilentFrame) {
        // 5.
        for (int i = 0; i < mFreqCount; ++i) std::fill(candidate(i), candidate(i) + 4, 0.0f);
    }

    // 6.
    if (s == kSilentFrame || s == kDelivered || s == kDeliveredMore) {
        if (mSmooth > 1) {
            F0Result r;
            std::copy(candidate(best), candidate(best) + 4, r.values);
            r.time = ana.mHeader.inSegEndTime;
            mResults.push_back(r);
            if (mResults.size() == 1) mCentre = mResults.begin();
        }
        // Silent frames count as well, since they are queued too and smoothedOutput locates the
        // tail from this total.
        ++mFrameCount;
    }

    if (mSmooth <= 1) {
        // 7.
        if (s == kDelivered || s == kDeliveredMore || s == kSilentFrame) {
            stamp(out, ana.mHeader.inSegEndTime);
            writeCandidates(ext, best);
        }
    } else {
        // 8.
        s = smoothedOutput(s, out, ext);
    }
    // 9.
    convertAmplitudes(ext);
    // 10.
    return mRater ? mRater->run(s, input, output) : s;
}

}  // namespace f0analysis
