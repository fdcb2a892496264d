// The input modulation: its generator, the two-point and description forms, redrawing, and its
// effect on the frames of a channel.
#include <gtest/gtest.h>

#include <cmath>

#include "idata_fixtures.h"
#include "modules/idata/icanal_modulation.h"
#include "runtime/settings/processparams.h"

using namespace idata_test;

namespace {

constexpr double kSemitoneTenth = 1.0594630943592953;  // 2^(100/1200)
constexpr double kPi = 3.141592653589793;

// Builds a modulation whose pitch part is under test. The envelope part has frequency 0 and stays
// idle. A maximum of 0 means a fixed value, so pitch(5, 0, 50, 0) has frequency 5 and depth 50 and
// draws nothing.
InputModulation pitch(double fmin, double fmax, double dmin, double dmax, double interval = 0.2) {
    const double p[5] = {fmin, fmax, dmin, dmax, interval};
    const double e[5] = {0, 0, 0, 0, 0.2};
    return InputModulation(p, e);
}

TEST(InputModulationTest, TheGeneratorIsTheObjectsOwn) {
    InputModulation a = pitch(5, 0, 50, 0);
    InputModulation b = pitch(5, 0, 50, 0);
    const double expected[] = {0.04163034446537495, 0.45449244463816285, 0.8348172181285918, 0.33598602982237935};
    for (double x : expected) EXPECT_EQ(a.draw(), x);
    // A generator shared between objects would go on with a fifth value here instead of repeating
    // the first.
    for (double x : expected) EXPECT_EQ(b.draw(), x);
}

TEST(InputModulationTest, TheFactoryNeedsAPositiveFrequency) {
    ProcessingParams settings;
    // Default settings have no frequency, and the factory answers with null rather than an idle
    // object. Callers must test for it.
    EXPECT_EQ(InputModulation::create(settings), nullptr);
    // A frequency for the envelope alone is enough to get an object; its pitch part then has
    // angular frequency 0.
    settings.mTrMdlE[0] = 3;
    settings.mTrMdlE[2] = 10;
    auto made = InputModulation::create(settings);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->pitch().angularFreq, 0.0);
    EXPECT_DOUBLE_EQ(made->envelope().angularFreq, 2 * kPi * 3);
}

TEST(InputModulationTest, ApplyFollowsTheOutputTime) {
    InputModulation m = pitch(25, 0, 100, 0);
    double tr0 = 1, tr1 = 1, env0 = 1, env1 = 1;
    // At 25 Hz, 0.01 s is a quarter of a cycle: the sine goes from 0 to 1, and the ratio from 1 to
    // the full depth of 100 cents.
    m.apply(0, 0.01, 1, tr0, tr1, env0, env1);
    EXPECT_EQ(tr0, 1.0);
    EXPECT_DOUBLE_EQ(tr1, kSemitoneTenth);
    EXPECT_DOUBLE_EQ(env1, kSemitoneTenth);

    // The ratios go back to 1 so that the values checked show the effect of this call alone. The
    // phase carries on from the call before, from the peak down to sin(pi).
    tr0 = tr1 = env0 = env1 = 1;
    m.apply(0.01, 0.02, 1, tr0, tr1, env0, env1);
    EXPECT_DOUBLE_EQ(tr0, kSemitoneTenth);
    EXPECT_NEAR(tr1, 1.0, 1e-12);

    // Half the input time at twice the dilation is the same output time.
    InputModulation stretched = pitch(25, 0, 100, 0);
    tr0 = tr1 = env0 = env1 = 1;
    stretched.apply(0, 0.005, 2, tr0, tr1, env0, env1);
    EXPECT_DOUBLE_EQ(tr1, kSemitoneTenth);
    EXPECT_DOUBLE_EQ(env1, kSemitoneTenth);

    // An envelope modulation of the same frequency and depth cancels the envelope's share.
    const double p[5] = {25, 0, 100, 0, 0.2};
    InputModulation both(p, p);
    tr0 = tr1 = env0 = env1 = 1;
    both.apply(0, 0.01, 1, tr0, tr1, env0, env1);
    EXPECT_DOUBLE_EQ(tr1, kSemitoneTenth);
    EXPECT_DOUBLE_EQ(env1, 1.0);
}

TEST(InputModulationTest, ThePhaseWraps) {
    InputModulation m = pitch(5, 0, 50, 0);
    double tr0 = 1, tr1 = 1, env0 = 1, env1 = 1;
    // One second at dilation 2 is 2 s of output, ten whole cycles at 5 Hz. The phase must come
    // back to about 0 instead of growing to 62.8.
    m.apply(0, 1, 2, tr0, tr1, env0, env1);
    EXPECT_NEAR(m.pitch().phase, 0.0, 1e-9);
}

TEST(InputModulationTest, RandomValuesAreDrawnAtFirstUseAndAfterEachInterval) {
    InputModulation m = pitch(5, 7, 50, 0);
    EXPECT_EQ(m.pitch().interval, 0.2);
    m.redrawIfDue();
    // The first draw, 0.0416, is spread over the range 5 to 7: 5 + 2 * 0.04163 = 5.08326. The
    // fixed depth uses up no draw, so the second value, 0.4545, goes to the next frequency,
    // 5.90898.
    EXPECT_DOUBLE_EQ(m.pitch().angularFreq / (2 * kPi), 5.08326068893075);
    EXPECT_EQ(m.pitch().depth, 50.0);
    double tr0 = 1, tr1 = 1, env0 = 1, env1 = 1;
    m.apply(0, 0.15, 1, tr0, tr1, env0, env1);
    m.redrawIfDue();
    EXPECT_DOUBLE_EQ(m.pitch().angularFreq / (2 * kPi), 5.08326068893075);  // 0.15 s: not yet
    // The elapsed time reaches 0.3 s, beyond the interval of 0.2 s, so the following call draws
    // again.
    m.apply(0.15, 0.3, 1, tr0, tr1, env0, env1);
    m.redrawIfDue();
    EXPECT_DOUBLE_EQ(m.pitch().angularFreq / (2 * kPi), 5.908984889276326);

    InputModulation both = pitch(5, 7, 50, 100);
    both.redrawIfDue();
    EXPECT_DOUBLE_EQ(both.pitch().angularFreq / (2 * kPi), 5.08326068893075);
    // With both ranges open the frequency is drawn first and the depth second: 50 + 50 * 0.45449 =
    // 72.7246. Changing this order would change the results.
    EXPECT_DOUBLE_EQ(both.pitch().depth, 72.72462223190814);

    InputModulation fixed = pitch(5, 0, 50, 0);
    // Without a random range the given interval is dropped and set to 0.
    EXPECT_EQ(fixed.pitch().interval, 0.0);
    for (int k = 0; k < 10; ++k) {
        fixed.apply(0, 1, 1, tr0, tr1, env0, env1);
        fixed.redrawIfDue();
        EXPECT_DOUBLE_EQ(fixed.pitch().angularFreq, 2 * kPi * 5);
    }
    EXPECT_EQ(fixed.draw(), 0.04163034446537495);  // nothing was drawn
}

TEST(InputModulationTest, ApplyOverADescription) {
    InputModulation m = pitch(25, 0, 100, 0);
    std::vector<double> tr(3, 1.0), env(3, 1.0);
    // The boundaries are sample positions: 441 and 882 at 44100 Hz are 0.01 s and 0.02 s, the same
    // steps as in ApplyFollowsTheOutputTime.
    m.applyOver({0, 441, 882}, 44100, 1, tr, env);
    EXPECT_EQ(tr[0], 1.0);
    EXPECT_DOUBLE_EQ(tr[1], kSemitoneTenth);
    EXPECT_NEAR(tr[2], 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(env[1], kSemitoneTenth);
    // Half a cycle ends on the wrapping point, where rounding decides between pi and -pi, so the
    // sign is left out.
    EXPECT_NEAR(std::fabs(m.pitch().phase), kPi, 1e-12);

    // A boundary on the one before it takes that one's ratios.
    InputModulation n = pitch(25, 0, 100, 0);
    std::vector<double> tr2 = {1.5, 2, 2}, env2 = {1.5, 2, 2};
    n.applyOver({0, 0, 441}, 44100, 1, tr2, env2);
    EXPECT_EQ(tr2[1], 1.5);
    EXPECT_EQ(env2[1], 1.5);
}

TEST(InputModulationTest, MaxRatioAndRestart) {
    InputModulation m = pitch(25, 0, 100, 0);
    EXPECT_DOUBLE_EQ(m.maxRatio(), kSemitoneTenth);
    double tr0 = 1, tr1 = 1, env0 = 1, env1 = 1;
    m.apply(0, 0.01, 1, tr0, tr1, env0, env1);
    EXPECT_DOUBLE_EQ(m.maxRatio(), kSemitoneTenth);
    InputModulation shallow = pitch(25, 0, -100, 0);  // the factor rises above the depth's ratio
    // After 0.03 s the phase is three quarters of a cycle and the sine is -1. With depth -100 the
    // factor becomes 2^(100/1200), while the ratio of the depth itself is about 0.944, so the
    // larger factor must be returned.
    shallow.apply(0, 0.03, 1, tr0, tr1, env0, env1);
    EXPECT_DOUBLE_EQ(shallow.maxRatio(), shallow.pitch().factor);
    EXPECT_GT(shallow.pitch().factor, 1.0);

    InputModulation r = pitch(5, 7, 50, 0);
    r.redrawIfDue();
    r.apply(0, 0.01, 1, tr0, tr1, env0, env1);
    r.restart();
    EXPECT_EQ(r.pitch().phase, 0.0);
    EXPECT_EQ(r.pitch().factor, 1.0);
    // The time left goes back to 0 for the pitch, which has a random range, and to 1 for the
    // envelope, which has none.
    EXPECT_EQ(r.pitch().remaining, 0.0);
    EXPECT_EQ(r.envelope().remaining, 1.0);
}

TEST(InputModulationTest, MeanOverPoints) {
    // The mean is weighted by the distance between points: (1+3)/2 * 1 + (3+5)/2 * 2 = 10 over a
    // width of 3. Points of no width must not lead to a division by zero, a single point gives its
    // value and none gives 0.
    EXPECT_DOUBLE_EQ(Module_Canal::meanOverPoints({0, 1, 3}, {1, 3, 5}), 10.0 / 3);
    EXPECT_DOUBLE_EQ(Module_Canal::meanOverPoints({2, 2, 2}, {1, 3, 5}), 3.0);
    EXPECT_EQ(Module_Canal::meanOverPoints({}, {}), 0.0);
    EXPECT_EQ(Module_Canal::meanOverPoints({7}, {4}), 4.0);
}

TEST(InputModulationTest, AChannelModulatesEachFixedHop) {
    Fixtures fx;
    const auto wav = write_sound(fx.dir.path() / "one.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, ramp);
    Globals g;
    // The hop of 441 samples is 0.01 s, a quarter of a cycle at 25 Hz.
    window_mode(g, wav.string(), 1024, 441);
    g.mProc.mTrMdlP[0] = 25;
    g.mProc.mTrMdlP[2] = 100;
    std::unique_ptr<Module> m(new_canal_num_num(&g, &g.mInput[0], 0, 0));
    auto& channel = *static_cast<Canal_Num_Num*>(m.get());
    ASSERT_NE(channel.mModulation, nullptr);
    std::vector<std::vector<double>> vectorB;
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(channel.run(true), 0);
        vectorB.push_back(to_std(channel.mOutFrame->mHeader.transp_factors));
    }
    // No time has passed before the first frame, so both of its ratios are 1; the modulation
    // begins to move with the second.
    EXPECT_EQ(vectorB[0], std::vector<double>({1.0, 1.0}));
    ASSERT_EQ(vectorB[1].size(), 2u);
    EXPECT_EQ(vectorB[1][0], 1.0);
    EXPECT_DOUBLE_EQ(vectorB[1][1], kSemitoneTenth);
    ASSERT_EQ(vectorB[2].size(), 2u);
    EXPECT_DOUBLE_EQ(vectorB[2][0], kSemitoneTenth);
    EXPECT_NEAR(vectorB[2][1], 1.0, 1e-12);

    // Reset starts the modulation again.
    channel.reset();
    EXPECT_EQ(channel.mModulation->pitch().phase, 0.0);
    EXPECT_EQ(channel.mModulation->pitch().factor, 1.0);
}

TEST(InputModulationTest, TwoChannelsOfOneInputDrawAlike) {
    Fixtures fx;
    Globals g;
    window_mode(g, fx.stWav.string(), 256, 64);
    g.mNumChannels = 2;
    g.mProc.mTrMdlP[0] = 5;
    g.mProc.mTrMdlP[1] = 9;
    g.mProc.mTrMdlP[2] = 10;
    g.mProc.mTrMdlP[3] = 90;
    // An interval of 1 ms is shorter than a hop of 64 samples at 44100 Hz (1.45 ms), so new values
    // come due from frame to frame.
    g.mProc.mTrMdlP[4] = 0.001;
    std::unique_ptr<Module> a(new_canal_num_num(&g, &g.mInput[0], 0, 0));
    std::unique_ptr<Module> b(new_canal_num_num(&g, &g.mInput[0], 1, 0));
    for (int frame = 0; frame < 8; ++frame) {
        ASSERT_EQ(a->run(true), 0);
        ASSERT_EQ(b->run(true), 0);
        // Each channel has its own generator with the same start, so equal steps give equal draws
        // whichever channel runs first.
        EXPECT_EQ(to_std(a->mOutFrame->mHeader.transp_factors), to_std(b->mOutFrame->mHeader.transp_factors));
    }
}

}  // namespace
