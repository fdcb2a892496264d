// The denoise and surface filters from the command line at 10240 Hz with "-N1024 -M1024" (bins
// of exactly 10 Hz): the noise removed around a sine, region gains, smoothed edges and ramps
// measured against the unfiltered resynthesis, the region dump, and the statuses of bad files.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "driver/program_runs.h"
#include "dsp/spekra_fft.h"
#include "sound_files.h"

using namespace krvtest;

namespace {

// Runs the program on two generated sounds and measures what the denoise and surface filters did
// to them. The suite setup stores a sine in weak noise and a stronger white noise, and
// resynthesises both without a filter; these plain results are the references for later gains. A
// test writes a region file, runs the same command with the filter added, and compares band powers
// through gain_db, which calls power on both signals. The remaining tests read the error stream
// for the region dump, the filter printout and the messages and statuses of bad files.
constexpr int kRate = 10240;
// Power per bin of x over [from, to) seconds, in blocks of n samples at half overlap: Hann
// blocks of 1024 (10 Hz bins) follow quick changes in time; Blackman-Harris blocks of 4096
// (2.5 Hz bins) keep a strong sine's leakage out of bands near it.
std::vector<double> power(const std::vector<double>& x, double from, double to, int n) {
    std::vector<double> window(n), block(n), packed(n), sum(n / 2 + 1, 0.0);
    for (int i = 0; i < n; ++i) {
        const double a = 2 * M_PI * i / n;
        window[i] = n >= 4096 ? 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a)
                              : 0.5 - 0.5 * std::cos(a);
    }
    // Blocks that do not fit completely are left out: 0.7 to 0.8 s is 1024 samples and holds a
    // single block of 1024. An interval shorter than n adds nothing and leaves the sum at 0.
    for (size_t start = size_t(from * kRate); start + n <= size_t(to * kRate) && start + n <= x.size(); start += n / 2) {
        for (int i = 0; i < n; ++i) block[i] = x[start + i] * window[i];
        spekra::realfft_double(block.data(), packed.data(), n, 1, nullptr);
        // The packed spectrum holds the real and imaginary parts of bin k at 2k and 2k + 1. Bin 0
        // and the Nyquist bin are skipped and stay 0 in the sum.
        for (int k = 1; k < n / 2; ++k) sum[k] += packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1];
    }
    return sum;
}

// Power of [lo, hi] Hz in out relative to reference, in dB, over [from, to) seconds.
double gain_db(const std::vector<double>& out, const std::vector<double>& reference, double lo, double hi,
               double from, double to, int n = 1024) {
    const std::vector<double> po = power(out, from, to, n), pr = power(reference, from, to, n);
    const double binHz = double(kRate) / n;
    double a = 0.0, b = 0.0;
    // Rounding lo up and hi down keeps to bins inside the band. A band may be one bin wide: 500 to
    // 500 Hz with blocks of 4096 is bin 500 / 2.5 = 200.
    for (int k = int(std::ceil(lo / binHz)); k <= int(hi / binHz) && k < n / 2; ++k) {
        a += po[k];
        b += pr[k];
    }
    // The floors avoid the logarithm of 0 and a division by 0. When neither signal has power in
    // the band the result is 0 dB.
    return 10 * std::log10(std::max(a, 1e-300) / std::max(b, 1e-300));
}

class RegionRuns : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The folder must exist before store writes into
    // it, and the sounds must be stored before the two plain runs read them.
    static void SetUpTestSuite() {
        dir = new TempDir;
        // A fixed seed repeats the same noise on each run of the tests, so the tight tolerances
        // meet the same samples.
        std::mt19937 random(11);
        std::normal_distribution<double> small(0.0, 0.001), white(0.0, 0.1);
        std::vector<double> quiet(2 * kRate), noise(4 * kRate);
        for (size_t i = 0; i < quiet.size(); ++i) quiet[i] = 0.5 * std::sin(2 * M_PI * 1000.0 * double(i) / kRate) + small(random);
        for (double& v : noise) v = white(random);
        auto store = [](const char* name, const std::vector<double>& x) {
            write_sound(at(name), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, x.size(),
                        [&x](int64_t i, int) { return x[size_t(i)]; }, kRate);
        };
        store("quiet10k.wav", quiet);
        store("noise10k.wav", noise);
        // Comparing with the unfiltered resynthesis, not with the input, takes the effect of
        // analysis and resynthesis themselves out of the measured gains.
        quietPlain = region_run("quiet10k.wav", {}, "qplain.wav");
        noisePlain = region_run("noise10k.wav", {}, "nplain.wav");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string at(const std::string& name) { return (dir->path() / name).string(); }
    static RunResult run(std::vector<std::string> arguments) {
        RunOptions options;
        // The program works inside the suite's folder, so the plain file names in the arguments
        // refer to files there, while at() gives this process the full path.
        options.workingDir = dir->path();
        return korvane(arguments, options);
    }
    static std::vector<double> region_run(const std::string& input, const std::vector<std::string>& filters,
                                          const std::string& out = "out.wav") {
        std::vector<std::string> arguments{"-Afft", "-Z", "-N1024", "-M1024", "-S", input};
        arguments.insert(arguments.end(), filters.begin(), filters.end());
        arguments.push_back(out);
        RunResult result = run(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        // The check above cannot be fatal in a function that returns a value. The empty result
        // makes the callers' size comparison fail before the samples are measured.
        if (result.status != 0) return {};
        return read_sound(at(out)).samples;
    }
    // Writes the region file and runs the filter with it.
    static std::vector<double> with_file(const char* type, const std::string& content, const std::string& input,
                                         const std::vector<std::string>& before = {}) {
        dir->write("regions.txt", content);
        std::vector<std::string> filters = before;
        // The filter under test goes after those in before, so it merges its gains into a response
        // they have already filled.
        filters.insert(filters.end(), {type, "regions.txt"});
        return region_run(input, filters);
    }

    static inline TempDir* dir = nullptr;
    static inline std::vector<double> quietPlain, noisePlain;
};

}  // namespace

// Levels are relative to the frame's amplitude scale: a sine of amplitude A measures A, so the
// sine of 0.5 (-6 dB) stays above -40 dB and the noise bins (about -82 dB) fall below it.
TEST_F(RegionRuns, DenoiseRemovesTheNoiseAroundASine) {
    // Both texts describe the rectangle 0 to 2 s, 200 to 2000 Hz at -40 dB. The first gives begin
    // time, number of lines, end time and level, then time, low and high frequency per line; the
    // second gives the number of points and the level, then time and frequency per point.
    for (const char* regions : {"0 2 2 -40 0 200 2000 2 200 2000", "j 4 -40 0 200 0 2000 2 2000 2 200"}) {
        SCOPED_TRACE(regions);
        const std::vector<double> out = with_file("-Fdenoise", regions, "quiet10k.wav");
        ASSERT_EQ(out.size(), quietPlain.size());
        // The measured bands and times stay clear of the region's edges at 200 and 2000 Hz, of its
        // begin and end, and of the sine at 1000 Hz.
        EXPECT_LE(gain_db(out, quietPlain, 250, 900, 0.1, 1.9, 4096), -30.0);
        EXPECT_LE(gain_db(out, quietPlain, 1100, 1950, 0.1, 1.9, 4096), -30.0);
        EXPECT_NEAR(gain_db(out, quietPlain, 990, 1010, 0.1, 1.9, 4096), 0.0, 0.5);
        EXPECT_NEAR(gain_db(out, quietPlain, 20, 150, 0.1, 1.9, 4096), 0.0, 0.1);
        EXPECT_NEAR(gain_db(out, quietPlain, 2050, 5000, 0.1, 1.9, 4096), 0.0, 0.1);
    }
    // At 0 dB the sine lies below the level as well.
    const std::vector<double> all = with_file("-Fdenoise", "0 2 2 0 0 200 2000 2 200 2000", "quiet10k.wav");
    EXPECT_LE(gain_db(all, quietPlain, 990, 1010, 0.1, 1.9, 4096), -30.0);
}

TEST_F(RegionRuns, DenoiseRegionDump) {
    struct Case {
        const char* regions;
        const char* quiet;
        std::vector<std::string> lines;
    };
    // A level of 0 dB prints as 10^(0 / 20) = 1. The band entry with two lines becomes a curve of
    // 5 points where the rectangle written as points has 4. The second case expects the same dump
    // with -quiet.
    const Case cases[] = {
        {"j 4 0 0 200 0 2000 2 2000 2 200", nullptr,
         {" de type denoise :\n", "Nombre de surface : 1\n",
          "Denoise: Begin 0.000000 End 2.000000 rel. clip level 1.000000 points in jordan curve 4\n",
          "minfreq: 200.000000, maxfreq = 2000.000000\n"}},
        {"j 4 0 0 200 0 2000 2 2000 2 200", "-quiet",
         {" de type denoise :\n", "Nombre de surface : 1\n",
          "Denoise: Begin 0.000000 End 2.000000 rel. clip level 1.000000 points in jordan curve 4\n",
          "minfreq: 200.000000, maxfreq = 2000.000000\n"}},
        {"0 2 2 0 0 200 2000 2 200 2000", nullptr,
         {"Nombre de surface : 1\n",
          "Denoise: Begin 0.000000 End 2.000000 rel. clip level 1.000000 points in jordan curve 5\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.regions) + (c.quiet ? " -quiet" : ""));
        dir->write("regions.txt", c.regions);
        std::vector<std::string> arguments{"-v"};
        if (c.quiet) arguments.push_back(c.quiet);
        arguments.insert(arguments.end(),
                         {"-Afft", "-Z", "-N1024", "-M1024", "-S", "quiet10k.wav", "-Fdenoise", "regions.txt", "d.wav"});
        RunResult result = run(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        // The address printed after "Filtre" changes between runs, so only its start is matched.
        // The expected lines are then searched from there on, which also checks their order.
        size_t cursor = result.err.find("Filtre 0x");
        ASSERT_NE(cursor, std::string::npos) << result.err;
        for (const std::string& line : c.lines) {
            const size_t next = result.err.find(line, cursor);
            ASSERT_NE(next, std::string::npos) << line << "\n" << result.err;
            cursor = next;
        }
        if (c.quiet) {
            // The option hides the announcement of the module but not the region dump found above.
            EXPECT_EQ(result.err.find("filtre-denois:moduletype"), std::string::npos);
        }
    }
}

TEST_F(RegionRuns, SurfaceGains) {
    // A gain expected in the band lo to hi and the time from to to, against the plain noise.
    // Measures close to a sloping edge ask for blocks of 4096 and their finer bins.
    struct Measure {
        double lo, hi, from, to, gainDb, tolerance;
        int block = 1024;
    };
    struct Case {
        const char* regions;
        std::vector<std::string> before;
        std::vector<Measure> measures;
    };
    // With "L 0.5 200" the gain in dB grows from the edge over 0.5 s or 200 Hz: at 600 Hz, 100 Hz
    // inside, half of -20 is -10 dB. With "R 1.5 1000" it grows in time towards 1.5 s, so about
    // 0.75 s it is -10 dB as well. The band "0 1 3 -12 1.5 500 1000" narrows to 750 Hz at both
    // ends and covers 625 to 875 Hz at 0.75 s. After a band under Max, the region's smaller gain
    // changes nothing.
    const Case cases[] = {
        {"J 4 -6 0 200 0 2000 3 2000 3 200",
         {},
         {{250, 1950, 0.3, 2.7, -6.0, 0.1}, {20, 150, 0.3, 2.7, 0, 0.1}, {2050, 5000, 0.3, 2.7, 0, 0.1},
          {250, 1950, 3.2, 3.9, 0, 0.1}}},
        {"J 4 -6 0 200 0 2000 3 2000 3 200",
         {"-FCombineMax", "-Fbande", "b.txt"},
         {{20, 5000, 0.1, 3.9, 0, 0.01}}},
        {"0 1 3 -12 1.5 500 1000",
         {},
         {{560, 940, 1.4, 1.6, -12, 0.5}, {660, 840, 0.7, 0.8, -12, 0.5}, {660, 840, 2.2, 2.3, -12, 0.5},
          {450, 580, 0.7, 0.8, 0, 0.5}, {920, 1050, 0.7, 0.8, 0, 0.5}, {920, 1050, 2.2, 2.3, 0, 0.5}}},
        {"L 0.5 200 4 -20 0 500 0 1500 3 1500 3 500",
         {},
         {{980, 1020, 0.5, 2.5, -20, 0.3, 4096}, {595, 605, 0.5, 2.5, -10, 0.5, 4096},
          {400, 490, 0.5, 2.5, 0, 0.3, 4096}, {500, 500, 0.5, 2.5, 0, 0.5, 4096}}},
        {"R 1.5 1000 4 -20 0 500 0 1500 3 1500 3 500",
         {},
         {{600, 1400, 1.45, 1.55, -20, 0.3}, {600, 1400, 0.7, 0.8, -10, 0.5}, {600, 1400, 2.2, 2.3, -10, 0.5},
          {600, 1400, 2.95, 3.05, 0, 1.0}, {600, 1400, 3.1, 3.9, 0, 0.1}}},
        {"L 0 0 4 -20 0 500 0 1500 3 1500 3 500", {}, {{520, 1480, 0.3, 2.7, -20, 0.3}}},
    };
    dir->write("b.txt", "0 2 1 0 5120\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.regions) + (c.before.empty() ? "" : " after a band"));
        const std::vector<double> out = with_file("-Fsurface", c.regions, "noise10k.wav", c.before);
        ASSERT_EQ(out.size(), noisePlain.size());
        for (const Measure& m : c.measures)
            EXPECT_NEAR(gain_db(out, noisePlain, m.lo, m.hi, m.from, m.to, m.block), m.gainDb, m.tolerance)
                << m.lo << "-" << m.hi << " Hz, " << m.from << "-" << m.to << " s";
    }
}

TEST_F(RegionRuns, SurfacePrintout) {
    dir->write("regions.txt", "J 4 -6 0 200 0 2000 3 2000 3 200");
    dir->write("b.txt", "0 2 1 0 5120\n");
    struct Case {
        std::vector<std::string> filters;
        std::vector<std::string> printed;
    };
    // In a chain of band and surface just the later one applies the response. In the third case
    // denoise is expected before surface although it is given after it, and surface still applies
    // its own gains.
    const Case cases[] = {
        {{"-Fsurface", "regions.txt"},
         {"filtre-surface:moduletype", ":paramfile(regions.txt)", ":combine(Mul)", "filtre_mode:applyyes"}},
        {{"-FCombineMax", "-Fbande", "b.txt", "-Fsurface", "regions.txt"},
         {"filtre-bande:moduletype", ":combine(Max)", "filtre_mode:applyno", "filtre-surface:moduletype",
          ":combine(Max)", "filtre_mode:applyyes"}},
        {{"-Fsurface", "regions.txt", "-Fdenoise", "regions.txt", "-Ffshift", "0"},
         {"filtre-denois:moduletype", "filtre-surface:moduletype", "filtre_mode:applyyes", "filtre-fshift:moduletype"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"-v", "-Afft", "-Z", "-N1024", "-M1024", "-S", "noise10k.wav"};
        arguments.insert(arguments.end(), c.filters.begin(), c.filters.end());
        arguments.push_back("p.wav");
        RunResult result = run(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        size_t cursor = 0;
        for (const std::string& line : c.printed) {
            // The cursor stays at the start of the match, so the second ":combine(Max)" is looked
            // for from the surface line on and cannot be met by the band's own.
            cursor = result.err.find(line, cursor);
            ASSERT_NE(cursor, std::string::npos) << line << "\n" << result.err;
        }
        EXPECT_EQ(result.err.find(":combine(Direct)"), std::string::npos);
    }
}

TEST_F(RegionRuns, BadRegionFiles) {
    struct Case {
        const char* type;
        const char* content;
        int status;
        const char* text;
    };
    // The time-order files begin at 3 s and end at 2 s, or have a line at 0.5 s after one at 1 s;
    // the frequency-order file has 300 Hz as the low and 200 Hz as the high. Several surface
    // errors carry the prefix Surf_Filtre::fct_init and end with 255, others keep 214. The ramp
    // target at 2.5 s lies within the time span of both contours together but misses the first,
    // which ends at 1 s.
    const Case cases[] = {
        {"-Fdenoise", "", 214, "filtre-denois:badparameterfile(bad.txt)"},
        {"-Fdenoise", "j 4 x", 214, "filtre-denois:badparameterfile(bad.txt)"},
        {"-Fdenoise", "0 1 2 0 0 1 x", 214, "filtre-denois:badparameterfile(bad.txt)"},
        {"-Fdenoise", "3 1 2 0 0 1 2", 214, "general:badtimeorder(bad.txt)"},
        {"-Fdenoise", "0 1 2 0 0 300 200", 214, "filtre:badfreqorder"},
        {"-Fdenoise", "0 2 2 0 1 1 2 0.5 1 2", 214, "filtre:badtimeorder"},
        {"-Fsurface", "", 255, "Surf_Filtre::fct_initfiltre-surface:badparameterfile(bad.txt)"},
        {"-Fsurface", "J -1 0", 255, "Surf_Filtre::fct_initfiltre-surface:badparameterfile(bad.txt)"},
        {"-Fsurface", "L 1 1 4 0 0 0 x", 214, "filtre-surface:badparameterfile(bad.txt)"},
        {"-Fsurface", "3 1 2 0 0 1 2", 255, "Surf_Filtre::fct_initgeneral:badtimeorder(bad.txt)"},
        {"-Fsurface", "0 1 2 0 0 300 200", 255, "Surf_Filtre::fct_initfiltre:badfreqorder"},
        {"-Fsurface", "0 2 2 0 1 1 2 0.5 1 2", 255, "Surf_Filtre::fct_initfiltre:badtimeorder"},
        {"-Fsurface", "R 2.5 0 3 0 0 100 1 100 1 0 , 3 0 2 100 3 100 3 0", 214,
         "Surface::initGradientInfo -- Ramp traget does not intersect with curve\n"},
        {"-Fsurface", nullptr, 214, "util:bpopenerror"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + (c.content ? c.content : "(no file)"));
        // Removes the file of the case before, so that the case without content really finds none;
        // removing a file that is not there is no error.
        std::filesystem::remove(at("bad.txt"));
        if (c.content) dir->write("bad.txt", c.content);
        RunResult result = run({"-Afft", "-Z", "-N1024", "-M1024", "-S", "quiet10k.wav", c.type, "bad.txt", "bad.wav"});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
    }
}
