// Amplifiers in whole runs of the program: on a copy chain and after the synthesis, before the
// resampler, with their printouts and refusals. Signals at 44.1 kHz in 32-bit float WAV files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "driver/program_runs.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using krvtest::read_sound;
using krvtest::RunResult;
using krvtest::write_sound;

namespace {

constexpr double kRate = 44100.0;
// Float samples avoid rounding to integers, which lets several tests below compare whole files
// exactly.
constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// Writes a mono file; the values are stored as 32-bit floats, so a double is rounded unless it
// fits one.
fs::path write_signal(const fs::path& path, const std::vector<double>& x) {
    return write_sound(path, kWavFloat, 1, static_cast<int64_t>(x.size()),
                       [&](int64_t i, int) { return x[static_cast<size_t>(i)]; });
}

std::vector<double> samples(const fs::path& path) { return read_sound(path).samples; }

// The input files shared by all tests. `dir` has to stay the first member: members are initialised
// in the order of declaration, and the signals after it are written into that folder.
struct Fixtures {
    krvtest::TempDir dir;
    fs::path sine440 = write_signal(dir.path() / "sine440.wav", [] {
        std::vector<double> x(88200);
        for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5 * std::sin(2 * M_PI * 440.0 * double(i) / kRate);
        return x;
    }());
    // Two seconds of 0.25: dividing an output by 0.25 gives the gain applied to that sample, and
    // the division is exact.
    fs::path dc = write_signal(dir.path() / "dc.wav", std::vector<double>(88200, 0.25));
    fs::path impulse = write_signal(dir.path() / "impulse.wav", [] {
        std::vector<double> x(44100, 0.0);
        x[0] = 1.0;
        return x;
    }());
    // The fixed seed gives the same noise to each run within a test. Values are rounded to float
    // first, so the file holds them unchanged.
    fs::path noise = write_signal(dir.path() / "noise.wav", [] {
        std::mt19937 random(11);
        std::normal_distribution<double> normal(0.0, 0.1);
        std::vector<double> x(88200);
        for (double& v : x) v = static_cast<float>(normal(random));
        return x;
    }());
};

// The files are written once, at the first call, and then only read.
const Fixtures& fx() {
    static const Fixtures fixtures;
    return fixtures;
}

// Cuts at blanks and drops empty pieces, so an empty text gives no arguments. Quotes have no
// special meaning: an argument containing a blank cannot be passed this way.
std::vector<std::string> split(const std::string& words) {
    std::vector<std::string> out;
    size_t begin = 0;
    while (begin < words.size()) {
        const size_t end = words.find(' ', begin);
        if (end != begin) out.push_back(words.substr(begin, end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return out;
}

// The printout lines of a run joined, without the padding before each ':'.
std::string printout(const RunResult& r) {
    std::string text;
    for (const std::string& line : krvtest::printout_lines(r.err)) text += line + "\n";
    return text;
}

// Runs the program in a temporary folder belonging to the test. Relative names such as "gain.txt"
// are therefore found where write() puts them, and the output lands there too. Repeated runs in
// one test replace out.wav unless another name is given.
class AmplifierRun : public ::testing::Test {
protected:
    // korvane <options> -S <input> <amplifier> out.wav, in the test's folder.
    RunResult run(const std::string& options, const fs::path& input, const std::vector<std::string>& amplifier,
                  const std::string& out = "out.wav") {
        std::vector<std::string> args = split(options);
        args.push_back("-S");
        args.push_back(input.string());
        args.insert(args.end(), amplifier.begin(), amplifier.end());
        args.push_back(out);
        krvtest::RunOptions options_;
        options_.workingDir = dir.path();
        options_.env.push_back({"KRVPARAMS", std::nullopt});
        return krvtest::korvane(args, options_);
    }
    fs::path at(const std::string& name) const { return dir.path() / name; }
    void write(const std::string& name, const std::string& content) { dir.write(name, content); }

    krvtest::TempDir dir;
};

// ---- Gain

TEST_F(AmplifierRun, AConstantGainHalvesEverySampleOfEveryChain) {
    // Three chains: a plain copy and two resyntheses. Each is compared with its own run without
    // amplifier, since a resynthesis need not return the input samples themselves.
    for (const char* chain : {"", "-Afft -Z", "-Afft -Z -D2"}) {
        RunResult plain = run(chain, fx().noise, {}, "plain.wav");
        ASSERT_EQ(plain.status, 0) << chain << plain.err;
        RunResult halved = run(chain, fx().noise, {"-ggain", "0.5"});
        ASSERT_EQ(halved.status, 0) << chain << halved.err;
        const std::vector<double> x = samples(at("plain.wav")), y = samples(at("out.wav"));
        ASSERT_EQ(y.size(), x.size()) << chain;
        // Counting the differences reports one number per chain instead of a failure for each
        // sample. The comparison is exact because halving a float loses nothing at these levels.
        size_t differ = 0;
        for (size_t i = 0; i < x.size(); ++i) differ += y[i] != 0.5 * x[i];
        EXPECT_EQ(differ, 0u) << chain;
    }
}

TEST_F(AmplifierRun, GainFilesOnAConstantSignal) {
    struct Case {
        const char* file;
        double (*gain)(double t);
    };
    const Case cases[] = {
        {"0 0.5\n", [](double) { return 0.5; }},
        {"0 0 2 1\n", [](double t) { return t / 2; }},
        {"1 0.5\n2 1\n", [](double t) { return t < 1 ? 0.5 : 0.5 + (t - 1) / 2; }},
        {"0 1 0.5 0\n", [](double t) { return t < 0.5 ? 1 - 2 * t : 0.0; }},
    };
    for (const Case& c : cases) {
        write("gain.txt", c.file);
        RunResult r = run("-v", fx().dc, {"-ggain", "gain.txt"});
        ASSERT_EQ(r.status, 0) << c.file << r.err;
        EXPECT_NE(r.err.find("ampli-gain:moduletype"), std::string::npos) << r.err;
        EXPECT_NE(printout(r).find("ampli:paramfile(gain.txt)"), std::string::npos) << r.err;
        const std::vector<double> y = samples(at("out.wav"));
        ASSERT_EQ(y.size(), 88200u);
        for (size_t n = 0; n < y.size(); ++n)
            ASSERT_NEAR(y[n] / 0.25, c.gain(double(n) / kRate), 0.015) << c.file << " sample " << n;
        EXPECT_NEAR(y.back() / 0.25, c.gain(2.0), 0.015) << c.file;
    }
    // The last case holds its last interpolated gain.
    const std::vector<double> y = samples(at("out.wav"));
    // out.wav still comes from the last case here, so this check must precede the next run, which
    // replaces the file. The gain reaches its end at sample 22050; 30000 lies well behind it.
    for (size_t n = 30000; n < y.size(); ++n) ASSERT_EQ(y[n], y[30000]) << n;

    // An argument that is a number is taken as a constant gain and printed as such, not as a
    // parameter file.
    RunResult number = run("-v", fx().dc, {"-ggain", "0.5"});
    EXPECT_NE(printout(number).find("ampli-gain:gain(0.500000)"), std::string::npos) << number.err;
}

// ---- Tremolo

TEST_F(AmplifierRun, TremoloWaveformsOnAConstantSignal) {
    // From time 0 on, 6 periods per second at full depth. One period is 44100 / 6 = 7350 samples.
    write("trem.txt", "0 6 1\n");
    RunResult square = run("-v", fx().dc, {"-gtremolo", "carre", "trem.txt"});
    ASSERT_EQ(square.status, 0) << square.err;
    EXPECT_NE(printout(square).find("ampli-tremolo:type(ampli-tremolo:square)"), std::string::npos) << square.err;
    EXPECT_NE(printout(square).find("ampli:paramfile(trem.txt)"), std::string::npos) << square.err;
    std::vector<double> y = samples(at("out.wav"));
    ASSERT_EQ(y.size(), 88200u);
    // The square wave multiplies by 1 + 1 in the first half period of 3675 samples and by 1 - 1 in
    // the second: 0.25 becomes 0.5, then 0.
    for (size_t n = 0; n < y.size(); ++n) ASSERT_EQ(y[n], n % 7350 < 3675 ? 0.5 : 0.0) << n;

    RunResult sine = run("", fx().dc, {"-gtremolo", "sinus", "trem.txt"});
    ASSERT_EQ(sine.status, 0) << sine.err;
    y = samples(at("out.wav"));
    for (size_t n = 0; n < y.size(); ++n)
        ASSERT_NEAR(y[n] / 0.25, 1 + std::sin(2 * M_PI * 6 * double(n) / kRate), 1e-5) << n;

    // An unknown waveform warns and gives the sine.
    RunResult other = run("-v", fx().dc, {"-gtremolo", "wobble", "trem.txt"}, "other.wav");
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_NE(other.err.find("ampli:badtremtype"), std::string::npos) << other.err;
    EXPECT_NE(printout(other).find("ampli-tremolo:type(ampli-tremolo:sin)"), std::string::npos) << other.err;
    // y still holds the sine run's samples, so this comparison must come before the sawtooth run
    // refills it.
    EXPECT_EQ(samples(at("other.wav")), y);

    RunResult saw = run("", fx().dc, {"-gtremolo", "scie", "trem.txt"});
    ASSERT_EQ(saw.status, 0) << saw.err;
    y = samples(at("out.wav"));
    // The sawtooth factor climbs from 0 towards 2 within each period: it is 1 at sample 3675 and
    // falls back to 0 at 7350.
    for (size_t n = 0; n < y.size(); ++n) ASSERT_NEAR(y[n] / 0.25, (n % 7350) * 2.0 / 7350, 1e-5) << n;
}

TEST_F(AmplifierRun, TremoloDepthRampGrowsOverTheFirstSecond) {
    // The depth goes from 0 at time 0 to 1 at 1 s, at a steady 6 periods per second. The file ends
    // before the signal does, which gives a message but no failure: the status stays 0 and the
    // last depth holds.
    write("trem.txt", "0 6 0\n1 6 1\n");
    RunResult r = run("", fx().dc, {"-gtremolo", "carre", "trem.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ampli:endoffile"), std::string::npos) << r.err;
    const std::vector<double> y = samples(at("out.wav"));
    // The depth is taken at the frame time of each block: at most a block late.
    for (size_t n = 0; n < y.size(); ++n) {
        // The square wave's factor is 1 + depth or 1 - depth, so the distance from 1 is the depth
        // in both halves. At 0.5 s the output is 0.375 or 0.125, and both give 0.5.
        const double depth = std::fabs(y[n] / 0.25 - 1);
        ASSERT_NEAR(depth, std::min(double(n) / kRate, 1.0), 0.05) << n;
    }
}

// ---- Recursive filter

TEST_F(AmplifierRun, FilterImpulseResponses) {
    // The expected echoes stop at sample 2000, where they have fallen to 0.5^20, just under 1e-6.
    // The later ones are smaller than the tolerance, so 0 may stand for them.
    auto echo = [](size_t n) { return n % 100 == 0 && n <= 2000 ? std::pow(0.5, double(n / 100)) : 0.0; };
    struct Case {
        std::string text;
        std::function<double(size_t)> expected;
    };
    // The same filter as the first inline text, so both cases share one expected response.
    write("echo.txt", "1,1 ;100,1,-0.5\n");
    const Case cases[] = {
        {"1,1;100,1,-0.5", echo},
        {"echo.txt", echo},
        {"1,2;1,4", [](size_t n) { return n == 0 ? 0.5 : 0.0; }},
        {"1,0.5,0.5;1,1", [](size_t n) { return n <= 1 ? 0.5 : 0.0; }},
    };
    for (const Case& c : cases) {
        RunResult r = run("", fx().impulse, {"-gfilter", c.text});
        ASSERT_EQ(r.status, 0) << c.text << r.err;
        const std::vector<double> y = samples(at("out.wav"));
        ASSERT_EQ(y.size(), 44100u);
        for (size_t n = 0; n < y.size(); ++n) ASSERT_NEAR(y[n], c.expected(n), 1e-6) << c.text << " at " << n;
    }
    // A filter with 1 on both sides must return the input exactly, not merely within a tolerance.
    RunResult identity = run("-v", fx().impulse, {"-gfilter", "1,1;1,1"});
    ASSERT_EQ(identity.status, 0) << identity.err;
    EXPECT_EQ(samples(at("out.wav")), samples(fx().impulse));
}

// The text stands for y[n] = 0.3 x[n] + 0.2 x[n-2] + 0.1 x[n-4] + 0.4 y[n-3] - 0.1 y[n-6]: each
// list has its own step, and denominator terms after the first are subtracted.
TEST_F(AmplifierRun, FilterOnNoiseIsTheDifferenceEquation) {
    RunResult r = run("-v", fx().noise, {"-gfilter", "2,0.3,0.2,0.1;3,1,-0.4,0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"ampli-iir:numstep(2)", "ampli-iir:num(0.300000)", "ampli-iir:num(0.200000)",
                             "ampli-iir:num(0.100000)", "ampli-iir:denstep(3)", "ampli-iir:den(1.000000)",
                             "ampli-iir:den(-0.400000)"})
        EXPECT_NE(printout(r).find(line), std::string::npos) << line << "\n" << r.err;
    const std::vector<double> x = samples(fx().noise), y = samples(at("out.wav"));
    ASSERT_EQ(y.size(), x.size());
    const double b[] = {0.3, 0.2, 0.1}, a[] = {1, -0.4, 0.1};
    // The reference feeds back its own results in double precision and not the program's output,
    // so an error that builds up in the program's feedback shows in the comparison.
    std::vector<double> expected(x.size());
    for (size_t n = 0; n < x.size(); ++n) {
        double sum = 0;
        // Terms reaching back before the first sample are left out, which equals a filter starting
        // from silence.
        for (size_t k = 0; k < 3; ++k)
            if (n >= 2 * k) sum += b[k] * x[n - 2 * k];
        for (size_t k = 1; k < 3; ++k)
            if (n >= 3 * k) sum -= a[k] * expected[n - 3 * k];
        expected[n] = sum;
        ASSERT_NEAR(y[n], expected[n], 1e-5) << n;
    }
}

// ---- Envelope follower, placement and threads

TEST_F(AmplifierRun, TheEnvelopeFollowerLeavesTheResynthesisUnchanged) {
    // Both runs use the same resynthesis options, so the amplifier is the only difference in the
    // sound. -genvelop stands directly before the output name and does not take it as its
    // argument; the power printed is then 1.
    RunResult plain = run("-Afft -Z", fx().sine440, {}, "plain.wav");
    ASSERT_EQ(plain.status, 0) << plain.err;
    RunResult r = run("-Afft -Z -v", fx().sine440, {"-genvelop"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ampli-envelop:moduletype"), std::string::npos) << r.err;
    EXPECT_NE(printout(r).find("ampli-envelop:power(1.000000)"), std::string::npos) << r.err;
    EXPECT_EQ(samples(at("out.wav")), samples(at("plain.wav")));
}

TEST_F(AmplifierRun, TheAmplifierStandsBeforeTheResampler) {
    RunResult one = run("-Afft -Z -trans 700 -v -mt 1", fx().noise, {"-ggain", "0.5"}, "one.wav");
    ASSERT_EQ(one.status, 0) << one.err;
    // The order of the module printouts serves as the order of the chain. Each position is checked
    // against npos first: npos is the largest size_t, so a missing resampler line would otherwise
    // pass the last comparison.
    const size_t synthesis = one.err.find("synthese:moduletype");
    const size_t amplifier = one.err.find("ampli-gain:moduletype");
    const size_t resampler = one.err.find("resampler:moduletype");
    ASSERT_NE(synthesis, std::string::npos) << one.err;
    ASSERT_NE(amplifier, std::string::npos) << one.err;
    ASSERT_NE(resampler, std::string::npos) << one.err;
    EXPECT_LT(synthesis, amplifier);
    EXPECT_LT(amplifier, resampler);
    // The thread count must not change a single sample, so the files are compared exactly.
    RunResult two = run("-Afft -Z -trans 700 -mt 2", fx().noise, {"-ggain", "0.5"}, "two.wav");
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(samples(at("two.wav")), samples(at("one.wav")));
}

// ---- Refusals

TEST_F(AmplifierRun, BadInputEndsTheRunWithItsStatus) {
    // The faulty files, written before the runs: nothing at all, a time going back from 1 to 0.5,
    // a word in place of a time, and a tremolo time going back below 0.
    write("empty.txt", "");
    write("order.txt", "0 1 1 1\n0.5 1\n");
    write("word.txt", "0 1 loud 2\n");
    write("trem_back.txt", "0 6 1\n-1 6 1\n");
    struct Case {
        std::vector<std::string> amplifier;
        int status;
        std::string text;
    };
    // Gain file errors end with 255, which is the exit value -1 cut to eight bits; the tremolo and
    // filter refusals end with 214. An unknown amplifier name also gives 255. In the first text
    // the function name and the message follow each other without a separator.
    const Case cases[] = {
        {{"-ggain", "empty.txt"}, 255, "GainFollow::fct_initampli-gain:empty"},
        {{"-ggain", "order.txt"}, 255, "GainFollow::fct_read"},
        {{"-ggain", "word.txt"}, 255, "general:nomatchparams(loud 2)"},
        {{"-gtremolo", "sinus", "empty.txt"}, 214, "ampli-tremolo:empty"},
        {{"-gtremolo", "sinus", "trem_back.txt"}, 214, "general:badtimeorder(trem_back.txt)"},
        {{"-gfilter", "1;1,1"}, 214, "ampli-iir:paramsstrerr(1;1,1)"},
        {{"-gfilter", "1,1;1,0"}, 214, "ampli-iir:paramsstrerr(1,1;1,0)"},
        {{"-gfilter", "missing.txt"}, 214, "util:bpopenerror"},
        {{"-gfilter", "0,1;1,1"}, 214, "ampli-iir:zerostep(0,1;1,1)"},
        {{"-gfilter", "0,0.5,0.5;1,1"}, 214, "ampli-iir:zerostep(0,0.5,0.5;1,1)"},
        {{"-gloud"}, 255, "krv:badamptype"},
    };
    for (const Case& c : cases) {
        RunResult r = run("", fx().dc, c.amplifier);
        if (c.status >= 0)
            EXPECT_EQ(r.status, c.status) << c.amplifier[0] << "\n" << r.err;
        else
            EXPECT_NE(r.status, 0) << r.err;
        // The expected text may stand anywhere in the error output, so other lines around it do
        // not matter.
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.amplifier[0] << "\n" << r.err;
    }
}

}  // namespace
