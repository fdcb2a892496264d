/*
 * Checks the envelope level and the envelope scaling built on it against formulas worked out
 * separately in double precision. A curve carries the weights and the scaling mode: modes 0, 1 and
 * 2 measure a level as weighted power, mean power or mean log amplitude, and mode 3 scales around
 * a smoothed mean envelope instead. Scaling works in place on natural-log amplitudes. Mode 3 also
 * needs a model whose window was made by initWindow and whose break points are filled in. A
 * refused call must leave the envelope as it was.
 */
#include "modules/analysis/envelope/envscaling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "modules/analysis/envelope/envdistort.h"
#include "runtime/krverror.h"
#include "runtime/settings/equal_loudness.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace {

using krv::FBpf_DynScale;
using krv_2_99_94::InternalError;
using krv_2_99_94::KRVError;
using Floats = std::vector<float>;

// The smallest level that the power modes return. The floor applies to power, so half its
// logarithm is the amplitude level, about -41.37.
const double kFloorLevel = 0.5 * std::log(1.1754944e-36);

norvix::Vector<float> vec(const Floats& v) {
    norvix::Vector<float> out;
    for (float x : v) out.push_back(x);
    return out;
}
// A plain copy that can be compared with == and printed by the test library.
Floats values(const norvix::Vector<float>& v) { return Floats(v.begin(), v.end()); }

// A curve with n flat weights (each 1 / n, so that the power weights sum to 1) and a mode.
void flatCurve(EqualLoudnessCurve& curve, int n, int mode) {
    curve.ampWeights = norvix::Vector<float>(n, 1.0f / n);
    curve.powWeights = norvix::Vector<float>(n, 1.0f / n);
    curve.scalingMode = mode;
}

// A smooth envelope with some ripple, in natural-log amplitudes.
Floats envelopeOf(int n) {
    Floats x(n);
    for (int k = 0; k < n; ++k) x[k] = float(-2.0 - 0.02 * k + 0.3 * std::sin(0.9 * k));
    return x;
}

// Runs f and returns the error text, or an empty string when nothing is thrown. It checks the exit
// value on the way; errors of the vector library are not caught here.
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const KRVError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        return e.what();
    }
    return {};
}

// ---- levels

TEST(GetEnvLevel, LevelsByMode) {
    EqualLoudnessCurve weighted;
    weighted.compute(37, 600.0f, 50.0f, true);  // power weights summing to 1
    EqualLoudnessCurve flat;
    flatCurve(flat, 1025, 0);
    struct Case {
        const char* name;
        Floats x;
        const EqualLoudnessCurve* curve;
        int mode;
        bool isLog;
        double want, tolerance;
    };
    // Mode 2 averages over the full even spectrum, where inner bins count twice: {0, 1, 1} gives
    // (L + 0 + 0) / 4, with L the log of the floor. Mode 1 on {1, 3} gives (1 + 9) / 2 = 5, thus
    // 0.5 log 5. With 1025 flat weights and five values the weights in use sum to 5 / 1025, which
    // lowers the level by the added term. An unknown mode gives 0.
    const Case cases[] = {
        {"mean log over the even spectrum", {1, 2, 3}, nullptr, 2, true, 2.0, 1e-7},
        {"mean log of linear amplitudes", {std::exp(1.0f), std::exp(2.0f), std::exp(3.0f)}, nullptr, 2, false, 2.0, 1e-6},
        {"a zero amplitude counts as the floor", {0.0f, 1.0f, 1.0f}, nullptr, 2, false, 0.25 * std::log(1.1754944e-36), 1e-5},
        {"one value is its own level", {-4.5f}, nullptr, 2, true, -4.5, 0},
        {"one linear value", {0.5f}, nullptr, 2, false, std::log(0.5), 1e-7},
        {"mean power below the floor", Floats(1025, -50.0f), nullptr, 1, true, kFloorLevel, 1e-4},
        {"mean power of unit amplitudes", Floats(9, 0.0f), nullptr, 1, true, 0.0, 1e-7},
        {"mean power of linear amplitudes", {1.0f, 3.0f}, nullptr, 1, false, 0.5 * std::log(5.0), 1e-6},
        {"weighted power of a flat envelope", Floats(37, -3.0f), &weighted, 0, true, -3.0, 1e-6},
        {"weighted power, flat weights", Floats(1025, 0.7f), &flat, 0, true, 0.7, 1e-6},
        {"longer power weights are accepted", Floats(5, 0.7f), &flat, 0, true, 0.7 + 0.5 * std::log(5.0 / 1025), 1e-6},
        {"mode 7 has no level", {1, 2, 3}, nullptr, 7, true, 0.0, 0},
        {"mode -1 has no level", {1, 2, 3}, nullptr, -1, false, 0.0, 0},
        {"an empty envelope is at the floor", {}, nullptr, 1, true, kFloorLevel, 1e-5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(getEnvLevel(vec(c.x), c.curve, c.mode, c.isLog), c.want, c.tolerance);
    }
}

// The form that takes a view must give the level of the vector form, for linear and for log
// amplitudes.
TEST(GetEnvLevel, TheViewFormReadsEveryStrideElement) {
    EqualLoudnessCurve curve;
    curve.compute(129, 44100.0f / 256, 50.0f, true);
    const Floats logs = envelopeOf(129);
    // Linear amplitudes in every second element of a buffer whose other elements are poison.
    norvix::Vector<float> buffer(2 * 129, 1e30f);
    // Bin k goes to element 2k. If the stride were ignored, the 1e30 elements between would swamp
    // the level.
    for (int k = 0; k < 129; ++k) buffer[2 * k] = std::exp(logs[k]);
    const norvix::VectorSlice<float> view(buffer.data(), buffer.size(), 2);
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        // The vector form on the log values serves as the reference for both views.
        const float fromLogs = getEnvLevel(vec(logs), &curve, mode, true);
        EXPECT_NEAR(getEnvLevel(view, &curve, mode, false), fromLogs, 2e-6);
        // and on log amplitudes with unit stride, element by element
        const norvix::Vector<float> logVector = vec(logs);
        EXPECT_NEAR(getEnvLevel(norvix::VectorSlice<float>(logVector.data(), 129), &curve, mode, true), fromLogs, 2e-6);
    }
}

// Four weights against five values must be refused in both forms, and so must a missing curve. Too
// many weights are accepted, as the level table shows.
TEST(GetEnvLevel, PerceptualLevelNeedsAPowerWeightPerValue) {
    EqualLoudnessCurve curve;
    flatCurve(curve, 4, 0);
    const norvix::Vector<float> x = vec({1, 2, 3, 4, 5});
    const norvix::VectorSlice<float> view(x.data(), 5);
    const std::string error = "getEnvLevel::size of envscaling base does not fit size of envelope";
    EXPECT_EQ(errorOf([&] { getEnvLevel(x, &curve, 0, true); }), error);
    EXPECT_EQ(errorOf([&] { getEnvLevel(view, &curve, 0, false); }), error);
    EXPECT_EQ(errorOf([&] { getEnvLevel(x, nullptr, 0, true); }), error);
    EXPECT_EQ(errorOf([&] { getEnvLevel(x, nullptr, 1, true); }), "");  // only mode 0 reads the weights
}

// ---- static scaling

TEST(ScaleAmpEnvelope, StaticScalingAroundTheMeanLevel) {
    const int n = 33;
    const Floats x = envelopeOf(n);
    const float g = 4.0f, a = 2.0f;
    // g is a power, so half its logarithm is the matching log amplitude, here log 2.
    const double h = 0.5 * std::log(4.0);
    struct Case {
        const char* name;
        float alpha, beta;
        bool absolute, normalise;
        int mode;
    };
    const Case cases[] = {
        {"1 and 1 change nothing, also with normalisation", 1.0f, 1.0f, false, true, 0},
        {"1 and 1 absolute add h", 1.0f, 1.0f, true, false, 1},
        {"equal factors skip the level", 1.5f, 1.5f, false, true, 2},
        {"factors within 2^-23", 1.5f, 1.5f + 1e-7f, false, false, 2},
        {"alpha 0 makes the envelope flat", 0.0f, 2.0f, false, false, 2},
        {"contrast and level, absolute", 2.0f, 0.5f, true, false, 1},
        {"contrast and level, normalised", 0.5f, 1.25f, false, true, 0},
        {"another mode has the level 0", 2.0f, 0.5f, false, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EqualLoudnessCurve curve;
        curve.compute(n, 44100.0f / 64, 50.0f, true);
        // The weights are made for all n bins in every case, and the mode alone decides whether
        // they are read.
        curve.scalingMode = c.mode;
        norvix::Vector<float> envelope = vec(x);
        scaleAmpEnvelope(&curve, envelope, c.alpha, c.beta, g, a, c.absolute, c.normalise, nullptr);
        // Two factors of 1 without the absolute flag must return the envelope bit for bit. The
        // general formula would not: with g 4 and a 2 the normalised l is log 2 - log 2 = 0, and h
        // would be added.
        if (!c.absolute && c.alpha == 1.0f && c.beta == 1.0f) {
            EXPECT_EQ(values(envelope), x);
            continue;
        }
        // Factors closer than 2 to the power -23 count as equal. The level then cancels out of the
        // formula, as alpha * (x - w) + alpha * w is alpha * x.
        const bool levelNeeded = std::fabs(c.alpha - c.beta) > 1.1920929e-07f;
        // Measured on a fresh copy, because the envelope has been scaled already.
        const double w = levelNeeded ? getEnvLevel(vec(x), &curve, c.mode, true) : 0.0;
        const double l = c.normalise ? h - std::log(double(a)) : h;
        for (int k = 0; k < n; ++k) {
            // Alpha stretches the distance from the level, beta scales the level itself, and l is
            // taken away unless the result is absolute. With alpha 0 the bins all end at beta * (w
            // + h) - l.
            const double want = c.alpha * (x[k] - w) + c.beta * (w + h) - (c.absolute ? 0.0 : l);
            EXPECT_NEAR(envelope[k], want, 2e-6) << k;
        }
    }
}

TEST(ScaleAmpEnvelope, EqualFactorsNeverComputeTheLevel) {
    // An infinite bin would make the mean log level infinite, and every other bin NaN.
    EqualLoudnessCurve curve;
    flatCurve(curve, 8, 2);
    Floats x = envelopeOf(8);
    x[5] = std::numeric_limits<float>::infinity();
    norvix::Vector<float> envelope = vec(x);
    // With g and a equal to 1, h and l are 0, so the expected result is simply 1.5 times the
    // input.
    scaleAmpEnvelope(&curve, envelope, 1.5f, 1.5f, 1.0f, 1.0f, false, false, nullptr);
    for (int k = 0; k < 8; ++k) {
        if (k == 5) {
            EXPECT_EQ(envelope[k], std::numeric_limits<float>::infinity());
        } else {
            EXPECT_NEAR(envelope[k], 1.5 * x[k], 1e-6) << k;
        }
    }
}

// The checks have an order, and the envelope may be written only after they have passed. Each
// model below lacks one more thing than the next, which shows which check comes first.
TEST(ScaleAmpEnvelope, BadBasesAndModelsAreRefusedWithTheEnvelopeUnchanged) {
    const int n = 17;
    const Floats x = envelopeOf(n);
    Globals globals;
    EqualLoudnessCurve none, shortCurve, dynamic;
    flatCurve(shortCurve, n - 1, 0);
    flatCurve(dynamic, n, 3);
    // The first model has neither window nor settings and must be refused for the window. The
    // second has a window but no settings, the third has a sample rate of 0, and the last is
    // complete up to its break points.
    FBpf_DynScale noWindow(nullptr), noGlobals(nullptr), noRate(&globals), ready(&globals);
    noGlobals.initWindow(700.0, 44100.0, 32);
    noRate.initWindow(700.0, 0.0, 32);
    ready.initWindow(700.0, 44100.0, 32);
    ready.mvFreq = vec({0.0f, 1000.0f});
    // The lengths differ, so the interpolation has to refuse them.
    ready.mvParam1 = vec({1.0f});  // one factor for two frequencies

    // The way %p prints an address depends on the platform, so the expected text is made by the
    // same formatting. The second one needs the address of the very curve object that is passed
    // in.
    char noneBase[64], shortBase[64];
    std::snprintf(noneBase, sizeof noneBase, "base %p, sz %d \n", static_cast<void*>(nullptr), 0);
    std::snprintf(shortBase, sizeof shortBase, "base %p, sz %d \n", static_cast<void*>(&none), 0);
    const std::string base = "scaleAmpEnvelope::envelope scaling base is not properly initialized";
    const std::string dyn = "Korvane::InternalError::scaleAmpEnvelope::error::envelope scaling with dynamic mean envelope selected ";
    struct Case {
        const char* name;
        const EqualLoudnessCurve* curve;
        FBpf_DynScale* model;
        std::string error;
        std::string printed;
        int category;
    };
    const Case cases[] = {
        {"no curve", nullptr, nullptr, base, noneBase, 48},
        {"no weights", &none, nullptr, base, shortBase, 48},
        {"weights of another size", &shortCurve, nullptr,
         "scaleAmpEnvelope::size of envscaling base does not fit size of envelope", "", 48},
        {"mode 3 without a model", &dynamic, nullptr, dyn + "but dynamic scale model not provided", "", 33},
        {"mode 3, window checked first", &dynamic, &noWindow, dyn + "but dynamic scale model window function not initialized", "", 33},
        {"mode 3 without settings", &dynamic, &noGlobals, dyn + "but dynamic scale model global pointer not initialized", "", 33},
        {"mode 3 without sample rate", &dynamic, &noRate, dyn + "input sample rate not initialized", "", 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Collects what is printed during this row; rows that expect no printed text check that
        // too.
        krvtest::CapturedErrors errors;
        norvix::Vector<float> envelope = vec(x);
        try {
            scaleAmpEnvelope(c.curve, envelope, 2.0f, 0.5f, 1.0f, 1.0f, false, false, c.model);
            ADD_FAILURE() << "no error";
        } catch (const KRVError& e) {
            EXPECT_EQ(e.what(), c.error);
            EXPECT_EQ(e.category(), c.category);
            EXPECT_EQ(e.exitValue(), -1);
        }
        // The refusal must come before the first write to the envelope.
        EXPECT_EQ(values(envelope), x);
        EXPECT_EQ(errors.text(), c.printed);
    }

    // Break points the interpolation cannot use leave through the vector library.
    norvix::Vector<float> envelope = vec(x);
    // Factors of 1 are no shortcut in mode 3, as the break points are still read. The error is the
    // library's own type and not a KRVError.
    EXPECT_THROW(scaleAmpEnvelope(&dynamic, envelope, 1.0f, 1.0f, 1.0f, 1.0f, false, false, &ready), norvix::error);
    EXPECT_EQ(values(envelope), x);
}

// ---- dynamic scaling

// The mean envelope in double precision: the real cepstrum of the even log spectrum, liftered
// by the window, transformed back.
std::vector<double> referenceMean(const Floats& x, const norvix::Vector<float>& window) {
    // N bins are one half of an even spectrum of 2N - 2 points, so 65 bins give 128.
    const int N = int(x.size()), n = 2 * N - 2;
    std::vector<double> even(n), liftered(n), mean(N);
    // Mirrors the upper half: for N 65, point 65 takes bin 63 and point 127 takes bin 1.
    for (int k = 0; k < n; ++k) even[k] = x[k < N ? k : n - k];
    for (int j = 0; j < n; ++j) {
        double c = 0.0;
        // An even real sequence has no sine part, so a cosine sum is the whole transform. The
        // division by n is done once, here, and not on the way back.
        for (int i = 0; i < n; ++i) c += even[i] * std::cos(2.0 * std::numbers::pi * double(i) * j / n);
        liftered[j] = c / n * window[j];
    }
    for (int k = 0; k < N; ++k) {
        double sum = 0.0;
        for (int j = 0; j < n; ++j) sum += liftered[j] * std::cos(2.0 * std::numbers::pi * double(j) * k / n);
        mean[k] = sum;
    }
    return mean;
}

TEST(ScaleAmpEnvelope, DynamicScalingAgainstTheMeanEnvelope) {
    const int N = 65, n = 128;
    const double sampleRate = 44100.0;
    const Floats x = envelopeOf(N);
    Globals globals;
    FBpf_DynScale model(&globals);
    // The window must exist before the reference is computed, since both sides use this same
    // window and differ just in the transform.
    model.initWindow(700.0, sampleRate, n);
    const std::vector<double> mean = referenceMean(x, model.mvWindow);
    EqualLoudnessCurve curve;
    flatCurve(curve, N, 3);
    const float g = 0.25f, a = 3.0f;
    // h is -log 2 here. With normalisation l becomes -log 2 - log 3, about -1.79, so adding h and
    // removing l raises the envelope by log 3.
    const double h = 0.5 * std::log(0.25);

    struct Case {
        const char* name;
        Floats freq, above, below;
        float beta;
        bool normalise, absolute;
    };
    // The first factor list applies above the mean envelope, the second below it. A single break
    // point gives the same factor at all frequencies. The second row sets the absolute flag on
    // purpose, to show that it has no effect in this mode.
    const Case cases[] = {
        {"factors 1 give the envelope back", {1000}, {1}, {1}, 1.0f, true, false},
        {"factors 0 give the mean envelope", {1000}, {0}, {0}, 1.3f, false, true},
        {"double above, halve below", {0, 22050}, {2, 2}, {0.5f, 0.5f}, 1.0f, false, false},
        {"factors rising with frequency", {0, 22050}, {1, 3}, {1, 3}, 0.75f, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.mvFreq = vec(c.freq);
        model.mvParam1 = vec(c.above);
        model.mvParam2 = vec(c.below);
        norvix::Vector<float> envelope = vec(x);
        // The expected formula has no alpha, so the -1 passed for it must not influence the
        // result.
        scaleAmpEnvelope(&curve, envelope, -1.0f, c.beta, g, a, c.absolute, c.normalise, &model);
        // l is always removed in this mode, whatever the absolute flag says.
        const double l = c.normalise ? h - std::log(double(a)) : h;
        ASSERT_EQ(model.mvMeanEnv.size(), N);
        for (int k = 0; k < N; ++k) {
            ASSERT_NEAR(model.mvMeanEnv[k], mean[k], 1e-4) << k;
            const double d = x[k] - mean[k];
            // Frequency of bin k: bin 32 lies at 11025 Hz, where factors rising from 1 to 3 over
            // 22050 Hz have reached 2.
            const double f = k * sampleRate / n;
            const double up = norvix::interp1m(model.mvFreq, model.mvParam1, f);
            const double down = norvix::interp1m(model.mvFreq, model.mvParam2, f);
            // The deviation from the mean takes its factor by its sign, and beta acts on the mean
            // alone. A deviation of 0 adds nothing either way.
            const double want = c.beta * (mean[k] + h) + (d > 0 ? up * d : down * d) - l;
            EXPECT_NEAR(envelope[k], want, 1e-4) << k;
        }
        // With the factors at 1 the mean cancels, leaving x + h - l. This check does not depend on
        // the reference mean, so it can be tighter.
        if (c.above[0] == 1.0f && c.beta == 1.0f) {
            for (int k = 0; k < N; ++k) EXPECT_NEAR(envelope[k], x[k] + h - l, 1e-5) << k;
        }
    }

    // The work vectors keep their storage from frame to frame.
    const float* meanStorage = model.mvMeanEnv.data();
    const std::complex<float>* spectrumStorage = model.mvWorkSpectrum.data();
    norvix::Vector<float> again = vec(x);
    scaleAmpEnvelope(&curve, again, -1.0f, 1.0f, g, a, false, false, &model);
    // The second call has the same size, so unchanged addresses show that the vectors were not
    // allocated again.
    EXPECT_EQ(model.mvMeanEnv.data(), meanStorage);
    EXPECT_EQ(model.mvWorkSpectrum.data(), spectrumStorage);
}

}  // namespace
