// The parameter prints of the memory channels, read through the echo catalogue (each text is
// its key with the arguments). A process of its own: the catalogue is loaded once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "memana_fixtures.h"
#include "modules/idata/memana/ica-num-mem.h"
#include "modules/idata/memana/icanal-specdata.h"
#include "modules/odata/ocanal-mem.h"
#include "runtime/langmessages.h"
#include "test_support.h"

using namespace memana_test;

namespace {

// Compares complete parameter prints, line by line, so an added, missing or reordered line fails
// the test.
class MemoryPrintTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The variable has to be set before the load, because the process loads its catalogue
        // once. The last argument overwrites a value already present in the environment.
        setenv("KRVADMIN", KRV_ECHO_CATALOGUE, 1);
        lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    }
    // Spaces are removed and blank lines dropped, so the comparison depends on keys and arguments
    // and not on the alignment of the columns.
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
    std::vector<std::string> printed(Module& m) {
        // The capture starts only here, so messages issued while the module was built do not get
        // into the result.
        krvtest::CapturedErrors errors;
        m.printParams();
        return lines(errors.text());
    }
    Globals g;
};

// The lines that both full prints of the sound input end with. The window of 1024 and the rate of
// 44.1 kHz come from memory_input, so a change there has to be repeated here.
const std::vector<std::string> kChannelLines = {
    "ica:track(1)",
    "ica:M(1024)",
    "ocanal-son:nchans(ocanal-son:mono)",
    "ocanal-son:packingformat(ocanal-son:float(32))",
    "icanal:samplerate(44.100000)",
    "icanal:duration_unknown",
    "icanal:processall",
    "icanal:f0file(general:unset)",
    "icanal:vuffile(general:unset)",
};

TEST_F(MemoryPrintTest, TheSoundInputWithTheAutomaticStep) {
    // The fixture sets an oversampling of 8, hence the automatic step of 1024 / 8 = 128. Its other
    // two values differ, 7 and 10, and only the 10 is printed.
    memory_input(g, true);
    std::unique_ptr<Module> in(new_canal_num_mem(&g, &g.mInput[0], 0, 0));
    std::vector<std::string> expected = {
        "ica-num-mem:moduletype",
        "ica-num-mem:oversampling_ana(8.000000)",
        "ica-num-mem:oversampling_synth_skip(10.000000)",
        "ica-num-mem:increment-auto(128.000000)",
    };
    expected.insert(expected.end(), kChannelLines.begin(), kChannelLines.end());
    EXPECT_EQ(printed(*in), expected);
}

TEST_F(MemoryPrintTest, TheSoundInputWithAFixedStep) {
    memory_input(g, true);
    // With the automatic step off, both oversampling lines disappear and the given 256 is printed
    // as it is.
    g.mInput[0].mStepAuto = false;
    g.mInput[0].mStepSamples = 256;
    std::unique_ptr<Module> in(new_canal_num_mem(&g, &g.mInput[0], 0, 0));
    std::vector<std::string> expected = {"ica-num-mem:moduletype", "ica-num-num:increment(256.000000)"};
    expected.insert(expected.end(), kChannelLines.begin(), kChannelLines.end());
    EXPECT_EQ(printed(*in), expected);
}

TEST_F(MemoryPrintTest, TheSoundInputOfInputTwo) {
    memory_input(g, true);
    g.mInput[1] = g.mInput[0];
    // The copy still carries the index and the step list pointer of input 1; both have to be set
    // for input 2 before the module is built.
    g.mInput[1].mInputIndex = 1;
    g.mInput[1].mStepList = &g.mStepLists[1];
    std::unique_ptr<Module> in(new_canal_num_mem(&g, &g.mInput[1], 0, 1));
    EXPECT_EQ(printed(*in).front(), "ica-num-mem:moduletype-slave");
}

TEST_F(MemoryPrintTest, TheSpectrumInputAndTheOutputs) {
    InputParams& in = g.mInput[0];
    in.mRateFactor = kRate;
    in.mWindowSize = 1024;
    g.mAnalysis[0].mFftSize = 1024;
    g.mNumChannels = 1;
    std::unique_ptr<Module> spectra(new_canal_data_mem(&g, &in, &g.mAnalysis[0], 0, 0));
    // 1024 / 2 + 1 = 513 bins.
    EXPECT_EQ(printed(*spectra), (std::vector<std::string>{"ica-datamem:moduletype", "ica:datafilename(-)", "ica:M(1024)",
                                                           "ica-data:nchans(513)"}));
    g.mOutput[0].mSampleBytes = 4;
    g.mOutput[0].mSampleIsInt = 0;
    // Half the input's rate, so that a print of the wrong rate would show; 22050 Hz is printed as
    // 22.05.
    g.mMemOutRate = 22050;
    std::unique_ptr<Module> sound(new_ocanal_mem(&g, 0));
    EXPECT_EQ(printed(*sound), (std::vector<std::string>{"ocanal-son:srate(22.05)"}));
    std::unique_ptr<Module> data(new_ocanal_data_mem(&g, 0));
    EXPECT_EQ(printed(*data), (std::vector<std::string>{"ocanal-data:srate(22.05)"}));
}

}  // namespace
