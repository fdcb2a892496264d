/*
 * Checks the window class and the free generator beneath it, from name lookup to finished curves.
 * A name selects a type, init then generates the window, its derivative and its time-weighted form
 * and stores the reciprocal sums, and the normalization factors depend on those sums, so asking
 * for them before init is an error. Expected curves come from small hand-worked sizes, from the
 * library's Bessel function and from finite differences. The last test ties the parts together by
 * windowing a sine, transforming it and recovering its amplitude.
 */
#include "dsp/krv_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/spekra_fft.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

namespace {

using krv_2_99_94::InternalError;
using krv_2_99_94::KernelExit;

std::vector<float> values(const norvix::Vector<float>& v) { return std::vector<float>(v.begin(), v.end()); }

// The tolerance is a little under two float steps at 1.0, where one step is about 1.2e-7.
void expectValues(const norvix::Vector<float>& v, const std::vector<double>& expected) {
    ASSERT_EQ(v.size(), int(expected.size()));
    for (int j = 0; j < v.size(); ++j) EXPECT_NEAR(v[j], expected[j], 2e-7) << "sample " << j;
}

// ---- names and codes ----

TEST(SWindowNames, NamesTypesAndCanonicalNames) {
    struct Case {
        const char* name;
        int type;
        const char* canonical;
    };
    const Case cases[] = {
        {"rect", 0, "rectangular"},       {"rectangle", 0, "rectangular"}, {"rectangular", 0, "rectangular"},
        {"triangle", 1, "triangular"},    {"triangular", 1, "triangular"}, {"hanning", 2, "hanning"},
        {"hamming", 3, "hamming"},        {"kaiser", 5, "kaiser"},         {"blackman", 6, "blackman"},
        {"exactblackman", 7, "exactblackman"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SWindow::nameToType(c.name), c.type);
        EXPECT_STREQ(SWindow::typeToName(c.type), c.canonical);
        SWindow w;
        w.setName(std::string(c.name).c_str());  // a copy: found by comparison, not by address
        EXPECT_EQ(w.type(), c.type);
        // EXPECT_EQ on C strings compares addresses, so name() must hand out the very pointer
        // typeToName gives, not the caller's temporary string, which is gone by now.
        EXPECT_EQ(w.name(), SWindow::typeToName(c.type));
        EXPECT_EQ(w.parameter(), 0.0f);
    }
    // Having no name does not make a type invalid: the generator accepts 4, 8, 9, 12 and 17, as
    // the symmetry test below shows, but they cannot be reached by name.
    for (int type : {4, 8, 9, 12, 17, -1, 18}) EXPECT_EQ(SWindow::typeToName(type), nullptr) << type;
    // Matching is case-sensitive and needs the whole name; neither a shortened nor a lengthened
    // one is found.
    for (const char* name : {"", "Hanning", "hann", "gauss", "rectangles"}) EXPECT_EQ(SWindow::nameToType(name), -1) << name;
    EXPECT_EQ(SWindow::nameToType(nullptr), -1);
}

TEST(SWindowNames, UnknownOrMissingNamesAreFatal) {
    // The expected texts below are read from the message table, so it has to be loaded before the
    // first lookup.
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    char expected[1024];
    // The message is a format string that takes the refused name as its argument.
    std::snprintf(expected, sizeof expected, lang_getmessage("window:unknown"), "Hanning");
    SWindow w;
    try {
        w.setName("Hanning");
        FAIL() << "no error";
    } catch (const KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        EXPECT_STREQ(e.what(), expected);
    }
    try {
        w.setName(nullptr);
        FAIL() << "no error";
    } catch (const KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        EXPECT_STREQ(e.what(), lang_getmessage("window:string_zero"));
    }
    // A very long name is cut at the fatal error's bound.
    const std::string longName(5000, 'x');
    try {
        w.setName(longName.c_str());
        FAIL() << "no error";
    } catch (const KernelExit& e) {
        const std::string text = e.what();
        // 1023 characters and the terminator make 1024 bytes.
        EXPECT_EQ(text.size(), 1023u);
        EXPECT_NE(text.find("xxxxxxxx"), std::string::npos);
    }
    EXPECT_EQ(w.type(), 2);  // a refused name changes nothing but the parameter
}

TEST(SWindowNames, WindowCodes) {
    struct Case {
        const char* name;
        float parameter;
        int code;
        float codeParameter;
    };
    // The code does not follow the type number: kaiser is type 5 but code 600, while blackman and
    // exactblackman, types 6 and 7, share the 400 range. Only kaiser passes its own parameter
    // through; hanning reports 1 and the others -1.
    const Case cases[] = {
        {"kaiser", 8.0f, 600, 8.0f},      {"hanning", 0.0f, 200, 1.0f},   {"hamming", 0.0f, 300, -1.0f},
        {"rectangular", 0.0f, 0, -1.0f},  {"triangular", 0.0f, 100, -1.0f}, {"blackman", 0.0f, 400, -1.0f},
        {"exactblackman", 0.0f, 401, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SWindow w;
        w.initByName(c.name, 64, c.parameter);
        // No row expects 0, so a call that leaves the out parameter unwritten fails.
        float parameter = 0.0f;
        EXPECT_EQ(w.getWindowCode(parameter), c.code);
        EXPECT_EQ(parameter, c.codeParameter);
    }
}

TEST(SWindowState, FreshWindowIsAnUninitialisedHanning) {
    SWindow w;
    EXPECT_STREQ(w.name(), "hanning");
    EXPECT_EQ(w.type(), 2);
    // Both reciprocal sums hold -1 until an init succeeds, and a refused init leaves the value
    // there too.
    EXPECT_EQ(w.inverseSum(), -1.0f);
    EXPECT_EQ(w.inverseSumOfSquares(), -1.0f);
    EXPECT_EQ(w.size(), 0);
    struct Case {
        // A pointer to member lets one loop call both factor methods and compare each with its own
        // text.
        float (SWindow::*factor)() const;
        const char* text;
    };
    for (const Case& c : {Case{&SWindow::normfact, "Korvane::InternalError::SWindow::normfact::window normalization factor is not initialized\n"},
                          Case{&SWindow::normfactEnergy, "Korvane::InternalError::SWindow::normfactEnergy::window normalization factor is not initialized\n"}}) {
        try {
            (w.*c.factor)();
            ADD_FAILURE() << "no error";
        } catch (const InternalError& e) {
            EXPECT_STREQ(e.what(), c.text);
            EXPECT_EQ(e.exitValue(), -1);
        }
    }
}

TEST(SWindowState, SizesTheGeneratorRefusesHaveAZeroSum) {
    // Size 1 is refused like 0 and negative sizes. The generator writes nothing then, and init
    // reports this as a zero sum.
    for (int size : {0, 1, -3}) {
        SCOPED_TRACE(size);
        SWindow w;
        try {
            w.init(size, 0.0f);
            ADD_FAILURE() << "no error";
        } catch (const InternalError& e) {
            EXPECT_STREQ(e.what(), "Korvane::InternalError::SWindow::init::sum of window is zero\n");
            EXPECT_EQ(e.exitValue(), -1);
        }
        EXPECT_EQ(w.inverseSum(), -1.0f);
    }
}

// A Kaiser parameter whose Bessel sums overflow ends with an error, not an endless series.
TEST(SWindowState, KaiserParametersBeyondTheBesselRangeAreRefused) {
    // I0 grows roughly like e^x and a double overflows beyond about e^709, so 1e4 is already far
    // out of range.
    for (float beta : {1.0e20f, 1.0e4f, std::nanf(""), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(beta);
        SWindow w;
        try {
            w.initByName("kaiser", 64, beta);
            ADD_FAILURE() << "no error";
        } catch (const InternalError& e) {
            EXPECT_STREQ(e.what(), "Korvane::InternalError::SWindow::init::window values are not finite\n");
        }
    }
}

// ---- values ----

TEST(SWindowValues, HanningOfFourAndFive) {
    SWindow w;
    w.init(4, 0.0f);
    // The curve is 0.5 - 0.5 cos(2 pi j / (size - 1)), so both ends are zero. For size 4, sample 1
    // has cos(120 degrees) = -0.5 and gives 0.75.
    expectValues(w.window(), {0, 0.75, 0.75, 0});
    w.init(5, 0.0f);
    expectValues(w.window(), {0, 0.5, 1, 0.5, 0});
    EXPECT_EQ(w.centre(), 2.0);
    // The samples sum to 2, so the reciprocal is 0.5 and normfact, twice that, is 1. The squares
    // sum to 0.25 + 1 + 0.25 = 1.5, and the energy factor is 4 / 1.5.
    EXPECT_FLOAT_EQ(w.inverseSum(), 0.5f);
    EXPECT_FLOAT_EQ(w.normfact(), 1.0f);
    EXPECT_FLOAT_EQ(w.normfactEnergy(), 4.0f / 1.5f);
    w.init(1025, 0.0f);
    // Size 1025 has 1024 intervals, and the sum is half of that, 512.
    EXPECT_NEAR(1.0 / w.inverseSum(), 512.0, 512.0 * 1e-6);
}

TEST(SWindowValues, RectangularAndTriangular) {
    SWindow w;
    w.initByName("rect", 8, 0.0f);
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(w.window()[j], 1.0f);
        EXPECT_EQ(w.derivative()[j], 0.0f);
        // The weight is the distance from the centre, (8 - 1) / 2 = 3.5, which falls between two
        // samples for an even size.
        EXPECT_EQ(w.timeWeighted()[j], j - 3.5f);
    }
    w.initByName("triangle", 5, 0.0f);
    expectValues(w.window(), {0, 0.5, 1, 0.5, 0});
    // The slope is 1 / 2 per sample on either side; the peak itself, where the slope changes sign,
    // is given 0.
    expectValues(w.derivative(), {0.5, 0.5, 0, -0.5, -0.5});
    w.initByName("triangular", 4, 0.0f);
    // With an even size no sample hits the peak: the centre is 1.5, so sample 1 gives 1 - 0.5 /
    // 1.5 = 2/3.
    expectValues(w.window(), {0, 2.0 / 3, 2.0 / 3, 0});
}

TEST(SWindowValues, KaiserAgainstTheLibraryBessel) {
    SWindow w;
    w.initByName("kaiser", 16, 0.0f);
    // With beta 0 both Bessel values are I0(0) = 1, so the window is flat.
    for (float v : values(w.window())) EXPECT_EQ(v, 1.0f);

    const int size = 1024;
    const double beta = 8.6;
    w.initByName("kaiser", size, float(beta));
    const double E = (size - 1) / 2.0;
    const double i0Beta = std::cyl_bessel_i(0.0, beta);
    for (int j = 0; j < size; ++j) {
        const double J = (j - E) / E;
        // The max keeps the square root real should rounding take J * J above 1.
        const double expected = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - J * J))) / i0Beta;
        EXPECT_NEAR(w.window()[j], expected, 1e-6 * expected) << j;
    }
    // At both ends the root is zero and I0(0) = 1, which leaves 1 / I0(beta).
    EXPECT_FLOAT_EQ(w.window()[0], float(1.0 / i0Beta));
    EXPECT_FLOAT_EQ(w.window()[size - 1], float(1.0 / i0Beta));
}

TEST(SWindowValues, GeneratedCurvesAreSymmetricAndConsistent) {
    const int size = 1024;
    const double centre = (size - 1) / 2.0;
    // Type 1 is not in this list: the triangle's slope jumps at its peak, where a central
    // difference gives half the slope of either side.
    for (int type : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}) {
        SCOPED_TRACE(type);
        std::vector<float> w(size), tw(size), d(size), twd(size), d2(size);
        ASSERT_EQ(generateWindow(type, size, w.data(), 3.0f, tw.data(), d.data(), twd.data(), d2.data()), 1);
        double maxD = 0.0, maxD2 = 0.0;
        for (int j = 0; j < size; ++j) {
            // Mirrored samples must be equal bit for bit, and the derivative must change sign just
            // as exactly, so a change that computes the two halves by different arithmetic can
            // fail here.
            EXPECT_EQ(w[j], w[size - 1 - j]) << j;
            EXPECT_EQ(d[j], -d[size - 1 - j]) << j;
            EXPECT_EQ(tw[j], float(w[j] * (j - centre))) << j;
            maxD = std::max(maxD, std::fabs(double(d[j])));
            maxD2 = std::max(maxD2, std::fabs(double(d2[j])));
        }
        // Central differences need a neighbour on both sides, so the end samples are skipped. The
        // bounds scale with the largest derivative; for the rectangle that is 0, and the
        // differences must then be exactly 0.
        for (int j = 1; j < size - 1; ++j) {
            const double slope = (double(w[j + 1]) - w[j - 1]) / 2.0;
            const double curvature = (double(d[j + 1]) - d[j - 1]) / 2.0;
            EXPECT_LE(std::fabs(slope - d[j]), 1e-3 * maxD) << j;
            EXPECT_LE(std::fabs(curvature - d2[j]), 1e-3 * maxD2) << j;
            EXPECT_NEAR(twd[j], (j - centre) * d[j], 1e-6 * (1.0 + std::fabs((j - centre) * d[j]))) << j;
        }
    }
}

TEST(SWindowValues, GeneratorRefusalsWriteNothing) {
    struct Case {
        int type;
        int size;
        float parameter;
    };
    // Types outside 0 to 17, type 4 with parameter 0, and sizes below 2 make the generator return
    // 0.
    for (const Case c : {Case{18, 16, 1.0f}, Case{-1, 16, 1.0f}, Case{4, 16, 0.0f}, Case{2, 1, 0.0f}, Case{2, 0, 0.0f}}) {
        std::vector<float> w(16, 7.0f), d(16, 7.0f);
        EXPECT_EQ(generateWindow(c.type, c.size, w.data(), c.parameter, nullptr, d.data(), nullptr, nullptr), 0);
        EXPECT_EQ(w, std::vector<float>(16, 7.0f));
        EXPECT_EQ(d, std::vector<float>(16, 7.0f));
    }
}

TEST(SWindowValues, InitAgainWithTheSameSizeOverwritesInPlace) {
    SWindow w;
    w.initByName("hanning", 512, 0.0f);
    const float* window = w.window().data();
    const float* derivative = w.derivative().data();
    const float* timeWeighted = w.timeWeighted().data();
    w.initByName("hamming", 512, 0.0f);
    // A new init of the same size keeps the storage, so pointers taken before it stay valid and
    // see the new curve.
    EXPECT_EQ(w.window().data(), window);
    EXPECT_EQ(w.derivative().data(), derivative);
    EXPECT_EQ(w.timeWeighted().data(), timeWeighted);
    EXPECT_NEAR(w.window()[0], 0.08f, 1e-7);
    // Sample 255 has the angle 2 pi 255 / 511 = pi - pi / 511, whose cosine is -cos(pi / 511);
    // that turns the minus of the Hamming formula into a plus.
    EXPECT_NEAR(w.window()[255], 0.54 + 0.46 * std::cos(M_PI / 511.0), 1e-6);
}

TEST(SWindowValues, NormfactRestoresASineAmplitude) {
    const int n = 1024;
    SWindow w;
    w.initByName("hanning", n, 0.0f);
    std::vector<float> x(n), b(n);
    // Exactly 64 cycles fit into the block, so the peak lies on bin 64 and none of the amplitude
    // is lost between bins.
    for (int j = 0; j < n; ++j) x[j] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 64.0 * j / n));
    w.apply(x.data());
    ASSERT_TRUE(spekra::realfft(x.data(), b.data(), n, 1, nullptr));
    // Bin k is stored as a pair at 2k and 2k + 1, hence 128 and 129. The window sums to 511.5, so
    // the magnitude is about 0.5 * 511.5 / 2 = 128, and normfact 2 / 511.5 brings it back to 0.5.
    const double magnitude = std::hypot(double(b[128]), double(b[129]));
    EXPECT_NEAR(magnitude * w.normfact(), 0.5, 0.5e-3);
}

}  // namespace
