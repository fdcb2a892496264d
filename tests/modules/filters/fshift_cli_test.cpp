// The frequency shift from the command line on generated 44.1 kHz signals: the shifted sine and
// its purity, gliding shifts, the harmonic tone, the control slot, the time span without
// extrapolation, the printout, threads and the statuses of bad input.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "driver/program_runs.h"
#include "resynthesis_measures.h"
#include "sound_files.h"

using namespace krvtest;
namespace rs = krvtest::resynth;

namespace {

// The directory, the input sounds and the unfiltered reference are made once and shared by all
// tests here. Most runs write the same out.wav, so a result has to be read before the next run
// replaces it; shift_run does this.
class ShiftRuns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The order matters: store and dir->write need the directory, and the run at the end needs
        // the sine already on disk.
        dir = new TempDir;
        auto store = [](const char* name, const std::vector<double>& x) {
            write_sound(at(name), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, x.size(),
                        [&x](int64_t i, int) { return x[size_t(i)]; }, int(rs::kRate));
        };
        std::vector<double> sine(size_t(2 * rs::kRate));
        // The sine lasts two seconds, so the glide that ends at 1 s is followed by a stretch where
        // its last value is held.
        for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5 * std::sin(2 * M_PI * 1000.0 * double(i) / rs::kRate);
        store("sine1000.wav", sine);
        store("harm220.wav", rs::harm220());
        dir->write("shift.txt", "0 0\n1 200\n");
        dir->write("span.txt", "0.5 100\n1 100\n");
        dir->write("back.txt", "1 100\n0.5 100\n");
        dir->write("empty.txt", "");
        // The reference passes through the same analysis and resynthesis without a filter.
        // Comparing against it, and not against the input, leaves out the errors that the
        // resynthesis itself makes.
        plain = shift_run("sine1000.wav", {}, "plain.wav");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string at(const std::string& name) { return (dir->path() / name).string(); }
    static RunResult run(std::vector<std::string> arguments) {
        RunOptions options;
        // Running inside the temporary directory lets the arguments use bare file names, and the
        // messages checked below contain those same bare names.
        options.workingDir = dir->path();
        return korvane(arguments, options);
    }
    static std::vector<double> shift_run(const std::string& input, const std::vector<std::string>& filters,
                                         const std::string& out = "out.wav", const std::vector<std::string>& more = {}) {
        // The filter options go after the input and the output name comes last. A failed run is
        // recorded here and returns an empty vector, so callers check the size before they
        // measure.
        std::vector<std::string> arguments{"-Afft", "-Z"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.insert(arguments.end(), {"-S", input});
        arguments.insert(arguments.end(), filters.begin(), filters.end());
        arguments.push_back(out);
        RunResult result = run(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        if (result.status != 0) return {};
        return read_sound(at(out)).samples;
    }
    static double snr(const std::vector<double>& out, const std::vector<double>& reference, size_t from, size_t to) {
        double signal = 0.0, error = 0.0;
        // The range is cut to the shorter signal, so unequal lengths do not read past an end. An
        // empty range has no signal energy and gives minus infinity, which fails any lower limit.
        for (size_t i = from; i < std::min({to, out.size(), reference.size()}); ++i) {
            signal += reference[i] * reference[i];
            error += (out[i] - reference[i]) * (out[i] - reference[i]);
        }
        // The floor on the error keeps the division finite when both signals are identical.
        return 10 * std::log10(signal / std::max(error, 1e-300));
    }

    static inline TempDir* dir = nullptr;
    static inline std::vector<double> plain;
};

}  // namespace

TEST_F(ShiftRuns, ConstantShiftsOfASine) {
    struct Case {
        const char* shift;
        double expected;
    };
    for (const Case& c : {Case{"100", 1100.0}, Case{"-100", 900.0}, Case{"1000", 2000.0}, Case{"-500", 500.0}}) {
        SCOPED_TRACE(c.shift);
        const std::vector<double> out = shift_run("sine1000.wav", {"-Ffshift", c.shift});
        ASSERT_EQ(out.size(), plain.size());
        // The first and last tenth are left out, because the start and stop of the sine spread
        // energy over many frequencies.
        const rs::Spectrum s = rs::spectrum(out, out.size() / 10, out.size() * 9 / 10, 65536);
        EXPECT_NEAR(s.peakFrequency(c.expected, 50.0), c.expected, 1.0);
        EXPECT_LE(s.awayDb({c.expected}, 20.0), -50.0);
        // A sine of amplitude 0.5 splits into two complex halves of amplitude 0.25, each with
        // power 0.25 / 4 = 0.0625, about -12 dB. The shift has to keep this level.
        EXPECT_NEAR(s.bandDb(c.expected, 20.0), 10 * std::log10(0.25 / 4), 0.5);
    }
    // No shift: the unfiltered resynthesis. The windows where the sine starts or stops have large
    // values in the two dropped bins (0 Hz and the Nyquist frequency).
    const std::vector<double> zero = shift_run("sine1000.wav", {"-Ffshift", "0"});
    EXPECT_GE(snr(zero, plain, 1024, size_t(2 * rs::kRate) - 1024), 80.0);
}

TEST_F(ShiftRuns, GlidingShiftFollowsTheBreakPoints) {
    const std::vector<double> out = shift_run("sine1000.wav", {"-Ffshift", "shift.txt"});
    ASSERT_EQ(out.size(), plain.size());
    for (double t = 0.1; t < 1.75; t += 0.05) {
        const size_t centre = size_t(t * rs::kRate);
        const rs::Spectrum s = rs::spectrum(out, centre - 1024, centre + 1024, 32768);
        // The glide reaches 1200 Hz at 1 s and stays there. At 0.5 s the expected value is 1100
        // Hz.
        const double expected = 1000.0 + 200.0 * std::min(t, 1.0);
        // Each window spans 2048 samples, about 46 ms, in which the glide covers about 9 Hz evenly
        // around the centre. Across the bend this symmetry is lost and the peak no longer matches
        // the value at the centre.
        if (t > 0.9 && t < 1.1) continue;  // the bend at 1 s
        EXPECT_NEAR(s.peakFrequency(expected, 60.0), expected, 2.0) << t;
    }
}

TEST_F(ShiftRuns, PartialsOfAHarmonicToneMoveByTheSameHertz) {
    const std::vector<double> out = shift_run("harm220.wav", {"-Ffshift", "100"});
    ASSERT_FALSE(out.empty());
    const rs::Spectrum s = rs::spectrum(out, out.size() / 10, out.size() * 9 / 10, 131072);
    // The partials land on 320, 540, 760 Hz and so on, no longer multiples of one fundamental. A
    // transposition that took 220 to 320 Hz would put the second at 640 Hz.
    for (int k = 1; k <= 6; ++k) EXPECT_NEAR(s.peakFrequency(220.0 * k + 100.0, 50.0), 220.0 * k + 100.0, 1.0) << k;
}

TEST_F(ShiftRuns, ControlSlotAndTimeSpan) {
    // Nothing in this run sets slot 0, so its value stays 0 and the result has to match the run
    // without a filter.
    RunResult slot = run({"-v", "-Afft", "-Z", "-S", "sine1000.wav", "-Ffshift", "@0@", "slot.wav"});
    ASSERT_EQ(slot.status, 0) << slot.err;
    EXPECT_NE(slot.err.find(":shiftparam(real time control)"), std::string::npos) << slot.err;
    EXPECT_GE(snr(read_sound(at("slot.wav")).samples, plain, 1024, size_t(2 * rs::kRate) - 1024), 80.0);

    // Without extrapolation only the frames between 0.5 s and 1 s are shifted.
    const std::vector<double> out = shift_run("sine1000.wav", {"-Ffshift-noex", "span.txt"});
    ASSERT_EQ(out.size(), plain.size());
    // Frames near 0.5 s and 1 s overlap the switch between shifted and unshifted sound, so 1024
    // samples on each side of both times are left out.
    const size_t margin = 1024;
    const size_t half = size_t(0.5 * rs::kRate), one = size_t(rs::kRate);
    EXPECT_GE(snr(out, plain, 0, half - margin), 80.0);
    EXPECT_GE(snr(out, plain, one + margin, out.size()), 80.0);
    // Two sines of equal level at 1000 and 1100 Hz differ by about the sum of their powers, so the
    // ratio is near -3 dB. A high ratio here would mean that the shift was not applied.
    EXPECT_LT(snr(out, plain, half + margin, one - margin), 3.0);
    const rs::Spectrum middle = rs::spectrum(out, half + margin, one - margin, 32768);
    EXPECT_NEAR(middle.peakFrequency(1100.0, 50.0), 1100.0, 1.0);
}

TEST_F(ShiftRuns, PrintoutAndThreads) {
    struct Case {
        const char* param;
        std::vector<std::string> printed;
    };
    const Case cases[] = {
        {"100", {"filtre-fshift:moduletype", ":spectrum(513)", ":shiftparam(100)", ":extrapolate(yes)"}},
        {"shift.txt", {"filtre-fshift:moduletype", ":shiftparam_bpf(0.000000,200.000000)", ":extrapolate(yes)"}},
        {"-Ffshift-noex", {"filtre-fshift:moduletype", ":shiftparam(100)", ":extrapolate(no)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        const bool noex = std::string(c.param) == "-Ffshift-noex";
        // In the last case param holds the option name and not the shift, so the two arguments
        // change places and the shift is 100.
        RunResult result = run({"-v", "-Afft", "-Z", "-S", "sine1000.wav", noex ? c.param : "-Ffshift",
                                noex ? "100" : c.param, "p.wav"});
        ASSERT_EQ(result.status, 0) << result.err;
        size_t cursor = 0;
        for (const std::string& line : c.printed) {
            // Each search starts at the previous match, so the entries have to be printed in the
            // listed order and not merely be present.
            cursor = result.err.find(line, cursor);
            ASSERT_NE(cursor, std::string::npos) << line << "\n" << result.err;
        }
    }
    const std::vector<double> one = shift_run("harm220.wav", {"-Ffshift", "shift.txt"}, "mt1.wav", {"-mt", "1"});
    const std::vector<double> two = shift_run("harm220.wav", {"-Ffshift", "shift.txt"}, "mt2.wav", {"-mt", "2"});
    // Two failed runs would both return empty vectors and compare equal, so the first result must
    // hold samples. The comparison is exact: the thread count may not change even the last bit.
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one, two);
}

TEST_F(ShiftRuns, BadInput) {
    struct Case {
        std::vector<std::string> options;
        int status;
        const char* text;
    };
    // The empty and the missing file share one message and status. Times that go back have a
    // different message and end with 255. The first two file texts stop after the name, so
    // whatever follows it in the message is left open.
    const Case cases[] = {
        {{"-D2", "-Ffshift", "100"}, 214, "filtre:fshiftnophase"},
        {{"-Ffshift", "empty.txt"}, 214, "general:bpffilereaderror(empty.txt"},
        {{"-Ffshift", "missing.txt"}, 214, "general:bpffilereaderror(missing.txt"},
        {{"-Ffshift", "back.txt"}, 255, "<<ParameterHandler>>general:badtimeorder(back.txt)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"-Afft", "-Z", "-S", "sine1000.wav"};
        // The options under test go before the output name, which has to remain the last argument.
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back("bad.wav");
        RunResult result = run(arguments);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
    }
}
