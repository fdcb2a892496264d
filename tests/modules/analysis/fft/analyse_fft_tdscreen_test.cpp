// Transient screening of the FFT analysis method: the masks of peak regions whose energy lies
// late in the window, on generated sounds run through a sound input and the pre-FFT module
// (an impulse, a sine, decaying clicks) and on hand-built frames.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "fft_screening_run.h"

namespace {

using namespace fft_test;
using fft_screening::kBins;
using fft_screening::kHop;
using fft_screening::kN;
using fft_screening::ScreeningRun;

// The frame whose window centre lies d samples before an impulse of 0.5 (d = +-300.5 for the
// offsets +-300 and -301 from sample 512 of the window).
std::unique_ptr<AnaFrame> impulse_frame(int offset, const std::function<void(AnalysisParams&)>& configure = {}) {
    // The window of frame k starts at k * kHop, so the impulse lies 512 + offset samples into it.
    // The centre falls between samples 511 and 512: offset 300 gives sample 812, 300.5 after it,
    // and -301 gives sample 211, 300.5 before it.
    const int k = 20;
    const int position = k * kHop + 512 + offset;
    ScreeningRun run(k * kHop + 3 * kN, [position](int i) { return i == position ? 0.5 : 0.0; }, configure);
    run.runToEnd();
    // A run with too few frames gives null, which the callers assert on before use.
    if (run.frames.size() <= size_t(k)) return nullptr;
    EXPECT_NEAR(run.frames[k]->mHeader.mTime * kRate, run.centreOf(k), 1e-6);
    // Moved out, because the run and the frames it still holds end with this function.
    return std::move(run.frames[k]);
}

int marked(const norvix::Vector<uint8_t>& mask) {
    int n = 0;
    for (int k = 0; k < mask.size(); ++k) n += mask[k] != 0;
    return n;
}

// The peak whose region holds bin b; -1 when none does.
int region_of(const AnaFrame& f, int b) {
    // Regions are half open, so n peaks need n + 1 borders: with borders 10, 20 and 30, bin 19 is
    // in region 0 and bin 20 in region 1.
    for (int i = 0; i < f.mvMaxPos.size(); ++i)
        if (f.mvMinPosAdj[i] <= b && b < f.mvMinPosAdj[i + 1]) return i;
    return -1;
}

// Connected detecting method for screening hand-made or copied frames.
struct Screener {
    // The algorithm is set before connecting, so a test of another one makes a new Screener.
    // Algorithm 5 tests mean and spread, 0 the mean alone.
    explicit Screener(int algorithm = 5) {
        s.g.mAnalysis[0].mOTFlag = true;
        s.g.mAnalysis[0].mTdInt = algorithm;
        fft = &s.makeAndConnect();
    }
    // Queues copies of the frames and screens them as run_analysis does.
    void screenQueued(std::vector<AnaFrame*> frames) {
        // end() stands for no frame queued yet; the check after each push then keeps the position
        // of the first one. This relies on push_back leaving the end iterator valid, as a linked
        // list does.
        Fft::Position first = fft->mFrameQueue.end();
        for (AnaFrame* f : frames) {
            // The given pointers go straight into the queue, and the tests read the results
            // through them.
            fft->mFrameQueue.push_back(f);
            if (first == fft->mFrameQueue.end()) first = --fft->mFrameQueue.end();
        }
        // Screening starts here and runs to the end of the queue, so frames queued earlier are
        // passed over.
        fft->mTransPeakIt = first;
        fft->detectTransientPeaks();
    }
    FftSetup s;
    Fft* fft = nullptr;
};

TEST(FftTransientScreening, ImpulseOffsets) {
    const std::unique_ptr<AnaFrame> after = impulse_frame(300);
    const std::unique_ptr<AnaFrame> before = impulse_frame(-301);
    ASSERT_TRUE(after && before);

    // The energy centre of the impulse's regions lies d samples from the window centre, with no
    // spread; the thresholds of hanning 1024 lie at about 76 and 106 samples.
    Screener screener;
    Fft& fft = *screener.fft;
    // The thresholds are fractions of the window: 76 samples are about 0.074 of 1024.
    EXPECT_NEAR(fft.mSpreadRatio * kN, 76.0, 1.0);
    EXPECT_NEAR(fft.mSpreadThresh * kN, 106.0, 1.5);
    norvix::Vector<float> power(kBins);
    // The time moments are averaged with the energy as weight, hence the squared amplitudes.
    for (int k = 0; k < kBins; ++k) power[k] = after->mRealView[k] * after->mRealView[k];
    // Starts at a value no variance can have, so the check below shows that the call wrote its
    // result.
    float spread = -1.0f;
    EXPECT_NEAR(tdRegionMeanVar(1, kBins - 1, power, after->mvTimeReass, after->mvTimeReassDeriv, spread), 300.5, 0.5);
    EXPECT_NEAR(spread, 0.0f, 50.0f);  // against a limit of about 20 000 samples^2
    EXPECT_NEAR(tdRegionMean(1, kBins - 1, power, after->mvTimeReass), 300.5, 0.5);

    struct Case {
        const char* name;
        const AnaFrame* frame;
        // Reading backwards turns time round: energy 300.5 samples before the centre then counts
        // as 300.5 after it, and the two offsets change places.
        bool reversed;
        int algorithm;
        bool set;
    } cases[] = {
        {"d = +300", after.get(), false, 5, true},
        {"d = -300", before.get(), false, 5, false},
        {"d = +300 read backwards", after.get(), true, 5, false},
        {"d = -300 read backwards", before.get(), true, 5, true},
        {"mean test only, d = +300", after.get(), false, 0, true},
        {"mean test only, d = -300", before.get(), false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Screener screen(c.algorithm);
        // The screening writes its masks into the frame and the cases share the two impulse
        // frames, so each case works on a copy.
        AnaFrame f(*c.frame);
        f.mHeader.mPhaseReversal = c.reversed;
        ASSERT_GT(f.mvMaxPos.size(), 10);
        screen.fft->screenTransientPeaks(f);
        ASSERT_EQ(f.mvTransMask.size(), kBins);
        ASSERT_EQ(f.mvTransPeakMask.size(), kBins);
        // This mask belongs to the harmonic bands, which are off here.
        EXPECT_TRUE(f.mvTransPeakMask2.empty());
        // The regions of the impulse's energy: every region of more than one bin (a single bin
        // has no sum to measure).
        int regions = 0;
        for (int i = 0; i < f.mvMaxPos.size(); ++i) {
            // The region ends one bin before the next border but reaches at least to its own peak.
            const int first = f.mvMinPosAdj[i], last = std::max(f.mvMinPosAdj[i + 1] - 1, f.mvMaxPos[i]);
            if (last <= first) continue;
            ++regions;
            for (int k = first; k <= last; ++k) {
                ASSERT_EQ(f.mvTransMask[k], c.set ? 1 : 0) << k;
                ASSERT_EQ(f.mvTransPeakMask[k], c.set ? 1 : 0) << k;
            }
        }
        // Without this the loop could pass with nothing checked.
        EXPECT_GT(regions, 10);
        // The copy of the amplitudes the later stages compare with.
        ASSERT_EQ(f.mvTransSnapAmp.size(), kBins);
        EXPECT_EQ(f.mvTransSnapAmp[100], f.mRealView[100]);
    }
    // The run itself marked the same.
    EXPECT_GT(marked(after->mvTransPeakMask), 500);
    EXPECT_EQ(marked(before->mvTransMask), 0);
}

TEST(FftTransientScreening, HarmonicMaskWithHarmonicBands) {
    const std::unique_ptr<AnaFrame> after = impulse_frame(300, [](AnalysisParams& a) { a.mTdHarmbdN = 4; });
    ASSERT_TRUE(after);
    ASSERT_EQ(after->mvTransPeakMask.size(), kBins);
    Screener screen;
    screen.fft->mHarmBandCount = 4;
    AnaFrame f(*after);
    screen.fft->screenTransientPeaks(f);
    ASSERT_EQ(f.mvTransPeakMask2.size(), kBins);
    EXPECT_GT(marked(f.mvTransPeakMask2), 500);
    // A harmonic threshold beyond the offset marks nothing there.
    screen.fft->mHarmSpreadThresh = 400.0f / kN;
    screen.fft->screenTransientPeaks(f);
    EXPECT_EQ(marked(f.mvTransPeakMask2), 0);
    EXPECT_GT(marked(f.mvTransPeakMask), 500);
}

// A frame with two peak regions [10, 19] and [20, 29] (centres 15 and 25) of power 1, and the
// time moments each case gives them.
AnaFrame hand_frame() {
    AnaFrame f(kN + 2, 0x800);
    f.mData.resize(kN + 2);
    // The order matters: mData gets its size first, then the views onto it are set, and after that
    // mRealView can be written.
    f.setComplexViews();
    f.mHeader.mTime = f.mHeader.inSegEndTime = 1.0;
    f.mHeader.mExt.mWinLength = kN;
    f.mHeader.mSampleCount = kN;
    for (int k = 10; k < 30; ++k) f.mRealView[k] = 1.0f;
    f.mvMaxPos = norvix::Vector<int32_t>{15, 25};
    f.mvMinPos = norvix::Vector<int32_t>{10, 20, 30};
    f.mvMinPosAdj = f.mvMinPos;
    // Has to come before the two fills, which write into arrays that already have their size.
    f.enableTimeReass(true);
    f.mvTimeReass = 0.0f;
    f.mvTimeReassDeriv = 0.0f;
    return f;
}

TEST(FftTransientScreening, HandBuiltRegions) {
    Screener probe;
    // A variance in samples^2: the product in the brackets is the largest standard deviation that
    // still passes.
    const float limit = std::pow(kN * probe.fft->mWindowSpread * probe.fft->mDurationFactor, 2.0f);
    ASSERT_GT(limit, 10000.0f);
    const float mean = 200.0f;  // above the strong threshold
    struct Case {
        const char* name;
        int algorithm;
        std::function<void(AnaFrame&)> build;
        // A range with to below from expects no marks.
        int from, to;  // the bins marked
    } cases[] = {
        {"late energy in the first region", 5,
         [&](AnaFrame& f) {
             for (int k = 10; k < 20; ++k) f.mvTimeReass[k] = mean;
             // mvTimeReassDeriv serves as the second moment: the spread is its average minus the
             // squared mean time, here 40 000 - 200^2 = 0.
             for (int k = 10; k < 20; ++k) f.mvTimeReassDeriv[k] = mean * mean;
         },
         10, 19},
        {"spread just above the limit", 5,
         [&](AnaFrame& f) {
             for (int k = 10; k < 20; ++k) f.mvTimeReass[k] = mean;
             // The spread comes out at 1.001 times the limit, so the region fails although its
             // mean of 200 would pass.
             for (int k = 10; k < 20; ++k) f.mvTimeReassDeriv[k] = mean * mean + 1.001f * limit;
         },
         0, -1},
        {"spread just below the limit", 5,
         [&](AnaFrame& f) {
             for (int k = 10; k < 20; ++k) f.mvTimeReass[k] = mean;
             for (int k = 10; k < 20; ++k) f.mvTimeReassDeriv[k] = mean * mean + 0.99f * limit;
         },
         10, 19},
        {"spread ignored by the mean test", 0,
         [&](AnaFrame& f) {
             for (int k = 10; k < 20; ++k) f.mvTimeReass[k] = mean;
             for (int k = 10; k < 20; ++k) f.mvTimeReassDeriv[k] = mean * mean + limit;
         },
         10, 19},
        {"zero power", 5,
         [&](AnaFrame& f) {
             // Without power there is no weight to average with, so the moments of 200 must not
             // lead to a mark.
             for (int k = 10; k < 30; ++k) f.mRealView[k] = 0.0f;
             for (int k = 10; k < 30; ++k) f.mvTimeReass[k] = mean;
         },
         0, -1},
        {"zero power, mean test", 0,
         [&](AnaFrame& f) {
             for (int k = 10; k < 30; ++k) f.mRealView[k] = 0.0f;
             for (int k = 10; k < 30; ++k) f.mvTimeReass[k] = mean;
         },
         0, -1},
        {"one-bin region", 5,
         [&](AnaFrame& f) {
             f.mvMaxPos = norvix::Vector<int32_t>{10, 25};
             // The first region is bin 10 alone and stays unmarked despite its late moment; the
             // second runs from 11 to 29.
             f.mvMinPosAdj = norvix::Vector<int32_t>{10, 11, 30};
             for (int k = 10; k < 30; ++k) f.mvTimeReass[k] = mean;
             for (int k = 10; k < 30; ++k) f.mvTimeReassDeriv[k] = mean * mean;
         },
         11, 29},
        {"a NaN moment", 5,
         [&](AnaFrame& f) {
             for (int k = 10; k < 30; ++k) f.mvTimeReass[k] = mean;
             for (int k = 10; k < 30; ++k) f.mvTimeReassDeriv[k] = mean * mean;
             // One NaN makes the mean of its whole region NaN, which fails any greater-than test.
             // Bins 10 to 19 drop out while the other region keeps its marks.
             f.mvTimeReass[12] = NAN;
         },
         20, 29},
        {"a NaN moment, mean test", 0,
         [&](AnaFrame& f) {
             for (int k = 10; k < 30; ++k) f.mvTimeReass[k] = mean;
             f.mvTimeReass[22] = NAN;
         },
         10, 19},
        {"below the base threshold", 5,
         [&](AnaFrame& f) {
             // 50 samples lie below the 76 of the base threshold, so even the candidate mask stays
             // empty.
             for (int k = 10; k < 30; ++k) f.mvTimeReass[k] = 50.0f;
         },
         0, -1},
        {"empty spectrum flag", 5,
         [&](AnaFrame& f) {
             for (int k = 10; k < 30; ++k) f.mvTimeReass[k] = mean;
             // The flag wins over moments that lie beyond both thresholds.
             f.mZeroFrame = 1;
         },
         0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Screener screen(c.algorithm);
        AnaFrame f = hand_frame();
        f.mvTransMask.resize(kBins);
        f.mvTransMask = uint8_t(1);  // rebuilt from zero
        c.build(f);
        screen.fft->screenTransientPeaks(f);
        for (int k = 0; k < kBins; ++k) {
            const int expected = k >= c.from && k <= c.to ? 1 : 0;
            // A mean of 200 samples clears both thresholds, 76 and 106, so the two masks have to
            // agree.
            ASSERT_EQ(f.mvTransMask[k], expected) << k;
            ASSERT_EQ(f.mvTransPeakMask[k], expected) << k;
        }
    }
}

TEST(FftTransientScreening, StrongMaskNeedsTheHigherThreshold) {
    Screener screen;
    AnaFrame f = hand_frame();
    const float base = screen.fft->mSpreadRatio * kN, strong = screen.fft->mSpreadThresh * kN;
    // About (76 + 106) / 2 = 91 samples: enough for the candidate mask, too little for the strong
    // one.
    const float between = 0.5f * (base + strong);
    for (int k = 10; k < 20; ++k) f.mvTimeReass[k] = between;
    // The second moment equals the squared mean, so the spread is 0 and the mean alone decides.
    for (int k = 10; k < 20; ++k) f.mvTimeReassDeriv[k] = between * between;
    screen.fft->screenTransientPeaks(f);
    EXPECT_EQ(marked(f.mvTransMask), 10);
    EXPECT_EQ(marked(f.mvTransPeakMask), 0);
}

TEST(FftTransientScreening, EndOfDataAndEmptyFrames) {
    Screener screen;
    Fft& fft = *screen.fft;
    auto* zero = new AnaFrame(hand_frame());
    for (int k = 10; k < 30; ++k) zero->mvTimeReass[k] = 300.0f;
    zero->mZeroFrame = 1;
    auto* end = new AnaFrame(kN + 2, 0x800);
    end->mHeader.mEndOfData = 1;
    // Masks of 3, 2 and 1 entries show afterwards which were resized to 513 bins and which were
    // left alone.
    end->mvTransMask = norvix::Vector<uint8_t>{1, 1, 1};
    end->mvIsTransC = norvix::Vector<uint8_t>{1, 1};
    end->mvTransPeakMask = norvix::Vector<uint8_t>{1};
    screen.screenQueued({zero, end});

    EXPECT_EQ(fft.mTransPeakIt, fft.mFrameQueue.end());
    // The empty frame: masks cleared and recorded with all its counts 0.
    EXPECT_EQ(marked(zero->mvTransMask), 0);
    EXPECT_EQ(marked(zero->mvTransPeakMask), 0);
    // Three zero columns lead up to the first frame, which takes column 3 even though it is empty.
    ASSERT_EQ(fft.mHistTimes.size(), 4);
    EXPECT_EQ(fft.mHistTimes[3], 1.0);
    for (int b = 0; b < fft.mHistBandCount; ++b) ASSERT_EQ(fft.mHistBandCounts(b, 3), 0.0f);
    // The end: its strong and state masks zeroed to the bins, the candidate mask untouched,
    // nothing recorded.
    EXPECT_TRUE(fft.mTrEndSeen);
    ASSERT_EQ(end->mvTransPeakMask.size(), kBins);
    ASSERT_EQ(end->mvIsTransC.size(), kBins);
    EXPECT_EQ(marked(end->mvTransPeakMask), 0);
    EXPECT_EQ(marked(end->mvIsTransC), 0);
    EXPECT_EQ(end->mvTransMask.size(), 3);
    // Still four entries: the end frame added no column.
    EXPECT_EQ(fft.mHistOrder.size(), 4);
}

TEST(FftTransientScreening, UnsupportedModeAtTheFirstFrameWithPeaks) {
    Screener screen(3);
    AnaFrame empty = hand_frame();
    empty.mvMaxPos.clear();
    // The rule of n + 1 borders holds for no peaks as well, so one border stays.
    empty.mvMinPosAdj = norvix::Vector<int32_t>{0};
    // An unknown algorithm is refused when there is a region to measure, so a frame without peaks
    // passes.
    EXPECT_NO_THROW(screen.fft->screenTransientPeaks(empty));
    AnaFrame f = hand_frame();
    EXPECT_EQ(fatal_text([&] { screen.fft->screenTransientPeaks(f); }),
              "Unsupported transient detection mode selected 3 \n");
}

TEST(FftTransientScreening, DetectionOffLeavesFramesAlone) {
    FftSetup s;
    s.g.mAnalysis[0].mVuRemix = "0.5";  // look-ahead without transient detection
    Fft& fft = s.makeAndConnect();
    ASSERT_FALSE(fft.mDetectTransients);
    auto* f = new AnaFrame(hand_frame());
    fft.mFrameQueue.push_back(f);
    fft.mTransPeakIt = --fft.mFrameQueue.end();
    fft.detectTransientPeaks();
    // The frame is passed over without screening, yet the position still moves to the end.
    EXPECT_EQ(fft.mTransPeakIt, fft.mFrameQueue.end());
    EXPECT_TRUE(f->mvTransMask.empty());
    EXPECT_TRUE(f->mvTransSnapAmp.empty());
}

// In the joint multichannel step the newest frame starts with a cleared transient state.
TEST(FftTransientScreening, NewestFrameOfAMultichannelStep) {
    for (bool joint : {false, true}) {
        SCOPED_TRACE(joint);
        Screener screen;
        Fft& fft = *screen.fft;
        auto* f = new AnaFrame(hand_frame());
        auto* end = new AnaFrame(kN + 2, 0x800);
        end->mHeader.mEndOfData = 1;
        end->mvTransMask = norvix::Vector<uint8_t>{1, 1, 1};
        // State from before, which the joint step has to clear and the single-channel step has to
        // keep.
        end->mAttack = 1;
        end->mTransEnd = 2.0;
        if (joint) screen.s.g.mNumChannels = 2;
        fft.mFrameQueue.push_back(f);
        // Points at f, so that end, queued next, is the newest frame behind it.
        fft.mPhaseSyncIt = --fft.mFrameQueue.end();
        screen.screenQueued({end});
        ASSERT_EQ(end->mvTransMask.size(), joint ? kBins : 3);
        // The old entries survive in both cases: the joint step extends the mask with zeros up to
        // 513 and does not rewrite it.
        EXPECT_EQ(end->mvTransMask[2], 1);
        if (joint) {
            EXPECT_EQ(end->mvTransMask[3], 0);
        }
        EXPECT_EQ(end->mAttack, joint ? 0 : 1);
        EXPECT_EQ(end->mTransEnd, joint ? AnaFrame::kOpenEnd : 2.0);
        EXPECT_EQ(end->mvIsTransC.size(), kBins);
    }
}

TEST(FftTransientScreening, SteadySineIsNotMarked) {
    // The fades last 0.02 * 44 100 = 882 samples, so the tone has no sudden start or end that
    // could be taken for a transient.
    const int sr = int(kRate), length = 2 * sr, fade = int(0.02 * kRate);
    ScreeningRun run(length, [&](int i) {
        const double gain = std::min({1.0, double(i) / fade, double(length - i) / fade});
        return 0.5 * gain * std::sin(2 * M_PI * 440.0 * i / kRate);
    });
    run.runToEnd();
    ASSERT_GT(run.frames.size(), 300u);
    int checked = 0;
    for (size_t k = 0; k < run.frames.size(); ++k) {
        const AnaFrame& f = *run.frames[k];
        // The first centre checked is at sample 4410 or later, so its window starts near 4410 -
        // 512 = 3898, well past the fade-in.
        if (run.centreOf(k) < 0.1 * kRate || f.mZeroFrame) continue;
        ASSERT_EQ(f.mvTransPeakMask.size(), kBins);
        // Bins are 44 100 / 1024 = 43.07 Hz apart, which puts 440 Hz at 10.2, nearest to bin 10.
        const int peak = region_of(f, 10);
        ASSERT_GE(peak, 0) << k;
        ++checked;
        EXPECT_EQ(f.mvTransPeakMask[10], 0) << "frame " << k;
    }
    EXPECT_GT(checked, 300);
}

// Bursts every 0.5 s from 0.25 s on: full level within one sample, decaying with 15 ms;
// resonances at 800, 2100 and 4700 Hz and noise.
double click_sample(int i, const std::vector<int>& starts, const std::vector<double>& noise) {
    double v = 0.0;
    for (int start : starts) {
        const int n = i - start;
        // A click is cut after 12 time constants, 7938 samples, when exp(-12), about 0.000006, is
        // left of it. It is over before the next one starts 22 050 samples later.
        if (n < 0 || n >= int(12 * 0.015 * kRate)) continue;
        const double t = n / kRate;
        // Indexed by the absolute sample, so noise has to cover every i the run asks for.
        double x = 0.15 * noise[size_t(i)];
        // Cosines start at their peak: at n = 0 the three add up to 0.6, which makes the onset a
        // jump within one sample.
        for (double f : {800.0, 2100.0, 4700.0}) x += 0.2 * std::cos(2 * M_PI * f * t);
        v += std::exp(-t / 0.015) * x;
    }
    return v;
}

TEST(FftTransientScreening, ClicksAreMarkedBeforeTheirOnsetOnly) {
    const int length = 2 * int(kRate);
    std::vector<int> starts;
    // Gives the samples 11 025, 33 075, 55 125 and 77 175.
    for (double t = 0.25; t < 2.0 - 0.1; t += 0.5) starts.push_back(int(std::lround(t * kRate)));
    // The fixed seed gives the same noise on every run.
    std::mt19937 random(0x636C6963);
    std::vector<double> noise(size_t(length) + 1);
    // Maps the generator's 0 .. 2^32 - 1 to the range from -1 to just below 1.
    for (double& x : noise) x = double(random()) / 2147483648.0 - 1.0;
    ScreeningRun run(length, [&](int i) { return click_sample(i, starts, noise); });
    run.runToEnd();
    ASSERT_GT(run.frames.size(), 300u);

    // At 43.07 Hz per bin these lie at 18.6, 48.8 and 109.1.
    const int resonanceBins[] = {19, 49, 109};  // 800, 2100, 4700 Hz
    for (int start : starts) {
        SCOPED_TRACE(start);
        bool before = false;
        int after = 0;
        for (size_t k = 0; k < run.frames.size(); ++k) {
            const AnaFrame& f = *run.frames[k];
            const double lead = start - run.centreOf(k);  // the click lies this far after the centre
            // These leads exceed the strong threshold of about 106 samples and stay inside the
            // half window of 512, so the click is in the window and late. One marked frame per
            // click is enough.
            if (lead >= 150 && lead <= 450 && marked(f.mvTransPeakMask) > 0) before = true;
            // Frames well after the onset, whose window does not reach the next click.
            if (lead < -300 && lead > -(kN + 512) + 0.0) {
                ++after;
                for (int b : resonanceBins) {
                    const int peak = region_of(f, b);
                    if (peak < 0) continue;
                    // Checks the peak of the region around the resonance, since the peak itself
                    // can lie beside bin b.
                    EXPECT_EQ(f.mvTransPeakMask[f.mvMaxPos[peak]], 0) << "frame " << k << " bin " << b;
                }
            }
        }
        EXPECT_TRUE(before);
        // Makes sure that frames did fall into the range after the onset, or the checks above
        // would prove nothing.
        EXPECT_GT(after, 3);
    }
}

}  // namespace
