// Complete analysis-resynthesis runs of the korvane program ("-Afft -Z"): the identity of the
// complex path and of the kept analysis phases, time stretching on the vocoder path, the thread
// junction before the synthesis, the synthesis printout and the refusals. Fixtures stay below a
// second of sound.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "program_runs.h"
#include "resynthesis_measures.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace rs = krvtest::resynth;
using krvtest::read_sound;
using krvtest::RunResult;
using krvtest::SoundData;
using krvtest::write_sound;

namespace {

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
// The length differences allowed below are counted against this one value, in samples per channel.
// 1024 samples are about 23 ms at 44100 Hz and equal the window size that the verbose printout
// shows for a run without "-M".
constexpr int64_t kWindow = 1024;

// Writes the one signal x to each channel, so the frame count is x.size() whatever the channel
// number. A 16-bit file needs whole codes where a float file takes the values as they are, hence
// the two returns of the generator.
fs::path write_signal(const fs::path& path, const std::vector<double>& x, int channels = 1, int format = kWavFloat) {
    return write_sound(path, format, channels, static_cast<int64_t>(x.size()), [&](int64_t i, int c) {
        // The second channel is the first one at two thirds of its level.
        const double v = x[static_cast<size_t>(i)] * (c == 0 ? 1.0 : 2.0 / 3.0);
        // Full scale is 32767 here: 0.5 on the first channel gives 16383.5 and is stored as 16384.
        return format == kWav16 ? std::round(v * 32767.0) : v;
    });
}

// Picks one channel out of the sound and keeps the units of read_sound: codes for a 16-bit file,
// plain values for a float file. The index c must be below the channel count, as nothing here
// tests it.
std::vector<double> channel_of(const SoundData& sound, int c) {
    std::vector<double> x(static_cast<size_t>(sound.frames));
    for (int64_t i = 0; i < sound.frames; ++i) x[static_cast<size_t>(i)] = sound.at(i, c);
    return x;
}

// Members are initialised in the order of their declaration, so the folder comes first, then the
// signals, then the files made from both. Moving dir or mix below a path would use it before it
// exists.
struct Fixtures {
    krvtest::TempDir dir;
    std::vector<double> mix = rs::mix(0.8);
    std::vector<double> sine = rs::sine440(0.5);
    fs::path mixPath = write_signal(dir.path() / "mix.wav", mix);
    fs::path mixStereo = write_signal(dir.path() / "mix2.wav", mix, 2);
    fs::path mix16 = write_signal(dir.path() / "mix16.wav", mix, 1, kWav16);
    fs::path sinePath = write_signal(dir.path() / "sine440.wav", sine);
    fs::path impulse = write_signal(dir.path() / "impulse.wav", rs::impulse(0.6));
};

// The static object is built at the first call and lives until the program ends. All tests of this
// file read the same sound files, so no run may name one of them as its output.
const Fixtures& fx() {
    static const Fixtures fixtures;
    return fixtures;
}

// Every test gets its own object and so its own empty folder. The runs inside one test share that
// folder: a second "out.wav" replaces the first, which is why runs to be compared write to
// different names.
class Resynthesis : public ::testing::Test {
protected:
    // Relative names in the arguments are taken from the test's folder, the same one that at()
    // looks in. A run started elsewhere would write files that the checks do not find.
    RunResult korvane(std::vector<std::string> args) {
        krvtest::RunOptions options;
        options.workingDir = dir.path();
        return krvtest::korvane(args, options);
    }
    fs::path at(const std::string& name) const { return dir.path() / name; }

    krvtest::TempDir dir;
};

// Cuts an option string at its spaces. Several spaces in a row give no empty words and an empty
// string gives an empty list, so a case with "" runs with the fixed arguments alone. "-nvec 3"
// gives "-nvec" and then "3".
std::vector<std::string> split(const std::string& options) {
    std::vector<std::string> words;
    size_t begin = 0;
    while (begin < options.size()) {
        const size_t end = options.find(' ', begin);
        // For the last word end is npos, and the length passed to substr is then larger than what
        // is left. substr stops at the end of the string, so the last word needs no branch of its
        // own.
        if (end != begin) words.push_back(options.substr(begin, end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return words;
}

// Joins fixed arguments, the words of options and the tail in this order, so the output name stays
// the last argument. head is taken by value and can be extended without changing the caller's
// list.
std::vector<std::string> with(std::vector<std::string> head, const std::string& options,
                              const std::vector<std::string>& tail) {
    for (const std::string& word : split(options)) head.push_back(word);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// ---- Identity

TEST_F(Resynthesis, TheComplexPathAndTheKeptPhasesGiveTheInputBack) {
    struct Case {
        const char* options;
        double snr;
    };
    // The limits are the least signal-to-noise ratio in dB. At 100 dB the error is one
    // hundred-thousandth of the signal's amplitude; the route through amplitudes and phases is
    // allowed about three times that, at 90 dB.
    const Case cases[] = {
        {"", 100},
        {"-M2048 -N2048 -Whamming", 100},
        {"-M512 -N1024 -Wblackman", 100},
        {"-M1023 -N1024", 100},
        {"-I256", 100},
        {"-nvec 3", 100},
        // Amplitudes and the analysis phases through the polar kernels.
        {"-D1 -force_orig_phases", 90},
        {"-D1 -force_orig_phases -nvec 3", 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        RunResult run = korvane(with({"-Afft", "-Z"}, c.options, {"-S", fx().mixPath, "out.wav"}));
        // A fatal check, because the folder still holds the out.wav of the case before. Going on
        // after a failed run would measure that older file and could pass.
        ASSERT_EQ(run.status, 0) << run.err;
        const SoundData out = read_sound(at("out.wav"));
        EXPECT_EQ(out.rate, 44100);
        EXPECT_EQ(out.channels, 1);
        EXPECT_EQ(out.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
        // The size is cast to a signed type before subtracting, since an output shorter than the
        // input would wrap round as an unsigned difference. Up to 1024 frames may be gained or
        // lost, so the two vectors compared next can differ in size.
        EXPECT_LE(std::llabs(out.frames - static_cast<int64_t>(fx().mix.size())), kWindow);
        EXPECT_GE(rs::snr_db(channel_of(out, 0), fx().mix), c.snr);
    }
}

TEST_F(Resynthesis, StereoAndIntegerInputs) {
    RunResult run = korvane({"-Afft", "-Z", "-S", fx().mixStereo, "stereo.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    const SoundData stereo = read_sound(at("stereo.wav"));
    ASSERT_EQ(stereo.channels, 2);
    // Each channel is measured against its own level, which also catches exchanged channels. The
    // first would arrive at 2/3 of its level, an error of 1/3 or about 9.5 dB, far from the 100
    // asked for.
    for (int c = 0; c < 2; ++c) {
        std::vector<double> reference = fx().mix;
        for (double& v : reference) v *= c == 0 ? 1.0 : 2.0 / 3.0;
        EXPECT_GE(rs::snr_db(channel_of(stereo, c), reference), 100) << "channel " << c;
    }

    // The 16-bit input's values, compared as read (codes / 32768).
    const SoundData input = read_sound(fx().mix16);
    // The reference comes from the 16-bit file and not from fx().mix. That file was written with a
    // factor of 32767 and is read with 32768, and this scale difference alone would hold the ratio
    // near 90 dB, below the limit of 100.
    std::vector<double> values = channel_of(input, 0);
    for (double& v : values) v /= 32768.0;

    run = korvane({"-Afft", "-Z", "-Oswf", "-S", fx().mix16, "float.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    const SoundData asFloat = read_sound(at("float.wav"));
    EXPECT_EQ(asFloat.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    EXPECT_GE(rs::snr_db(channel_of(asFloat, 0), values), 100);

    // Without "-Oswf" the output takes over the 16-bit format of the input. Both sides of the
    // comparison are then in codes, so nothing is divided by 32768.
    run = korvane({"-Afft", "-Z", "-S", fx().mix16, "int.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    const SoundData asInt = read_sound(at("int.wav"));
    EXPECT_EQ(asInt.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    std::vector<double> codes = channel_of(input, 0), outCodes = channel_of(asInt, 0);
    // Whole codes cannot carry a small deviation: a sample is either exact or at least one code
    // off. The limit is therefore 75 dB and not the 100 of the float output.
    EXPECT_GE(rs::snr_db(outCodes, codes), 75);
}

// ---- Time stretching on the vocoder path

TEST_F(Resynthesis, DilationStretchesTheDurationAndKeepsThePitch) {
    struct Case {
        const char* dilation;
        double factor;
        bool levelKept;
    };
    // From a sound that starts at full level, the phases of the first frame give every partial
    // a level loss that grows with the dilation; the level is checked where it stays small.
    const Case cases[] = {{"-D0.5", 0.5, true}, {"-D1", 1.0, true}, {"-D1.5", 1.5, true}, {"-D2", 2.0, false},
                          {"-D4", 4.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dilation);
        RunResult run = korvane({"-Afft", "-Z", "-Pn", c.dilation, "-S", fx().sinePath, "out.wav"});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<double> y = channel_of(read_sound(at("out.wav")), 0);
        // The expected length is the input's length times the dilation, to within one window: for
        // "-D0.5" half the samples, for "-D4" four times as many.
        EXPECT_LE(std::fabs(double(y.size()) - c.factor * double(fx().sine.size())), kWindow);
        const rs::Spectrum s = rs::middle_spectrum(y);
        // A stretch made by slower playing would also give the right length, but for "-D2" it
        // would move the tone to 440 / 2 = 220 Hz. The half hertz allowed here tells the two
        // apart.
        EXPECT_NEAR(s.peakFrequency(440.0, 20.0), 440.0, 0.5);
        if (c.levelKept) {
            EXPECT_NEAR(rs::rms_db(y), rs::rms_db(fx().sine), 0.5);
        }
    }
}

// The two command lines differ only in "-nvec 3" and the output name. The samples need not be
// equal bit by bit, as float sums taken in another order round differently; 60 dB allows a
// deviation of a thousandth of the amplitude.
TEST_F(Resynthesis, ScalarAndFourWideKernelsAgreeOnTheVocoderPath) {
    RunResult run = korvane({"-Afft", "-Z", "-Pn", "-D2", "-S", fx().sinePath, "wide.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = korvane({"-Afft", "-Z", "-Pn", "-D2", "-nvec", "3", "-S", fx().sinePath, "scalar.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<double> wide = channel_of(read_sound(at("wide.wav")), 0);
    const std::vector<double> scalar = channel_of(read_sound(at("scalar.wav")), 0);
    ASSERT_EQ(wide.size(), scalar.size());
    EXPECT_GE(rs::snr_db(scalar, wide), 60);
}

TEST_F(Resynthesis, ATimeVaryingDilationFollowsItsBreakPoints) {
    // 1 at 0 s rising to 2 at 0.25 s, then 2: 0.25 x 1.5 + 0.25 x 2 = 0.875 s from 0.5 s.
    dir.write("stretch.txt", "0 1\n0.25 2\n");
    // The break point file is named without a folder and is found because the run starts in dir,
    // where it was just written. "-v" is needed for the limits line that is checked below.
    RunResult run = korvane({"-Afft", "-Z", "-Pn", "-Dstretch.txt", "-v", "-S", fx().sinePath, "out.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<double> y = channel_of(read_sound(at("out.wav")), 0);
    EXPECT_LE(std::fabs(double(y.size()) - 0.875 * 44100), kWindow);
    EXPECT_NE(run.err.find(":dillimits(1.000000,2.000000)"), std::string::npos) << run.err;
    // The pitch at the start and at the end.
    const size_t quarter = y.size() / 4;
    EXPECT_NEAR(rs::spectrum(y, 2048, 2048 + quarter).peakFrequency(440.0, 20.0), 440.0, 0.5);
    EXPECT_NEAR(rs::spectrum(y, y.size() - 2048 - quarter, y.size() - 2048).peakFrequency(440.0, 20.0), 440.0, 0.5);
}

// ---- Duplicates

TEST_F(Resynthesis, ADuplicateRepeatsTheFrameLaterAndSofter) {
    RunResult run = korvane({"-Afft", "-Z", "-dup", "0.01,0.5", "-v", "-S", fx().impulse, "out.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(":dup(0.010000,0.500000,0.000000)"), std::string::npos) << run.err;
    const SoundData out = read_sound(at("out.wav"));
    // The impulse stays at frame 20000 with its level of 0.5. The duplicate comes 0.01 s or 441
    // frames later, at 20441, with half of that level, 0.25, and may be off by one percent.
    EXPECT_NEAR(out.at(20000, 0), 0.5, 1e-5);
    EXPECT_NEAR(out.at(20441, 0), 0.25, 0.0025);
}

// ---- Threads and printout

TEST_F(Resynthesis, TwoThreadsGiveTheSameSamplesWithOneJunctionBeforeTheSynthesis) {
    // The empty string runs the complex path and the other one the vocoder path, so both ways into
    // the synthesis cross the thread junction.
    for (const char* options : {"", "-Pn -D2"}) {
        SCOPED_TRACE(options);
        RunResult one = korvane(with({"-Afft", "-Z"}, options, {"-mt", "1", "-S", fx().mixPath, "one.wav"}));
        ASSERT_EQ(one.status, 0) << one.err;
        RunResult two = korvane(with({"-Afft", "-Z"}, options, {"-mt", "2", "-v", "-S", fx().mixPath, "two.wav"}));
        ASSERT_EQ(two.status, 0) << two.err;
        // The samples must be equal without any tolerance: the second thread may change when a
        // block is computed but not its values.
        EXPECT_EQ(read_sound(at("one.wav")).samples, read_sound(at("two.wav")).samples);

        const std::string junction = "patch:thread_connect_modtype\n";
        const size_t first = two.err.find(junction);
        ASSERT_NE(first, std::string::npos) << two.err;
        // The search starts one character after the first match, so any further junction line in
        // the printout is found and fails the test.
        EXPECT_EQ(two.err.find(junction, first + 1), std::string::npos) << two.err;
        // Blank lines after the junction are skipped, and the next text must begin with the 19
        // characters of "synthese:moduletype". A module printed between the junction and the
        // synthesis would fail here.
        const size_t next = two.err.find_first_not_of('\n', first + junction.size());
        EXPECT_EQ(two.err.compare(next, 19, "synthese:moduletype"), 0) << two.err;
    }
}

TEST_F(Resynthesis, ShapeInvariantStretchOfSynchronisedChannels) {
    // Both channels take the delay that the master channel publishes, on one thread or two.
    const std::vector<std::string> options{"-Afft", "-Z", "-D1.5", "-shape", "4", "-icps", "1000", "-v"};
    RunResult one = korvane(with(options, "-mt 1", {"-S", fx().mixStereo, "one.wav"}));
    ASSERT_EQ(one.status, 0) << one.err;
    RunResult two = korvane(with(options, "-mt 2", {"-S", fx().mixStereo, "two.wav"}));
    ASSERT_EQ(two.status, 0) << two.err;
    const SoundData out = read_sound(at("one.wav"));
    EXPECT_EQ(out.samples, read_sound(at("two.wav")).samples);
    EXPECT_LE(std::llabs(out.frames - static_cast<int64_t>(1.5 * double(fx().mix.size()))), kWindow);
    // The inner search finds the start of the synthesis block, so the same setting printed by an
    // earlier module does not count. If the block is absent, the outer search starts at npos,
    // finds nothing and the check fails.
    EXPECT_NE(one.err.find(":shapeinv(4)", one.err.find("synthese:moduletype")), std::string::npos) << one.err;
}

TEST_F(Resynthesis, PrintoutOfTheSynthesis) {
    RunResult run = korvane({"-Afft", "-Z", "-Pn", "-D2", "-v", "-S", fx().mixPath, "out.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string& err = run.err;
    const size_t block = err.find("synthese:moduletype");
    ASSERT_NE(block, std::string::npos) << err;
    // The cursor moves to each line found, so the texts must come in the order listed. It stays
    // where it is when one is absent, and the remaining texts are still looked for.
    size_t cursor = block;
    for (const char* line : {":windowtype(", ":windowsize(1024)", ":fftsize(1024)", ":dillimits(2.000000,2.000000)",
                             ":diltranlimits(1.000000,1.000000)"}) {
        const size_t found = err.find(line, cursor);
        EXPECT_NE(found, std::string::npos) << line << "\n" << err;
        if (found != std::string::npos) cursor = found;
    }
    for (const char* absent : {"synthese:shapeinv", "synthese:vuf_c", "synthese:vuf_end", "analyse-fft:icps_freq"})
        EXPECT_EQ(err.find(absent, block), std::string::npos) << absent;

    // The stereo run with the same options does print a frequency line, with the value 0, but no
    // channel line. The mono run above must not name the setting for the analysis at all.
    run = korvane({"-Afft", "-Z", "-Pn", "-D2", "-v", "-S", fx().mixStereo, "out.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(":icps_freq(0.000000)", run.err.find("synthese:moduletype")), std::string::npos);
    EXPECT_EQ(run.err.find(":icps_chan("), std::string::npos);
}

// ---- Refusals

TEST_F(Resynthesis, Refusals) {
    struct Case {
        const char* options;
        const char* text;
    };
    // The list after the frequency names channels 1 and 3 while the input has two. The message
    // gives the accepted range, 1 to 2, and then the value that broke it, 3.
    const Case cases[] = {
        {"-D1.5 -icps 1000,1,3", "leccmd:parameterrangei(1,2,-icps channel list,3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        RunResult run = korvane(with({"-Afft", "-Z"}, c.options, {"-S", fx().mixStereo, "out.wav"}));
        EXPECT_EQ(run.status, 255) << run.err;
        EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    }
}

// ---- Diagnostics

// The processing's own diagnostics (band widths, calibration, repaired transient states) go to
// the trace output, which only "-v" prints.
TEST_F(Resynthesis, DiagnosticsOnlyWithVerbose) {
    const std::vector<std::string> diagnostics = {"mtdBWSing", "transdetect uninitialized", "bthresh",
                                                  "noisthresh", "initVUFCompensation"};
    // The line "-Af0p -Of" stands here with and without "-v". The pair shows that this run really
    // has a diagnostic to print and that only the option brings it out.
    const char* lines[] = {"-A -Z -trans 300 -P1", "-A -Z -transke 300 -P1", "-Af0p -Of", "-A -Z -D2 -shape 1",
                           "-A -Z -vu_remix 1,1", "-Af0p -Of -v"};
    // One output name serves sound and analysis runs alike, and only the error text and the status
    // are looked at. The "-v" is recognised at the end of the string, so it has to stay the last
    // option of its line.
    for (const char* options : lines) {
        SCOPED_TRACE(options);
        const RunResult run = korvane(with({"-S", fx().sinePath.string()}, options, {"out.x"}));
        ASSERT_EQ(run.status, 0) << run.err;
        const bool verbose = std::string(options).ends_with(" -v");
        for (const std::string& text : diagnostics)
            if (!verbose) EXPECT_EQ(run.err.find(text), std::string::npos) << text << "\n" << run.err;
        if (verbose) EXPECT_NE(run.err.find(" mtdBWSing 5.000000 Band in Hz"), std::string::npos) << run.err;
    }
}

}  // namespace
