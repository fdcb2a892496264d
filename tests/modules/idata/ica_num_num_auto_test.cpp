// The adaptive step of the fixed-or-adaptive input channel: hop lengths and segment descriptions
// under constant and time-varying parameters, parameter change locking, and input 2 following
// input 1.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "idata_fixtures.h"
#include "runtime/krverror.h"

using namespace idata_test;

namespace {

// 2^-52, the gap between 1.0 and the next double. The locking test multiplies a break time by 1 +
// kEps to name a time just past it.
constexpr double kEps = 2.220446049250313e-16;

// Window mode with the automatic step: the settings the checks leave for an analysed input.
void automatic(Globals& g, InputParams& in, const std::string& file, int window = 1024) {
    // With these settings the expected hop is the smaller of window / 8 and window / (7 *
    // stretch): 128 samples for a window of 1024 at stretch 1, as 1024 / 7 is about 146, but 1024
    // / 14, about 73.1, at stretch 2.
    in.mInputType = "num-num";
    in.mWindowMode = true;
    in.mStepAuto = true;
    in.mWindowSize = window;
    in.mFileName = keep(file);
    g.mOversamp = 8;
    g.mSynOversamp = 7;
    g.mSynSkip = 10;
    if (g.mNumChannels == 0) g.mNumChannels = 1;
}

void set_points(Globals& g, BPTypeE type, std::initializer_list<BPFPoint> points) {
    BPF& f = g.mBPF.slots[type];
    // Replaces the whole curve. Two points with the same time make a jump: {0.01, 1}, {0.01, 2}
    // goes from 1 to 2 at 0.01 s.
    f.clear();
    for (const BPFPoint& p : points) f.push_back(p);
}

std::vector<double> as_vector(const norvix::Vector<double>& v) { return std::vector<double>(v.begin(), v.end()); }

class AutoStepTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }

    Canal_Num_Num& make(int channel = 0, int track = 0) {
        Module* m = new_canal_num_num(&g, &g.mInput[track], channel, track);
        owned.emplace_back(m);
        return *static_cast<Canal_Num_Num*>(m);
    }

    // Members are destroyed in reverse order, so owned releases the channels before g, whose
    // address they were given, and before the temporary folder. References from make() end with
    // owned.
    Fixtures fx;
    std::filesystem::path oneSecond =
        write_sound(fx.dir.path() / "one.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, ramp);
    Globals g;
    std::vector<std::unique_ptr<Module>> owned;
};

// ---- Constant parameters

TEST_F(AutoStepTest, ConstantParametersGiveTheStepOfTheTable) {
    // Transpositions are in cents: 1200 is an octave, factor 2, and -1200 gives 0.5. vectorA is
    // the stretch of the hop's single segment, vectorB the transposition factor at both of its
    // boundaries.
    struct Case {
        double dilation, trans, transnc;
        int transmo;
        double step, vectorA, vectorB, timeFactor;
    };
    // A stretch of 2 gives 1024 / 14. A stretch of 0.5 would allow 1024 / 3.5, about 293, but the
    // step stays at its upper bound of 128.
    const Case cases[] = {
        {1, 0, 0, 0, 128, 1, 1, 1},
        {2, 0, 0, 0, 1024.0 / 14, 2, 1, 2},
        {1, 1200, 0, 0, 1024.0 / 14, 2, 2, 2},
        {1, 1200, 0, 2, 128, 1, 2, 1},
        {1, 1200, 0, 1, 128, 1, 2, 1},
        {1, -1200, 0, 1, 128, 0.5, 0.5, 0.5},
        {1, 0, 1200, 0, 128, 1, 2, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "D " << c.dilation << " trans " << c.trans << " transnc " << c.transnc
                                        << " transmo " << c.transmo);
        Globals settings;
        automatic(settings, settings.mInput[0], oneSecond);
        settings.mBPF.setConstant(BPT_DILATION, c.dilation);
        settings.mBPF.setConstant(BPT_TRANSPOSITION, c.trans);
        settings.mBPF.setConstant(BPT_TRANSPOSITION_NC, c.transnc);
        settings.mAnalysis[0].mTransMode = c.transmo;
        std::unique_ptr<Module> m(new_canal_num_num(&settings, &settings.mInput[0], 0, 0));
        auto& channel = *static_cast<Canal_Num_Num*>(m.get());
        // The first run comes before any hop, so the step and the factors are checked from the
        // second run on.
        ASSERT_EQ(channel.run(true), 0);
        for (int frame = 1; frame <= 3; ++frame) {
            ASSERT_EQ(channel.run(true), 0);
            const FrameHeader& h = channel.mOutFrame->mHeader;
            EXPECT_DOUBLE_EQ(channel.mStep, c.step);
            EXPECT_DOUBLE_EQ(h.frameStep, c.step);
            EXPECT_EQ(as_vector(h.pc_stretch_factors), std::vector<double>({c.vectorA}));
            ASSERT_EQ(h.transp_factors.size(), 2);
            EXPECT_DOUBLE_EQ(h.transp_factors[0], c.vectorB);
            EXPECT_DOUBLE_EQ(h.transp_factors[1], c.vectorB);
            EXPECT_DOUBLE_EQ(channel.mTimeFactor, c.timeFactor);
        }
    }
}

TEST_F(AutoStepTest, HopsFollowEachOtherAtTheAdaptiveStep) {
    automatic(g, g.mInput[0], oneSecond);
    g.mBPF.setConstant(BPT_DILATION, 2);
    Canal_Num_Num& channel = make();
    ASSERT_EQ(channel.run(true), 0);
    double start = 0;
    for (int frame = 1; frame <= 20; ++frame) {
        // The second run gives the hop from 0 to about 73.14, and the next one starts at that
        // unrounded end. Only the frame position is rounded, so no drift builds up over the hops.
        ASSERT_EQ(channel.run(true), 0);
        const std::vector<double>& p = channel.mSegments.positions;
        ASSERT_EQ(p.size(), 2u);
        EXPECT_DOUBLE_EQ(p[0], start) << frame;
        EXPECT_DOUBLE_EQ(p[1], start + 1024.0 / 14) << frame;
        start = p[1];
        // The frame sits on the aligned hop end, half a sample after it for the even window.
        EXPECT_DOUBLE_EQ(channel.mRefPos, std::rint(channel.mHopStart) + 0.5);
    }
}

TEST_F(AutoStepTest, ParameterOversamplingSplitsTheHop) {
    automatic(g, g.mInput[0], oneSecond);
    g.mInput[0].mParover = 4;
    Canal_Num_Num& channel = make();
    ASSERT_EQ(channel.run(true), 0);
    ASSERT_EQ(channel.run(true), 0);
    const std::vector<double>& p = channel.mSegments.positions;
    // Four segments need five boundaries, and 128 / 4 puts them 32 samples apart.
    ASSERT_EQ(p.size(), 5u);
    for (size_t i = 1; i < p.size(); ++i) EXPECT_DOUBLE_EQ(p[i] - p[i - 1], 32.0) << i;
    EXPECT_EQ(channel.mOutFrame->mHeader.pc_stretch_factors.size(), 4);
    EXPECT_DOUBLE_EQ(channel.mStep, 128.0);
}

// ---- Time-varying parameters

TEST_F(AutoStepTest, ADilationRampNeverPushesABoundaryPastTheLimit) {
    automatic(g, g.mInput[0], oneSecond);
    set_points(g, BPT_DILATION, {{0, 0.5}, {0.02, 6}});
    g.mInput[0].mParover = 4;
    Canal_Num_Num& channel = make();
    // These limits are in seconds. 0.0001 s is only 4.41 samples, less than one 32-sample segment,
    // so the limit itself has to cut the hop; starting at 0.9 of it leaves under half a sample.
    for (double limit : {0.0001, 0.00137, 0.003, 0.01, 0.0199}) {
        for (double t : {0.0, limit / 3, limit * 0.9}) {
            channel.adapt_segdisplacement(nullptr, t, 1, limit);
            const std::vector<double>& p = channel.mSegments.positions;
            ASSERT_GE(p.size(), 2u);
            for (size_t i = 1; i < p.size(); ++i) {
                // There is no tolerance: converting a boundary from samples back to seconds must
                // not round it past the limit.
                EXPECT_LE(p[i] / kRate, limit) << "limit " << limit << " t " << t << " boundary " << i;
                EXPECT_GE(p[i], p[i - 1]);
            }
        }
    }
}

TEST_F(AutoStepTest, ARisingDilationShortensTheHop) {
    automatic(g, g.mInput[0], oneSecond);
    // The step stays at 128 until the dilation passes 8 / 7, at about 0.071 s or some 24 hops, and
    // then shrinks as 1024 / (7 * dilation). The 1e-9 added to previous lets the equal steps of
    // that flat start pass the strict comparison.
    set_points(g, BPT_DILATION, {{0, 1}, {1, 3}});
    Canal_Num_Num& channel = make();
    ASSERT_EQ(channel.run(true), 0);
    double previous = 1e9;
    for (int frame = 0; frame < 100; ++frame) {
        ASSERT_EQ(channel.run(true), 0);
        EXPECT_LT(channel.mStep, previous);
        EXPECT_GT(channel.mStep, 1024.0 / (7 * 3));
        previous = channel.mStep + 1e-9;
    }
}

TEST_F(AutoStepTest, LockingEndsHopsOnTheBreakPoints) {
    automatic(g, g.mInput[0], oneSecond);
    g.mInput[0].mSyncPc = true;
    set_points(g, BPT_DILATION, {{0, 1}, {0.01, 1}, {0.01, 2}, {1, 2}});
    Canal_Num_Num& channel = make();
    ASSERT_EQ(channel.run(true), 0);
    // The jump at 0.01 s lies at sample 441. Three full hops reach 384, and the fourth is cut to
    // 57 samples to end on the break, so the stretch is still exactly 1 in these four.
    for (double end : {128.0, 256.0, 384.0, 441.0}) {
        ASSERT_EQ(channel.run(true), 0);
        EXPECT_DOUBLE_EQ(channel.mSegments.positions.back(), end);
        EXPECT_EQ(as_vector(channel.mOutFrame->mHeader.pc_stretch_factors), std::vector<double>({1.0}));
    }
    EXPECT_TRUE(channel.mAtBreak);
    EXPECT_DOUBLE_EQ(channel.mNextBreak, 0.01);
    ASSERT_EQ(channel.run(true), 0);
    // The next hop starts just past the break, so it takes the second point at 0.01 s and its
    // stretch is 2, with nothing of the old value mixed in. The comparison is exact because
    // EXPECT_DOUBLE_EQ would accept 441.0 as well.
    EXPECT_EQ(channel.mSegments.positions.front(), 0.01 * (1 + kEps) * 44100);
    EXPECT_EQ(channel.mSegments.positions.front(), 441.0000000000001);
    EXPECT_EQ(as_vector(channel.mOutFrame->mHeader.pc_stretch_factors), std::vector<double>({2.0}));
    EXPECT_FALSE(channel.mAtBreak);
}

TEST_F(AutoStepTest, WithoutLockingTheHopOverTheBreakMixesBothDilations) {
    automatic(g, g.mInput[0], oneSecond);
    set_points(g, BPT_DILATION, {{0, 1}, {0.01, 1}, {0.01, 2}, {1, 2}});
    Canal_Num_Num& channel = make();
    ASSERT_EQ(channel.run(true), 0);
    // Hops of 128 samples end at 384, so the fourth should straddle sample 441. The flag makes the
    // test fail if no hop does, instead of passing with no factor checked.
    bool found = false;
    for (int frame = 0; frame < 10 && !found; ++frame) {
        ASSERT_EQ(channel.run(true), 0);
        const std::vector<double>& p = channel.mSegments.positions;
        if (p.front() < 441 && p.back() > 441) {
            found = true;
            const double a = channel.mOutFrame->mHeader.pc_stretch_factors[0];
            EXPECT_GT(a, 1.0);
            EXPECT_LT(a, 2.0);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(AutoStepTest, EveryChannelFindsTheSameBreakTimes) {
    const auto stereo =
        write_sound(fx.dir.path() / "st1s.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, stereo_ramp);
    g.mNumChannels = 2;
    automatic(g, g.mInput[0], stereo);
    g.mInput[0].mSyncPc = true;
    // The breaks of the two curves interleave at 0.004, 0.006, 0.009, 0.02 and 0.03 s, so the next
    // break has to be the nearest over both.
    set_points(g, BPT_DILATION, {{0, 1}, {0.004, 1.5}, {0.009, 1.5}, {0.009, 2}, {0.02, 1}});
    set_points(g, BPT_TRANSPOSITION, {{0, 0}, {0.006, 300}, {0.03, 300}});
    Canal_Num_Num& left = make(0);
    Canal_Num_Num& right = make(1);
    for (int frame = 0; frame < 40; ++frame) {
        ASSERT_EQ(left.run(true), 0);
        ASSERT_EQ(right.run(true), 0);
        EXPECT_EQ(left.mNextBreak, right.mNextBreak) << frame;
        EXPECT_EQ(left.mSegments.positions, right.mSegments.positions) << frame;
    }
    // Asked directly, consuming or not, both give the same times.
    for (double t : {0.0, 0.001, 0.004, 0.0045, 0.009, 0.0, 0.015, 0.03}) {
        EXPECT_EQ(left.nextBreakTime(t, 1, false), right.nextBreakTime(t, 1, true)) << t;
    }
    // The search is strictly after the given time: asked at the dilation point 0.004 it gives the
    // transposition point 0.006. Past the last point, at 0.03, it gives 2^62.
    EXPECT_EQ(left.nextBreakTime(0.004, 1, false), 0.006);
    EXPECT_EQ(left.nextBreakTime(0.02, 1, true), 0.03);
    EXPECT_EQ(left.nextBreakTime(0.05, 1, true), 4611686018427387904.0);
}

// ---- Input 2 following input 1

class FollowTest : public AutoStepTest {
protected:
    void twoInputs(const std::filesystem::path& one, const std::filesystem::path& two) {
        automatic(g, g.mInput[0], one);
        automatic(g, g.mInput[1], two);
        // The leader is built first because the follower borrows its saved header. The leader
        // keeps ownership, so replacing mSavedInfo later would leave mPeerInfo dangling.
        g.mHasInput2 = 1;
        leader = &make(0, 0);
        // The saved header of input 1's chain, shared as the mixer's patching shares it.
        leader->mSavedInfo = std::make_unique<FrameHeaderBase>();
        follower = &make(0, 1);
        follower->mPeerInfo = leader->mSavedInfo.get();
    }
    void step() {
        // Input 1 runs first, as the follower takes its hop from the leader's run. A failed ASSERT
        // leaves only this helper, and the calling test goes on.
        ASSERT_EQ(leader->run(true), 0);
        ASSERT_EQ(follower->run(true), 0);
    }
    Canal_Num_Num* leader = nullptr;
    Canal_Num_Num* follower = nullptr;
};

TEST_F(FollowTest, InputTwoTakesTheHopOfInputOne) {
    g.mBPF.setConstant(BPT_DILATION, 1.5);
    g.mBPF.setConstant(BPT_ENV_TRANSPOSITION, 700);
    twoInputs(oneSecond, oneSecond);
    step();
    EXPECT_FALSE(follower->mEndCheck);
    EXPECT_TRUE(leader->mEndCheck);
    for (int frame = 1; frame < 6; ++frame) {
        step();
        const FrameHeader& a = leader->mOutFrame->mHeader;
        const FrameHeader& b = follower->mOutFrame->mHeader;
        EXPECT_EQ(follower->mStep, leader->mStep);
        EXPECT_EQ(as_vector(b.pc_stretch_factors), as_vector(a.pc_stretch_factors));
        EXPECT_EQ(as_vector(b.transp_factors), as_vector(a.transp_factors));
        for (double r : follower->mSegments.envTransposition) EXPECT_DOUBLE_EQ(r, 1.0 / a.transp_ke_factor);
        EXPECT_EQ(follower->mSegments.transpositionNC, std::vector<double>(2, 1.0));
        EXPECT_DOUBLE_EQ(follower->mRefPos, leader->mRefPos);
    }
}

TEST_F(FollowTest, AMultiplyingMixerScalesTheStepToTheLengths) {
    // 22050 samples against 44100 is a ratio of one half: while input 1 moves 128 samples, input 2
    // moves 64.
    const auto half = write_sound(fx.dir.path() / "half.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 22050, ramp);
    g.mProc.mMixerType = 770;
    twoInputs(oneSecond, half);
    step();
    for (int frame = 1; frame < 4; ++frame) {
        step();
        EXPECT_DOUBLE_EQ(follower->mStep, leader->mStep / 2);
    }
}

TEST_F(FollowTest, AnInputOneOfUnknownLengthCannotBeFollowedByAFile) {
    // This object is local and goes before the fixture's members, which is why the channels are
    // cleared by hand at the end.
    PipedStdin input(std::string(44100 * sizeof(float), '\0'));
    g.mInput[0].mRateFactor = 44100;
    twoInputs("stdin", oneSecond);
    step();
    // The leader runs outside the try, so only the follower's second run, the first with a hop to
    // follow, can give the expected error.
    ASSERT_EQ(leader->run(true), 0);
    try {
        follower->run(true);
        FAIL() << "no error";
    } catch (const krv::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        EXPECT_NE(std::string(e.what()).find(lang_getmessage("ica-num-num:autodeplacementnotsupp")), std::string::npos);
    }
    owned.clear();  // the channels close standard input before it is given back
}

}  // namespace
