// One step of the synthesis module: the time line's set-up on the first step, then per step the
// insertion of the new frame, the choice of how many output samples are complete, their
// overlap-add and normalisation, and the description of the input times the block covers.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>

#include "dsp/segment_means.h"
#include "modules/synthesis/synthese.h"
#include "modules/synthesis/synthese_kernels.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

using krv_2_99_94::InternalError;
using krv_2_99_94::ParameterError;

namespace {

// Turns queued frames into output blocks. mFrameQueue holds the frames with their read positions,
// and mSegmentQueue the stretches of output between them with the input times they stand for. run
// takes input in through firstBlock or insert, counts the samples of the leading complete
// segments, and passes that count to overlapAdd, normalise and emitBlock. This order is fixed:
// overlapAdd places frames relative to mOutPos and leaves the sums that normalise divides by, and
// emitBlock then advances mOutPos and removes the segments. The fade gain and its step carry over
// from block to block.
constexpr uint32_t kSignalCode = 4096;
constexpr double kSameFactor = 2.220446049250313e-15;
constexpr double kSameTransposition = 2.220446049250313e-16;
constexpr const char* kRunContext = "<<Module_Synthese::run()>>\n";

// Weak overlap is reported once for the whole process.
std::atomic<bool> gWeakOverlapWarned{false};

// Segment ends pass through single precision before they are rounded.
int64_t segmentEnd(double endPos) { return std::llrint(static_cast<float>(endPos)); }

// Half a sample of centring for an even window length.
double centring(int length) { return length % 2 == 0 ? 0.5 : 0.0; }

// Holds the fade gain between 0 and 1. The fade-out's steps add up to -1.01, so without the lower
// bound the gain would end slightly negative and invert the signal.
float clampGain(float gain) {
    if (!(gain < 1.0f)) return 1.0f;  // 1 or more, or not a number
    return gain <= 0.0f ? 0.0f : gain;
}

[[noreturn]] void coverageError(bool unlocked, const char* unlockedKey, const char* lockedKey) {
    if (unlocked) throw InternalError(kRunContext, lang_getmessage(unlockedKey), -1);
    throw ParameterError(kRunContext, lang_getmessage(lockedKey), -1);
}

// Dimensions, then the bracketed elements.
template <class V>
void printValues(std::ostream& os, const V& v, int n) {
    os << 1 << 'x' << n << '\n' << '[';
    for (int k = 0; k < n; ++k) os << (k > 0 ? ", " : "") << v[k];
    os << "]\n";
}

}  // namespace

// The return code steers the caller: kRunNeedInput when no block can be formed yet, kRunMore when
// a further segment is already complete, kRunResume when insert or the decoding across channels
// stops the step before any output, kRunEnd at the end. The first frame only sets up the queues
// and yields an empty block.
int Module_Synthese::run(bool newInput) {
    DataFrame& input = *mInFrame;
    if (newInput && mShapeInv != 0) {
        // A new frame gets its own shape-delay record.
        ShapeDelayInfo& info = mShapeDelayInfo;
        info.mNoEstimate = info.mValid = info.mFound = info.mHasSecond = info.mPending = false;
    }
    if (newInput && input.mHeader.mEndOfData) {
        mInputEnded = true;
        // A channel that has ended passes every later frame: no other channel waits for it.
        if (mShapeInv != 0 && mICPSBins > 0 && mGlobals->mSynthShared)
            mGlobals->mSynthShared->markPass(mChannel, kOpenLimit, nullptr);
        if (mFirstBlock) {
            mOutFrame->mHeader.mEndOfData = 1;
            return kRunEnd;
        }
    }
    if (mFirstBlock) {
        firstBlock(newInput);
        return kRunFrame;
    }

    if (!mInputEnded && (newInput || mShapeDelayInfo.mPending)) {
        if (insert(input.mHeader.mEndOfData, newInput) == kRunResume) return kRunResume;
        // Frames wait at amplitude and phase until the last channel has decoded every channel's.
        if (mICPSBins > 0 && !mFrameQueue.empty() && mFrameQueue.back()->mCode == kReprAmpPhase) {
            if (mChannel == mGlobals->mNumChannels - 1) syncMCPhaseDecode(*mGlobals, *this);
            return kRunResume;
        }
    }
    const int64_t L = mInputEnded ? kOpenLimit : completionLimit();

    // How many samples are complete: walk the segments from the front.
    const int W = mWinMax;
    // Half a window is the longest block that may be joined from more than one segment: 512
    // samples for a window of 1024.
    const int64_t K = (W - 1) / 2 + 1;
    int64_t count = -1;
    int changes = 0;
    int accepted = 0;
    if (!mSegmentQueue.empty()) {
        const TimeMapSegment* first = mSegmentQueue.front();
        double f = first->header.origTimes.empty() ? 0.0 : first->header.origTimes[0];
        double S = first->timeFactor;
        const uint8_t z = first->zeroSignal;
        // Segments are joined only while they share the zero flag and each begins at exactly the
        // input time where the one before ended, because emitBlock describes them as one unbroken
        // run of times.
        for (const TimeMapSegment* segment : mSegmentQueue) {
            const norvix::Vector<double>& times = segment->header.origTimes;
            if (accepted >= mMaxSegments || segment->zeroSignal != z || times.empty() || times[0] != f) break;
            const int64_t e = segmentEnd(segment->endPos);
            if (!mInputEnded && e > L) break;
            int64_t c = e - mOutPos;
            // When draining, a segment that ends before mOutPos gives no samples but is still
            // accepted, so that it leaves the queue and the end can be reached.
            if (mInputEnded) c = std::max<int64_t>(0, c);
            const double factor = segment->timeFactor;
            const bool same = std::fabs(S - factor) < factor * kSameFactor;
            S = factor;
            // The first segment is taken whatever its length; later ones must keep the block
            // within K samples and bring at most two changes of factor. Factors 1, 1.5, 1.5, 2,
            // 2.5 give the changes 0, 1, 1, 2, and the fifth segment stops the walk, which leaves
            // three runs of equal factors.
            if (!(accepted == 0 || (c <= K && (changes < 2 || same)))) break;
            f = times[times.size() - 1];
            count = c;
            ++accepted;
            if (!same) ++changes;
        }
    }

    if (count >= W) coverageError(mlUnlock, "synthese:synwinoverflow_unlock", "synthese:synwinoverflow");
    FrameHeader& out = mOutFrame->mHeader;
    if (count < 0) {
        if (!mSegmentQueue.empty() || !mInputEnded) return kRunNeedInput;
        out.inSegEndTime = 0.0;
        out.mTime = 0.0;
        out.pc_stretch_factors.clear();
        out.transp_factors.clear();
        out.origTimes.clear();
        out.mvOriToVSegFactors().clear();
        out.mvNumOriToVSegFactors().clear();
        out.mEndOfData = 1;
        return kRunEnd;
    }

    const int n = static_cast<int>(count);
    // A block of zero samples skips the sums, as windowSumsFor reads their first element, but
    // still goes through emitBlock so that its segments are removed.
    if (n > 0) overlapAdd(n);
    out.mSampleRate = mSampleRate;
    mOutFrame->resize(n);
    // The fade-out is set after the block that follows the input's end; when that block takes
    // every remaining segment there is no later block, and it fades over this one instead.
    if (mRamp && mInputEnded && mRampStep > 0.0f && n > 0 && accepted == static_cast<int>(mSegmentQueue.size()))
        mRampStep = -1.01f / static_cast<float>(n);
    // Has to follow the choice of the fade-out step, since the gain is applied here; the step that
    // emitBlock sets only reaches the next block.
    if (n > 0) normalise(n);
    emitBlock(n, accepted, changes);

    if (out.mEndOfData) return kRunEnd;
    if (mSegmentQueue.empty()) return kRunFrame;
    // emitBlock has removed the accepted segments, so this looks at the first one left over. L is
    // still the limit from before the block, which added no frames.
    if (L >= segmentEnd(mSegmentQueue.front()->endPos)) return kRunMore;
    return kRunFrame;
}

// Searches from the newest frame for one that holds its signal or is not synthesised, and is no
// duplicate. The result is the last sample before a window of length mWinMax on the same centre
// would start. With mStart 1000, a length of 512 and mWinMax 1024, 255.5 - 511.5 gives -256 and
// the result is 743: the long window would start at 744. Without such a frame nothing counts as
// complete.
int64_t Module_Synthese::completionLimit() const {
    const double half = (mWinMax - 1) / 2.0;
    for (auto it = mFrameQueue.rbegin(); it != mFrameQueue.rend(); ++it) {
        const SynthFrame* frame = *it;
        if ((frame->mCode == kSignalCode || !frame->mSynthesize) && !frame->mIsDuplicate)
            return frame->mStart + static_cast<int64_t>(std::trunc((frame->mWinSize - 1) / 2.0 - half)) - 1;
    }
    return -kOpenLimit;
}

// Adds the parts of the queued frames that fall into the next count samples from mOutPos on. The
// walk stops at the first frame that still waits for its signal.
void Module_Synthese::overlapAdd(int count) {
    float* signal = mvSignalSum.data();
    std::fill(signal, signal + count, 0.0f);
    float* dupSignal = mvDupSignalSum.data();
    float* dupWindowSum = mvDupWindowSum.data();
    mBlockHasDuplicates = false;
    std::vector<int32_t>& layout = mWindowLayout;
    layout.clear();
    // The layout is the block length, then four values per frame: offset in the block, first
    // window sample, number of samples, window index. A window of 1024 that is half used up when a
    // block of 256 starts adds 0, 512, 256 and its index.
    layout.push_back(count);
    for (auto it = mFrameQueue.begin(); it != mFrameQueue.end();) {
        SynthFrame* frame = *it;
        if (frame->mSynthesize && frame->mCode != kSignalCode) break;
        // A frame used up in an earlier block is erased only now; until then completionLimit,
        // which runs first, can still take its limit from it.
        if (frame->mReadPos == -1) {
            it = mFrameQueue.erase(it);
            continue;
        }
        const int64_t offset = std::max<int64_t>(0, frame->mStart - mOutPos);
        if (offset >= count) {
            ++it;
            continue;
        }
        const int o = static_cast<int>(offset);
        const int left = frame->mWinSize - frame->mReadPos;
        const int n = std::min(count - o, left);
        if (frame->mSynthesize && n > 0 && frame->mIsDuplicate) {
            if (!mBlockHasDuplicates) {
                std::fill(dupSignal, dupSignal + count, 0.0f);
                std::fill(dupWindowSum, dupWindowSum + count, 0.0f);
                mBlockHasDuplicates = true;
            }
            addSamples(dupSignal + o, frame->mData.data() + frame->mReadPos, n, mVectorCode);
            if (frame->mWinIndex >= 0 && frame->mWinIndex < static_cast<int>(mvSquaredWindows.size())) {
                const norvix::Vector<float>& squared = mvSquaredWindows[frame->mWinIndex];
                const int end = std::min(frame->mReadPos + n, squared.size());
                for (int k = frame->mReadPos; k < end; ++k) dupWindowSum[o + k - frame->mReadPos] += squared[k];
            }
        } else if (frame->mSynthesize && n > 0) {
            const float* samples = frame->mData.data() + frame->mReadPos;
            addSamples(signal + o, samples, n, mVectorCode);
            if (frame->mWinIndex >= 0 &&
                frame->mWinIndex < static_cast<int>(mvSquaredWindows.size())) {
                const int end = std::min(frame->mReadPos + n, mvSquaredWindows[frame->mWinIndex].size());
                if (end > frame->mReadPos)
                    layout.insert(layout.end(), {o, frame->mReadPos, end - frame->mReadPos, frame->mWinIndex});
            }
        }
        // A block that ends inside the frame leaves the position for the next one: after 256 of
        // 1024 samples it is 256. A frame used to its end, or not synthesised, gets -1.
        frame->mReadPos = (left > n && frame->mSynthesize) ? frame->mReadPos + n : -1;
        ++it;
    }
    // The pointer refers to an entry of mWindowSums that a later call may overwrite, so normalise
    // has to use it before the next block is added.
    mBlockWindowSums = &windowSumsFor(layout);
}

// Returns the summed squared windows for a layout and keeps them, so that a repeating pattern of
// frames is added up only once. A layout may sit in either of two neighbouring places, and the
// older one gives way. The whole layout is compared, so equal hashes cannot mix up two layouts.
// The key holds window indices, not samples: the windows behind them must not change while entries
// are kept.
const Module_Synthese::WindowSums& Module_Synthese::windowSumsFor(const std::vector<int32_t>& layout) {
    if (mWindowSums.size() != kKeptWindowSums) mWindowSums.assign(kKeptWindowSums, WindowSums());
    // Four chains of products side by side, so that the hash does not wait on one product per value.
    constexpr uint64_t kMix = 0xff51afd7ed558ccdULL;
    auto step = [](uint64_t chain, int32_t v) { return (chain ^ static_cast<uint32_t>(v)) * kMix; };
    uint64_t c0 = 0x9e3779b97f4a7c15ULL, c1 = 0xc2b2ae3d27d4eb4fULL, c2 = 0x165667b19e3779f9ULL,
             c3 = 0x27d4eb2f165667c5ULL;
    const size_t values = layout.size();
    size_t i = 0;
    for (; i + 4 <= values; i += 4) {
        c0 = step(c0, layout[i]);
        c1 = step(c1, layout[i + 1]);
        c2 = step(c2, layout[i + 2]);
        c3 = step(c3, layout[i + 3]);
    }
    for (; i < values; ++i) c0 = step(c0, layout[i]);
    const uint64_t h = ((c0 ^ (c1 >> 17)) + (c2 ^ (c3 >> 29))) * 0x9e3779b97f4a7c15ULL;
    const size_t first = (h >> 32) % kKeptWindowSums;
    WindowSums& a = mWindowSums[first];
    WindowSums& b = mWindowSums[(first + 1) % kKeptWindowSums];
    ++mWindowSumsUses;
    for (WindowSums* kept : {&a, &b}) {
        if (kept->layout == layout) {
            kept->lastUse = mWindowSumsUses;
            return *kept;
        }
    }
    WindowSums& fresh = a.lastUse <= b.lastUse ? a : b;
    fresh.lastUse = mWindowSumsUses;
    fresh.layout = layout;
    const int count = layout[0];
    fresh.sums.assign(count, 0.0f);
    float* windowSum = fresh.sums.data();
    // Frame by frame in queue order, as the signal.
    for (size_t e = 1; e + 3 < layout.size(); e += 4) {
        const float* squared = mvSquaredWindows[layout[e + 3]].data() + layout[e + 1];
        const int o = layout[e];
        const int n = layout[e + 2];
        for (int k = 0; k < n; ++k) windowSum[o + k] += squared[k];
    }
    // Needs a count of at least 1. The extremes are stored with the sums, so a repeated layout is
    // checked for coverage without another pass.
    float smallest = windowSum[0];
    float largest = 0.0f;
    for (int k = 0; k < count; ++k) {
        smallest = std::min(smallest, windowSum[k]);
        largest = std::max(largest, windowSum[k]);
    }
    fresh.smallest = smallest;
    fresh.largest = largest;
    return fresh;
}

// Divides the summed signal by the summed squared windows and applies the fade gain on the way.
// The coverage check follows the loops: on a gap the exception keeps the filled buffer from
// reaching emitBlock.
void Module_Synthese::normalise(int count) {
    float* out = mOutFrame->mData.data();
    float* signal = mvSignalSum.data();
    const WindowSums& sums = *mBlockWindowSums;
    const float* windowSum = sums.sums.data();
    if (mBlockHasDuplicates) {
        // The duplicates join the sum divided by the larger of the two window sums: where the
        // overlap is good both are the same; in a gap between the copied frames the duplicates'
        // own windows cover.
        const float* dupSignal = mvDupSignalSum.data();
        const float* dupWindowSum = mvDupWindowSum.data();
        for (int k = 0; k < count; ++k) {
            const float larger = std::max(dupWindowSum[k], windowSum[k]);
            // The division by windowSum further down cancels the numerator. With windowSum 0.5 and
            // dupWindowSum 1.5 the duplicate is scaled by 1/3 and then divided by 0.5, in effect
            // divided by 1.5.
            if (larger > 0.0f) signal[k] += dupSignal[k] * (windowSum[k] / larger);
        }
    }
    // In the fade-in this holds until the gain is within one step of 1, after which the plain loop
    // serves. A negative step puts the left side above 1, so the fade-out stays in this branch.
    if (mRamp && 1.0f - mRampStep > mRampGain) {
        for (int k = 0; k < count; ++k) {
            out[k] = mRampGain * signal[k] / windowSum[k];
            mRampGain = clampGain(mRampStep + mRampGain);
        }
    } else {
        for (int k = 0; k < count; ++k) out[k] = signal[k] / windowSum[k];
    }
    if (!(sums.smallest > 0.0f)) coverageError(mlUnlock, "synthese:nosynwinoverlap_unlocked", "synthese:nosynwinoverlap");
    if (sums.largest / sums.smallest > 20.0f && !gWeakOverlapWarned.exchange(true))
        print_warning("\n*** WARNING: %s\n", lang_getmessage("synthese:weaksynwinoverlap"));
}

// Advances the output position, merges the accepted segments' headers into the block's header and
// drops those segments. The first header is taken over as the base; each further one adds its
// steps and appends its intervals.
void Module_Synthese::emitBlock(int count, int accepted, int changes) {
    FrameHeader& out = mOutFrame->mHeader;
    mOutPos += count;
    // Read before the segments are removed, since the queue may be empty when the fade-out needs
    // this end.
    const double newestEnd = mSegmentQueue.empty() ? 0.0 : mSegmentQueue.back()->endPos;
    auto it = mSegmentQueue.begin();
    for (int i = 0; i < accepted; ++i, ++it) {
        const TimeMapSegment& segment = **it;
        const FrameHeaderBase& h = segment.header;
        InlineSmallVector<double, 3>& factors = out.mvOriToVSegFactors();
        InlineSmallVector<float, 3>& counts = out.mvNumOriToVSegFactors();
        if (i == 0) {
            out.assignBase(h);
            factors.resize(1);
            factors[0] = segment.timeFactor;
            counts.resize(1);
            counts[0] = 1.0f;
            continue;
        }
        out.inSegEndTime = h.inSegEndTime;
        out.mTime = h.mTime;
        out.frameStep += h.frameStep;
        out.inframeStep += h.inframeStep;
        // Equal neighbours are counted instead of stored again: 1, 1, 1.5 become the factors 1,
        // 1.5 with the counts 2, 1.
        if (std::fabs(factors[factors.size() - 1] - segment.timeFactor) < segment.timeFactor * kSameFactor) {
            counts[counts.size() - 1] += 1.0f;
        } else if (counts.size() == factors.capacity()) {
            std::ostringstream text;
            text << "out->fhead.mvNumOriToVSegFactors capacity exceeded\n"
                 << "KRV_ORI_TO_VSEC_CAPACITY " << factors.capacity() << "\n"
                 << "numOriToVSegDiffs " << changes << "\n"
                 << "out->fhead.origTimes ";
            printValues(text, out.origTimes, out.origTimes.size());
            text << "\n" << std::setprecision(20) << "out->fhead.mvOriToVSegFactors ";
            printValues(text, factors, factors.size());
            text << "\n" << "out->fhead.mvNumOriToVSegFactors ";
            printValues(text, counts, counts.size());
            text << "\n";
            throw InternalError("synthese::run::", text.str(), -1);
        } else {
            factors.resize(factors.size() + 1);
            factors[factors.size() - 1] = segment.timeFactor;
            counts.resize(counts.size() + 1);
            counts[counts.size() - 1] = 1.0f;
        }
        // One interval needs one stretch factor but two times and two transpositions. An empty
        // list of times or transpositions gives -1, and the loop adds nothing.
        const int intervals = std::min({h.pc_stretch_factors.size(), h.transp_factors.size() - 1, h.origTimes.size() - 1});
        for (int j = 0; j < intervals; ++j) {
            const double b = h.transp_factors[j];
            const bool differ = out.transp_factors.empty() ||
                                !(std::fabs(out.transp_factors[out.transp_factors.size() - 1] - b) < b * kSameTransposition);
            // A jump in transposition gets an interval of no length at the border. Transpositions
            // 1, 1 at 0.10, 0.11 followed by 1.2, 1.2 at 0.11, 0.12 become 1, 1, 1.2, 1.2 at 0.10,
            // 0.11, 0.11, 0.12, and the extra stretch factor keeps that list one shorter than the
            // times.
            if (differ) {
                out.pc_stretch_factors.push_back(h.pc_stretch_factors[j]);
                out.transp_factors.push_back(b);
                out.origTimes.push_back(h.origTimes[j]);
            }
            out.pc_stretch_factors.push_back(h.pc_stretch_factors[j]);
            out.transp_factors.push_back(h.transp_factors[j + 1]);
            out.origTimes.push_back(h.origTimes[j + 1]);
        }
        out.mVecF = h.mVecF;
        out.mSegmentEnd = h.mSegmentEnd;
    }
    out.mSampleCount = count;
    for (int i = 0; i < accepted; ++i) mSegmentQueue.pop_front();

    // Takes effect once, as the step is negative afterwards. With 100 samples left the step is
    // -0.0101, and a gain of 1 falls to 0.0001 at the last of them.
    if (mRamp && mInputEnded && mRampStep > 0.0f) {
        const int64_t remaining = segmentEnd(newestEnd) - mOutPos;
        mRampStep = remaining > 0 ? -1.01f / static_cast<float>(remaining) : -1.01f;
    }
}

// Queues the first frame, with silence before it unless stdpv is set, and prepares the state later
// steps build on: output position, synthesis phases, fade-in and sinusoidal region. It outputs no
// samples, only a header with empty time lists.
void Module_Synthese::firstBlock(bool newInput) {
    if (mlPrepTransfo)
        sfpProcessPeaks(peakFrame(kRunContext, "Module_Synthese::run:: error synthesizer processing requested but input "
                                               "frame tag %d cannot be cast to DataFrameAna \n"));
    const DataFrame& input = *mInFrame;
    const FrameHeader& h = input.mHeader;
    const FrameExtHeader& ext = h.getExtHeader("Module_Synthese::run");
    const int w = ext.mWinLength;

    mOutPos = mStartPos;
    const uint32_t code = input.mCode & kReprMask;
    if (code == kReprAmpFreq || code == kReprAmpFreqSync) mvSynPhase.resize_fill(mFftSize / 2 + 1, 0.0f);
    if (mRamp) {
        mRampGain = 0.0f;
        const double transposition = h.transp_factors.empty() ? 1.0 : h.transp_factors[0];
        // At transposition 1 the fade-in takes half a window: a length of 1024 gives a step of
        // 1/512.
        mRampStep = static_cast<float>(2.0 * transposition / w);
    }
    mPrevTime = h.mTime;
    const double c = centring(w);
    SynthFrame* S = nullptr;
    if (stdpv) {
        S = queueFrame(w, h.mSampleCount);
        mSynPos = static_cast<double>(mStartPos);
        mLastCentre = std::nearbyint(mSynPos) + c;
        // Centres the frame on the output start. For mSynPos 0 a length of 1024 gives 0.5 - 511.5
        // = -511 and 1023 gives 0 - 511 = -511; the half from centring keeps the result whole for
        // even lengths.
        const int64_t start = std::llrint(std::nearbyint(mSynPos) + c - (w - 1) / 2.0);
        S->decode(*this, input, start, interChannelApplies(input), true, h.frameStep);
    } else {
        S = layPreRoll(input, w, c);
    }
    // Samples before the output start are skipped: with mOutPos 0, a frame starting at -511 is
    // read from its sample 511 on.
    S->mReadPos = static_cast<int32_t>(std::clamp<int64_t>(mOutPos - S->mStart, 0, S->mWinSize));

    if (S->mVUFreq >= 0 && mChannel == 0) {
        const auto& windows = mGlobals->mWindows[0];
        const int v = newInput ? windowIndex(w) : 0;
        if (v < static_cast<int>(windows.size())) initVUFCompensation(windows[v]->name(), mFftSize);
    }
    if (mRndForce && S->mVUFreq < 0)
        throw InternalError("synthese::connect", "cannot force randomization without vuf\n", -1);
    if (mShapeInv != 0 || mRndForce) prepareSinRegion(input);
    // Only frames left at amplitude and phase wait for the decoding across channels: a complex
    // spectrum keeps the input's phases, and with them the relation between the channels.
    if (interChannelApplies(input) && mChannel == mGlobals->mNumChannels - 1) syncMCPhaseDecode(*mGlobals, *this);

    FrameHeader& out = mOutFrame->mHeader;
    out.inSegEndTime = h.inSegEndTime;
    out.mTime = h.mTime;
    out.pc_stretch_factors.clear();
    out.transp_factors.clear();
    out.origTimes.clear();
    out.mSampleCount = 0;
    out.mEndOfData = 0;
    mOutFrame->resize(0);
    out.mSampleRate = mSampleRate;
    mFirstBlock = false;
}

// Fills the time before the first frame with silence and queues the segments that tie output
// positions to input times. P counts output samples and q input samples; both start at mStartPos
// and advance together.
SynthFrame* Module_Synthese::layPreRoll(const DataFrame& input, int w, double c) {
    const FrameHeader& h = input.mHeader;
    const double sr = mSampleRate;
    const double half = (w - 1) / 2.0;
    const double t = timeWeightedMean(h.origTimes, h.pc_stretch_factors);
    const double hop = w / mMinOverSamp;
    // The larger of the two steps equals hop and A / B is t. With a hop of 256, t = 0.5 gives A
    // 128 and B 256, while t = 2 gives A 256 and B 128.
    const double A = t < 1 ? hop * t : hop;
    const double B = t < 1 ? hop : hop / t;
    double P = static_cast<double>(mStartPos);
    double q = static_cast<double>(mStartPos);
    const double lastTime = h.origTimes.empty() ? h.mTime : h.origTimes[h.origTimes.size() - 1];
    const double E = lastTime * sr;
    const double x = meanInverseTransposition(h.origTimes, h.transp_factors);

    auto laySilentFrame = [&](double centre, double time) {
        SynthFrame* silent = queueFrame(w, w);
        silent->mHeader.assignBase(h);
        silent->mStart = std::llrint(centre - half);
        silent->mReadPos = static_cast<int32_t>(std::clamp<int64_t>(mOutPos - silent->mStart, 0, w));
        silent->mHeader.mTime = time;
        silent->mHeader.inSegEndTime = time;
        silent->mHeader.mEndOfData = 1;
        // Marked as already holding its signal, so that completionLimit and overlapAdd accept the
        // frame without a decode.
        silent->mCode = kSignalCode;
        silent->mData = 0.0f;
    };

    // Silent frames and their segments up to the input's first frame; guarded against a step
    // that would never reach it.
    bool laidSilent = false;
    // The factor 1.1 avoids a tiny last step. With q 0, B 256 and E 512 one silent frame is laid;
    // then 512 is below 256 + 281.6, and the remaining 256 input samples go to the input frame's
    // own segment.
    while (E > q + 1.1 * B && B > 0) {
        TimeMapSegment* G = queueSegment();
        G->startPos = P;
        G->endPos = P + A;
        G->timeFactor = 1.0;
        G->header = h;
        G->zeroSignal = input.mZeroFrame;
        G->header.origTimes.resize(2);
        G->header.origTimes[0] = q / sr;
        G->header.origTimes[1] = (q + B) / sr;
        q += B;
        G->header.transp_factors.resize(2);
        G->header.transp_factors[0] = G->header.transp_factors[1] = 1.0 / x;
        G->header.mTime = G->header.origTimes[1];
        G->header.pc_stretch_factors.resize(1);
        G->header.pc_stretch_factors[0] = t;
        G->header.inSegEndTime = (std::nearbyint(q) + c) / sr;

        laySilentFrame(P, q / sr);
        laidSilent = true;
        P += A;
    }
    // At a step of half the window or more no silent frame fits before the input's first frame,
    // which then starts at the first output sample, where its window is zero: one silent frame
    // centred there covers the start, as the first of a longer pre-roll would. It has no segment
    // of its own: the input frame's segment spans the same samples.
    if (!laidSilent) laySilentFrame(P, q / sr);

    SynthFrame* S = queueFrame(w, h.mSampleCount);
    mSynPos = P + (E - q) * t;
    mLastCentre = std::nearbyint(mSynPos) + c;
    TimeMapSegment* G = queueSegment();
    G->startPos = P;
    G->endPos = mSynPos;
    G->timeFactor = 1.0;
    G->header = h;
    G->zeroSignal = input.mZeroFrame;
    G->header.origTimes.resize(2);
    // After a silent segment this is the same quotient as that segment's end time, bit for bit,
    // which the exact comparison of times in run needs.
    G->header.origTimes[0] = q / sr;
    G->header.origTimes[1] = lastTime;
    const double xs = meanInverseTransposition(h.origTimes, h.transp_factors, sr);
    G->header.transp_factors.resize(2);
    G->header.transp_factors[0] = G->header.transp_factors[1] = 1.0 / xs;
    G->header.pc_stretch_factors.resize(1);
    G->header.pc_stretch_factors[0] = t;
    S->decode(*this, input, std::llrint(mSynPos - half), interChannelApplies(input), true, h.frameStep);
    return S;
}

