// The voice-conversion filter from the command line on generated 44.1 kHz signals: the envelope
// imposed by a one-resonance model, both LSF methods and the fallback, the combination with other
// filters and input 2, threads, the standard output, the report and the statuses of bad input.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "conversion_model_file.h"
#include "modules/filters/filter_run_folder.h"
#include "modules/filters/vconv_fixtures.h"
#include "resynthesis_measures.h"

using namespace krvtest;
using namespace krvtest::filters;
namespace vc = krvtest::vconv;

namespace {

// Runs the voice-conversion filter on a flat comb, a vowel and a stereo pair of both, with models
// that the suite set-up writes once for all tests. Sound is judged by its spectrum or by its SNR
// against another run of the program: the other LSF method, the filter alone, or no filter.
// Reports, notices and errors are judged by their text, their number and the stream they appear
// on. Tests of refused models also check that no output file is left, so they first delete any
// earlier one.
constexpr const char* kLejaNotice =
    "[LSF_LEJA_REGULAR defined] Use an average Leja's order for any LSF set build from regularly spaced LSF. Faster "
    "than using the optimal Leja's order for each LSF set but sub-optimal (risks of numerical unstability)\n";

// The two fixed results keep threshold checks meaningful: -1000 for empty or unequal lengths fails
// them all, and 1000 for identical samples avoids a division by zero. The length check must come
// first, since the loop indexes both vectors by the size of one.
double snr(const std::vector<double>& out, const std::vector<double>& reference) {
    if (out.size() != reference.size() || out.empty()) return -1000.0;
    double signal = 0.0, error = 0.0;
    for (size_t i = 0; i < out.size(); ++i) {
        signal += reference[i] * reference[i];
        error += (out[i] - reference[i]) * (out[i] - reference[i]);
    }
    return error == 0.0 ? 1000.0 : 10 * std::log10(signal / error);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class VConvRuns : public RunFolder<VConvRuns> {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        // Samples are interleaved, so sample i of channel c is at i * channels + c and the number
        // of frames is the vector's size divided by the channels.
        auto store = [](const char* name, const std::vector<double>& x, int channels = 1) {
            write_sound(at(name), SF_FORMAT_WAV | SF_FORMAT_FLOAT, channels, x.size() / channels,
                        [&x, channels](int64_t i, int c) { return x[size_t(i) * channels + c]; }, int(vc::kRate));
        };
        store("flat.wav", vc::flat());
        const std::vector<double> vowel = vc::vowel();
        store("vowel.wav", vowel);
        // Stereo: the vowel left, the comb right.
        const std::vector<double> comb = vc::flat();
        std::vector<double> stereo(2 * vowel.size());
        // The loop runs over the vowel's length and reads the comb at the same index, so the comb
        // must be at least as long.
        for (size_t i = 0; i < vowel.size(); ++i) {
            stereo[2 * i] = vowel[i];
            stereo[2 * i + 1] = comb[i];
        }
        store("stereo.wav", stereo, 2);
        write_conversion_model(at("target.bin"), vc::target_model());
        write_conversion_model(at("ident.bin"), vc::identity_model());
        // This model makes Newton's method fail with its odd-order error, which the fallback test
        // needs.
        write_conversion_model(at("odd.bin"), vc::identity_model(12, 10));
        write_conversion_model(at("far.bin"), vc::unreachable_model());
        // Needs more lags than a 64-point FFT gives. It is used only in the set-up refusal test.
        write_conversion_model(at("big.bin"), vc::identity_model(40, 38));
        // Serves as the parameter file of -Far, which accepts it, and as a file that exists but is
        // no conversion model.
        dir->write("any.txt", "anything\n");
    }
    static std::vector<double> vconv(const std::string& input, const std::vector<std::string>& filters,
                                     const std::string& out, const std::vector<std::string>& more = {}) {
        // The filters follow the input they apply to, and an empty list gives the plain
        // resynthesis. Input 2 and the mixer options can also be passed through this list, as the
        // chain test does.
        std::vector<std::string> arguments{"-A", "-Z"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.insert(arguments.end(), {"-S", input});
        arguments.insert(arguments.end(), filters.begin(), filters.end());
        arguments.push_back(out);
        return run_ok(arguments);
    }
};

}  // namespace

TEST_F(VConvRuns, TheModelsResonanceReplacesAFlatEnvelope) {
    const std::vector<double> out = vconv("flat.wav", {"-Fvconv", "target.bin"}, "target.wav");
    ASSERT_FALSE(out.empty());
    // Analyses the middle 80% of the output, away from the start and end of the sound.
    const resynth::Spectrum s = resynth::spectrum(out, out.size() / 10, out.size() * 9 / 10);
    double strongest = -1000.0, at = 0.0;
    std::vector<double> levels;
    // The comb has a partial at each multiple of 100 Hz, so 200 bands are measured, and levels[k -
    // 1] belongs to k * 100 Hz.
    for (int k = 1; k * 100 <= 20000; ++k) {
        levels.push_back(s.bandDb(k * 100.0, 20.0));
        if (levels.back() > strongest) {
            strongest = levels.back();
            at = k * 100.0;
        }
    }
    // The tolerance is one partial: the strongest may be at 1400, 1500 or 1600 Hz.
    EXPECT_NEAR(at, 1500.0, 100.0);
    // Partials four or more places from the peak must be at least 10 dB weaker. Those more than 60
    // dB below it are left out of the frequency check, as they carry too little sound to measure.
    for (int k = 1; k * 100 <= 20000; ++k) {
        const double f = k * 100.0;
        if (std::fabs(f - at) >= 400.0) {
            EXPECT_LE(levels[k - 1], strongest - 10.0) << f;
        }
        // Partials that still carry sound stay where they were.
        if (levels[k - 1] > strongest - 60.0) {
            EXPECT_NEAR(s.peakFrequency(f, 40.0), f, 1.0) << f;
        }
    }

    // Newton's method finds the same LSF.
    const std::vector<double> newton = vconv("flat.wav", {"-Fvconv", "target.bin,n"}, "newton.wav");
    // Without an option the filter uses the companion matrix, as its report says, so this compares
    // the two methods. 60 dB allows an amplitude error of about 1/1000.
    EXPECT_GE(snr(newton, out), 60.0);
}

TEST_F(VConvRuns, ReportAndNoticesAlsoWhenQuiet) {
    const RunResult result = run({"-quiet", "-A", "-Z", "-S", "flat.wav", "-Fvconv", "target.bin", "q.wav"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The model line is expected twice in a row: once as the head of the report and once as the
    // start of the loading messages. Searching for one joined string proves that nothing comes
    // between them.
    const std::string report = "Conversion using model: target.bin\n   Without global normalisation\n"
                               "   Using the companion matrix method (slow, but always stable)\n"
                               "   order fixed - max F0 for order 140\nConversion using model: target.bin\n";
    EXPECT_NE(result.err.find(report), std::string::npos) << result.err;
    // The model's loading messages come after the report; the notices go to the standard output.
    EXPECT_EQ(count_of(result.out, kLejaNotice), 1u) << result.out;
    EXPECT_EQ(count_of(result.out, "[AVOID_LOWPROBS defined]"), 1u) << result.out;

    const RunResult stereo = run({"-quiet", "-A", "-Z", "-S", "stereo.wav", "-Fvconv", "target.bin", "qs.wav"});
    ASSERT_EQ(stereo.status, 0) << stereo.err;
    // The stereo run prints the notice twice, once for each of its two channels.
    EXPECT_EQ(count_of(stereo.out, kLejaNotice), 2u) << stereo.out;
}

TEST_F(VConvRuns, PrintedSettings) {
    struct Case {
        std::vector<std::string> filters;
        std::vector<std::string> printed;  // in order
    };
    // Alone, the filter acts directly. After -Far it multiplies into the chain, and the apply
    // lines show that -Far applies nothing while the conversion does.
    const Case cases[] = {
        {{"-Fvconv", "target.bin"}, {"filtre-vconv:moduletype", ":combine(Direct)"}},
        {{"-Far", "any.txt", "-Fvconv", "target.bin"},
         {"filtre-arma:moduletype", "filtre_mode:applyno", "filtre-vconv:moduletype", ":combine(Mul)",
          "filtre_mode:applyyes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filters.size());
        std::vector<std::string> arguments{"-v", "-A", "-Z", "-S", "flat.wav"};
        arguments.insert(arguments.end(), c.filters.begin(), c.filters.end());
        arguments.push_back("v.wav");
        const RunResult result = run(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        size_t cursor = 0;
        for (const std::string& line : c.printed) {
            // The cursor stays on the match, which is enough here because no two neighbouring
            // entries can match at the same place.
            cursor = result.err.find(line, cursor);
            ASSERT_NE(cursor, std::string::npos) << line << "\n" << result.err;
        }
    }
}

TEST_F(VConvRuns, CombinesWithTheOtherFiltersOfTheChain) {
    const std::vector<double> direct = vconv("vowel.wav", {"-Fvconv", "target.bin"}, "direct.wav");
    ASSERT_FALSE(direct.empty());
    struct Case {
        std::vector<std::string> filters;
    };
    // Since -Far applies nothing, the chain must sound like the conversion alone, both with the
    // default multiplication and with the maximum.
    for (const Case& c : {Case{{"-Far", "any.txt", "-Fvconv", "target.bin"}},
                          Case{{"-FCombineMax", "-Far", "any.txt", "-Fvconv", "target.bin"}}}) {
        SCOPED_TRACE(c.filters[0]);
        EXPECT_GE(snr(vconv("vowel.wav", c.filters, "chain.wav"), direct), 90.0);
    }
    // Input 2's chain: input 2 alone through the mixer.
    const std::vector<double> second =
        vconv("vowel.wav", {"-s", "vowel.wav", "-fvconv", "target.bin", "-X0", "-x1", "-Gadd"}, "second.wav",
              {"-afft"});
    // Input 1 is weighted 0 and input 2 is weighted 1, so only the sound that passed through input
    // 2's filter remains. The path through the mixer is given a looser limit than the chains
    // above.
    EXPECT_GE(snr(second, direct), 60.0);
}

TEST_F(VConvRuns, NewtonFailuresFallBackOnTheCompanionMatrix) {
    const RunResult result = run({"-A", "-Z", "-S", "vowel.wav", "-Fvconv", "odd.bin,n", "odd-n.wav"});
    // A failure of Newton's method is reported for the frame but does not end the run.
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string tail =
        " norvix error: poly2lsf_newton::Odd order not yet implemented Fall back on the companion matrix method "
        "(poly2lsf_cm) (very slow)";
    size_t lines = 0;
    for (size_t begin = 0; begin < result.err.size();) {
        size_t end = result.err.find('\n', begin);
        // A last row without a newline ends at the end of the text, and the step to end + 1 then
        // finishes the loop.
        if (end == std::string::npos) end = result.err.size();
        const std::string row = result.err.substr(begin, end - begin);
        begin = end + 1;
        // Other rows on the error stream, such as the report, are skipped.
        if (row.rfind("time= ", 0) != 0) continue;
        // "time= <t>" then the error and the fallback.
        char* after = nullptr;
        std::strtod(row.c_str() + 6, &after);
        // If no number was read, the pointer has not moved past the six characters of "time= ".
        ASSERT_NE(after, row.c_str() + 6) << row;
        EXPECT_EQ(std::string(after), tail) << row;
        ++lines;
    }
    // One per analysis frame (2 s at the default hop of 256).
    EXPECT_GE(lines, 300u);
    const std::vector<double> companion = vconv("vowel.wav", {"-Fvconv", "odd.bin,c"}, "odd-c.wav");
    // The fallback must give the same sound as choosing the companion matrix from the start with
    // ",c".
    EXPECT_GE(snr(read_sound(at("odd-n.wav")).samples, companion), 80.0);
}

TEST_F(VConvRuns, AFrameTheModelCannotConvertIsLeftAlone) {
    const std::vector<double> plain = vconv("vowel.wav", {}, "plain.wav");
    const std::vector<double> out = vconv("vowel.wav", {"-Fvconv", "far.bin"}, "far.wav");
    ASSERT_EQ(out.size(), plain.size());
    // A NaN would also spoil the SNR below, so it is looked for first to make the cause of a
    // failure plain.
    for (double v : out) ASSERT_FALSE(std::isnan(v));
    EXPECT_GE(snr(out, plain), 90.0);
}

TEST_F(VConvRuns, ThreadsGiveTheSameSamples) {
    const std::vector<double> one = vconv("stereo.wav", {"-Fvconv", "target.bin"}, "mt1.wav", {"-mt", "1"});
    const std::vector<double> two = vconv("stereo.wav", {"-Fvconv", "target.bin"}, "mt2.wav", {"-mt", "2"});
    // Two failed runs would both give empty vectors and compare as equal.
    ASSERT_FALSE(one.empty());
    // Samples must match exactly: the number of threads may not change even the rounding.
    EXPECT_EQ(one, two);
}

TEST_F(VConvRuns, StandardOutputCarriesOnlyTheSound) {
    const RunResult plain = run({"-A", "-Z", "-S", "flat.wav", "stdout"});
    const RunResult filtered = run({"-A", "-Z", "-S", "flat.wav", "-Fvconv", "target.bin", "stdout"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(filtered.status, 0) << filtered.err;
    // The filter changes the samples, so only the sizes can be compared. Equal sizes show that no
    // text was mixed into the sound.
    EXPECT_EQ(filtered.out.size(), plain.out.size());
    EXPECT_EQ(filtered.out.find("[LSF_LEJA_REGULAR"), std::string::npos);
    EXPECT_EQ(filtered.out.find("[AVOID_LOWPROBS"), std::string::npos);
    // With the sound on the standard output, the notices move to the error stream and still appear
    // once.
    EXPECT_EQ(count_of(filtered.err, kLejaNotice), 1u);
    EXPECT_EQ(count_of(filtered.err, "[AVOID_LOWPROBS defined]"), 1u);
}

TEST_F(VConvRuns, BadInput) {
    const std::string unknown = "Korvane::Parameter Error::leccmd::\nConversion: unknown option after the comma.\n\n";
    const std::string notAbove = "Korvane::Parameter Error::leccmd::\nConversion: ord= and f0sc= need a number above 0.\n\n";
    struct Case {
        std::vector<std::string> filter;
        int status;
        std::string text;
    };
    // An option has to be a known word: an empty one between two commas and bare numbers such as
    // -1 or .5 are refused. For ord= and f0sc=, zero, negative values and text that does not start
    // with a number share one message.
    const Case cases[] = {
        {{"-Fvconv", "target.bin,x"}, 255, unknown},
        {{"-Fvconv", "target.bin,,c"}, 255, unknown},
        {{"-Fvconv", "target.bin,-1"}, 255, unknown},
        {{"-Fvconv", "target.bin,.5"}, 255, unknown},
        {{"-Fvconv", "target.bin,ord=0"}, 255, notAbove},
        {{"-Fvconv", "target.bin,ord=a0"}, 255, notAbove},
        {{"-Fvconv", "target.bin,f0sc=0"}, 255, notAbove},
        {{"-Fvconv", "target.bin,f0sc=-1"}, 255, notAbove},
        {{"-Fvconv", "absent.bin"}, 255, "filtre-vconv:modelopenerror"},
        {{"-Fvconv", "any.txt"}, 255, "filtre-vconv:model"},
        // An option follows instead of the model.
        {{"-Fvconv", "-Z"}, 214, "leccmd:needfilterfile1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter.back());
        std::vector<std::string> arguments{"-A", "-Z", "-S", "flat.wav"};
        arguments.insert(arguments.end(), c.filter.begin(), c.filter.end());
        arguments.push_back("bad.wav");
        const RunResult result = run(arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
        // Refused options print no report.
        if (c.text == unknown || c.text == notAbove) {
            // Options are checked before the report is printed, so a refused one must leave no
            // trace of it.
            EXPECT_EQ(result.err.find("Conversion using model"), std::string::npos);
        }
    }
}

// A model whose vectors need more autocorrelation lags than the FFT size gives is refused when
// the filter is set up, before any output is opened.
TEST_F(VConvRuns, AModelTooLargeForTheFftSizeIsRefusedAtSetUp) {
    // Removes what an earlier run may have left, or the check below that no file exists would
    // prove nothing.
    std::filesystem::remove(at("small.wav"));
    const RunResult result =
        run({"-A", "-Z", "-M64", "-N64", "-S", "flat.wav", "-Fvconv", "big.bin", "small.wav"});
    EXPECT_EQ(result.status, 255) << result.err;
    // The message gives the model's size, the FFT size and the limit: 40 is above 64 / 2 = 32. The
    // vectors of the second model have size 32, exactly the limit, and are accepted.
    EXPECT_NE(result.err.find("VConv_Filtre::fct_init\nfiltre-vconv:modeltoolarge(big.bin,D_r,40,64,32)"),
              std::string::npos)
        << result.err;
    // An error from the later frame computation would mean that the set-up check had let the model
    // through.
    EXPECT_EQ(result.err.find("levinson"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(at("small.wav")));
    // Half the FFT size is still enough.
    write_conversion_model(at("fits.bin"), vc::identity_model(32, 30));
    const RunResult fits = run({"-A", "-Z", "-M64", "-N64", "-S", "flat.wav", "-Fvconv", "fits.bin", "fits.wav"});
    EXPECT_EQ(fits.status, 0) << fits.err;
}

// A run in which the model could convert no frame says so once, at its end.
TEST_F(VConvRuns, ARunThatConvertsNothingWarnsOnce) {
    const RunResult far = run({"-A", "-Z", "-S", "vowel.wav", "-Fvconv", "far.bin", "far2.wav"});
    ASSERT_EQ(far.status, 0) << far.err;
    // The vowel has hundreds of frames, so a count of one shows that the warning is given per run
    // and not per frame.
    EXPECT_EQ(count_of(far.err, "filtre-vconv:noframeconverted(far.bin,"), 1u) << far.err;
    const RunResult near = run({"-A", "-Z", "-S", "vowel.wav", "-Fvconv", "target.bin", "near.wav"});
    ASSERT_EQ(near.status, 0) << near.err;
    EXPECT_EQ(near.err.find("filtre-vconv:noframeconverted"), std::string::npos) << near.err;
}

// Damaged models (rows the file counts do not describe, values that are not finite, priors
// that cannot weigh) end the run at load with their own message, and write no sound.
TEST_F(VConvRuns, DamagedModelsAreRefusedAtLoad) {
    const double nan = std::nan("");
    struct Case {
        const char* what;
        std::function<void(ConversionModelSpec&)> damage;
        const char* key;
    };
    // The damaged places include the first and the last value of a mean, so a check of only part
    // of a vector would be noticed.
    const Case cases[] = {
        {"NaN recognition mean", [nan](auto& m) { m.reco[0].mean[3] = nan; }, "filtre-vconv:modelnotfinite"},
        {"infinite recognition mean", [](auto& m) { m.reco[0].mean[0] = HUGE_VAL; }, "filtre-vconv:modelnotfinite"},
        {"NaN target mean", [nan](auto& m) { m.transfo[0].mean.back() = nan; }, "filtre-vconv:modelnotfinite"},
        {"NaN prior", [nan](auto& m) { m.priors[0] = nan; }, "filtre-vconv:modelbadprior"},
        {"prior -1", [](auto& m) { m.priors[0] = -1; }, "filtre-vconv:modelbadprior"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh valid model, so it holds one kind of damage only.
        ConversionModelSpec spec = vc::target_model();
        c.damage(spec);
        write_conversion_model(at("bad.bin"), spec);
        std::filesystem::remove(at("bad.wav"));
        const RunResult result = run({"-A", "-Z", "-S", "flat.wav", "-Fvconv", "bad.bin", "bad.wav"});
        EXPECT_EQ(result.status, 255) << result.err;
        EXPECT_NE(result.err.find(c.key), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(at("bad.wav")));
    }
    std::string bytes = conversion_model_bytes(vc::target_model());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program reads it.
    std::ofstream(at("bad.bin"), std::ios::binary | std::ios::trunc) << bytes << "trailing";
    const RunResult trailing = run({"-A", "-Z", "-S", "flat.wav", "-Fvconv", "bad.bin", "bad.wav"});
    EXPECT_EQ(trailing.status, 255) << trailing.err;
    // The 8 is the number of surplus bytes, the length of "trailing".
    EXPECT_NE(trailing.err.find("filtre-vconv:modelsize(bad.bin,8,1)"), std::string::npos) << trailing.err;
}
