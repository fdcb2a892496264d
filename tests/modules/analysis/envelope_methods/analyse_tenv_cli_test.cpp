// The true-envelope analysis through the program: the envelope of a harmonic tone built from a
// known envelope, its inverse, the cepstral and line-spectral-frequency outputs, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sndfile.h>

#include "modules/analysis/fft_method_fixture.h"
#include "modules/idata/idata_fixtures.h"
#include "program_suite.h"
#include "sdif_files.h"
#include "test_support.h"

namespace {

using fft_test::formatted;

constexpr double kRate = 44100;
constexpr double kF0 = 150;

// The known envelope (linear amplitude): peaks at 600, 1500 and 2800 Hz over a floor.
double envelope(double f) {
    return 0.05 + 0.3 * std::exp(-std::pow(f / 1000, 2)) + 1.0 * std::exp(-std::pow((f - 600) / 400, 2)) +
           0.6 * std::exp(-std::pow((f - 1500) / 500, 2)) + 0.4 * std::exp(-std::pow((f - 2800) / 600, 2));
}

std::vector<float> read_floats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

struct TEnvCli : krvtest::ProgramSuite<TEnvCli> {
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        dir = new krvtest::TempDir;
        double sum = 0;
        for (int k = 1; k * kF0 < 15000; ++k) sum += envelope(k * kF0);
        const double scale = 0.9 / sum;
        write("harmenv.wav", int(2 * kRate), [scale](double t) {
            double v = 0;
            for (int k = 1; k * kF0 < 15000; ++k) v += scale * envelope(k * kF0) * std::sin(2 * M_PI * k * kF0 * t);
            return v;
        });
        write("silence.wav", int(kRate), [](double) { return 0.0; });
    }
    static void write(const char* name, int length, const std::function<double(double)>& f) {
        idata_test::write_sound(dir->path() / name, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, length,
                                [&](int i, int) { return f(i / kRate); });
    }
};


// Order 60, N 4096 (2049 bins): at every partial from 300 Hz to 14 kHz of the steady frames the
// envelope lies within 1.5 dB of the known one (scaled as the plain spectrum of the same frame
// shows it), and between partials it dips less than 3 dB below the line joining them (dB). The
// first partial and the last ones, next to the band's edges, are left out: there the order-60
// envelope is pulled by the empty bands beside them.
TEST_F(TEnvCli, EnvelopeOfAHarmonicTone) {
    ASSERT_EQ(korvane("harmenv.wav", {"-Atenv", "60", "-M4096", "-N4096", "-Ob:amp"}, "env.bin").status, 0);
    ASSERT_EQ(korvane("harmenv.wav", {"-Afft", "-M4096", "-N4096", "-Ob:amp"}, "fft.bin").status, 0);
    const int bins = 2049;
    const auto env = read_floats(path("env.bin")), fft = read_floats(path("fft.bin"));
    ASSERT_EQ(env.size(), fft.size());
    ASSERT_EQ(env.size() % bins, 0u);
    const int frames = int(env.size() / bins);
    ASSERT_GT(frames, 100);
    auto bin = [](double f) { return int(std::lround(f * 4096 / kRate)); };
    double worst = 0, deepest = 0;
    for (int j = frames / 4; j < 3 * frames / 4; ++j) {
        const float* a = &env[size_t(j) * bins];
        const float* s = &fft[size_t(j) * bins];
        std::vector<double> ratios;
        for (int k = 1; k * kF0 < 15000; ++k) {
            const int b = bin(k * kF0);
            ratios.push_back(std::max({s[b - 1], s[b], s[b + 1]}) / envelope(k * kF0));
        }
        std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
        const double scale = ratios[ratios.size() / 2];
        for (int k = 2; k * kF0 <= 14000; ++k) {
            const int b = bin(k * kF0);
            worst = std::max(worst, std::fabs(20 * std::log10(a[b] / (scale * envelope(k * kF0)))));
            const int c = bin((k + 1) * kF0);
            for (int i = b + 1; i < c; ++i) {
                const double t = double(i - b) / (c - b);
                const double line = (1 - t) * 20 * std::log10(a[b]) + t * 20 * std::log10(a[c]);
                deepest = std::max(deepest, line - 20 * std::log10(a[i]));
            }
        }
    }
    EXPECT_LT(worst, 1.5);
    EXPECT_LT(deepest, 3.0);
}

// The inverse: the reciprocal of every amplitude (1e-5 relative).
TEST_F(TEnvCli, InverseIsTheReciprocal) {
    ASSERT_EQ(korvane("harmenv.wav", {"-Atenv", "40", "-Ob:amp"}, "e.bin").status, 0);
    ASSERT_EQ(korvane("harmenv.wav", {"-Atenv_inv", "40", "-Ob:amp"}, "i.bin").status, 0);
    const auto a = read_floats(path("e.bin")), b = read_floats(path("i.bin"));
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    double worst = 0;
    for (size_t k = 0; k < a.size(); ++k) worst = std::max(worst, std::fabs(double(a[k]) * b[k] - 1));
    EXPECT_LT(worst, 1e-5);
}

// Cepstral coefficients: one 1CEC frame per analysis frame; a silent frame of a fixed order 30
// carries 30 zeros.
TEST_F(TEnvCli, CepstralCoefficients) {
    ASSERT_EQ(korvane("harmenv.wav", {"-Atenv", "30", "-Oa:amp"}, "c.txt").status, 0);
    ASSERT_EQ(korvane("harmenv.wav", {"-Atenv", "30", "-OE"}, "c.sdif").status, 0);
    const auto file = krvtest::read_sdif(path("c.sdif"));
    ASSERT_TRUE(file.opened);
    const auto frames = file.with("1CEC");
    ASSERT_GT(frames.size(), 300u);
    for (const auto* f : frames) ASSERT_GT(f->GetMatrix(1u).RowCount(), 30);

    ASSERT_EQ(korvane("silence.wav", {"-Atenv", "30", "-OE"}, "cs.sdif").status, 0);
    const auto silent = krvtest::read_sdif(path("cs.sdif"));
    ASSERT_FALSE(silent.with("1CEC").empty());
    for (const auto* f : silent.with("1CEC")) {
        const auto c = krvtest::sdif_column(f->GetMatrix(1u), 0);
        ASSERT_EQ(c, std::vector<double>(30, 0.0));
    }
}

// Line spectral frequencies: 44 ascending values in (0, pi) with the gain; Newton's method and the
// companion matrix agree within 1e-6; a silent frame gives k pi / 45 and gain 0.
TEST_F(TEnvCli, LineSpectralFrequencies) {
    ASSERT_EQ(korvane("harmenv.wav", {"-Atenv", "-OL44n"}, "n.sdif").status, 0);
    ASSERT_EQ(korvane("harmenv.wav", {"-Atenv", "-OL44"}, "c.sdif").status, 0);
    const auto newton = krvtest::read_sdif(path("n.sdif")), cm = krvtest::read_sdif(path("c.sdif"));
    const auto a = newton.with("XLSF"), b = cm.with("XLSF");
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 300u);
    for (size_t j = 0; j < a.size(); ++j) {
        const auto x = krvtest::sdif_column(a[j]->GetMatrix(1u), 0), y = krvtest::sdif_column(b[j]->GetMatrix(1u), 0);
        ASSERT_EQ(x.size(), 44u);
        ASSERT_EQ(y.size(), 44u);
        for (int k = 0; k < 44; ++k) {
            ASSERT_GT(x[k], k == 0 ? 0.0 : x[k - 1]) << j;
            ASSERT_LT(x[k], M_PI);
            ASSERT_NEAR(x[k], y[k], 1e-6) << j << " " << k;
        }
        ASSERT_GT(a[j]->GetMatrix(0u).Get<double>(0, 0), 0.0);
    }

    ASSERT_EQ(korvane("silence.wav", {"-Atenv", "-OL44n"}, "s.sdif").status, 0);
    const auto silent = krvtest::read_sdif(path("s.sdif"));
    ASSERT_FALSE(silent.with("XLSF").empty());
    for (const auto* f : silent.with("XLSF")) {
        const auto x = krvtest::sdif_column(f->GetMatrix(1u), 0);
        ASSERT_EQ(x.size(), 44u);
        for (int k = 0; k < 44; ++k) ASSERT_NEAR(x[k], (k + 1) * M_PI / 45, 1e-6);
        ASSERT_EQ(f->GetMatrix(0u).Get<double>(0, 0), 0.0);
    }
}

// The model order is checked against the window once, before anything is written; runs whose
// last frame is shorter than the order complete.
TEST_F(TEnvCli, ModelOrderAgainstTheWindow) {
    const auto refused = korvane("harmenv.wav", {"-Atenv", "-OL44", "-M40"}, "short.sdif");
    EXPECT_EQ(refused.status, 255);
    EXPECT_NE((refused.out + refused.err)
                  .find("LSF computation: AR order cannot be bigger than the window length (try to reduce the LSF "
                        "order)"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path("short.sdif")));

    // Newton's method needs an even order: refused by the parser.
    const auto odd = korvane("harmenv.wav", {"-Atenv", "-OL43n"}, "odd.sdif");
    EXPECT_EQ(odd.status, 255);
    EXPECT_FALSE(std::filesystem::exists(path("odd.sdif")));

    for (int tail : {30, 200, 700}) {
        SCOPED_TRACE(tail);
        write("tail.wav", int(kRate / 2) + tail, [](double t) { return 0.3 * std::sin(2 * M_PI * 440 * t); });
        const auto run = korvane("tail.wav", {"-Atenv", "-OL44", "-M1024"}, "tail.sdif");
        EXPECT_EQ(run.status, 0) << run.err;
    }
}

TEST_F(TEnvCli, OrderAboveHalfTheFftSize) {
    const auto run = korvane("harmenv.wav", {"-Atenv", "300", "-M512", "-N512", "-Oa:amp"}, "o.txt");
    EXPECT_EQ(run.status, 214);
    EXPECT_NE((run.out + run.err).find(formatted("analyse-tenv:ordertolarge", 300, 256)), std::string::npos)
        << run.out << run.err;
}

TEST_F(TEnvCli, Printout) {
    const auto run = korvane("harmenv.wav", {"-v", "-Atenv", "-Oa:amp"}, "p.txt");
    ASSERT_EQ(run.status, 0);
    const auto lines = krvtest::printout_lines(run.out + run.err);
    const std::string title = lang_getmessage("analyse-fft:moduletype_tenv");
    auto at = std::find(lines.begin(), lines.end(), title);
    ASSERT_NE(at, lines.end());
    const std::string order = formatted("analyse-fft:tenvorder", 30, 735.0);
    EXPECT_NE(std::find(at, lines.end(), order), lines.end()) << order;
}

// The second input may be analysed by its true envelope (here as a filter shape for a mix).
TEST_F(TEnvCli, SecondInput) {
    for (const char* method : {"-atenv", "-atenv_inv"}) {
        const auto run = krvtest::run_program({KRV_PROGRAM, "-S" + path("harmenv.wav"), "-s" + path("harmenv.wav"),
                                               "-Afft", method, "-Gmul", "-Z", path("mix.wav")});
        EXPECT_EQ(run.status, 0) << method << run.out << run.err;
        EXPECT_TRUE(std::filesystem::exists(path("mix.wav")));
    }
}

}  // namespace
