// Formant and envelope scaling filters from the command line on white noise (sigma 0.1, 8 s at
// 10240 Hz, "-N1024 -M1024": bins every 10 Hz): gains of Welch spectra of the output against
// the unfiltered resynthesis, printouts and the statuses of bad files.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "driver/program_runs.h"
#include "dsp/spekra_fft.h"
#include "modules/filters/filter_run_folder.h"
#include "modules/filters/template_files.h"
#include "sound_files.h"

using namespace krvtest;
using krvtest::filters::Bytes;
using krvtest::filters::template_frame;
using krvtest::filters::template_header;

namespace {

constexpr int kRate = 10240;
constexpr int kWelch = 4096;  // 2.5 Hz per Welch bin

// Welch power spectrum of x (Hann window, half overlap) over [from, to) samples.
std::vector<double> welch(const std::vector<double>& x, size_t from, size_t to, int size) {
    // The power is a bare sum with no division by block count or window energy. It is meaningful
    // only as a ratio of two signals measured over the same range and size. Bins 0 and size/2 stay
    // zero, as the loop skips them.
    std::vector<double> block(size), packed(size), power(size / 2 + 1, 0.0);
    // Only whole blocks are used, and the end is cut to the signal's length. 8 s are 81920
    // samples, which gives (81920 - 4096) / 2048 + 1 = 39 blocks.
    for (size_t start = from; start + size <= std::min(to, x.size()); start += size / 2) {
        for (int i = 0; i < size; ++i) block[i] = x[start + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / size));
        spekra::realfft_double(block.data(), packed.data(), size, 1, nullptr);
        for (int k = 1; k < size / 2; ++k)
            power[k] += packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1];
    }
    return power;
}

// Gain in dB per Welch bin, smoothed over +-spread bins (+-5 Hz with the default size).
std::vector<double> gain_db(const std::vector<double>& out, const std::vector<double>& reference,
                            size_t from = 0, size_t to = SIZE_MAX, int size = kWelch, size_t spread = 2) {
    const std::vector<double> po = welch(out, from, to, size), pr = welch(reference, from, to, size);
    // Bins too near the ends for a full smoothing range keep -300 dB, which no peak search will
    // choose.
    std::vector<double> g(po.size(), -300.0);
    // The bounds keep the empty bins 0 and size/2 out of the sums: with a spread of 2, k starts at
    // 3 and reads bins 1 to 5.
    for (size_t k = spread + 1; k + spread + 1 < po.size(); ++k) {
        double a = 0, b = 0;
        for (size_t j = k - spread; j <= k + spread; ++j) a += po[j], b += pr[j];
        // The powers are summed before dividing, which steadies the ratio on noise. The floor
        // keeps the logarithm finite for silent output; the reference has no such floor and must
        // contain power.
        g[k] = 10 * std::log10(std::max(a, 1e-300) / b);
    }
    return g;
}
// The width follows from the vector's length, so other block sizes work too: 2049 values give
// 10240 / 4096 = 2.5 Hz.
double bin_hz(const std::vector<double>& g) { return double(kRate) / (2.0 * double(g.size() - 1)); }
double at_hz(const std::vector<double>& g, double hz) { return g[size_t(std::lround(hz / bin_hz(g)))]; }

// The -3 dB width around a peak at hz, in Hz.
double width_hz(const std::vector<double>& g, double hz) {
    const size_t centre = size_t(std::lround(hz / bin_hz(g)));
    // 3.0103 dB is 10 log10(2), the half power point.
    const double limit = g[centre] - 3.0103;
    size_t lo = centre, hi = centre;
    while (lo > 0 && g[lo] > limit) --lo;
    while (hi + 1 < g.size() && g[hi] > limit) ++hi;
    // Both ends are the first bins at or below the limit, so the width comes in whole bins and can
    // read up to two bins, 5 Hz, too wide.
    return double(hi - lo) * bin_hz(g);
}

// The frequency of the largest gain within +-range Hz of hz.
double peak_hz(const std::vector<double>& g, double hz, double range) {
    // The range must not reach below 0 Hz, since a negative index cannot be converted to size_t.
    // Among equal gains the lowest frequency wins.
    size_t best = size_t((hz - range) / bin_hz(g));
    for (size_t k = best; k <= size_t((hz + range) / bin_hz(g)); ++k)
        if (g[k] > g[best]) best = k;
    return double(best) * bin_hz(g);
}

// The formant response in dB at f from the closed formula (attack 2 ms), summed over formants.
double formula_db(double f, const std::vector<std::array<double, 3>>& formants) {
    double sum = 0.0;
    for (const auto& [F, dB, B] : formants) {
        // At the centre w is 0, so sqrt(p) = (1 + e) / 2 and sqrt(r) = h, and the whole factor is
        // 1. Each formant therefore reaches exactly its own level there: -6 dB adds 0.501.
        const double pi = M_PI, T = 0.002, alpha = pi * B, w = 2 * pi * (f - F), e = std::exp(-alpha * T);
        const double h = 1 + B * T * B * T, m = (T / pi) * (T / pi);
        const double p = e / 2 * std::cos(w * T) + (1 + e * e) / 4;
        const double r = m * m * w * w * w * w + 2 * m * (h - 2) * w * w + h * h;
        // Magnitudes are added, not powers, so the skirts of neighbouring formants lift the level
        // at a peak slightly above its own dB value.
        sum += std::pow(10.0, dB / 20) * (2 * alpha * h) / (1 + e) * std::sqrt(p / (r * (w * w + alpha * alpha)));
    }
    return 20 * std::log10(sum);
}

// The noise, the filter files and the unfiltered reference are made once and shared by all tests,
// which only read them. Each test writes its own output.
class FormantRuns : public krvtest::filters::RunFolder<FormantRuns> {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        // The fixed seed gives the same noise on each run, so the tolerances are not exposed to
        // chance.
        std::mt19937 random(23);
        std::normal_distribution<double> gauss(0.0, 0.1);
        std::vector<double> noise(8 * kRate);
        for (double& v : noise) v = gauss(random);
        write_sound(at("noise10k.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, noise.size(),
                    [&](int64_t i, int) { return noise[size_t(i)]; }, kRate);
        // An entry is a time and a count, then frequency, level in dB and bandwidth for each
        // formant. The three formants of f3.txt are repeated in the test that measures them, so
        // both have to change together.
        dir->write("f1.txt", "0 1\n1000 0 100\n");
        dir->write("f3.txt", "0 3\n700 0 80\n1200 -6 90\n2600 -12 120\n");
        // Break points 8 s apart, so that the middle holds still over a long measurement.
        dir->write("glide.txt", "0 1 500 0 100\n8 1 1500 0 100\n");
        // The count changes from 3 to 4 between two times: one filter type must refuse this file
        // and the other accept it.
        dir->write("counts.txt", "0 3 500 0 100 1500 0 100 2500 0 100\n1 4 500 0 100 1500 0 100 2500 0 100 3500 0 100\n");
        dir->write("none.txt", "0 0\n");
        dir->write("bad.txt", "0 1 1000 0 0\n");
        std::vector<float> step(513, 1.0f);
        // Bin 100 is 1000 Hz, so the response falls there from 1 to 0.1, a step of 20 dB that the
        // envelope test scales.
        std::fill(step.begin() + 100, step.end(), 0.1f);
        Bytes b = template_header(1, float(kRate));
        template_frame(b, 0.0f, 513, step);
        // The second frame repeats the first, so the response does not move in time. The noise
        // runs on to 8 s, and what follows 2 s depends on extrapolation.
        template_frame(b, 2.0f, 513, step);
        dir->write("step.gab", b);
        // Made with the same analysis settings and no filter, so whatever resynthesis itself does
        // to the noise cancels in the gains. It needs the noise file written above.
        plain = run_ok({"-Afft", "-Z", "-N1024", "-M1024", "-S", "noise10k.wav", "plain.wav"});
    }
    static RunResult filter_run(const std::vector<std::string>& filters, const std::string& out = "out.wav") {
        std::vector<std::string> arguments{"-v", "-Afft", "-Z", "-N1024", "-M1024", "-S", "noise10k.wav"};
        arguments.insert(arguments.end(), filters.begin(), filters.end());
        arguments.push_back(out);
        return run(arguments);
    }
    static std::vector<double> filtered(const std::vector<std::string>& filters, const std::string& out = "out.wav") {
        RunResult result = filter_run(filters, out);
        EXPECT_EQ(result.status, 0) << result.err;
        // A fatal assertion cannot be used in a function that returns a value, so a failed run is
        // recorded and an empty signal is handed back.
        if (result.status != 0) return {};
        return read_sound(at(out)).samples;
    }
    static void expect_in_order(const std::string& err, const std::vector<std::string>& lines) {
        size_t cursor = 0;
        for (const std::string& line : lines) {
            const size_t next = err.find(line, cursor);
            ASSERT_NE(next, std::string::npos) << line << "\n" << err;
            // The search goes on one character after the last match, so a line listed twice must
            // also occur twice.
            cursor = next + 1;
        }
    }
    static double snr_db(const std::vector<double>& out, const std::vector<double>& reference) {
        double signal = 0.0, error = 0.0;
        // Signals of different length get -1 dB, which fails any demand for a high ratio.
        if (out.size() != reference.size()) return -1.0;
        for (size_t i = 0; i < out.size(); ++i) {
            signal += reference[i] * reference[i];
            error += (out[i] - reference[i]) * (out[i] - reference[i]);
        }
        return 10 * std::log10(signal / std::max(error, 1e-300));
    }

    static inline std::vector<double> plain;
};

}  // namespace

TEST_F(FormantRuns, OneFormantShapesTheSpectrum) {
    RunResult result = filter_run({"-Ffof", "f1.txt"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<double> g = gain_db(read_sound(at("out.wav")).samples, plain);
    EXPECT_NEAR(at_hz(g, 1000), 0.0, 0.2);
    // The -3 dB width of a formant is its bandwidth entry, 100 Hz in f1.txt.
    EXPECT_NEAR(width_hz(g, 1000), 100.0, 15.0);
    // A loose bound: the closed formula gives about -29 dB at 500 Hz from the centre.
    EXPECT_LE(at_hz(g, 1500), -12.0);
}

TEST_F(FormantRuns, ThreeFormantsPeaksAndLevels) {
    const std::vector<std::array<double, 3>> formants = {{700, 0, 80}, {1200, -6, 90}, {2600, -12, 120}};
    for (const char* type : {"-Ffof", "-Ffifof"}) {
        SCOPED_TRACE(type);
        RunResult result = filter_run({type, "f3.txt"});
        ASSERT_EQ(result.status, 0) << result.err;
        expect_in_order(result.err, {std::string(type) == "-Ffof" ? "filtre-fof:moduletype" : "filtre-fifof:moduletype",
                                     ":combine(Direct)", ":nformants(3)", ":extrapolate(yes)"});
        const std::vector<double> g = gain_db(read_sound(at("out.wav")).samples, plain);
        for (const auto& [F, dB, B] : formants) {
            EXPECT_NEAR(peak_hz(g, F, 40), F, 10.0) << F;
            EXPECT_NEAR(at_hz(g, F), formula_db(F, formants), 0.5) << F;
        }
    }
}

TEST_F(FormantRuns, InterpolationInTime) {
    // 3.6 s to 4.4 s, around the midpoint.
    const size_t from = size_t(3.6 * kRate), to = size_t(4.4 * kRate);
    const std::vector<double> fof = filtered({"-Ffof", "glide.txt"}, "glide.wav");
    // The formant glides by 125 Hz per second, so it covers 950 to 1050 Hz in this window, evenly
    // about 1000 Hz. Interpolating the formant's values keeps one moving peak.
    const std::vector<double> gf = gain_db(fof, plain, from, to);
    EXPECT_NEAR(peak_hz(gf, 1000, 300), 1000.0, 10.0);

    const std::vector<double> fifof = filtered({"-Ffifof", "glide.txt"}, "glidei.wav");
    // Here the responses are interpolated and not the formants, so the peaks stay near both end
    // frequencies instead of meeting at 1000 Hz.
    const std::vector<double> gi = gain_db(fifof, plain, from, to);
    // Geometric interpolation of the two responses: by the formula the peaks lie at 507 and 1493 Hz,
    // 4.8 dB above 1000 Hz; the analysis window's smoothing of the sloped spectrum moves the
    // measured peaks a little further inwards.
    EXPECT_NEAR(peak_hz(gi, 500, 100), 507.0, 25.0);
    EXPECT_NEAR(peak_hz(gi, 1500, 100), 1493.0, 25.0);
    EXPECT_NEAR(at_hz(gi, 500) - at_hz(gi, 1000), 4.8, 1.0);
}

TEST_F(FormantRuns, BadFormantFiles) {
    struct Case {
        std::vector<std::string> filters;
        int status;
        std::string text;
    };
    // Both filter types report a zero bandwidth with the same text, under the name of the first.
    const Case cases[] = {{{"-Ffof", "counts.txt"}, 214, "filtre:nbands"},
                          {{"-Ffof", "bad.txt"}, 214, "filtre-fof:badentry"},
                          {{"-Ffifof", "bad.txt"}, 214, "filtre-fof:badentry"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filters[1]);
        RunResult result = filter_run(c.filters);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
    }
    // Responses can be interpolated whatever number of formants they were made from, so the
    // changing count is no error for this type.
    EXPECT_EQ(filter_run({"-Ffifof", "counts.txt"}).status, 0);
    // The installed text names formant files too, not only band files.
    RunOptions options;
    options.workingDir = dir->path();
    const RunResult worded = run_program(
        {KRV_PROGRAM, "-Afft", "-Z", "-N1024", "-M1024", "-S", "noise10k.wav", "-Ffof", "counts.txt", "out.wav"},
        options);
    EXPECT_EQ(worded.status, 214);
    EXPECT_NE(worded.err.find("formants of a formant file"), std::string::npos) << worded.err;
    const std::vector<double> silent = filtered({"-Ffof", "none.txt"}, "none.wav");
    // Checked before the extremes are read, because they would be dereferenced past the end of an
    // empty signal.
    ASSERT_FALSE(silent.empty());
    // No formants means a response of zero, and the output must be exactly zero, not merely quiet.
    EXPECT_EQ(*std::max_element(silent.begin(), silent.end()), 0.0);
    EXPECT_EQ(*std::min_element(silent.begin(), silent.end()), 0.0);
}

TEST_F(FormantRuns, EnvelopeScaling) {
    const std::vector<double> gabarit = filtered({"-Fgabarit", "step.gab"}, "gab.wav");
    RunResult result = filter_run({"-Fenvscal", "step.gab"}, "env.wav");
    ASSERT_EQ(result.status, 0) << result.err;
    expect_in_order(result.err, {"filtre-envscal:moduletype", ":combine(Direct)", ":extrapolate(yes)",
                                 "analyse-fft:env_level_scaling_percmean", ":envsbpfname(1)", ":mlevsbpfname(1)"});
    // With no factors given, scaling has to reproduce the plain filter with the same file. 100 dB
    // allows an error of 1e-10 of the signal's power.
    EXPECT_GE(snr_db(read_sound(at("env.wav")).samples, gabarit), 100.0);

    // Flattened: a constant gain.
    std::vector<double> g = gain_db(filtered({"-Fenvscal", "step.gab,0"}, "flat.wav"), plain);
    // 500 and 3000 Hz lie on either side of the step at 1000 Hz, so their difference is the
    // contrast that is left.
    EXPECT_NEAR(at_hz(g, 500), at_hz(g, 3000), 0.1);
    // Contrast doubled: 40 dB between the regions.
    g = gain_db(filtered({"-Fenvscal", "step.gab,2"}, "twice.wav"), plain);
    EXPECT_NEAR(at_hz(g, 500) - at_hz(g, 3000), 40.0, 0.5);
    g = gain_db(filtered({"-Fenvscal", "step.gab,1e-3"}, "small.wav"), plain);
    // The 20 dB step times 0.001 leaves 0.02 dB, which also shows that the exponent was read: a
    // factor of 1 would leave the full 20 dB.
    EXPECT_NEAR(at_hz(g, 500) - at_hz(g, 3000), 0.02, 0.1);

    struct Printout {
        const char* type;
        std::vector<std::string> lines;
    };
    const Printout printouts[] = {
        {"-Fenvscal-ml-noex", {":extrapolate(no)", "analyse-fft:env_level_scaling_meanlog"}},
        {"-Fenvscal-ml-en", {":extrapolate(yes)", "analyse-fft:env_level_scaling_meanlog"}},
        {"-Fenvscal-en", {":extrapolate(yes)", "analyse-fft:env_level_scaling_ener"}},
    };
    for (const Printout& p : printouts) {
        RunResult r = filter_run({p.type, "step.gab,2,0.5"}, "p.wav");
        ASSERT_EQ(r.status, 0) << r.err;
        expect_in_order(r.err, p.lines);
        // This search starts again from the top, so the order is checked within each list but not
        // between the two.
        expect_in_order(r.err, {":envsbpfname(2)", ":mlevsbpfname(0.5)"});
    }

    // Only a small "e" is taken as an exponent. With a capital one the run ends with the file read
    // error and status 255, unlike the 214 of bad formant files.
    RunResult bad = filter_run({"-Fenvscal", "step.gab,1E-3"}, "bad.wav");
    EXPECT_EQ(bad.status, 255) << bad.err;
    EXPECT_NE(bad.err.find("filtre-envscal:esfilereaderror"), std::string::npos) << bad.err;
}
