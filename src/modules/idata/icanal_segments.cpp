// Segment timing of the input channels: the description of each hop (boundary positions with the
// time-varying parameters at them) and the averages that summarise it.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>

#include "dsp/segment_means.h"
#include "modules/connexion.h"
#include "modules/idata/icanal.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/globals.h"

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
// Returned by nextBreakTime, negated for a backward search, when no queue has a point on the
// wanted side of t. Point times are clamped to it as well, so a point beyond it reads the same as
// none.
constexpr double kNoBreak = 4611686018427387904.0;   // 2^62
// Bounds of loops that converge in a few rounds; a pathological parameter must not hang the run.
constexpr int kMaxStepRounds = 1000;
// Bounds the search for the automatic window in adapt_segdisplacement; when it runs out, the last
// window length found is used as it stands.
constexpr int kMaxWindowRounds = 64;
// Break-point queues that nextBreakTime watches, in the order of the cursors.
constexpr BPTypeE kBreakTypes[4] = {BPT_DILATION, BPT_TRANSPOSITION, BPT_ENV_TRANSPOSITION, BPT_TRANSPOSITION_NC};

// No transposition (most frames) is the exact 1 that pow gives, without calling it.
double ratio_of_cents(double cents) { return cents == 0.0 ? 1.0 : std::pow(2.0, cents / 1200.0); }

// Input 1's transposition mode decides whether the dilation makes up for the transposition.
int transposition_mode(const Globals& settings) { return settings.mAnalysis[0].mTransMode; }

}  // namespace

// The descriptions always have at least two boundaries; the routine is the one every frame's
// transposition mean uses.
double Module_Canal::meanInverseRatio(const std::vector<double>& positions, const std::vector<double>& values) {
    return meanInverseTransposition(positions, values);
}

// Weights each value by its segment's share of the whole span: positions 0, 100, 400 with values 1
// and 2 give 1*100/400 + 2*300/400 = 1.75. It expects one value fewer than positions. No values
// give 0.
double Module_Canal::meanOverSegments(const std::vector<double>& positions, const std::vector<double>& values) {
    if (values.empty()) return 0.0;
    const size_t segments = std::min(values.size(), positions.empty() ? 0 : positions.size() - 1);
    const double span = positions.empty() ? 0.0 : positions.back() - positions.front();
    // A span below kEpsilon takes the plain mean of the values. That covers boundaries that
    // coincide, where the weights would divide by zero, and also positions that descend.
    if (segments == 0 || span < kEpsilon) {
        double sum = 0.0;
        for (double v : values) sum += v;
        return sum / static_cast<double>(values.size());
    }
    double sum = 0.0;
    for (size_t i = 0; i < segments; ++i) sum += values[i] * (positions[i + 1] - positions[i]) / span;
    return sum;
}

// Trapezoidal mean of values that sit on the boundaries themselves. Positions 0, 100, 400 with
// values 1, 2, 4 give (3*100 + 6*300) / 800 = 2.625; the span is doubled so that the pair sums
// need no halving. With descending positions both span and differences are negative and the signs
// cancel.
double Module_Canal::meanOverPoints(const std::vector<double>& positions, const std::vector<double>& values) {
    const size_t n = std::min(positions.size(), values.size());
    if (n == 0) return 0.0;
    if (n == 1) return values[0];
    const double span = 2 * (positions[n - 1] - positions[0]);
    if (std::fabs(span) <= kEpsilon) {
        // Coinciding boundaries have no lengths to weight by, so the segment midpoints count
        // equally: values 1, 2, 4 give (3 + 6) / 4 = 2.25.
        double sum = 0.0;
        for (size_t i = 0; i + 1 < n; ++i) sum += values[i] + values[i + 1];
        return sum / (2.0 * static_cast<double>(n - 1));
    }
    double sum = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) sum += (values[i] + values[i + 1]) * (positions[i + 1] - positions[i]);
    return sum / span;
}

// Turns the values at the boundaries into one dilation per segment and derives mTimeFactor. The
// point lists must already hold an entry for each position. Call it once per description, because
// it multiplies transpositionNC into transposition in place.
void Module_Canal::finishDescription(bool compensate) {
    SegmentDescription& s = mSegments;
    const size_t n = s.positions.size();
    s.segmentDilation.resize(n > 0 ? n - 1 : 0);
    for (size_t i = 0; i + 1 < n; ++i) {
        double dilation = (s.pointDilation[i] + s.pointDilation[i + 1]) / 2;
        // Dividing by 2 / (a + b) multiplies by the mean transposition of the segment's two ends:
        // dilation 1 with transposition 2 at both ends becomes 2.
        if (compensate) dilation /= 2 / (s.transposition[i] + s.transposition[i + 1]);
        s.segmentDilation[i] = dilation;
    }
    // Has to follow the loop above: the compensation must see the transposition without the
    // transpositionNC share, which enters the time factor separately below.
    for (size_t i = 0; i < n; ++i) s.transposition[i] *= s.transpositionNC[i];
    mTimeFactor = meanInverseRatio(s.positions, s.transpositionNC) * meanOverSegments(s.positions, s.segmentDilation);
}

// The compensation rule for a description with one segment. Mode 0 applies it regardless; mode 1
// applies it when the mean of the two transpositions is not above 1, within FLT_EPSILON.
// Transposition 0.5 at both ends gives c = 2 and halves the dilation; transposition 2 gives c =
// 0.5, which mode 1 leaves alone.
void Module_Canal::twoPointCompensation() {
    SegmentDescription& s = mSegments;
    const double c = 2 / (s.transposition.front() + s.transposition.back());
    const int mode = transposition_mode(*mGlobals);
    const bool compensate = mode == 0 || (mode == 1 && c > 1 - FLT_EPSILON);
    if (compensate)
        for (double& d : s.segmentDilation) d /= c;
}

// Builds the description of the first frame from the parameters at mHopStart alone: two boundaries
// with equal values and one segment between them. Unlike finishDescription, it leaves mTimeFactor
// untouched.
void Module_Canal::firstDescription() {
    SegmentDescription& s = mSegments;
    BPFTable& table = mGlobals->mBPF;
    const double u = mHopStart / mSampleRate;
    const double dilation = table.valueAt(BPT_DILATION, u, false);
    const double transposition = ratio_of_cents(table.valueAt(BPT_TRANSPOSITION, u, false));
    const double envelope = ratio_of_cents(table.valueAt(BPT_ENV_TRANSPOSITION, u, false));
    const double withoutEnvelope = ratio_of_cents(table.valueAt(BPT_TRANSPOSITION_NC, u, false));
    s.segmentDilation.assign(1, dilation);
    s.pointDilation.assign(2, dilation);
    s.transposition.assign(2, transposition);
    s.envTransposition.assign(2, envelope);
    s.transpositionNC.assign(2, withoutEnvelope);
    if (mModulation && !mCentreFirst) {
        // An uncentred first window: the modulation runs from the begin time to the first frame.
        mModulation->redrawIfDue();
        mModulation->apply(mBegin.seconds, u, dilation, s.transposition[0], s.transposition[1], s.envTransposition[0],
                           s.envTransposition[1]);
    }
    twoPointCompensation();
    // Only after twoPointCompensation, which must not count transpositionNC.
    for (size_t i = 0; i < 2; ++i) s.transposition[i] *= s.transpositionNC[i];
    const double begin = mBegin.seconds * mSampleRate;
    // A centred first window gets an empty segment at the begin; an uncentred one spans from the
    // begin to mHopStart.
    s.positions = {begin, mCentreFirst ? begin : mHopStart};
}

// Fills in the parameters for boundaries that are already in mSegments.positions. The order
// matters: table values first, then the modulation, then the choice of compensation, and last
// finishDescription, which changes the transposition once more.
void Module_Canal::evalSegments() {
    SegmentDescription& s = mSegments;
    BPFTable& table = mGlobals->mBPF;
    const size_t n = s.positions.size();
    const bool forward = n > 0 && s.positions.back() >= s.positions.front();
    s.pointDilation.resize(n);
    s.transposition.resize(n);
    s.envTransposition.resize(n);
    s.transpositionNC.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = s.positions[i] / mSampleRate;
        s.pointDilation[i] = table.valueAt(BPT_DILATION, t, forward);
        s.transposition[i] = ratio_of_cents(table.valueAt(BPT_TRANSPOSITION, t, forward));
        s.envTransposition[i] = ratio_of_cents(table.valueAt(BPT_ENV_TRANSPOSITION, t, forward));
        s.transpositionNC[i] = ratio_of_cents(table.valueAt(BPT_TRANSPOSITION_NC, t, forward));
    }
    if (mModulation) {
        mModulation->redrawIfDue();
        mModulation->applyOver(s.positions, mSampleRate, meanOverPoints(s.positions, s.pointDilation), s.transposition,
                               s.envTransposition);
    }
    const int mode = transposition_mode(*mGlobals);
    const bool compensate =
        mode == 0 || (mode == 1 && meanInverseRatio(s.positions, s.transposition) >= 1 - FLT_EPSILON);
    finishDescription(compensate);
}

// ---- Adaptive step

Module_Canal* Module_Canal::otherInputChannel() const {
    // The index swaps tracks 0 and 1, so it is valid for these two only. Callers must expect
    // nullptr when the other input has no channels.
    const std::vector<Module*>* list = mGlobals->mInput[1 - mTrack].mStepList;
    if (!list || list->empty()) return nullptr;
    return module_cast<Module_Canal>(list->front());
}

// Largest f0 between two times given in either order, taken from both ends and the table points
// between them. The result does not fall below mF0Min, which keeps the window length mPeriodFac /
// f0 bounded.
double Module_Canal::largestF0(double from, double to) {
    if (to < from) std::swap(from, to);
    MBPF& f0 = *mF0_bpf;
    double largest = std::max(f0.getValueById(mMasterChannel, from), f0.getValueById(mMasterChannel, to));
    const int row = f0.rowFor(mMasterChannel);
    const std::vector<double>& times = f0.rowTimes(row);
    const std::vector<double>& values = f0.rowValues(row);
    for (size_t k = std::lower_bound(times.begin(), times.end(), from) - times.begin(); k < times.size() && times[k] <= to;
         ++k)
        if (values[k] > largest) largest = values[k];
    // Nothing voiced inside: the nearest voiced points around the interval tell.
    if (!(largest > 0)) largest = f0.getMaxInRange(mMasterChannel, from, to);
    return largest >= mF0Min ? largest : mF0Min;
}

// Finds the nearest break point strictly after t, or strictly before it for a negative direction,
// over the four queues. With points at 1, 2 and 1.5, a forward search from 1 gives 1.5. The
// cursors stay between calls to keep the walks short. With ascending times, consume changes only
// where a walk starts, not its result.
double Module_Canal::nextBreakTime(double t, int direction, bool consume) {
    BPFTable& table = mGlobals->mBPF;
    double result = direction >= 0 ? kNoBreak : -kNoBreak;
    for (int q = 0; q < 4; ++q) {
        const BPF& queue = table.slots[kBreakTypes[q]];
        BPF::const_iterator& cursor = mBreakCursors[static_cast<size_t>(q)];
        const BPF::const_iterator begin = queue.begin(), end = queue.end();
        // The cursors point into the queues, so a queue that is rebuilt needs mBreakCursorsPlaced
        // unset before the next call.
        if (!mBreakCursorsPlaced) cursor = queue.empty() ? end : std::prev(end);
        if (queue.empty()) continue;
        if (direction >= 0) {
            // Consuming: a cursor left behind t starts again from the end.
            if (consume && cursor != end && cursor->time < t) cursor = end;
            while (cursor != begin && std::prev(cursor)->time > t) --cursor;
            while (cursor != end && cursor->time <= t) ++cursor;
            if (cursor != end) result = std::min(result, std::min(cursor->time, kNoBreak));
        } else {
            // The mirror: the last point before t.
            if (cursor == end) --cursor;
            if (consume && cursor->time > t) cursor = begin;
            while (std::next(cursor) != end && std::next(cursor)->time < t) ++cursor;
            while (cursor != begin && cursor->time >= t) --cursor;
            // The walk can stop at the first point without finding one before t, hence the test.
            if (cursor->time < t) result = std::max(result, std::max(cursor->time, -kNoBreak));
        }
    }
    mBreakCursorsPlaced = true;
    return result;
}

// Appends one boundary and returns how many there are. The step is window / (points * rate of
// overlap), but the dilation depends on where the step ends, so it is found by iteration. Window
// 1024, 4 points and a larger factor of 8 give 32 samples. It extends positions, transposition and
// pointDilation only; the caller must extend the other two lists.
int Module_Canal::addSegment(int window, int points, int direction, double limit, bool compensate, double modulation) {
    SegmentDescription& d = mSegments;
    BPFTable& table = mGlobals->mBPF;
    const Globals& g = *mGlobals;
    const double rate = mSampleRate;
    const double s = direction > 0 ? 1.0 : -1.0;
    const bool endSide = direction > 0;  // boundaries after the first close a span
    const double lastPosition = d.positions.back();
    const double last = lastPosition / rate;
    const double d0 = d.pointDilation.back();
    const double t0 = d.transposition.back() * modulation;
    const double synthesis = g.mMemOutFlags[1] ? g.mSynOversamp : g.mSynOversampStart;
    const double analysis = g.mMemOutFlags[0] ? g.mOversamp : g.mOversampStart;
    const double W = window;
    const double P = points;

    // A start at or past the limit gives an empty segment, never one that runs backwards.
    double remaining = std::max(0.0, s * (limit * rate - d.positions.front()));
    double step = std::min(W / (P * std::max(analysis, synthesis * (compensate ? t0 : 1.0) * d0)), remaining);
    double d1 = d0, t1 = d.transposition.back();
    for (int round = 0; round < kMaxStepRounds; ++round) {
        // Keeps the table reads within the limit. The remaining length counts from the first
        // boundary, so for later boundaries it does not guarantee this by itself.
        const double candidate = direction > 0 ? std::min(last + step / rate, limit) : std::max(last - step / rate, limit);
        d1 = table.valueAt(BPT_DILATION, candidate, endSide);
        t1 = ratio_of_cents(table.valueAt(BPT_TRANSPOSITION, candidate, endSide));
        double meanDilation = (d0 + d1) / 2;
        if (compensate) meanDilation *= (t1 * modulation + t0) / 2;
        const double s2 = W / (P * std::max(analysis, synthesis * meanDilation));
        // A third of the step over the oversampling, but at most one sample: a step of 96 at
        // oversampling 8 would allow 4 and gets 1.
        const double tolerance = std::min(s2 / (3 * g.mOversamp), 1.0);
        const double diff = s2 - step;
        if (diff > tolerance && remaining > step) {
            // The factor is 1 / 2.1, a mean that leans slightly towards the new estimate: step 100
            // and s2 121 give 111.
            step = std::min(0.47619047619047616 * (step + 1.1 * s2), remaining);
        } else if (-diff > tolerance) {
            // Lowering the ceiling below the rejected step stops the search from swinging back up
            // to it. Step 100 and s2 60 cap later steps at 90, and the next one is about 79.
            remaining = std::min(remaining, (3 * step + s2) / 4);
            step = std::max(0.0, std::min(remaining, 0.47619047619047616 * (step + 1.1 * s2)));
        } else {
            break;
        }
    }

    double position = lastPosition + s * step;
    const double bound = limit * rate;
    if (direction > 0 && position > bound) {
        position = bound;
        // Rounding can make limit * rate / rate land just above the limit. One relative epsilon
        // pulls it back, and the factor depends on the sign because shrinking a negative number
        // would raise it.
        if (position / rate > limit) position *= limit > 0 ? 1 - kEpsilon : 1 + kEpsilon;
    } else if (direction <= 0 && position < bound) {
        position = bound;
        if (position / rate < limit) position *= limit > 0 ? 1 + kEpsilon : 1 - kEpsilon;
    }
    d.positions.push_back(position);
    // Stored without the modulation, which the caller applies to all boundaries at once; storing
    // the modulated value would count it twice.
    d.transposition.push_back(t1);
    d.pointDilation.push_back(d1);
    return static_cast<int>(d.pointDilation.size());
}

// Plans the next hop from time t towards limit: picks a window size, lays up to mParOver segments
// with addSegment, and leaves the signed length in mStep. Positions 48000 to 48128 give 128, the
// same hop backwards gives -128.
void Module_Canal::adapt_segdisplacement(Module_Canal* other, double t, int direction, double limit) {
    SegmentDescription& d = mSegments;
    BPFTable& table = mGlobals->mBPF;
    const double rate = mSampleRate;
    const double O = mGlobals->mOversamp;
    const bool forward = direction > 0;

    // 1. The window size of the hop.
    double W;
    if (mAutoWin) {
        if (other)
            throw krv::InternalError("Module_Canal::adapt_segdisplacement", "needs fix for auto M", -1);
        // The hop, in seconds, that belongs to the largest window. It is the first guess for the
        // stretch in which f0 is searched.
        double D = mGlobals->mWinSizeMax[mTrack] / (O * rate);
        auto periodsOver = [&](double span) {
            return mPeriodFac / (forward ? largestF0(t, t + span) : largestF0(t - span, t));
        };
        double H = periodsOver(D);
        // A high f0 asks for a shorter window, hence a shorter stretch to search. With 4 periods,
        // f0 100 and D * O = 0.08, H is 0.04; 0.072 exceeds it, so D shrinks to 0.04 / O. If f0
        // stays at 100, 0.036 no longer exceeds H and the loop ends.
        for (int round = 0; round < kMaxWindowRounds && D * 0.9 * O > H; ++round) {
            D = H / O;
            H = periodsOver(D);
        }
        W = tableWindowSize(mTrack, H * rate);
    } else {
        W = std::rint(rate * table.readMinInWindow(static_cast<BPTypeE>(mWindowBpfType), t, O, forward));
        if (other) {
            const double theirs =
                std::rint(other->mSampleRate *
                          table.readMinInWindow(static_cast<BPTypeE>(other->mWindowBpfType), t, O, forward));
            W = std::min(W, static_cast<double>(tableWindowSize(other->mTrack, theirs)));
        }
    }
    int window = tableWindowSize(mTrack, W);
    if (mMaxCount > 0) window = std::min(window, mMaxCount);

    // 2. One boundary at t.
    const bool startSide = !forward;
    auto restart = [&] {
        d.positions.assign(1, t * rate);
        // The first boundary opens the span, so it is read with the opposite flag to the later
        // ones, which close it.
        d.pointDilation.assign(1, table.valueAt(BPT_DILATION, t, startSide));
        d.transposition.assign(1, ratio_of_cents(table.valueAt(BPT_TRANSPOSITION, t, startSide)));
        d.envTransposition.assign(1, ratio_of_cents(table.valueAt(BPT_ENV_TRANSPOSITION, t, startSide)));
        d.transpositionNC.assign(1, ratio_of_cents(table.valueAt(BPT_TRANSPOSITION_NC, t, startSide)));
    };
    restart();

    // 3. Room for the modulation's largest upward swing.
    double modulation = 1.0;
    if (mModulation) {
        mModulation->redrawIfDue();
        modulation = mModulation->maxRatio();
    }

    // 4. and 5. The boundaries.
    const double inside = limit * (1 - kEpsilon);
    const int mode = transposition_mode(*mGlobals);
    bool compensate = mode == 0;
    auto build = [&] {
        for (int k = 1; k <= mParOver; ++k) {
            const double last = d.positions.back() / rate;
            const bool before = forward ? last <= inside : last >= inside;
            // Once the limit is reached no more segments are added, except that the last round
            // adds an empty one if none exists. A start at the limit therefore still yields two
            // boundaries.
            if (!before && !(d.positions.size() == 1 && k == mParOver)) continue;
            addSegment(window, mParOver, direction, limit, compensate, modulation);
            const double time = d.positions.back() / rate;
            // addSegment leaves these two lists alone; without the pushes they would be shorter
            // than positions, which finishDescription indexes in step.
            d.envTransposition.push_back(ratio_of_cents(table.valueAt(BPT_ENV_TRANSPOSITION, time, forward)));
            d.transpositionNC.push_back(ratio_of_cents(table.valueAt(BPT_TRANSPOSITION_NC, time, forward)));
        }
    };
    build();

    // 6. A downward transposition in mode 1 asks for the compensated form after all.
    if (mode == 1 && !compensate && meanInverseRatio(d.positions, d.transposition) > 1 - FLT_EPSILON) {
        // Only the first boundary survives, as its values do not depend on compensation. The
        // others must be laid anew, because compensation changes the step lengths in addSegment.
        for (std::vector<double>* v : {&d.positions, &d.pointDilation, &d.transposition, &d.envTransposition,
                                       &d.transpositionNC})
            v->resize(1);
        compensate = true;
        build();
    }

    // 7. and 8.
    if (mModulation)
        mModulation->applyOver(d.positions, rate, meanOverPoints(d.positions, d.pointDilation), d.transposition,
                               d.envTransposition);
    finishDescription(compensate);
    mStep = d.positions.back() - d.positions.front();
}
