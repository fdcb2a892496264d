// The printouts of the pre-FFT and analysis modules, read through the echo catalogue, whose texts
// show their key and arguments. The catalogue of a process is loaded once, so this is a program
// of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "modules/analysis/analyse.h"
#include "modules/analysis/fft-module.h"
#include "modules/connexion.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace {

// Runs during static initialisation, before main and so before a test can call lang_loadmessages;
// the variable must be set by then, since a later change would miss the single load. setenv
// returns 0 on success, which the Printout constructor checks.
const bool kEchoCatalogue = setenv("KRVADMIN", KRV_ECHO_CATALOGUE, 1) == 0;

struct Printout {
    // Fills slot 0 of g by hand, with a 1024-point blackman window already marked as built, before
    // the module that gets &g is created. The rate of 44100 over 1024 points gives the 43.066406
    // expected in the specdef line.
    explicit Printout(int request) : input(1024, 4096, true) {
        EXPECT_TRUE(kEchoCatalogue);
        lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
        g.mAnalysis[0].mFftSize = 1024;
        g.mRawAnalysis[0] = request;
        g.mWindows[0].push_back(g.mWindowBuilder("blackman", 1024));
        g.mWindowSizes[0].push_back(1024);
        g.mWindowsBuilt[0] = true;
        input.mHeader.mSampleRate = 44100.0;
        module.reset(new_fft_preprocessor(&g, 0, 0, g.mAnalysis[0], false));
        module->connect(&input);
    }
    std::vector<std::string> print() {
        // The capture has to be in place before printParams runs, and its text is read while it is
        // still alive.
        krvtest::CapturedErrors errors;
        module->printParams();
        return krvtest::printout_lines(errors.text());
    }

    // Members are destroyed in reverse order, so module goes first, while the g and input whose
    // addresses it was given still exist.
    Globals g;
    DataFrame input;
    std::unique_ptr<Fft_Module> module;
};

TEST(AnalysisPrintout, PreFftModuleOrderAndValues) {
    // 0x01E sets bits 1 to 4, and four lines read on: complex, amp, phase and freq.
    Printout p(0x01E);
    const std::vector<std::string> expected = {
        "analyse-pre-fft:moduletype",
        "window:windowtype(blackman)",
        "analyse-fft:fftsize(1024)",
        "analyse-fft:specdef(43.066406)",
        "analyse-pre-fft:copy-signal(general:off)",
        "analyse-pre-fft:complex(general:on)",
        "analyse-pre-fft:complex-trend(general:off)",
        "analyse-pre-fft:amp(general:on)",
        "analyse-pre-fft:phase(general:on)",
        "analyse-pre-fft:freq(general:on)",
        "analyse-pre-fft:freass(general:off)",
        "analyse-pre-fft:treass(general:off)",
        "analyse-pre-fft:treass-d(general:off)",
    };
    EXPECT_EQ(p.print(), expected);
}

TEST(AnalysisPrintout, CopySignalLineAndTheRemainingBits) {
    const struct {
        int request;
        // Bit 0 decides before 0x200 does: 0x201 prints on, 0x200 alone prints the frame-cond
        // text, and neither bit prints off.
        std::string copy;
    } cases[] = {{0x201, "general:on"}, {0x200, "analyse-pre-fft:frame-cond"}, {0x000, "general:off"}};
    for (const auto& c : cases) {
        Printout p(c.request);
        const auto printed = p.print();
        // Stops the test before index 4 is read from a list that is too short.
        ASSERT_EQ(printed.size(), 13u);
        EXPECT_EQ(printed[4], "analyse-pre-fft:copy-signal(" + c.copy + ")");
    }
    // 0x1E0 sets bits 5 to 8, the four lines that stay off with 0x01E.
    Printout all(0x1E0);
    const auto printed = all.print();
    EXPECT_EQ(printed[6], "analyse-pre-fft:complex-trend(general:on)");
    EXPECT_EQ(printed[10], "analyse-pre-fft:freass(general:on)");
    EXPECT_EQ(printed[11], "analyse-pre-fft:treass(general:on)");
    EXPECT_EQ(printed[12], "analyse-pre-fft:treass-d(general:on)");
}

// A method that prints only its module-type line.
class SilentMethod : public AnalysisMethod {
public:
    void init(const AnalysisParams&) override {}
    int run_analysis(DataFrame*, DataFrame*) override { return 1; }
    void fct_connect(Module_Analyseur*, DataFrame*) override {}
    void printParams(Module_Analyseur*) override { print_info("\n%s\n", lang_getmessage("analyse-pre-fft:moduletype")); }
    void reset() override {}
    uint32_t representationCode() const override { return 0x200; }
};

TEST(AnalysisPrintout, AnalysisModuleAddsTheNormalisationLine) {
    // No Printout is built in this test, so it loads the catalogue itself and also works when run
    // alone.
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    for (bool both : {false, true}) {
        Globals g;
        // mNs is true in both passes, so the on or off in the second line follows mDataOutSelected
        // alone.
        g.mAnalysis[0].mNs = true;
        g.mAnalysis[0].mDataOutSelected = both;
        std::unique_ptr<Module_Analyseur> m(new_analyseur(g.mAnalysis[0], &g, 0, 0, 256));
        // Replaces the method before printing, so that the first line comes from SilentMethod and
        // what follows it comes from the module.
        m->mMethod = std::make_unique<SilentMethod>();
        krvtest::CapturedErrors errors;
        m->printParams();
        const std::vector<std::string> expected = {"analyse-pre-fft:moduletype",
                                                   both ? "analyse:specnorm(general:on)" : "analyse:specnorm(general:off)"};
        EXPECT_EQ(krvtest::printout_lines(errors.text()), expected);
    }
}

}  // namespace
