// The true-envelope analysis on hand-made FFT frames, with the envelope stage replaced by a test
// double that leaves a known log envelope (and phase) in the frame.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dsp/lsf.h"
#include "dsp/true_envelope.h"
#include "failing_allocation.h"
#include "modules/analysis/fft_method_fixture.h"
#include "modules/analysis/envelope_methods/analyse-tenv.h"
#include "norvix/norvix_error.h"
#include "platform/fpmode.h"

namespace {

using namespace fft_test;
using krv_2_99_94::InternalError;
using krv_2_99_94::KRVError;

// Feeds one prepared 256-point frame through the true-envelope analysis while a double overwrites
// the bins with a closed-form log envelope and phase, so expected outputs can be computed
// directly. TEnvRun sets default parameters, lets the test change them, then creates the module,
// connects it and fills the input. Tests call run and compare the bins and extended header of the
// output frame. Others call the exponential helper directly, or provoke errors at construction,
// connection, run time or allocation and check what is reported.
constexpr int N = 256;
constexpr int kBins = N / 2 + 1;

class TEnvDouble : public TEnv {
public:
    using TEnv::TEnv;
    void afpProcessPeaks(Position& needed) override {
        // The frame is picked before the base call, so the values written below go to the frame
        // that was at mPeakIt on entry, wherever the iterator stands afterwards. At the end of the
        // queue there is no frame and only the base runs.
        AnaFrame* frame = mPeakIt != mFrameQueue.end() ? *mPeakIt : nullptr;
        Fft::afpProcessPeaks(needed);
        if (!frame) return;
        // Written after the base stage so that its results cannot replace these values. The 129
        // bins include both bin 0 and the half-rate bin 128.
        for (int k = 0; k < kBins; ++k) {
            frame->mRealView[k] = logEnv(k);
            frame->mImagView[k] = envPhase(k);
        }
    }
    // The stage can be left out altogether (it needs the extended header itself).
    void afpModifyEnv(Position& needed) override {
        if (skipStage) {
            needed = mFrameQueue.end();
            return;
        }
        Fft::afpModifyEnv(needed);
    }
    double allPoleModel(const DataFrame& frame) override {
        // An empty polynomial keeps the real model. A filled one replaces the coefficients, and
        // the returned 0.5 reappears as the last header value in the Newton fallback test.
        if (polynomial.empty()) return TEnv::allPoleModel(frame);
        mARCoefs = polynomial;
        return 0.5;
    }
    // Stays between -1.5 and -0.5, so its exponential lies between about 0.22 and 0.61, far from
    // overflow or underflow.
    static float logEnv(int k) { return -1.0f + 0.5f * std::cos(0.05f * k); }
    // Bin 0 has 4.0, which wraps to about -2.283. Bins 0 to 14 lie above pi and bins 120 to 128
    // below -pi, so wrapping is exercised in both directions.
    static float envPhase(int k) { return 4.0f - 0.06f * k; }  // wraps above pi
    norvix::Vector<double> polynomial;
    bool skipStage = false;
};

struct TEnvRun {
    explicit TEnvRun(const std::function<void(AnalysisParams&)>& set = {}) : s({{"hanning", N}}, N) {
        AnalysisParams& a = s.g.mAnalysis[0];
        a.mAnalysisName = "tenv";
        a.mSpectrumRep = 0x200;
        a.mEnvTE = true;
        a.mEnvMethod = 267;
        a.mEnvOrder = 20;
        // Runs after the defaults and before the module is made, so a test can override any of
        // them and construction already sees the final values.
        if (set) set(a);
        tenv = &s.make<TEnvDouble>();
        s.connect();
        s.input.sizeAmpPhase(N, true, true);
        s.input.mAmpPhase = 0.5f;
        s.input.mEnergyNormFact = 2.0f;
        s.input.mHeader.mExt.mWinLength = N;
        s.input.mHeader.mTime = 0.5;
        s.input.mHeader.inSegEndTime = 0.5;
    }
    AnaFrame& out() { return *castToAnaFrame(s.module().mOutFrame); }
    int run(bool silent = false) {
        // Only the zero-frame flag marks silence; the prepared amplitudes stay as they are. The
        // tests expect run to return 1 for a sounding frame and 0 for a silent one.
        s.input.mZeroFrame = silent ? 1 : 0;
        return tenv->run_analysis(&s.input, s.module().mOutFrame);
    }
    FftSetup s;
    TEnvDouble* tenv;
};

// Subtracts the nearest multiple of 2 pi, leaving a value within pi of zero. For 4.0 the quotient
// 0.637 rounds to 1, giving 4.0 - 6.283 = -2.283.
float wrapped(float x) { return float(x - 2 * M_PI * std::round(x / (2 * M_PI))); }

TEST(TEnv, DeliversTheLinearEnvelopeWithZeroPhases) {
    TEnvRun r;
    EXPECT_EQ(r.tenv->representationCode(), 0x200u);
    EXPECT_EQ(r.run(), 1);
    for (int k = 0; k < kBins; ++k) {
        EXPECT_NEAR(r.out().mRealView[k], std::exp(TEnvDouble::logEnv(k)), 1e-6) << k;
        // The double did write phases into the frame, so zeros here show that they are dropped
        // when mEnvP is not set.
        EXPECT_EQ(r.out().mImagView[k], 0.0f) << k;
    }
    // Without a data output the header keeps what the envelope stage left.
    const FrameExtHeader& ext = r.out().mHeader.mExt;
    EXPECT_EQ(ext.mInfo, 3);
    EXPECT_EQ(ext.mSpecInfo.size(), r.tenv->mTrueEnv->mvCepstrum.size());
}

TEST(TEnv, InverseAndEnvelopePhase) {
    for (bool vector : {true, false}) {
        TEnvRun plain([](AnalysisParams& a) { a.mEnvP = true; });
        TEnvRun inverse([](AnalysisParams& a) {
            a.mEnvP = true;
            a.mAnalysisName = "tenv_inv";
        });
        // The switch is flipped after connection and before the run, so the same expectations hold
        // for both settings of the vector code.
        plain.s.g.mVectorCode[2] = vector;
        inverse.s.g.mVectorCode[2] = vector;
        EXPECT_EQ(inverse.tenv->mInverse, 1);
        EXPECT_NE(inverse.tenv->mTrueEnv->mFlags & TrueEnvelope::kKeepPhase, 0);
        plain.run();
        inverse.run();
        for (int k = 0; k < kBins; ++k) {
            const float a = plain.out().mRealView[k], b = inverse.out().mRealView[k];
            // The inverse negates the log envelope before the exponential, so the two amplitudes
            // are exp(L) and exp(-L), whose product is 1.
            EXPECT_NEAR(a * b, 1.0f, 1e-5) << k;
            // The last bin is expected to have phase 0 although the double leaves -3.68 there,
            // which would otherwise wrap to about 2.60.
            const float phase = k == kBins - 1 ? 0.0f : wrapped(TEnvDouble::envPhase(k));
            EXPECT_NEAR(plain.out().mImagView[k], phase, 1e-5) << k;
            EXPECT_NEAR(inverse.out().mImagView[k], k == kBins - 1 ? 0.0f : wrapped(-TEnvDouble::envPhase(k)), 1e-5)
                << k;
        }
    }
}

TEST(TEnv, SilentFrameCoefficients) {
    const struct {
        const char* name;
        bool lsf;
        bool automatic;
        int order;
    } cases[] = {{"lsf order 4", true, false, 4}, {"cepstrum fixed order", false, false, 30},
                 {"cepstrum automatic order", false, true, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEnvRun r([&](AnalysisParams& a) {
            a.mOGiven = true;
            a.mLsfOut = c.lsf;
            a.mLsfOrder = c.order;
            a.mLsfMethod = 1;
            // The LSF case keeps a separate envelope order of 20, so the five header values can
            // only follow from mLsfOrder.
            a.mEnvOrder = c.lsf ? 20 : c.order;
            a.mEnvPlus = c.automatic;
        });
        EXPECT_EQ(r.out().mHeader.mExt.mInfo, c.lsf ? 4 : 3);  // set at connection
        EXPECT_EQ(r.run(true), 0);
        const FrameExtHeader& ext = r.out().mHeader.mExt;
        // The input was flagged as zero, but the output frame must not be, since it still carries
        // usable coefficients.
        EXPECT_EQ(r.out().mZeroFrame, 0);
        if (c.lsf) {
            EXPECT_EQ(ext.mInfo, 4);
            ASSERT_EQ(ext.mSpecInfo.size(), 5);
            // Evenly spaced frequencies are the line spectrum of a flat envelope. For order 4 they
            // are 0.628, 1.257, 1.885 and 2.513, followed by one extra value, which is 0 for
            // silence.
            for (int k = 1; k <= 4; ++k) EXPECT_FLOAT_EQ(ext.mSpecInfo[k - 1], float(k * M_PI / 5));
            EXPECT_EQ(ext.mSpecInfo[4], 0.0f);
        } else if (!c.automatic) {
            EXPECT_EQ(ext.mInfo, 3);
            ASSERT_EQ(ext.mSpecInfo.size(), 30);
            for (int k = 0; k < 30; ++k) EXPECT_EQ(ext.mSpecInfo[k], 0.0f);
        } else {
            const norvix::Vector<float>& cepstrum = r.tenv->mTrueEnv->mvCepstrum;
            // With the automatic order the length is not known in advance, so the header is
            // compared with the envelope object's own cepstrum.
            ASSERT_EQ(ext.mSpecInfo.size(), cepstrum.size());
            for (int k = 0; k < cepstrum.size(); ++k) EXPECT_EQ(ext.mSpecInfo[k], cepstrum[k]);
        }
    }
}

TEST(TEnv, LineSpectralFrequenciesOfTheEnvelope) {
    TEnvRun cm([](AnalysisParams& a) {
        a.mOGiven = true;
        a.mLsfOut = true;
        a.mLsfOrder = 10;
        a.mLsfMethod = 1;
    });
    // Differs from the first run only in the method number, so both root finders work on the same
    // model.
    TEnvRun newton([](AnalysisParams& a) {
        a.mOGiven = true;
        a.mLsfOut = true;
        a.mLsfOrder = 10;
        a.mLsfMethod = 2;
    });
    cm.run();
    newton.run();
    const FrameExtHeader& a = cm.out().mHeader.mExt;
    const FrameExtHeader& b = newton.out().mHeader.mExt;
    ASSERT_EQ(a.mSpecInfo.size(), 11);
    ASSERT_EQ(b.mSpecInfo.size(), 11);
    for (int k = 0; k < 10; ++k) {
        // Line spectral frequencies must rise strictly and stay between 0 and pi; a repeated or
        // swapped root would fail here.
        EXPECT_GT(a.mSpecInfo[k], k == 0 ? 0.0f : a.mSpecInfo[k - 1]);
        EXPECT_LT(a.mSpecInfo[k], float(M_PI));
        EXPECT_NEAR(a.mSpecInfo[k], b.mSpecInfo[k], 1e-6);
    }
    EXPECT_GT(a.mSpecInfo[10], 0.0f);
    // Exact equality is asked here because the last value does not come from the root search.
    EXPECT_EQ(a.mSpecInfo[10], b.mSpecInfo[10]);
}

TEST(TEnv, NewtonFailureFallsBackAndKeepsItsRoots) {
    TEnvRun r([](AnalysisParams& a) {
        a.mOGiven = true;
        a.mLsfOut = true;
        a.mLsfOrder = 4;
        a.mLsfMethod = 2;
    });
    // A polynomial with zeros outside the unit circle: the half-order roots leave [-2, 2].
    r.tenv->polynomial = norvix::Vector<double>{1.0, -0.5, 0.3, 0.2, 4.0};
    norvix::Vector<double> expected, xP(2), xQ(2);
    norvix::Vector<double> grid = r.tenv->mLSFStartP;
    // Both half-order searches start from the same grid, read before the run because the module's
    // attempt changes its stored starting points.
    xP = grid;
    xQ = grid;
    bool diverged = false;
    // Calling the solver directly shows that this polynomial really fails, and leaves in xP and xQ
    // the values reached at the failure. They are compared with the module's starting points at
    // the end.
    try {
        poly2lsf_newton(r.tenv->polynomial, expected, xP, xQ, TEnv::kNewtonTolerance, TEnv::kNewtonSweeps, true);
    } catch (const norvix::error&) {
        diverged = true;
    }
    ASSERT_TRUE(diverged) << "the fixture polynomial must make Newton's method fail";
    poly2lsf_cm(r.tenv->polynomial, expected);

    testing::internal::CaptureStderr();
    r.run();
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The 0.5 is the header time set by TEnvRun.
    EXPECT_EQ(err.rfind("time= 0.5 norvix error: ", 0), 0u) << err;
    EXPECT_NE(err.find(" Fall back on the companion matrix method (poly2lsf_cm) (very slow)\n"), std::string::npos);
    const FrameExtHeader& ext = r.out().mHeader.mExt;
    ASSERT_EQ(ext.mSpecInfo.size(), 5);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(ext.mSpecInfo[k], float(expected[k])) << k;
    EXPECT_EQ(ext.mSpecInfo[4], 0.5f);
    // The fallback supplies the output, but the starting points keep what the failed iteration
    // reached instead of returning to the grid.
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(r.tenv->mLSFStartP[k], xP[k]) << k;
        EXPECT_EQ(r.tenv->mLSFStartQ[k], xQ[k]) << k;
    }
}

TEST(TEnv, ExponentialSaturatesAndKeepsNan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Nine values make two blocks of four and one left over. The values near 88.72 and -87.34 sit
    // at the logarithms of the largest and smallest normal floats, and negation moves each to the
    // other side.
    const std::vector<float> x = {100.0f, -100.0f, nan, 0.0f, 1.0f, 88.72283f, -87.33654f, -3.5f, 20.0f};
    krv::platform::FpuModeGuard modes("test");
    for (bool vector : {true, false}) {
        for (bool negate : {false, true}) {
            SCOPED_TRACE(std::string(vector ? "vector" : "scalar") + (negate ? " negated" : ""));
            // Every other float of a pair buffer, as in the frame's amplitude view.
            std::vector<float> pairs(2 * x.size(), 7.0f);
            for (size_t k = 0; k < x.size(); ++k) pairs[2 * k] = x[k];
            norvix::VectorSlice<float> view(pairs.data(), int(pairs.size()), 2);
            tenvExpView(view, negate, vector);
            for (size_t k = 0; k < x.size(); ++k) {
                const float v = negate ? -x[k] : x[k];
                const float got = pairs[2 * k];
                // The skipped float of each pair must keep its 7, which shows that the stride of 2
                // is respected when writing too.
                EXPECT_EQ(pairs[2 * k + 1], 7.0f);
                if (std::isnan(v)) {
                    EXPECT_TRUE(std::isnan(got));
                } else if (!vector || k + 1 == x.size()) {
                    // One by one through double (the last value is past the four-wide blocks).
                    EXPECT_EQ(got, float(std::exp(double(v)))) << v;
                } else if (v >= 88.72283f) {
                    // The vector form saturates at the bound itself, not only beyond it.
                    EXPECT_EQ(got, inf) << v;
                } else if (v <= -87.33654f) {
                    EXPECT_EQ(got, 0.0f) << v;
                } else {
                    // The tolerance is relative: for an input of 1 it allows about 5.4e-6 around
                    // 2.718.
                    EXPECT_NEAR(got, std::exp(double(v)), 2e-6 * std::exp(double(v))) << v;
                }
            }
        }
    }
}

TEST(TEnv, ScalarExponentialUnderTheRunModes) {
    krv::platform::FpuModeGuard modes("test");
    float values[2] = {100.0f, -100.0f};
    norvix::VectorSlice<float> view(values, 2, 1);
    tenvExpView(view, false, false);
    // In float range exp(100) overflows, while exp(-100) is subnormal and becomes 0 under the
    // guard's modes.
    EXPECT_EQ(values[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(values[1], 0.0f);
}

TEST(TEnv, ScalarExponentialWithoutFlushToZeroKeepsSubnormals) {
    float value = -100.0f;
    norvix::VectorSlice<float> view(&value, 1, 1);
    if (krv::platform::flush_to_zero_on()) GTEST_SKIP() << "flush-to-zero is on in this thread";
    tenvExpView(view, false, false);
    EXPECT_GT(value, 0.0f);
    // The result is subnormal, where floats are about 1.4e-45 apart. Rounding 3.72e-44 to that
    // grid costs at most half a step, which fits the tolerance.
    EXPECT_NEAR(double(value), 3.720076e-44, 1e-45);
}

TEST(TEnv, KeepsAPairRepresentationOtherThanComplex) {
    TEnvRun r([](AnalysisParams& a) { a.mSpectrumRep = 0x400; });
    EXPECT_EQ(r.tenv->representationCode(), 0x400u);
    r.run();
    for (int k = 0; k < kBins; ++k) EXPECT_EQ(r.out().mImagView[k], 0.0f) << k;
}

TEST(TEnv, OrderAboveHalfTheFftSize) {
    FftSetup s({{"hanning", 512}}, 512);
    s.g.mAnalysis[0].mEnvTE = true;
    s.g.mAnalysis[0].mEnvOrder = 300;
    // The order is checked in the constructor: 300 exceeds 512 / 2 = 256, so no connection is
    // needed to reach the error.
    const std::string text = fatal_text([&] { s.make<TEnv>(); });
    EXPECT_EQ(text, formatted("analyse-tenv:ordertolarge", 300, 256));
}

TEST(TEnv, ConnectionRefusals) {
    {
        FftSetup s({{"hanning", N}}, N);
        s.g.mAnalysis[0].mEnvTE = true;
        // Removing the processor between creation and connection is what triggers the internal
        // error.
        s.make<TEnv>().mEnvProcessor.reset();
        try {
            s.connect();
            ADD_FAILURE() << "no error";
        } catch (const InternalError& e) {
            EXPECT_NE(std::string(e.what()).find("Fft envelope processor is not initialized!"), std::string::npos);
            EXPECT_EQ(e.exitValue(), -1);
        }
    }
    {
        // The model order against the window, before any frame.
        FftSetup s({{"hanning", 40}}, 64);
        s.g.mAnalysis[0].mEnvTE = true;
        s.g.mAnalysis[0].mEnvOrder = 20;
        s.g.mAnalysis[0].mOGiven = true;
        s.g.mAnalysis[0].mLsfOut = true;
        // Order 44 is longer than the 40-sample window though shorter than the 64-point FFT, so
        // the window must be the limit that is applied.
        s.g.mAnalysis[0].mLsfOrder = 44;
        s.make<TEnv>();
        try {
            s.connect();
            ADD_FAILURE() << "no error";
        } catch (const norvix::error& e) {
            EXPECT_STREQ(e.what(), "norvix error: LSF computation: AR order cannot be bigger than the window length "
                                   "(try to reduce the LSF order)");
        }
    }
}

TEST(TEnv, OutputFrameWithoutExtendedHeader) {
    TEnvRun r([](AnalysisParams& a) { a.mOGiven = true; });
    // Both changes are needed: the envelope stage requires the extended header itself and would
    // otherwise be reached before the check in run_analysis.
    r.tenv->skipStage = true;
    r.out().mHeader.mExtValid = 0;
    try {
        r.run();
        ADD_FAILURE() << "no error";
    } catch (const KRVError& e) {
        EXPECT_NE(std::string(e.what()).find("TEnv::run_analysis"), std::string::npos) << e.what();
        EXPECT_EQ(e.exitValue(), -1);
    }
}

// The method's allocation fails: fatal, naming the factory.
TEST(TEnv, AllocationFailureIsFatal) {
#if !KRV_TRAPS_ALLOCATIONS
    GTEST_SKIP() << "sanitizer build";
#else
    FftSetup s;
    s.g.mAnalysis[0].mEnvTE = true;
    // Armed only after the setup exists and cleared right after the call, so other allocations of
    // the same size are not made to fail.
    gFailingSize = sizeof(TEnv);
    const std::string text = fatal_text([&] { delete new_tenv(s.g.mAnalysis[0], &s.g, 0, 0); });
    gFailingSize = 0;
    EXPECT_EQ(text, formatted("analyse:modallocerror", "new_tenv", "std::bad_alloc"));
#endif
}

}  // namespace
