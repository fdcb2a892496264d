// The envelope scaling filter on hand-made frames of 513 bins of 10 Hz (10240 Hz): the
// parameter text, the scaling of a step template (1.0 below 1000 Hz, 0.1 above) around its
// mean level, the three level modes, interpolation in time and the errors of scaling files.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "modules/filters/envscal.h"
#include "modules/filters/filter_frames.h"
#include "modules/filters/template_files.h"
#include "paramfile_fixture.h"
#include "runtime/settings/filterspec.h"

using namespace krvtest::filters;

namespace {

constexpr float kRateF = static_cast<float>(kRate);

// Bin 100, which is 1000 Hz, is the first to hold 0.1, so bins 0 to 99 carry 1.0 and bins 100 to
// 512 carry 0.1: a step of 20 dB.
std::vector<float> step_values() {
    std::vector<float> v(kBins, 1.0f);
    for (int k = 100; k < kBins; ++k) v[k] = 0.1f;
    return v;
}

class EnvScale : public krvtest::ParamFileTest {
protected:
    void SetUp() override {
        ParamFileTest::SetUp();
        // Both frames, at 0 s and 2 s, hold the same step, so interpolating between them changes
        // nothing and a test can vary s, m or the time alone.
        Bytes b = template_header(1, kRateF);
        template_frame(b, 0.0f, kBins, step_values());
        template_frame(b, 2.0f, kBins, step_values());
        write("step.gab", b);
    }
    // Builds the filter, connects it to a fresh frame and returns a reference into the module
    // member. A second call destroys the earlier filter, so a reference from before it must not be
    // used afterwards.
    EnvScale_Filtre& make(const std::string& param, const char* type = "envscal", int channel = 0) {
        // spec.param is a bare pointer into this member, so the text outlives the call; a pointer
        // into a temporary would dangle.
        text = param;
        FilterSpec spec;
        spec.type = type;
        spec.param = text.c_str();
        frame = make_frame(kReprAmpPhase, 0.0);
        // The previous filter's links must not carry over when one test builds several filters in
        // turn.
        g.mFilterLinks[0].clear();
        module.reset(
            new_envscal_filtre(spec, g.mFilterLinks[0], g.mFilterChainFlag[0], true, kCombineDirect, false, &g, channel, 0));
        auto* filter = static_cast<EnvScale_Filtre*>(module.get());
        filter->connect(frame.get());
        return *filter;
    }
    // Refills the connected frame in place for time t, runs the filter and copies the gains out of
    // curGab, so that a later run cannot change a result already taken. The tests pass times in
    // rising order.
    std::vector<float> run_at(EnvScale_Filtre& filter, double t) {
        refill(*frame, t);
        EXPECT_EQ(filter.run(true), kRunFrame);
        std::vector<float> out(kBins);
        for (int k = 0; k < kBins; ++k) out[k] = filter.curGab->amp[k];
        return out;
    }
    // The level of the step template in the filter's mode, from the formulas.
    static double level_of(const EnvScale_Filtre& f, const std::vector<float>& a) {
        const int n = static_cast<int>(a.size());
        // Mode 2 is the mean of the log amplitudes with the two end bins at half weight, hence the
        // divisor 2n - 2. For the step: (2 * 413 - 1) * ln 0.1 / 1024 = -1.855.
        if (f.levelMode == 2) {
            double sum = 0.0;
            for (float v : a) sum += std::log(double(v));
            return (2 * sum - std::log(double(a[0])) - std::log(double(a[n - 1]))) / (2.0 * n - 2.0);
        }
        // Modes 0 and 1 take half the log of a power sum. Mode 0 weights the bins with the
        // filter's own powWeights, mode 1 divides the plain sum by n. For the step in mode 1: (100
        // + 413 * 0.01) / 513 = 0.203, which gives -0.797.
        double power = 0.0;
        for (int k = 0; k < n; ++k) power += (f.levelMode == 0 ? f.loudness.powWeights[k] : 1.0f) * a[k] * a[k];
        if (f.levelMode == 1) power /= n;
        return 0.5 * std::log(power);
    }

    Globals g;
    std::string text;
    std::unique_ptr<DataFrame> frame;
    std::unique_ptr<Module> module;
};

}  // namespace

// The first two commas split the text and a later one stays in the level part, as in "m,x".
// Constants allow a leading minus and a small e, while a capital E, a plus sign or a trailing
// blank makes the text a file name.
TEST(EnvScaleText, SplitsAtCommasAndTellsConstants) {
    struct Case {
        const char* text;
        const char* file;
        const char* envelope;
        const char* level;
    };
    const Case cases[] = {{"t.gab", "t.gab", "", ""},
                          {"t.gab,2", "t.gab", "2", ""},
                          {"t.gab,2,0.5", "t.gab", "2", "0.5"},
                          {"t.gab,,0", "t.gab", "", "0"},
                          {"t.gab,s.txt,m,x", "t.gab", "s.txt", "m,x"}};
    for (const Case& c : cases) {
        const EnvScaleTexts parts = split_envscal_text(c.text);
        EXPECT_EQ(parts.templateFile, c.file) << c.text;
        EXPECT_EQ(parts.envelope, c.envelope) << c.text;
        EXPECT_EQ(parts.level, c.level) << c.text;
    }
    for (const char* constant : {"1", "-0.5", "1e-3", "2.", ".5e1"}) EXPECT_TRUE(is_constant_text(constant)) << constant;
    for (const char* file : {"1E-3", "+1", "s.txt", "", "1 "}) EXPECT_FALSE(is_constant_text(file)) << file;
}

TEST_F(EnvScale, ScalesDeviationsAndLevel) {
    const std::vector<float> a = step_values();
    struct Case {
        const char* param;
        const char* type;
        float s, m;
        int mode;
    };
    const Case cases[] = {{"step.gab", "envscal", 1, 1, 0},         {"step.gab,0", "envscal", 0, 1, 0},
                          {"step.gab,2", "envscal", 2, 1, 0},       {"step.gab,1,0", "envscal", 1, 0, 0},
                          {"step.gab,2,0.5", "envscal-en", 2, 0.5f, 1}, {"step.gab,0.5", "envscal-ml", 0.5f, 1, 2},
                          {"step.gab,1e-3", "envscal-ml-en", 1e-3f, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.param);
        EnvScale_Filtre& f = make(dir + "/" + c.param, c.type);
        EXPECT_EQ(f.levelMode, c.mode);
        const double level = level_of(f, a);
        EXPECT_NEAR(f.levelNext, level, 1e-5);
        // 5 s lies after the last template frame at 2 s, where the template must hold its last
        // values.
        for (double t : {0.0, 1.0, 2.0, 5.0}) {
            const std::vector<float> out = run_at(f, t);
            for (int k = 0; k < kBins; ++k) {
                // s stretches the log deviation from the level and m scales the level itself. With
                // s = 0.5 and m = 1 in mode 2, the level is exp(-1.855) = 0.156, so 1.0 becomes
                // 0.396 and 0.1 becomes 0.125: the 20 dB step shrinks to 10 dB.
                const double expected = std::exp(c.m * level) * std::pow(a[k] * std::exp(-level), c.s);
                ASSERT_NEAR(out[k], expected, 2e-5 * expected) << k << " at " << t;
            }
        }
    }
    // Contrast doubled: the regions 40 dB apart instead of 20.
    EnvScale_Filtre& twice = make(dir + "/step.gab,2");
    // Bins 10 and 300 lie on either side of the step. Their ratio does not depend on the level, so
    // it shows the effect of s alone.
    const std::vector<float> out = run_at(twice, 0.5);
    EXPECT_NEAR(20 * std::log10(out[10] / out[300]), 40.0, 1e-3);
}

TEST_F(EnvScale, ScalingFunctionsVaryInTime) {
    // Pairs of time and value: s equals t up to 2 s and then stays at 2, so at 0.5 s the step
    // measures 10 dB and at 3 s it measures 40 dB.
    write("s.txt", "0 0\n2 2\n");
    EnvScale_Filtre& f = make(dir + "/step.gab," + dir + "/s.txt");
    for (double t : {0.0, 0.5, 1.0, 2.0, 3.0}) {
        const std::vector<float> out = run_at(f, t);
        const double s = std::min(t, 2.0);
        EXPECT_NEAR(20 * std::log10(out[10] / out[300]), 20.0 * s, 1e-3) << t;
    }
    EXPECT_EQ(f.sPrev, 2.0f);
}

TEST_F(EnvScale, InterpolatesLogDeviationsBetweenTemplates) {
    Bytes b = template_header(1, kRateF);
    template_frame(b, 0.0f, kBins, std::vector<float>(kBins, 1.0f));
    template_frame(b, 1.0f, kBins, step_values());
    write("two.gab", b);
    write("m.txt", "0 1\n1 0\n");
    // The level mode matters here: by mean power the flat first template has level 0 and
    // deviations 0, so the terms of the first frame drop out of the expected value.
    EnvScale_Filtre& f = make(dir + "/two.gab,1," + dir + "/m.txt", "envscal-en");
    const double l1 = level_of(f, step_values());
    const std::vector<float> half = run_at(f, 0.5);
    // Deviations, s, m and level linear in time: dev/2 + (0.5 * 0 + 0.5 * l1) * 0.5.
    for (int k = 0; k < kBins; k += 50) {
        const double dev = std::log(double(step_values()[k])) - l1;
        // With l1 = -0.797, bin 0 has dev = 0.797 and gives exp(0.399 - 0.199) = 1.22, while a bin
        // at 0.1 gives 0.386.
        EXPECT_NEAR(half[k], std::exp(0.5 * dev + 0.25 * l1), 1e-5) << k;
    }
}

TEST_F(EnvScale, ScalingFileErrors) {
    write("back.txt", "0 1\n2 2\n1 3\n");
    struct Case {
        std::string param;
        const char* context;
        std::string text;
    };
    // "1E-3" is no constant because of its capital E, so it is looked up as a file and fails like
    // the missing none.txt. The times of back.txt step back from 2 to 1, which is reported as an
    // order error.
    const Case cases[] = {
        {dir + "/step.gab,1E-3", "<<Envscale_Filtre>>\n", krvtest::catalogueText("filtre-envscal:esfilereaderror", "1E-3", 0)},
        {dir + "/step.gab,1," + dir + "/none.txt", "<<Envscale_Filtre>>\n",
         krvtest::catalogueText("filtre-envscal:esfilereaderror", (dir + "/none.txt").c_str(), 0)},
        {dir + "/step.gab," + dir + "/back.txt", "<<Envscale_Filtre>>",
         krvtest::catalogueText("general:badtimeorder", (dir + "/back.txt").c_str())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        try {
            make(c.param);
            // Reached when building the filter did not throw, which would otherwise let the case
            // pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const krv::ParameterFileError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(std::string(c.context) + c.text), std::string::npos) << what;
            EXPECT_EQ(e.exitValue(), -1);
        }
    }
}
