// The automatic window size: windows of a number of f0 periods, within f0 limits given or found
// in the f0 data.
#include <gtest/gtest.h>

#include <cmath>

#include "idata_fixtures.h"
#include "modules/idata/icanal_report.h"
#include "runtime/krverror.h"

using namespace idata_test;
using icanal_detail::format_key;

namespace {

// Member order matters here: wav is written into fx.dir, so fx comes first, and channel comes
// after g, so it is destroyed before the settings it was built from.
class AutoWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }

    // Call it before make(), because the limits and the window table are worked out during
    // construction. An oversampling of 8 makes the hop an eighth of the window.
    void automaticWindow(const std::string& f0Text, const std::string& settingsText) {
        InputParams& in = g.mInput[0];
        window_mode(g, wav.string(), 1024, 0);
        in.mStepAuto = true;
        in.mWindowSizeGiven = true;
        in.mWindowAutoText = settingsText;
        in.mF0File = fx.dir.write("f0.txt", f0Text).string();
        g.mOversamp = 8;
        g.mSynOversamp = 7;
    }
    // The cast relies on the factory refusing other input types. The fixture owns the channel, and
    // a second call would build the new one before destroying the old.
    Canal_Num_Num& make() {
        channel.reset(new_canal_num_num(&g, &g.mInput[0], 0, 0));
        return *static_cast<Canal_Num_Num*>(channel.get());
    }
    // Expected sizes go through the same table lookup as the channel's own, so a test need not
    // know which sizes the table holds. Use it after make().
    int nearest(int size) const { return g.mWindowSizes[0][g.findWindowIndex(0, size)]; }

    Fixtures fx;
    std::filesystem::path wav = write_sound(fx.dir.path() / "two.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 88200, ramp);
    Globals g;
    std::unique_ptr<Module> channel;
};

TEST_F(AutoWindowTest, TheWindowHoldsTheGivenNumberOfPeriods) {
    automaticWindow("0 100\n1 200\n", "fm80,fM400");
    Canal_Num_Num& c = make();
    EXPECT_EQ(c.mPeriodFac, 4.0f);
    EXPECT_EQ(c.mF0Min, 80.0f);
    EXPECT_EQ(c.mF0Max, 400.0f);
    // The table spans four periods of 400 Hz to four periods of 80 Hz.
    EXPECT_EQ(g.mWinSizeMax[0], 2205);
    EXPECT_EQ(g.mWinSizeMin[0], 441);
    // Halfway between the points the f0 is 150 Hz, and four periods at 44100 Hz are 4 * 44100 /
    // 150 = 1176 samples.
    EXPECT_EQ(c.windowSizeAt(0.5), nearest(1176));
    EXPECT_EQ(c.windowSizeAt(0.0), nearest(1764));
    // Time 2.0 lies past the last point, whose 200 Hz is held: 4 * 44100 / 200 = 882.
    EXPECT_EQ(c.windowSizeAt(2.0), nearest(882));
}

TEST_F(AutoWindowTest, AnF0BelowTheMinimumOrNotANumberCountsAsTheMinimum) {
    automaticWindow("0 100\n1 0\n2 nan\n", "fm80,fM400");
    Canal_Num_Num& c = make();
    // Zero has no finite period, so the 80 Hz limit stands in for it: 4 * 44100 / 80 = 2205.
    EXPECT_EQ(c.windowSizeAt(1.0), nearest(2205));
    EXPECT_EQ(c.windowSizeAt(2.0), nearest(2205));
}

TEST_F(AutoWindowTest, TheLimitsComeFromTheF0Data) {
    // With no settings the factor stays at four periods and both limits are 100 Hz, so the table
    // shrinks to the one size 1764.
    automaticWindow("0 100\n10 100\n", "");
    Canal_Num_Num& c = make();
    EXPECT_EQ(c.mF0Min, 100.0f);
    EXPECT_EQ(c.mF0Max, 100.0f);
    EXPECT_EQ(g.mWinSizeMax[0], 1764);
    EXPECT_EQ(g.mWinSizeMin[0], 1764);
    EXPECT_EQ(c.mCount, 1764);
}

TEST_F(AutoWindowTest, TheLimitsComeFromThePositiveValuesOfTheSegment) {
    automaticWindow("0 0\n0.5 150\n1 120\n1.5 0\n", "pf3,mc0");
    Canal_Num_Num& d = make();
    // The limits are taken from the points, not from the line between them, which climbs from 0 to
    // 150 Hz and so passes below 120.
    EXPECT_EQ(d.mF0Min, 120.0f);
    EXPECT_EQ(d.mF0Max, 150.0f);
    EXPECT_EQ(d.mPeriodFac, 3.0f);
    EXPECT_EQ(d.mMasterChannel, 0);
}

TEST_F(AutoWindowTest, HopsFollowTheWindowOfTheF0) {
    automaticWindow("0 100\n10 100\n", "");
    Canal_Num_Num& c = make();
    ASSERT_EQ(c.run(true), 0);
    for (int frame = 0; frame < 5; ++frame) {
        ASSERT_EQ(c.run(true), 0);
        EXPECT_EQ(c.mCount, 1764);
        // The hop keeps its fraction, 1764 / 8 = 220.5 samples.
        EXPECT_DOUBLE_EQ(c.mStep, 1764.0 / 8);
    }
}

TEST_F(AutoWindowTest, UnknownSettingsAreIgnoredWithAWarning) {
    // Both the comma and the space separate settings. A pf without a number counts as unknown and
    // leaves the factor at 4.
    automaticWindow("0 100\n1 200\n", "fm80,zz3,fM400 pf");
    krvtest::CapturedErrors errors;
    Canal_Num_Num& c = make();
    EXPECT_EQ(c.mF0Min, 80.0f);
    EXPECT_EQ(c.mF0Max, 400.0f);
    EXPECT_EQ(c.mPeriodFac, 4.0f);
    const std::string text = errors.text();
    EXPECT_NE(text.find(format_key("icanal:badautoMPar", "zz3")), std::string::npos) << text;
    EXPECT_NE(text.find(format_key("icanal:badautoMPar", "pf")), std::string::npos) << text;
}

TEST_F(AutoWindowTest, BadInputIsRefused) {
    struct Case {
        const char* f0;  // null: no f0 file
        const char* settings;
        std::string message;
    };
    const Case cases[] = {
        {nullptr, "", "Korvane::Parameter Error::icanal::auto  window size requires F0 bpf as input\n"},
        {"0 100\n", ",fm80", "Korvane::Parameter Error::icanal::\n" + format_key("icanal:badparam", ",fm80")},
        {"0 0\n5 0\n", "",
         "Korvane::Parameter Error::icanal::auto winsize::error::mF0_bpf does not contain non zero values in the given "
         "sound segment. You need to set minf0 and maxf0 limits for the auto control explicitly\n"},
    };
    // Fresh settings for each row keep one refused construction from affecting the next.
    for (const Case& c : cases) {
        Globals settings;
        InputParams& in = settings.mInput[0];
        window_mode(settings, wav.string(), 1024, 0);
        in.mStepAuto = true;
        in.mWindowSizeGiven = true;
        in.mWindowAutoText = c.settings;
        if (c.f0) in.mF0File = fx.dir.write("bad.txt", c.f0).string();
        try {
            // Construction should throw; the delete frees the channel if it does not.
            delete new_canal_num_num(&settings, &in, 0, 0);
            FAIL() << c.message;
        } catch (const krv::ParameterError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.exitValue(), -1);
        }
    }
}

TEST_F(AutoWindowTest, AWindowOfTheF0CannotBeSharedWithTheOtherInput) {
    automaticWindow("0 100\n10 100\n", "");
    Canal_Num_Num& c = make();
    InputParams& in2 = g.mInput[1];
    in2.mInputType = "num-num";
    in2.mFileName = keep(wav.string());
    in2.mWindowSize = 1024;
    in2.mStepAuto = true;
    // Building the second input's channel is enough to cause the conflict; it is never run. The
    // first step of c still passes, and the error comes at its second.
    std::unique_ptr<Module> second(new_canal_num_num(&g, &in2, 0, 1));
    ASSERT_EQ(c.run(true), 0);
    try {
        c.run(true);
        FAIL() << "no error";
    } catch (const krv::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("Module_Canal::adapt_segdisplacement"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("needs fix for auto M"), std::string::npos);
    }
}

}  // namespace
