// Template-shaped filters from the command line on white noise (sigma 0.1, 8 s at 44.1 kHz, and
// at 10240 Hz for the masks): outputs compared with the unfiltered resynthesis (SNR in dB, or
// per-bin gains of Welch spectra in dB), printouts, and the statuses of bad files. The template
// files are written byte by byte by the tests.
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

// Runs the program on generated white noise and judges template-shaped filters against the
// unfiltered resynthesis rather than against the noise itself, so that what analysis and
// resynthesis do on their own cancels out. The suite set-up writes the inputs and makes that
// reference once; the tests share both and add parameter files to the same folder. Gains that are
// equal at all frequencies are checked sample by sample with snr_db, gains that depend on
// frequency with band_gain, and gains that change over time with level_db. Expected failures are
// checked through the exit status and the error text.
constexpr int kRate = 44100;
// A bin is 44100 / 4096 = 10.8 Hz wide for the main noise and 2.5 Hz wide at 10240 Hz.
constexpr int kWelch = 4096;

// Welch power spectrum of x[from, to) (Hann window, half overlap).
std::vector<double> welch(const std::vector<double>& x, size_t from, size_t to) {
    // Powers are summed over the blocks and not averaged, so a spectrum has meaning only in a
    // ratio with another one taken over the same range.
    std::vector<double> block(kWelch), packed(kWelch), power(kWelch / 2 + 1, 0.0);
    // A block has to fit whole before the end of the range and of the signal. A range shorter than
    // 4096 samples therefore gives a spectrum of zeros.
    for (size_t start = from; start + kWelch <= std::min(to, x.size()); start += kWelch / 2) {
        for (int i = 0; i < kWelch; ++i) block[i] = x[start + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / kWelch));
        spekra::realfft_double(block.data(), packed.data(), kWelch, 1, nullptr);
        // The packed spectrum holds bin k as two neighbours, 2k and 2k + 1. Bins 0 and kWelch / 2
        // are left at 0.
        for (int k = 1; k < kWelch / 2; ++k)
            power[k] += packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1];
    }
    return power;
}

// Mean gain in dB of out against reference over the Welch bins in [lo, hi] Hz, and its spread.
struct Gain {
    // The mean is taken over dB values, not powers. The worst value is the largest distance of one
    // bin from that mean, so it measures flatness and not the distance from an expected gain.
    double mean, worst;
};
// The rate must be that of both signals, since it turns bin numbers into Hz: bin 100 lies at 1077
// Hz for 44100 Hz but at 250 Hz for 10240 Hz.
Gain band_gain(const std::vector<double>& out, const std::vector<double>& reference, double lo, double hi,
               double rate = kRate, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, out.size());
    const std::vector<double> po = welch(out, from, to), pr = welch(reference, from, to);
    double sum = 0.0, worst = 0.0;
    int count = 0;
    std::vector<double> gains;
    // Skips the first and last bins, which welch leaves at 0 and which would make the ratio below
    // divide by zero.
    for (size_t k = 1; k + 1 < po.size(); ++k) {
        const double f = k * rate / kWelch;
        if (f < lo || f > hi) continue;
        // The floor keeps a completely silent bin at a large negative number instead of minus
        // infinity, so the mean stays finite.
        const double g = 10 * std::log10(std::max(po[k], 1e-300) / pr[k]);
        gains.push_back(g);
        sum += g;
        ++count;
    }
    const double mean = count ? sum / count : 0.0;
    for (double g : gains) worst = std::max(worst, std::fabs(g - mean));
    return {mean, worst};
}

// The scale is the gain the filter should have applied: the reference is multiplied by it, and
// whatever remains counts as error. A result of 100 dB means an error of about 1/100000 of the
// signal's amplitude.
double snr_db(const std::vector<double>& out, const std::vector<double>& reference, double scale = 1.0,
              size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min({to, out.size(), reference.size()});
    double signal = 0.0, error = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double r = scale * reference[i];
        signal += r * r;
        error += (out[i] - r) * (out[i] - r);
    }
    // Outputs of different lengths never pass: -1 is below the thresholds the tests use, even if
    // the common part matches.
    if (out.size() != reference.size()) return -1.0;
    return 10 * std::log10(signal / std::max(error, 1e-300));
}

// Level of out against reference over [from, to) seconds, in dB.
double level_db(const std::vector<double>& out, const std::vector<double>& reference, double from, double to) {
    double a = 0.0, b = 0.0;
    // Seconds are turned into samples with kRate, so this serves the 44.1 kHz signals only. The
    // range 0.49 to 0.51 s covers about 882 samples.
    for (size_t i = size_t(from * kRate); i < size_t(to * kRate) && i < out.size(); ++i) {
        a += out[i] * out[i];
        b += reference[i] * reference[i];
    }
    return 10 * std::log10(a / b);
}

// Kind 3 stores pairs, so its frame count is half the number of floats: 10 floats give a count of
// 5. For other kinds the count is the number of floats, which lets the tests of bad files pass
// unknown kinds through here too.
std::string template_file(int32_t mode, float rate, const std::vector<std::pair<float, std::vector<float>>>& frames) {
    Bytes b = template_header(mode, rate);
    for (const auto& [time, values] : frames)
        template_frame(b, time, mode == 3 ? int32_t(values.size() / 2) : int32_t(values.size()), values);
    return b.str();
}

class TemplateRuns : public krvtest::filters::RunFolder<TemplateRuns> {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        // The fixed seed gives the same noise in each run. Both signals draw from one generator in
        // turn, so changing the length of the first also changes the samples of the second.
        std::mt19937 random(17);
        std::normal_distribution<double> gauss(0.0, 0.1);
        std::vector<double> noise(8 * kRate), noise10k(8 * 10240);
        for (double& v : noise) v = gauss(random);
        for (double& v : noise10k) v = gauss(random);
        write_sound(at("noise.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, noise.size(),
                    [&](int64_t i, int) { return noise[size_t(i)]; }, kRate);
        write_sound(at("noise10k.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, noise10k.size(),
                    [&](int64_t i, int) { return noise10k[size_t(i)]; }, 10240);
        // 513 values from 0 to 22050 Hz are 22050 / 512 = 43.0664 Hz apart, the step that
        // FlatTemplateHalvesTheSound looks for in the printout.
        dir->write("flat05.gab", template_file(1, 44100.0f, {{0.0f, std::vector<float>(513, 0.5f)}}));
        // Unity gain at 0 s and a gain of 10 (20 dB) at 1 s, so the time between the two shows how
        // the filter interpolates.
        dir->write("two.gab", template_file(1, 44100.0f, {{0.0f, std::vector<float>(513, 1.0f)},
                                                           {1.0f, std::vector<float>(513, 10.0f)}}));
        // 257 values at a rate of 22050 Hz reach only 11025 Hz, again in steps of 43.07 Hz. The
        // gain is 1 up to value 128 (5512.5 Hz) and 0.1 from value 129 (5555.6 Hz) on.
        std::vector<float> half(257, 1.0f);
        std::fill(half.begin() + 129, half.end(), 0.1f);
        dir->write("half.gab", template_file(1, 22050.0f, {{0.0f, half}}));
        dir->write("c.txt", "-300 300\n");
        dir->write("bp.txt", "0 0 2 100 -6 5000 -6\n");
        // Has to follow the writing of noise.wav. It uses the same analysis options as filter_run,
        // so a filtered output differs from it by the filter alone.
        plain = run_ok({"-Afft", "-Z", "-S", "noise.wav", "plain.wav"});
    }
    // korvane -Afft -Z [more] -S noise.wav <filters> out
    static RunResult filter_run(const std::vector<std::string>& filters, const std::string& out = "out.wav",
                                const std::vector<std::string>& more = {}) {
        // The -v option makes the program print the settings that expect_in_order searches for.
        // Extra options go before the input, filters after it, and the output name comes last.
        std::vector<std::string> arguments{"-v", "-Afft", "-Z"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.insert(arguments.end(), {"-S", "noise.wav"});
        arguments.insert(arguments.end(), filters.begin(), filters.end());
        arguments.push_back(out);
        return run(arguments);
    }
    static std::vector<double> filtered(const std::vector<std::string>& filters, const std::string& out = "out.wav",
                                        const std::vector<std::string>& more = {}) {
        RunResult result = filter_run(filters, out, more);
        // A fatal assertion cannot be used in a function that returns a value, so a failed run is
        // recorded here and returned as an empty vector.
        EXPECT_EQ(result.status, 0) << result.err;
        if (result.status != 0) return {};
        return read_sound(at(out)).samples;
    }
    static void expect_in_order(const std::string& err, const std::vector<std::string>& lines) {
        size_t cursor = 0;
        for (const std::string& line : lines) {
            const size_t next = err.find(line, cursor);
            ASSERT_NE(next, std::string::npos) << line << "\n" << err;
            // The next search starts after the beginning of this match, so one occurrence cannot
            // satisfy two entries.
            cursor = next + 1;
        }
    }

    static inline std::vector<double> plain;
};

}  // namespace

TEST_F(TemplateRuns, FlatTemplateHalvesTheSound) {
    RunResult result = filter_run({"-Fgabarit", "flat05.gab"});
    ASSERT_EQ(result.status, 0) << result.err;
    expect_in_order(result.err, {"filtre-gabarit:moduletype", ":combine(Direct)",
                                 ":mod(1,Amplitude only)", ":pas(43.0664",
                                 "filtre-gabarit:descrcp"});
    // The plain resynthesis is scaled by the template's 0.5, so the filter must halve the samples
    // and change nothing else.
    EXPECT_GE(snr_db(read_sound(at("out.wav")).samples, plain, 0.5), 100.0);

    // Inside a chain (Mul) the same.
    RunResult chained = filter_run({"-Fclip", "c.txt", "-Fgabarit", "flat05.gab"}, "mul.wav");
    // With another filter in front, the template multiplies into the chain instead of acting
    // directly, hence the different combine text. The clip filter must leave this noise as it is
    // for the SNR to hold.
    ASSERT_EQ(chained.status, 0) << chained.err;
    expect_in_order(chained.err, {"filtre-gabarit:moduletype", ":combine(Mul)", "filtre_mode:applyyes"});
    EXPECT_GE(snr_db(read_sound(at("mul.wav")).samples, plain, 0.5), 100.0);

    // Stretched.
    const std::vector<double> stretched = run_ok({"-Afft", "-Z", "-D1.5", "-S", "noise.wav", "plain15.wav"});
    // The reference needs the same stretch, because snr_db rejects outputs of another length.
    EXPECT_GE(snr_db(filtered({"-Fgabarit", "flat05.gab"}, "flat15.wav", {"-D1.5"}), stretched, 0.5), 100.0);
}

TEST_F(TemplateRuns, TemplatesGlideGeometrically) {
    const std::vector<double> out = filtered({"-Fgabarit", "two.gab"});
    ASSERT_FALSE(out.empty());
    // Halfway between gains 1 and 10 a geometric glide gives the square root of 10, or 10 dB. A
    // linear one would give 5.5, or 14.8 dB.
    EXPECT_NEAR(level_db(out, plain, 0.49, 0.51), 10.0, 0.2);
    // Starting at 1.1 s leaves room for frames that straddle the last template at 1 s. From there
    // on its gain of 10 holds.
    EXPECT_NEAR(level_db(out, plain, 1.1, 7.9), 20.0, 0.01);
    EXPECT_GE(snr_db(out, plain, 10.0, size_t(1.1 * kRate)), 100.0);

    // -noex: from the last template's time on the frames pass unchanged.
    const std::vector<double> noex = filtered({"-Fgabarit-noex", "two.gab"}, "noex.wav");
    ASSERT_FALSE(noex.empty());
    EXPECT_NEAR(level_db(noex, plain, 0.49, 0.51), 10.0, 0.2);
    EXPECT_GE(snr_db(noex, plain, 1.0, size_t(1.1 * kRate)), 100.0);
}

TEST_F(TemplateRuns, HalfRateTemplateIsMapped) {
    RunResult result = filter_run({"-Fgabarit", "half.gab"}, "half.wav");
    ASSERT_EQ(result.status, 0) << result.err;
    expect_in_order(result.err, {"filtre-gabarit:moduletype", "filtre-gabarit:descrint"});
    const std::vector<double> out = read_sound(at("half.wav")).samples;
    // This band lies wholly above the template's own 11025 Hz, so it shows that the last value,
    // 0.1, carries on upwards.
    const Gain high = band_gain(out, plain, 11100, 21500);
    EXPECT_NEAR(high.mean, -20.0, 0.2);
    EXPECT_LE(high.worst, 0.2);
    // Stops below 5512.5 Hz, where the step from 1 to 0.1 begins.
    const Gain low = band_gain(out, plain, 50, 5400);
    EXPECT_NEAR(low.mean, 0.0, 0.05);
}

TEST_F(TemplateRuns, DataOutputTemplateRoundTrip) {
    // The program writes a template itself and then reads it back. Only the status and the printed
    // kind and grid are checked, not the samples.
    ASSERT_EQ(run({"-Afft", "-Og1", "-S", "noise.wav", "self.gab"}).status, 0);
    RunResult result = filter_run({"-Fgabarit", "self.gab"}, "self.wav");
    ASSERT_EQ(result.status, 0) << result.err;
    expect_in_order(result.err, {":mod(1,Amplitude only)", "filtre-gabarit:descrcp"});
}

TEST_F(TemplateRuns, BreakPointFiles) {
    // -6 dB is a factor of 0.501. Both points have this level and the curve is extrapolated, so
    // the gain also holds below 100 Hz and above 5000 Hz and one scale fits the whole sound.
    const double gain = std::pow(10.0, -6.0 / 20.0);
    RunResult result = filter_run({"-Fbreakpt", "bp.txt"}, "bp.wav");
    ASSERT_EQ(result.status, 0) << result.err;
    expect_in_order(result.err, {"filtre-breakpt:moduletype", ":combine(Direct)",
                                 ":extrapolate(yes)", ":transparent(no)"});
    const std::vector<double> text = read_sound(at("bp.wav")).samples;
    EXPECT_GE(snr_db(text, plain, gain), 100.0);

    dir->write("bp.bin", Bytes().text("BPBINARY").f32(0.0f).i32(0).i32(2).floats({100, -6, 5000, -6}).str());
    // Text and binary describe the same curve, so the samples must be identical and not merely
    // close.
    EXPECT_EQ(filtered({"-Fbreakpt", "bp.bin"}, "bpbin.wav"), text);
    dir->write("crlf.txt", "# gain\r\n0 0 2 100 -6 5000 -6 # flat\r\n");
    EXPECT_EQ(filtered({"-Fbreakpt", "crlf.txt"}, "crlf.wav"), text);

    // Transparent at 0 dB: up to 100 Hz untouched; from 1 s on the full curve.
    dir->write("tr.txt", "0\n0 0 2 100 0 5000 0\n1 0 2 100 0 5000 -20\n");
    RunResult transp = filter_run({"-Fbreakpt-transp", "tr.txt"}, "tr.wav");
    ASSERT_EQ(transp.status, 0) << transp.err;
    expect_in_order(transp.err, {"filtre-breakpt:moduletype", ":transparent(yes)"});
    const std::vector<double> tr = read_sound(at("tr.wav")).samples;
    // Measures after the second curve has taken over at 1 s, with 0.1 s to spare. That curve falls
    // from 0 dB at 100 Hz to -20 dB at 5000 Hz, and the two bands lie outside these points.
    const size_t from = size_t(1.1 * kRate);
    EXPECT_NEAR(band_gain(tr, plain, 6000, 21000, kRate, from).mean, -20.0, 0.05);
    EXPECT_NEAR(band_gain(tr, plain, 20, 80, kRate, from).mean, 0.0, 0.1);
}

TEST_F(TemplateRuns, HarmonicAndMaskFiles) {
    Bytes harmonic;
    // At a spacing of 100 Hz there is room for 22050 / 100 = 220 whole steps below half the sample
    // rate, hence 220 values. BadFiles shows that 219 are refused.
    harmonic.f32(0.0f).f32(1.0f).f32(100.0f).floats(std::vector<float>(220, 0.5f));
    dir->write("h.bin", harmonic.str());
    RunResult result = filter_run({"-Fharmony", "h.bin"}, "h.wav");
    ASSERT_EQ(result.status, 0) << result.err;
    expect_in_order(result.err, {"filtre-harmony:moduletype", ":combine(Direct)"});
    EXPECT_GE(snr_db(read_sound(at("h.wav")).samples, plain, 0.5), 100.0);

    // 65 bins of 80 Hz: bins 0-9 muted by the mask, 10-29 kept by it, the rest kept from connection.
    dir->write("mask.bin", Bytes().i16(10).i16(20).str());
    const std::vector<std::string> small{"-N128", "-M128"};
    // The masks need a reference of their own, made from the 10240 Hz noise with the same
    // 128-point analysis.
    const std::vector<double> plain10k = run_ok({"-Afft", "-Z", "-N128", "-M128", "-S", "noise10k.wav", "p10k.wav"});
    RunResult masked = run({"-v", "-Afft", "-Z", "-N128", "-M128", "-S", "noise10k.wav", "-Fcomgab", "mask.bin", "m.wav"});
    ASSERT_EQ(masked.status, 0) << masked.err;
    expect_in_order(masked.err, {"filtre-compressed-gab:moduletype", ":combine(Mul)"});
    const std::vector<double> out = read_sound(at("m.wav")).samples;
    // Muted bins 0 to 9 reach up to 720 Hz and kept ones start at 800 Hz. The bands stop at 600 Hz
    // and start at 1000 Hz to stay clear of the edge.
    EXPECT_LE(band_gain(out, plain10k, 50, 600, 10240).mean, -40.0);
    const Gain kept = band_gain(out, plain10k, 1000, 5000, 10240);
    EXPECT_NEAR(kept.mean, 0.0, 0.05);
}

TEST_F(TemplateRuns, BadFiles) {
    struct Case {
        const char* type;
        std::string content;
        int status;
        std::string text;
    };
    std::vector<float> full(513, 1.0f);
    // The number in a break-point message is a character offset from 0: in "0 0 2 100 -6 5000 x"
    // the x is at 18. In the two-line case the first line takes 21 characters, and 26 is the place
    // just after the count in the second. One entry checks one piece of text, so the same bytes
    // appear twice where two pieces are expected.
    const Case cases[] = {
        {"-Fgabarit", Bytes().i32(1).f32(44100.0f).str(), 255, "Gabarit_Filtre::Gabarit_Filtre"},
        {"-Fgabarit", Bytes().i32(1).f32(44100.0f).str(), 255, "filtre-gabarit:fileheaderr(bad.bin)"},
        {"-Fgabarit", template_header(1, 44100.0f).str(), 255, "Module_Filtre::fct_init\nfiltre:fileempty"},
        // A file that is not SDIF is a binary template: "SDIX" is its kind, the next words its rate
        // and the length of its text, which runs past the end of this file; no frame is left.
        {"-Fgabarit", Bytes().text("SDIXabcdefghijkl").str(), 255, "Module_Filtre::fct_init\nfiltre:fileempty"},
        // With a text length of 0 its frame is read, and "SDIX" is no kind of template.
        {"-Fgabarit", Bytes().text("SDIX").f32(44100.0f).i32(0).f32(0.0f).i32(513).i32(0).i32(0).floats(full).str(), 214,
         "filtre-gabarit:badformat"},
        {"-Fgabarit", template_file(4, 44100.0f, {{0.0f, full}}), 214, "filtre-gabarit:badformat"},
        {"-Fgabarit", template_file(999, 44100.0f, {{0.0f, full}}), 214, "filtre-gabarit:badformat"},
        {"-Fgabarit", template_header(1, 44100.0f).f32(0.0f).i32(513).i32(0).i32(0).floats({1, 2}).str(), 214,
         "filtre-gabarit:incompleteframe(bad.bin)"},
        {"-Fgabarit", template_header(1, 44100.0f).f32(0.0f).i32(0).i32(0).i32(0).str(), 214,
         "filtre-gabarit:incompleteframe(bad.bin)"},
        {"-Fgabarit", template_file(1, 44100.0f, {{1.0f, full}, {0.5f, full}}), 214, "general:badtimeorder(bad.bin)"},
        {"-Fbreakpt", "", 255, "Module_Filtre::fct_init\nfiltre:fileempty"},
        {"-Fbreakpt", "0 0 2 100 -6 5000 x\n", 214, "filtre-breakpt:fileformaterror(bad.bin,18)"},
        {"-Fbreakpt", Bytes().text("BPBINARX").f32(0.0f).i32(0).i32(2).floats({100, -6, 5000, -6}).str(), 214,
         "filtre-breakpt:fileformaterror(bad.bin"},
        {"-Fbreakpt", "0 0 2 100 -6 5000 -6\n1 1 2 100 0 5000 0\n", 214,
         "filtre-breakpt:fileformaterrormc(bad.bin,26)"},
        {"-Fbreakpt", "0 0 0\n", 214, "filtre-breakpt:nopoints"},
        {"-Fbreakpt", "0 5 1 100 -6\n", 214, "filtre-breakpt:fileformat"},
        {"-Fbreakpt", Bytes().text("BPBINARY").f32(0.0f).i32(0).i32(1 << 30).floats({100, -6}).str(), 214,
         "filtre-breakpt:fileformaterror(bad.bin"},
        {"-Fbreakpt", "0 0 2 100 -6 5000 -6 x\n", 255,
         "BreakPoint_Filter::fct_read::parameter file bad.bin line contains unexpected content"},
        {"-Fharmony", Bytes().f32(0.0f).f32(4.0f).f32(100.0f).floats(std::vector<float>(220, 0.5f)).str(), 214,
         "filtre-harmony:badformat"},
        {"-Fharmony", Bytes().f32(0.0f).f32(1.0f).f32(100.0f).floats(std::vector<float>(219, 0.5f)).str(), 214,
         "filtre-harmony:badformat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.text);
        // Each case overwrites the same file, whose name must stay bad.bin because several
        // expected messages contain it.
        dir->write("bad.bin", c.content);
        RunResult result = run({"-Afft", "-Z", "-S", "noise.wav", c.type, "bad.bin", "bad.wav"});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
    }
}

TEST_F(TemplateRuns, MasksOnlyGoForward) {
    dir->write("mask.bin", Bytes().i16(10).i16(20).str());
    dir->write("pos.txt", "0\n22050\n");
    // The two listed positions rise, yet the run must still end with the fatal status.
    RunResult result = run({"-Afft", "-Z", "-Ipos", "pos.txt", "-S", "noise.wav", "-Fcomgab", "mask.bin", "p.wav"});
    EXPECT_EQ(result.status, 214) << result.err;
    EXPECT_NE(result.err.find("filtre-compressed-gab:only-forward"), std::string::npos) << result.err;
}
