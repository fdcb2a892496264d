// The peak-slope tables of one window: hanning 1024 in an FFT of 2048 (oversampling 2) unless
// said otherwise.
#include "dsp/peakslinfo2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <sstream>
#include <string>

#include "dsp/krv_window.h"
#include "norvix/norvix_error.h"
#include "test_support.h"

namespace {

// A failed generation is recorded as a test failure but does not stop the caller.
norvix::Vector<float> window(int type, int size) {
    norvix::Vector<float> w(size);
    EXPECT_EQ(generateWindow(type, size, w.data(), 0.0f, nullptr, nullptr, nullptr, nullptr), 1);
    return w;
}

std::string norvixText(const char* text) { return std::string("norvix error: ") + text; }

// -1 matches no real FFT size or window type, so the first init can tell that nothing has been
// built.
TEST(PeakSLInfo2, FreshObjectHasNoTables) {
    PeakSLInfo2 info;
    EXPECT_EQ(info.getFFTSize(), -1);
    EXPECT_EQ(info.mWinType, -1);
    EXPECT_EQ(info.mOverSamp, 1);
    EXPECT_TRUE(info.mvBCor.empty());
}

TEST(PeakSLInfo2, HanningTablesPeakAtAQuarterOfTheRate) {
    const auto w = window(kWindowHanning, 1024);
    PeakSLInfo2 info;
    // 200 tables up to a slope of 5.0 give a step of 5.0 / 200 = 0.025.
    info.init(w, 2048, 2, kWindowHanning, 200, 5.0, 0.0, nullptr);
    EXPECT_EQ(info.getFFTSize(), 2048);
    EXPECT_EQ(info.mOverSamp, 2);
    EXPECT_DOUBLE_EQ(info.mSlopeStep, 0.025);
    EXPECT_DOUBLE_EQ(info.mMaxSlope, 5.0);
    EXPECT_EQ(info.mWinSize, 1024);
    // The tables have 2048 / 2 + 1 = 1025 bins, and bin 512 is a quarter of the sampling rate.
    EXPECT_EQ(info.mCenterBin, 512);
    EXPECT_EQ(info.mSlope_Center_Ind, 0);
    // 2 pi times the oversampling over the FFT size: radians per analysis bin, of which there are
    // 2048 / 2 = 1024.
    EXPECT_NEAR(info.mFacBin2Rad, 2 * 2 * M_PI / 2048, 1e-15);
    ASSERT_EQ(info.mvSlopeTables.size(), 200u);
    for (const auto& table : info.mvSlopeTables) ASSERT_EQ(table.size(), 1025);

    const std::complex<float> centre = info.mvSlopeTables[0][512];
    EXPECT_NEAR(centre.real(), 1.0, 1e-5);
    EXPECT_NEAR(centre.imag(), 0.0, 1e-5);
    double energy = 0;
    // The stored energy is the sum of squared magnitudes of table 0, summed here in double; the
    // relative tolerance allows for the float entries.
    for (int k = 0; k < 1025; ++k) energy += std::norm(std::complex<double>(info.mvSlopeTables[0][k]));
    EXPECT_NEAR(info.mDecPics_Ener, energy, 1e-5 * energy);
    // A sweeping sinusoid spreads: the peak of a steeper table is lower.
    EXPECT_LT(std::abs(info.mvSlopeTables[199][512]), std::abs(centre));

    // mThrMit: B / C / W with the window moments about the centre.
    double B = 0, C = 0;
    for (int i = 0; i < 1024; ++i) {
        // The sample index multiplies the window before squaring. 511.5 is the middle of samples 0
        // to 1023, so B / C is the distance of the weighted centroid from it, in samples.
        const double iw = i * double(w[i]);
        B += (i - 511.5) * iw * iw;
        C += iw * iw;
    }
    EXPECT_NEAR(info.mThrMit, B / C / 1024, 1e-6);
    // The three sets of correction coefficients, of 4, 4 and 9 values, depend on the window type;
    // one value of each set identifies the hanning ones.
    ASSERT_EQ(info.mvBCor.size(), 4);
    EXPECT_DOUBLE_EQ(info.mvBCor[0], 0.24320897251294);
    ASSERT_EQ(info.mvBCorDem1.size(), 4);
    EXPECT_DOUBLE_EQ(info.mvBCorDem1[3], -0.00274463186441);
    ASSERT_EQ(info.mvBCorAbe.size(), 9);
    EXPECT_DOUBLE_EQ(info.mvBCorAbe[8], -0.503299);
}

TEST(PeakSLInfo2, ZeroMaximumSlopeBuildsOneTable) {
    PeakSLInfo2 info;
    info.init(window(kWindowHanning, 1024), 2048, 2, kWindowHanning, 200, 0.0, 0.0, nullptr);
    EXPECT_EQ(info.mSlopeStep, 0.0);
    ASSERT_FALSE(info.mvSlopeTables.empty());
    EXPECT_EQ(info.mvSlopeTables[0].size(), 1025);
    // A step of 0 would make further tables copies of the first, so any other slots stay empty.
    for (size_t s = 1; s < info.mvSlopeTables.size(); ++s) EXPECT_TRUE(info.mvSlopeTables[s].empty()) << s;
    EXPECT_EQ(info.getFFTSize(), 2048);
}

TEST(PeakSLInfo2, SecondInitWithTheSameValuesRebuildsNothing) {
    const auto w = window(kWindowHanning, 1024);
    PeakSLInfo2 info;
    info.init(w, 2048, 2, kWindowHanning, 200, 5.0, 0.0, nullptr);
    // The pointer would reveal a reallocation, and the 42 written below a recomputation in place.
    const std::complex<float>* table = info.mvSlopeTables[3].data();
    info.mvSlopeTables[3][0] = 42.0f;  // a rebuild would overwrite it
    info.init(w, 2048, 2, kWindowHanning, 200, 5.0, 0.0, nullptr);
    EXPECT_EQ(info.mvSlopeTables[3].data(), table);
    EXPECT_EQ(info.mvSlopeTables[3][0], std::complex<float>(42.0f));
    // The argument order differs from init: window size, type, FFT size, maximum slope.
    EXPECT_FALSE(info.needsInit(1024, kWindowHanning, 2048, 5.0));
}

TEST(PeakSLInfo2, AnotherWindowTypeReloadsAndRebuilds) {
    PeakSLInfo2 info;
    info.init(window(kWindowHanning, 1024), 2048, 2, kWindowHanning, 20, 5.0, 0.0, nullptr);
    // Taken three bins beside the peak at 512, where the shape of the window's main lobe shows.
    // The FFT size stays at 2048 throughout, because init refuses to change it.
    const std::complex<float> hanning = info.mvSlopeTables[5][515];
    info.init(window(kWindowHamming, 1024), 2048, 2, kWindowHamming, 20, 5.0, 0.0, nullptr);
    EXPECT_EQ(info.mWinType, kWindowHamming);
    EXPECT_DOUBLE_EQ(info.mvBCor[0], 0.2514014977407);
    EXPECT_DOUBLE_EQ(info.mvBCorAbe[0], 0.995258);
    EXPECT_NE(info.mvSlopeTables[5][515], hanning);
    info.init(window(kWindowBlackman, 1024), 2048, 2, kWindowBlackman, 20, 5.0, 0.0, nullptr);
    EXPECT_DOUBLE_EQ(info.mvBCorDem1[1], 0.003085645446);
}

TEST(PeakSLInfo2, UnsupportedWindowTypesAreRefused) {
    const char* text = "PeakSLInfo2:: initBiasCorrection :: Error ::selected window type is not supported for this anaysis mode\n";
    for (int type : {kWindowRectangular, kWindowTriangular, kWindowKaiser, kWindowExactBlackman}) {
        SCOPED_TRACE(type);
        PeakSLInfo2 info;
        // Fills the coefficients first, so that the checks after the refusal show they were
        // cleared and no hanning values remain in use for another type.
        info.initBiasCorrection(kWindowHanning, 0.0);
        ASSERT_EQ(info.mvBCor.size(), 4);
        try {
            info.initBiasCorrection(type, 0.0);
            ADD_FAILURE() << "accepted";
        } catch (const norvix::error& e) {
            EXPECT_EQ(e.what(), norvixText(text));
        }
        EXPECT_TRUE(info.mvBCor.empty());
        EXPECT_TRUE(info.mvBCorDem1.empty());
        EXPECT_TRUE(info.mvBCorAbe.empty());
    }
}

TEST(PeakSLInfo2, AnotherFftSizeIsRefusedWithTheObjectOnTheErrorStream) {
    PeakSLInfo2 info;
    info.init(window(kWindowHanning, 1024), 2048, 2, kWindowHanning, 4, 5.0, 0.0, nullptr);
    std::string printed;
    {
        // Capturing ends with this block, so the text has to be read before the closing brace.
        krvtest::CapturedErrors errors;
        try {
            info.init(window(kWindowHanning, 512), 1024, 2, kWindowHanning, 4, 5.0, 0.0, nullptr);
            ADD_FAILURE() << "accepted";
        } catch (const norvix::error& e) {
            EXPECT_EQ(e.what(), norvixText("PeakSLInfo2::init:: reinit of fftSize  should not happen \n"));
        }
        printed = errors.text();
    }
    std::ostringstream object;
    object << info;
    // The first line shows the refused request, 1024 and 512, while the object printed after it
    // still describes the 2048 set-up. Printing the object again after the exception gives the
    // same text, so the refusal changed nothing that is printed.
    EXPECT_EQ(printed, "fftSize 1024  window.size() 512 windowType 2 \n" + object.str());
}

TEST(PeakSLInfo2, StreamOutputUsesTheLabelsInOrder) {
    PeakSLInfo2 info;
    info.init(window(kWindowHanning, 64), 128, 2, kWindowHanning, 2, 1.0, 0.0, nullptr);
    std::ostringstream out;
    out << info;
    const std::string text = out.str();
    // Labels ending in a newline fix the whole value, such as the step 1.0 / 2 = 0.5; those ending
    // in a space fix only the name. The first coefficient appears with the stream's default six
    // significant digits.
    const char* labels[] = {"getFFTSize 128\n", "mOverSamp 2\n", "mDecPics_Ener ", "mSlopeStep 0.5\n", "mMaxSlope 1\n",
                            "mSlope_Center_Ind 0\n", "mWinSize 64\n", "mWinType 2\n", "mThrMit ", "mFacBin2Rad ",
                            "mvBCor 1x4\n[0.243209, ", "mvBCorDem1 1x4\n[", "mvBCorAbe 1x9\n["};
    size_t at = 0;
    for (const char* label : labels) {
        const size_t found = text.find(label, at);
        ASSERT_NE(found, std::string::npos) << label << " in\n" << text;
        // The next search starts behind this match, so a label printed out of order is not found.
        at = found + 1;
    }
}

}  // namespace

namespace {

// The estimator on fixed inputs, against values worked out by hand from the quadratic-fit
// formulas (double precision; the phase wrap rounds the single-precision quotient).
TEST(PeakSLInfo2Estimate, FromQuadratics) {
    PeakSLInfo2 info;
    // The estimator needs only the bias coefficients here, so no window or slope table is built.
    info.initBiasCorrection(kWindowHanning, 0.0);
    struct Case {
        const char* what;
        int coefficients;  // bias coefficients kept
        double ka, qc;
        double a, x, phi, r;
    };
    for (const Case& c : {
             Case{"uncorrected (8 coefficients)", 8, -2.0, 3.0, 2.7858914729332827, 0.08235294117647059,
                  3.1098422727399027, -0.029411764705882353},
             Case{"uncorrected (none)", 0, -2.0, 3.0, 2.7858914729332827, 0.08235294117647059, 3.1098422727399027,
                  -0.029411764705882353},
             Case{"bias-corrected, phase wrapped", 9, -2.0, 3.0, 2.797786252247674, 0.08215262374830892,
                  -3.1308287299502644, -0.03999633970588236},
             Case{"no proper maximum: centre values", 9, -1e-8, 0.4, std::exp(1.0), 0.0, 0.4, 0.0},
         }) {
        SCOPED_TRACE(c.what);
        // The correction applies with the full set of nine; eight or none leave the plain
        // quadratic result.
        info.mvBCorAbe.resize(c.coefficients);
        // Growing the vector again cannot restore values cut off by an earlier case, so the full
        // hanning set is assigned.
        if (c.coefficients == 9) info.mvBCorAbe = norvix::Vector<double>(
            {0.995354, 0.169257, 1.393056, 0.442406, -0.71798, -0.25162, 0.177511, 0.15812, -0.503299});
        double a = 0, x = 0, phi = 0, r = 0;
        // Log-magnitude terms come first (square, linear, constant), then the phase terms. For the
        // uncorrected cases the common divisor is (-2)^2 + 0.5^2 = 4.25, so x = -(-2 * 0.3 + 0.5 *
        // -0.2) / (2 * 4.25) = 0.0824 and r = -0.5 / (4 * 4.25) = -0.0294. With a curvature of
        // only -1e-8 the centre values come back: exp(1.0), phase 0.4, and 0 for x and r.
        info.estimateFromQuadratics(c.ka, 0.3, 1.0, 0.5, -0.2, c.qc, 1.0, a, x, phi, r);
        EXPECT_NEAR(a, c.a, 1e-6 * c.a);
        // The small absolute part is needed where the expected value is 0.
        EXPECT_NEAR(x, c.x, 1e-6 * std::fabs(c.x) + 1e-15);
        EXPECT_NEAR(phi, c.phi, 1e-6 * std::fabs(c.phi));
        EXPECT_NEAR(r, c.r, 1e-6 * std::fabs(c.r) + 1e-15);
    }
}

TEST(PeakSLInfo2Estimate, PeakFromThreeBins) {
    // hanning 64 in an FFT of 128 (oversampling 2): 2 pi / 64 radians per analysis bin. The left
    // neighbour's phase lies on the other side of pi and is unwrapped against the centre's.
    PeakSLInfo2 info;
    info.init(window(kWindowHanning, 64), 128, 2, kWindowHanning, 4, 5.0, 0.0, nullptr);
    struct Case {
        const char* what;
        int coefficients;
        double f, phi, a, sigma;
    };
    // The corrected case first: shrinking the coefficients to 8 drops p8 for good.
    for (const Case& c : {
             Case{"bias-corrected", 9, 0.15911741078743633, -3.030171150573689, 0.98912918491446,
                  -0.008784331184221296},
             Case{"uncorrected", 8, 0.15921714442479948, -3.0512692719256282, 0.9884330371539117,
                  -0.0030626539432585843},
         }) {
        SCOPED_TRACE(c.what);
        info.mvBCorAbe.resize(c.coefficients);
        double f = 0, phi = 0, a = 0, sigma = 0;
        // Log magnitudes left, centre, right, then the phases in the same order, then the bin. The
        // left phase 3.0 becomes 3.0 - 2 pi = -3.283, next to -3.1. The frequency is in cycles per
        // sample: uncorrected, the peak lies 0.19 bin above bin 10, and 10.19 / 64 = 0.1592.
        info.estimatePeak(std::log(0.6f), 0.0f, std::log(0.8f), 3.0f, -3.1f, -2.9f, 10, f, phi, a, sigma);
        EXPECT_NEAR(f, c.f, 1e-6 * c.f);
        EXPECT_NEAR(phi, c.phi, 1e-6 * std::fabs(c.phi));
        EXPECT_NEAR(a, c.a, 1e-6 * c.a);
        EXPECT_NEAR(sigma, c.sigma, 1e-5 * std::fabs(c.sigma));
    }
}

}  // namespace
