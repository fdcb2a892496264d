// The resampler's printout, read through the echo catalogue, whose texts show their key and
// arguments. The catalogue of a process is loaded once, so this is a program of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "resample_fixture.h"
#include "runtime/langmessages.h"
#include "test_support.h"

using namespace resample_test;

namespace {

// Builds resamplers with different pitch, rate and attenuation settings and compares what
// printParams writes, line by line, with the expected message keys and arguments. The environment
// variable is set here, during static initialisation, so that it is in place before SetUp loads
// the messages. The fixture stops a test if setting it failed, and print captures the error output
// around the one call.
const bool kEchoCatalogue = setenv("KRVADMIN", KRV_ECHO_CATALOGUE, 1) == 0;

std::vector<std::string> print(Module_Resampler& r) {
    krvtest::CapturedErrors errors;
    r.printParams();
    return krvtest::printout_lines(errors.text());
}

class ResamplerPrintout : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kEchoCatalogue);
        lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    }
};

TEST_F(ResamplerPrintout, OctaveUp) {
    Rig rig;
    rig.g.mBPF.setConstant(BPT_TRANSPOSITION, 1200.0);
    rig.g.mTransposing = true;
    rig.module.reset(new_resampler(&rig.g, 0));
    rig.module->connect(&rig.input);
    const std::vector<std::string> expected = {
        "resampler:moduletype",
        "analyse-fft:transpmode(analyse-fft:resampling)",
        "resampler:changepitch(1200.000000)",
        "resampler:changepitchnc(0.000000)",
        "window:windowtype(kaiser)",
        "resampler:windowsize(175)",
        "resampler:stopatt(70.000000)",
        "resampler:filterover(29)",
    };
    EXPECT_EQ(print(*rig.module), expected);
}

TEST_F(ResamplerPrintout, GlideShowsItsRange) {
    Rig rig;
    // The slot is emptied first so that it holds just these two points; their different values, 0
    // and 1200 cents, give the two-argument changepitch2 line instead of changepitch.
    rig.g.mBPF.slots[BPT_TRANSPOSITION].clear();
    rig.g.mBPF.slots[BPT_TRANSPOSITION].push_back({0.0, 0.0});
    rig.g.mBPF.slots[BPT_TRANSPOSITION].push_back({2.0, 1200.0});
    rig.make(0.0, true);
    const std::vector<std::string> out = print(*rig.module);
    // Guards the read of out[2] below.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[2], "resampler:changepitch2(0.000000,1200.000000)");
}

TEST_F(ResamplerPrintout, RatesOnlyWithATargetRateAndLoweredAttenuation) {
    Rig rig;
    // Rates are printed in kHz, so a target of 44.1 Hz shows as 0.044100. The thousandfold
    // reduction is what makes the window so long, even at 10 dB.
    rig.make(44.1, false);
    const std::vector<std::string> expected = {
        "resampler:moduletype",
        "resampler:oldrate(44.100000)",
        "resampler:newrate(0.044100)",
        "window:windowtype(kaiser)",
        "resampler:windowsize(11147)",
        "resampler:stopatt(10.000000)",
        "resampler:filterover(1)",
    };
    EXPECT_EQ(print(*rig.module), expected);
}

TEST_F(ResamplerPrintout, AttenuationSettingChangesTheDesign) {
    Rig rig;
    // With no target rate and no transposition the rate and pitch lines are absent.
    rig.g.mProc.mResS = 90.0;
    rig.module.reset(new_resampler(&rig.g, 0));
    rig.module->connect(&rig.input);
    const std::vector<std::string> expected = {
        "resampler:moduletype",  "window:windowtype(kaiser)", "resampler:windowsize(117)",
        "resampler:stopatt(90.000000)", "resampler:filterover(89)",
    };
    EXPECT_EQ(print(*rig.module), expected);
}

}  // namespace
