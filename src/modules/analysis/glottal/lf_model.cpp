/*
 * Solves the LF model of the glottal flow derivative and evaluates its spectrum, with time
 * measured in fundamental periods. A shape (am, te, ta), given directly or derived from Rd, goes
 * through root searches that yield the growth rate alpha and the return constant epar; the latest
 * solved shape is cached. The spectrum is then computed in closed form at the frequencies held in
 * mOmega, so one of the two frequency setters must run first, and alpha and epar must belong to
 * the same shape.
 */
#include "modules/analysis/glottal/lf_model.h"

#include <cmath>
#include <string>

#include "runtime/krverror.h"
#include "runtime/langmessages.h"

namespace krv {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRootTolerance = 2.220446049250313e-16;  // 2^-52
constexpr int kRootIterations = 1000;

constexpr float kTeMin = 1.1920929e-7f;             // 2^-23
constexpr float kTeMax = 0.99999976f;               // 1 - 2^-22
// With am between 0.5 and 1, the sine argument at te, pi / am, lies between pi and 2 pi. The sine
// is therefore negative there, which the divisions by it and the logarithm in the spectrum depend
// on.
constexpr float kAmMin = 0.5000002384185791f;       // 0.5 + 2^-22
constexpr float kAmMax = 0.9999997615814209f;       // 1 - 2^-22
constexpr float kReturnPhaseMin = 1.1920929e-7f;    // shorter return phases count as abrupt closure

constexpr const char* kConvergenceContext = "getGlottPars()\n";
constexpr const char* kReportRequest = "please report this with your command line";

[[noreturn]] void convergenceError(const char* what) {
    throw InternalError(kConvergenceContext, std::string(what) + kReportRequest, -1);
}

// (a + ib) / (c + id) without the library's scaling for infinities: the denominators here are
// of moderate size.
inline std::complex<float> divide(std::complex<float> z, std::complex<float> w) {
    const float den = w.real() * w.real() + w.imag() * w.imag();
    return {(z.real() * w.real() + z.imag() * w.imag()) / den, (z.imag() * w.real() - z.real() * w.imag()) / den};
}

inline std::complex<float> unitPhasor(float phase) { return {std::cos(phase), std::sin(phase)}; }

}  // namespace

// Returns alpha and writes epar, which is epsilon times ta rather than epsilon itself. Epsilon is
// solved first because the flow balance that fixes alpha includes the return phase. A shape out of
// range throws ParameterError and a failed search InternalError.
float LFGlottModel::getGlottPars(float am, float te, float ta, float& epar) {
    // Only a successful computation fills the cache, so a refused set stays refused on repetition.
    if (am == mLastAm && te == mLastTe && ta == mLastTa && mLastTe >= kTeMin) {
        epar = mCachedEpar;
        return mCachedAlpha;
    }
    const float openEnd = 1.0f - te;
    // The negated form also refuses NaN. A ta of zero or below passes and is solved as an abrupt
    // closure.
    if (!(te >= kTeMin && te < kTeMax && ta < openEnd && am > kAmMin && am < kAmMax)) {
        std::string text;
        format_string(text, "te 0 < %f < 1, ta %f < %f asym requirement 1 > %f > 0.5 not fullfilled \n", te, ta,
                      openEnd, am);
        throw ParameterError("LFGlottModel::getGlottPars out of bounds\n", text, -1);
    }
    ++mSolverCalls;

    const double dte = te, dam = am, dta = ta;
    const double wg = kPi / (dam * dte);
    // The sine crosses zero at am * te, the flow maximum: te 0.6 and am 0.75 put it at 0.45 of the
    // period.
    const double S = std::sin(wg * dte);
    const double C = wg * std::cos(wg * dte);

    double alpha, e;
    lfroots::Bracket bracket{0.0, 0.0};
    if (ta > 0.0f) {
        // Return phase: epsilon * ta = 1 - exp(-epsilon (1 - te)), solved for x = epsilon * ta.
        const double taSafe = std::fmax(dta, kRootTolerance);
        const double decay = (1.0 - dte) / taSafe;
        auto returnEquation = [decay](double x) { return std::exp(-x * decay) + x - 1.0; };
        // x = 0 solves the equation too, so the search must start above it, where the function is
        // negative. For a decay of 1.2 the value at 0.5 is about 0.049, and one halving to 0.25
        // gives about -0.009. At the upper end, 1.1, the function is positive.
        double lower = 0.5;
        while (returnEquation(lower) > 0.0) lower *= 0.5;  // ends at 0 at the latest, where it is 0
        e = lfroots::brentRoot(returnEquation, lower, 1.1, kRootTolerance, kRootIterations);
        if (!(e <= 2.0)) convergenceError("epar convergence problem.\n Report with parameter settings to ");

        // Zero net flow: the open-phase integral balances the return-phase integral K (per unit Ee).
        const double l = std::exp(-e * (1.0 - dte) / dta);
        // At the root 1 - l equals e, so the divisor is -e * e and K is negative, like the return
        // phase it integrates.
        const double K = (dta - l * (dta + e - dte * e)) / (e * (l - 1.0));
        auto flow = [&](double a) {
            // The factor exp(a te) is divided out of the open-phase integral, so a large positive
            // trial a does not overflow.
            return K - (a * S - C + wg * std::exp(-a * dte)) / (S * (a * a + wg * wg));
        };
        // Without a bracket alpha becomes infinite, so the check against a finite upper end throws
        // before anything is cached.
        alpha = lfroots::bracketRoot(flow, bracket)
                    ? lfroots::brentRoot(flow, bracket.lo, bracket.hi, kRootTolerance, kRootIterations)
                    : std::numeric_limits<double>::infinity();
        if (!(alpha <= bracket.hi))
            convergenceError("aneql estimate did not converge.\n Report with parameter settings to ");
    } else {
        // Abrupt closure: the open phase alone has zero net flow.
        e = 1.0;
        // Only the numerator of the open-phase integral matters for its zero, here with the sign
        // reversed. The spectrum skips the return phase for such a ta and does not read epar.
        auto flow = [&](double a) { return std::exp(a * dte) * (C - a * S) - wg; };
        alpha = lfroots::bracketRoot(flow, bracket)
                    ? lfroots::brentRoot(flow, bracket.lo, bracket.hi, kRootTolerance, kRootIterations)
                    : std::numeric_limits<double>::infinity();
        if (!(alpha <= bracket.hi))
            convergenceError("aneq estimate did not converge.\n Report with parameter settings to ");
    }

    mLastAm = am;
    mLastTe = te;
    mLastTa = ta;
    mCachedAlpha = static_cast<float>(alpha);
    mCachedEpar = static_cast<float>(e);
    epar = mCachedEpar;
    return mCachedAlpha;
}

// Maps the single shape value Rd to am, te and ta, then solves them, so the range check and
// exceptions of getGlottPars apply. Rd = 1 gives about te 0.650, am 0.745 and ta 0.038.
float LFGlottModel::getGlottParsFromRd(double rd, float& am, float& te, float& ta, float& epar) {
    double rap = (4.8 * rd - 1.0) / 100.0;
    // Rd below about 0.208 would make the return phase negative; it becomes 0, an abrupt closure.
    if (!(rap > 0.0)) rap = 0.0;
    double rkp = (22.4 + 11.8 * rd) / 100.0;
    double rgp, oqUpper = 0.0;
    if (rd < 1.8476) {
        rgp = 1.0 / (4.0 * (0.11 * rd / (0.5 + 1.2 * rkp) - rap) / rkp);
    } else {
        // Extension of the regression for lax voices.
        oqUpper = 1.0 - 1.0 / (2.17 * rd);
        // The added constant makes the two formulas meet: both give about 0.932 at Rd 1.8476.
        rgp = 5.96 / (7.96 - 2.0 * oqUpper) + 0.009355246;
    }
    if (rd > 2.7) {
        rap = 32.3 / rd / 100.0;
        // oqUpper is already set here, since 2.7 lies above the first switch. The step at 2.7 is
        // small: rkp goes from about 0.543 to 0.542.
        rkp = 2.0 * rgp * oqUpper - 1.0 - 0.042752646;
    }
    const double tp = 1.0 / (2.0 * rgp);
    te = static_cast<float>(tp * (1.0 + rkp));
    ta = static_cast<float>(rap);
    am = static_cast<float>(tp / double(te));
    return getGlottPars(am, te, ta, epar);
}

// Takes frequencies in multiples of F0 and stores radians per period. The values are converted at
// once, so the caller may reuse f, as glottalPulseSpectrum does.
void LFGlottModel::setFrequencies(const norvix::Vector<float>& f) {
    const int n = f.size();
    mOmega.resize(n);
    for (int k = 0; k < n; ++k) mOmega[k] = float(2.0 * kPi) * f[k];
}

void LFGlottModel::setHarmonicFrequencies(int n) {
    const int count = n < 0 ? 0 : n + 1;
    mOmega.resize(count);
    for (int k = 0; k < count; ++k) mOmega[k] = float(2.0 * kPi) * float(k);
}

void LFGlottModel::getGlottSpectrum(float te, float am, float ta, float ee, float alpha, float epar,
                                    ComplexVector& out) const {
    const int n = mOmega.size();
    out.resize(n);
    if (n == 0) return;
    const float* omega = mOmega.data();
    std::complex<float>* G = out.data();

    // Open phase E0 e^(alpha t) sin(wg t) for 0 <= t <= te.
    const float wg = float(kPi) / (am * te);
    // Scales the open phase so that it reaches -ee at te.
    const float e0 = -ee / (std::exp(alpha * te) * std::sin(wg * te));
    const float b = 0.5f * e0;
    // Equals b * exp(alpha te); the logarithm needs b above 0, hence a positive ee.
    const float c = std::exp(std::log(b) + alpha * te);
    for (int k = 0; k < n; ++k) {
        const float w = omega[k];
        // The sine is split into two complex exponentials, each integrated from 0 to te; their
        // difference is the open phase's transform.
        const std::complex<float> z1 = divide(c * unitPhasor((wg - w) * te) - b, {w - wg, alpha});
        const std::complex<float> z2 = divide(c * unitPhasor(-(wg + w) * te) - b, {w + wg, alpha});
        G[k] = z1 - z2;
    }

    // Return phase -(Ee / epar) (e^(-eps (t - te)) - e^(-eps (1 - te))) for te < t <= 1.
    if (ta > kReturnPhaseMin) {
        const float l = std::exp(-(1.0f - te) * epar / ta);
        for (int k = 0; k < n; ++k) {
            const float w = omega[k];
            const std::complex<float> e1 = unitPhasor(-w * te);
            // The general form divides by w, so entry 0 uses its limit for w going to 0. The later
            // entries must not be zero.
            if (k == 0) {
                G[k] += -ee * (ta * e1 - (1.0f - te) * l) / epar;
                continue;
            }
            const std::complex<float> e2 = unitPhasor(-w);
            const std::complex<float> numerator = ta * e1 + std::complex<float>(0.0f, l) * (e1 - e2) / w;
            G[k] += -ee * divide(numerator, {epar, ta * w});
        }
    }
    // The flow derivative has no mean.
    if (omega[0] == 0.0f) G[0] = 0.0f;
}

}  // namespace krv
