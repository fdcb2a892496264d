// The voice-conversion filter on hand-made frames: the option text and its report, the order of a
// frame, the set-up (warped axis, start values, Leja order), the arithmetic of one frame, the
// combination into the chain response, and the frames the model cannot convert.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "conversion_model_file.h"
#include "dsp/lpc.h"
#include "dsp/spekra_fft.h"
#include "modules/connexion.h"
#include "modules/filters/conversion_model.h"
#include "modules/filters/filtre-vconv.h"
#include "modules/filters/vconv_fixtures.h"
#include "norvix/norvix_error.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace vc = krvtest::vconv;

namespace {

// Pending output is flushed before the rewind, so the text read back is complete. The position is
// left at the end of the file, and closing it stays with the caller.
std::string read_back(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    // The character is held in an int, because a char could not tell EOF from a byte of the text.
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(char(c));
    return text;
}

// A spectrum frame of FFT size N at rate fs; amplitudes given (or 1), phase k / 100 in bin k.
std::unique_ptr<DataFrame> spectrum_frame(double fs, int N, const std::vector<float>& amplitudes = {},
                                          bool extended = true) {
    // N + 2 floats hold N/2 + 1 amplitude and phase pairs: N = 1024 gives 1026 values for bins 0
    // to 512.
    auto frame = std::make_unique<DataFrame>(N + 2, kReprAmpPhase, extended);
    frame->mHeader.mSampleRate = fs;
    frame->mHeader.mTime = 0.5;
    frame->mHeader.frameStep = 256.0;
    frame->mHeader.inframeStep = 256.0;
    // The extended fields are written only when the frame has an extended header. A frame without
    // one serves the test in which automatic order has no F0 to read.
    if (extended) {
        frame->mHeader.mExt.mWinLength = N;
        frame->mHeader.mExt.mNormFact = 1.0f;
    }
    // The data gets its full size before the views are set, since the loop below writes all N/2 +
    // 1 bins through them.
    frame->mData.resize(N + 2);
    frame->setComplexViews();
    for (int k = 0; k <= N / 2; ++k) {
        // An empty vector means amplitude 1 in every bin. Otherwise it must hold at least N/2 + 1
        // values, as no length is checked here.
        frame->mRealView[k] = amplitudes.empty() ? 1.0f : amplitudes[size_t(k)];
        frame->mImagView[k] = float(k) / 100.0f;
    }
    return frame;
}

// Amplitudes of a Hann-windowed block of the vowel, FFT size 1024.
std::vector<float> vowel_amplitudes(size_t start = 20000) {
    // The block must lie within the one second of signal: start + 1024 may not exceed its length.
    const std::vector<double> x = vc::vowel(1.0);
    const int n = 1024;
    std::vector<double> block(n), packed(n);
    for (int i = 0; i < n; ++i) block[size_t(i)] = x[start + size_t(i)] * (0.5 - 0.5 * std::cos(2 * M_PI * i / n));
    // The packed result keeps the two purely real bins in front, bin 0 at [0] and bin n/2 at [1].
    // Bin k between them has its real part at [2k] and its imaginary part at [2k + 1], which is
    // why those two bins are read apart from the loop.
    spekra::realfft_double(block.data(), packed.data(), n, 1, nullptr);
    std::vector<float> a(n / 2 + 1);
    a[0] = float(std::fabs(packed[0]));
    a[n / 2] = float(std::fabs(packed[1]));
    for (int k = 1; k < n / 2; ++k) a[size_t(k)] = float(std::hypot(packed[2 * k], packed[2 * k + 1]));
    return a;
}

// Holds one filter at a time together with the globals it is built on. Members are destroyed in
// reverse order, so the filter goes before the Globals whose links it was given, and the model's
// folder goes last.
class VConvFilter : public ::testing::Test {
protected:
    void SetUp() override { krvtest::load_built_catalogue(); }

    // The default name is written anew on each call. A test that needs a second model file beside
    // the filter's own passes another name.
    std::string model(const krvtest::ConversionModelSpec& spec, const std::string& name = "m.bin") {
        const std::string path = (dir.path() / name).string();
        krvtest::write_conversion_model(path, spec);
        return path;
    }
    // A filter on `frame` with the given option text (after the model's path).
    VConv_Filtre& make(const krvtest::ConversionModelSpec& spec, const std::string& options, DataFrame& frame,
                       int mode = kCombineDirect, bool apply = true) {
        // The options are appended straight to the path, so a non-empty text has to begin with its
        // own comma, as in ",ord=100".
        const std::string text = model(spec) + options;
        // The new filter replaces the one from an earlier call, which is destroyed here. A
        // reference returned by that earlier call must not be used any more.
        filter = std::make_unique<VConv_Filtre>(text.c_str(), g.mFilterLinks[0], g.mFilterChainFlag[0], apply, mode,
                                                true, false, &g, 0, 0);
        // Connecting is part of making the filter, so the axes and start values are ready when the
        // reference is returned. A test of a failing connection has to build its filter itself.
        filter->connect(&frame);
        return *filter;
    }

    krvtest::TempDir dir;
    krvtest::CapturedErrors errors;
    Globals g;
    std::unique_ptr<VConv_Filtre> filter;
};

// An accepted text gives an empty string, so accepted and refused texts can share one table. Only
// ParameterError is caught; another exception would leave the helper and fail the test.
std::string failure_of(const char* text) {
    try {
        parse_vconv_options(text);
    } catch (const krv::ParameterError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(VConvOptionText, SettingsTable) {
    struct Case {
        const char* text;
        int method;
        float orderF0, precision, scale;
        int mode;
        bool autoOrder;
        double number;
    };
    // The rows fix how loosely options are read. The first letter is enough to choose the method
    // ("companion", "n2"), and the later choice wins, so "n,c" ends at method 1. Blanks before a
    // number and text after it are skipped, as in "ord=a 150x", which gives 150. A single comma at
    // the end is allowed.
    const Case cases[] = {
        {"m.bin", 1, 140, 2, 1, 4611, false, 0},
        {"m.bin,n,ord=a200,f0sc=1.5", 2, 200, 2, 1.5, 4611, true, 0},
        {"m.bin,ord= 180", 1, 180, 2, 1, 4611, false, 0},
        {"m.bin,companion", 1, 140, 2, 1, 4611, false, 0},
        {"m.bin,n2", 2, 140, 2, 1, 4611, false, 0},
        {"m.bin,n,c", 1, 140, 2, 1, 4611, false, 0},
        {"m.bin,prec=3.5,mode=4609", 1, 140, 3.5, 1, 4609, false, 0},
        {"m.bin,0.8", 1, 140, 2, 1, 4611, false, 0.8},
        {"m.bin,", 1, 140, 2, 1, 4611, false, 0},
        {"m.bin,ord=a 150x,n", 2, 150, 2, 1, 4611, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const VConvOptions o = parse_vconv_options(c.text);
        EXPECT_EQ(o.modelFile, "m.bin");
        EXPECT_EQ(o.lsfMethod, c.method);
        EXPECT_EQ(o.orderF0, c.orderF0);
        EXPECT_EQ(o.envPrecision, c.precision);
        EXPECT_EQ(o.orderScale, c.scale);
        EXPECT_EQ(o.mode, c.mode);
        EXPECT_EQ(o.autoOrder, c.autoOrder);
        // Both sides are compared as double. 0.8 has no exact binary form, so a number that had
        // passed through float on its way would not be equal.
        EXPECT_EQ(o.normalisation, c.number);
    }
    // A blank inside the path belongs to the file name; the name ends at the comma, not at white
    // space.
    EXPECT_EQ(parse_vconv_options("dir/with space.bin").modelFile, "dir/with space.bin");
}

TEST(VConvOptionText, RefusedOptions) {
    const std::string unknown = "Korvane::Parameter Error::leccmd::\nConversion: unknown option after the comma.\n\n";
    const std::string notAbove =
        "Korvane::Parameter Error::leccmd::\nConversion: ord= and f0sc= need a number above 0.\n\n";
    // A bare number has to start with a digit: "0.8" is accepted in the table above, while ".5"
    // and "-1" are unknown options. One closing comma is accepted, but a second one leaves an
    // empty option, which is refused.
    for (const char* text : {"m.bin,x", "m.bin,,c", "m.bin,-1", "m.bin,.5", "m.bin,c,", "m.bin,c,,"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failure_of(text), std::string(text) == "m.bin,c," ? "" : unknown);
    }
    // A missing number, NaN and infinity get the same text as zero and negative values. A plain
    // "value <= 0" test would let NaN through, since comparisons with NaN are false.
    for (const char* text : {"m.bin,ord=0", "m.bin,ord=a0", "m.bin,f0sc=0", "m.bin,f0sc=-1", "m.bin,ord=-5",
                             "m.bin,ord=", "m.bin,f0sc=nan", "m.bin,f0sc=inf"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failure_of(text), notAbove);
    }
}

TEST(VConvOptionText, Report) {
    struct Case {
        const char* text;
        const char* report;
    };
    // The model line is expected both first and last. The scaling line appears for f0sc=1.5 but
    // not in the first case, where the factor stays at 1.
    const Case cases[] = {
        {"m.bin",
         "Conversion using model: m.bin\n   Without global normalisation\n"
         "   Using the companion matrix method (slow, but always stable)\n"
         "   order fixed - max F0 for order 140\nConversion using model: m.bin\n"},
        {"m.bin,n,ord=a200,f0sc=1.5,0.8",
         "Conversion using model: m.bin\n   Global normalisation coefficient= 0.8\n"
         "   Using the Newton's method (fast, but unstable with high orders)\n"
         "   order automatic with minimum related to f0 below 200\n   order scaling factor  1.5\n"
         "Conversion using model: m.bin\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FILE* f = std::tmpfile();
        report_vconv_options(parse_vconv_options(c.text), f);
        EXPECT_EQ(read_back(f), c.report);
        std::fclose(f);
    }
}

TEST_F(VConvFilter, NormalisationNumberGoesToTheModel) {
    auto frame = spectrum_frame(44100, 1024);
    // This reference is used up before the next call of make, which destroys the filter behind it.
    VConv_Filtre& plain = make(vc::identity_model(), "", *frame);
    EXPECT_EQ(plain.mModel->normCoef, 0.0f);
    VConv_Filtre& f = make(vc::identity_model(), ",0.8", *frame);
    EXPECT_EQ(f.mModel->normCoef, 0.8f);
    FILE* sink = std::tmpfile();
    // The reference model has its own file, is given the coefficient first and then computes its
    // matrix. Equality element by element shows that the filter's matrix was computed with 0.8 as
    // well, not merely that the number was stored.
    ConversionModel reference(model(vc::identity_model(), "r.bin").c_str(), sink);
    reference.normCoef = 0.8f;
    reference.computeLCMatrix();
    ASSERT_EQ(f.mModel->lcMatrix.rows(), reference.lcMatrix.rows());
    for (int i = 0; i < reference.lcMatrix.rows(); ++i)
        for (int j = 0; j < reference.lcMatrix.cols(); ++j)
            EXPECT_EQ(f.mModel->lcMatrix(i, j), reference.lcMatrix(i, j));
    std::fclose(sink);
}

TEST_F(VConvFilter, OrderOfAFrame) {
    struct Case {
        const char* options;
        double f0;
        int order;
    };
    // The orders fit fs / (2 F0) times the scale, rounded to the nearest whole number: 44100 / 280
    // = 157.5 gives 158, and 44100 / 240 * 1.5 = 275.6 gives 276. A fixed order ignores the
    // frame's F0. With "a200" an F0 of 120 raises the order, while 300, 0 and -1 all fall back to
    // the order for 200 Hz, 110.25 * 1.5 = 165.4, so 165.
    const Case cases[] = {
        {"", 120.0, 158},          {"", -1.0, 158},
        {",ord=100", 300.0, 221},  {",ord=a200,f0sc=1.5", 120.0, 276},
        {",ord=a200,f0sc=1.5", -1.0, 165}, {",ord=a200,f0sc=1.5", 300.0, 165},
        {",ord=a200,f0sc=1.5", 0.0, 165},
    };
    auto frame = spectrum_frame(44100, 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " " + std::to_string(c.f0));
        VConv_Filtre& f = make(vc::target_model(), c.options, *frame);
        // F0 is written after the filter is connected, so frameOrder must read it from the frame
        // at the call and not keep a value from the set-up.
        frame->mHeader.mExt.mF0 = c.f0;
        EXPECT_EQ(f.frameOrder(), c.order);
    }
    // Automatic order needs the extended header.
    auto bare = spectrum_frame(44100, 1024, {}, false);
    // Making and connecting the filter stands outside the try block: the missing header is
    // expected to be reported when the frame is run, not before.
    VConv_Filtre& f = make(vc::target_model(), ",ord=a200", *bare);
    try {
        f.run_ad();
        ADD_FAILURE() << "no error";
    } catch (const krv::KRVError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("VConv_Filtre::run_ad"), std::string::npos) << what;
        EXPECT_NE(what.find("cannot retrieve extended header info\n"), std::string::npos) << what;
    }
}

TEST_F(VConvFilter, WarpedAxis) {
    struct Point {
        int index;
        double value;
    };
    struct Case {
        double fs;
        int N;
        std::vector<Point> points;
    };
    // The points lie on both sides of 1000 Hz, where the axis stops being straight. At 16 kHz a
    // bin is 31.25 Hz wide, so bin 32 is 1000 Hz and still 32 * 2.597874 = 83.132, while bin 33 at
    // 85.690 is already below the straight line's 85.730. At 44.1 kHz the bend falls between bins
    // 23 and 24.
    const Case cases[] = {
        {16000, 512, {{1, 2.597874}, {2, 5.195747}, {32, 83.13196}, {33, 85.69006}, {255, 255.6746}}},
        {44100, 1024, {{1, 5.386835}, {23, 123.8972}, {24, 129.2150}, {511, 511.7555}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fs);
        auto frame = spectrum_frame(c.fs, c.N);
        VConv_Filtre& f = make(vc::target_model(), "", *frame);
        ASSERT_EQ(f.mWarpAxis.size(), c.N / 2 + 1);
        ASSERT_EQ(f.mBinAxis.size(), c.N / 2 + 1);
        // Both ends are fixed points: bin 0 and bin N/2 map exactly onto themselves, so warped
        // positions stay within the spectrum.
        EXPECT_EQ(f.mWarpAxis[0], 0.0f);
        EXPECT_EQ(f.mWarpAxis[c.N / 2], float(c.N / 2));
        for (const Point& p : c.points) {
            // Seven printed digits: [255] at 16 kHz is 3.7e-5 from its float value.
            const double tolerance = c.fs == 16000 && p.index == 255 ? 4e-5 : 5e-7 * p.value;
            EXPECT_NEAR(f.mWarpAxis[p.index], p.value, tolerance) << p.index;
        }
        // The axis must rise strictly; two bins at one position would leave interpolation over it
        // with a zero interval.
        for (int i = 1; i <= c.N / 2; ++i) ASSERT_GT(f.mWarpAxis[i], f.mWarpAxis[i - 1]) << i;
        for (int i = 0; i <= c.N / 2; ++i) ASSERT_EQ(f.mBinAxis[i], float(i));
    }
    // Up to 2 kHz, and without a warped estimate, the axis is the bins'.
    for (auto [fs, options] : {std::pair{2000.0, ""}, std::pair{44100.0, ",mode=4609"}, std::pair{44100.0, ",mode=515"}}) {
        SCOPED_TRACE(std::to_string(fs) + options);
        auto frame = spectrum_frame(fs, 256);
        VConv_Filtre& f = make(vc::target_model(), options, *frame);
        for (int i = 0; i <= 128; ++i) ASSERT_EQ(f.mWarpAxis[i], float(i)) << i;
    }
}

TEST_F(VConvFilter, StartValuesLejaOrderAndASecondSetUp) {
    auto frame = spectrum_frame(44100, 1024);
    // The n start values are the midpoints of n equal parts of -1 to 1, (2i + 1) / n - 1. For n =
    // 5 this gives -0.8 to 0.8 in steps of 0.4.
    const std::vector<double> fifths{-0.8, -0.4, 0.0, 0.4, 0.8};
    VConv_Filtre& f = make(vc::target_model(), "", *frame);
    for (const norvix::Vector<double>* v :
         {&f.mNewtonStartRecoA, &f.mNewtonStartRecoB, &f.mNewtonStartTransfoA, &f.mNewtonStartTransfoB}) {
        ASSERT_EQ(v->size(), 5);
        for (int i = 0; i < 5; ++i) EXPECT_NEAR((*v)[i], fifths[size_t(i)], 1e-15);
    }
    EXPECT_EQ(f.mLejaOrder.size(), 10);
    EXPECT_EQ(f.mModel->recoDimension(), 11);

    // A recognition dimension of 10 leaves four start values where 11 leaves five. Quarters are
    // exact in binary, so they are compared without a tolerance.
    VConv_Filtre& ten = make(vc::identity_model(10, 8), "", *frame);
    ASSERT_EQ(ten.mNewtonStartRecoA.size(), 4);
    const double quarters[] = {-0.75, -0.25, 0.25, 0.75};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ten.mNewtonStartRecoA[i], quarters[i]);

    // A second set-up keeps the per-bin vectors and puts the start values back.
    VConv_Filtre& again = make(vc::target_model(), ",n", *frame);
    again.run_ad();
    // These are copies, not views: the second set-up works on the same storage, and a view would
    // only be compared with itself.
    const std::vector<float> inBins(again.mInEnvBins.begin(), again.mInEnvBins.end());
    const std::vector<float> convBins(again.mConvEnvBins.begin(), again.mConvEnvBins.end());
    const float* storage = again.mInEnvBins.data();
    EXPECT_NE(again.mNewtonStartRecoA[0], -0.8);  // refined by the frame
    // Rate and size are unchanged, so the vectors need no new storage. The address and contents
    // must survive, while the start values refined by the frame must not.
    again.setup(44100, 1024);
    EXPECT_EQ(again.mInEnvBins.data(), storage);
    EXPECT_EQ(std::vector<float>(again.mInEnvBins.begin(), again.mInEnvBins.end()), inBins);
    EXPECT_EQ(std::vector<float>(again.mConvEnvBins.begin(), again.mConvEnvBins.end()), convBins);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(again.mNewtonStartRecoA[i], fifths[size_t(i)], 1e-15);
}

TEST_F(VConvFilter, ConnectWithoutALeftFrame) {
    // Built by hand, because make would connect a frame at once.
    filter = std::make_unique<VConv_Filtre>(model(vc::target_model()).c_str(), g.mFilterLinks[0],
                                            g.mFilterChainFlag[0], true, kCombineDirect, true, false, &g, 0, 0);
    try {
        filter->connect(nullptr);
        ADD_FAILURE() << "no error";
    } catch (const norvix::error& e) {
        EXPECT_STREQ(e.what(), "norvix error: There is no left connection.");
    }
    // The error has to come before the set-up: neither an output frame nor an axis may exist after
    // it.
    EXPECT_EQ(filter->mOutFrame, nullptr);
    EXPECT_TRUE(filter->mBinAxis.empty());
}

TEST_F(VConvFilter, ArithmeticOfAFrame) {
    auto frame = spectrum_frame(44100, 1024, vowel_amplitudes());
    VConv_Filtre& f = make(vc::identity_model(), "", *frame);
    ASSERT_EQ(f.run(true), kRunFrame);
    // Checked first, because a frame that is not converted is passed through and the values below
    // would say nothing.
    ASSERT_TRUE(f.mConverted);
    // D_t = D_r - 1: the transformation reuses the recognition.
    EXPECT_EQ(f.mTransfoGain, f.mRecoGain);
    ASSERT_EQ(f.mTransfoPoly.size(), 25);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(f.mTransfoPoly[i], f.mRecoPoly[i]);
    ASSERT_EQ(f.mTransfoLsf.size(), 24);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(f.mTransfoLsf[i], f.mRecoLsf[i]);
    ASSERT_EQ(f.mRecoFeatures.size(), 25);
    EXPECT_EQ(f.mRecoFeatures[0], f.mRecoGain);
    // The identity gives the polynomial back.
    ASSERT_EQ(f.mConvPoly.size(), 25);
    // The polynomial has been through its converted form and back, so it returns within rounding
    // and not bit for bit.
    for (int i = 0; i < 25; ++i) EXPECT_NEAR(f.mConvPoly[i], f.mTransfoPoly[i], 1e-8) << i;
    // gain = (g / |A|) / envelope, both read at the warped positions.
    auto model_at = [&](double j) {
        // Evaluates g / |A| directly on the unit circle at angle pi * j / 512, independently of
        // the filter's own transform. Position 512 is half the sampling rate.
        std::complex<double> sum = 0.0;
        for (int i = 0; i < 25; ++i) sum += f.mTransfoPoly[i] * std::polar(1.0, -M_PI * j * i / 512);
        return f.mTransfoGain / std::abs(sum);
    };
    auto envelope_at = [&](double x) {
        // The lower index is held at 511, so x = 512 is read with weight 1 from bin 512 and bin
        // 513 is never touched.
        const int j = std::min(int(x), 511);
        return f.mInEnv[j] + (x - j) * (f.mInEnv[j + 1] - f.mInEnv[j]);
    };
    for (int k = 0; k <= 512; k += 7) {
        // The model curve is interpolated between whole bins, not evaluated at the fractional
        // position. For k = 23 the position is 123.897, so bins 123 and 124 count with 0.103 and
        // 0.897.
        const double w = f.mWarpAxis[k];
        const double j = std::floor(w), t = w - j;
        const double model = j >= 512 ? model_at(512) : (1 - t) * model_at(j) + t * model_at(j + 1);
        EXPECT_NEAR(f.mConvGain[k], model / envelope_at(w), 1e-4 * model / envelope_at(w)) << k;
    }
    // Direct: amplitudes scaled, phases copied bit for bit.
    for (int k = 0; k <= 512; ++k) {
        ASSERT_EQ(f.mOutFrame->mRealView[k], frame->mRealView[k] * f.mConvGain[k]) << k;
        ASSERT_EQ(f.mOutFrame->mImagView[k], frame->mImagView[k]) << k;
    }
}

TEST_F(VConvFilter, OwnTransformationPolynomial) {
    auto frame = spectrum_frame(44100, 1024, vowel_amplitudes());
    // With dimensions 12 and 10 the transformation is not one below the recognition, so it cannot
    // borrow that polynomial and needs an order 10 solution of its own.
    VConv_Filtre& f = make(vc::identity_model(12, 10), "", *frame);
    ASSERT_EQ(f.run(true), kRunFrame);
    ASSERT_EQ(f.mRecoPoly.size(), 12);
    ASSERT_EQ(f.mTransfoPoly.size(), 11);
    ASSERT_EQ(f.mTransfoLsf.size(), 10);
    norvix::Vector<double> a(11);
    // The expected values come from the same autocorrelation solved at order 10: 11 coefficients
    // including the leading one, with the root of the residual energy as gain.
    const double e = levinson(f.mAutocorr.halfRealView(), a);
    EXPECT_EQ(f.mTransfoGain, float(std::sqrt(std::fabs(e))));
    for (int i = 0; i < 11; ++i) EXPECT_EQ(f.mTransfoPoly[i], a[i]);
    EXPECT_NE(f.mTransfoGain, f.mRecoGain);
}

TEST_F(VConvFilter, LinearAxisGainIsTheRatioAtTheSameBin) {
    auto frame = spectrum_frame(44100, 1024, vowel_amplitudes());
    // Without warping, position and bin coincide, so nothing is interpolated and the gain must be
    // the plain quotient of the two envelopes.
    VConv_Filtre& f = make(vc::target_model(), ",mode=4609", *frame);
    ASSERT_EQ(f.run(true), kRunFrame);
    for (int k = 0; k <= 512; ++k)
        ASSERT_NEAR(f.mConvGain[k], f.mConvEnv[k] / f.mInEnv[k], 1e-6 * f.mConvGain[k]) << k;
}

TEST_F(VConvFilter, Combination) {
    // A negative gain marks a link that no filter has written yet.
    constexpr float kUnset = -1.0f;
    struct Case {
        const char* name;
        int mode;
        bool transparent;
        float before;
    };
    const Case cases[] = {
        {"max unset", kCombineMax, false, kUnset}, {"max 0.5", kCombineMax, false, 0.5f},
        {"max transparent", kCombineMax, true, 0.5f}, {"mul unset", kCombineMul, false, kUnset},
        {"mul 0.5", kCombineMul, false, 0.5f},     {"mul muted", kCombineMul, false, -0.0f},
    };
    const std::vector<float> amplitudes = vowel_amplitudes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = spectrum_frame(44100, 1024, amplitudes);
        // The links are emptied first, so the size of 513 checked below must come from the new
        // filter.
        g.mFilterLinks[0].clear();
        VConv_Filtre& f = make(vc::target_model(), "", *frame, c.mode, false);
        f.transparent = c.transparent;
        ASSERT_EQ(g.mFilterLinks[0].size(), 513u);
        // Filled after the filter is made, since making it sets the size. The phase of 0.25 is a
        // marker that combining must leave alone.
        for (ResponsePair& p : g.mFilterLinks[0]) p = ResponsePair{c.before, 0.25f};
        f.run_ad();
        for (int k = 0; k < 513; ++k) {
            const float gain = f.mConvGain[k];
            const ResponsePair r = g.mFilterLinks[0][size_t(k)];
            float expected = c.before;
            if (c.mode == kCombineMax && !c.transparent) expected = std::max(c.before, gain);
            // Negative zero passes the ">= 0" test, so a muted link is multiplied and not taken
            // for an unset one: -0.0 times a positive gain stays -0.0, whereas -1 is replaced by
            // the gain.
            if (c.mode == kCombineMul) expected = c.before >= 0.0f ? c.before * gain : gain;
            ASSERT_EQ(r.gain, expected) << k;
            // Compared apart from the value, because -0.0 == 0.0 holds and the equality above
            // would miss a lost sign.
            ASSERT_EQ(std::signbit(r.gain), std::signbit(expected)) << k;
            ASSERT_EQ(r.phase, 0.25f) << k;
            ASSERT_EQ(frame->mRealView[k], amplitudes[size_t(k)]) << k;
        }
    }
}

TEST_F(VConvFilter, FramesTheModelCannotConvert) {
    auto frame = spectrum_frame(44100, 1024, vowel_amplitudes());
    VConv_Filtre& f = make(vc::unreachable_model(), "", *frame);
    // A frame that cannot be converted is no failure of the run: the usual status comes back and
    // the input goes out unchanged.
    ASSERT_EQ(f.run(true), kRunFrame);
    EXPECT_FALSE(f.mConverted);
    for (int k = 0; k <= 512; ++k) {
        ASSERT_EQ(f.mOutFrame->mRealView[k], frame->mRealView[k]) << k;
        ASSERT_EQ(f.mOutFrame->mImagView[k], frame->mImagView[k]) << k;
    }
    g.mFilterLinks[0].clear();
    VConv_Filtre& mul = make(vc::unreachable_model(), "", *frame, kCombineMul, false);
    for (ResponsePair& p : g.mFilterLinks[0]) p = ResponsePair{0.5f, 0.0f};
    // In the chain, passing through means leaving the links as they are, so 0.5 must stay 0.5.
    mul.run_ad();
    for (const ResponsePair& p : g.mFilterLinks[0]) ASSERT_EQ(p.gain, 0.5f);
}
