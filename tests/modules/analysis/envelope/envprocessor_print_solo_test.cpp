// The envelope processor's part of the analysis summary, read through the echo catalogue (each
// text is its key with the values it was given). The catalogue of a process is loaded once: a
// program of its own.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/glottal/lf_model.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/settings/inputparams.h"
#include "test_support.h"

namespace {

// Being a namespace-scope variable, it is initialised before the first test runs, so the
// environment is set before the catalogue is loaded. The last argument 1 replaces a value
// inherited from the shell.
const bool kEchoCatalogue = setenv("KRVADMIN", KRV_ECHO_CATALOGUE, 1) == 0;

// Builds the line the echo catalogue is expected to give: the bare key, or the key with the
// formatted values in parentheses. The variable arguments are not checked against the format, so
// callers must pass matching types, such as double for %f.
std::string echo(const char* key, const char* format = nullptr, ...) {
    if (!format) return key;
    char values[256];
    va_list args;
    va_start(args, format);
    // Values beyond 255 characters are cut off here, so a very long temporary path would no longer
    // match the printout.
    std::vsnprintf(values, sizeof values, format, args);
    va_end(args);
    std::string text = key;
    text.append("(").append(values).append(")");
    return text;
}

// The printout of a processor set up from input 1's settings and sized for 2048 bins at 44.1 kHz.
std::vector<std::string> printout(const std::function<void(AnalysisParams&)>& set) {
    // If setenv failed, this reports it directly instead of leaving a puzzling mismatch of texts.
    EXPECT_TRUE(kEchoCatalogue);
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    Globals g;
    set(g.mAnalysis[0]);
    krv::EnvelopeProcessor processor;
    processor.initParams(&g, g.mAnalysis[0], false, 0, 0);
    // connect() has to come before printing: the order 38 expected for dynamic scaling belongs to
    // 2048 bins at 44.1 kHz.
    processor.connect(2048, 44100.0);
    // Capturing starts after the set-up, so the text holds what printParams() writes and no
    // earlier messages.
    krvtest::CapturedErrors errors;
    processor.printParams();
    return krvtest::printout_lines(errors.text());
}

std::vector<std::string> rdLines(double rd) {
    krv::LFGlottModel model;
    float am, te, ta, epar;
    // The model returns alpha and fills the other four by reference. Taking the expected numbers
    // from the model itself ties the test to what is printed, not to the model's accuracy.
    const float alpha = model.getGlottParsFromRd(rd, am, te, ta, epar);
    return {echo("analyse-fft:glotte", "%f", double(epar)), echo("analyse-fft:glottan", "%f", double(alpha))};
}

TEST(EnvelopeProcessorPrintout, ScalingAndWarping) {
    krvtest::TempDir dir;
    const std::string dyn = dir.write("dyn.txt", "1\n0 500 1.2 0.8\n").string();
    const std::string map = dir.write("map.txt", "1\n0 1000 1200\n").string();
    struct Case {
        const char* name;
        std::function<void(AnalysisParams&)> set;
        std::vector<std::string> expected;
    };
    // A level set to "1" prints as 1.000, while one left untouched prints as "1.". Control texts
    // such as "@2@" are printed unchanged. Without any setting the processor prints nothing.
    const Case cases[] = {
        {"scaling, power mean",
         [](AnalysisParams& a) {
             a.mEnvScal = std::string("1.5");
             a.mEnvScal2 = std::string("1");
         },
         {echo("analyse-fft:envscaling", "%s", "1.500"), "analyse-fft:env_level_scaling_percmean",
          echo("analyse-fft:env_level_scaling", "%s", "1.000")}},
        {"scaling, energy, no level",
         [](AnalysisParams& a) {
             a.mEnvScal = std::string("1.5");
             a.mEnvScalMode = 1;
         },
         {echo("analyse-fft:envscaling", "%s", "1.500"), "analyse-fft:env_level_scaling_ener",
          echo("analyse-fft:env_level_scaling", "%s", "1.")}},
        {"scaling, mean log, control slots",
         [](AnalysisParams& a) {
             a.mEnvScal = std::string("@2@");
             a.mEnvScal2 = std::string("@3@");
             a.mEnvScalMode = 2;
         },
         {echo("analyse-fft:envscaling", "%s", "@2@"), "analyse-fft:env_level_scaling_meanlog",
          echo("analyse-fft:env_level_scaling", "%s", "@3@")}},
        {"dynamic scaling",
         [&](AnalysisParams& a) {
             // In mode 3 mEnvScal holds a file name instead of a factor, and the order line takes
             // the place of the level lines.
             a.mEnvScal = dyn;
             a.mEnvScalMode = 3;
         },
         {echo("analyse-fft:envscaling", "%s", dyn.c_str()), echo("analyse-fft:dynenvscaling_order", "%d", 38)}},
        {"warping", [&](AnalysisParams& a) { a.mEnvWarp = map; },
         {echo("analyse-fft:envwarping", "%s", map.c_str())}},
        {"warping by control", [](AnalysisParams& a) { a.mEnvWarp = std::string("@2@"); },
         {echo("analyse-fft:envwarping", "%s", "@2@")}},
        {"nothing", [](AnalysisParams&) {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printout(c.set), c.expected);
    }
}

TEST(EnvelopeProcessorPrintout, GlottalSource) {
    krvtest::TempDir dir;
    const std::string rdFile = dir.write("rd.txt", "0 1\n1 2\n").string();
    std::vector<std::string> rdTrans = {echo("analyse-fft:glottrdtrans", "%s,%s", "1.000", "2.500")};
    // The two computed lines belong to the source value 1.0, not to the new value 2.5.
    for (const std::string& line : rdLines(1.0)) rdTrans.push_back(line);
    rdTrans.push_back(echo("analyse-fft:glottscale", "%s", "general:off"));

    krv::LFGlottModel model;
    float epar;
    // The arguments come in a different order from mEnvGl: 0.6 is its first element but the second
    // argument here. The source value 0.6 is used, so the printed results do not follow the change
    // to 0.5.
    const float alpha = model.getGlottPars(0.7f, 0.6f, 0.04f, epar);
    const std::vector<std::string> openQuotient = {
        echo("analyse-fft:glottopencoeftrans", "%s,%s", "0.600", "0.500"),
        echo("analyse-fft:glottamtransf", "%s,%s", "0.700", "0.700"),
        echo("analyse-fft:glotttatransf", "%s,%s", "0.040", "0.040"),
        echo("analyse-fft:glotte", "%f", double(epar)),
        echo("analyse-fft:glottan", "%f", double(alpha)),
    };
    struct Case {
        const char* name;
        std::function<void(AnalysisParams&)> set;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"Rd changed, with scaling",
         [](AnalysisParams& a) {
             a.mEnvTE = true;
             a.mEnvRd = std::string("1");
             a.mEnvRdNew = std::string("2.5");
             a.mEnvScal = std::string("1");
         },
         {}},  // filled below: the scaling lines come first
        {"open quotient changed",
         [](AnalysisParams& a) {
             a.mEnvTE = true;
             a.mEnvGl[0] = std::string("0.6");
             a.mEnvGl[1] = std::string("0.7");
             a.mEnvGl[2] = std::string("0.04");
             a.mEnvGlNew[0] = std::string("0.5");
             a.mEnvGlNew[1] = std::string("0.7");
             a.mEnvGlNew[2] = std::string("0.04");
         },
         openQuotient},
        {"Rd from a file",
         [&](AnalysisParams& a) {
             a.mEnvTE = true;
             // The file lets Rd change from 1 to 2 over time, and the printout has bare keys where
             // a fixed Rd gives numbers.
             a.mEnvRd = rdFile;
         },
         {echo("analyse-fft:glottrd", "%s", rdFile.c_str()), "analyse-fft:glotted", "analyse-fft:glottand"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = printout(c.set);
        // An empty list marks the case with scaling and never means an empty printout in this
        // test. Its three scaling lines are dropped so that the rest can be compared with rdTrans;
        // the size check keeps the erase within range.
        if (c.expected.empty()) {
            ASSERT_GE(lines.size(), 3u);
            lines.erase(lines.begin(), lines.begin() + 3);  // envelope scaling
            EXPECT_EQ(lines, rdTrans);
        } else {
            EXPECT_EQ(lines, c.expected);
        }
    }
}

TEST(EnvelopeProcessorPrintout, RdToBeEstimatedPrintsTheEstimator) {
    const std::vector<std::string> lines = printout([](AnalysisParams& a) {
        a.mEnvTE = true;
        // With -1 as the source Rd the printout goes on with the estimator's own text in place of
        // computed values. Only the start of that text is compared.
        a.mEnvRd = std::string("-1");
        a.mEnvRdNew = std::string("0");
    });
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], echo("analyse-fft:glottrdtrans", "%s,%s", "-1.000", "0.000"));
    EXPECT_EQ(lines[1].rfind("Glottic Puls Estimator", 0), 0u) << lines[1];
}

}  // namespace
