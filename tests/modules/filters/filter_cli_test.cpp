// Filters from the command line: band files on white noise measured against the input or the
// unfiltered resynthesis, combination modes, time spans, clipping of a weak sine, the thread
// junctions around the filters and the statuses of bad input. At 10240 Hz with "-N1024 -M1024"
// a bin is exactly 10 Hz wide.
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
#include "sound_files.h"

using namespace krvtest;

namespace {

constexpr int kRate = 10240;
constexpr int kWelchSize = 4096;
// 10240 / 4096 = 2.5 Hz per Welch bin, four times finer than the 10 Hz bins of the filters under
// test.
constexpr double kWelchHz = double(kRate) / kWelchSize;

// Welch power spectrum over the middle 80 % (Blackman-Harris window, half overlap).
std::vector<double> welch(const std::vector<double>& x) {
    // The first and last tenth are left out, which keeps the start and end of a sound out of the
    // measurement. For 8 s of noise this leaves 65536 samples, or 31 half-overlapping blocks.
    const size_t from = x.size() / 10, to = x.size() * 9 / 10;
    std::vector<double> window(kWelchSize), block(kWelchSize), packed(kWelchSize);
    for (int i = 0; i < kWelchSize; ++i) {
        const double a = 2 * M_PI * i / kWelchSize;
        window[i] = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    }
    std::vector<double> power(kWelchSize / 2 + 1, 0.0);
    for (size_t start = from; start + kWelchSize <= to; start += kWelchSize / 2) {
        for (int i = 0; i < kWelchSize; ++i) block[i] = x[start + i] * window[i];
        spekra::realfft_double(block.data(), packed.data(), kWelchSize, 1, nullptr);
        // The transform packs its output: element 0 is the DC term, element 1 the Nyquist term,
        // and the real and imaginary parts of bin k sit at 2k and 2k + 1. The two real terms
        // therefore need their own lines.
        power[0] += packed[0] * packed[0];
        power[kWelchSize / 2] += packed[1] * packed[1];
        for (int k = 1; k < kWelchSize / 2; ++k)
            power[k] += packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1];
    }
    // The sum is not divided by the number of blocks, so two spectra can be compared when their
    // signals have about the same length. A signal too short for one block gives zeros.
    return power;
}

// Signal-to-error ratio over the samples from to to - 1, cut to the shorter of the two signals.
// The floor under the error keeps identical signals finite and very large, and an empty range
// gives minus infinity, which fails a lower bound but would pass an upper one.
double snr_db(const std::vector<double>& out, const std::vector<double>& reference, size_t from = 0,
              size_t to = SIZE_MAX) {
    to = std::min({to, out.size(), reference.size()});
    double signal = 0.0, error = 0.0;
    for (size_t i = from; i < to; ++i) {
        signal += reference[i] * reference[i];
        error += (out[i] - reference[i]) * (out[i] - reference[i]);
    }
    return 10 * std::log10(signal / std::max(error, 1e-300));
}

// The gain of out against reference per Welch bin must keep [lo, hi] (pass) or stop it: within
// 0.1 dB 50 Hz or more inside the kept part, at least 60 dB down 100 Hz or more inside the
// stopped part.
void expect_band(const std::vector<double>& out, const std::vector<double>& reference, double lo, double hi,
                 bool pass) {
    const std::vector<double> po = welch(out), pr = welch(reference);
    double worstKept = 0.0, worstStopped = -1000.0;
    // The DC and Nyquist bins are left out.
    for (size_t k = 1; k + 1 < po.size(); ++k) {
        const double f = k * kWelchHz;
        const double gain = 10 * std::log10(std::max(po[k], 1e-300) / pr[k]);
        const bool inside = f >= lo && f <= hi;
        // The distance to the nearer edge decides whether a bin counts. For 500-1000 Hz kept, bins
        // from 550 to 950 Hz must be within 0.1 dB, bins up to 400 Hz or from 1100 Hz must be 60
        // dB down, and the slopes between are not judged.
        const double margin = std::min(std::fabs(f - lo), std::fabs(f - hi));
        // With pass false the roles swap: the outside is kept and the inside is stopped, so one
        // loop serves both kinds of band.
        const bool kept = inside == pass;
        if (kept && margin >= 50.0) worstKept = std::max(worstKept, std::fabs(gain));
        if (!kept && margin >= 100.0) worstStopped = std::max(worstStopped, gain);
    }
    EXPECT_LE(worstKept, 0.1) << lo << "-" << hi << (pass ? " kept" : " stopped");
    EXPECT_LE(worstStopped, -60.0) << lo << "-" << hi << (pass ? " kept" : " stopped");
}

class FilterRuns : public krvtest::filters::RunFolder<FilterRuns> {
protected:
    // Runs once for the whole suite. The tests share the input sounds, the band files and the two
    // sample vectors, so a test that needs another parameter file writes it under a new name
    // instead of changing b.txt, b2.txt, c.txt or x.txt.
    static void SetUpTestSuite() {
        dir = new TempDir;
        // A fixed seed gives the same noise in every run, so the measured gains are repeatable.
        std::mt19937 random(7);
        std::normal_distribution<double> gauss(0.0, 0.1);
        noise.resize(8 * kRate);
        for (double& v : noise) v = gauss(random);
        write_sound(at("noise10k.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, noise.size(),
                    [](int64_t i, int) { return noise[size_t(i)]; }, kRate);
        write_sound(at("sines10k.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 2 * kRate, [](int64_t i, int) {
            const double t = double(i) / kRate;
            return 0.5 * std::sin(2 * M_PI * 1000 * t) + 0.0005 * std::sin(2 * M_PI * 3000 * t);
        }, kRate);
        // A band record is the time, the number of edges, a start value and the edges in Hz. Start
        // value 1 keeps what lies between the two edges, 0 removes it.
        dir->write("b.txt", "0.0 2 1 500 1000\n");
        // Limits this wide leave the noise unclipped, so the clip filter can take part in a chain
        // without shaping the spectrum itself.
        dir->write("c.txt", "-300 300\n");
        dir->write("b2.txt", "0 2 1 800 2000\n");
        dir->write("x.txt", "any existing file\n");
        plain = run_ok({"-Afft", "-Z", "-N1024", "-M1024", "-S", "noise10k.wav", "plain.wav"});
    }
    // Runs the program on the noise and returns the samples of the output. The order of arguments
    // matters: extra options go before -S and the input, the filters after the input, and the
    // output name last. With no filters it gives an unfiltered resynthesis.
    static std::vector<double> band_run(const std::vector<std::string>& filters, const std::string& out = "out.wav",
                                        const std::vector<std::string>& more = {}) {
        std::vector<std::string> arguments{"-Afft", "-Z", "-N1024", "-M1024"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.insert(arguments.end(), {"-S", "noise10k.wav"});
        arguments.insert(arguments.end(), filters.begin(), filters.end());
        arguments.push_back(out);
        return run_ok(arguments);
    }

    static inline std::vector<double> noise;
    static inline std::vector<double> plain;  // the unfiltered resynthesis
};

}  // namespace

TEST_F(FilterRuns, BandFiles) {
    const std::vector<double> kept = band_run({"-Fbande", "b.txt"});
    // Two empty results would compare equal below, so the reference must hold samples first.
    ASSERT_FALSE(kept.empty());
    expect_band(kept, noise, 500, 1000, true);

    dir->write("reverse.txt", "0.0 2 0 500 1000\n");
    expect_band(band_run({"-Fbande", "reverse.txt"}), noise, 500, 1000, false);

    // Edges in either order, and comments or blank lines before the record, give the same samples.
    dir->write("swapped.txt", "0.0 2 1 1000 500\n");
    dir->write("comment.txt", "# comment\n\n0.0 2 1 500 1000\n");
    EXPECT_EQ(band_run({"-Fbande", "swapped.txt"}), kept);
    EXPECT_EQ(band_run({"-Fbande", "comment.txt"}), kept);

    // The band covers the spectrum from 0 to the Nyquist frequency of 5120 Hz, so the filter must
    // reproduce the unfiltered resynthesis and not merely come near the input.
    dir->write("all.txt", "0.0 2 1 0 5120\n");
    EXPECT_GE(snr_db(band_run({"-Fbande", "all.txt"}), plain), 100.0);
}

TEST_F(FilterRuns, GlidingBandMovesOverTheFirstSecond) {
    // Both edges rise by 1000 Hz in the first second and then hold, so the centre moves from 750
    // to 1750 Hz; at 0.25 s it is 1000 Hz.
    dir->write("glide.txt", "0 2 1 500 1000\n1 2 1 1500 2000\n");
    const std::vector<double> out = band_run({"-Fbande", "glide.txt"});
    ASSERT_FALSE(out.empty());
    // The band's centre: power-weighted mean frequency of blocks of 512 samples around t.
    auto centre = [&](double t) {
        const int n = 512;
        std::vector<double> block(n), packed(n), power(n / 2, 0.0);
        // Nine blocks shifted by 64 samples even out the randomness of the noise. They lie
        // symmetrically around t, so the glide within them largely cancels. Together they reach
        // 512 samples to either side, so t must be at least 0.05 s and as far from the end.
        for (int shift = -4; shift <= 4; ++shift) {
            const size_t start = size_t(t * kRate) - n / 2 + shift * 64;
            for (int i = 0; i < n; ++i) block[i] = out[start + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / n));
            spekra::realfft_double(block.data(), packed.data(), n, 1, nullptr);
            for (int k = 1; k < n / 2; ++k) power[k] += packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1];
        }
        double sum = 0.0, weighted = 0.0;
        for (int k = 1; k < n / 2; ++k) {
            sum += power[k];
            weighted += power[k] * k * double(kRate) / n;
        }
        return weighted / sum;
    };
    // A bin of these blocks is 20 Hz wide, so the tolerance is two bins.
    for (double t : {0.1, 0.25, 0.5, 0.75, 0.9, 1.5}) EXPECT_NEAR(centre(t), 750.0 + 1000.0 * std::min(t, 1.0), 40.0) << t;
}

TEST_F(FilterRuns, StretchedRunsCarryThePhaseSyncCodes) {
    const std::vector<std::string> stretch{"-D1.5"};
    // A stretched sound cannot be lined up with the input, so the reference is the unfiltered run
    // with the same stretch.
    const std::vector<double> unfiltered = band_run({}, "plain15.wav", stretch);
    dir->write("all.txt", "0.0 2 1 0 5120\n");
    // The comparison is exact, sample by sample: a band that passes everything may not disturb
    // anything else the synthesis takes from the frames.
    EXPECT_EQ(band_run({"-Fbande", "all.txt"}, "all15.wav", stretch), unfiltered);
    expect_band(band_run({"-Fbande", "b.txt"}, "b15.wav", stretch), unfiltered, 500, 1000, true);
}

TEST_F(FilterRuns, PrintoutOfTheBandFilter) {
    struct Case {
        const char* type;
        const char* extrapolate;
        const char* transparent;
    };
    // The suffixes of the type name switch the two flags: -noex turns extrapolation off and
    // -transp turns transparency on.
    for (Case c : {Case{"-Fbande", "yes", "no"}, Case{"-Fbande-noex-transp", "no", "yes"}}) {
        SCOPED_TRACE(c.type);
        RunResult result = run({"-v", "-Afft", "-Z", "-N1024", "-M1024", "-S", "noise10k.wav", c.type, "b.txt", "p.wav"});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string& err = result.err;
        size_t cursor = err.find("filtre-bande:moduletype");
        ASSERT_NE(cursor, std::string::npos) << err;
        // Each search starts where the last one ended, so the lines must appear in this order
        // after the filter's heading. 513 is 1024 / 2 + 1 bins, and 10 is their width in Hz.
        for (std::string line : {std::string(":paramfile(b.txt)"), std::string(":spectrum(513)"), std::string(":def(10)"),
                                 std::string(":combine(Direct)"), ":extrapolate(" + std::string(c.extrapolate) + ")",
                                 ":transparent(" + std::string(c.transparent) + ")"}) {
            const size_t next = err.find(line, cursor);
            ASSERT_NE(next, std::string::npos) << line << "\n" << err;
            cursor = next;
        }
        // A lone band filter combines directly, and no apply line may be printed for it.
        EXPECT_EQ(err.find("filtre_mode:apply"), std::string::npos);
    }
}

TEST_F(FilterRuns, CombinationModes) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> printed;  // in order
        double lo, hi;                     // the band kept; lo < 0: the spectrum is unchanged
    };
    // With Mul the bands intersect: 500-1000 and 800-2000 Hz leave 800-1000 Hz. With -FCombineMax
    // they unite to 500-2000 Hz. In a Mul chain of two bands the first prints applyno and the last
    // applyyes.
    const Case cases[] = {
        {{"-Fbande", "b.txt"}, {":combine(Direct)"}, 500, 1000},
        {{"-Fclip", "c.txt", "-Fbande", "b.txt"}, {":combine(Mul)", "filtre_mode:applyyes"}, 500, 1000},
        {{"-FCombineMax", "-Fclip", "c.txt", "-Fbande", "b.txt"}, {":combine(Max)", "filtre_mode:applyyes"}, 500, 1000},
        {{"-FCombineMax", "-Fclip", "c.txt", "-Fbande-transp", "b.txt"}, {":combine(Max)"}, -1, -1},
        {{"-Fbande", "b.txt", "-Fbande", "b2.txt"},
         {":combine(Mul)", "filtre_mode:applyno", ":combine(Mul)", "filtre_mode:applyyes"},
         800,
         1000},
        {{"-FCombineMax", "-Fbande", "b.txt", "-Fbande", "b2.txt"}, {":combine(Max)", ":combine(Max)"}, 500, 2000},
        {{"-Far", "x.txt"}, {"filtre-arma:moduletype", ":combine(Mul)", "filtre_mode:applyyes"}, -1, -1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"-v", "-Afft", "-Z", "-N1024", "-M1024", "-S", "noise10k.wav"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back("mode.wav");
        std::string trace;
        for (const std::string& a : c.options) trace += a + " ";
        SCOPED_TRACE(trace);
        RunResult result = run(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        // The search starts at the analysis module, so text printed before it cannot match.
        size_t cursor = result.err.find("analyse-fft:moduletype");
        for (const std::string& line : c.printed) {
            cursor = result.err.find(line, cursor);
            ASSERT_NE(cursor, std::string::npos) << line << "\n" << result.err;
            // Stepping past the match makes a repeated line such as ":combine(Mul)" count twice;
            // without it the second search would find the first one again.
            ++cursor;
        }
        const std::vector<double> out = read_sound(at("mode.wav")).samples;
        // An unchanged spectrum is held against the resynthesis at 100 dB, a filtered one against
        // the input noise by its gain per bin.
        if (c.lo < 0)
            EXPECT_GE(snr_db(out, plain), 100.0);
        else
            expect_band(out, noise, c.lo, c.hi, true);
    }
}

TEST_F(FilterRuns, TimeSpanOfTheBandFile) {
    // With a single record the span from first to last record has no length, so -noex leaves the
    // sound unfiltered, while the default extends the record over the whole sound.
    dir->write("late.txt", "2.0 2 1 500 1000\n");
    EXPECT_GE(snr_db(band_run({"-Fbande-noex", "late.txt"}), plain), 100.0);
    expect_band(band_run({"-Fbande", "late.txt"}), noise, 500, 1000, true);

    dir->write("span.txt", "1.0 2 1 500 1000\n3.0 2 1 500 1000\n");
    const std::vector<double> out = band_run({"-Fbande-noex", "span.txt"});
    // The spans below are compared by sample index, so both sounds must have the same length.
    ASSERT_EQ(out.size(), plain.size());
    // One analysis window is left free at each border of the span, since frames there reach across
    // it and mix filtered and unfiltered sound.
    const size_t window = 1024;
    EXPECT_GE(snr_db(out, plain, 0, kRate - window), 100.0);
    // Inside the span about 500 of 5120 Hz survive, so the error holds some 90 % of the power and
    // the ratio is near 0.4 dB, well below the bound of 3.
    EXPECT_LT(snr_db(out, plain, 1 * kRate + window, 3 * kRate - window), 3.0);
    EXPECT_GE(snr_db(out, plain, 3 * kRate + window), 100.0);
}

// The levels are relative to the frame's amplitude scale: a sine of amplitude A measures A.
TEST_F(FilterRuns, ClippingRemovesTheWeakSine) {
    // The sines have amplitudes 0.5 and 0.0005, or -6 and -66 dB. The lower limit of -40 dB lies
    // between them, so the one at 1000 Hz stays and the one at 3000 Hz goes.
    dir->write("clip.txt", "-40 100\n");
    RunResult result =
        run({"-v", "-Afft", "-Z", "-N1024", "-M1024", "-S", "sines10k.wav", "-Fclip", "clip.txt", "clipped.wav"});
    ASSERT_EQ(result.status, 0) << result.err;
    size_t cursor = result.err.find("filtre-clip:moduletype");
    // The file gives no time span, so the printed start and end are the defaults.
    for (const char* line : {":normalization(general:off)", ":region(1)", ":startend(-10,1e+10)", ":low(-40)",
                             ":high(100)"}) {
        cursor = result.err.find(line, cursor);
        ASSERT_NE(cursor, std::string::npos) << line << "\n" << result.err;
    }
    const std::vector<double> in = read_sound(at("sines10k.wav")).samples;
    const std::vector<double> out = read_sound(at("clipped.wav")).samples;
    const std::vector<double> pin = welch(in), pout = welch(out);
    // Sums the bins within 20 Hz of f, which gathers the sine's main lobe spread by the window; a
    // single bin would miss part of it.
    auto level = [](const std::vector<double>& p, double f) {
        double sum = 0.0;
        for (size_t k = 0; k < p.size(); ++k)
            if (std::fabs(k * kWelchHz - f) <= 20.0) sum += p[k];
        return 10 * std::log10(sum);
    };
    // Input and output must give the same number of Welch blocks: one block more than the seven of
    // this 2 s sound would already shift the level by 0.58 dB.
    EXPECT_NEAR(level(pout, 1000), level(pin, 1000), 0.5);
    EXPECT_LE(level(pout, 3000), level(pin, 3000) - 40.0);
}

TEST_F(FilterRuns, JunctionsAroundTheFilters) {
    struct Case {
        const char* threads;
        int junctions;
    };
    // Four threads put a junction on each side of the filter; two threads put a single one after
    // it.
    for (Case c : {Case{"4", 2}, Case{"2", 1}}) {
        SCOPED_TRACE(c.threads);
        RunResult result = run({"-v", "-mt", c.threads, "-Afft", "-Z", "-N1024", "-M1024", "-S", "noise10k.wav",
                                "-Fbande", "b.txt", "mt.wav"});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string& err = result.err;
        const std::string junction = "patch:thread_connect_modtype";
        const size_t analysis = err.find("analyse-fft:moduletype");
        const size_t band = err.find("filtre-bande:moduletype");
        const size_t synthesis = err.find("synthese:moduletype");
        ASSERT_TRUE(analysis < band && band < synthesis) << err;
        const size_t before = err.find(junction, analysis);
        // The search runs from the analysis onwards, so with one junction it finds the one behind
        // the filter and the comparison is false, as expected.
        EXPECT_EQ(before < band, c.junctions == 2) << err;
        const size_t after = err.find(junction, band);
        EXPECT_TRUE(after < synthesis) << err;
        int count = 0;
        for (size_t p = err.find(junction); p != std::string::npos; p = err.find(junction, p + 1)) ++count;
        EXPECT_EQ(count, c.junctions);
        // The number of threads may not change a single sample against a run with one thread.
        EXPECT_EQ(read_sound(at("mt.wav")).samples, band_run({"-Fbande", "b.txt"}, "mt1.wav", {"-mt", "1"}));
    }
}

TEST_F(FilterRuns, StereoChannelsAreFilteredAlike) {
    // The second channel is independent noise from another seed, so channels that were swapped or
    // mixed would not keep their gain against their own input.
    std::mt19937 random(11);
    std::normal_distribution<double> gauss(0.0, 0.1);
    std::vector<double> second(noise.size());
    for (double& v : second) v = gauss(random);
    write_sound(at("stereo.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, noise.size(),
                [&](int64_t i, int c) { return c == 0 ? noise[size_t(i)] : second[size_t(i)]; }, kRate);
    RunResult result =
        run({"-Afft", "-Z", "-N1024", "-M1024", "-S", "stereo.wav", "-Fbande", "b.txt", "stereo_out.wav"});
    ASSERT_EQ(result.status, 0) << result.err;
    const SoundData out = read_sound(at("stereo_out.wav"));
    ASSERT_EQ(out.channels, 2);
    std::vector<double> left, right;
    for (int64_t i = 0; i < out.frames; ++i) {
        left.push_back(out.at(i, 0));
        right.push_back(out.at(i, 1));
    }
    expect_band(left, noise, 500, 1000, true);
    expect_band(right, second, 500, 1000, true);
}

TEST_F(FilterRuns, BadInput) {
    struct Case {
        const char* type;
        const char* content;  // null: the file is not written
        int status;
        const char* text;
    };
    // In a band file the edge count must be even, above zero, not too large and the same in every
    // record, the start value must be valid and the times may not run back. In the clip rows a
    // second record without a time is refused after one that has times, while the same record with
    // a start of 3 is accepted.
    const Case cases[] = {
        {"-Fbande", "0 3 1 100 200 300\n", 214, "filtre-bande:noneven"},
        {"-Fbande", "0 0 1\n", 214, "filtre-bande:nonpositive"},
        {"-Fbande", "0 600 1 1 2\n", 214, "filtre-bande:nbbtoobig"},
        {"-Fbande", "0 2 1 1 2\n1 4 1 1 2 3 4\n", 214, "filtre-bande:bandnumchanged"},
        {"-Fbande", "0 2 3 1 2\n", 214, "filtre-bande:badstartval"},
        {"-Fbande", "1 2 1 500 1000\n0.5 2 1 500 1000\n", 214, "general:badtimeorder(bad.txt)"},
        {"-Fbande", "0 2 1 500\n", 214, "general:nomoreparams"},
        {"-Fbande", "0 2 1 500 x\n", 214, "general:nomatchparams"},
        {"-Fbande", nullptr, 214, "util:bpopenerror"},
        {"-Fbande", "# nothing\n", 255, "Module_Filtre::fct_init\nfiltre:fileempty"},
        {"-Fclip", "-20 -60\n", 214, "filtre-clip:scanfileerr"},
        {"-Fclip", "-60 -20 0 1\n-50 -10\n", 214, "filtre-clip:scanfileerr"},
        {"-Fclip", "-60 -20 0 1\n-50 -10 3\n", 0, ""},
        {"-Fgabarit", "", 255, "filtre-gabarit:fileheaderr(bad.txt)"},
        {"-Fdenoise", "", 214, "filtre-denois:badparameterfile(bad.txt)"},
        {"-Fsub", "", 255, "filtre-subtract:nosdiffile(bad.txt)"},
        {"-Fvconv", "", 255, "filtre-vconv:modeltruncated(bad.txt)"},
        {"-Ffshift", "", 214, "general:bpffilereaderror(bad.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + (c.content ? c.content : "(no file)"));
        // The rows share one name, so the file of the row before must go, or the row without
        // content would read it instead of failing to open.
        std::filesystem::remove(at("bad.txt"));
        if (c.content) dir->write("bad.txt", c.content);
        RunResult result = run({"-Afft", "-Z", "-N1024", "-M1024", "-S", "noise10k.wav", c.type, "bad.txt", "bad.wav"});
        EXPECT_EQ(result.status, c.status) << result.err;
        // The accepted row has an empty text, which is found in any output, so there the status
        // alone decides.
        EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
    }
    // An empty file name is reported with its own message, apart from that of a missing file.
    RunResult empty = run({"-Afft", "-Z", "-S", "noise10k.wav", "-Fbande", "", "bad.wav"});
    EXPECT_EQ(empty.status, 214);
    EXPECT_NE(empty.err.find("util:bpopenerror_empty"), std::string::npos) << empty.err;
}
