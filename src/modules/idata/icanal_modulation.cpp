/*
 * Turns two sine oscillators, one for pitch and one for the envelope, into factors that are
 * multiplied into an input's transposition and envelope ratios. Each part keeps its phase, its
 * last factor and the time to its next draw between calls, so a span begins with the factor the
 * previous one ended on. redrawIfDue belongs between spans; apply handles a span with two ends,
 * applyOver one with a list of boundaries. Both advance the same state, so a given span must go
 * through one of them alone.
 */
#include "modules/idata/icanal_modulation.h"

#include <algorithm>
#include <cmath>

#include "runtime/langmessages.h"
#include "runtime/settings/processparams.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Into [-pi, pi].
double wrap(double x) { return x - std::rint(x / kTwoPi) * kTwoPi; }

// 1200 cents are an octave: 100 gives about 1.0595, -1200 gives 0.5.
double ratio_of_cents(double cents) { return std::pow(2.0, cents / 1200.0); }

}  // namespace

// Element 0 is the lowest frequency, and at least one part needs it above zero. The negated tests
// count NaN as off.
std::unique_ptr<InputModulation> InputModulation::create(const ProcessingParams& settings) {
    if (!(settings.mTrMdlP[0] > 0) && !(settings.mTrMdlE[0] > 0)) return nullptr;
    return std::make_unique<InputModulation>(settings.mTrMdlP, settings.mTrMdlE);
}

InputModulation::InputModulation(const double pitch[5], const double envelope[5])
    : mPitch(makePart(pitch)), mEnvelope(makePart(envelope)) {}

// The values {4, 6, 20, 50, 0.5} mean 4 to 6 Hz and 20 to 50 cents, redrawn every 0.5 s. An upper
// limit not above the lower one makes that value fixed. A random part starts with remaining 0, so
// the first redrawIfDue draws; a fixed part keeps 1, as nothing is subtracted without an interval.
InputModulation::Part InputModulation::makePart(const double values[5]) {
    Part part;
    part.freqMin = values[0];
    part.freqRange = values[1] - values[0];
    part.depthMin = values[2];
    part.depthRange = values[3] - values[2];
    part.interval = part.freqRange > 0 || part.depthRange > 0 ? values[4] : 0.0;
    part.angularFreq = part.freqMin > 0 ? kTwoPi * part.freqMin : 0.0;
    part.depth = part.depthMin;
    part.remaining = part.interval > 0 ? 0.0 : 1.0;
    return part;
}

// A linear congruential step modulo 2^48; the 64-bit product may wrap, since the mask keeps just
// the low 48 bits. The top 31 bits are scaled by 2^-31, so the result stays below 1. The first
// value is about 0.0416.
double InputModulation::draw() {
    constexpr uint64_t kMask = (uint64_t{1} << 48) - 1;
    mState = (0x5DEECE66Dull * mState + 11) & kMask;
    return static_cast<double>(mState >> 17) * mScale;
}

// The overshoot is carried over, so redraws stay on the grid of intervals: with interval 0.5 and
// remaining -1.2, two whole intervals give -0.2 and one more gives 0.3. Intervals missed in this
// way share a single draw.
void InputModulation::redraw(Part& part) {
    if (part.freqRange > 0) part.angularFreq = kTwoPi * (draw() * part.freqRange + part.freqMin);
    if (part.depthRange > 0) part.depth = draw() * part.depthRange + part.depthMin;
    // Written so that a NaN interval cannot hold the loop either.
    if (!(part.interval > 0)) {
        part.remaining = 1.0;
        return;
    }
    // A long span may have used up many intervals at once.
    if (part.remaining < 0) part.remaining += std::floor(-part.remaining / part.interval) * part.interval;
    while (part.remaining <= 0) part.remaining += part.interval;
}

// Both parts draw from one generator, pitch first and, within a part, frequency before depth.
// Another order would change the random values.
void InputModulation::redrawIfDue() {
    if (mPitch.remaining <= 0) redraw(mPitch);
    if (mEnvelope.remaining <= 0) redraw(mEnvelope);
}

// The start ratios get the factors left by the previous span, the end ratios the new ones. An
// empty span leaves the factors alone, so both ends get the same.
void InputModulation::apply(double t0, double t1, double c, double& tr0, double& tr1, double& env0, double& env1) {
    tr0 *= mPitch.factor;
    env0 *= mEnvelope.factor;
    const double span = std::fabs(t1 - t0) * c;  // output time of the span
    if (span > 0) {
        double g = 0;
        if (mPitch.angularFreq != 0) {
            // Wrapping keeps the phase small, so the sine does not lose precision in long runs.
            mPitch.phase = wrap(mPitch.phase + mPitch.angularFreq * span);
            if (mPitch.interval > 0) mPitch.remaining -= span;
            g = std::sin(mPitch.phase) * mPitch.depth;
        }
        mPitch.factor = ratio_of_cents(g);
        double o = 0;
        if (mEnvelope.angularFreq != 0) {
            mEnvelope.phase = wrap(mEnvelope.phase + mEnvelope.angularFreq * span);
            if (mEnvelope.interval > 0) mEnvelope.remaining -= span;
            o = std::sin(mEnvelope.phase) * mEnvelope.depth;
        }
        // The envelope factor builds on the pitch's cents, so g must be ready first: with g = 100
        // and o = 0 the envelope moves by the same 1.0595 as the pitch.
        mEnvelope.factor = ratio_of_cents(g - o);
    }
    tr1 *= mPitch.factor;
    env1 *= mEnvelope.factor;
}

void InputModulation::applyOver(const std::vector<double>& positions, double rate, double c,
                                std::vector<double>& transposition, std::vector<double>& envelope) {
    const size_t n = std::min({positions.size(), transposition.size(), envelope.size()});
    if (n == 0) return;
    transposition[0] *= mPitch.factor;
    envelope[0] *= mEnvelope.factor;
    double phi = mPitch.phase;
    double psi = mEnvelope.phase;
    double f = 0;
    double d = 0;
    for (size_t i = 1; i < n; ++i) {
        // Positions 0, 100, 100 with ratios a, b, c end as a, a, b. The moved ratios already
        // contain their factors, so nothing is multiplied again.
        if (positions[i] == positions[i - 1]) {
            // A boundary on the one before it takes that one's ratios, which move down a place.
            if (i >= 2) {
                transposition[i] = transposition[i - 1];
                transposition[i - 1] = transposition[i - 2];
                envelope[i] = envelope[i - 1];
                envelope[i - 1] = envelope[i - 2];
            } else {
                transposition[1] = transposition[0];
                envelope[1] = envelope[0];
            }
            continue;
        }
        f = (c / rate) * std::fabs(positions[i] - positions[0]);  // output time from the hop's start
        if (mPitch.angularFreq != 0) {
            phi = mPitch.phase + mPitch.angularFreq * f;
            const double m = std::sin(phi);
            mPitch.factor = ratio_of_cents(m * mPitch.depth);
            transposition[i] *= mPitch.factor;
            d = m * mPitch.depth;
        }
        if (mEnvelope.angularFreq != 0) psi = mEnvelope.phase + mEnvelope.angularFreq * f;
        mEnvelope.factor = ratio_of_cents(d - std::sin(psi) * mEnvelope.depth);
        envelope[i] *= mEnvelope.factor;
    }
    // The stored phases stay at the hop's start during the loop, since each boundary is computed
    // from there. They advance once, here, with f holding the time to the last distinct boundary.
    if (mPitch.angularFreq != 0) {
        mPitch.phase = wrap(phi);
        if (mPitch.interval > 0) mPitch.remaining -= f;
    }
    if (mEnvelope.angularFreq != 0) {
        mEnvelope.phase = wrap(psi);
        if (mEnvelope.interval > 0) mEnvelope.remaining -= f;
    }
}

// After a redraw to a smaller depth the current factor can exceed the new depth's ratio, and it
// still applies to the start of the next span.
double InputModulation::maxRatio() const { return std::max(ratio_of_cents(mPitch.depth), mPitch.factor); }

// The generator is not rewound: a random part draws new values at the next redrawIfDue and does
// not repeat its first ones.
void InputModulation::restart() {
    for (Part* part : {&mPitch, &mEnvelope}) {
        part->phase = 0;
        part->factor = 1;
        part->remaining = part->interval > 0 ? 0.0 : 1.0;
    }
}

void InputModulation::printPart(const Part& part, const char* freqFixed, const char* freqRandom,
                                const char* ampFixed, const char* ampRandom) const {
    if (part.angularFreq == 0) return;
    if (part.freqRange > 0)
        print_param_line(lang_getmessage(freqRandom), part.freqMin, part.freqMin + part.freqRange, part.interval);
    else
        print_param_line(lang_getmessage(freqFixed), part.freqMin);
    if (part.depthRange > 0)
        print_param_line(lang_getmessage(ampRandom), part.depthMin, part.depthMin + part.depthRange, part.interval);
    else
        print_param_line(lang_getmessage(ampFixed), part.depthMin);
}

void InputModulation::printParams() const {
    printPart(mPitch, "ica-modulate:fixed-pitch-freq", "ica-modulate:random-pitch-freq", "ica-modulate:fixed-pitch-amp",
              "ica-modulate:random-pitch-amp");
    printPart(mEnvelope, "ica-modulate:fixed-env-freq", "ica-modulate:random-env-freq", "ica-modulate:fixed-env-amp",
              "ica-modulate:random-env-amp");
}
