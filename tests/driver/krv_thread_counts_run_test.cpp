// Stretching and transposing a stereo sound gives the same samples whatever the number of
// threads, and the scalar loops (-nvec 3) stay close to the four-lane ones. Samples are compared,
// not bytes: the file header holds the date and the command line.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "program_runs.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using krvtest::read_sound;
using krvtest::SoundData;
using krvtest::write_sound;

namespace {

constexpr double kRate = 44100.0;
constexpr int64_t kFrames = 88200;  // 2 s

// Left: a harmonic tone gliding up a fifth; right: an inharmonic chord with a struck onset at 1 s
// and a little noise, so that both channels have peaks, moving frequencies and a transient.
double fixture_sample(int64_t i, int c) {
    const double t = double(i) / kRate;
    double value = 0.0;
    if (c == 0) {
        const double phase = 2 * M_PI * 196.0 * (t + 0.25 * t * t);  // 196 Hz rising to 294 Hz at 2 s
        for (int k = 1; k <= 8; ++k) value += 0.1 / k * std::sin(k * phase);
    } else {
        for (double f : {261.6, 311.1, 659.3, 1480.0}) value += 0.08 * std::sin(2 * M_PI * f * t);
        if (t >= 1.0) value += 0.3 * std::exp(-(t - 1.0) * 20.0) * std::sin(2 * M_PI * 2093.0 * t);
        uint32_t state = static_cast<uint32_t>(i) * 2654435761u + 12345u;  // fixed, hashed noise
        state ^= state >> 15;
        state *= 2246822519u;
        state ^= state >> 13;
        value += 0.01 * (double(state % 20001u) / 10000.0 - 1.0);
    }
    return value;
}

class ThreadCountRuns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new krvtest::TempDir;
        write_sound(dir_->path() / "mix.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kFrames, fixture_sample);
        // The second input of a cross-synthesis (mono, so that both channels share its chain), and
        // six channels of 0.5 s, each a channel of the mix delayed by its own number of samples.
        write_sound(dir_->path() / "second.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kFrames,
                    [](int64_t i, int) { return fixture_sample(kFrames - 1 - i, 1); });
        write_sound(dir_->path() / "six.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 6, kFrames / 4,
                    [](int64_t i, int c) { return fixture_sample(i + 997 * c, c % 2); });
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // ringFrames: the frames a thread junction holds (KRV_JUNCTION_FRAMES), 0 for the default.
    static SoundData run(const std::vector<std::string>& options, const std::string& name,
                         const std::string& input = "mix.wav", int ringFrames = 0) {
        std::vector<std::string> args = options;
        const fs::path out = dir_->path() / name;
        args.insert(args.end(), {"-S", (dir_->path() / input).string(), out.string()});
        krvtest::RunOptions runOptions;
        if (ringFrames > 0) runOptions.env.push_back({"KRV_JUNCTION_FRAMES", std::to_string(ringFrames)});
        const krvtest::RunResult result = krvtest::korvane(args, runOptions);
        EXPECT_EQ(result.status, 0) << result.err;
        return read_sound(out);
    }

    static krvtest::TempDir* dir_;
};

krvtest::TempDir* ThreadCountRuns::dir_ = nullptr;

// Error energy relative to the reference's energy, in dB (more negative is closer).
double difference_db(const SoundData& reference, const SoundData& other) {
    double signal = 0.0, error = 0.0;
    for (size_t i = 0; i < reference.samples.size(); ++i) {
        signal += reference.samples[i] * reference.samples[i];
        const double d = reference.samples[i] - other.samples[i];
        error += d * d;
    }
    if (error == 0.0) return -INFINITY;
    return 10.0 * std::log10(error / signal);
}

TEST_F(ThreadCountRuns, StretchAndTranspositionDoNotDependOnThreadsAndStayCloseInScalarForm) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int64_t minFrames;  // the length the transformation should give, less the edges
        double scalarDb;    // largest difference of the scalar form, relative to the output
    };
    // The four-lane analysis and phase propagation round as the scalar forms do (rare last-bit
    // differences of the arctangent aside), so the phases a stretch sums over the frames stay
    // together; what is left comes from the single-precision sine and cosine of the synthesis,
    // which do not add up from frame to frame (about -125 dB on this fixture).
    const std::vector<Case> cases{
        {"stretch", {"-Afft", "-Z", "-D2"}, 2 * kFrames - 4096, -110.0},
        {"trans", {"-Afft", "-Z", "-trans", "300"}, kFrames - 4096, -110.0},
        {"octave", {"-Afft", "-Z", "-trans", "1200"}, kFrames - 4096, -110.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> one = c.options;
        one.insert(one.begin(), {"-mt", "1"});
        const SoundData reference = run(one, std::string(c.name) + "_mt1.wav");
        ASSERT_EQ(reference.channels, 2);
        ASSERT_GE(reference.frames, c.minFrames);
        double energy[2] = {0.0, 0.0};
        for (int64_t i = 0; i < reference.frames; ++i)
            for (int ch = 0; ch < 2; ++ch) energy[ch] += reference.at(i, ch) * reference.at(i, ch);
        ASSERT_GT(energy[0], 1.0);  // both channels carry sound
        ASSERT_GT(energy[1], 1.0);

        for (const char* threads : {"2", "3"}) {
            SCOPED_TRACE(threads);
            std::vector<std::string> options = c.options;
            options.insert(options.begin(), {"-mt", threads});
            const SoundData threaded = run(options, std::string(c.name) + "_mt" + threads + ".wav");
            ASSERT_EQ(threaded.channels, reference.channels);
            ASSERT_EQ(threaded.frames, reference.frames);
            for (size_t i = 0; i < reference.samples.size(); ++i)
                ASSERT_EQ(threaded.samples[i], reference.samples[i]) << "sample " << i;
        }

        std::vector<std::string> scalarOptions = c.options;
        scalarOptions.insert(scalarOptions.begin(), {"-mt", "1", "-nvec", "3"});
        const SoundData scalar = run(scalarOptions, std::string(c.name) + "_scalar.wav");
        ASSERT_EQ(scalar.channels, reference.channels);
        ASSERT_EQ(scalar.frames, reference.frames);
        EXPECT_LE(difference_db(reference, scalar), c.scalarDb);
    }
}

// The junctions between thread parts hold a ring of frames; neither the number of parts nor the
// ring's size may change a sample. -mt 3 and 4 add junctions after the input (-shape), before the
// resampler (-trans) and before the second input's chain (-s at -mt 4).
TEST_F(ThreadCountRuns, OutputsDoNotDependOnThreadsOrTheJunctionRing) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* input;
    };
    const std::vector<Case> cases{
        {"stretch", {"-Afft", "-Z", "-D2"}, "mix.wav"},
        {"trans", {"-Afft", "-Z", "-trans", "300"}, "mix.wav"},
        {"transients", {"-Afft", "-Z", "-P1", "-D2"}, "mix.wav"},
        {"shape", {"-Afft", "-Z", "-shape", "4", "-D1.5"}, "mix.wav"},
        {"cross", {"-Afft", "-afft", "-Z", "-Gcross", "-s", (dir_->path() / "second.wav").string()}, "mix.wav"},
        {"six", {"-Afft", "-Z", "-D2"}, "six.wav"},
    };
    struct Threads {
        const char* count;
        int ringFrames;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> one = c.options;
        one.insert(one.begin(), {"-mt", "1"});
        const SoundData reference = run(one, std::string(c.name) + "_ref.wav", c.input);
        ASSERT_GT(reference.frames, 0);
        for (const Threads& t : {Threads{"2", 0}, Threads{"3", 0}, Threads{"4", 0}, Threads{"2", 1}, Threads{"4", 1}}) {
            SCOPED_TRACE(std::string("-mt ") + t.count + (t.ringFrames ? ", one frame per hand-over" : ""));
            std::vector<std::string> options = c.options;
            options.insert(options.begin(), {"-mt", t.count});
            const SoundData threaded =
                run(options, std::string(c.name) + "_mt" + t.count + "_k" + std::to_string(t.ringFrames) + ".wav",
                    c.input, t.ringFrames);
            ASSERT_EQ(threaded.channels, reference.channels);
            ASSERT_EQ(threaded.frames, reference.frames);
            for (size_t i = 0; i < reference.samples.size(); ++i)
                ASSERT_EQ(threaded.samples[i], reference.samples[i]) << "sample " << i;
        }
    }
}

}  // namespace
