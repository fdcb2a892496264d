/*
 * Checks the LF glottal flow model from its Rd regression through its parameter solver to its
 * spectrum. fromRd collects the parameters the model derives, and flowDerivative evaluates the
 * same pulse independently in the time domain, so that zero net flow and the spectrum can be
 * checked by numerical integration. teByBranch repeats the regression with the branch forced, to
 * tell which one the model took. Further tests cover the parameter cache, the exact texts of
 * refused or unsolvable sets, and the root finder beneath the solver. Frequencies must be set on a
 * model before its spectrum is asked for.
 */
#include "modules/analysis/glottal/lf_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>

#include "runtime/krverror.h"

namespace {

using krv::LFGlottModel;

// Times are fractions of the period. The order here follows getGlottParsFromRd; getGlottSpectrum
// takes te before am, and a swap would compile because all are floats.
struct LFParams {
    float am, te, ta, epar, alpha;
};

LFParams fromRd(LFGlottModel& model, double rd) {
    LFParams p{};
    p.alpha = model.getGlottParsFromRd(rd, p.am, p.te, p.ta, p.epar);
    return p;
}

// The model's flow derivative at t (one period, Ee = 1), in double.
double flowDerivative(const LFParams& p, double t) {
    // The sine passes zero at am * te, where the flow is greatest; for Rd = 1 that is about 0.745
    // * 0.65 = 0.48. From there to te the derivative is negative.
    const double wg = M_PI / (double(p.am) * p.te);
    if (t <= p.te) {
        // Scales the open phase to exactly -1 at te. With am between 0.5 and 1, the sine's
        // argument pi / am lies between pi and 2 pi, so the sine is negative and e0 is positive.
        const double e0 = -1.0 / (std::exp(double(p.alpha) * p.te) * std::sin(wg * p.te));
        return e0 * std::exp(double(p.alpha) * t) * std::sin(wg * t);
    }
    // Without a return phase the flow derivative is zero after te. Leaving here also avoids the
    // division by ta below.
    if (p.ta <= 0.0f) return 0.0;
    const double eps = double(p.epar) / p.ta;
    // The second exponential brings the derivative to 0 at the end of the period. It starts at -1,
    // joining the open phase, only if epar satisfies epar = 1 - exp(-eps (1 - te)).
    return -(1.0 / p.epar) * (std::exp(-eps * (t - p.te)) - std::exp(-eps * (1.0 - p.te)));
}

// te of Fant's regression with the branch chosen by the caller, for checking which branch the
// model takes at the boundaries.
double teByBranch(double rd, bool secondRgp, bool extension) {
    // The clamp takes effect below Rd = 1 / 4.8, about 0.208, where the regression would give a
    // negative return phase.
    double rap = std::max((4.8 * rd - 1.0) / 100.0, 0.0);
    double rkp = (22.4 + 11.8 * rd) / 100.0;
    const double oq = 1.0 - 1.0 / (2.17 * rd);
    const double rgp = secondRgp ? 5.96 / (7.96 - 2.0 * oq) + 0.009355246
                                 : 1.0 / (4.0 * (0.11 * rd / (0.5 + 1.2 * rkp) - rap) / rkp);
    if (extension) {
        rap = 32.3 / rd / 100.0;
        rkp = 2.0 * rgp * oq - 1.0 - 0.042752646;
    }
    // For Rd = 1 on the first branches, rkp is 0.342 and rgp about 1.032, which gives te = 1.342 /
    // 2.065 = 0.650.
    return 1.0 / (2.0 * rgp) * (1.0 + rkp);
}

template <class F>
std::string messageOf(F body) {
    try {
        body();
    } catch (const krv::KRVError& e) {
        return e.what();
    }
    return "";
}

TEST(LFGlottModel, RdToTimeParameters) {
    const struct {
        double rd;
        double te, am, ta, tolerance;
    } cases[] = {
        {1.0, 0.650, 0.745, 0.038, 0.0005},  // the processor's default glottal parameters
        {0.3, 0.35, 0.79, 0.0044, 0.01},
        {5.5, 0.89, 0.57, 0.0587, 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rd);
        LFGlottModel model;
        const LFParams p = fromRd(model, c.rd);
        EXPECT_NEAR(p.te, c.te, c.tolerance);
        EXPECT_NEAR(p.am, c.am, c.tolerance);
        EXPECT_NEAR(p.ta, c.ta, c.tolerance);
    }
    LFGlottModel model;
    const LFParams modal = fromRd(model, 1.0);
    EXPECT_NEAR(modal.epar, 1.0, 0.02);
    EXPECT_NEAR(modal.alpha, 2.8, 0.1);
}

TEST(LFGlottModel, AbruptClosureForSmallRd) {
    // The middle value is the Rd at which the return phase just reaches zero; the others lie below
    // it, where it is clamped.
    for (double rd : {0.2, 1.0 / 4.8, 0.1}) {
        SCOPED_TRACE(rd);
        LFGlottModel model;
        const LFParams p = fromRd(model, rd);
        EXPECT_EQ(p.ta, 0.0f);
        EXPECT_EQ(p.epar, 1.0f);
        EXPECT_TRUE(std::isfinite(p.alpha));
    }
}

TEST(LFGlottModel, RegressionBranchesAtTheirBoundaries) {
    const struct {
        double rd;
        bool secondRgp, extension;
    } cases[] = {
        {1.8475, false, false},
        {1.8476, true, false},  // the second Rgp formula starts here
        {2.7, true, false},     // still the first Rap and Rkp
        {2.71, true, true},     // the extension for lax voices
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rd);
        LFGlottModel model;
        const LFParams p = fromRd(model, c.rd);
        const double expected = teByBranch(c.rd, c.secondRgp, c.extension);
        // te is stored as a float (half an ulp is 3e-8 here). The regression is continuous, so near
        // 1.8476 the other Rgp formula differs by a few tenths of a micro-unit only.
        EXPECT_NEAR(p.te, expected, 6e-8);
        // Picks the nearest wrong answer: the other Rgp formula up to 2.7, and the set without the
        // extension above it.
        const double other = c.rd <= 2.7 ? teByBranch(c.rd, !c.secondRgp, c.extension)
                                         : teByBranch(c.rd, c.secondRgp, !c.extension);
        // This gap is more than twice the tolerance above, so passing both checks identifies the
        // branch taken.
        EXPECT_GT(std::fabs(p.te - other), 1.5e-7);
    }
}

TEST(LFGlottModel, ZeroNetFlowAndReturnPhaseEquation) {
    for (double rd : {0.2, 0.5, 1.0, 2.0, 4.0}) {
        SCOPED_TRACE(rd);
        LFGlottModel model;
        const LFParams p = fromRd(model, rd);
        constexpr int kPoints = 100000;
        double integral = 0.0;
        // Midpoint rule over one period. The derivative must integrate to zero, since the flow has
        // to end the period at the level it began.
        for (int n = 0; n < kPoints; ++n) integral += flowDerivative(p, (n + 0.5) / kPoints);
        EXPECT_LT(std::fabs(integral / kPoints), 1e-4);
        if (p.ta > 0.0f) {
            const double eps = double(p.epar) / p.ta;
            // epar appears on both sides of its equation, so putting it back in tests the solver's
            // result. For Rd = 1 the exponent is near -9.2, which leaves epar about 0.0001 below
            // 1.
            EXPECT_NEAR(p.epar, 1.0 - std::exp(-eps * (1.0 - p.te)), 1e-6);
        }
    }
}

TEST(LFGlottModel, SpectrumMatchesTheTransformOfASampledPeriod) {
    constexpr int kHarmonics = 20;
    constexpr int kPoints = 100000;
    for (double rd : {0.2, 0.5, 1.0, 2.0, 4.0}) {
        SCOPED_TRACE(rd);
        LFGlottModel model;
        const LFParams p = fromRd(model, rd);
        // Sets the points 0 to kHarmonics, which is why the spectrum has one more element than
        // there are harmonics.
        model.setHarmonicFrequencies(kHarmonics);
        krv::ComplexVector spectrum;
        model.getGlottSpectrum(p.te, p.am, p.ta, 1.0f, p.alpha, p.epar, spectrum);
        ASSERT_EQ(spectrum.size(), kHarmonics + 1);
        EXPECT_EQ(spectrum[0], std::complex<float>(0.0f, 0.0f));  // omega_0 is exactly 0

        std::vector<double> samples(kPoints);
        for (int n = 0; n < kPoints; ++n) samples[n] = flowDerivative(p, (n + 0.5) / kPoints);
        for (int h = 1; h <= kHarmonics; ++h) {
            std::complex<double> sum = 0.0;
            // One fixed rotation per sample replaces a sine and cosine for each of the 100000
            // points. The phasor starts half a step in because the samples are taken at midpoints.
            const std::complex<double> rotation = std::polar(1.0, -2.0 * M_PI * h / kPoints);
            std::complex<double> phasor = std::polar(1.0, -M_PI * h / kPoints);
            for (int n = 0; n < kPoints; ++n, phasor *= rotation) sum += samples[n] * phasor;
            // The period has length 1, so the mean of the products is the Fourier integral that
            // the model's closed form is compared with.
            sum /= double(kPoints);
            const std::complex<double> model_h(spectrum[h].real(), spectrum[h].imag());
            EXPECT_LT(std::abs(model_h - sum) / std::abs(sum), 1e-3) << "harmonic " << h;
        }
    }
}

TEST(LFGlottModel, SpectrumAtGivenFrequencies) {
    LFGlottModel model;
    const LFParams p = fromRd(model, 1.0);
    krv::ComplexVector harmonic, given;
    model.setHarmonicFrequencies(3);
    model.getGlottSpectrum(p.te, p.am, p.ta, 2.0f, p.alpha, p.epar, harmonic);
    // These are multiples of the fundamental and need not be whole: elements 1 and 2 are harmonics
    // 1 and 3, which are compared below with the first spectrum at twice the Ee.
    model.setFrequencies(norvix::Vector<float>{0.5f, 1.0f, 3.0f});
    model.getGlottSpectrum(p.te, p.am, p.ta, 1.0f, p.alpha, p.epar, given);
    ASSERT_EQ(given.size(), 3);
    // A first frequency other than 0 is kept; Ee scales the whole spectrum.
    EXPECT_NE(given[0], std::complex<float>(0.0f, 0.0f));
    EXPECT_NEAR(std::abs(harmonic[1] - 2.0f * given[1]), 0.0, 1e-5 * std::abs(harmonic[1]));
    EXPECT_NEAR(std::abs(harmonic[3] - 2.0f * given[2]), 0.0, 1e-5 * std::abs(harmonic[3]));
}

TEST(LFGlottModel, RepeatedParametersComeFromTheCache) {
    LFGlottModel model;
    float epar1 = 0.0f, epar2 = 0.0f;
    const float alpha1 = model.getGlottPars(0.7452f, 0.65f, 0.038f, epar1);
    EXPECT_EQ(model.solverCalls(), 1);
    const float alpha2 = model.getGlottPars(0.7452f, 0.65f, 0.038f, epar2);
    // The count must stay at 1, and the cached answer has to supply epar through the reference as
    // well as the returned alpha.
    EXPECT_EQ(model.solverCalls(), 1);
    EXPECT_EQ(alpha1, alpha2);
    EXPECT_EQ(epar1, epar2);
    // Changing ta alone by 0.001 must be enough to miss the cache.
    model.getGlottPars(0.7452f, 0.65f, 0.039f, epar2);
    EXPECT_EQ(model.solverCalls(), 2);
}

TEST(LFGlottModel, OutOfBoundsParametersAreRefused) {
    const std::string prefix = "Korvane::Parameter Error::LFGlottModel::getGlottPars out of bounds\n";
    // The first five sets sit on a bound, which is itself excluded: am at 0.5 or 1, te at 0 or 1,
    // ta equal to 1 - te. NaN makes every ordered comparison false, so the check has to refuse
    // whatever is not shown to be inside.
    const struct {
        float am, te, ta;
        const char* text;
    } cases[] = {
        {0.5f, 0.65f, 0.038f, "te 0 < 0.650000 < 1, ta 0.038000 < 0.350000 asym requirement 1 > 0.500000 > 0.5 not fullfilled \n"},
        {0.7f, 1.0f, 0.0f, "te 0 < 1.000000 < 1, ta 0.000000 < 0.000000 asym requirement 1 > 0.700000 > 0.5 not fullfilled \n"},
        {0.7f, 0.6f, 0.4f, "te 0 < 0.600000 < 1, ta 0.400000 < 0.400000 asym requirement 1 > 0.700000 > 0.5 not fullfilled \n"},
        {1.0f, 0.6f, 0.0f, "te 0 < 0.600000 < 1, ta 0.000000 < 0.400000 asym requirement 1 > 1.000000 > 0.5 not fullfilled \n"},
        {0.7f, 0.0f, 0.0f, "te 0 < 0.000000 < 1, ta 0.000000 < 1.000000 asym requirement 1 > 0.700000 > 0.5 not fullfilled \n"},
        {-1.0f, -1.0f, -1.0f, "te 0 < -1.000000 < 1, ta -1.000000 < 2.000000 asym requirement 1 > -1.000000 > 0.5 not fullfilled \n"},
        {NAN, 0.6f, 0.0f, "te 0 < 0.600000 < 1, ta 0.000000 < 0.400000 asym requirement 1 > nan > 0.5 not fullfilled \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LFGlottModel model;
        float epar = 0.0f;
        // Refused every time: a refused set never reaches the cache.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                model.getGlottPars(c.am, c.te, c.ta, epar);
                ADD_FAILURE() << "accepted";
            } catch (const krv::ParameterError& e) {
                EXPECT_EQ(e.what(), prefix + c.text);
                EXPECT_EQ(e.exitValue(), -1);
            }
        }
        // The bounds are tested before any solving, so a refused set costs no solver call.
        EXPECT_EQ(model.solverCalls(), 0);
    }
}

TEST(LFGlottModel, UnsolvableOpenPhaseReportsConvergence) {
    // An excitation so early that alpha lies beyond the bracket search's reach (about 2.6e6).
    const struct {
        float ta;
        const char* what;
    } cases[] = {
        {0.0f, "aneq estimate did not converge.\n Report with parameter settings to "},
        {1e-7f, "aneql estimate did not converge.\n Report with parameter settings to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LFGlottModel model;
        float epar = 0.0f;
        try {
            // These values pass the bounds check, so the failure comes from the solver. The
            // message tells which equation was being solved: one for ta = 0, the other for a set
            // with a return phase.
            model.getGlottPars(0.6f, 2e-7f, c.ta, epar);
            ADD_FAILURE() << "accepted";
        } catch (const krv::InternalError& e) {
            EXPECT_EQ(e.what(), std::string("Korvane::InternalError::getGlottPars()\n") + c.what +
                                    "please report this with your command line");
            EXPECT_EQ(e.exitValue(), -1);
        }
    }
}

TEST(LFGlottModelRoots, BracketSearch) {
    using krv::lfroots::Bracket;
    const struct {
        const char* name;
        double (*u)(double);
        bool found;
        // Away from zero the expected brackets are 0.1 times neighbouring powers of two: 819.2 and
        // 1638.4 are 0.1 * 2^13 and 0.1 * 2^14, and they enclose the root at 1000.
        double lo, hi;
    } cases[] = {
        {"root at 0", [](double a) { return a * 1e-17; }, true, -0.1, 0.1},
        {"root in [0, 0.1]", [](double a) { return a - 0.05; }, true, 0.0, 0.1},
        {"small negative root", [](double a) { return a + 0.05; }, true, -0.1, 0.0},
        {"negative root", [](double a) { return a + 0.3; }, true, -0.4, -0.2},
        {"far positive root", [](double a) { return a - 1000.0; }, true, 819.2, 1638.4},
        {"no sign change", [](double a) { return 1.0 + a * a; }, false, 0.0, 0.0},
        {"not a number", [](double) { return double(NAN); }, false, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bracket b{0.0, 0.0};
        ASSERT_EQ(krv::lfroots::bracketRoot(c.u, b), c.found);
        // A failed search has no bracket to compare, and a NaN function must end there rather than
        // loop or report a root.
        if (!c.found) continue;
        EXPECT_NEAR(b.lo, c.lo, 1e-9);
        EXPECT_NEAR(b.hi, c.hi, 1e-9);
        const double root = krv::lfroots::brentRoot(c.u, b.lo, b.hi, 2.220446049250313e-16, 1000);
        // The root is judged by the function's value there, so the check does not need each case's
        // root written out.
        EXPECT_NEAR(c.u(root), 0.0, 1e-9);
    }
    // Ends of one sign give the failure value.
    EXPECT_TRUE(std::isinf(krv::lfroots::brentRoot([](double a) { return 1.0 + a * a; }, -1.0, 1.0, 1e-12, 100)));
}

}  // namespace
