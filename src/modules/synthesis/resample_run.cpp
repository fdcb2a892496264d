// The resampler's run: input samples wait in a history buffer, the time map of each frame is
// cut into segments with a linearly changing step, and each output sample interpolates the
// history with the kernel of its segment's rate. Output samples are released only once their
// segment is complete, so that each output frame carries the time map of exactly its samples.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "modules/synthesis/resample.h"
#include "modules/synthesis/resample_tasks.h"
#include "runtime/langmessages.h"

namespace {

constexpr double kShortestSegment = 2.220446049250313e-16 / 2.0;  // 2^-52

// The synthesis writes the distinct time factors of an output block (small vector D) and how
// many consecutive intervals share each (small vector E).
const InlineSmallVector<double, 3>& group_factors(const FrameHeaderBase& h) { return h.mSmallD; }
const InlineSmallVector<float, 3>& group_counts(const FrameHeaderBase& h) { return h.mSmallE; }

double first_of(const norvix::Vector<double>& v) { return v.size() > 0 ? v[0] : 1.0; }
double last_of(const norvix::Vector<double>& v) { return v.size() > 0 ? v[v.size() - 1] : 1.0; }
double at_or_last(const norvix::Vector<double>& v, int i) {
    if (v.size() == 0) return 1.0;
    return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void staging_overflow() { fatal_error("\n*** ERROR: %s\n", lang_getmessage("resampler:bufsize")); }

}  // namespace

Module_Resampler::Law Module_Resampler::segmentLaw(const ResampleSegment& segment) const {
    const norvix::Vector<double>& factors = segment.header.transp_factors;
    const double first = first_of(factors);
    const double last = last_of(factors);
    const double largest = std::max(first, last);
    double ra, rb, rate;
    if (!mTranspose) {
        ra = rb = mInputRate / mOutputRate;
        rate = mInitialSegRate;
    } else if (mTargetRate > 0.0) {
        ra = first * mInputRate / mTargetRate;
        rb = last * mInputRate / mTargetRate;
        rate = mTargetRate / largest;
    } else {
        ra = first;
        rb = last;
        rate = mInputRate / largest;
    }
    const double length = segment.end - segment.start;
    // A step that never advances would never complete the segment.
    if (length < kShortestSegment || !(ra + rb > 0.0)) return {0.0, 0.0, length, rate};
    return {(rb * rb - ra * ra) / (4.0 * length), ra, 2.0 * length / (ra + rb), rate};
}

void Module_Resampler::takeLaw(const ResampleSegment& segment) {
    const Law law = segmentLaw(segment);
    mQuad = law.quad;
    mStep0 = law.step0;
    mSegLength = law.length;
    mSegRate = law.rate;
}

void Module_Resampler::growHistory(size_t needed, size_t capacity, const char* key) {
    print_warning("\n*** WARNING: %s\n", lang_getmessage(key));
    mHistory.resize(std::max(needed, capacity));
}

void Module_Resampler::queueSegment(const FrameHeader& header, double length, double factor, int first, int last,
                                    double stretch) {
    ResampleSegment* segment = mSegments.takeFree();
    if (!segment) segment = new ResampleSegment;
    segment->start = mSegStart;
    segment->end = mSegStart + length;
    segment->factor = factor;
    FrameHeaderBase& h = segment->header;
    h.assignBase(header);
    h.transp_ke_factor = -1.0;
    h.mSampleCount = -1;
    if (h.pc_stretch_factors.size() == 0) h.pc_stretch_factors.resize(1);
    std::fill(h.pc_stretch_factors.begin(), h.pc_stretch_factors.end(), stretch);
    h.origTimes.resize(2);
    h.origTimes[0] = header.origTimes[first];
    h.origTimes[1] = header.origTimes[last];
    h.transp_factors.resize(2);
    h.transp_factors[0] = at_or_last(header.transp_factors, first);
    h.transp_factors[1] = at_or_last(header.transp_factors, last);
    mSegments.push_back(segment);
    mSegStart += length;
}

void Module_Resampler::addSegments(const FrameHeader& header) {
    const norvix::Vector<double>& o = header.origTimes;
    const int n = o.size();
    if (n < 1) return;
    const double T = header.mTime * mInputRate;
    const double d = std::max(T - mMapPos, 0.0);
    mMapPos = std::max(mMapPos, T);
    const double span = o[n - 1] - o[0];

    if (std::fabs(span) <= FLT_EPSILON) {
        if (d > 0.0) {
            const double stretch = last_of(header.pc_stretch_factors);
            queueSegment(header, d * stretch, 1.0, 0, n - 1, stretch);
        }
        return;
    }

    const InlineSmallVector<double, 3>& factors = group_factors(header);
    const InlineSmallVector<float, 3>& counts = group_counts(header);
    double total = 0.0;
    for (int g = 0; g < counts.size(); ++g) total += counts[g];
    const bool grouped = !counts.empty() && total == n - 1;
    int group = -1;
    double remaining = 0.0;
    for (int i = 0; i + 1 < n; ++i) {
        if (grouped) {
            while (remaining <= 0.0 && group + 1 < counts.size()) remaining = counts[++group];
            remaining -= 1.0;
        }
        const double interval = o[i + 1] - o[i];
        if (interval == 0.0) continue;
        const double stretch = at_or_last(header.pc_stretch_factors, i);
        if (grouped) {
            const double factor = factors[std::min(group, factors.size() - 1)];
            queueSegment(header, interval * stretch * factor * mInputRate, factor, i, i + 1, stretch);
        } else {
            queueSegment(header, stretch * d * interval / span, 1.0, i, i + 1, stretch);
        }
    }
}

int Module_Resampler::run(bool /*newInput*/) {
    const DataFrame& in = *mInFrame;
    DataFrame& out = *mOutFrame;
    const FrameHeader& ih = in.mHeader;
    FrameHeader& oh = out.mHeader;

    oh = ih;
    // The frames carry the rate of their samples, whatever the rate of the input.
    oh.mSampleRate = mOutputRate;
    out.mCode = in.mCode;
    out.mKind = in.mKind;
    if (ih.mSampleRate > 0.0) mInputRate = ih.mSampleRate;
    const size_t a = static_cast<size_t>(mHalfLength);

    if (!ih.mEndOfData) {
        const size_t m = static_cast<size_t>(std::clamp(ih.mSampleCount, 0, in.mData.size()));
        if (mFirstPending) {
            if (ih.origTimes.size() > 0 && mStartSample == kResamplerStartUnknown) {
                const int64_t start = static_cast<int64_t>(std::trunc(ih.mTime * mInputRate - ih.frameStep));
                mStartSample = start;
                mMapPos = mSegStart = static_cast<double>(start);
                mHistoryRef = mOutCount = start;
            }
            if (m > 0) {
                mFirstPending = false;
                if (a + 1 + m > mHistory.size()) growHistory(a + 1 + m, 2 * mHistory.size(), "resampler:cacheoverflow");
                mHistoryFill = a + 1;
                std::fill(mHistory.begin(), mHistory.begin() + static_cast<std::ptrdiff_t>(a + 1), in.mData[0]);
            }
        }
        addSegments(ih);
        if (mHistoryFill + m > mHistory.size())
            growHistory(mHistoryFill + m, 2 * mHistory.size(), "resampler:cacheoverflow");
        if (m > 0) std::memcpy(mHistory.data() + mHistoryFill, in.mData.data(), m * sizeof(float));
        mHistoryFill += m;
    }

    out.resize(0);
    oh.mSampleCount = 0;
    oh.origTimes.clear();
    oh.transp_factors.clear();
    oh.pc_stretch_factors.clear();
    oh.mEndOfData = 0;

    if (mSegments.empty()) {
        oh.mEndOfData = ih.mEndOfData;
        return ih.mEndOfData ? kRunEnd : kRunNeedInput;
    }
    return stageSamples(ih);
}

int Module_Resampler::stageSamples(const FrameHeader& ih) {
    DataFrame& out = *mOutFrame;
    FrameHeader& oh = out.mHeader;
    const size_t a = static_cast<size_t>(mHalfLength);
    const size_t need = 2 * a + 3 + static_cast<size_t>(5 / mPhases);

    const ResampleSegment* front = mSegments.front();
    oh.inSegEndTime = front->header.inSegEndTime;
    takeLaw(*front);

    if (ih.mEndOfData && !mEndExtended) {
        const size_t extension = static_cast<size_t>(std::trunc(static_cast<double>(a) + 10.0 * std::max(1.0, mStep0)));
        mEndExtended = true;
        if (mHistoryFill + extension > mHistory.size())
            growHistory(mHistoryFill + extension, 0, "resampler:cacheoverflowatend");
        const float last = mHistoryFill > 0 ? mHistory[mHistoryFill - 1] : 0.0f;
        std::fill_n(mHistory.begin() + static_cast<std::ptrdiff_t>(mHistoryFill), extension, last);
        mHistoryFill += extension;
    }

    double step = mStep0 + mQuad * (2.0 * mElapsed + 1.0);
    ResamplePhases phases{mKernels[chooseKernel(mSegRate)], 2 * a + 3, mPhases};
    oh.origTimes.push_back(first_of(front->header.origTimes));
    oh.transp_factors.push_back(first_of(front->header.transp_factors));

    const size_t capacity = mStaging.size();
    const size_t length = 2 * a + 2;
    // Samples are computed a batch at a time, so that the products of several overlap.
    constexpr size_t kBatch = 8;
    ResampleTask batch[kBatch];
    size_t pending = 0;
    size_t count = mStagingCount;
    size_t committed = 0;
    // The read position starts within one sample of the history's reference.
    size_t p = mPos > 0.0 ? static_cast<size_t>(std::trunc(mPos)) : 0;
    bool produced = false;
    bool stop = false;
    const float* history = mHistory.data();
    const size_t fill = mHistoryFill;
    // The vector form of the tasks takes whole positions as 32-bit integers.
    const bool wide = fill > static_cast<size_t>(INT32_MAX);
    const ResampleTaskForm wide4 = wide ? nullptr : mTaskForm;
    while (!stop && !mSegments.empty() && p + need < fill) {
        // The samples of the front segment, on local copies of the run state.
        double pos = mPos;
        double elapsed = mElapsed;
        const double segLength = mSegLength;
        const double quadStep = 2.0 * mQuad;
        // A sample's whole position p must keep p + need below the fill: its position below this.
        const double reach = static_cast<double>(fill - need);
        const ResampleTaskMaker maker(phases, history);
        for (bool last = false; !last;) {
            // The positions of the batch's free places, one after the other (each step adds to
            // the last); then their tasks together.
            double at[kBatch];
            size_t k = 0;
            while (k < kBatch - pending) {
                at[k++] = pos;
                elapsed += 1.0;
                pos += step;
                step += quadStep;
                if (elapsed >= segLength || pos >= reach) {
                    last = true;
                    break;
                }
            }
            if (count + k > capacity) staging_overflow();
            if (wide4) {
                wide4(phases, history, at, k, &mStaging[count], batch + pending);
            } else if (!wide) {
                maker.make(at, k, &mStaging[count], batch + pending);
            } else {
                for (size_t j = 0; j < k; ++j)
                    batch[pending + j] = resample_task(phases, history, at[j], &mStaging[count + j]);
            }
            count += k;
            pending += k;
            if (pending == kBatch) {
                mProducts->run(batch, pending, length);
                pending = 0;
            }
        }
        mPos = pos;
        mElapsed = elapsed;
        produced = true;

        while (!mSegments.empty() && mElapsed >= mSegLength) {
            const ResampleSegment* done = mSegments.front();
            committed = count;
            oh.origTimes.push_back(last_of(done->header.origTimes));
            oh.pc_stretch_factors.push_back(first_of(done->header.pc_stretch_factors));
            oh.transp_factors.push_back(last_of(done->header.transp_factors));
            oh.inSegEndTime = done->header.inSegEndTime;
            oh.mTime = done->header.mTime;
            // Back to the exact end of the segment, then on into the next one.
            mPos += (mSegLength - mElapsed) * (mStep0 + mQuad * (mElapsed + mSegLength));
            mElapsed -= mSegLength;
            mSegments.pop_front();
            if (!mSegments.empty()) {
                const ResampleSegment* next = mSegments.front();
                takeLaw(*next);
                mPos = (next->start - static_cast<double>(mHistoryRef)) + mStep0 * mElapsed +
                       mQuad * mElapsed * mElapsed;
                step = mStep0 + mQuad * (2.0 * mElapsed + 1.0);
                const double ends = first_of(next->header.transp_factors) + last_of(next->header.transp_factors);
                if (ends > 0.0 && static_cast<double>(count) + std::ceil(2.0 * (next->end - next->start) / ends) >
                                      static_cast<double>(capacity))
                    stop = true;
                phases.kernel = mKernels[chooseKernel(mSegRate)];
            } else if (mElapsed >= 0.5) {
                // The last sample lies too far past the end of the time map.
                --count;
                committed = count;
            }
        }
        p = mPos > 0.0 ? static_cast<size_t>(std::trunc(mPos)) : 0;
    }
    // A sample dropped above may still be in the batch: it lands past the count. (It is the last
    // task of the loop, so no two tasks of a batch share a place.)
    if (pending > 0) mProducts->run(batch, pending, length);

    // At the end of data a queue that can no longer advance would keep the chain running for ever.
    if (ih.mEndOfData && mEndExtended && !produced) {
        // The input ended inside the front segment (a sound input's last block, shorter than the
        // step its frame time moved by): its samples so far are the last block, not lost.
        if (count > 0 && count <= static_cast<size_t>(std::max(out.mLimit, 0))) {
            const ResampleSegment* last = mSegments.front();
            out.resize(static_cast<int>(count));
            std::memcpy(out.mData.data(), mStaging.data(), count * sizeof(float));
            oh.mSampleCount = static_cast<int32_t>(count);
            oh.origTimes.push_back(last_of(last->header.origTimes));
            oh.pc_stretch_factors.push_back(first_of(last->header.pc_stretch_factors));
            oh.transp_factors.push_back(last_of(last->header.transp_factors));
            mOutCount += static_cast<int64_t>(count);
            mStagingCount = 0;
            mSegments.clear();
            return kRunFrame;
        }
        mSegments.clear();
        oh.origTimes.clear();
        oh.transp_factors.clear();
        oh.mEndOfData = 1;
        return kRunEnd;
    }

    if (committed > 0) {
        if (committed > static_cast<size_t>(std::max(out.mLimit, 0))) staging_overflow();
        out.resize(static_cast<int>(committed));
        std::memcpy(out.mData.data(), mStaging.data(), committed * sizeof(float));
        std::memmove(mStaging.data(), mStaging.data() + committed, (count - committed) * sizeof(float));
        oh.mSampleCount = static_cast<int32_t>(committed);
        mOutCount += static_cast<int64_t>(committed);
    } else {
        oh.origTimes.clear();
        oh.transp_factors.clear();
        oh.pc_stretch_factors.clear();
    }
    mStagingCount = count - committed;
    mHistoryRef += static_cast<int64_t>(p);
    mPos = std::max(0.0, mPos - static_cast<double>(p));
    const size_t keep = mHistoryFill > p ? mHistoryFill - p : 0;
    std::memmove(mHistory.data(), mHistory.data() + std::min(p, mHistoryFill), keep * sizeof(float));
    mHistoryFill = keep;
    return kRunFrame;
}
