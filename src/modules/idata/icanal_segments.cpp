// Segment timing of the input channels: the description of each hop (boundary positions with the
// time-varying parameters at them) and the averages that summarise it.
#include <atomic>
#include <cfloat>
#include <cmath>

#include "driver/brkpoint.h"
#include "driver/globals.h"
#include "driver/langmessages.h"
#include "modules/idata/icanal.h"

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52

// Transpositions so extreme that the mean loses its precision are reported once per process.
void warn_extreme_transposition() {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) print_warning("extreme transposition settings deteced, output may be noisy\n");
}

double finite_or_largest(double x) { return std::isfinite(x) ? x : DBL_MAX; }

double ratio_of_cents(double cents) { return std::pow(2.0, cents / 1200.0); }

// Input 1's transposition mode decides whether the dilation makes up for the transposition.
int transposition_mode(const Globals& settings) { return settings.mAnalysis[0].mTransMode; }

}  // namespace

double Module_Canal::meanInverseRatio(const std::vector<double>& positions, const std::vector<double>& values) {
    const size_t n = std::min(positions.size(), values.size());
    if (n == 0) return 1.0;
    bool allEqual = true;
    for (size_t i = 1; i < n; ++i) allEqual = allEqual && values[i] == values[0];
    if (allEqual) return finite_or_largest(1.0 / values[0]);
    const double span = positions[n - 1] - positions[0];
    if (std::fabs(span) <= kEpsilon) return 1.0;
    double sum = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) {
        double inverse = 2.0 / (values[i] + values[i + 1]);
        // Written so that a NaN is caught too; the floor keeps 1 / mean finite.
        if (!(inverse >= DBL_MIN)) {
            warn_extreme_transposition();
            inverse = DBL_MIN;
        }
        inverse = finite_or_largest(inverse);
        sum += inverse * ((positions[i + 1] - positions[i]) / span);
    }
    return finite_or_largest(sum);
}

double Module_Canal::meanOverSegments(const std::vector<double>& positions, const std::vector<double>& values) {
    if (values.empty()) return 0.0;
    const size_t segments = std::min(values.size(), positions.empty() ? 0 : positions.size() - 1);
    const double span = positions.empty() ? 0.0 : positions.back() - positions.front();
    if (segments == 0 || span < kEpsilon) {
        double sum = 0.0;
        for (double v : values) sum += v;
        return sum / static_cast<double>(values.size());
    }
    double sum = 0.0;
    for (size_t i = 0; i < segments; ++i) sum += values[i] * (positions[i + 1] - positions[i]) / span;
    return sum;
}

void Module_Canal::finishDescription(bool compensate) {
    SegmentDescription& s = mSegments;
    const size_t n = s.positions.size();
    s.segmentDilation.resize(n > 0 ? n - 1 : 0);
    for (size_t i = 0; i + 1 < n; ++i) {
        double dilation = (s.pointDilation[i] + s.pointDilation[i + 1]) / 2;
        if (compensate) dilation /= 2 / (s.transposition[i] + s.transposition[i + 1]);
        s.segmentDilation[i] = dilation;
    }
    for (size_t i = 0; i < n; ++i) s.transposition[i] *= s.transpositionNC[i];
    mTimeFactor = meanInverseRatio(s.positions, s.transpositionNC) * meanOverSegments(s.positions, s.segmentDilation);
}

void Module_Canal::twoPointCompensation() {
    SegmentDescription& s = mSegments;
    const double c = 2 / (s.transposition.front() + s.transposition.back());
    const int mode = transposition_mode(*mGlobals);
    const bool compensate = mode == 0 || (mode == 1 && c > 1 - FLT_EPSILON);
    if (compensate)
        for (double& d : s.segmentDilation) d /= c;
}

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
    // The modulation of the first hop (from the begin time to u, uncentred windows) goes here.
    twoPointCompensation();
    for (size_t i = 0; i < 2; ++i) s.transposition[i] *= s.transpositionNC[i];
    const double begin = mBegin.seconds * mSampleRate;
    s.positions = {begin, mCentreFirst ? begin : mHopStart};
    // Parameter change locking finds its first break point here.
}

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
    // The input modulation is applied over the description here.
    const int mode = transposition_mode(*mGlobals);
    const bool compensate =
        mode == 0 || (mode == 1 && meanInverseRatio(s.positions, s.transposition) >= 1 - FLT_EPSILON);
    finishDescription(compensate);
}
