// Transient preservation through the program with settled marks: the options that thin out and
// drop marks run to the end, and several channels restart together (a sine beside a click
// train keeps its level and frequency; identical channels stay identical; threads change no
// sample). 44.1 kHz float WAV.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "modules/idata/idata_fixtures.h"
#include "runtime/langmessages.h"
#include "test_support.h"

namespace {

constexpr int kRate = 44100;
constexpr double kPi = std::numbers::pi;

std::vector<double> click_times() {
    std::vector<double> t;
    for (double t0 = 0.25; t0 < 3.9; t0 += 0.5) t.push_back(t0);
    return t;
}

double clicks(int i) {
    double v = 0.0;
    for (double t0 : click_times()) {
        const long first = std::lround(t0 * kRate);
        if (i < first || i >= first + long(0.18 * kRate)) continue;
        const double t = (i - first) / double(kRate);
        for (double f : {800.0, 2100.0, 4700.0}) v += 0.2 * std::exp(-t / 0.015) * std::cos(2 * kPi * f * t);
    }
    return v;
}

double sine(int i) {
    const double t = i / double(kRate);
    return 0.3 * std::min({1.0, t / 0.02, (4.0 - t) / 0.02}) * std::sin(2 * kPi * 440.0 * t);
}

// One channel of a sound file (empty when it has fewer).
std::vector<float> read_channel(const std::filesystem::path& path, int channel) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> all(std::size_t(info.frames) * info.channels);
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    std::vector<float> s;
    if (channel >= info.channels) return s;
    for (std::size_t i = channel; i < all.size(); i += info.channels) s.push_back(all[i]);
    return s;
}

double energy(const std::vector<float>& x, long first, long end) {
    double e = 0.0;
    for (long i = std::max(first, 0L); i < std::min<long>(end, long(x.size())); ++i) e += double(x[i]) * x[i];
    return e;
}

// The 50 ms before the attacks (up to 1 ms before) over the 50 ms after them, in dB.
double pre_echo_db(const std::vector<float>& x) {
    double before = 0.0, after = 0.0;
    const long span = long(0.05 * kRate);
    for (double t0 : click_times()) {
        const long a = std::lround(2.0 * t0 * kRate);
        before += energy(x, a - span, a - long(0.001 * kRate));
        after += energy(x, a, a + span);
    }
    return 10.0 * std::log10(before / after);
}

// Level in dB of a frequency over the middle of the sound, Hann-weighted.
double level_db(const std::vector<float>& x, double frequency) {
    const long first = long(x.size() / 4), last = long(3 * x.size() / 4);
    std::complex<double> sum = 0.0;
    double weights = 0.0;
    for (long i = first; i < last; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * kPi * (i - first) / (last - first));
        sum += w * double(x[i]) * std::polar(1.0, -2 * kPi * frequency * i / kRate);
        weights += w;
    }
    return 20.0 * std::log10(2.0 * std::abs(sum) / weights);
}

struct SettledMarks : ::testing::Test {
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        dir = new krvtest::TempDir;
        const int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        idata_test::write_sound(path("clicks.wav"), format, 1, 4 * kRate, [](int i, int) { return clicks(i); });
        idata_test::write_sound(path("sine.wav"), format, 1, 4 * kRate, [](int i, int) { return sine(i); });
        idata_test::write_sound(path("clicks2.wav"), format, 2, 4 * kRate,
                                [](int i, int c) { return c == 0 ? sine(i) : clicks(i); });
        idata_test::write_sound(path("clickstwin.wav"), format, 2, 4 * kRate, [](int i, int) { return clicks(i); });
        // The same attacks in both channels, the second 4 ms later and quieter.
        idata_test::write_sound(path("clicksnear.wav"), format, 2, 4 * kRate, [](int i, int c) {
            return c == 0 ? clicks(i) : 0.8 * clicks(i - int(0.004 * kRate));
        });
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static krvtest::RunResult stretch(const std::string& input, const std::string& output,
                                      std::vector<std::string> options) {
        std::vector<std::string> args = {KRV_PROGRAM, "-Afft", "-Z", "-D2"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("-S" + path(input).string());
        args.push_back(path(output).string());
        return krvtest::run_program(args);
    }
    static std::filesystem::path path(const std::string& name) { return dir->path() / name; }
    static krvtest::TempDir* dir;
};

krvtest::TempDir* SettledMarks::dir = nullptr;

TEST_F(SettledMarks, SettlingOptionsRunToTheEnd) {
    const std::vector<std::vector<std::string>> cases = {
        {"-td_minoff", "0.05", "-td_maxkeep", "0.02"},
        {"-td_minoff", "0.05"},
        {"-td_mina", "0.01"},
        {"-td_minren", "0.1"},
        {"-td_mina", "0.5", "-td_maxkeep", "0"},
        {"-td_evstre", "9"},
    };
    for (const auto& options : cases) {
        SCOPED_TRACE(options[0] + " " + options[1]);
        std::vector<std::string> args = {"-P1"};
        args.insert(args.end(), options.begin(), options.end());
        const auto run = stretch("clicks.wav", "o.wav", args);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<float> out = read_channel(path("o.wav"), 0);
        EXPECT_NEAR(double(out.size()), 8.0 * kRate, 1024.0);
        if (options[0] == "-td_minoff") {
            EXPECT_LE(pre_echo_db(out), -20.0);
        }
    }
}

TEST_F(SettledMarks, StereoChannelsRestartTogether) {
    const auto p1 = stretch("clicks2.wav", "s1.wav", {"-P1"});
    ASSERT_EQ(p1.status, 0) << p1.err;
    const auto p0 = stretch("clicks2.wav", "s0.wav", {});
    ASSERT_EQ(p0.status, 0) << p0.err;
    const auto mono = stretch("sine.wav", "m1.wav", {"-P1"});
    ASSERT_EQ(mono.status, 0) << mono.err;

    const std::vector<float> left = read_channel(path("s1.wav"), 0), right = read_channel(path("s1.wav"), 1);
    const std::vector<float> plainRight = read_channel(path("s0.wav"), 1), alone = read_channel(path("m1.wav"), 0);
    ASSERT_GT(right.size(), std::size_t(7.9 * kRate));
    ASSERT_GT(plainRight.size(), std::size_t(7.9 * kRate));
    ASSERT_GT(alone.size(), std::size_t(7.9 * kRate));

    const double kept = pre_echo_db(right), smeared = pre_echo_db(plainRight);
    EXPECT_LE(kept, smeared - 10.0) << kept << " / " << smeared;

    // The sine beside the clicks: level within 0.1 dB of the sine alone, and at its frequency.
    const double level = level_db(left, 440.0);
    EXPECT_NEAR(level, level_db(alone, 440.0), 0.1);
    EXPECT_GT(level, level_db(left, 440.5));
    EXPECT_GT(level, level_db(left, 439.5));
}

// The channels restart on the same frames, each over its own transient bins only: the sine beside
// the clicks comes out as the sine alone, with or without -td_nosync, while attacks that come
// close together in two channels are kept in step only without it.
TEST_F(SettledMarks, EachChannelRestartsItsOwnTransientBins) {
    ASSERT_EQ(stretch("clicks2.wav", "y1.wav", {"-P1"}).status, 0);
    ASSERT_EQ(stretch("clicks2.wav", "y0.wav", {"-P1", "-td_nosync"}).status, 0);
    ASSERT_EQ(stretch("sine.wav", "ym.wav", {"-P1"}).status, 0);
    const std::vector<float> synced = read_channel(path("y1.wav"), 0), apart = read_channel(path("y0.wav"), 0);
    const std::vector<float> alone = read_channel(path("ym.wav"), 0);
    ASSERT_GT(alone.size(), std::size_t(7.9 * kRate));
    EXPECT_TRUE(synced == alone);
    EXPECT_TRUE(apart == alone);

    ASSERT_EQ(stretch("clicksnear.wav", "z1.wav", {"-P1"}).status, 0);
    ASSERT_EQ(stretch("clicksnear.wav", "z0.wav", {"-P1", "-td_nosync"}).status, 0);
    for (int c = 0; c < 2; ++c) {
        const std::vector<float> a = read_channel(path("z1.wav"), c), b = read_channel(path("z0.wav"), c);
        ASSERT_EQ(a.size(), b.size());
        double largest = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::fabs(double(a[i]) - b[i]));
        EXPECT_GT(largest, 0.01) << "channel " << c;
    }
    // The help says so.
    EXPECT_NE(std::string(lang_getmessage("leccmd:usage-td")).find("restarts only the phases of its own transient"),
              std::string::npos);
}

TEST_F(SettledMarks, IdenticalChannelsStayIdentical) {
    const auto run = stretch("clickstwin.wav", "t1.wav", {"-P1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<float> left = read_channel(path("t1.wav"), 0), right = read_channel(path("t1.wav"), 1);
    ASSERT_GT(left.size(), std::size_t(7.9 * kRate));
    ASSERT_EQ(left.size(), right.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < left.size(); ++i) differing += left[i] != right[i];
    EXPECT_EQ(differing, 0u);
}

TEST_F(SettledMarks, StereoModes) {
    const auto alone = stretch("clicks2.wav", "n1.wav", {"-P1", "-td_nosync"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_NEAR(double(read_channel(path("n1.wav"), 1).size()), 8.0 * kRate, 1024.0);

    const auto one = stretch("clicks2.wav", "mt1.wav", {"-mt", "1", "-P1"});
    ASSERT_EQ(one.status, 0) << one.err;
    const auto two = stretch("clicks2.wav", "mt2.wav", {"-mt", "2", "-P1"});
    ASSERT_EQ(two.status, 0) << two.err;
    // The file header names the command line; the samples must match exactly.
    for (int c = 0; c < 2; ++c) {
        const std::vector<float> a = read_channel(path("mt1.wav"), c), b = read_channel(path("mt2.wav"), c);
        ASSERT_GT(a.size(), std::size_t(7.9 * kRate));
        EXPECT_TRUE(a == b) << "channel " << c;
    }
}

}  // namespace
