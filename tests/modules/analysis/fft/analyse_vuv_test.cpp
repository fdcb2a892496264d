// Settling of the voiced/unvoiced frequency over queued frames: the median of the neighbours'
// raw estimates, the look-ahead wait, the end of data, the restart reset, the sinusoidal limit
// and the trimming of the sinusoidal spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "modules/analysis/fft_method_fixture.h"

namespace {

using namespace fft_test;

// A method sized by hand (44.1 kHz, N = 2048) that needs the voicing frequency.
struct Settling {
    Settling() {
        Fft& f = setup.make();
        f.mFftSize = 2048;
        f.mSampleRate = kRate;
        f.mInvSampleRate = 1.0 / kRate;
        f.mBinWidth = static_cast<float>(kRate / 2048);
        f.mForceRandom = true;
        f.mVoicingFactor = 1.0f;
        fft = &f;
    }
    // Appends a frame at time t with raw estimate raw and smoothing request (or given value) vuf.
    AnaFrame& add(double t, float raw, double vuf = -4.0) {
        auto* frame = new AnaFrame(2050, kReprAmpPhase);
        frame->mHeader.inSegEndTime = t;
        frame->mHeader.origTimes.push_back(t);
        frame->mHeader.mExt.mWinLength = 2048;
        frame->mHeader.mExt.mVUFreq = vuf;
        frame->mVUFreqEstimate = raw;
        fft->mFrameQueue.push_back(frame);
        return *frame;
    }
    AnaFrame& addEnd(double t) {
        AnaFrame& frame = add(t, -1.0f);
        frame.mHeader.mEndOfData = 1;
        return frame;
    }
    // Settles from the first queued frame (or where the last call stopped) to the end.
    Fft::Position run(bool restartFromFront = true) {
        if (restartFromFront) fft->mVufIt = fft->mFrameQueue.begin();
        fft->mVufLimit = fft->mFrameQueue.end();
        Fft::Position needed;
        fft->finalizeVUF(needed);
        return needed;
    }
    AnaFrame& frame(int k) {
        Fft::Position p = fft->mFrameQueue.begin();
        while (k-- > 0) ++p;
        return **p;
    }
    double vuf(int k) { return frame(k).mHeader.mExt.mVUFreq; }

    FftSetup setup;
    Fft* fft;
};

TEST(VufSettling, MedianOfNeighbours) {
    struct Case {
        const char* name;
        std::vector<float> raws;  // frames 10 ms apart, then the end of data
        float scale;
        std::vector<double> settled;
    };
    const Case cases[] = {
        {"three estimates", {100.0f, 200.0f, 900.0f}, 1.0f, {200.0, 200.0, 200.0}},
        {"two estimates: the mean", {100.0f, 200.0f}, 1.0f, {150.0, 150.0}},
        {"own -1 and no neighbour", {-1.0f}, 1.0f, {-1.0}},
        {"own -1 scaled", {-1.0f, -1.0f}, 2.0f, {-2.0, -2.0}},
        {"negative neighbours give nothing", {-1.0f, 400.0f}, 1.0f, {-1.0 / 2 + 400.0 / 2, 400.0}},
        {"scale as float", {100.0f, 333.3f}, 2.0f, {double(216.65f * 2.0f), double(216.65f * 2.0f)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settling s;
        s.fft->mVoicingFactor = c.scale;
        for (size_t k = 0; k < c.raws.size(); ++k) s.add(0.01 * k, c.raws[k]);
        s.addEnd(0.01 * c.raws.size());
        s.run();
        EXPECT_TRUE(s.fft->mVufIt == s.fft->mFrameQueue.end());
        for (size_t k = 0; k < c.settled.size(); ++k) EXPECT_FLOAT_EQ(s.vuf(int(k)), c.settled[k]) << k;
    }
}

TEST(VufSettling, WaitsForTheHalfWindowOfLookAhead) {
    const double W = 4 * 2048 / kRate * 0.125;
    EXPECT_NEAR(W, 0.023220, 1e-6);
    Settling s;
    s.add(0.0, 100.0f);
    s.add(W - 1e-6, 300.0f);
    Fft::Position needed = s.run();
    EXPECT_TRUE(s.fft->mVufIt == s.fft->mFrameQueue.begin());  // pending
    EXPECT_TRUE(needed == s.fft->mFrameQueue.begin());
    EXPECT_EQ(s.vuf(0), -4.0);

    s.add(W + 1e-6, 500.0f);
    s.run(false);
    EXPECT_DOUBLE_EQ(s.vuf(0), 200.0);  // 100 and 300; 500 lies beyond W
    EXPECT_EQ(s.vuf(1), -4.0);          // its own half window reaches beyond the horizon
}

TEST(VufSettling, EndOfDataSettlesEveryPendingFrame) {
    Settling s;
    s.add(0.0, 100.0f);
    s.add(0.001, 100.0f);
    s.addEnd(0.002);
    s.add(0.003, 100.0f);  // behind the end: never settled
    s.fft->mVufIt = s.fft->mFrameQueue.begin();
    s.fft->mVufLimit = s.fft->mFrameQueue.end();
    Fft::Position needed;
    s.fft->finalizeVUF(needed);
    EXPECT_TRUE(s.fft->mVufIt == s.fft->mVufLimit);
    EXPECT_TRUE(needed == s.fft->mVufLimit);
    EXPECT_DOUBLE_EQ(s.vuf(0), 100.0);
    EXPECT_DOUBLE_EQ(s.vuf(1), 100.0);
    EXPECT_EQ(s.vuf(3), -4.0);
}

TEST(VufSettling, GivenValueSettlesAtOnce) {
    Settling s;
    s.add(0.0, 300.0f, 0.0);
    s.add(0.01, 300.0f, 0.0);
    Fft::Position needed = s.run();
    EXPECT_TRUE(s.fft->mVufIt == s.fft->mFrameQueue.end());
    EXPECT_DOUBLE_EQ(s.vuf(0), 300.0);
    EXPECT_DOUBLE_EQ(s.vuf(1), 300.0);
    EXPECT_TRUE(needed == s.fft->mFrameQueue.begin());  // the last frame's predecessor
}

TEST(VufSettling, RestartDiscardsOlderEstimates) {
    Settling s;
    s.fft->vufEstimating = true;
    s.add(0.0, 100.0f);
    s.add(0.01, 200.0f);
    s.add(0.02, 300.0f).mRestart = 1;
    s.addEnd(0.03);
    s.run();
    EXPECT_EQ(s.frame(0).mVUFreqEstimate, -1.0f);
    EXPECT_EQ(s.frame(1).mVUFreqEstimate, -1.0f);
    EXPECT_DOUBLE_EQ(s.vuf(2), 300.0);

    // Without a frame that asked for estimation the restart changes nothing.
    Settling t;
    t.add(0.0, 100.0f);
    t.add(0.01, 300.0f).mRestart = 1;
    t.addEnd(0.02);
    t.run();
    EXPECT_EQ(t.frame(0).mVUFreqEstimate, 100.0f);
    EXPECT_DOUBLE_EQ(t.vuf(1), 200.0);
}

TEST(VufSettling, SilentNeighboursAreSkippedNotStopping) {
    Settling s;
    s.add(0.0, 100.0f);
    s.add(0.005, 5000.0f).mZeroFrame = 1;
    s.add(0.01, 900.0f);
    s.addEnd(0.015);
    s.run();
    EXPECT_DOUBLE_EQ(s.vuf(0), 500.0);
    EXPECT_DOUBLE_EQ(s.vuf(2), 500.0);
}

TEST(VufSettling, NeededFrameIsTheOldestInTheHalfWindow) {
    Settling s;
    for (int k = 0; k < 8; ++k) s.add(0.01 * k, 100.0f);
    s.fft->mVufIt = s.fft->mFrameQueue.begin();
    for (int k = 0; k < 4; ++k) ++s.fft->mVufIt;  // frames 0 .. 3 settled earlier
    Fft::Position needed = s.run(false);
    // Frame 4 (40 ms) settles and stops its backward walk at the frame at 10 ms; frame 5 waits.
    Fft::Position expected = s.fft->mFrameQueue.begin();
    ++expected;
    EXPECT_TRUE(needed == expected);
    EXPECT_DOUBLE_EQ(s.vuf(4), 100.0);
    EXPECT_EQ(s.vuf(5), -4.0);
}

TEST(VufSettling, NotNeededMovesToTheLimit) {
    Settling s;
    s.fft->mForceRandom = false;
    s.add(0.0, 100.0f);
    Fft::Position needed = s.run();
    EXPECT_TRUE(needed == s.fft->mFrameQueue.end());
    EXPECT_EQ(s.vuf(0), -4.0);
}

TEST(VufSettling, InconsistencyReportedOnce) {
    vufInconsistencyReported = false;
    Settling s;
    s.add(0.0, 100.0f);
    s.add(0.01, 100.0f).mHeader.origTimes.clear();
    s.add(0.02, 100.0f).mHeader.origTimes.clear();
    s.addEnd(0.03);
    testing::internal::CaptureStderr();
    s.run();
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text,
              "internal inconsistency in finalizeVUF detected, please report this with your command line. Thanks\n");
    EXPECT_DOUBLE_EQ(s.vuf(1), 100.0);
    EXPECT_DOUBLE_EQ(s.vuf(2), 100.0);
}

// ---- Sinusoidal limit and spectrum trimming (N = 32, 17 bins) ----

struct Trim {
    Trim() {
        fft->mFftSize = 32;
        fft->mBinWidth = static_cast<float>(kRate / 32);
        frame = std::make_unique<AnaFrame>(34, kReprAmpPhase);
        for (int k = 0; k < 17; ++k) frame->mRealView[k] = 0.1f;
        const int peaks[] = {3, 7, 11};
        const float amps[] = {1.0f, 4.0f, 2.0f};
        for (int i = 0; i < 3; ++i) frame->mRealView[peaks[i]] = amps[i];
        frame->mvMaxPos = norvix::Vector<int32_t>{3, 7, 11};
        frame->mvMinPos = norvix::Vector<int32_t>{1, 5, 9, 13};
        frame->mvMinPosAdj = frame->mvMinPos;
        frame->mvIsSin.resize(17);
        frame->mvIsSin = uint8_t(0);
        for (int k = 1; k < 13; ++k) frame->mvIsSin[k] = 63;
        frame->mvOriCplx.resize(16);  // packed: element 0 holds DC and Nyquist
        frame->mvOriCplx[0] = {1.0f, 0.5f};
        for (int k = 1; k < 16; ++k) frame->mvOriCplx[k] = {float(k + 1), 0.0f};
        ext().mSinCplx.resize(17);
        for (int k = 0; k < 17; ++k) ext().mSinCplx[k] = {-1.0f, 0.0f};
        ext().mLastSinBin = 12;
    }
    FrameExtHeader& ext() { return frame->mHeader.mExt; }
    std::complex<float> sin(int k) { return ext().mSinCplx[k]; }

    Settling s;
    Fft* fft = s.fft;
    std::unique_ptr<AnaFrame> frame;
};

TEST(VufSettling, TrimBelowTheFirstPeakClearsTheSinusoidalPart) {
    Trim t;
    t.fft->mVoicingOn = true;
    t.fft->trimSinSpectrum(*t.frame, t.ext(), 100.0);
    EXPECT_EQ(t.sin(0), std::complex<float>(-1.0f, 0.0f));
    for (int k = 1; k < 17; ++k) EXPECT_EQ(t.sin(k), std::complex<float>(0.0f)) << k;
    EXPECT_EQ(t.ext().mLastSinBin, 0);

    // With the last non-zero bin also cleared the walk goes down to -1.
    Trim u;
    u.fft->mVoicingOn = true;
    u.ext().mSinCplx[0] = 0.0f;
    u.fft->trimSinSpectrum(*u.frame, u.ext(), 100.0);
    EXPECT_EQ(u.ext().mLastSinBin, -1);
}

TEST(VufSettling, TrimAboveEveryPeakBoostsBelowTheStrongest) {
    Trim t;
    t.fft->mVoicingOn = true;
    t.fft->trimSinSpectrum(*t.frame, t.ext(), 1e6);
    const float g = std::sqrt(8.0f / 4.0f);  // |O| at the strongest peak (bin 7) over bin 3
    for (int k = 1; k <= 4; ++k) EXPECT_NEAR(t.sin(k).real(), (k + 1) * g, 1e-5) << k;
    for (int k = 5; k < 17; ++k) EXPECT_EQ(t.sin(k), std::complex<float>(-1.0f, 0.0f)) << k;  // no cut
    EXPECT_EQ(t.ext().mLastSinBin, 12);

    // A noise peak below the strongest is copied unscaled.
    Trim u;
    u.fft->mVoicingOn = true;
    u.frame->mvIsSin[3] = 0;
    u.fft->trimSinSpectrum(*u.frame, u.ext(), 1e6);
    for (int k = 1; k <= 4; ++k) EXPECT_FLOAT_EQ(u.sin(k).real(), float(k + 1)) << k;

    // A sinusoidal peak of zero magnitude gets no infinite gain.
    Trim z;
    z.fft->mVoicingOn = true;
    z.frame->mvOriCplx[3] = 0.0f;
    z.fft->trimSinSpectrum(*z.frame, z.ext(), 1e6);
    EXPECT_EQ(z.sin(3), std::complex<float>(0.0f));
    for (int k : {1, 2, 4}) EXPECT_FLOAT_EQ(z.sin(k).real(), float(k + 1)) << k;

    // The first minimum on the first peak skips that peak.
    Trim f;
    f.fft->mVoicingOn = true;
    f.frame->mvMinPos[0] = 3;
    f.fft->trimSinSpectrum(*f.frame, f.ext(), 1e6);
    for (int k = 1; k <= 4; ++k) EXPECT_EQ(f.sin(k), std::complex<float>(-1.0f, 0.0f)) << k;
}

TEST(VufSettling, TrimCutsAtThePeakAboveTheFrequency) {
    Trim t;
    t.fft->mVoicingOn = true;
    t.fft->trimSinSpectrum(*t.frame, t.ext(), 9 * kRate / 32);  // between the peaks at 7 and 11
    for (int k = 9; k < 17; ++k) EXPECT_EQ(t.sin(k), std::complex<float>(0.0f)) << k;
    EXPECT_EQ(t.sin(8), std::complex<float>(-1.0f, 0.0f));
    EXPECT_EQ(t.ext().mLastSinBin, 8);

    // Switched off: the first peak is the cut peak whatever the frequency.
    Trim off;
    off.fft->trimSinSpectrum(*off.frame, off.ext(), 1e6);
    for (int k = 1; k < 17; ++k) EXPECT_EQ(off.sin(k), std::complex<float>(0.0f)) << k;
    EXPECT_EQ(off.ext().mLastSinBin, 0);

    // Without a sinusoidal spectrum nothing changes.
    Trim empty;
    empty.ext().mSinCplx.resize(0);
    empty.fft->trimSinSpectrum(*empty.frame, empty.ext(), 100.0);
    EXPECT_EQ(empty.ext().mLastSinBin, 12);
}

TEST(VufSettling, SinusoidalLimit) {
    const double df = kRate / 32;
    struct Case {
        const char* name;
        double previous;
        double V;
        bool clearLabels;
        double expected;
    };
    // Up to bin 8: sinusoidal bins 1..8, amplitudes 0.1 but 1 at bin 3 and 4 at bin 7.
    double num = 0.0, den = 0.0;
    for (int k = 1; k <= 8; ++k) {
        const double a = k == 3 ? 1.0 : k == 7 ? 4.0 : 0.1;
        num += k * a * a;
        den += a * a;
    }
    const double C8 = df * num / den;
    const Case cases[] = {
        {"energy-weighted mean below V", -1.0, 8 * df, false, C8},
        {"limited to V", 7.5 * df, 6.4 * df, false, 6.4 * df},
        {"previous value kept when larger", 7.5 * df, 8 * df, false, 7.5 * df},
        {"no sinusoidal bin: previous or 0", -1.0, 8 * df, true, 0.0},
        {"NaN frequency: the maximum", 3.0, NAN, false, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trim t;
        if (c.clearLabels) t.frame->mvIsSin = uint8_t(0);
        t.ext().mVU_SinLimFreq = c.previous;
        t.fft->settleSinLimit(*t.frame, t.ext(), c.V);
        EXPECT_NEAR(t.ext().mVU_SinLimFreq, c.expected, 1e-3 * df);
    }
    Trim e;
    e.frame->mvIsSin.resize(0);
    e.fft->settleSinLimit(*e.frame, e.ext(), 1e6);
    EXPECT_EQ(e.ext().mVU_SinLimFreq, 0.0);
}

}  // namespace
