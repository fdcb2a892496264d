// The reassigned spectrum on hand-made FFT frames: per-bin times and bins, the time slots of the
// output frames, the delay of each output and the recycling of queued frames.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "failing_allocation.h"
#include "modules/analysis/fft_method_fixture.h"
#include "modules/analysis/reassigned/analyse-reasfft.h"

namespace {

using namespace fft_test;
using krv_2_99_94::KRVError;

constexpr int N = 1024;
constexpr int kBins = N / 2 + 1;
// A sample rate of 1024 Hz makes the reach of a 1024-sample window (1023/2048 s) just below two
// hops of 0.25 s, and every time below exact in binary.
constexpr double kSr = 1024.0;
constexpr double kHop = 0.25;

// One non-silent bin of a test frame. With P the squared amplitude, a positive rt moves the energy
// later by rt / (kSr x P) seconds, and a positive rf moves it to a lower bin.
struct Bin {
    int k;
    float amplitude;
    float rt;  // time numerator
    float rf;  // frequency numerator
};

// Drives the method one frame at a time through a single reused input frame and collects each
// output it gives. feed() and end() both return the run status, so a test can check when an output
// comes as well as what it holds.
struct ReasRun {
    explicit ReasRun(const std::function<void(Globals&)>& set = {}) : s({{"hanning", N}}, N) {
        s.g.mAnalysis[0].mSpectrumRep = 0x100;
        // Settings are changed before the method is made, so that its construction sees them.
        if (set) set(s.g);
        s.input.mHeader.mSampleRate = kSr;
        s.make<ReasFFT>();
        s.connect();
        s.input.sizeAmpPhase(N, true, true);
        s.input.sizeTreass(N);
        s.input.sizeFreass(N);
    }
    ReasFFT& method() { return s.method<ReasFFT>(); }
    // Feeds frame j (time (j + 1) hops) holding the given bins; every other bin is silent.
    int feed(int j, const std::vector<Bin>& bins = {}) {
        FftFrame& in = s.input;
        in.mHeader.mEndOfData = 0;
        in.mHeader.mTime = (j + 1) * kHop;
        in.mHeader.mExt.mWinLength = N;
        in.mZeroFrame = 0;
        // The input frame is reused, so the values of the previous feed are cleared before the new
        // bins are set.
        in.mAmpPhase = 0.0f;
        in.mTreass = 0.0f;
        in.mFreass = 0.0f;
        for (const Bin& b : bins) {
            // Amplitude and phase are interleaved: bin k has its amplitude at 2k, and its phase at
            // 2k + 1 stays zero.
            in.mAmpPhase[2 * b.k] = b.amplitude;
            in.mTreass[b.k] = b.rt;
            in.mFreass[b.k] = b.rf;
        }
        return record(s.module().run(true));
    }
    // Can be called again and again to drain the queue; each call moves the input time on by one
    // more hop.
    int end() {
        s.input.mHeader.mEndOfData = 1;
        s.input.mHeader.mTime += kHop;
        return record(s.module().run(true));
    }
    // Only a run that gives a frame adds to times, amps and phases, so their sizes count the
    // outputs. The values are copied out of the output frame, which the later checks therefore
    // don't depend on.
    int record(int status) {
        if (status == kRunFrame) {
            const DataFrame& out = *s.module().mOutFrame;
            times.push_back(out.mHeader.mTime);
            std::vector<float> a(kBins), p(kBins);
            for (int k = 0; k < kBins; ++k) {
                a[k] = out.mRealView[k];
                p[k] = out.mImagView[k];
            }
            amps.push_back(a);
            phases.push_back(p);
        }
        return status;
    }
    FftSetup s;
    std::vector<double> times;
    std::vector<std::vector<float>> amps, phases;
};

// A bin outside 0 to 512 is mirrored once at the edge it crossed and then limited to the band. So
// 517 becomes 1024 - 517 = 507, while 1026 becomes -2 and is limited to 0, and -600 becomes 600
// and is limited to 512. The infinities follow the same path and end at the opposite edge.
TEST(ReasFFT, FoldsReassignedBinsIntoTheBand) {
    const struct {
        float b;
        float folded;
    } cases[] = {{-3.0f, 3.0f}, {0.0f, 0.0f}, {100.0f, 100.0f}, {512.0f, 512.0f}, {517.0f, 507.0f},
                 {1026.0f, 0.0f}, {-600.0f, 512.0f}, {std::numeric_limits<float>::infinity(), 0.0f},
                 {-std::numeric_limits<float>::infinity(), 512.0f}};
    for (const auto& c : cases) EXPECT_EQ(foldReassignedBin(c.b, N), c.folded) << c.b;
}

// reassignFrame() works in place: the amplitude becomes a power, the time numerator an absolute
// time in seconds and the frequency numerator a whole target bin. A silent bin must keep its own
// time and bin, since its power of zero cannot be a divisor. With a NaN numerator the time stays
// NaN but the bin falls back to its own.
TEST(ReasFFT, PerBinPowerTimeAndBin) {
    ReasRun r;
    ReasFFT& m = r.method();
    AnaFrame f(N + 2, 0x200);
    // The frame's time is the origin of the reassigned times: a bin with a zero numerator stays at
    // 0.5 s.
    f.mHeader.mTime = 0.5;
    f.enableTimeReass(false);
    f.enableFreqReass();
    f.mvTimeReass.resize(kBins);
    f.mvFreqReass.resize(kBins);
    f.mvTimeReass = 0.0f;
    f.mvFreqReass = 0.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // bin, amplitude, Rt, Rf -> P, T, B
    const struct {
        int k;
        float a, rt, rf, P, T, B;
    } cases[] = {
        {7, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 7.0f},                        // silent: own time and bin
        {10, 2.0f, 512.0f, 0.0f, 4.0f, 0.625f, 10.0f},                  // 512 / (1024 x 4) s later
        {20, 1.0f, 0.0f, float(2 * M_PI) * 3.0f / N, 1.0f, 0.5f, 17.0f},  // 3 bins down
        {30, 1.0f, 0.0f, -float(2 * M_PI) * 1.4f / N, 1.0f, 0.5f, 31.0f},  // 1.4 bins up, rounded
        {2, 1.0f, 0.0f, float(2 * M_PI) * 5.0f / N, 1.0f, 0.5f, 3.0f},   // below 0: mirrored
        {40, 1.0f, nan, nan, 1.0f, nan, 40.0f},                         // NaN numerators
    };
    for (const auto& c : cases) {
        f.mRealView[c.k] = c.a;
        f.mvTimeReass[c.k] = c.rt;
        f.mvFreqReass[c.k] = c.rf;
    }
    m.reassignFrame(f);
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(f.mRealView[c.k], c.P) << c.k;
        // NaN compares unequal to itself, so it needs its own check.
        if (std::isnan(c.T))
            EXPECT_TRUE(std::isnan(f.mvTimeReass[c.k])) << c.k;
        else
            EXPECT_NEAR(f.mvTimeReass[c.k], c.T, 1e-6) << c.k;
        EXPECT_EQ(f.mvFreqReass[c.k], c.B) << c.k;
    }
}

// An output is held back until no later window can reach its time. The reach is 1023/2048 s, about
// 0.4995 s: frame 1 at 0.5 s still reaches back to 0.0005 s, but frame 2 starts just after 0.25 s
// and so releases the first output.
TEST(ReasFFT, OutputsWaitForTheWindowAfterTheirTimeAndDrainAtTheEnd) {
    ReasRun r;
    EXPECT_EQ(r.feed(0), kRunNeedInput);
    EXPECT_EQ(r.feed(1), kRunNeedInput);
    EXPECT_EQ(r.feed(2), kRunFrame);  // 0.75 - 1023/2048 > 0.25
    EXPECT_EQ(r.feed(3), kRunFrame);
    // Four frames went in and two came out, so two are left. Each end call gives one of them, and
    // only the third reports the end.
    EXPECT_EQ(r.end(), kRunFrame);
    EXPECT_EQ(r.end(), kRunFrame);
    EXPECT_EQ(r.end(), kRunEnd);
    EXPECT_EQ(r.s.module().mOutFrame->mHeader.mEndOfData, 1);
    EXPECT_EQ(r.times, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
}

// A slot reaches half a hop to either side of its frame's time and includes both edges, except
// that the first slot starts at the first frame's own time. That is why 0.1875 s is dropped
// although it is less than half a hop from 0.25 s.
TEST(ReasFFT, EnergyLandsInTheSlotsOfItsReassignedTime) {
    ReasRun r;
    r.feed(0, {{20, 1.0f, -64.0f, 0.0f},    // 0.1875: before the first frame, dropped
               {21, 1.0f, 32.0f, 0.0f}});   // 0.28125: first slot
    r.feed(1, {{10, 1.0f, 128.0f, 0.0f},    // 0.625: the boundary of slots 2 and 3
               {11, 2.0f, -256.0f * 4, 0.0f},  // 0.5 - 0.25 = 0.25: first slot (P = 4)
               {12, 1.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f}});
    // Empty frames follow so that the outputs under test have neighbours; six frames in must give
    // six out.
    for (int j = 2; j < 6; ++j) r.feed(j);
    while (r.end() != kRunEnd) {
    }
    ASSERT_EQ(r.amps.size(), 6u);
    EXPECT_EQ(r.amps[0][20], 0.0f);
    EXPECT_FLOAT_EQ(r.amps[0][21], 1.0f);
    // Outputs are amplitudes again: the power of 4 comes back as its root, 2.
    EXPECT_FLOAT_EQ(r.amps[0][11], 2.0f);
    EXPECT_FLOAT_EQ(r.amps[1][10], 1.0f);
    EXPECT_FLOAT_EQ(r.amps[2][10], 1.0f);
    for (const auto& a : r.amps) EXPECT_EQ(a[12], 0.0f);
    for (const auto& p : r.phases)
        for (float v : p) ASSERT_EQ(v, 0.0f);
    double total = 0.0;
    for (const auto& a : r.amps)
        for (float v : a) total += double(v) * v;
    // Squaring the amplitudes gives 1 for bin 21, 4 for bin 11 and 1 + 1 for bin 10, which is 7.
    EXPECT_FLOAT_EQ(float(total), 1.0f + 4.0f + 2.0f);  // bin 10 in two slots, bin 20 and 12 in none
}

TEST(ReasFFT, NormalisationScalesByTheWindowEnergy) {
    ReasRun r([](Globals& g) { g.mAnalysis[0].mNs = true; });
    EXPECT_EQ(r.s.module().mSpecNorm[0], 0);  // the method normalises, not the transfer
    r.feed(0, {{50, 3.0f, 0.0f, 0.0f}});
    r.feed(1);
    r.feed(2);
    // The third feed releases the first output, so exactly one frame is there to check.
    ASSERT_EQ(r.amps.size(), 1u);
    const float factor = float(r.method().getWindow(N).normfactEnergy() / N);
    // The factor applies to the power, so it goes under the root together with 3 x 3 = 9.
    EXPECT_FLOAT_EQ(r.amps[0][50], std::sqrt(9.0f * factor));
}

// Two frames are still waiting after the last feed, hence 198 outputs from 200. The allocation
// count must stand still after the first eight feeds, or a long sound would keep taking memory.
TEST(ReasFFT, RecyclesQueuedFramesAfterStartUp) {
    ReasRun r;
    for (int j = 0; j < 8; ++j) r.feed(j);
    const int made = r.method().mAllocatedFrames;
    for (int j = 8; j < 200; ++j) r.feed(j);
    EXPECT_EQ(r.method().mAllocatedFrames, made);
    EXPECT_LE(r.method().mFrameQueue.size(), 5);
    EXPECT_EQ(r.amps.size(), 198u);
}

TEST(ReasFFT, LookAheadPlaceholderNeverTakesPart) {
    // Voicing output turns the look-ahead of the base method on, which queues a placeholder.
    ReasRun r([](Globals& g) { g.mAnalysis[0].mOutputV = true; });
    // Takes the method and the module back to their start with the look-ahead setting in force,
    // before the first frame is fed.
    r.method().reset();
    r.s.module().mFirstRun = true;
    for (int j = 0; j < 4; ++j) r.feed(j, {{5, 1.0f, 0.0f, 0.0f}});
    while (r.end() != kRunEnd) {
    }
    // Four frames in must give four out, the first at 0.25 s; a placeholder taking part would add
    // an output or change the energy of bin 5.
    ASSERT_EQ(r.times.size(), 4u);
    EXPECT_EQ(r.times.front(), 0.25);
    for (const auto& a : r.amps) EXPECT_FLOAT_EQ(a[5], 1.0f);
}

// A window as long as the FFT is the longest one accepted; one sample more is fatal and the
// message names both lengths.
TEST(ReasFFT, WindowLongerThanTheFft) {
    ReasRun r;
    r.s.input.mHeader.mExt.mWinLength = N;
    EXPECT_NO_THROW(r.feed(0));
    r.s.input.mHeader.mExt.mWinLength = N + 1;
    // run_analysis() is called directly because feed() would set the window length back to N.
    const std::string text = fatal_text([&] { r.s.method<ReasFFT>().run_analysis(&r.s.input, r.s.module().mOutFrame); });
    EXPECT_EQ(text, formatted("analyse-fft:windowtoobig", N + 1, N));
}

// Unlike a window that is too long, a missing extended header raises an exception that the caller
// can catch, and its text names the method that needed the header.
TEST(ReasFFT, FramesWithoutExtendedHeader) {
    ReasRun r;
    r.feed(0);
    r.s.input.mHeader.mExtValid = 0;
    try {
        r.method().run_analysis(&r.s.input, r.s.module().mOutFrame);
        ADD_FAILURE() << "no error";
    } catch (const KRVError& e) {
        EXPECT_NE(std::string(e.what()).find("ReasFFT::run_analysis"), std::string::npos) << e.what();
        EXPECT_EQ(e.exitValue(), -1);
    }
    // With the flag back, the same method takes the next frame, so the exception has not left it
    // unusable.
    r.s.input.mHeader.mExtValid = 1;
    r.feed(1);
    // The last argument makes a frame without an extended header.
    DataFrame plain(N + 2, 0x200, false);
    try {
        r.method().reassign(plain);
        ADD_FAILURE() << "no error";
    } catch (const KRVError& e) {
        EXPECT_NE(std::string(e.what()).find("ReasFFT::reassign"), std::string::npos) << e.what();
    }
}

// The method's allocation fails: fatal, naming the factory.
TEST(ReasFFT, AllocationFailureIsFatal) {
#if !KRV_TRAPS_ALLOCATIONS
    GTEST_SKIP() << "sanitizer build";
#else
    FftSetup s;
    s.g.mAnalysis[0].mEnvTE = true;
    gFailingSize = sizeof(ReasFFT);
    const std::string text = fatal_text([&] { delete new_reass_fft(s.g.mAnalysis[0], &s.g, 0, 0); });
    // Cleared at once, so that later allocations of this size succeed again.
    gFailingSize = 0;
    EXPECT_EQ(text, formatted("analyse:modallocerror", "new_reass_fft", "std::bad_alloc"));
#endif
}

}  // namespace
