// Noise subtraction from the command line: white Gaussian noise at 44.1 kHz against a model
// measured from another take of the same noise, levels relative to the unfiltered
// resynthesis, the printout, stereo models and selections and the statuses of bad input.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "driver/program_runs.h"
#include "dsp/spekra_fft.h"
#include "modules/filters/filter_run_folder.h"
#include "noise_model_file.h"
#include "sound_files.h"

using namespace krvtest;

namespace {

constexpr int kRate = 44100;
constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// A fixed seed gives the same samples in each run, so the level limits below do not vary by
// chance. The standard deviation of 0.05 keeps the peaks far from full scale.
std::vector<double> white(unsigned seed, double seconds) {
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 0.05);
    std::vector<double> x(static_cast<size_t>(seconds * kRate));
    for (double& v : x) v = gauss(random);
    return x;
}

double rms_middle(const std::vector<double>& x) {
    // Leaves out the first and last tenth, where the edges of the resynthesis would disturb the
    // level. An empty vector gives 0 / 0, a NaN, and each comparison with it fails.
    const size_t from = x.size() / 10, to = x.size() * 9 / 10;
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += x[i] * x[i];
    return std::sqrt(sum / double(to - from));
}

double level_db(const std::vector<double>& out, const std::vector<double>& reference) {
    // Half the RMS gives about -6 dB, and a tenth gives -20 dB.
    return 20 * std::log10(rms_middle(out) / rms_middle(reference));
}

// Scales the reference first, so that an output expected at a tenth of the level can be checked
// with 0.1. Only the common length is compared, so a missing tail would go unnoticed. Identical
// signals would divide by zero, hence the tiny lower limit on the error; two empty ones give minus
// infinity and fail the tests.
double snr_db(const std::vector<double>& out, const std::vector<double>& reference, double scale = 1.0) {
    const size_t n = std::min(out.size(), reference.size());
    double signal = 0.0, error = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double r = scale * reference[i];
        signal += r * r;
        error += (out[i] - r) * (out[i] - r);
    }
    return 10 * std::log10(signal / std::max(error, 1e-300));
}

std::vector<double> channel_of(const SoundData& s, int c) {
    std::vector<double> out;
    for (int64_t i = 0; i < s.frames; ++i) out.push_back(s.at(i, c));
    return out;
}

// Power in [lo, hi] Hz (inside) or outside [lo, hi] (!inside) over the middle 80 %: Hann-windowed
// blocks of 8192 samples, half overlap.
double band_power(const std::vector<double>& x, double lo, double hi, bool inside) {
    // At 44.1 kHz a bin is 5.38 Hz wide, so the band from 990 to 1010 Hz covers four bins, 184 to
    // 187. The sum is not normalised; only the ratio of two results for inputs of the same length
    // means something.
    const int n = 8192;
    std::vector<double> block(n), packed(n);
    double sum = 0.0;
    for (size_t start = x.size() / 10; start + n <= x.size() * 9 / 10; start += n / 2) {
        for (int i = 0; i < n; ++i) block[i] = x[start + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / n));
        spekra::realfft_double(block.data(), packed.data(), n, 1, nullptr);
        // Starts at 1 because the first pair of the packed spectrum is not an ordinary complex
        // bin: it holds the real values of DC and Nyquist.
        for (int k = 1; k < n / 2; ++k) {
            const double f = double(k) * kRate / n;
            if ((f >= lo && f <= hi) == inside) sum += packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1];
        }
    }
    return sum;
}

class SubtractRuns : public krvtest::filters::RunFolder<SubtractRuns> {
protected:
    static void SetUpTestSuite() {
        // Must come first, since at() and run() need the folder. The files made here are shared by
        // all tests of the suite, so a test must write its own models under other names.
        dir = new TempDir;
        noise = white(1, 3.0);
        // Another seed, so the model never sees the samples it is later used on: the filter has to
        // work from the statistics of the noise alone.
        const std::vector<double> noise2 = white(2, 2.0);
        write_sound(at("white.wav"), kWavFloat, 1, noise.size(), [](int64_t i, int) { return noise[size_t(i)]; }, kRate);
        write_sound(at("white2.wav"), kWavFloat, 1, noise2.size(), [&](int64_t i, int) { return noise2[size_t(i)]; },
                    kRate);
        // The same noise with a sine of amplitude 0.3 at 1 kHz, far above the noise in its own
        // bins.
        write_sound(at("tone.wav"), kWavFloat, 1, noise.size(), [](int64_t i, int) {
            return noise[size_t(i)] + 0.3 * std::sin(2 * M_PI * 1000.0 * double(i) / kRate);
        }, kRate);
        // Both channels carry the mono noise, so either output channel can be compared with the
        // mono reference.
        write_sound(at("stereo.wav"), kWavFloat, 2, noise.size(), [](int64_t i, int) { return noise[size_t(i)]; }, kRate);
        measured = new MeasuredNoise(measure_noise(noise2));
        write_noise_model(at("model.sdif"), model_of({*measured}));
        // The reference for most levels is the unfiltered resynthesis and not the input file, so
        // that changes made by analysis and synthesis themselves cancel out.
        plain = run_ok({"-A", "-Z", "-S", "white.wav", "plain.wav"});
    }
    // Hides the function of the same name in RunFolder, which is then not called for this suite;
    // the folder therefore has to be deleted here too.
    static void TearDownTestSuite() {
        delete dir;
        delete measured;
        dir = nullptr;
        measured = nullptr;
    }

    // A model with one data frame per stream, in stream order.
    static NoiseModel model_of(const std::vector<MeasuredNoise>& streams, int headerStream = -1) {
        NoiseModel m;
        // The channel count follows from the number of streams, and stream s takes the s-th
        // measurement.
        m.channels = static_cast<int>(streams.size());
        m.headerStream = headerStream;
        for (size_t s = 0; s < streams.size(); ++s) {
            NoiseModelFrame f;
            f.stream = static_cast<int>(s);
            f.time = streams[s].time;
            f.mean = streams[s].mean;
            f.deviation = streams[s].deviation;
            m.frames.push_back(f);
        }
        return m;
    }
    // A mean of 1e6 in each of the 513 bins is so far above the test noise that the subtraction
    // leaves only the gain floor.
    static MeasuredNoise loud() {
        MeasuredNoise m;
        m.mean.assign(513, 1e6);
        m.deviation.assign(513, 1.0);
        m.time = 1.0;
        return m;
    }

    static std::vector<double> subtract(const std::vector<std::string>& options, const std::string& input = "white.wav",
                                        const std::string& model = "model.sdif", const char* type = "-Fsub") {
        // The options go between the model and the output, and the output must stay last because
        // run_ok reads the file named there. Each call overwrites out.wav, but the samples have
        // been read into memory by then.
        std::vector<std::string> arguments{"-A", "-Z", "-S", input, type, model};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back("out.wav");
        return run_ok(arguments);
    }

    static inline std::vector<double> noise;
    static inline MeasuredNoise* measured = nullptr;
    static inline std::vector<double> plain;
};

}  // namespace

TEST_F(SubtractRuns, FloorOneLeavesTheInputAlone) {
    ASSERT_FALSE(plain.empty());
    // A floor of 0 dB below the input means a gain of at least 1, so nothing may be taken away
    // whatever the model says.
    EXPECT_GE(snr_db(subtract({"-avbeta", "0"}), plain), 90.0);
}

TEST_F(SubtractRuns, SubtractionOnMatchedNoise) {
    struct Case {
        std::vector<std::string> options;
        double low, high;  // dB re the unfiltered run
    };
    // Over-subtraction and a share of the deviation remove more than the defaults, an exponent of
    // 2 removes less. With floors of 3 and 6 dB the floor decides nearly everything, so the level
    // must lie within 5 % of it in dB. The -200 only stands for no lower limit.
    const Case cases[] = {
        {{}, -12.0, -9.0},
        {{"-avgamma", "2"}, -6.0, -3.0},
        {{"-avalpha", "2"}, -200.0, -22.0},
        {{"-avsfac", "1"}, -21.0, -16.5},
        {{"-avbeta", "3"}, -3.15, -2.85},
        {{"-avbeta", "6"}, -6.3, -5.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[0]);
        const std::vector<double> out = subtract(c.options);
        ASSERT_FALSE(out.empty());
        const double level = level_db(out, plain);
        EXPECT_GE(level, c.low);
        EXPECT_LE(level, c.high);
    }
}

TEST_F(SubtractRuns, ThePartialOfAToneSurvives) {
    const std::vector<double> unfiltered = run_ok({"-A", "-Z", "-S", "tone.wav", "plain_tone.wav"});
    const std::vector<double> out = subtract({}, "tone.wav");
    ASSERT_FALSE(out.empty());
    // Compares the narrow band around the tone with the same band of the unfiltered run; the tone
    // may lose or gain no more than half a dB.
    const double partial = 10 * std::log10(band_power(out, 990, 1010, true) / band_power(unfiltered, 990, 1010, true));
    EXPECT_NEAR(partial, 0.0, 0.5);
    // The band left out is wider than the one measured above, so that the skirts of the tone do
    // not count as noise. What remains must drop as much as pure noise does with the defaults.
    const double rest = 10 * std::log10(band_power(out, 920, 1080, false) / band_power(unfiltered, 920, 1080, false));
    EXPECT_GE(rest, -12.0);
    EXPECT_LE(rest, -9.0);
}

TEST_F(SubtractRuns, AFarLouderModelLeavesTheFloor) {
    write_noise_model(at("loud.sdif"), model_of({loud()}));
    struct Case {
        const char* type;
        std::vector<std::string> options;
    };
    const Case cases[] = {{"-Fsub", {"-avbeta", "20"}}, {"-Fsub", {"-avbeta", "20", "-avgamma", "2"}},
                          {"-Fsub-det", {"-avbeta", "20"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.options.back());
        const std::vector<double> out = subtract(c.options, "white.wav", "loud.sdif", c.type);
        ASSERT_FALSE(out.empty());
        // A floor of 20 dB is a gain of 0.1, so the output must be the unfiltered run times 0.1,
        // with either exponent and with the -det type.
        EXPECT_GE(snr_db(out, plain, 0.1), 90.0);
    }
}

TEST_F(SubtractRuns, Printout) {
    auto printed = [](const std::vector<std::string>& arguments, const std::vector<std::string>& lines) {
        RunResult result = run(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        // Starts at the heading of this filter, so that equal texts printed earlier cannot match.
        // Each search begins where the last one hit, which checks the order of the lines as well
        // as their presence.
        size_t cursor = result.err.find("filtre-subtract:moduletype");
        ASSERT_NE(cursor, std::string::npos) << result.err;
        for (const std::string& line : lines) {
            const size_t next = result.err.find(line, cursor);
            ASSERT_NE(next, std::string::npos) << line << "\n" << result.err;
            cursor = next;
        }
    };
    // The bin spacing is 44100 / 1024 = 43.066406 Hz, which fits the 513 bins. The model has as
    // many bins as the analysis here.
    printed({"-v", "-A", "-Z", "-S", "white.wav", "-Fsub", "model.sdif", "p.wav"},
            {":paramfile(model.sdif)", ":spectrum(513)", ":def(43.066", ":pas(43.066406)", ":factor(0.000)",
             ":alpha(1.000)", ":beta_s(120.000)", ":relax(0.000)", ":subdetno", ":extrapolate(yes)",
             ":descrcp"});
    printed({"-v", "-A", "-Z", "-S", "white.wav", "-Fsub-det-noex", "model.sdif", "-avbeta", "20", "p.wav"},
            {":beta_s(20", ":subdetyes", ":extrapolate(no)"});
    NoiseModel wide;
    // With 1025 bins the model no longer matches the 513 of the analysis, and the printout must
    // end with another description.
    wide.frames.push_back(flat_frame(1025, 0.01, 0.001));
    write_noise_model(at("wide.sdif"), wide);
    printed({"-v", "-A", "-Z", "-S", "white.wav", "-Fsub", "wide.sdif", "p.wav"}, {":descrint"});
}

// With the installed catalogue every label of the printout ends before the colon of column 32.
TEST_F(SubtractRuns, PrintoutLabelsFitBeforeTheColon) {
    RunOptions options;
    options.workingDir = dir->path();
    for (const char* type : {"-Fsub", "-Fsub-det"}) {
        SCOPED_TRACE(type);
        RunResult result = run_program({KRV_PROGRAM, "-v", "-A", "-Z", "-S", "white.wav", type, "model.sdif",
                                        "-avbeta", "20", "p.wav"},
                                       options);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string det = std::string(type) == "-Fsub" ? "no" : "yes";
        // The line end is part of the searched text, so a value with extra digits would not pass.
        for (const std::string& line : {std::string(" factor on the noise deviation  : 0.000\n"),
                                        std::string(" over-subtraction factor        : 1.000\n"),
                                        std::string(" gain floor in dB below 0       : 20\n"),
                                        " removes the steady noise part  : " + det + "\n"})
            EXPECT_NE(result.err.find(line), std::string::npos) << line << result.err;
    }
}

TEST_F(SubtractRuns, StereoModelsAndSelections) {
    // Stream 0 fits the noise and stream 1 is far too loud, so the level of an output channel
    // tells which stream was used for it.
    write_noise_model(at("two.sdif"), model_of({*measured, loud()}));
    write_noise_model(at("two_h1.sdif"), model_of({*measured, loud()}, 1));
    const std::vector<double> unfilteredLeft = plain;
    struct Case {
        const char* model;
        double left;  // 0: 0.1 x unfiltered; otherwise the level as in the matched case
        double right;
    };
    // Without a selection each channel takes its own stream. Selecting stream 1 gives the loud
    // model to both, and a model with one stream serves both channels.
    const Case cases[] = {{"two.sdif", -10.4, 0}, {"two_h1.sdif::#1", 0, 0}, {"model.sdif", -10.4, -10.4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        RunResult result = run({"-A", "-Z", "-S", "stereo.wav", "-Fsub", c.model, "-avbeta", "20", "st.wav"});
        ASSERT_EQ(result.status, 0) << result.err;
        const SoundData out = read_sound(at("st.wav"));
        ASSERT_EQ(out.channels, 2);
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<double> x = channel_of(out, ch);
            const double expected = ch == 0 ? c.left : c.right;
            if (expected == 0)
                EXPECT_GE(snr_db(x, unfilteredLeft, 0.1), 90.0) << ch;
            else
                EXPECT_NEAR(level_db(x, unfilteredLeft), expected, 1.6) << ch;
        }
    }
    // The same selection worked for two_h1.sdif; the two models differ only in the header stream,
    // so the refusal comes from the header and not from the data frames.
    RunResult refused = run({"-A", "-Z", "-S", "stereo.wav", "-Fsub", "two.sdif::#1", "st.wav"});
    EXPECT_EQ(refused.status, 255);
    EXPECT_NE(refused.err.find("filtre-subtract:fileheaderr"), std::string::npos) << refused.err;

    const std::vector<double> one = run_ok({"-mt", "1", "-A", "-Z", "-S", "stereo.wav", "-Fsub", "two.sdif", "mt1.wav"});
    const std::vector<double> two = run_ok({"-mt", "2", "-A", "-Z", "-S", "stereo.wav", "-Fsub", "two.sdif", "mt2.wav"});
    ASSERT_FALSE(one.empty());
    // Compared sample by sample without tolerance: the -mt setting must not change the result at
    // all.
    EXPECT_EQ(one, two);
}

TEST_F(SubtractRuns, BadInput) {
    // A model with a header but no data frame, which has to end in the message for an empty file.
    write_noise_model(at("empty_data.sdif"), NoiseModel{});
    // The second data frame is read while the run goes on, in the filter's thread.
    NoiseModel order;
    // The times run backwards, 1.0 and then 0.5.
    order.frames = {flat_frame(513, 0.01, 0.001, 1.0), flat_frame(513, 0.01, 0.001, 0.5)};
    write_noise_model(at("order.sdif"), order);
    NoiseModel noInfo;
    noInfo.frames = {flat_frame(513, 0.01, 0.001, 1.0)};
    // The frame has its spectrum but lacks the matrix with the frame information, which the filter
    // insists on.
    noInfo.frames[0].withFrameInfo = false;
    write_noise_model(at("noinfo.sdif"), noInfo);
    struct Case {
        std::vector<std::string> arguments;  // before the output
        int status;
        const char* text;
    };
    // A file of another format and a missing file give the same message. The out-of-order model is
    // tried with and without -mt 3, because an error in another thread must reach the exit status
    // too. A missing file for -avbeta is reported by another reader, with status 214 instead of
    // 255.
    const Case cases[] = {
        {{"-Fsub", "white.wav"}, 255, "filtre-subtract:nosdiffile(white.wav)"},
        {{"-Fsub", "missing.sdif"}, 255, "filtre-subtract:nosdiffile(missing.sdif)"},
        {{"-Fsub", "model.sdif::#0,1"}, 255, "filtre-subtract:badstreamsel"},
        {{"-Fsub", "empty_data.sdif"}, 255, "filtre:fileempty"},
        {{"-Fsub", "order.sdif"}, 255, "general:badtimeorder(order.sdif)"},
        {{"-Fsub", "order.sdif", "-mt", "3"}, 255, "general:badtimeorder(order.sdif)"},
        {{"-Fsub", "noinfo.sdif"}, 255, "filtre-subtract:noigbfmatrixinframe(noinfo.sdif)"},
        {{"-Fsub", "model.sdif", "-avgamma", "3"}, 255, "leccmd:parameterranged"},
        {{"-Fsub", "model.sdif", "-avbeta", "missing.txt"}, 214, "general:bpffilereaderror"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1] + (c.arguments.size() > 2 ? " " + c.arguments[2] : ""));
        std::vector<std::string> arguments{"-A", "-Z", "-S", "white.wav"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        arguments.push_back("bad.wav");
        RunResult result = run(arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
    }
}

// A model the program wrote itself ("-OM1"), then damaged: a damaged data frame gives the SDIF
// error after the reader's context line, a damaged header keeps the model's own messages, and no
// run writes a sound.
TEST_F(SubtractRuns, DamagedModelsTheProgramWrote) {
    RunResult made = run({"-A", "-S", "white2.wav", "-OM1", "own.sdif"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::ifstream in(at("own.sdif"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The data frame: its header (signature, size, time, stream, matrix count), an IGBF matrix of
    // one row of two floats, then the 1AVS matrix.
    size_t frame = 0;
    // The signature may also occur elsewhere in the file, so the IGBF signature 24 bytes further
    // on is required as well: that is the length of the frame header (4 + 4 + 8 + 4 + 4). Zero can
    // mean not found, since the file starts with its own header.
    for (size_t p = 0; p + 28 <= bytes.size() && !frame; ++p)
        if (bytes.compare(p, 4, "1AVS") == 0 && bytes.compare(p + 24, 4, "IGBF") == 0) frame = p;
    ASSERT_NE(frame, 0u);
    // The frame header takes 24 bytes, and the IGBF matrix another 24: a header of 16 and two
    // floats of 4.
    const size_t spectrum = frame + 48;
    ASSERT_EQ(bytes.compare(spectrum, 4, "1AVS"), 0);
    auto with = [&](size_t at, uint32_t v) {
        std::string b = bytes;
        // SDIF stores numbers with the high byte first, so 0x0108 becomes 00 00 01 08. The change
        // is made in a copy, and each case damages one field only.
        for (int k = 0; k < 4; ++k) b[at + k] = char(v >> (24 - 8 * k));
        return b;
    };
    // A named string, because the cases keep pointers into it and a temporary would be gone by the
    // time they are used.
    const std::string dataError = "Subtract_Filtre::fct_read\n*Sdif*";
    struct Case {
        const char* what;
        std::string file;
        const char* text;
    };
    const Case cases[] = {
        {"cut inside the last frame", bytes.substr(0, bytes.size() - 10), dataError.c_str()},
        {"data type 0x0108", with(spectrum + 4, 0x0108), dataError.c_str()},
        {"data type 0x0999", with(spectrum + 4, 0x0999), dataError.c_str()},
        {"huge row count", with(spectrum + 8, 0x7fffffff), dataError.c_str()},
        {"huge matrix count", with(frame + 20, 0x7fffffff), "Subtract_Filtre::fct_read\n"},
        {"format version 2", with(8, 2), "filtre-subtract:fileheaderr(bad.sdif)"},
        {"format version 4", with(8, 4), "filtre-subtract:fileheaderr(bad.sdif)"},
        {"header frame only", bytes.substr(0, frame), "Module_Filtre::fct_init\nfiltre:fileempty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(at("bad.sdif"), std::ios::binary | std::ios::trunc) << c.file;
        // Removes what an earlier case may have left, so that finding the file afterwards can only
        // mean that this run wrote it.
        std::filesystem::remove(at("bad.wav"));
        RunResult result = run({"-A", "-Z", "-S", "white.wav", "-Fsub", "bad.sdif", "bad.wav"});
        EXPECT_EQ(result.status, 255) << result.err;
        EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
        // A damaged model must not be reported as an empty one; only the file cut right before its
        // data frame really is empty.
        if (c.text != std::string("Module_Filtre::fct_init\nfiltre:fileempty"))
            EXPECT_EQ(result.err.find("filtre:fileempty"), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(at("bad.wav")));
    }
}

TEST_F(SubtractRuns, ModelNamesFollowKrvParams) {
    RunOptions options;
    // Runs one folder above the model, so the plain name model.sdif can only be found through
    // KRVPARAMS. The sound files are named with their full path for the same reason.
    options.workingDir = dir->path() / "..";
    options.env.push_back({"KRVPARAMS", dir->path().string()});
    RunResult result = korvane({"-A", "-Z", "-S", at("white.wav"), "-Fsub", "model.sdif", at("kp.wav")}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    // The same samples as a run started in the folder itself, so the name led to the same model.
    EXPECT_EQ(read_sound(at("kp.wav")).samples, subtract({}));
}
