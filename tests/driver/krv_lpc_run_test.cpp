// Whole runs of the LPC analyses on generated sounds: the model coefficients of an all-pole
// process written as 1ARA frames, the formants of a vowel as 1REB frames, silence, threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <string>
#include <vector>

#include "dsp/lsf.h"
#include "lpc_signals.h"
#include "sdif_files.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using krvtest::write_sound;

namespace {

constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

struct Fixtures {
    krvtest::TempDir dir;
    std::vector<double> vowelSignal = lpcsig::vowel(2.0);
    std::vector<double> ar4Signal = lpcsig::all_pole_noise(lpcsig::ar4_filter(), 2 * 44100);
    std::vector<double> ar4Other = lpcsig::all_pole_noise(lpcsig::ar4_filter(), 2 * 44100, 11);
    fs::path vowel = write_sound(dir.path() / "vowel16k.wav", kWavFloat, 1, int64_t(vowelSignal.size()),
                                 [this](int64_t i, int) { return vowelSignal[size_t(i)]; }, 16000);
    fs::path ar4 = write_sound(dir.path() / "ar4.wav", kWavFloat, 1, int64_t(ar4Signal.size()),
                               [this](int64_t i, int) { return ar4Signal[size_t(i)]; });
    fs::path ar4Stereo = write_sound(dir.path() / "ar4st.wav", kWavFloat, 2, int64_t(ar4Signal.size()),
                                     [this](int64_t i, int c) { return (c == 0 ? ar4Signal : ar4Other)[size_t(i)]; });
    fs::path silence = write_sound(dir.path() / "silence.wav", kWavFloat, 1, 44100, [](int64_t, int) { return 0.0; });
    int counter = 0;

    fs::path next(const std::string& extension) { return dir.path() / ("out" + std::to_string(counter++) + extension); }
};

Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

krvtest::RunResult korvane(std::vector<std::string> options, const fs::path& input, const fs::path& output) {
    std::vector<std::string> args{KRV_PROGRAM, "-S" + input.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(output.string());
    return krvtest::run_program(args);
}

double frame_time(const Pelmar::SDIFFrame* frame) { return frame->GetTime(); }

// The angles in (0, pi) of the roots of z^p + a1 z^(p-1) + .. + ap, ascending.
std::vector<double> pole_angles(const std::vector<double>& a) {
    norvix::Vector<double> coefficients(static_cast<int>(a.size()));
    for (size_t i = 0; i < a.size(); ++i) coefficients[static_cast<int>(i)] = a[i];
    norvix::Vector<std::complex<double>> r;
    roots(coefficients, r);
    std::vector<double> angles;
    for (int i = 0; i < r.size(); ++i)
        if (r[i].imag() > 0.0) angles.push_back(std::arg(r[i]));
    std::sort(angles.begin(), angles.end());
    return angles;
}

// One 1ARA frame per analysis frame; on the steady frames the coefficients lie within 5 % of the
// generating filter's and the pole angles, averaged over those frames, within one bin. A single
// frame's angles scatter by the estimation spread of 8192 noise samples under a Hann window (about
// 0.006 rad for the pole at radius 0.9): within 32 bins.
TEST(LpcRuns, CoefficientsOfAnAllPoleProcess) {
    Fixtures& f = fixtures();
    const fs::path out = f.next(".sdif");
    const auto run = korvane({"-Alpc", "4", "-M8192", "-N8192", "-OE"}, f.ar4, out);
    ASSERT_EQ(run.status, 0) << run.err;
    const krvtest::SdifContents sdif = krvtest::read_sdif(out.string());
    ASSERT_TRUE(sdif.opened);
    const auto frames = sdif.with("1ARA");
    ASSERT_GT(frames.size(), 10u);
    const std::vector<double> truth = lpcsig::ar4_filter();
    const std::vector<double> trueAngles = pole_angles(truth);
    const double bin = 2.0 * M_PI / 8192;
    int steady = 0;
    double meanAngles[2] = {};
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(frame_time(frames[i]), frame_time(frames[i - 1])) << i;
        }
        const double t = frame_time(frames[i]);
        if (t < 0.2 || t > 1.8) continue;
        ++steady;
        const Pelmar::SDIFMatrix& gain = frames[i]->GetMatrix(0u);
        const Pelmar::SDIFMatrix& coefficients = frames[i]->GetMatrix(1u);
        EXPECT_GT(gain.Get<double>(0, 0), 0.0) << t;
        const std::vector<double> a = krvtest::sdif_column(coefficients, 0);
        ASSERT_EQ(a.size(), 5u) << t;
        EXPECT_EQ(a[0], 1.0) << t;
        for (int k = 1; k <= 4; ++k) EXPECT_NEAR(a[k], truth[k], 0.05 * std::fabs(truth[k])) << t << " a" << k;
        const std::vector<double> angles = pole_angles(a);
        ASSERT_EQ(angles.size(), 2u) << t;
        for (int k = 0; k < 2; ++k) {
            EXPECT_NEAR(angles[k], trueAngles[k], 32 * bin) << t << " pole " << k;
            meanAngles[k] += angles[k];
        }
    }
    ASSERT_GT(steady, 5);
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(meanAngles[k] / steady, trueAngles[k], bin) << "pole " << k;
}

// Silence: frames with gain 0 and the coefficients 1, 0, ..., 0.
TEST(LpcRuns, SilenceGivesZeroGain) {
    Fixtures& f = fixtures();
    const fs::path out = f.next(".sdif");
    const auto run = korvane({"-Alpc", "6", "-OE"}, f.silence, out);
    ASSERT_EQ(run.status, 0) << run.err;
    const krvtest::SdifContents sdif = krvtest::read_sdif(out.string());
    const auto frames = sdif.with("1ARA");
    ASSERT_FALSE(frames.empty());
    for (const auto* frame : frames) {
        EXPECT_EQ(frame->GetMatrix(0u).Get<double>(0, 0), 0.0);
        const std::vector<double> a = krvtest::sdif_column(frame->GetMatrix(1u), 0);
        ASSERT_EQ(a.size(), 7u);
        EXPECT_EQ(a[0], 1.0);
        for (size_t k = 1; k < a.size(); ++k) EXPECT_EQ(a[k], 0.0) << k;
    }
}

// The 1RES rows: at most five in rising frequency; on the steady frames each of F1 - F3 within
// 5 % or 60 Hz of a row whose bandwidth lies within a factor 2 of the generating one, and on most
// of them the first three rows are F1 - F3 (every local maximum of the envelope is a formant: some
// pulse positions leave a shallow maximum between F1 and F2).
TEST(LpcRuns, FormantsOfAVowel) {
    Fixtures& f = fixtures();
    const fs::path out = f.next(".sdif");
    const auto run = korvane({"-Aformant_lpc", "n5", "18", "-M1024", "-N2048"}, f.vowel, out);
    ASSERT_EQ(run.status, 0) << run.err;
    const krvtest::SdifContents sdif = krvtest::read_sdif(out.string());
    const auto frames = sdif.with("1REB");
    ASSERT_GT(frames.size(), 20u);
    int steady = 0, inOrder = 0;
    for (const auto* frame : frames) {
        const double t = frame_time(frame);
        const Pelmar::SDIFMatrix& rows = frame->GetMatrix(0u);
        ASSERT_LE(rows.RowCount(), 5) << t;
        for (int i = 1; i < rows.RowCount(); ++i) EXPECT_LT(rows.Get<double>(i - 1, 0), rows.Get<double>(i, 0)) << t;
        if (t < 0.2 || t > 1.8) continue;
        ++steady;
        bool first = true;
        for (int i = 0; i < 3; ++i) {
            const double fi = lpcsig::kVowelFormants[i], bi = lpcsig::kVowelBandwidths[i];
            int row = -1;
            for (int j = 0; j < rows.RowCount() && row < 0; ++j)
                if (std::fabs(rows.Get<double>(j, 0) - fi) <= std::max(0.05 * fi, 60.0)) row = j;
            ASSERT_GE(row, 0) << t << " F" << i + 1;
            first = first && row == i;
            const double bandwidth = rows.Get<double>(row, 2) / M_PI;
            EXPECT_GT(bandwidth, bi / 2) << t << " B" << i + 1;
            EXPECT_LT(bandwidth, bi * 2) << t << " B" << i + 1;
        }
        if (first) ++inOrder;
    }
    EXPECT_GT(steady, 20);
    EXPECT_GE(inOrder, steady * 8 / 10);
}

// A resonance above half the Nyquist frequency is found as well: the envelope is searched over
// all its bins (it was searched over the lower half only, and its rows were views too short for
// more than two formants).
TEST(LpcRuns, FormantsOverTheWholeBand) {
    Fixtures& f = fixtures();
    const double rate = 44100.0, high = 0.7 * rate / 2, low = 0.1 * rate / 2;
    const std::vector<double> x = lpcsig::all_pole_noise(lpcsig::all_pole({0.97, 0.97}, {0.1 * M_PI, 0.7 * M_PI}), 44100);
    const fs::path input = write_sound(f.dir.path() / "two_resonances.wav", kWavFloat, 1, int64_t(x.size()),
                                       [&x](int64_t i, int) { return x[size_t(i)]; });
    const fs::path out = f.next(".sdif");
    const auto run = korvane({"-Aformant_lpc", "n5", "4", "-M1024"}, input, out);
    ASSERT_EQ(run.status, 0) << run.err;
    const krvtest::SdifContents sdif = krvtest::read_sdif(out.string());
    const auto frames = sdif.with("1REB");
    ASSERT_GT(frames.size(), 20u);
    int both = 0;
    for (const auto* frame : frames) {
        const Pelmar::SDIFMatrix& rows = frame->GetMatrix(0u);
        bool lowFound = false, highFound = false;
        for (int j = 0; j < rows.RowCount(); ++j) {
            const double fj = rows.Get<double>(j, 0);
            lowFound = lowFound || std::fabs(fj - low) < 0.05 * low;
            highFound = highFound || std::fabs(fj - high) < 0.05 * high;
        }
        if (lowFound && highFound) ++both;
    }
    EXPECT_GE(both, int(frames.size()) * 8 / 10);
}

TEST(LpcRuns, NoFormantsWanted) {
    Fixtures& f = fixtures();
    const fs::path out = f.next(".sdif");
    const auto run = korvane({"-Aformant_lpc", "n0"}, f.vowel, out);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(krvtest::read_sdif(out.string()).with("1REB").empty());
}

// Two threads on a stereo input deliver the same amplitudes and phases as one.
TEST(LpcRuns, ThreadsGiveTheSameFrames) {
    Fixtures& f = fixtures();
    std::string data[2];
    for (int threads = 1; threads <= 2; ++threads) {
        const fs::path out = f.next(".raw");
        const auto run = korvane({"-Alpc", "-mt", std::to_string(threads), "-Ob"}, f.ar4Stereo, out);
        ASSERT_EQ(run.status, 0) << run.err;
        data[threads - 1] = krvtest::read_file(out);
    }
    EXPECT_FALSE(data[0].empty());
    EXPECT_TRUE(data[0] == data[1]);
}

// The second input's envelope for the multiplying mixer.
TEST(LpcRuns, SecondInputEnvelope) {
    Fixtures& f = fixtures();
    const fs::path out = f.next(".wav");
    const auto run = krvtest::run_program({KRV_PROGRAM, "-S" + f.ar4.string(), "-s" + f.ar4.string(), "-Afft", "-alpc",
                                           "-Gmul", "-Z", out.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(out));
}

}  // namespace
