// Analyses written once and read back by the korvane program ("-isdata S"): the round trips of
// the complex path against the direct resynthesis, the amplitude/frequency path of template
// mode 4, time-varying transposition of a stored analysis, the printout and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

namespace {

// A libsndfile format is the container OR-ed with the sample type. The inputs are written with it,
// and the first test expects it back from the program when no sound format was given.
constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
// Serves both as the tolerance for differing lengths and as the edge skipped on each side by
// largest_difference. It is not passed to the program, so a new value here changes the checks and
// not the analysis.
constexpr int64_t kWindow = 1024;

// The length comes from x alone, so right must hold at least as many samples. A null right gives a
// mono file.
fs::path write_signal(const fs::path& path, const std::vector<double>& x, const std::vector<double>* right = nullptr) {
    return krvtest::write_sound(path, kWavFloat, right ? 2 : 1, static_cast<int64_t>(x.size()), [&](int64_t i, int c) {
        return c == 0 ? x[static_cast<size_t>(i)] : (*right)[static_cast<size_t>(i)];
    });
}

// Takes one channel out of the interleaved sound, so that the spectrum and difference helpers can
// work on plain vectors.
std::vector<double> channel_of(const SoundData& sound, int c) {
    std::vector<double> x(static_cast<size_t>(sound.frames));
    for (int64_t i = 0; i < sound.frames; ++i) x[static_cast<size_t>(i)] = sound.at(i, c);
    return x;
}

// Members are initialised in the order they are declared: dir has to precede the paths built in
// it, and mix and other the files written from them. Reordering them would read members not yet
// constructed.
struct Fixtures {
    krvtest::TempDir dir;
    std::vector<double> mix = rs::mix(2.0);
    std::vector<double> other = rs::mix(2.0, 7);
    fs::path mixPath = write_signal(dir.path() / "mix.wav", mix);
    fs::path mix2 = write_signal(dir.path() / "mix2.wav", mix, &other);
    fs::path harm = write_signal(dir.path() / "harm220.wav", rs::harm220(3.0));
    fs::path sine = write_signal(dir.path() / "sine440.wav", rs::sine440(2.0));
};

// The sounds are written at the first call and shared by the tests of this process. The static
// object keeps the directory until the program ends, so tests must only read these files.
const Fixtures& fx() {
    static const Fixtures fixtures;
    return fixtures;
}

// GoogleTest builds a new fixture object for each test, so each test has its own directory and
// names such as a.wav can be used again in another test. Within one test a second run with the
// same output name replaces the first result.
class StoredAnalysis : public ::testing::Test {
protected:
    // Only the child process works in dir. Relative names in args are found there, while the test
    // itself has to reach the same files through at().
    RunResult korvane(const std::vector<std::string>& args) {
        krvtest::RunOptions options;
        options.workingDir = dir.path();
        return krvtest::korvane(args, options);
    }
    // The program with a file on its standard input, through the shell.
    RunResult korvane(const std::vector<std::string>& args, const std::string& input) {
        // With exec the shell is replaced by the program, so the status is the program's own. The
        // words are put in single quotes, which keeps characters such as # from the shell; an
        // argument must therefore hold no single quote itself.
        std::string command = std::string("exec '") + KRV_PROGRAM + "'";
        for (const std::string& a : args) command += " '" + a + "'";
        command += " < '" + input + "'";
        krvtest::RunOptions options;
        options.workingDir = dir.path();
        // This overload calls run_program directly, so it sets the catalogue itself. The callers
        // look for message identifiers such as ica-data:open_stdin_error, not for sentences.
        options.env.push_back({"KRVADMIN", std::string(KRV_ECHO_CATALOGUE)});
        return krvtest::run_program({"/bin/sh", "-c", command}, options);
    }
    // The program with its own catalogue, for the texts of the messages.
    RunResult english(const std::vector<std::string>& args) {
        std::vector<std::string> all{KRV_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        krvtest::RunOptions options;
        options.workingDir = dir.path();
        // An empty optional is the absence of a value, unlike an empty string. Tests that match
        // worded sentences use this run, those that match identifiers use korvane.
        options.env.push_back({"KRVADMIN", std::nullopt});
        return krvtest::run_program(all, options);
    }
    std::string at(const std::string& name) const { return (dir.path() / name).string(); }
    // Writes the analysis of a sound with the data option into the named file.
    void store(const std::string& option, const fs::path& sound, const std::string& file) {
        const RunResult r = korvane({"-A", option, "-S", sound.string(), file});
        // ASSERT_EQ needs a function returning void and leaves only that function: after a failure
        // here the calling test still goes on to its next statement.
        ASSERT_EQ(r.status, 0) << r.err;
    }
    krvtest::TempDir dir;
};

// The largest difference of two outputs over their common length, their edges left out.
double largest_difference(const std::vector<double>& a, const std::vector<double>& b) {
    // The test i + kWindow < n avoids the unsigned wrap that n - kWindow would give for a short
    // sound. With n = 88200 the samples 1024 to 87175 are compared; with n of 2048 or less none
    // are, and the result is 0.
    const size_t n = std::min(a.size(), b.size());
    double largest = 0.0;
    for (size_t i = kWindow; i + kWindow < n; ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
    return largest;
}

TEST_F(StoredAnalysis, TheComplexPathGivesTheDirectResynthesisBack) {
    struct Case {
        const char* option;
        const char* file;
        bool stereo;
    };
    const Case cases[] = {
        {"-Og5", "s5.gab", false}, {"-Og3", "s3.gab", false},  {"-OS5", "s5.sdif", false},
        {"-OS5d", "s5d.sdif", false}, {"-OS3", "s3.sdif", false}, {"-OS5", "st.sdif", true},
    };
    for (const Case& c : cases) {
        // The file name labels the case because the option does not tell them apart: -OS5 occurs
        // once for mono and once for stereo.
        SCOPED_TRACE(c.file);
        const fs::path& sound = c.stereo ? fx().mix2 : fx().mixPath;
        const std::string direct = c.stereo ? "b2.wav" : "b.wav";
        // The direct sound does not depend on the storing option, so the first case that needs it
        // makes it and the later ones reuse it: b.wav serves the five mono cases, b2.wav the
        // stereo one.
        if (!fs::exists(at(direct))) {
            ASSERT_EQ(korvane({"-A", "-Z", "-OsWf", "-S", sound.string(), direct}).status, 0);
        }
        store(c.option, sound, c.file);
        // Without a sound format the sound made from stored spectra is written as floats.
        const RunResult r = korvane({"-isdata", "S", "-S", c.file, "-Z", "a.wav"});
        ASSERT_EQ(r.status, 0) << r.err;
        const SoundData a = read_sound(at("a.wav"));
        const SoundData b = read_sound(at(direct));
        EXPECT_EQ(a.format, kWavFloat);
        EXPECT_EQ(a.rate, 44100);
        // Fatal, because the loop below takes its channel numbers from a and reads the same
        // channels of b.
        ASSERT_EQ(a.channels, c.stereo ? 2 : 1);
        // The lengths may differ by up to one window here; largest_difference then works on the
        // common part.
        EXPECT_LE(std::llabs(a.frames - b.frames), kWindow);
        for (int ch = 0; ch < a.channels; ++ch)
            EXPECT_LE(largest_difference(channel_of(a, ch), channel_of(b, ch)), 1e-5) << "channel " << ch;
    }
}

// Full frame states (-OS7) restore every frame as the analysis left it: the same sound as the
// direct run, sample for sample, with the stored settings.
TEST_F(StoredAnalysis, FullFrameStatesGiveTheDirectRunBack) {
    struct Case {
        std::vector<std::string> options;
        const fs::path* sound;
        const char* name;
    };
    // The sounds are held as pointers into the static fixtures, which outlive the test; the icps
    // case is recognised below by comparing such a pointer.
    const Case cases[] = {
        {{"-D2"}, &fx().harm, "harm"},
        {{"-Pn", "-D1.5"}, &fx().mixPath, "pn"},
        {{"-trans", "700"}, &fx().mixPath, "trans"},
        {{"-D1", "-icps", "1000"}, &fx().mix2, "icps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string state = std::string(c.name) + ".sdif";
        const std::string direct = std::string(c.name) + "-b.wav";
        std::vector<std::string> write = {"-A"};
        write.insert(write.end(), c.options.begin(), c.options.end());
        // The copy is taken before -OS7 is added, so that the storing run and the direct run have
        // the same analysis options and differ only in what they write.
        std::vector<std::string> sound = write;
        write.insert(write.end(), {"-OS7", "-S", c.sound->string(), state});
        sound.insert(sound.end(), {"-Z", "-OsWf", "-S", c.sound->string(), direct});
        ASSERT_EQ(korvane(write).status, 0);
        ASSERT_EQ(korvane(sound).status, 0);
        // None of the case's options are repeated here: stretch and transposition have to come out
        // of the state file, or the comparison with the direct run fails.
        const RunResult r = korvane({"-v", "-isdata", "S", "-S", state, "-Z", "-OsWf", "a.wav"});
        ASSERT_EQ(r.status, 0) << r.err;
        // With -v the modules of the chain announce themselves, so the absence of these two names
        // shows that the stored frames were not analysed again.
        EXPECT_EQ(r.err.find("analyse-fft:moduletype"), std::string::npos);
        EXPECT_EQ(r.err.find("analyse-pre-fft:moduletype"), std::string::npos);
        // Only the last case uses mix2. Its 1000 was given when the file was written and not to
        // this run, so the printed value can only come from the file.
        if (c.sound == &fx().mix2) {
            EXPECT_NE(r.err.find("icps_freq(1000"), std::string::npos) << r.err;
        }
        const SoundData a = read_sound(at("a.wav"));
        const SoundData b = read_sound(at(direct));
        EXPECT_EQ(a.rate, b.rate);
        ASSERT_EQ(a.channels, b.channels);
        // Equal lengths are required before the loop, which indexes b with the frame count of a.
        ASSERT_EQ(a.frames, b.frames);
        double largest = 0.0;
        for (int ch = 0; ch < a.channels; ++ch)
            for (int64_t i = 0; i < a.frames; ++i) largest = std::max(largest, std::fabs(a.at(i, ch) - b.at(i, ch)));
        EXPECT_LE(largest, 1e-6);
    }
}

// The largest difference of two sounds of the same shape, sample for sample.
double largest_sample_difference(const SoundData& a, const SoundData& b) {
    // The counts of a are used to index b, so callers check first that the lengths agree. Unlike
    // largest_difference, this one leaves nothing out at the edges.
    double largest = 0.0;
    for (int ch = 0; ch < a.channels; ++ch)
        for (int64_t i = 0; i < a.frames; ++i) largest = std::max(largest, std::fabs(a.at(i, ch) - b.at(i, ch)));
    return largest;
}

// The frames of a -syntr analysis carry the peak state that the synthesis works on. The stretch
// and transposition come from the reading command line: without them the sound keeps its length,
// with them it is the direct run's.
TEST_F(StoredAnalysis, FullFrameStatesOfThePeakSynthesisResynthesise) {
    struct Case {
        std::vector<std::string> options;
        const char* name;
    };
    const Case cases[] = {
        {{"-D1.5"}, "d15"}, {{"-D1"}, "d1"}, {{"-trans", "300"}, "trans"}, {{"-D2", "-P1"}, "d2p1"}};
    // The length of the unprocessed sound is the reference for the plain run, whatever dilation
    // the file was written with.
    const int64_t input = read_sound(fx().harm).frames;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string state = std::string(c.name) + ".sdif";
        const std::string direct = std::string(c.name) + "-b.wav";
        std::vector<std::string> write = {"-A", "-syntr"};
        write.insert(write.end(), c.options.begin(), c.options.end());
        std::vector<std::string> sound = write;
        write.insert(write.end(), {"-OS7", "-S", fx().harm.string(), state});
        sound.insert(sound.end(), {"-Z", "-OsWf", "-S", fx().harm.string(), direct});
        ASSERT_EQ(korvane(write).status, 0);
        ASSERT_EQ(korvane(sound).status, 0);

        // Reads the file without the case's options. For d2p1 the 3 second sound must stay near
        // 132300 frames; a stretch taken from the file would give about twice that.
        const RunResult plain = korvane({"-isdata", "S", "-S", state, "-Z", "-OsWf", "a.wav"});
        ASSERT_EQ(plain.status, 0) << plain.err;
        const SoundData a = read_sound(at("a.wav"));
        EXPECT_LE(std::llabs(a.frames - input), kWindow);
        // The length alone would also be right for a silent output, so the 220 Hz partial has to
        // be there as well.
        EXPECT_GT(rs::middle_spectrum(channel_of(a, 0)).bandDb(220.0, 20), -30.0);

        // The same file is read again, now with the options of the case, and this time the result
        // must match the direct run sample for sample.
        std::vector<std::string> again = {"-isdata", "S", "-S", state};
        again.insert(again.end(), c.options.begin(), c.options.end());
        again.insert(again.end(), {"-Z", "-OsWf", "g.wav"});
        const RunResult given = korvane(again);
        ASSERT_EQ(given.status, 0) << given.err;
        const SoundData g = read_sound(at("g.wav"));
        const SoundData b = read_sound(at(direct));
        ASSERT_EQ(g.frames, b.frames);
        EXPECT_LE(largest_sample_difference(g, b), 1e-6);
    }
}

// -OS7 analyses on the amplitude and frequency path that -D takes: without -D its sound is the
// one of -A -D1 -Z, not quite that of -A -Z.
TEST_F(StoredAnalysis, AFullFrameFileWithoutDilationGivesTheSoundOfD1) {
    store("-OS7", fx().harm, "s7.sdif");
    ASSERT_EQ(korvane({"-A", "-D1", "-Z", "-OsWf", "-S", fx().harm.string(), "d1.wav"}).status, 0);
    const RunResult r = korvane({"-isdata", "S", "-S", "s7.sdif", "-Z", "-OsWf", "a.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const SoundData a = read_sound(at("a.wav"));
    const SoundData d1 = read_sound(at("d1.wav"));
    ASSERT_EQ(a.frames, d1.frames);
    EXPECT_LE(largest_sample_difference(a, d1), 1e-6);
}

// The last stored frame carries the end of the sound: the whole sound comes back, from the
// binary file and from SDIF alike, as long as the printed duration.
TEST_F(StoredAnalysis, TheWholeSoundComesBack) {
    const std::vector<double> tone = rs::sine440(0.6);  // 26460 samples
    // 0.6 s at 44100 Hz is 26460 samples, the number written out in the expected printout below.
    // It is no multiple of 1024 (25 windows make 25600), so the sound ends inside a window.
    ASSERT_EQ(tone.size(), 26460u);
    const fs::path sound = write_signal(at("tone.wav"), tone);
    for (const char* option : {"-OS5", "-Og5", "-OS3", "-Og3"}) {
        SCOPED_TRACE(option);
        // The third character of the option tells the two kinds apart: S in -OS5, g in -Og5.
        // Options of one kind share a file name, and each store writes it anew before it is read.
        const std::string file = std::string(option[2] == 'S' ? "t.sdif" : "t.gab");
        store(option, sound, file);
        const RunResult r = korvane({"-v", "-isdata", "S", "-S", file, "-Z", "-OsWf", "a.wav"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(":duration(0.600000,26460)"), std::string::npos) << r.err;
        EXPECT_EQ(read_sound(at("a.wav")).frames, 26460);
    }
}

TEST_F(StoredAnalysis, AStreamSelectionReadsOneChannelOfAStereoFile) {
    store("-OS5", fx().mix2, "st.sdif");
    ASSERT_EQ(korvane({"-A", "-Z", "-OsWf", "-S", fx().mix2.string(), "b2.wav"}).status, 0);
    const SoundData b2 = read_sound(at("b2.wav"));
    // The selection names two streams: 1 is the wanted channel, 2 holds the header. The output is
    // then mono and is compared with channel 1 of the direct stereo sound.
    const RunResult r = korvane({"-isdata", "S", "-S", "st.sdif::#1,2", "-Z", "-OsWf", "a.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const SoundData a = read_sound(at("a.wav"));
    ASSERT_EQ(a.channels, 1);
    EXPECT_LE(largest_difference(channel_of(a, 0), channel_of(b2, 1)), 1e-5);
    const RunResult first = korvane({"-isdata", "S", "-S", "st.sdif::#0,2", "-Z", "-OsWf", "a0.wav"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_LE(largest_difference(channel_of(read_sound(at("a0.wav")), 0), channel_of(b2, 0)), 1e-5);
    // The header is in stream 2: a selection without it, or a time selection, finds no header.
    for (const char* name : {"st.sdif::#0", "st.sdif::#1", "st.sdif::@0.5-1.5"}) {
        SCOPED_TRACE(name);
        const RunResult refused = korvane({"-isdata", "S", "-S", name, "-Z", "-OsWf", "x.wav"});
        EXPECT_EQ(refused.status, 214);
        // The message must repeat the whole name with its selection, not just the part that names
        // the file.
        EXPECT_NE(refused.err.find("ica-data:unsupportedsdiffile(" + std::string(name) + ")"), std::string::npos)
            << refused.err;
    }
    const RunResult told = english({"-isdata", "S", "-S", "st.sdif::#0", "-Z", "-OsWf", "x.wav"});
    EXPECT_NE(told.err.find("a stream selection must name the header stream too"), std::string::npos) << told.err;
}

// The name is cut at its last "::": a file whose name holds "::" opens with "::" at its end.
TEST_F(StoredAnalysis, ANameThatHoldsTheSeparator) {
    store("-OS5", fx().sine, "s.sdif");
    fs::copy_file(at("s.sdif"), at("a::b.sdif"));
    ASSERT_EQ(korvane({"-isdata", "S", "-S", "s.sdif", "-Z", "-OsWf", "a.wav"}).status, 0);
    // Cutting at the last separator leaves a::b.sdif as the file and nothing as the selection, so
    // the whole file is read.
    const RunResult r = korvane({"-isdata", "S", "-S", "a::b.sdif::", "-Z", "-OsWf", "b.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const SoundData a = read_sound(at("a.wav"));
    const SoundData b = read_sound(at("b.wav"));
    ASSERT_EQ(a.frames, b.frames);
    // Both runs read the same bytes with the same options, so no rounding tolerance is needed.
    EXPECT_EQ(largest_sample_difference(a, b), 0.0);
}

// A stored analysis is not analysed again: without -Z the data outputs have nothing to write,
// and the run is refused before it opens anything; -OF makes its own data from the frames.
TEST_F(StoredAnalysis, WithoutSynthesisTheRunIsRefused) {
    store("-OS5", fx().sine, "s.sdif");
    // The empty list stands for a command line without any -O option.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-Oa:t,freq,amp"}, {"-OS5"}, {"-Og5"}, {"-Ob"}};
    for (const std::vector<std::string>& options : cases) {
        SCOPED_TRACE(options.empty() ? "no -O" : options[0]);
        std::vector<std::string> args = {"-isdata", "S", "-S", "s.sdif"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("back.out");
        const RunResult r = korvane(args);
        // In these tests 255 goes with refusals of the command line or the setup (leccmd, krv),
        // and 214 with those of the data channel (ica-data).
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("leccmd:datainnosynthesis"), std::string::npos) << r.err;
        // The first identifier does not contain this one, since datain stands between the prefix
        // and nosynthesis. The check therefore shows that the general message is not printed as
        // well.
        EXPECT_EQ(r.err.find("leccmd:nosynthesis"), std::string::npos) << r.err;
        // The name is the same for all cases, so a file left by one of them would also fail the
        // ones after it.
        EXPECT_FALSE(fs::exists(at("back.out")));
    }
    const RunResult english_text = english({"-isdata", "S", "-S", "s.sdif", "back.out"});
    EXPECT_NE(english_text.err.find("add -Z"), std::string::npos) << english_text.err;
    const RunResult transients = korvane({"-isdata", "S", "-S", "s.sdif", "-OF", "tr.sdif"});
    EXPECT_EQ(transients.status, 0) << transients.err;
    EXPECT_TRUE(fs::exists(at("tr.sdif")));
}

// Files that begin as SDIF but that the SDIF layer refuses are taken as binary stored analyses
// and refused by the length of their header text, in words that say so; an SDIF file of its
// header alone holds no stored analysis.
TEST_F(StoredAnalysis, DamagedSdifHeaders) {
    store("-OS5", fx().sine, "s.sdif");
    std::string bytes;
    {
        std::ifstream in(at("s.sdif"), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Makes sure the cuts below stay inside the file: the farthest patch ends at byte 0x30 + 4 =
    // 52, and substr throws when its start lies past the end.
    ASSERT_GT(bytes.size(), 64u);
    // SDIF stores its numbers with the high byte first, whatever the machine: 2 becomes the bytes
    // 0, 0, 0, 2.
    auto big_endian = [](uint32_t v) {
        return std::string{char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
    };
    // Replaces four bytes and keeps the length. With offset 8, bytes 0 to 7 stay, four new ones
    // follow, and the rest continues from byte 12.
    auto with = [&](size_t offset, uint32_t value) { return bytes.substr(0, offset) + big_endian(value) + bytes.substr(offset + 4); };
    struct Case {
        const char* name;
        std::string content;
    };
    // In SDIF, offset 4 holds the size of the opening header and offset 8 the format version. The
    // row count of the first matrix is at 0x30: 16 bytes of opening header, 24 of frame header,
    // then 8 for the matrix signature and data type.
    const Case cases[] = {
        {"ver2.sdif", with(8, 2)},      {"ver4.sdif", with(8, 4)},         {"size0.sdif", with(4, 0)},
        {"huge.sdif", with(4, 0xFFFFFFFFu)}, {"rows.sdif", with(0x30, 0xFFFFFFFFu)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before the program opens it.
        std::ofstream(at(c.name), std::ios::binary) << c.content;
        const RunResult r = english({"-isdata", "S", "-S", c.name, "-Z", "-OsWf", "x.wav"});
        EXPECT_EQ(r.status, 214);
        EXPECT_NE(r.err.find("is neither an SDIF file that this program can read nor a binary stored analysis"),
                  std::string::npos)
            << r.err;
    }
    // The first 16 bytes are the intact opening header without a frame after it. The file passes
    // as SDIF, which is why the refusal differs from the ones above.
    std::ofstream(at("head.sdif"), std::ios::binary) << bytes.substr(0, 16);
    const RunResult header = korvane({"-isdata", "S", "-S", "head.sdif", "-Z", "-OsWf", "x.wav"});
    EXPECT_EQ(header.status, 214);
    EXPECT_NE(header.err.find("ica-data:unsupportedsdiffile(head.sdif)"), std::string::npos) << header.err;
}

TEST_F(StoredAnalysis, AmplitudesAndFrequenciesResynthesiseThePartials) {
    store("-OS4", fx().harm, "s4.sdif");
    ASSERT_EQ(korvane({"-A", "-Z", "-OsWf", "-S", fx().harm.string(), "b.wav"}).status, 0);
    const rs::Spectrum direct = rs::middle_spectrum(channel_of(read_sound(at("b.wav")), 0));
    for (const char* dilation : {"-D1", "-D2"}) {
        SCOPED_TRACE(dilation);
        const RunResult r = korvane({"-isdata", "S", "-S", "s4.sdif", "-Pn", dilation, "-Z", "-OsWf", "a.wav"});
        ASSERT_EQ(r.status, 0) << r.err;
        const SoundData a = read_sound(at("a.wav"));
        // The third character of the option is the factor: -D1 keeps the 3 seconds, -D2 makes 6,
        // that is 264600 frames give or take one window.
        const double seconds = dilation[2] == '1' ? 3.0 : 6.0;
        EXPECT_LE(std::llabs(a.frames - static_cast<int64_t>(seconds * 44100)), kWindow);
        const rs::Spectrum s = rs::middle_spectrum(channel_of(a, 0));
        // The partials checked run from 220 to 1320 Hz. Stretching must leave their frequencies
        // alone, so the same 0.5 Hz holds for both factors.
        for (int k = 1; k <= 6; ++k) {
            EXPECT_NEAR(s.peakFrequency(220.0 * k, 60), 220.0 * k, 0.5) << k;
            // The levels at the original speed; stretched, the same partials.
            if (dilation[2] == '1') {
                EXPECT_NEAR(s.bandDb(220.0 * k, 20), direct.bandDb(220.0 * k, 20), 1.0) << k;
            }
        }
    }
    // -D alone chooses amplitudes and frequencies; -Pn alone stays on the complex path.
    const RunResult dilation = korvane({"-isdata", "S", "-S", "s4.sdif", "-D1", "-Z", "-OsWf", "d.wav"});
    ASSERT_EQ(dilation.status, 0) << dilation.err;
    EXPECT_NEAR(rs::middle_spectrum(channel_of(read_sound(at("d.wav")), 0)).peakFrequency(440.0, 60), 440.0, 0.5);
    // Both command lines leave the run on the complex path, which a file of amplitudes and
    // frequencies cannot feed; the message names the two encodings.
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"-Pn"}}) {
        std::vector<std::string> args = {"-isdata", "S", "-S", "s4.sdif"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-Z", "-OsWf", "a.wav"});
        const RunResult complex = korvane(args);
        EXPECT_EQ(complex.status, 214);
        EXPECT_NE(complex.err.find("ica-data:notyet(util:enc_complex,freq+amp)"), std::string::npos) << complex.err;
    }
}

TEST_F(StoredAnalysis, TranspositionWithoutEnvelopeFollowsItsBreakPoints) {
    store("-OS5", fx().sine, "s5.sdif");
    // 1200 cents are one octave, a factor of 2, so the 440 Hz sine has to come out at 880 Hz.
    const RunResult octave =
        korvane({"-v", "-isdata", "S", "-S", "s5.sdif", "-Z", "-transnc", "1200", "-OsWf", "a.wav"});
    ASSERT_EQ(octave.status, 0) << octave.err;
    const std::vector<double> a = channel_of(read_sound(at("a.wav")), 0);
    EXPECT_NEAR(rs::middle_spectrum(a).peakFrequency(880, 100), 880, 1.0);
    // The chain: the data channel, synthesis, resampler and output; no pre-FFT module, no analysis.
    const std::string& out = octave.err;
    // The printout lists the modules in the order of the chain, so the positions of their first
    // mention can be compared.
    const size_t data = out.find("ica-data:moduletype"), synthesis = out.find("synthese:moduletype");
    ASSERT_NE(data, std::string::npos) << out;
    EXPECT_LT(data, synthesis);
    EXPECT_LT(synthesis, out.find("resampler:moduletype"));
    EXPECT_EQ(out.find("analyse-pre-fft:moduletype"), std::string::npos);
    EXPECT_EQ(out.find("analyse-fft:moduletype"), std::string::npos);

    // Each line is a time and a transposition in cents: from 0 at time 0 to 1200 at time 1. The 2
    // second sine goes on after the last point, and the check near its end expects the last value
    // to hold.
    std::ofstream(at("glide.txt")) << "0 0\n1 1200\n";
    const RunResult glide = korvane({"-isdata", "S", "-S", "s5.sdif", "-Z", "-transnc", "glide.txt", "-OsWf", "g.wav"});
    ASSERT_EQ(glide.status, 0) << glide.err;
    const std::vector<double> g = channel_of(read_sound(at("g.wav")), 0);
    // Protects the subtractions from the size below, which are unsigned and would wrap for a short
    // output.
    ASSERT_GT(g.size(), 20000u);
    // The glide is already moving in these 4096 samples, hence the 15 Hz. On a straight ramp their
    // middle lies at about 0.046 s, or 56 cents, which is near 454 Hz.
    EXPECT_NEAR(rs::spectrum(g, 0, 4096, 65536).peakFrequency(440, 60), 440, 15);
    // Again 4096 samples (6000 - 1904), taken 1904 samples before the end so that the tail of the
    // sound stays out of the spectrum.
    EXPECT_NEAR(rs::spectrum(g, g.size() - 6000, g.size() - 1904, 65536).peakFrequency(880, 60), 880, 15);
}

TEST_F(StoredAnalysis, BinaryFilePrintoutAndRefusals) {
    store("-Og5", fx().sine, "s.gab");
    const RunResult shown = korvane({"-v", "-isdata", "S", "-S", "s.gab", "-Z", "-OsWf", "a.wav"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.err.find(":M(1024)"), std::string::npos) << shown.err;
    // A transform of 1024 real samples has 1024 / 2 + 1 = 513 distinct bins.
    EXPECT_NE(shown.err.find(":nchans(513)"), std::string::npos);
    EXPECT_NE(shown.err.find(":datafilename(s.gab)"), std::string::npos);

    // The name stdin makes the program read its standard input. A binary stored analysis is
    // refused there, while SdifFileRules pipes an SDIF file successfully.
    const RunResult piped = korvane({"-isdata", "S", "-S", "stdin", "-Z", "-OsWf", "a.wav"}, at("s.gab"));
    EXPECT_EQ(piped.status, 214);
    EXPECT_NE(piped.err.find("ica-data:open_stdin_error"), std::string::npos) << piped.err;

    // A mode-1 template file is no spectrum.
    const std::string levels = at("levels.gab");
    store("-Og1", fx().sine, "levels.gab");
    const RunResult mode1 = korvane({"-isdata", "S", "-S", "levels.gab", "-Z", "-OsWf", "a.wav"});
    EXPECT_EQ(mode1.status, 214);
    EXPECT_NE(mode1.err.find("ica-data:formaterror"), std::string::npos) << mode1.err;
}

TEST_F(StoredAnalysis, SdifFileRules) {
    store("-OS5", fx().sine, "s.sdif");
    // The file was made with 1024 and the command line asks for 2048. The run goes on with a
    // message, and 513 channels rather than 1025 show that the size in the file is the one used.
    const RunResult wider = korvane({"-v", "-isdata", "S", "-S", "s.sdif", "-N2048", "-Z", "-OsWf", "a.wav"});
    ASSERT_EQ(wider.status, 0) << wider.err;
    EXPECT_NE(wider.err.find("fftsizeneqparafile(2048,1024,1024)"), std::string::npos) << wider.err;
    EXPECT_NE(wider.err.find(":nchans(513)"), std::string::npos);

    // A start time is refused for a stored analysis rather than ignored.
    const RunResult begin = korvane({"-isdata", "S", "-S", "s.sdif", "-B0.5", "-Z", "-OsWf", "a.wav"});
    EXPECT_EQ(begin.status, 214);
    EXPECT_NE(begin.err.find("ica-data:noselection"), std::string::npos) << begin.err;

    // The output gets its own name because a.wav of the first run is still needed for the
    // comparison of lengths below.
    const RunResult piped = korvane({"-v", "-isdata", "S", "-S", "stdin", "-Z", "-OsWf", "p.wav"}, at("s.sdif"));
    ASSERT_EQ(piped.status, 0) << piped.err;
    // A piped file shows no real length: the count printed is 2 to the power 62, and the seconds
    // are that number divided by 44100.
    EXPECT_NE(piped.err.find(":duration(104573379102661.859375,4611686018427387904)"), std::string::npos)
        << piped.err;
    // The printed duration must not decide the length written. This also relies on the refused
    // -B0.5 run having left the earlier a.wav in place.
    EXPECT_EQ(read_sound(at("p.wav")).frames, read_sound(at("a.wav")).frames);

    // The file holds the four signature bytes and nothing more, so even the opening header is
    // incomplete. Any nonzero status is accepted; no particular message is required.
    std::ofstream(at("empty.sdif")) << "SDIF";
    const RunResult empty = korvane({"-isdata", "S", "-S", "empty.sdif", "-Z", "-OsWf", "a.wav"});
    EXPECT_NE(empty.status, 0);
    EXPECT_EQ(empty.err.find("Segmentation"), std::string::npos);
}

TEST_F(StoredAnalysis, TheSecondInputStartsWithItsDataChannel) {
    store("-OS5", fx().sine, "x.sdif");
    // The lower-case s and -s address the second input, which comes from the stored file, while -S
    // gives the first input a sound that is analysed as usual.
    const RunResult r =
        korvane({"-v", "-isdata", "s", "-s", "x.sdif", "-A", "-Z", "-S", fx().sine.string(), "-OsWf", "out.wav"});
    const size_t data = r.err.find("ica-data:moduletype");
    ASSERT_NE(data, std::string::npos) << r.err;
    const size_t mixer = r.err.find("mixer");
    // The order is checked only if the printout mentions a mixer; the data channel itself is
    // required in either case.
    if (mixer != std::string::npos) {
        EXPECT_LT(data, mixer);
    }
    // The two inputs must share their rate.
    krvtest::write_sound(at("slow.wav"), kWavFloat, 1, 22050, [](int64_t, int) { return 0.0; }, 22050);
    const RunResult rates = korvane({"-isdata", "s", "-s", "x.sdif", "-A", "-Z", "-S", "slow.wav", "out.wav"});
    EXPECT_EQ(rates.status, 255);
    EXPECT_NE(rates.err.find("krv:srate_different(22050.000000,44100.000000)"), std::string::npos) << rates.err;

    // The channel option -C is refused together with stored data. One channel of a stored file is
    // chosen by its stream, as in st.sdif::#1,2 above.
    const RunResult selected = korvane({"-isdata", "S", "-C1", "-S", "x.sdif", "-Z", "-OsWf", "out.wav"});
    EXPECT_EQ(selected.status, 255);
    EXPECT_NE(selected.err.find("leccmd:Cflagana"), std::string::npos) << selected.err;
}

}  // namespace
