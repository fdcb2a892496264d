// Stretching with locked peak regions and inter-channel phase synchronisation, run through the
// program on short generated sounds: a harmonic tone on 220 Hz (partials 1 to 4), identical in
// both channels, or with every partial of the right channel 30 degrees ahead.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "modules/idata/idata_fixtures.h"
#include "runtime/langmessages.h"
#include "test_support.h"

namespace {

constexpr int kRate = 44100;

// Holds interleaved samples, frames * channels in all. A default-built value has 0 frames, and the
// tests rely on this as the mark of "nothing read yet".
struct Sound {
    int channels = 0;
    int frames = 0;
    std::vector<float> samples;
    // Does no range check. In a stereo sound, frame 3 of channel 1 is sample 3 * 2 + 1 = 7.
    double at(int i, int c) const { return samples[std::size_t(i) * channels + c]; }
};

// Returns an empty Sound when the file cannot be opened, so the failure shows in the caller's
// checks on channels, length or level rather than here.
Sound read_sound(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Sound s;
    if (!f) return s;
    s.channels = info.channels;
    s.frames = static_cast<int>(info.frames);
    s.samples.resize(std::size_t(info.frames) * info.channels);
    // This call counts in frames, not single samples, so the buffer has to hold channels floats
    // for each frame asked for.
    sf_readf_float(f, s.samples.data(), info.frames);
    sf_close(f);
    return s;
}

// Complex amplitude of a frequency over frames [first, last), Hann-weighted.
std::complex<double> tone(const Sound& s, int c, double frequency, int first, int last) {
    std::complex<double> sum = 0.0;
    const int n = last - first;
    for (int i = first; i < last; ++i) {
        // The weight rises from 0 at first to 1 in the middle and falls back. The weights add up
        // to n / 2, which is why callers divide by (last - first) * 0.5.
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (i - first) / n);
        // The phase is counted from frame 0, not from first, and is the same for both channels, so
        // it cancels when one channel's result is divided by the other's. A sine of amplitude A
        // gives a magnitude near A * n / 4, hence the factor 2 in the level formulas.
        sum += w * s.at(i, c) * std::polar(1.0, -2 * M_PI * frequency * i / kRate);
    }
    return sum;
}

// The input sounds are written once for the suite, and the tests put their outputs in the same
// directory. An output name must therefore be unique wherever a test depends on the file being
// absent.
struct PhaseLockRuns : ::testing::Test {
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        dir = new krvtest::TempDir;
        // Builds a generator for one sound. The shift is a phase in radians added to each partial
        // of channel 1, not a time delay, so all four partials lead by the same angle. It is
        // captured by value because the returned function outlives this call.
        auto harmonic = [](double shift) {
            return [shift](int i, int c) {
                double v = 0.0;
                for (int k = 1; k <= 4; ++k)
                    v += 0.2 / k * std::sin(2 * M_PI * 220.0 * k * i / kRate + (c == 1 ? shift : 0.0));
                return v;
            };
        };
        const int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        idata_test::write_sound(dir->path() / "harm220.wav", format, 1, kRate, harmonic(0.0));
        idata_test::write_sound(dir->path() / "dual.wav", format, 2, kRate, harmonic(0.0));
        idata_test::write_sound(dir->path() / "shift30.wav", format, 2, kRate, harmonic(M_PI / 6));
        // Two different tones, 440 Hz on the left and 660 Hz on the right, both at 0.5.
        idata_test::write_sound(dir->path() / "tones.wav", format, 2, kRate, [](int i, int c) {
            return 0.5 * std::sin(2 * M_PI * (c == 0 ? 440.0 : 660.0) * i / kRate);
        });
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // Takes the arguments by value, so putting the program's path in front leaves the caller's
    // list as it was.
    static krvtest::RunResult korvane(std::vector<std::string> args) {
        args.insert(args.begin(), KRV_PROGRAM);
        return krvtest::run_program(args);
    }
    // Until the program builds analysis and synthesis chains, these runs cannot be made.
    static bool processingMissing() {
        // Makes a real run and judges it by its error text, not by its exit status.
        const auto probe = korvane({"-Afft", "-Z", in("harm220.wav"), out("probe.wav")});
        std::string missing = lang_getmessage("krv:notavailable");
        // What follows the %s does not depend on the name filled in, so this tail, cut at the end
        // of its line, can be searched for in the error output.
        missing = missing.substr(missing.find("%s") + 2);
        missing = missing.substr(0, missing.find('\n'));
        return probe.err.find("processing not built yet") != std::string::npos ||
               probe.err.find(missing) != std::string::npos;
    }
    // Runs before each test, at the cost of one more program run. Skipping here keeps the test
    // body from running at all.
    void SetUp() override {
        if (processingMissing()) GTEST_SKIP() << "the program does not build its processing chains yet";
    }
    // The option letter and the path form a single argument, whereas an output is passed as a bare
    // path.
    static std::string in(const char* name) { return "-S" + (dir->path() / name).string(); }
    static std::string out(const char* name) { return (dir->path() / name).string(); }
    static krvtest::TempDir* dir;
};

krvtest::TempDir* PhaseLockRuns::dir = nullptr;

// With no -P option the verbose output must name the phase-locked representation, and with -Pn the
// plain one. The absence of the first label in the last run shows that the two cases really
// differ.
TEST_F(PhaseLockRuns, DefaultRunsLockPeakRegions) {
    const std::string type = lang_getmessage("analyse-fft:linampfreqps");
    for (const char* d : {"-D0.5", "-D2"}) {
        SCOPED_TRACE(d);
        const auto run = korvane({"-Afft", "-Z", "-v", d, in("harm220.wav"), out("locked.wav")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(type), std::string::npos) << run.err;
        const Sound s = read_sound(out("locked.wav"));
        // Skips the two characters "-D": "-D0.5" gives 0.5, so about 22050 frames are expected
        // from the 44100 of the input, give or take 1024.
        const double factor = std::atof(d + 2);
        EXPECT_NEAR(s.frames, factor * kRate, 1024);
        // The partials keep their level: 0.2 / k of a sine, seen through the Hann weighting.
        const int first = s.frames / 5, last = s.frames * 4 / 5;
        for (int k = 1; k <= 4; ++k) {
            const double level = 2 * std::abs(tone(s, 0, 220.0 * k, first, last)) / ((last - first) * 0.5);
            // The tolerance is 1 dB either way: partial 4, written at 0.05, may come back between
            // about 0.045 and 0.056.
            EXPECT_NEAR(20 * std::log10(level / (0.2 / k)), 0.0, 1.0) << k;
        }
    }
    const auto plain = korvane({"-Afft", "-Z", "-v", "-D2", "-Pn", in("harm220.wav"), out("plain.wav")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.err.find(lang_getmessage("analyse-fft:linampfreq")), std::string::npos);
    EXPECT_EQ(plain.err.find(type), std::string::npos);
}

TEST_F(PhaseLockRuns, IdenticalChannelsStayIdentical) {
    for (bool icps : {false, true}) {
        SCOPED_TRACE(icps);
        std::vector<std::string> args{"-Afft", "-Z", "-D2", in("dual.wav"), out("dual_out.wav")};
        // Option and value go in together at the front, ahead of the input and output paths, which
        // stay last.
        if (icps) args.insert(args.begin(), {"-icps", "1000"});
        const auto run = korvane(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const Sound s = read_sound(out("dual_out.wav"));
        ASSERT_EQ(s.channels, 2);
        // Stretched by 2, the sound has about 88200 frames. This bound keeps the comparison below
        // from passing on an empty or unstretched result.
        ASSERT_GT(s.frames, kRate);
        double largest = 0.0;
        for (int i = 0; i < s.frames; ++i) largest = std::max(largest, std::fabs(s.at(i, 0) - s.at(i, 1)));
        EXPECT_LE(largest, 1e-6);
    }
}

TEST_F(PhaseLockRuns, InterChannelPhaseIsKept) {
    Sound single;
    for (const char* threads : {"1", "2"}) {
        SCOPED_TRACE(threads);
        const auto run =
            korvane({"-mt", threads, "-v", "-Afft", "-Z", "-D2", "-icps", "1000", in("shift30.wav"), out("s30.wav")});
        ASSERT_EQ(run.status, 0) << run.err;
        // The printed label is cut before the colon column.
        const std::string state = std::string(lang_getmessage("analyse-fft:icps_state")).substr(0, 24);
        EXPECT_NE(run.err.find(state), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(" 0, 1"), std::string::npos) << run.err;
        const Sound s = read_sound(out("s30.wav"));
        ASSERT_EQ(s.channels, 2);
        // Measures the middle three fifths, for 88200 frames from 17640 up to 70560, leaving out
        // the start and the end of the sound.
        const int first = s.frames / 5, last = s.frames * 4 / 5;
        for (int k = 1; k <= 4; ++k) {
            const double f = 220.0 * k;
            // Dividing the complex amplitudes subtracts their phases: 50 degrees on the right and
            // 20 on the left give 30. Both must be taken over the same frames.
            const double degrees = std::arg(tone(s, 1, f, first, last) / tone(s, 0, f, first, last)) * 180 / M_PI;
            EXPECT_NEAR(degrees, 30.0, 2.0) << f;
        }
        // The first pass, with one thread, is kept as the reference; the second must then match it
        // sample for sample, without tolerance.
        if (single.frames == 0) {
            single = s;
        } else {
            ASSERT_EQ(s.samples.size(), single.samples.size());
            for (std::size_t i = 0; i < s.samples.size(); ++i) ASSERT_EQ(s.samples[i], single.samples[i]) << i;
        }
    }
}

// Without a stretch the spectra stay complex and keep the input's phases: the run is the plain one.
TEST_F(PhaseLockRuns, InterChannelSyncWithoutStretchIsThePlainRun) {
    const auto plain = korvane({"-Afft", "-Z", in("shift30.wav"), out("plain30.wav")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Sound reference = read_sound(out("plain30.wav"));
    for (const char* value : {"", "500", "1000,1,2"}) {
        SCOPED_TRACE(value);
        std::vector<std::string> args{"-Afft", "-Z", "-icps", in("shift30.wav"), out("icps30.wav")};
        // Index 3 is the place right after "-icps". For the empty value nothing is inserted, so
        // the option is followed directly by the input argument.
        if (*value) args.insert(args.begin() + 3, value);
        const auto run = korvane(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("bug"), std::string::npos) << run.err;
        const Sound s = read_sound(out("icps30.wav"));
        ASSERT_EQ(s.samples.size(), reference.samples.size());
        for (std::size_t i = 0; i < s.samples.size(); ++i) ASSERT_EQ(s.samples[i], reference.samples[i]) << i;
    }
}

// Peaks of different tones are never locked together, however far their regions reach: each
// channel keeps its pitch and level below the limit.
TEST_F(PhaseLockRuns, DifferentTonesKeepTheirPitchAndLevel) {
    // Both limits lie above the two tones, so 440 and 660 Hz are within the range to be
    // synchronised in either run.
    for (const char* limit : {"1000", "5000"}) {
        SCOPED_TRACE(limit);
        const auto run = korvane({"-Afft", "-Z", "-D2", "-icps", limit, in("tones.wav"), out("tones_out.wav")});
        ASSERT_EQ(run.status, 0) << run.err;
        const Sound s = read_sound(out("tones_out.wav"));
        ASSERT_EQ(s.channels, 2);
        const int first = s.frames / 5, last = s.frames * 4 / 5;
        const double weight = (last - first) * 0.5;
        for (int c = 0; c < 2; ++c) {
            const double f = c == 0 ? 440.0 : 660.0, other = c == 0 ? 660.0 : 440.0;
            const double level = 2 * std::abs(tone(s, c, f, first, last)) / weight;
            EXPECT_NEAR(20 * std::log10(level / 0.5), 0.0, 0.5) << c;
            // Nothing of the other channel's tone, nor between the two.
            EXPECT_LT(2 * std::abs(tone(s, c, other, first, last)) / weight, 0.005) << c;
            // 550 Hz is halfway between the tones. The bound 0.005 is a hundredth of the tones'
            // amplitude of 0.5, that is 40 dB below them.
            EXPECT_LT(2 * std::abs(tone(s, c, 550.0, first, last)) / weight, 0.005) << c;
        }
    }
}

// The locking across channels builds on the locking within each channel, and needs two channels:
// both are refused with the command line, before any output is made.
TEST_F(PhaseLockRuns, InterChannelLockingWithoutItsBasisIsRefused) {
    // Each case pairs the options with the key of the message expected for them, looked up in the
    // catalogue so that the test does not repeat its wording.
    const struct {
        std::vector<std::string> options;
        const char* key;
    } cases[] = {
        {{"-Pn", "-D2", "-icps", "1000"}, "leccmd:icpswithoutphasesync"},
        {{"-Pn", "-icps"}, "leccmd:icpswithoutphasesync"},
        {{"-D2", "-icps", "3000,1"}, "leccmd:icpsonechannel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<std::string> args{"-Afft", "-Z"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {in("dual.wav"), out("refused.wav")});
        const auto run = korvane(args);
        EXPECT_EQ(run.status, 255);
        EXPECT_NE(run.err.find(lang_getmessage(c.key)), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("bug"), std::string::npos) << run.err;
        // Holds only while no other test writes this name, since the directory is shared by the
        // suite.
        EXPECT_FALSE(std::filesystem::exists(out("refused.wav")));
    }
}

}  // namespace
