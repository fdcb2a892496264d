// The tremolo: its four waveform tables, the modulation of a constant signal across frames, the
// depth file and its errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "amp_fixture.h"
#include "modules/amplifiers/tremolo.h"

using namespace amp_test;

namespace {

struct TableCase {
    int type;
    std::vector<float> expected;  // L = 8
};

TEST(Tremolo, WaveformTables) {
    const float s = static_cast<float>(std::sqrt(0.5));
    const TableCase cases[] = {
        {kTremoloSine, {0, s, 1, s, 0, -s, -1, -s}},
        {kTremoloSquare, {1, 1, 1, 1, -1, -1, -1, -1}},
        {kTremoloSaw, {-1, -0.75f, -0.5f, -0.25f, 0, 0.25f, 0.5f, 0.75f}},
        // Up by 4/L from -1 for the first half, then down by 4/L.
        {kTremoloTriangle, {-1, -0.5f, 0, 0.5f, 0, -0.5f, -1, -1.5f}},
    };
    for (const TableCase& c : cases) {
        std::vector<float> table(8);
        fill_tremolo_table(c.type, table);
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(table[i], c.expected[i], 1e-6) << "type " << c.type << " at " << i;
    }
}

Module_Amplifier& make(Rig& rig, int type, const std::string& file) {
    rig.g.mProc.mTremoloShape = type;
    return rig.attach(new_tremolo(rig.file("trem.txt", file), &rig.g, rig.g.mProc, 0));
}

// Frames of 1000 samples of 0.25 starting at 0 s; the frame time is the time of the frame's first
// sample here, so that sample n lies at n / rate.
std::vector<float> run_dc(Rig& rig, int total) {
    std::vector<float> all;
    for (int start = 0; start < total; start += 1000) {
        const int n = std::min(1000, total - start);
        EXPECT_EQ(rig.feed(std::vector<float>(static_cast<size_t>(n), 0.25f), start / kRate), kRunFrame);
        const std::vector<float> out = rig.output();
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

TEST(Tremolo, SquareWaveAlternatesWithoutAJumpAtFrameBoundaries) {
    Rig rig;
    Module_Amplifier& amp = make(rig, kTremoloSquare, "0 6 1\n");
    EXPECT_EQ(static_cast<Tremolo&>(*amp.model).tableLen, 7350);
    const std::vector<float> out = run_dc(rig, 3 * 7350);
    for (int n = 0; n < 3 * 7350; ++n) ASSERT_EQ(out[static_cast<size_t>(n)], n % 7350 < 3675 ? 0.5f : 0.0f) << n;
}

TEST(Tremolo, SineSawAndTriangleOnAConstantSignal) {
    struct Case {
        int type;
        double (*gain)(int n);  // output / input at sample n
        double tolerance;       // the triangle's table is built by accumulation
    };
    const Case cases[] = {
        {kTremoloSine, [](int n) { return 1 + std::sin(2 * M_PI * 6 * n / kRate); }, 1e-5},
        {kTremoloSaw, [](int n) { return (n % 7350) * 2.0 / 7350; }, 1e-5},
        {kTremoloTriangle, [](int n) {
             const int i = n % 7350;
             return i < 3675 ? i * 4.0 / 7350 : 2 - 4.0 / 7350 - (i - 3674) * 4.0 / 7350;
         }, 5e-4},
    };
    for (const Case& c : cases) {
        Rig rig;
        make(rig, c.type, "0 6 1\n");
        const std::vector<float> out = run_dc(rig, 2 * 7350 + 500);
        for (size_t n = 0; n < out.size(); ++n)
            ASSERT_NEAR(out[n] / 0.25, c.gain(static_cast<int>(n)), c.tolerance) << "type " << c.type << " at " << n;
    }
}

TEST(Tremolo, TheDepthFollowsItsFile) {
    Rig rig;
    make(rig, kTremoloSquare, "0 6 0\n1 6 1\n");
    const std::vector<float> out = run_dc(rig, 44100 + 2000);
    for (size_t n = 0; n < out.size(); ++n) {
        const double depth = std::min(n / kRate, 1.0);
        const double sign = n % 7350 < 3675 ? 1.0 : -1.0;
        ASSERT_NEAR(out[n] / 0.25, 1 + sign * depth, 1e-4) << n;
    }
}

TEST(Tremolo, TheEndOfTheFileIsReportedOnce) {
    Rig rig;
    make(rig, kTremoloSine, "# depth\n0 6 1\n0.01 6 0.5\n");
    krvtest::CapturedErrors errors;
    run_dc(rig, 4000);
    const std::string warning = catalogueText("ampli:endoffile", rig.amp->model->paramFile, 0.01);
    const std::string text = errors.text();
    const size_t first = text.find(warning);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
    // The depth keeps its last interpolated value, just above 0.5.
    EXPECT_NEAR(static_cast<Tremolo&>(*rig.amp->model).depth, 0.5, 0.001);
}

TEST(Tremolo, AChangingFrequencyStopsAtTheFirstInterpolationAfterIt) {
    Rig rig;
    make(rig, kTremoloSine, "0 6 1\n0.05 6 1\n0.1 8 1\n");
    // Up to 0.05 s both points have 6 Hz.
    run_dc(rig, 2000);
    EXPECT_EQ(fatalText([&] { run_dc(rig, 6000); }), errorText("ampli-tremolo:varfreq"));
}

TEST(Tremolo, BadFilesAndSettingsAreFatal) {
    krvtest::load_built_catalogue();  // before the expected texts are formatted
    struct Case {
        const char* file;
        std::string expected;  // "@" is replaced by the file's path
    };
    const Case cases[] = {
        {"", errorText("ampli-tremolo:empty")},
        {"# nothing\n\n", errorText("ampli-tremolo:empty")},
        {"0 0 1\n", errorText("ampli-tremolo:freqneg")},
        {"0 -6 1\n", errorText("ampli-tremolo:freqneg")},
        {"0 6 1\n-1 6 1\n", "@"},
        {"0 6\n", errorText("general:nomoreparams")},
        {"0 six 1\n", catalogueText("general:nomatchparams", "six 1")},
    };
    for (const Case& c : cases) {
        Rig rig;
        const char* path = rig.file("trem.txt", c.file);
        const std::string expected = c.expected == "@" ? catalogueText("general:badtimeorder", path) : c.expected;
        EXPECT_EQ(fatalText([&] { new_tremolo(path, &rig.g, rig.g.mProc, 0); }), expected) << c.file;
    }

    Rig type;
    type.g.mProc.mTremoloShape = 4;
    Module_Amplifier* amp = new_tremolo(type.file("trem.txt", "0 6 1\n"), &type.g, type.g.mProc, 0);
    EXPECT_EQ(fatalText([&] { type.attach(amp); }), errorText("ampli-tremolo:badtype"));

    // Above half the sample rate a period holds less than two entries.
    Rig fast;
    fast.g.mProc.mTremoloFreq = 30000.0f;
    amp = new_tremolo(fast.file("trem.txt", "0 6 1\n"), &fast.g, fast.g.mProc, 0);
    EXPECT_EQ(fatalText([&] { fast.attach(amp); }), catalogueText("ampli-tremolo:tablesize", 30000.0, kRate));
}

}  // namespace
