// The parameter print of the fixed-step input channel, read through the echo catalogue (each
// text is its key with the arguments), and the once-per-process warning of the segment timing.
// A process of its own: the catalogue is loaded once per process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "idata_fixtures.h"
#include "modules/idata/ica-num-pos.h"

using namespace idata_test;

namespace {

// Each test gets its own temporary sound files and its own Globals, because the framework builds a
// new object of this class per test. Only the catalogue from the suite set-up is shared.
class PrintTest : public ::testing::Test {
protected:
    // Runs once before the first test. The variable is set ahead of the load so that the load
    // already finds the echo catalogue, on which the expected strings below depend.
    static void SetUpTestSuite() {
        setenv("KRVADMIN", KRV_ECHO_CATALOGUE, 1);
        lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    }

    // The printed lines without blanks, empty lines dropped.
    static std::vector<std::string> lines(const std::string& text) {
        // Only the space character is removed, so the expected texts are written without spaces. A
        // path with a space in it would lose it here and no longer match the path put into an
        // expected line.
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::string packed;
            for (char c : line)
                if (c != ' ') packed += c;
            if (!packed.empty()) out.push_back(packed);
        }
        return out;
    }

    Fixtures fx;
    Globals g;
};

TEST_F(PrintTest, AStereoFileOfInputOne) {
    // The file is 1000 frames long at the default rate of 44100, hence the duration 1000 / 44100 =
    // 0.022676 s below. The rate itself is printed in kHz.
    const auto wav = write_sound(fx.dir.path() / "st16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 1000, stereo_ramp);
    block_mode(g, wav, 1024, 1024);
    Harness h(g);
    h.build();
    // Capturing starts after the build, so whatever the construction prints stays out of the text.
    // That matters here because the whole list is compared, order and length included.
    krvtest::CapturedErrors errors;
    h.channel(0).printParams();
    const std::vector<std::string> expected = {
        "ica-num-num:moduletype",
        "ica-num-num:increment(1024.000000)",
        "ica:track(1)",
        "ica:M(1024)",
        "ocanal-son:nchans(ocanal-son:stereo)",
        "ocanal-son:packingformat(ocanal-son:short(16))",
        "icanal:samplerate(44.100000)",
        "icanal:duration(0.022676,1000)",
        "icanal:start(0.000000,0)",
        "icanal:end(0.022676,1000)",
        "icanal:eduration(0.022676,1000)",
        "icanal:processall",
        "icanal:f0file(general:unset)",
        "icanal:vuffile(general:unset)",
        "icanal:soundname(" + wav.string() + ")",
        "ocanal-son:soundformat(ocanal-son:wav)",
    };
    EXPECT_EQ(lines(errors.text()), expected);
}

TEST_F(PrintTest, InputTwoAndASelectedChannel) {
    block_mode(g, fx.stWav, 256, 256);
    // block_mode fills the settings of input 1 only, so those of input 2 are set field by field.
    // Its file name also goes through keep, since the field holds a pointer and not a copy.
    InputParams& in = g.mInput[1];
    in.mFileName = keep(fx.stWav.string());
    in.mInputType = "num-num";
    in.mWindowMode = false;
    in.mStepAuto = false;
    in.mWindowSize = 256;
    in.mStepSamples = 256;
    in.mChannelGiven = true;
    // The setting counts channels from zero and the print counts from one, so channel 1 appears as
    // processchan(2).
    in.mChannel = 1;
    std::unique_ptr<Module> channel(new_canal_num_num(&g, &in, 0, 1));
    krvtest::CapturedErrors errors;
    channel->printParams();
    const auto printed = lines(errors.text());
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed[0], "ica-num-num:moduletype-slave");
    EXPECT_NE(std::find(printed.begin(), printed.end(), "icanal:processchan(2)"), printed.end());
    EXPECT_NE(std::find(printed.begin(), printed.end(), "icanal:keepmultifalse"), printed.end());
}

TEST_F(PrintTest, StandardInputOfUnknownLength) {
    // Must stand before the harness: the pipe has to be in place when the build opens "stdin".
    // Locals are destroyed in reverse order, so the chain is also gone before standard input is
    // given back.
    PipedStdin input(std::string(64 * sizeof(float), '\0'));
    block_mode(g, "stdin", 256, 256);
    g.mInput[0].mRateFactor = 44100;
    Harness h(g);
    h.build();
    krvtest::CapturedErrors errors;
    h.channel(0).printParams();
    const auto printed = lines(errors.text());
    EXPECT_NE(std::find(printed.begin(), printed.end(), "icanal:duration_unknown"), printed.end());
    // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
    // The opening bracket in the pattern keeps duration_unknown from counting as a duration line.
    for (const std::string& line : printed) EXPECT_NE(line.rfind("icanal:duration(", 0), 0u) << line;
    EXPECT_NE(std::find(printed.begin(), printed.end(), "ocanal-son:soundformat(ocanal-son:raw)"), printed.end());
}

// The lines that follow the module type of an input channel with the automatic step.
std::vector<std::string> step_lines(Globals& g, const std::filesystem::path& file) {
    // The step of 0 is a placeholder for the automatic step. window_mode clears mStepAuto, so the
    // flag has to be set after this call.
    window_mode(g, file.string(), 1024, 0);
    g.mInput[0].mStepAuto = true;
    g.mOversamp = 8;
    // Both synthesis settings get a value, 7 and 10, and the callers expect the line with the skip
    // of 10.
    g.mSynOversamp = 7;
    g.mSynSkip = 10;
    std::unique_ptr<Module> channel(new_canal_num_num(&g, &g.mInput[0], 0, 0));
    krvtest::CapturedErrors errors;
    channel->printParams();
    std::vector<std::string> out;
    std::istringstream in(errors.text());
    for (std::string line; std::getline(in, line);) {
        std::string packed;
        for (char c : line)
            if (c != ' ') packed += c;
        if (!packed.empty()) out.push_back(packed);
    }
    // The minimum keeps the end iterator inside the list when fewer than four lines were printed.
    // The shorter result then fails in the caller's comparison.
    return std::vector<std::string>(out.begin(), out.begin() + std::min<size_t>(4, out.size()));
}

TEST_F(PrintTest, TheAutomaticStepPrintsItsOversamplingAndStep) {
    const auto wav = write_sound(fx.dir.path() / "one.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, ramp);
    const std::vector<std::string> expected = {
        "ica-num-num:moduletype",
        "ica-num-mem:oversampling_ana(8.000000)",
        "ica-num-mem:oversampling_synth_skip(10.000000)",
        "ica-num-num:increment(128.000000)",
    };
    // The increment follows from window and oversampling: 1024 / 8 = 128.
    EXPECT_EQ(step_lines(g, wav), expected);
}

TEST_F(PrintTest, AVaryingDilationPrintsTheStepLimits) {
    const auto wav = write_sound(fx.dir.path() / "one.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, ramp);
    // The dilation runs from 1 to 2, and the step shrinks as it grows: 128 / 2 = 64 is the lower
    // limit and 128 / 1 = 128 the upper. The curve is cleared first so that these two points alone
    // decide.
    BPF& dilation = g.mBPF.slots[BPT_DILATION];
    dilation.clear();
    dilation.push_back({0, 1});
    dilation.push_back({1, 2});
    const auto printed = step_lines(g, wav);
    ASSERT_EQ(printed.size(), 4u);
    EXPECT_EQ(printed[3], "ica-num-num:incrementlimits(64.000000,128.000000)");
}

TEST_F(PrintTest, TheModulationSettingsCloseTheChannelPrint) {
    // The first two numbers form the frequency pair, the next two the amplitude pair, and the
    // fifth is shared. A pair with a zero second number prints a "fixed" line with its first
    // number; otherwise a "random" line carries both and the fifth. So {3, 0, 20, 30, 0.25} gives
    // fixed-env-freq(3) and random-env-amp(20,30,0.25).
    struct Case {
        double pitch[5], envelope[5];
        std::vector<std::string> tail;
    };
    const Case cases[] = {
        {{25, 0, 100, 0, 0.2},
         {0, 0, 0, 0, 0.2},
         {"ica-modulate:fixed-pitch-freq(25.000000)", "ica-modulate:fixed-pitch-amp(100.000000)"}},
        {{5, 7, 50, 100, 0.5},
         {0, 0, 0, 0, 0.2},
         {"ica-modulate:random-pitch-freq(5.000000,7.000000,0.500000)",
          "ica-modulate:random-pitch-amp(50.000000,100.000000,0.500000)"}},
        {{0, 0, 0, 0, 0.2},
         {3, 0, 20, 30, 0.25},
         {"ica-modulate:fixed-env-freq(3.000000)", "ica-modulate:random-env-amp(20.000000,30.000000,0.250000)"}},
    };
    for (const Case& c : cases) {
        // New settings for every case, so the modulation of one case can't leak into the next.
        Globals settings;
        block_mode(settings, fx.rampWav, 256, 256);
        std::copy(c.pitch, c.pitch + 5, settings.mProc.mTrMdlP);
        std::copy(c.envelope, c.envelope + 5, settings.mProc.mTrMdlE);
        std::unique_ptr<Module> channel(new_canal_num_num(&settings, &settings.mInput[0], 0, 0));
        krvtest::CapturedErrors errors;
        // The channel's own print, without the file lines of the sound-file channel.
        static_cast<Module_Canal*>(channel.get())->Module_Canal::printParams();
        const auto printed = lines(errors.text());
        ASSERT_GE(printed.size(), 2u);
        // Comparing the last two lines also shows that an envelope with four leading zeros prints
        // nothing after the pitch lines.
        EXPECT_EQ(std::vector<std::string>(printed.end() - 2, printed.end()), c.tail);
    }
}

TEST_F(PrintTest, TheAutomaticWindowPrintsItsSizes) {
    const auto wav = write_sound(fx.dir.path() / "one.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, ramp);
    // A constant fundamental of 100 Hz, one period being 441 samples at 44100.
    const auto f0 = fx.dir.write("f0.txt", "0 100\n10 100\n");
    struct Case {
        const char* settings;
        std::vector<std::string> sizes;
    };
    // Without settings the window is four periods, 4 * 441 = 1764, not the 1024 passed to
    // window_mode. With three periods and limits of 80 and 400 Hz the sizes run from 3 * 44100 /
    // 400 = 330.75, rounded to 331, up to 3 * 44100 / 80 = 1653.75, rounded to 1654.
    const Case cases[] = {
        {"", {"ica:M(1764)"}},
        {"fm80,fM400,pf3", {"ica:Mminmax(331,1654)"}},
    };
    for (const Case& c : cases) {
        Globals settings;
        window_mode(settings, wav.string(), 1024, 0);
        InputParams& in = settings.mInput[0];
        in.mStepAuto = true;
        in.mWindowSizeGiven = true;
        in.mWindowAutoText = c.settings;
        in.mF0File = f0.string();
        settings.mOversamp = 8;
        settings.mSynOversamp = 7;
        std::unique_ptr<Module> channel(new_canal_num_num(&settings, &in, 0, 0));
        krvtest::CapturedErrors errors;
        // The qualified name switches off virtual dispatch, so the base print runs alone and its
        // track line comes first instead of a module type.
        static_cast<Module_Canal*>(channel.get())->Module_Canal::printParams();
        const auto printed = lines(errors.text());
        std::vector<std::string> expected = {"ica:track(1)"};
        expected.insert(expected.end(), c.sizes.begin(), c.sizes.end());
        // With limits, one line per window size follows. The sizes are read from the settings
        // after the channel was built, so the test checks that they are printed in order, not
        // which ones were chosen.
        if (c.sizes[0].rfind("ica:Mminmax", 0) == 0)
            for (int size : settings.mWindowSizes[0]) expected.push_back("ica:M(" + std::to_string(size) + ")");
        ASSERT_GE(printed.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(printed.begin(), printed.begin() + expected.size()), expected);
    }
}

TEST_F(PrintTest, APositionFileInput) {
    window_mode(g, fx.ramp4kWav, 1024, 256);
    InputParams& in = g.mInput[0];
    // Replaces the "num-num" that window_mode has just written, so it must come after that call.
    in.mInputType = "num-pos";
    in.mRunOn = true;
    in.mStepFile = keep(fx.dir.write("pos.txt", "0\n").string());
    // The oversampling line prints this 8 as set; it isn't worked out from window and step, which
    // would give 1024 / 256 = 4.
    g.mOversamp = 8;
    g.mSynSkip = 10;
    std::unique_ptr<Module> channel(new_canal_num_pos(&g, &in, 0, 0));
    krvtest::CapturedErrors errors;
    channel->printParams();
    const auto printed = lines(errors.text());
    // At least seven lines are needed for the two leading lines and the five of the tail to be
    // different ones.
    ASSERT_GT(printed.size(), 6u);
    EXPECT_EQ(printed[0], "ica-num-pos:moduletype");
    EXPECT_EQ(printed[1], "ica:track(1)");
    const std::vector<std::string> tail = {
        "ocanal-son:soundformat(ocanal-son:wav)",
        "ica:position(" + std::string(in.mStepFile) + ")",
        "ica-num-num:increment(256.000000)",
        "ica-num-mem:oversampling_ana(8.000000)",
        "ica-num-mem:oversampling_synth_skip(10.000000)",
    };
    EXPECT_EQ(std::vector<std::string>(printed.end() - 5, printed.end()), tail);
}

TEST_F(PrintTest, EachChainOfAPatternNamesItsFile) {
    const auto left = write_sound(fx.dir.path() / "L.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 100, ramp);
    const auto right = write_sound(fx.dir.path() / "R.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 100, ramp);
    const std::string name = (fx.dir.path() / "_QQ_.wav").string();
    block_mode(g, name, 256, 256);
    // block_mode has set one channel, and the zero leaves the number to the pattern. The build
    // loop tests its bound again on each pass: the first pass runs because of the max with 1, and
    // the count has become 2 by the next test, so a second chain is made for the second item.
    g.mNumChannels = 0;
    g.mInput[0].mFilePat = "_QQ_";  // cannot occur in a generated folder name
    g.mInput[0].mFilePatItems = {"L", "R"};
    Harness h(g);
    h.build();
    ASSERT_EQ(g.mNumChannels, 2);
    const std::vector<std::vector<std::string>> expected = {
        {"icanal:soundpattern(" + name + ")", "ocanal-son:soundformat(ocanal-son:wav)", "icanal:mixfile(" + left.string() + ")"},
        {"icanal:soundpattern(" + name + ")", "ocanal-son:soundformat(ocanal-son:wav)", "icanal:mixfile(" + right.string() + ")"},
    };
    for (int c = 0; c < 2; ++c) {
        krvtest::CapturedErrors errors;
        h.input(c).printParams();
        const auto printed = lines(errors.text());
        ASSERT_GE(printed.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(printed.end() - 3, printed.end()), expected[c]) << c;
    }
}

TEST_F(PrintTest, ExtremeTranspositionsWarnOnceAndKeepTheMeanFinite) {
    krvtest::CapturedErrors errors;
    const std::vector<double> positions = {0, 100};
    // Both ratios are finite, but their product would overflow a double, and the inverse of the
    // first, 2^-1023, lies below the normal range. The mean and its inverse must still come out
    // finite.
    const std::vector<double> ratios = {std::ldexp(1.0, 1023), std::ldexp(1.0, 1022)};
    // Three calls with the same input give a repeated warning the chance to show up.
    for (int k = 0; k < 3; ++k) {
        const double mean = Module_Canal::meanInverseRatio(positions, ratios);
        EXPECT_TRUE(std::isfinite(mean) && mean > 0) << mean;
        EXPECT_TRUE(std::isfinite(1.0 / mean));
    }
    const std::string text = errors.text();
    const char* warning = "extreme transposition settings deteced, output may be noisy\n";
    // The first call in the process uses the warning up, so a test that triggered it earlier would
    // leave nothing to find here.
    const size_t first = text.find(warning);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
}

}  // namespace
