// The peak stage of the FFT analysis method on queued frames of generated sines (hanning 1024,
// N = 1024, 44 100 Hz): which path each frame takes, the state it leaves for the next frame, the
// one-time centring of the complex spectrum and where the stage stops.
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "dsp/spekra_fft.h"
#include "modules/analysis/fft_method_fixture.h"
#include "modules/analysis/shift_frames.h"

namespace {

using Complex = std::complex<float>;
using shift_test::fillFrame;
using shift_test::kBins;
using shift_test::kN;
using shift_test::kStep;

struct PeakStage : ::testing::Test {
    // The method of a setup, connected with "-transmo" transposeMode and an empty queue that does
    // not own its frames (the test does).
    static Fft& prepare(fft_test::FftSetup& setup, int transposeMode) {
        Fft& f = setup.make();
        f.mTransposeMode = transposeMode;
        setup.connect();
        while (!f.mFrameQueue.empty()) f.mFrameQueue.pop_front();
        f.mFrameQueue.setOwnsItems(false);
        return f;
    }
    Fft& make(int transposeMode = 2) { return prepare(s, transposeMode); }
    AnaFrame* newFrame() {
        frames.push_back(std::make_unique<AnaFrame>(kN + 2, kReprAmpFreqSync));
        return frames.back().get();
    }
    // A frame of a 40.3-bin sine as the spectrum transfer leaves it (spectrum not centred).
    AnaFrame& queue(Fft& f, double transp, int n = 0) {
        AnaFrame* frame = newFrame();
        fillFrame(*frame, {{40.3, 0.5, 0.3 * n}, {150.6, 0.1, 1.0}}, 1e-3, false, n * kStep / fft_test::kRate, transp,
                  unsigned(n + 1));
        f.mFrameQueue.push_back(frame);
        return *frame;
    }
    // Runs the stage from the first frame, with the other stages' positions at the end.
    Fft::Position run(Fft& f) {
        f.mPeakIt = f.mFrameQueue.begin();
        f.mPhaseSyncIt = f.mEnvIt = f.mFrameQueue.end();
        Fft::Position needed;
        f.afpProcessPeaks(needed);
        EXPECT_TRUE(needed == f.mPeakIt);
        return needed;
    }
    std::vector<std::unique_ptr<AnaFrame>> frames;  // outlives the setups
    fft_test::FftSetup s;
};

norvix::Vector<Complex> centred(const norvix::Vector<Complex>& X) {
    norvix::Vector<Complex> c(X, norvix::DeepCopy{});
    spekra::spectrumCenterShift(c.data(), c.data() + c.size(), c.data(), kN, kN, 1);
    return c;
}

void expectSpectrum(const norvix::Vector<Complex>& got, const norvix::Vector<Complex>& want, float relative) {
    ASSERT_EQ(got.size(), want.size());
    float largest = 0.0f;
    for (int k = 0; k < want.size(); ++k) largest = std::max(largest, std::abs(want[k]));
    for (int k = 1; k < want.size(); ++k) EXPECT_LE(std::abs(got[k] - want[k]), relative * largest) << "bin " << k;
}

// Which path a frame takes: the shift path records whole-bin moves, the other leaves the spectrum.
TEST_F(PeakStage, PathOfEachFrame) {
    struct Case {
        const char* name;
        int mode;
        double transp;
        int input;
        bool shifted;
    };
    const Case cases[] = {
        {"spectral mode", 2, 0.7, 0, true},
        {"automatic mode, upwards", 1, 1.5, 0, true},
        {"automatic mode, factor 1", 1, 1.0, 0, true},
        {"automatic mode, downwards", 1, 0.5, 0, false},
        {"resampling mode", 0, 1.5, 0, false},
        {"second input", 2, 1.5, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fft_test::FftSetup local;
        Fft& f = prepare(local, c.mode);
        local.module().mTrack = c.input;
        AnaFrame* frame = newFrame();
        fillFrame(*frame, {{40.3, 0.5}}, 1e-3, false, 0.0, c.transp);
        f.mFrameQueue.push_back(frame);
        const norvix::Vector<Complex> before(frame->mvOriCplx, norvix::DeepCopy{});
        f.mPeakIt = f.mFrameQueue.begin();
        f.mPhaseSyncIt = f.mEnvIt = f.mFrameQueue.end();
        Fft::Position needed;
        f.afpProcessPeaks(needed);
        local.module().mTrack = 0;
        EXPECT_EQ(frame->mHeader.mExt.mvBinOffset.empty(), !c.shifted);
        EXPECT_NEAR(f.mPeakProcessor->mPrevTranspFactor, c.transp, 1e-12);
        EXPECT_FALSE(f.mPeakProcessor->mFirstFrame);
        if (!c.shifted) {
            for (int k = 0; k < before.size(); ++k) EXPECT_EQ(frame->mvOriCplx[k], before[k]);
        }
    }
}

// The first frame after a reset: the previous factor is its own, the spectra are sized; the
// complex spectrum is centred once and then holds the shifted spectrum.
TEST_F(PeakStage, FirstFrameAfterReset) {
    Fft& f = make();
    PeakProcessor& p = *f.mPeakProcessor;
    AnaFrame& frame = queue(f, 1.5);
    frame.mHeader.mExt.mSinCplx.resize_fill(kBins, Complex(0.0f));
    frame.mHeader.mExt.mSinCplx[40] = Complex(1.0f, 0.0f);
    const norvix::Vector<float> before(frame.mFreq, norvix::DeepCopy{});
    p.mPrevTranspFactor = 0.3;
    EXPECT_TRUE(p.mShiftedSpectrum.empty());
    EXPECT_TRUE(run(f) == f.mFrameQueue.end());
    EXPECT_EQ(p.mShiftedSpectrum.size(), kN / 2 + 1);
    EXPECT_EQ(p.mSinSpectrum.size(), kBins);
    EXPECT_EQ(frame.mOriCplxRefPos, 1);
    EXPECT_EQ(frame.mHeader.mExt.mvBinOffset.size(), kBins);
    EXPECT_DOUBLE_EQ(p.mPrevTranspFactor, 1.5);
    // The frequencies moved with the mean of this factor and itself, not with 0.3.
    const double binHz = fft_test::kRate / kN;
    EXPECT_NEAR((frame.mFreq[40] - before[40]) / binHz, 40.3 * 0.5, 0.05);
    // The sinusoid spectrum came back into the frame.
    EXPECT_EQ(frame.mHeader.mExt.mSinCplx.size(), kBins);
    EXPECT_EQ(frame.mHeader.mExt.mSinCplxRefPos, 1);
}

// With factor 1 the spectrum comes back as it was, centred exactly once; element 0 keeps the
// noise-scaled DC value and loses the Nyquist value when no region holds bin 0.
TEST_F(PeakStage, CentringAndElementZero) {
    struct Case {
        const char* name;
        int refPos;
        int firstRegionBin;
    };
    for (const Case& c : {Case{"spectrum from the transfer", -1, 0}, Case{"already centred", 1, 0},
                          Case{"no region at bin 0", 1, 5}}) {
        SCOPED_TRACE(c.name);
        fft_test::FftSetup local;
        Fft& f = local.make();
        f.mTransposeMode = 2;
        norvix::Vector<double>& slots = local.g.mHostUserData;
        f.mNoiseMix.initParam(std::string("0.5"), slots, 0, 1.0f);
        local.connect();
        while (!f.mFrameQueue.empty()) f.mFrameQueue.pop_front();
        f.mFrameQueue.setOwnsItems(false);
        AnaFrame* frame = newFrame();
        fillFrame(*frame, {{40.3, 0.5}, {150.6, 0.1}}, 0.0, c.refPos == 1);
        frame->mvIsSin = uint8_t(63);  // no noise peak: the noise gain only reaches DC
        frame->mvMinPosAdj[0] = c.firstRegionBin;
        frame->mvOriCplx[0] = Complex(0.25f, -0.5f);
        f.mFrameQueue.push_back(frame);
        const norvix::Vector<Complex> want =
            c.refPos == 1 ? norvix::Vector<Complex>(frame->mvOriCplx, norvix::DeepCopy{}) : centred(frame->mvOriCplx);
        f.mPeakIt = f.mFrameQueue.begin();
        f.mPhaseSyncIt = f.mEnvIt = f.mFrameQueue.end();
        Fft::Position needed;
        f.afpProcessPeaks(needed);
        EXPECT_EQ(frame->mOriCplxRefPos, 1);
        expectSpectrum(frame->mvOriCplx, want, 1e-4f);
        if (c.firstRegionBin > 0) {
            EXPECT_EQ(frame->mvOriCplx[0], Complex(0.5f * 0.25f, 0.0f));
        }
    }
}

TEST_F(PeakStage, UninitialisedReferencePosition) {
    Fft& f = make();
    queue(f, 1.2).mOriCplxRefPos = 0;
    try {
        run(f);
        ADD_FAILURE() << "no error";
    } catch (const krv::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("afpProcessPeaks:: uninitialized ana->mOriCplxRefPos\n"), std::string::npos);
        EXPECT_EQ(e.exitValue(), -1);
    }
}

TEST_F(PeakStage, MissingExtendedHeader) {
    Fft& f = make();
    queue(f, 1.2).mHeader.mExtValid = 0;
    try {
        run(f);
        ADD_FAILURE() << "no error";
    } catch (const krv::KRVError& e) {
        EXPECT_NE(std::string(e.what()).find("Fft::afpProcessPeakscannot retrieve extended header info\n"),
                  std::string::npos)
            << e.what();
    }
}

// A silent frame on the shift path is not shifted; the phase memory takes its phases and the
// offsets become 0.
TEST_F(PeakStage, SilentFrame) {
    Fft& f = make();
    queue(f, 1.5, 0);
    AnaFrame& silent = queue(f, 1.5, 1);
    silent.mZeroFrame = 1;
    const norvix::Vector<Complex> before(silent.mvOriCplx, norvix::DeepCopy{});
    run(f);
    EXPECT_TRUE(silent.mHeader.mExt.mvBinOffset.empty());
    EXPECT_EQ(silent.mOriCplxRefPos, -1);
    for (int k = 0; k < before.size(); ++k) EXPECT_EQ(silent.mvOriCplx[k], before[k]);
    ASSERT_EQ(f.mvPrevPhases.size(), kBins);
    for (int k = 0; k < kBins; ++k) {
        EXPECT_EQ(f.mvPrevPhases[k], silent.mImagView[k]);
        EXPECT_EQ(f.mvPhaseOffsets[k], 0.0f);
    }
}

// The stage stops at the phase-locking or the envelope position; the true-envelope analysis passes
// every frame over but still advances.
TEST_F(PeakStage, StopsAtTheEarlierStages) {
    struct Case {
        const char* name;
        int phaseSync, envelope;  // positions as frame indices; 3: the end
        bool trueEnvelope;
        int processed;
    };
    const Case cases[] = {
        {"envelope position first", 3, 1, false, 1},
        {"phase-locking position first", 2, 3, false, 2},
        {"both at the end", 3, 3, false, 3},
        {"true-envelope analysis", 3, 3, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fft_test::FftSetup local;
        Fft& f = prepare(local, 2);
        f.mTEnvModule = c.trueEnvelope;
        std::vector<Fft::Position> at;
        for (int n = 0; n < 3; ++n) {
            AnaFrame* frame = newFrame();
            fillFrame(*frame, {{40.3, 0.5}}, 1e-3, false, n * kStep / fft_test::kRate, 1.3, unsigned(n + 1));
            f.mFrameQueue.push_back(frame);
            at.push_back(--f.mFrameQueue.end());
        }
        at.push_back(f.mFrameQueue.end());
        f.mPeakIt = at[0];
        f.mPhaseSyncIt = at[size_t(c.phaseSync)];
        f.mEnvIt = at[size_t(c.envelope)];
        Fft::Position needed;
        f.afpProcessPeaks(needed);
        const int stop = std::min(c.phaseSync, c.envelope);
        EXPECT_TRUE(f.mPeakIt == at[size_t(stop)]);
        EXPECT_TRUE(needed == at[size_t(stop)]);
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ((*at[size_t(n)])->mHeader.mExt.mvBinOffset.empty(), n >= c.processed) << "frame " << n;
    }
}

}  // namespace
