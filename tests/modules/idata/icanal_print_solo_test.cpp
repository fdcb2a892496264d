// The parameter print of the fixed-step input channel, read through the echo catalogue (each
// text is its key with the arguments), and the once-per-process warning of the segment timing.
// A process of its own: the catalogue is loaded once per process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "idata_fixtures.h"

using namespace idata_test;

namespace {

class PrintTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("KRVADMIN", KRV_ECHO_CATALOGUE, 1);
        lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    }

    // The printed lines without blanks, empty lines dropped.
    static std::vector<std::string> lines(const std::string& text) {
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
    const auto wav = write_sound(fx.dir.path() / "st16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 1000, stereo_ramp);
    block_mode(g, wav, 1024, 1024);
    Harness h(g);
    h.build();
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
    InputParams& in = g.mInput[1];
    in.mFileName = keep(fx.stWav.string());
    in.mInputType = "num-num";
    in.mWindowMode = false;
    in.mStepAuto = false;
    in.mWindowSize = 256;
    in.mStepSamples = 256;
    in.mChannelGiven = true;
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
    PipedStdin input(std::string(64 * sizeof(float), '\0'));
    block_mode(g, "stdin", 256, 256);
    g.mInput[0].mRateFactor = 44100;
    Harness h(g);
    h.build();
    krvtest::CapturedErrors errors;
    h.channel(0).printParams();
    const auto printed = lines(errors.text());
    EXPECT_NE(std::find(printed.begin(), printed.end(), "icanal:duration_unknown"), printed.end());
    for (const std::string& line : printed) EXPECT_NE(line.rfind("icanal:duration(", 0), 0u) << line;
    EXPECT_NE(std::find(printed.begin(), printed.end(), "ocanal-son:soundformat(ocanal-son:raw)"), printed.end());
}

TEST_F(PrintTest, ExtremeTranspositionsWarnOnceAndKeepTheMeanFinite) {
    krvtest::CapturedErrors errors;
    const std::vector<double> positions = {0, 100};
    const std::vector<double> ratios = {std::ldexp(1.0, 1023), std::ldexp(1.0, 1022)};
    for (int k = 0; k < 3; ++k) {
        const double mean = Module_Canal::meanInverseRatio(positions, ratios);
        EXPECT_TRUE(std::isfinite(mean) && mean > 0) << mean;
        EXPECT_TRUE(std::isfinite(1.0 / mean));
    }
    const std::string text = errors.text();
    const char* warning = "extreme transposition settings deteced, output may be noisy\n";
    const size_t first = text.find(warning);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
}

}  // namespace
