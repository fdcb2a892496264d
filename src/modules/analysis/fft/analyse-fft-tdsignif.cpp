// The band significance test of the transient decision: per history band, the share of
// transient cells in the look-ahead window after a frame is compared with the share in the past
// window before it. A band is significant when the lower Wilson bound of the look-ahead share
// lies above the upper Wilson bound of the past share. Beats lower the confidence near them.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "modules/analysis/fft/analyse-fft.h"
#include "modules/analysis/fft/transient_kernels.h"
#include "norvix/norvix_reduce.h"
#include "runtime/settings/globals.h"

namespace {

constexpr float kMinWeightSum = 1.1920928955078125e-07f;

// A marked entry stores slot s as -s - 1, so that slot 0 can be marked too: -1 is slot 0 and -3 is
// slot 2.
bool marked(int entry) { return entry < 0; }
int slotOf(int entry) { return entry < 0 ? -entry - 1 : entry; }

// min(1, span / avT); with a positive avT a span of avT or more gives 1 without the division (the
// quotient would be at least 1).
double slotWeight(double span, double avT) { return avT > 0.0 && span >= avT ? 1.0 : std::min(1.0, span / avT); }

}  // namespace

// Upper end of the Wilson interval for the share count / norm, with q the squared confidence
// factor. norm must not be zero. For count = 2, norm = 8 and q = 4 the root is 6.32, the upper
// bound 0.60 and the lower one 0.07, around the share 0.25.
float wilsonUpper(float count, float norm, float q) {
    const float root = std::sqrt(q * q + 4.0f * q * count * (1.0f - count / norm));
    return (2.0f * count + q + root) / (2.0f * (q + norm));
}

// With count = 0 the root equals q and the bound is 0.
float wilsonLower(float count, float norm, float q) {
    const float root = std::sqrt(q * q + 4.0f * q * count * (1.0f - count / norm));
    return (2.0f * count + q - root) / (2.0f * (q + norm));
}

// Returns the squared confidence factor, reduced near a beat. The search resumes at the cursor of
// the last call, which is cheap for advancing times but finds the right beat after a jump back as
// well; the beats must ascend. Before the first beat and after the last one q is returned
// unchanged.
float Fft::transientConfidence(double inputTime) {
    const float q = mConfidence2;
    const int count = static_cast<int>(mBeatPositions.size());
    if (count == 0) return q;
    const std::vector<double>& beat = mBeatPositions;
    int k = std::clamp(mTrBeatCursor, 0, count - 1);
    while (beat[k] > inputTime && k > 0) --k;
    while (beat[k] < inputTime && k < count - 1) ++k;
    mTrBeatCursor = k;
    if (k < 1 || !(beat[k] > inputTime)) return q;

    double b0 = beat[k - 1], b1 = beat[k];
    const float subdivision = mTrBeatSubdiv;
    if (subdivision > 1.0f) {
        // The period is kept because b0 moves before b1 is derived from it. For beats at 1.0 and
        // 2.0, four subdivisions and time 1.6, m is 2 and the bracket becomes 1.5 to 1.75.
        const double period = b1 - b0;
        const int m = static_cast<int>((inputTime - b0) * subdivision / period);
        b0 += m * period / subdivision;
        b1 = b0 + period / subdivision;
    }
    const double d = std::min(inputTime - b0, b1 - inputTime);
    // Falls from 1 on the beat to about 0.61 at a distance of mTrBeatWidth. The reduction applies
    // to the root: q = 4 with depth 0.5 right beside a beat gives 1.5 squared, 2.25.
    const double closeness = std::exp(-0.5 * (d / mTrBeatWidth) * (d / mTrBeatWidth));
    // A depth beyond the square root of q would raise the confidence again: clamp at 0.
    const double root = std::max(std::sqrt(double(q)) - mTrBeatDepth * closeness, 0.0);
    return static_cast<float>(root * root);
}

// Returns the number of significant bands and leaves them in mvSignifBands. boundary reports that
// a marked history entry cut the look-ahead short, in which case no band is significant. centre
// stays undefined unless mKeepScale is set and the window holds enough energy.
int Fft::transientBandTest(const AnaFrame& frame, double act, const AnaFrame* previous, const AnaFrame* next,
                           double& centre, bool& boundary) {
    const int B = mHistBandCount;
    const double t = frame.mHeader.inSegEndTime;
    const double ws = frame.mHeader.mExt.mWinLength;
    // The averaging and history times are factors of the window length, and the hold-off in turn
    // counts averaging times.
    const double avT = mAvTransTime * ws;
    const double hist = mHistTime * ws;
    const double o = mHoldOff;
    norvix::Vector<float>& futSum = mHistBandState[kFutSum];
    norvix::Vector<float>& futNorm = mHistBandState[kFutNorm];
    norvix::Vector<float>& pastSum = mHistBandState[kPastSum];
    norvix::Vector<float>& pastNorm = mHistBandState[kPastNorm];
    norvix::Vector<float>& pastUpper = mHistBandState[kPastUpper];
    norvix::Vector<float>& futLower = mHistBandState[kFutLower];
    const int rows = mHistBandCounts.rows();
    // One column per history slot, stored one after the other: with 20 rows slot 3 starts at
    // element 60.
    auto column = [&](int slot) { return mHistBandCounts.data() + static_cast<std::ptrdiff_t>(slot) * rows; };
    auto accumulate = [&](norvix::Vector<float>& sum, int slot, float w) {
        transient_kernels::addWeighted(sum.data(), column(slot), w, B);
    };

    // 1, 2.
    futSum.resize(B);
    futSum = 0.0f;
    mvSignifBands.clear();
    boundary = false;
    centre = kUndefinedTime;
    if (act <= 0.0) return 0;

    // 3.
    double ref = t;
    // ref is the midpoint to the previous frame, or, lacking that, half the step to the next one
    // before t: t = 1.02 and next = 1.04 give 1.01. It only sets the start of the past window.
    if (previous && !previous->mHeader.origTimes.empty()) {
        ref = 0.5 * (previous->mHeader.inSegEndTime + t);
    } else if (next) {
        ref = 0.5 * (3.0 * t - next->mHeader.inSegEndTime);
    }

    // 4. The look-ahead window, newest entry first.
    const KRVQueue<int>::iterator first = mHistOrder.begin(), end = mHistOrder.end();
    double sumW = 0.0, sumMax = 0.0, sumMaxTime = 0.0;
    bool accumulated = false;
    double newer = 0.0;
    for (KRVQueue<int>::iterator it = end; it != first;) {
        --it;
        const int entry = *it;
        const int slot = slotOf(entry);
        const double T = mHistTimes[slot];
        if (marked(entry)) {
            // Tested before the stop at T < t, so a marked entry older than the frame also counts
            // if no regular one lies between. What was summed so far is discarded.
            if (T - t <= act) {
                futSum = 0.0f;
                sumW = 1.0;
                boundary = true;
                break;
            }
            continue;
        }
        if (T < t) break;
        if (T - t > act) continue;
        const bool hasOlder = it != first;
        KRVQueue<int>::iterator older = it;
        if (hasOlder) --older;
        const bool olderRegular = hasOlder && !marked(*older);
        const double olderTime = olderRegular ? mHistTimes[slotOf(*older)] : 0.0;
        double span;
        if (!accumulated) {
            span = olderRegular ? T - olderTime : avT;
        } else {
            // Each entry stands for half the distance between its neighbours, the newest one for
            // the whole gap to its older neighbour. Entries spaced 0.02 apart with avT = 0.04
            // weigh 0.5 each, so dense entries do not inflate the cell count.
            span = olderRegular ? 0.5 * (newer - olderTime) : newer - T;
        }
        const double w = slotWeight(span, avT);
        // The column maxima only place the centre (without bands the maximum is refused, as
        // always).
        if (mKeepScale || B == 0) {
            const float m = norvix::max_value(norvix::VectorRef<float>(column(slot), B));
            sumMax += m;
            sumMaxTime += m * T;
        }
        accumulate(futSum, slot, static_cast<float>(w));
        sumW += w;
        accumulated = true;
        newer = T;
    }

    // 5.
    const float weight = sumW <= 0.0 ? 1.0f : static_cast<float>(sumW);
    const float* capacity = mHistBandLevels.data();
    futNorm.resize(B);

    // 6. The centre lands on the first history time above the energy-weighted mean.
    if (mKeepScale && sumMax > kMinWeightSum) {
        centre = sumMaxTime / sumMax;
        int best = -1;
        // Searches all history slots, not just the window. With maxima 1 and 3 at 1.00 and 1.02
        // the mean is 1.015 and the centre goes to 1.02; the factor puts it just beyond that time.
        // If no slot is later, the mean stands.
        for (int k = 0; k < mHistTimes.size(); ++k)
            if (mHistTimes[k] > centre && (best < 0 || mHistTimes[k] < mHistTimes[best])) best = k;
        if (best >= 0) centre = mHistTimes[best] * 1.0000000000000002;
    }

    // 7, 8.
    pastSum.resize(B);
    pastSum = 0.0f;
    if (boundary) {
        for (int b = 0; b < B; ++b) futNorm[b] = weight * capacity[b];
        return 0;
    }

    // 9. The past window.
    const double pastStart = ref - (o * avT + hist);
    // The hold-off keeps the entries right before the frame out of the past. For t = 1.02, ref =
    // 1.01, avT = 0.04, hold-off 1 and hist = 0.2 the window runs from 0.77 to 0.98.
    const double pastEnd = t - o * avT;
    KRVQueue<int>::iterator start = end;
    for (KRVQueue<int>::iterator it = end; it != first;) {
        --it;
        if (marked(*it)) continue;
        if (mHistTimes[slotOf(*it)] - pastEnd > DBL_EPSILON) continue;
        start = it;
        break;
    }
    double sumW2 = 0.0;
    if (start != end) {
        // No loop condition, as stepping back from the first entry must be avoided; the break at
        // the bottom does that. Unlike in the look-ahead, marked entries are passed over and the
        // walk goes on.
        for (KRVQueue<int>::iterator it = start;; --it) {
            const int entry = *it;
            const double T = mHistTimes[slotOf(entry)];
            if (!marked(entry)) {
                if (T - pastStart < -DBL_EPSILON) break;
                KRVQueue<int>::iterator after = it;
                ++after;
                // A neighbour outside the window still sets the span; a marked one does not. An
                // entry with no regular neighbour gets the full weight through span = avT.
                const bool hasNext = after != end && !marked(*after);
                const bool hasPrev = it != first && [&] {
                    KRVQueue<int>::iterator before = it;
                    --before;
                    return !marked(*before);
                }();
                double span = avT;
                if (hasNext || hasPrev) {
                    KRVQueue<int>::iterator before = it;
                    if (hasPrev) --before;
                    const double nextTime = hasNext ? mHistTimes[slotOf(*after)] : 0.0;
                    const double prevTime = hasPrev ? mHistTimes[slotOf(*before)] : 0.0;
                    if (hasNext && hasPrev) {
                        span = 0.5 * (nextTime - prevTime);
                    } else if (hasPrev) {
                        span = T - prevTime;
                    } else {
                        span = nextTime - T;
                    }
                }
                const double w = slotWeight(span, avT);
                accumulate(pastSum, slotOf(entry), static_cast<float>(w));
                sumW2 += w;
            }
            if (it == first) break;
        }
    }
    // An empty past gets weight 1, so the norm does not vanish with the sum.
    const float weight2 = sumW2 <= 0.0 ? 1.0f : static_cast<float>(sumW2);
    pastNorm.resize(B);

    // 10, 11, 12, in one pass over the bands.
    const float q = transientConfidence(frame.mHeader.mTime);
    pastUpper.resize(B);
    futLower.resize(B);
    // Built after the resizes above, since a resize may move the storage these pointers refer to.
    const transient_kernels::BandBounds bounds{capacity,        futSum.data(),  pastSum.data(),   weight,
                                               weight2,         q,              futNorm.data(),   pastNorm.data(),
                                               pastUpper.data(), futLower.data()};
    // Room for all B bands while the kernel writes, cut to the returned count afterwards.
    mvSignifBands.resize(B);
    const int count = settings().useVectorCode() && transient_kernels::wideFormsAvailable()
                          ? transient_kernels::significantBandsAvx2(bounds, B, mvSignifBands.data())
                          : transient_kernels::significantBandsScalar(bounds, B, mvSignifBands.data());
    mvSignifBands.resize(count);
    return count;
}
