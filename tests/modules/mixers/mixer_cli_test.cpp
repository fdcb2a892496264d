// Two inputs mixed from the command line: addition, multiplication and cross synthesis of
// generated sounds (44.1 kHz float WAV), measured on the middle of the output, and the
// builder's checks of the second input. Levels: a sine of amplitude A measures A^2 / 4.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "driver/program_runs.h"
#include "resynthesis_measures.h"
#include "sound_files.h"

using namespace krvtest;
using namespace krvtest::resynth;

namespace {

// Level in dB of a sine of amplitude a as bandDb measures it.
double level_of(double amplitude) { return 10 * std::log10(amplitude * amplitude / 4); }

// Fixture that writes the input sounds once for the whole suite and runs the program on them in
// one temporary directory. A test usually goes through mix(), which calls run_ok() and run() and
// returns the output's samples, then measures them with level_at() or a spectrum. Outputs share
// that directory and often the name out.wav, so a later run replaces an earlier file; comparisons
// work on the returned vectors.
class MixerRuns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        auto sine = [](double f, double a, double seconds) {
            std::vector<double> x(size_t(seconds * kRate));
            for (size_t i = 0; i < x.size(); ++i) x[i] = a * std::sin(2 * M_PI * f * double(i) / kRate);
            return x;
        };
        // The fixed seed gives the same noise on each run, so the measured levels don't vary
        // between runs.
        std::mt19937 random(11);
        std::normal_distribution<double> gauss(0.0, 0.1);
        std::vector<double> noise(size_t(3 * kRate));
        for (double& v : noise) v = gauss(random);
        save("sine440.wav", {sine(440, 0.5, 2)});
        save("sine660.wav", {sine(660, 0.5, 2)});
        save("sine660short.wav", {sine(660, 0.5, 1)});
        save("harm220.wav", {harm220(3.0)});
        save("noise.wav", {noise});
        save("stereo.wav", {sine(440, 0.5, 2), sine(660, 0.5, 2)});
        save("mono220.wav", {sine(220, 0.5, 2)});
        // Half a second of digital silence, then the sine: the first frames of both inputs are silent.
        std::vector<double> late440 = sine(440, 0.5, 2), late660 = sine(660, 0.5, 2);
        // Overwriting the first 22050 samples in place keeps the length at two seconds and the
        // sine's phase where it would have been.
        std::fill_n(late440.begin(), size_t(kRate / 2), 0.0);
        std::fill_n(late660.begin(), size_t(kRate / 2), 0.0);
        save("late440.wav", {late440});
        save("late660.wav", {late660});
        // Has to follow the save of sine440.wav, which it reads. With one input and no mixer
        // option it is the reference for the mixes that should give input 1 back.
        plain440 = run_ok({"-Afft", "-Z", "-S", "sine440.wav", "plain440.wav"});
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // The frame count comes from the first channel, so there must be at least one channel and the
    // others must be no shorter.
    static void save(const std::string& name, const std::vector<std::vector<double>>& channels) {
        write_sound(dir->path() / name, SF_FORMAT_WAV | SF_FORMAT_FLOAT, int(channels.size()),
                    int64_t(channels[0].size()), [&](int64_t i, int c) { return channels[c][size_t(i)]; });
    }
    // File names in the arguments are relative to the temporary directory. The exit status is left
    // to the caller, which lets tests of refused input use this too.
    static RunResult run(const std::vector<std::string>& arguments) {
        RunOptions options;
        options.workingDir = dir->path();
        return korvane(arguments, options);
    }
    // The samples of the output (the last argument), one channel.
    static std::vector<double> run_ok(const std::vector<std::string>& arguments, int channel = 0) {
        RunResult result = run(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        // A failed run is recorded above and yields an empty vector instead of ending the test, so
        // callers check the size before they measure at a given time.
        if (result.status != 0) return {};
        SoundData data = read_sound(dir->path() / arguments.back());
        std::vector<double> x(size_t(data.frames));
        for (int64_t i = 0; i < data.frames; ++i) x[size_t(i)] = data.at(i, channel);
        return x;
    }
    // Upper-case options go with input 1 and lower-case ones with input 2, as in -S and -s or -X
    // and -x. The output name is added last because run_ok() reads back the file named by the last
    // argument.
    static std::vector<double> mix(const std::vector<std::string>& options, const std::string& out = "out.wav") {
        std::vector<std::string> arguments{"-Afft", "-afft", "-Z"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(out);
        return run_ok(arguments);
    }
    // Level of a frequency in 4096 samples around time t.
    static double level_at(const std::vector<double>& x, double t, double f) {
        // The window reaches 2048 samples, about 46 ms, to each side. t must be at least that
        // large, or the unsigned subtraction wraps, and must end inside x: t = 1.6 needs 72608
        // samples, which the callers' check for more than 1.8 s (79380) covers.
        const size_t centre = size_t(t * kRate);
        return spectrum(x, centre - 2048, centre + 2048, 16384).bandDb(f, 30.0);
    }
    // The keys of a printout in order, each found after the one before.
    static void expect_in_order(const std::string& printout, const std::vector<std::string>& keys) {
        std::string text;
        for (const std::string& line : printout_lines(printout)) text += line + "\n";
        size_t cursor = 0;
        for (const std::string& key : keys) {
            const size_t at = text.find(key, cursor);
            ASSERT_NE(at, std::string::npos) << key << "\n" << text;
            // Moving past the match means that a key listed twice must be printed twice, and that
            // a key printed too early doesn't count.
            cursor = at + key.size();
        }
    }

    // Static because SetUpTestSuite runs without a fixture object; a pointer so that
    // TearDownTestSuite decides when the directory is destroyed.
    static inline TempDir* dir = nullptr;
    static inline std::vector<double> plain440;  // the single-input resynthesis
};

}  // namespace

TEST_F(MixerRuns, AdditionWeights) {
    // If the reference run had failed, its empty vector would equal the empty result of a failed
    // mix.
    ASSERT_FALSE(plain440.empty());
    // Weights 1 and 0 (the defaults) give input 1's resynthesis unchanged.
    EXPECT_EQ(mix({"-S", "sine440.wav", "-s", "sine660.wav", "-Gadd"}), plain440);
    // Two halves of the same sound.
    EXPECT_GE(snr_db(mix({"-S", "sine440.wav", "-s", "sine440.wav", "-X0.5", "-x0.5", "-Gadd"}), plain440), 100.0);
}

TEST_F(MixerRuns, AdditionFileCrossFades) {
    // Each line is a time, the weight of input 1 and the weight of input 2.
    dir->write("add.txt", "0.0 1 0\n1.0 0 1\n");
    const std::vector<double> out = mix({"-S", "sine440.wav", "-s", "sine660.wav", "-Gadd", "add.txt"});
    ASSERT_GT(out.size(), size_t(1.8 * kRate));
    const double full = level_of(0.5);
    // Halfway through the fade both weights are 0.5, and half the amplitude is 20 * log10(0.5) =
    // -6.02 dB.
    EXPECT_NEAR(level_at(out, 0.5, 440), full - 6.0, 0.5);
    EXPECT_NEAR(level_at(out, 0.5, 660), full - 6.0, 0.5);
    // The weights at 0.25 s and 0.75 s are 0.75 and 0.25, a ratio of 3 or about 9.5 dB, so 6 dB
    // leaves room for the smoothing of the window.
    EXPECT_GT(level_at(out, 0.25, 440), level_at(out, 0.75, 440) + 6.0);
    EXPECT_LT(level_at(out, 0.25, 660), level_at(out, 0.75, 660) - 6.0);
    // Past the last line of the file its weights, 0 and 1, stay in force.
    for (double t : {1.3, 1.6}) {
        EXPECT_LE(level_at(out, t, 440), full - 40.0) << t;
        EXPECT_NEAR(level_at(out, t, 660), full, 0.5) << t;
    }
}

TEST_F(MixerRuns, AdditionWithAShorterInput2) {
    const std::vector<double> out = mix({"-S", "sine440.wav", "-s", "sine660short.wav", "-X0.5", "-x0.5", "-Gadd"});
    // Addition lasts as long as input 1: two seconds, although input 2 ends after one. The
    // tolerance of 2048 samples allows for whole analysis frames at the end.
    EXPECT_NEAR(double(out.size()), 2 * kRate, 2048.0);
    ASSERT_GT(out.size(), size_t(1.8 * kRate));
    EXPECT_NEAR(level_at(out, 0.5, 660), level_of(0.25), 0.5);
    for (double t : {1.3, 1.6}) {
        // Once input 2 has ended, input 1 keeps its own weight: 0.5 * 0.5 = 0.25 in amplitude, not
        // raised to fill the gap.
        EXPECT_NEAR(level_at(out, t, 440), level_of(0.25), 0.5) << t;
        EXPECT_LE(level_at(out, t, 660), level_of(0.25) - 60.0) << t;
    }
}

TEST_F(MixerRuns, TransientPreservationOfInput2Ends) {
    // Input 2 runs on past its file; its transient look-ahead must not wait there for ever.
    const std::vector<std::vector<std::string>> cases = {
        {"-Gamul", "-p1", "-S", "sine440.wav", "-s", "sine660.wav"},
        {"-Gamul", "-p1", "-S", "sine440.wav", "-s", "sine660short.wav"},
        {"-Gcross", "-P1", "-S", "sine440.wav", "-s", "sine660.wav"},
    };
    for (const std::vector<std::string>& options : cases) {
        std::vector<std::string> arguments{"-Afft", "-afft", "-Z"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back("ended.wav");
        RunOptions limited;
        limited.workingDir = dir->path();
        // Caps the run at 2 GiB, so a look-ahead that keeps reading and storing frames ends as a
        // failed run instead of using up the machine. mix() sets no such limit, which is why the
        // command is put together here.
        limited.memoryLimit = size_t(2) << 30;
        const RunResult result = korvane(arguments, limited);
        ASSERT_EQ(result.status, 0) << options[0] << " " << options[1] << "\n" << result.err;
        const SoundData data = read_sound(dir->path() / "ended.wav");
        // The output keeps input 1's two seconds in all three cases, also where input 2 lasts only
        // one.
        EXPECT_NEAR(double(data.frames), 2 * kRate, 2048.0) << options[0] << " " << options[1];
    }
}

TEST_F(MixerRuns, SecondChainJoinsBothChannels) {
    const std::vector<std::string> options{"-Afft", "-afft", "-Z", "-S", "stereo.wav", "-s", "mono220.wav", "-X0.5",
                                           "-x0.5", "-Gadd", "st.wav"};
    // The program runs once per channel, and the same output file is read back for the other
    // channel.
    for (int channel : {0, 1}) {
        SCOPED_TRACE(channel);
        const std::vector<double> out = run_ok(options, channel);
        ASSERT_GT(out.size(), size_t(1.5 * kRate));
        // The stereo input has 440 Hz on channel 0 and 660 Hz on channel 1. Each output channel
        // must hold its own tone and the mono 220 Hz at half amplitude, with the other channel's
        // tone at least 60 dB lower.
        const double own = channel == 0 ? 440 : 660, other = channel == 0 ? 660 : 440;
        EXPECT_NEAR(level_at(out, 1.0, 220), level_of(0.25), 0.5);
        EXPECT_NEAR(level_at(out, 1.0, own), level_of(0.25), 0.5);
        EXPECT_LE(level_at(out, 1.0, other), level_of(0.25) - 60.0);
    }
}

TEST_F(MixerRuns, SilentStartOfBothInputs) {
    // The silent steps hand the synthesis zeros it can decode.
    for (const char* type : {"-Gadd", "-Gcross"}) {
        SCOPED_TRACE(type);
        const std::vector<double> out = mix({"-S", "late440.wav", "-s", "late660.wav", "-X0.5", "-x0.5", type});
        ASSERT_GT(out.size(), size_t(1.8 * kRate));
        double early = 0.0;
        // Stops at 0.4 s though the sines start at 0.5 s, because analysis frames that reach over
        // the onset can spread sound to before it.
        for (size_t i = 0; i < size_t(0.4 * kRate); ++i) early = std::max(early, std::fabs(out[i]));
        EXPECT_EQ(early, 0.0);
        EXPECT_NEAR(level_at(out, 1.2, 440), level_of(0.25), 0.5);
    }
    // The tones at 440 and 660 Hz have little in common to multiply, so no level is expected here;
    // the run only has to succeed and give samples.
    EXPECT_FALSE(mix({"-S", "late440.wav", "-s", "late660.wav", "-Gmul"}).empty());
}

TEST_F(MixerRuns, Multiplication) {
    // The phase product of a sound with itself: its amplitudes, its phases.
    EXPECT_GE(snr_db(mix({"-S", "sine440.wav", "-s", "sine440.wav", "-Gpmul"}), plain440), 100.0);
    const std::vector<double> squared = mix({"-S", "sine440.wav", "-s", "sine440.wav", "-Gmul"});
    ASSERT_FALSE(squared.empty());
    const Spectrum s = middle_spectrum(squared);
    // Squaring the samples would move the tone to 880 Hz. The spectra are multiplied instead, so
    // the peak stays at 440 Hz; the search around 1000 Hz is wide enough to find either.
    EXPECT_NEAR(s.peakFrequency(1000.0, 990.0), 440.0, 1.0);
    // A product with a shorter input 2: input 2's steps are scaled so that both inputs end
    // together, at input 1's end.
    for (const char* type : {"-Gmul", "-Gamul"}) {
        const std::vector<double> out = mix({"-S", "sine440.wav", "-s", "sine660short.wav", type});
        EXPECT_NEAR(double(out.size()), 2 * kRate, 2048.0) << type;
    }
    // Amplitudes and frequencies: only the amplitude product takes them.
    EXPECT_FALSE(mix({"-D2", "-S", "sine440.wav", "-s", "sine440.wav", "-Gamul"}).empty());
    const RunResult refused = run({"-Afft", "-afft", "-Z", "-D2", "-S", "sine440.wav", "-s", "sine440.wav", "-Gmul", "o.wav"});
    // 214 is 256 - 42, the form an exit value of -42 takes in an eight-bit exit status.
    EXPECT_EQ(refused.status, 214);
    EXPECT_NE(refused.err.find("mixer:nomuladdwithampfrequ"), std::string::npos) << refused.err;
}

TEST_F(MixerRuns, CrossSynthesisReproducesInput1ByDefault) {
    const std::vector<double> reference = harm220(3.0);
    const Spectrum in = middle_spectrum(reference);
    struct Case {
        const char* stretch;
        double seconds;
    };
    // The expected length is the three seconds of the input times the stretch: 3.0 * 1.5 = 4.5.
    for (Case c : {Case{"-D1", 3.0}, Case{"-D1.5", 4.5}}) {
        SCOPED_TRACE(c.stretch);
        const std::vector<double> out = mix({c.stretch, "-S", "harm220.wav", "-s", "noise.wav", "-Gcross"});
        EXPECT_NEAR(double(out.size()), c.seconds * kRate, 2048.0);
        ASSERT_GT(out.size(), size_t(kRate));
        const Spectrum s = middle_spectrum(out);
        std::vector<double> partials;
        for (int k = 1; k <= 6; ++k) {
            const double f = 220.0 * k;
            partials.push_back(f);
            // Stretching must leave pitch and level alone, so the six partials from 220 to 1320 Hz
            // are compared with the input sound itself, for both stretches.
            EXPECT_NEAR(s.peakFrequency(f, 50.0), f, 0.5) << f;
            EXPECT_NEAR(s.bandDb(f, 20.0), in.bandDb(f, 20.0), 1.0) << f;
        }
        // What lies away from the partials has to stay low; noise from input 2 leaking through the
        // default weights would raise it.
        EXPECT_LE(s.awayDb(partials, 25.0), -30.0);
    }
}

TEST_F(MixerRuns, CrossSynthesisWeights) {
    // Amplitudes and frequencies of input 2 alone.
    const std::vector<double> out =
        mix({"-S", "harm220.wav", "-s", "sine660.wav", "-X0", "-x1", "-Y0", "-y1", "-Gcross"});
    ASSERT_GT(out.size(), size_t(kRate));
    const Spectrum s = middle_spectrum(out);
    EXPECT_NEAR(s.peakFrequency(1000.0, 990.0), 660.0, 1.0);
    for (double f : {220.0, 440.0, 880.0}) EXPECT_LE(s.bandDb(f, 10.0), s.bandDb(660.0, 10.0) - 30.0) << f;

    // The cross term adds energy.
    const std::vector<double> plain = mix({"-S", "harm220.wav", "-s", "noise.wav", "-Gcross"}, "c0.wav");
    // Differs from the plain run only by -q1, so the rise in level comes from the cross term
    // alone.
    const std::vector<double> crossed = mix({"-S", "harm220.wav", "-s", "noise.wav", "-q1", "-Gcross"}, "c1.wav");
    EXPECT_GT(rms_db(crossed), rms_db(plain) + 0.5);

    // Slots holding the defaults give the default output.
    EXPECT_EQ(mix({"-S", "harm220.wav", "-s", "noise.wav", "-Gcross", "@0,1,2,3,4@"}, "c2.wav"), plain);
}

TEST_F(MixerRuns, Printouts) {
    dir->write("add.txt", "0.0 1 0\n1.0 0 1\n");
    // A time followed by five values, in the same order as the five weights; the file for -Gadd
    // has a time and two.
    dir->write("cross.txt", "0 1 0 1 0 0\n1 0 1 0 1 0\n");
    dir->write("exp.txt", "0 0.25\n1 0.75\n");
    struct Case {
        std::vector<std::string> options;
        // Texts expected in this order in the printout; other text may stand between them.
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {{"-Gadd"}, {"mixer-add:moduletype", "mixer:ampconst1(1.000000)", "mixer:ampconst2(0.000000)"}},
        {{"-Gadd", "add.txt"}, {"mixer-add:moduletype", "mixer:fromfile(add.txt)"}},
        {{"-X0.5", "-x0.5", "-Gadd"}, {"mixer-add:moduletype", "mixer:ampconst1(0.500000)", "mixer:ampconst2(0.500000)"}},
        {{"-Gmul"}, {"mixer-mul:moduletype", "mixer-mul:complete"}},
        {{"-Gamul"}, {"mixer-mul:moduletype", "mixer-mul:amplitudemode"}},
        {{"-Gpmul"}, {"mixer-mul:moduletype", "mixer-mul:phasemode"}},
        {{"-Gcross"},
         {"mixer-cross:moduletype", "mixer:ampconst1(1.000000)", "mixer:ampconst2(0.000000)",
          "mixer:phaseconst1(1.000000)", "mixer:phaseconst2(0.000000)", "mixer:cofactor(0.000000)",
          "mixer-cross:spsscale(0.300000)", "mixer-cross:amp2exp(0.500000)"}},
        {{"-Gcross", "cross.txt"}, {"mixer-cross:moduletype", "mixer:fromfile(cross.txt)"}},
        {{"-cross_exp", "exp.txt", "-Gcross"}, {"mixer-cross:moduletype", "mixer-cross:amp2exp2(0.250000,0.750000)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        // -v asks for the printouts. Both inputs are the same sound, since only the text matters
        // here.
        std::vector<std::string> arguments{"-v", "-Afft", "-afft", "-Z", "-S", "sine440.wav", "-s", "sine440.wav"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back("p.wav");
        const RunResult result = run(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        // Both streams are joined, error output first, so the keys are found whichever stream
        // carries them.
        expect_in_order(result.err + result.out, c.keys);
    }
}

TEST_F(MixerRuns, BadInput) {
    // 22050 frames at 22050 Hz, one second; the last argument sets a rate that differs from the
    // other inputs.
    write_sound(dir->path() / "b22k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 22050,
                [](int64_t i, int) { return 0.1 * std::sin(double(i)); }, 22050);
    dir->write("x.txt", "0 1\n");
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string text;
    };
    // Four slots are too few for cross synthesis, which takes five. Slot 70000 is beyond the limit
    // of 65535 shown in the message. The empty text for the absent file matches any output, so
    // that case checks the status alone. The last case names no mixer: the value 0.7 is refused as
    // out of range by itself.
    const Case cases[] = {
        {{"-S", "sine440.wav", "-s", "b22k.wav", "-Gadd"}, 255,
         "krv::\nkrv:srate_different(44100.000000,22050.000000)"},
        {{"-N1024", "-n2048", "-S", "sine440.wav", "-s", "sine660.wav", "-Gadd"}, 255,
         "krv::\nleccmd:nchannels_different(1024,2048)"},
        {{"-S", "sine440.wav", "-s", "sine660.wav", "-fsub", "x.txt", "-Gadd"}, 255, "krv:badfiltertype2"},
        {{"-S", "sine440.wav", "-s", "sine660.wav", "-Gcross", "@0,1,2,3@"}, 214, "mixer:fileempty"},
        {{"-S", "sine440.wav", "-s", "sine660.wav", "-Gcross", "@0,1,2,3,70000@"}, 255,
         "general:badslotindex(@0,1,2,3,70000@,65535)"},
        {{"-S", "sine440.wav", "-s", "sine660.wav", "-Gadd", "absent.txt"}, 214, ""},
        {{"-cross_ps", "0.7", "-S", "sine440.wav", "-s", "sine660.wav"}, 255, "leccmd:parameterrangef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> arguments{"-Afft", "-afft", "-Z"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back("bad.wav");
        const RunResult result = run(arguments);
        // Not fatal, so the message is compared even when the status is wrong, and the remaining
        // cases still run.
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
    }
}

TEST_F(MixerRuns, FiltersOfInput2) {
    dir->write("b.txt", "0.0 2 1 500 1000\n");
    const std::vector<double> alone = mix({"-S", "noise.wav", "-Fbande", "b.txt"}, "alone.wav");
    // Input 1 is the same noise but unfiltered and has weight 0. The result can only match `alone`
    // if the lower-case option filters input 2 just as -Fbande filters a single input.
    const std::vector<double> mixed =
        mix({"-S", "noise.wav", "-s", "noise.wav", "-fbande", "b.txt", "-X0", "-x1", "-Gadd"}, "f2.wav");
    ASSERT_FALSE(mixed.empty());
    // Input 2 filtered.
    EXPECT_GE(snr_db(mixed, alone), 100.0);
    // An empty file is enough here: the run must accept it as the filter's argument and still
    // produce sound.
    dir->write("m.bin", "");
    EXPECT_FALSE(mix({"-S", "sine440.wav", "-s", "sine660.wav", "-fcomgab", "m.bin", "-Gadd"}, "g.wav").empty());
}

TEST_F(MixerRuns, VerboseChainOrder) {
    const RunResult result =
        run({"-v", "-Afft", "-afft", "-Z", "-S", "sine440.wav", "-s", "sine660.wav", "-Gadd", "v.wav"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string text = result.err + result.out;
    const size_t second = text.find("sine660.wav");
    const size_t mixer = text.find("mixer-add:moduletype");
    // Starts at the mixer's printout, so a match shows that the synthesis is reported after it. If
    // the mixer text is missing the search starts at 0, and the check for it below reports the
    // failure.
    const size_t synthesis = text.find("synthese:", mixer == std::string::npos ? 0 : mixer);
    ASSERT_NE(second, std::string::npos) << text;
    // Has to come before the comparison: npos is the largest size_t, so a missing mixer text would
    // pass as being after the second input.
    ASSERT_NE(mixer, std::string::npos) << text;
    EXPECT_LT(second, mixer);
    EXPECT_NE(synthesis, std::string::npos) << text;
}
