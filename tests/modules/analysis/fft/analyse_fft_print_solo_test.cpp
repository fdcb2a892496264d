// The FFT analysis method's printout, read through the echo catalogue (each text is its key with
// the arguments it was given). The catalogue of a process is loaded once: a program of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dsp/erf_approx.h"
#include "modules/analysis/fft_method_fixture.h"

namespace {

using namespace fft_test;

// Runs before main, so the variable is in place before any test builds a Printout and loads the
// messages. The third argument of setenv replaces a value inherited from the shell; Printout
// checks the result.
const bool kEchoCatalogue = setenv("KRVADMIN", KRV_ECHO_CATALOGUE, 1) == 0;

// "key(v1,v2)" as the echo catalogue prints a key with its values.
std::string echo(const char* key, const char* format = nullptr, ...) {
    // A key printed without values has no parentheses at all, as in "analyse-fft:moduletype".
    if (!format) return key;
    // Longer value lists would be cut to 255 characters by vsnprintf. The variadic arguments are
    // not converted to suit the format: a float arrives as a double, so %f takes both, but an int
    // passed for %f would be undefined.
    char values[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(values, sizeof values, format, args);
    va_end(args);
    return std::string(key) + "(" + values + ")";
}

// One analysis method with its settings and its printout. A test changes s.g first and calls
// print() afterwards, because the modules are made from the settings at the first print.
struct Printout {
    Printout() {
        EXPECT_TRUE(kEchoCatalogue);
        lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    }
    std::vector<std::string> print() {
        // Made here and not in the constructor, so that the changes a test makes to s.g come
        // first. A second print() reuses the same modules.
        if (s.modules.empty()) s.makeAndConnect();
        // The printout is read from the captured error text, so the capture has to be in place
        // before printParams runs.
        krvtest::CapturedErrors errors;
        s.method().printParams(&s.module());
        return krvtest::printout_lines(errors.text());
    }
    FftSetup s;
};

// 44 100 / 1024 = 43.066406 Hz from bin to bin; the bandwidth below is five bins, 215.332031 Hz.
const double kBinWidth = kRate / 1024;
const double kBandWidth = 5 * kBinWidth;

// The six lines that open the printouts compared in full. They take indices 0 to 5, which is why
// other tests look for the first line of the mode-dependent part at index 6. The 513 channels are
// 1024 / 2 + 1 bins.
std::vector<std::string> head() {
    return {"analyse-fft:moduletype",
            echo("window:windowtype", "%s", "hanning"),
            echo("analyse-fft:fftsize", "%d", 1024),
            echo("analyse-fft:nchans", "%d", 513),
            echo("analyse-fft:specdef", "%f", kBinWidth),
            echo("analyse-fft:specres", "%f", kBandWidth)};
}

// Concatenates the blocks in the order given, so an expected printout can be written as its parts;
// the elements of an initializer list are const and are therefore copied.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The voicing lines expected as soon as a mix is set, with none of the voicing options given. The
// float literals widen to double, but their rounding disappears in the six decimals: 0.1f gives
// 0.100000.
const std::vector<std::string> kVoicingDefaults = {
    echo("analyse-fft:vu_noiserrlev", "%f", 0.1f),
    echo("analyse-fft:vu_noiserrlev_fade2", "%f,%f", 0.0, 0.0),
    echo("analyse-fft:vu_lowsinparlim_str", "%s", "general:off"),
    echo("analyse-fft:vu_sinpartforce", "%f", 1.0),
    echo("analyse-fft:vu_nband", "%f", 6.0),
    echo("analyse-fft:vu_smoothf", "%f", -4.0),
    echo("analyse-fft:vu_rth", "%f", 0.3f),
    echo("analyse-fft:vu_rthpars", "%f,%f", 4000.0, 12000.0),
    echo("analyse-fft:vu_demod", "%s", "general:off"),
};

// The whole list is compared, so an additional, missing or reordered line fails as well as a wrong
// value.
TEST(FftPrintout, MonoDefaults) {
    Printout p;
    const auto expected = joined({head(),
                                  {echo("analyse-fft:transientmode", "%s", "general:off"),
                                   echo("analyse-fft:vufon_off", "%s", "general:off"),
                                   echo("analyse-fft:keepenv", "%s", "general:off"),
                                   echo("analyse-fft:analdatatype", "%s,%d", "analyse-fft:complex", 256)}});
    EXPECT_EQ(p.print(), expected);
}

TEST(FftPrintout, ChannelSynchronisationOnlyWithSeveralChannels) {
    Printout two;
    two.s.g.mNumChannels = 2;
    two.s.g.mProc.mIcps = 1000.0;
    const auto printed = two.print();
    const std::vector<std::string> sync = {echo("analyse-fft:icps_state", "%s", "general:on"),
                                           echo("analyse-fft:icps_freq", "%f", 1000.0),
                                           echo("analyse-fft:icps_chan", "%s", " 0, 1")};
    // Stops the test on a short printout, since begin() + 10 below would otherwise lie past its
    // end.
    ASSERT_GE(printed.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(printed.begin() + 7, printed.begin() + 10), sync);

    // Two channels without a frequency: only the state is printed, as off, and the next block
    // follows directly at index 8 with no frequency or channel line between.
    Printout off;
    off.s.g.mNumChannels = 2;
    const auto printedOff = off.print();
    EXPECT_EQ(printedOff[7], echo("analyse-fft:icps_state", "%s", "general:off"));
    EXPECT_EQ(printedOff[8], echo("analyse-fft:vufon_off", "%s", "general:off"));

    // With a single channel the frequency setting has no visible effect: no line may mention icps,
    // not even to say that it is off.
    Printout one;
    one.s.g.mProc.mIcps = 1000.0;
    for (const std::string& line : one.print()) EXPECT_EQ(line.find("icps"), std::string::npos) << line;
}

TEST(FftPrintout, MixingAndVoicingBlocks) {
    Printout p;
    // One number sets the sinusoidal mix only; the noise mix stays at 1.0. It also brings in the
    // voicing block, although vufon_off still reads off.
    p.s.g.mAnalysis[0].mVuRemix = "0.5";
    const auto expected = joined({head(),
                                  {echo("analyse-fft:transientmode", "%s", "general:off"),
                                   echo("analyse-fft:vu_sinmix", "%f", 0.5),
                                   echo("analyse-fft:vu_noimix", "%f", 1.0),
                                   echo("analyse-fft:vu_mix_below_vuf", "%s", "general:off"),
                                   echo("analyse-fft:vu_mix_below_nf0", "%s,%s", "general:off", ""),
                                   echo("analyse-fft:vu_mix_use_residual", "%s", "general:off"),
                                   echo("analyse-fft:vufon_off", "%s", "general:off")},
                                  kVoicingDefaults,
                                  {echo("analyse-fft:keepenv", "%s", "general:off"),
                                   echo("analyse-fft:analdatatype", "%s,%d", "analyse-fft:complex", 256)}});
    EXPECT_EQ(p.print(), expected);
}

TEST(FftPrintout, MixFromABreakPointFileAndAMultipleOfF0) {
    krvtest::TempDir dir;
    const auto file = dir.write("mix.txt", "0 0.2\n1 0.8\n");
    Printout p;
    // Three comma-separated fields: the file gives the sinusoidal mix, 0.7 the noise mix, and F3
    // the limit printed as n=3.00. For the file, the line becomes vu_sinmix2 and shows the values
    // 0.2 and 0.8, not the times.
    p.s.g.mAnalysis[0].mVuRemix = file.string() + ",0.7,F3";
    const auto printed = p.print();
    ASSERT_GE(printed.size(), 11u);
    EXPECT_EQ(printed[7], echo("analyse-fft:vu_sinmix2", "%f,%f", 0.2f, 0.8f));
    EXPECT_EQ(printed[8], echo("analyse-fft:vu_noimix", "%f", 0.7f));
    EXPECT_EQ(printed[10], echo("analyse-fft:vu_mix_below_nf0", "%s,%s", "general:on", "(n=3.00)"));
}

TEST(FftPrintout, KeptEnvelopeWithoutProcessor) {
    Printout p;
    p.s.g.mTransEnvKeep = true;
    const auto printed = p.print();
    // Compared from the end of the printout, so the test does not depend on how many lines come
    // before. The order is expected through %s, as text.
    const std::vector<std::string> tail = {echo("analyse-fft:keepenv", "%s", "general:on"),
                                           echo("analyse-fft:lpcorder", "%s", "30"),
                                           echo("analyse-fft:analdatatype", "%s,%d", "analyse-fft:complex", 256)};
    ASSERT_GE(printed.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(printed.end() - 3, printed.end()), tail);
}

// The lines expected for transient detection at a given confidence, with the other detection
// settings at their defaults.
std::vector<std::string> transient_block(double confidence) {
    const double s = confidence;
    const double L = 1024;
    // Time per window sample: (exp(0.40782) + 0.9) * 0.05 / 44 100 is about 2.725e-6 s. Times L =
    // 1024 this gives an avtranstime of about 0.00279 s and twice that for acttime. The histtime
    // is the rest of the window, 0.02322 - 0.00279 = 0.02043 s.
    const double a = (std::exp(1.4 - 0.7087 * double(1.4f)) + 0.9) * 0.05 / kRate;
    // The confidence line calls erfFloat with a float argument, so the expected digits carry the
    // rounding of that approximation. The last entry ends in a space, which belongs to the
    // comparison.
    return {
        echo("analyse-fft:transientmode", "%s", "analyse-fft:detecttrans"),
        "analyse-fft:trpars",
        echo("analyse-fft:trbandent", "%f,%f", 10.0, 10.0 * kBandWidth),
        echo("analyse-fft:bandwsing", "%f", kBandWidth),
        echo("analyse-fft:histnumbands", "%d", 176),
        echo("analyse-fft:trconfidence", "%f,%f", 1.0 - erfFloat(float(s / std::sqrt(2.0))), s),
        echo("analyse-fft:trthreshfac", "%f", double(1.4f)),
        echo("analyse-fft:trevalstrength", "%d", 1),
        echo("analyse-fft:tdbandlimits", "%f,%f", 0.0, 22050.0),
        echo("analyse-fft:minmaxfactor", "%f", 1.0),
        echo("analyse-fft:tdminamplevel", "%f", 0.0),
        echo("analyse-fft:tdminrellev", "%f", 0.0),
        echo("analyse-fft:tdminoffset", "%f", 0.0),
        echo("analyse-fft:tdevalexp", "%f", 2.0),
        echo("analyse-fft:avtranstime", "%f", a * L),
        echo("analyse-fft:acttime", "%f", 2 * a * L),
        echo("analyse-fft:histtime", "%f", (1 / kRate - a) * L),
        echo("analyse-fft:harmtrbands", "%s", "general:off"),
        "detection algorithm: 5 ",
    };
}

// A negative confidence stands for the default of 2.5, while 1.96 is taken as given. Detection
// also changes the data type at the end from complex (256) to linampfreqps (2048).
TEST(FftPrintout, TransientBlock) {
    for (float confidence : {-1.0f, 1.96f}) {
        SCOPED_TRACE(confidence);
        Printout p;
        p.s.g.mAnalysis[0].mOTFlag = true;
        p.s.g.mAnalysis[0].mTdG = confidence;
        const auto expected = joined({head(), transient_block(confidence > 0 ? double(confidence) : 2.5),
                                      {echo("analyse-fft:vufon_off", "%s", "general:off"),
                                       echo("analyse-fft:keepenv", "%s", "general:off"),
                                       echo("analyse-fft:analdatatype", "%s,%d", "analyse-fft:linampfreqps", 2048)}});
        EXPECT_EQ(p.print(), expected);
    }
    // The values the defaults print.
    EXPECT_EQ(transient_block(2.5)[5], "analyse-fft:trconfidence(0.012419,2.500000)");
    // 1 - erf(s / sqrt 2) is the share of a normal distribution farther than s deviations from its
    // mean, on both sides together: 5 % at 1.96.
    EXPECT_NEAR(1.0 - erfFloat(float(1.96 / std::sqrt(2.0))), 0.05, 1e-5);
}

TEST(FftPrintout, PreservedTransientsAddThePeakProcessorControls) {
    Printout p;
    p.s.g.mAnalysis[0].mP = true;
    p.s.g.mAnalysis[0].mTdRelax = "0.25";
    p.s.g.mAnalysis[0].mTdDeclick = 0.5f;
    const auto printed = p.print();
    ASSERT_GE(printed.size(), 7u);
    EXPECT_EQ(printed[6], echo("analyse-fft:transientmode", "%s", "analyse-fft:preservetrans"));
    // Relaxation comes from the string "0.25" and the click length from 0.5f; the other two values
    // are left at their defaults of 1.0.
    const std::vector<std::string> controls = {echo("analyse-fft:trampfac", "%f", 1.0),
                                               echo("analyse-fft:trrelax", "%f", 0.25),
                                               echo("analyse-fft:trrelaxto", "%f", 1.0),
                                               echo("analyse-fft:trclicklen", "%f", 0.5),
                                               "detection algorithm: 5 "};
    // Finds the block by its first line, because its position depends on the detection lines
    // before it. If that line is missing, at ends at the size and the next assertion fails before
    // any iterator is formed.
    size_t at = 0;
    while (at < printed.size() && printed[at] != controls[0]) ++at;
    ASSERT_LE(at + controls.size(), printed.size());
    EXPECT_EQ(std::vector<std::string>(printed.begin() + at, printed.begin() + at + controls.size()), controls);
}

TEST(FftPrintout, TrueEnvelopeLines) {
    Printout p;
    p.s.g.mProc.mTransFlag = true;
    p.s.g.mTransEnvKeep = true;
    p.s.g.mAnalysis[0].mEnvTE = true;
    p.s.g.mAnalysis[0].mEnvMethod = 267;
    const auto printed = p.print();
    // The closing fourteen lines. Unlike the kept envelope without transposition, keepenv is
    // followed by the tenv lines and not by lpcorder. The order line pairs 30 with 735.0, which
    // equals 44 100 / (2 * 30).
    const std::vector<std::string> expected = {
        echo("analyse-fft:keepenv", "%s", "general:on"),
        echo("analyse-fft:tenv_cepwin", "%s", "window:hamming"),
        echo("analyse-fft:tenv_mellog", "%s", "general:off"),
        echo("analyse-fft:tenv_noctrl", "%s", "general:off"),
        echo("analyse-fft:tenv_presmooth", "%s", "general:on"),
        echo("analyse-fft:tenv_presmooth_fac", "%d", 2),
        echo("analyse-fft:tenv_nofast", "%s", "general:off"),
        echo("analyse-fft:tenv_meanampunvoiced", "%s", "general:off"),
        echo("analyse-fft:tenv_ctrlsqrt", "%s", "general:off"),
        echo("analyse-fft:tenv_keepphas", "%s", "general:off"),
        echo("analyse-trueenv:diff", "%f", 2.0),
        echo("analyse-fft:tenvorder", "%d,%f", 30, 735.0),
        echo("analyse-fft:trueenvfft", "%d", 512),
        echo("analyse-fft:analdatatype", "%s,%d", "analyse-fft:complex", 256),
    };
    ASSERT_GE(printed.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(printed.end() - expected.size(), printed.end()), expected);
}

TEST(FftPrintout, TranspositionInTheSpectralDomain) {
    Printout p;
    p.s.g.mProc.mTransFlag = true;
    p.s.g.mAnalysis[0].mTransMode = 2;
    const auto printed = p.print();
    ASSERT_GE(printed.size(), 7u);
    // In this mode the transposition line takes index 6, where the other printouts have
    // transientmode.
    EXPECT_EQ(printed[6], echo("analyse-fft:transpmode", "%s", "analyse-fft:spectraldomain"));
    // The search goes by the start of the line, as rfind with position 0 can match only there, so
    // a wrong slope count still finds the line and is reported by the comparison below.
    size_t at = 7;
    while (at < printed.size() && printed[at].rfind("analyse-fft:vu_peaksl_num_slopes", 0) != 0) ++at;
    // Strictly less with at + 1: both slope lines have to exist before they are read.
    ASSERT_LT(at + 1, printed.size());
    EXPECT_EQ(printed[at], echo("analyse-fft:vu_peaksl_num_slopes", "%d", 200));
    EXPECT_EQ(printed[at + 1], echo("analyse-fft:vu_peaksl_max_slope", "%f", 5.0));
    EXPECT_EQ(printed.back(), echo("analyse-fft:analdatatype", "%s,%d", "analyse-fft:linampfreqps", 2048));
}

}  // namespace
