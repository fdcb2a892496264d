// Complete runs of the korvane program from a sound file to a sound output: formats, standard
// streams, threads, normalisation, split files, overflow, strings and metadata, side outputs,
// printouts, interrupts and the failures of the output side. Fixtures are written with
// libsndfile; samples are compared through it. Statuses are as the shell sees them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "program_runs.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using krvtest::read_file;
using krvtest::read_sound;
using krvtest::RunResult;
using krvtest::SoundData;
using krvtest::write_sound;

namespace {

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// The values stay within -32767 to 32767 and leave out -32768, which a copy does not keep. In 1000
// frames no value occurs in both channels, because 1000 is not a multiple of 7, so a shifted frame
// or an exchanged channel shows up at once.
double ramp16(int64_t i, int c) { return static_cast<double>((7 * i + 1000 * c) % 65535 - 32767); }

// The fixtures, written once per test program.
struct Fixtures {
    // The folder is declared first because members are initialised in that order and each file
    // below is written into it.
    krvtest::TempDir dir;
    fs::path ramp = write_sound(dir.path() / "ramp16.wav", kWav16, 2, 1000, ramp16);
    fs::path r4096 = write_sound(dir.path() / "r4096.wav", kWav16, 1, 4096,
                                 [](int64_t i, int) { return static_cast<double>(i % 2000 - 1000); });
    fs::path half = write_sound(dir.path() / "half.wav", kWavFloat, 1, 3000,
                                [](int64_t i, int) { return 0.5 * std::sin(i * 0.01); });
    // One sample of 16384, half of full scale, stands out from a pattern that reaches only 1990,
    // so the peak that normalisation has to find sits at a single place inside the file.
    fs::path half16 = write_sound(dir.path() / "half16.wav", kWav16, 1, 3000,
                                  [](int64_t i, int) { return i == 1234 ? 16384.0 : (i % 200) * 10.0; });
    fs::path over = write_sound(dir.path() / "over.wav", kWavFloat, 1, 2000,
                                [](int64_t i, int) { return i == 1500 ? 1.5 : 0.25; });
    // One sample above full scale in each channel, at frames 100 and 101. Both channels overflow,
    // but not in the same frame.
    fs::path over2 = write_sound(dir.path() / "over2.wav", kWavFloat, 2, 2000,
                                 [](int64_t i, int c) { return i == 100 + c ? -1.5 : 0.25; });
    fs::path full = write_sound(dir.path() / "full.wav", kWavFloat, 1, 100,
                                [](int64_t i, int) { return i == 50 ? 1.0 : 0.0; });
    fs::path quad = write_sound(dir.path() / "quad.wav", kWav16, 4, 1500,
                                [](int64_t i, int c) { return static_cast<double>(i * (c + 1) % 30000); });
    fs::path zero = write_sound(dir.path() / "zero.wav", kWav16, 1, 2000, [](int64_t, int) { return 0.0; });
    fs::path empty = write_sound(dir.path() / "empty.wav", kWav16, 1, 0, [](int64_t, int) { return 0.0; });
    fs::path low = write_sound(dir.path() / "low16.wav", kWav16, 1, 3,
                               [](int64_t i, int) { return i == 0 ? -32768.0 : i == 1 ? 32767.0 : 0.0; });
    fs::path second = write_sound(dir.path() / "second.wav", kWav16, 1, 44100,
                                  [](int64_t i, int) { return std::round(8000 * std::sin(i * 0.03)); });
    fs::path bwf = write_sound(dir.path() / "bwf.wav", kWavFloat, 1, 1000,
                               [](int64_t i, int) { return i / 2000.0; }, 44100, [](SNDFILE* file) {
                                   // The braces zero the whole block, so the fields that are not
                                   // filled in below hold zeros and not leftovers of the stack.
                                   SF_BROADCAST_INFO info{};
                                   std::strcpy(info.description, "broadcast fixture");
                                   std::strcpy(info.originator, "tests");
                                   sf_command(file, SFC_SET_BROADCAST_INFO, &info, sizeof info);
                               });
};

// Built at the first call and shared by all tests from then on. A test that changes a sound in
// place has to work on a copy.
const Fixtures& fx() {
    static const Fixtures fixtures;
    return fixtures;
}

// A run of the program in a fresh folder with the echo catalogue.
class SoundRun : public ::testing::Test {
protected:
    // The options are a copy, so a caller can add environment entries, but the working folder is
    // always replaced by the test's own.
    RunResult korvane(const std::vector<std::string>& args, krvtest::RunOptions options = {}) {
        options.workingDir = dir.path();
        return krvtest::korvane(args, options);
    }
    // Through the shell, for redirections and limits: `script` runs with "$K" as the program.
    RunResult shell(const std::string& script, krvtest::RunOptions options = {}) {
        // The shell is started directly here, so the catalogue and the program's path are handed
        // over as environment entries. Scripts write "$K" in quotes, which keeps a path with
        // spaces in one piece.
        options.workingDir = dir.path();
        options.env.push_back({"KRVADMIN", std::string(KRV_ECHO_CATALOGUE)});
        options.env.push_back({"K", std::string(KRV_PROGRAM)});
        return krvtest::run_program({"/bin/sh", "-c", script}, options);
    }
    fs::path at(const std::string& name) const { return dir.path() / name; }
    std::string bytes(const std::string& name) const { return read_file(at(name)); }

    krvtest::TempDir dir;
};

// The text may be the beginning of a longer message: counting "ocanal-son:overflow" also counts
// "ocanal-son:overflowfloat(1)". The overflow test uses this to limit all forms of the message
// together.
int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Takes the bytes as 32-bit floats in the machine's own byte order. They are copied and not cast,
// since the characters of a string need not be aligned for floats; up to three bytes left over at
// the end are dropped.
std::vector<float> floats_of(const std::string& bytes) {
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

// ---- Copies and formats

TEST_F(SoundRun, ACopyKeepsFormatRateChannelsAndEveryFrame) {
    for (const char* name : {"out.wav", "out.aif"}) {
        SCOPED_TRACE(name);
        RunResult run = korvane({"-S", fx().ramp, name});
        ASSERT_EQ(run.status, 0) << run.err;
        const SoundData out = read_sound(at(name));
        // The mask removes the bits that state the byte order. What remains is the WAV container,
        // 0x10000, with the 16-bit packing, 0x0002.
        EXPECT_EQ(out.format & 0x0fffffff, 0x10002);  // the input's format, whatever the name says
        EXPECT_EQ(out.rate, 44100);
        EXPECT_EQ(out.channels, 2);
        ASSERT_EQ(out.frames, 1000);
        for (int64_t i = 0; i < 1000; ++i)
            for (int c = 0; c < 2; ++c) ASSERT_EQ(out.at(i, c), ramp16(i, c)) << i << " " << c;
    }
}

// Streaming writers leave 0 (or all ones) in the sizes of a WAV header they cannot rewind to:
// when the data chunk ends the file, the whole sound is read.
TEST_F(SoundRun, AWavDataSizeOfZeroOrAllOnesIsTheRestOfTheFile) {
    // The fixture is changed only in memory. Its data chunk really holds 1000 frames of two 16-bit
    // samples, 4000 bytes, and the program has to find this size from the length of the file.
    const std::string whole = read_file(fx().ramp);
    const size_t data = whole.find("data");
    ASSERT_NE(data, std::string::npos);
    for (uint32_t size : {0u, 0xFFFFFFFFu}) {
        for (bool riffToo : {false, true}) {
            SCOPED_TRACE(testing::Message() << size << (riffToo ? " with the RIFF size" : ""));
            std::string bytes = whole;
            // The size field follows the four letters "data" and is stored with its lowest byte
            // first. The size of the whole RIFF file has the same form and stands at byte 4.
            for (int k = 0; k < 4; ++k) bytes[data + 4 + k] = char(size >> (8 * k));
            if (riffToo)
                for (int k = 0; k < 4; ++k) bytes[4 + k] = char(size >> (8 * k));
            std::ofstream(at("stream.wav"), std::ios::binary | std::ios::trunc) << bytes;
            RunResult run = korvane({"-S", "stream.wav", "out.wav"});
            ASSERT_EQ(run.status, 0) << run.err;
            const SoundData out = read_sound(at("out.wav"));
            ASSERT_EQ(out.frames, 1000);
            for (int64_t i = 0; i < 1000; ++i)
                for (int c = 0; c < 2; ++c) ASSERT_EQ(out.at(i, c), ramp16(i, c)) << i << " " << c;
        }
    }
}

TEST_F(SoundRun, OutputFormatsAndTheirSamples) {
    struct Case {
        const char* option;
        int format;        // under the mask 0x0fffffff; raw files are read with it
        double factor;     // expected sample = input code * factor
        double tolerance;  // in output units
    };
    // The factor turns a 16-bit code into the output's unit: code 100 becomes 100 x 256 = 25600 in
    // 24 bits and 100 / 32768 in a float file. Eight bits cannot hold 100 / 256 = 0.39, so these
    // two formats may be off by one unit.
    const Case cases[] = {
        {"-OsW24", 0x10003, 256, 0},         {"-OsW32", 0x10004, 65536, 0},
        {"-OsW8", 0x10005, 1 / 256.0, 1},    {"-Osa8", 0x20001, 1 / 256.0, 1},
        {"-Osa", 0x20002, 1, 0},             {"-Osn16", 0x30002, 1, 0},
        {"-Osis", 0xA0002, 1, 0},            {"-OsWf", 0x10006, 1 / 32768.0, 0},
        {"-OsWd", 0x10007, 1 / 32768.0, 0},  {"-Osrf", 0x40006, 1 / 32768.0, 0},
        {"-Osrs", 0x40002, 1, 0},            {"-Osr", 0x40006, 1 / 32768.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        RunResult run = korvane({c.option, "-S", fx().ramp, "o.snd"});
        ASSERT_EQ(run.status, 0) << run.err;
        // "-Osr" names raw output without a packing. It is the one case that must print the
        // message, exactly once, and it then gives floats.
        EXPECT_EQ(count(run.err, "leccmd:FilePackUnknown("), std::string(c.option) == "-Osr" ? 1 : 0) << run.err;
        // A raw file has no header, so the reader must be told format, rate and channel count. Its
        // size is then checked directly: 2000 samples take 8000 bytes as floats and 4000 as
        // shorts.
        const bool raw = (c.format & 0xff0000) == 0x40000;
        const SoundData out = raw ? read_sound(at("o.snd"), c.format, 44100, 2) : read_sound(at("o.snd"));
        if (raw) {
            EXPECT_EQ(fs::file_size(at("o.snd")), 2000u * ((c.format & 0xf) == 6 ? 4 : 2));
        } else {
            EXPECT_EQ(out.format & 0x0fffffff, c.format);
        }
        ASSERT_EQ(out.frames, 1000);
        for (int64_t i = 0; i < 1000; ++i)
            for (int c2 = 0; c2 < 2; ++c2)
                ASSERT_NEAR(out.at(i, c2), ramp16(i, c2) * c.factor, c.tolerance) << i << " " << c2;
    }
}

TEST_F(SoundRun, TheLowestCodeComesOutAsItsNegativeNeighbourAndFullScaleStaysPositive) {
    ASSERT_EQ(korvane({"-S", fx().low, "o.wav"}).status, 0);
    const SoundData out = read_sound(at("o.wav"));
    EXPECT_EQ(out.samples, (std::vector<double>{-32767, 32767, 0}));

    ASSERT_EQ(korvane({"-OsW32", "-S", fx().full, "o32.wav"}).status, 0);
    const SoundData full = read_sound(at("o32.wav"));
    EXPECT_EQ(full.at(50, 0), 2147483647.0);
}

// ---- Standard streams

TEST_F(SoundRun, StandardOutputIsRawFloatsByDefault) {
    RunResult run = korvane({"-S", fx().ramp});
    ASSERT_EQ(run.status, 0) << run.err;
    // 1000 frames of two channels at four bytes each. Exact comparison is possible because a
    // 16-bit code divided by 32768 fits a float without rounding.
    ASSERT_EQ(run.out.size(), 8000u);
    const std::vector<float> values = floats_of(run.out);
    for (int64_t i = 0; i < 1000; ++i)
        for (int c = 0; c < 2; ++c) ASSERT_EQ(values[i * 2 + c], ramp16(i, c) / 32768.0) << i;
}

TEST_F(SoundRun, StandardInputToRawShortsOnStandardOutput) {
    // There is no "-S" here, so the sound comes from the redirected standard input. exec puts the
    // program in the place of the shell, and the single quotes keep the fixture's path in one
    // word.
    RunResult run = shell("exec \"$K\" -Osrs < '" + fx().ramp.string() + "'");
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.out.size(), 4000u);
    std::vector<int16_t> codes(2000);
    std::memcpy(codes.data(), run.out.data(), 4000);
    for (int64_t i = 0; i < 1000; ++i)
        for (int c = 0; c < 2; ++c) ASSERT_EQ(codes[i * 2 + c], ramp16(i, c)) << i;
}

// ---- Threads

TEST_F(SoundRun, TwoThreadsGiveTheSameBytes) {
    const std::string ramp = fx().ramp.string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> files;  // empty: standard output
    };
    const std::vector<Case> cases = {
        {{"-S", ramp, "o.wav"}, {"o.wav"}},
        {{"-Ck2", "-S", ramp, "o.wav"}, {"o.wav"}},
        {{"-norm", "3", "-S", fx().half.string(), "o.wav"}, {"o.wav"}},
        {{"-ofilepat", "X=L,R", "-S", ramp, "oX.wav"}, {"oL.wav", "oR.wav"}},
        {{"-Osrs", "-S", ramp}, {}},
        {{"-S", fx().second.string(), "o.wav"}, {"o.wav"}},
    };
    for (const Case& c : cases) {
        // Without "-info 0" the output file would carry the command line and the date. The two
        // runs differ in "-mt 2" and may fall into different seconds, so their bytes could never
        // be required to be equal.
        std::vector<std::string> args{"-info", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args[2] + " " + args[3]);
        RunResult one = korvane(args);
        ASSERT_EQ(one.status, 0) << one.err;
        // The files are read into memory before the second run, which writes to the same names.
        std::vector<std::string> first;
        for (const std::string& f : c.files) first.push_back(bytes(f));
        args.insert(args.begin(), {"-mt", "2"});
        RunResult two = korvane(args);
        ASSERT_EQ(two.status, 0) << two.err;
        for (size_t k = 0; k < c.files.size(); ++k) EXPECT_TRUE(bytes(c.files[k]) == first[k]) << c.files[k];
        if (c.files.empty()) {
            EXPECT_TRUE(two.out == one.out);
        }
        // Two empty outputs would also be equal, so a case that compares standard output must have
        // produced something.
        EXPECT_FALSE(one.out.empty() && c.files.empty());
    }
}

TEST_F(SoundRun, TheJunctionStandsBetweenTheInputAndTheOutput) {
    RunResult run = korvane({"-v", "-mt", "2", "-S", fx().ramp, "o.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    // find returns the first place of each text, so the order is checked on the first chain in the
    // printout, and the count of 2 covers the other one. The run without "-mt" below must show no
    // junction at all.
    const size_t input = run.err.find("ica-num-num:moduletype");
    const size_t junction = run.err.find("patch:thread_connect_modtype");
    const size_t output = run.err.find("ocanal-son:moduletype");
    ASSERT_NE(input, std::string::npos);
    ASSERT_NE(junction, std::string::npos);
    EXPECT_LT(input, junction);
    EXPECT_LT(junction, output);
    EXPECT_EQ(count(run.err, "patch:thread_connect_modtype"), 2);  // one in each channel's chain

    run = korvane({"-v", "-S", fx().ramp, "o.wav"});
    EXPECT_EQ(run.err.find("patch:thread_connect_modtype"), std::string::npos);
}

// ---- Normalisation

double peak_of(const SoundData& s, int channel) {
    // The result is in the units of read_sound, up to 1 for a float file within full scale and up
    // to 32767 for these 16-bit ones. Silence and a sound without frames both give 0.
    double peak = 0;
    for (int64_t i = 0; i < s.frames; ++i) peak = std::max(peak, std::fabs(s.at(i, channel)));
    return peak;
}

TEST_F(SoundRun, NormalisationAppliesOneGainForTheLevel) {
    RunResult run = korvane({"-norm", "3", "-S", fx().half, "o.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t processing = run.err.find("krv:processing");
    EXPECT_NE(processing, std::string::npos);
    // If the text is absent, find gives npos, which is larger than any position and would pass
    // this comparison. The next check is there for that case.
    EXPECT_GT(run.err.find("krv:normalizing"), processing);
    EXPECT_NE(run.err.find("krv:normalizing"), std::string::npos);
    const SoundData in = read_sound(fx().half), out = read_sound(at("o.wav"));
    ASSERT_EQ(out.frames, in.frames);
    EXPECT_NEAR(peak_of(out, 0), 0.7079458, 1e-6);
    // "-norm 3" asks for a peak 3 dB below full scale, 10^(-3/20) = 0.7079. With an input peak of
    // about 0.5 the gain is about 1.416. The product is formed in double and rounded to float
    // once, and each output sample must equal it exactly.
    const double gain = std::pow(10.0, -3 / 20.0) / peak_of(in, 0);
    for (int64_t i = 0; i < in.frames; ++i)
        ASSERT_EQ(out.samples[i], static_cast<float>(static_cast<float>(in.samples[i]) * gain)) << i;

    ASSERT_EQ(korvane({"-norm", "3", "-S", fx().half16, "o16.wav"}).status, 0);
    // 0.70795 x 32767 is about 23197.3. One code of tolerance covers either way of rounding it.
    EXPECT_NEAR(peak_of(read_sound(at("o16.wav")), 0), 23197, 1);

    // A silent sound has a peak of 0, for which no gain reaches the level. It must come out as the
    // same number of zeros, not as the result of a division by zero.
    ASSERT_EQ(korvane({"-norm", "-S", fx().zero, "oz.wav"}).status, 0);
    const SoundData zeros = read_sound(at("oz.wav"));
    EXPECT_EQ(zeros.frames, 2000);
    EXPECT_EQ(peak_of(zeros, 0), 0);
}

TEST_F(SoundRun, NormalisingOneChannelLeavesTheOthersUnscaled) {
    // The second channel peaks at 31767, the first already at 32767. One gain taken from both
    // would be 1 and leave the second channel at 31767, so its peak of 32767 here shows that its
    // own gain, about 1.03, was used.
    RunResult run = korvane({"-norm", "-Ck2", "-S", fx().ramp, "o.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    const SoundData out = read_sound(at("o.wav"));
    ASSERT_EQ(out.frames, 1000);
    EXPECT_EQ(peak_of(out, 1), 32767);
    for (int64_t i = 0; i < 1000; ++i) ASSERT_NEAR(out.at(i, 0), ramp16(i, 0), 1) << i;
}

// ---- Split files

TEST_F(SoundRun, SplitFilesTakeOneChannelEachAndTheLastTheRest) {
    // The letter before the equals sign is replaced in the output name by each entry of the list
    // in turn, so "oX.wav" becomes oL.wav and oR.wav.
    ASSERT_EQ(korvane({"-ofilepat", "X=L,R", "-S", fx().ramp, "oX.wav"}).status, 0);
    for (int c = 0; c < 2; ++c) {
        const SoundData out = read_sound(at(c == 0 ? "oL.wav" : "oR.wav"));
        ASSERT_EQ(out.channels, 1);
        ASSERT_EQ(out.frames, 1000);
        for (int64_t i = 0; i < 1000; ++i) ASSERT_EQ(out.samples[i], ramp16(i, c)) << i;
    }
    // Four channels go to two names: the first file takes one, the last takes the other three.
    // Channel c of the input is therefore channel c - 1 of ob.wav.
    ASSERT_EQ(korvane({"-ofilepat", "X=a,b", "-S", fx().quad, "oX.wav"}).status, 0);
    const SoundData in = read_sound(fx().quad), a = read_sound(at("oa.wav")), b = read_sound(at("ob.wav"));
    ASSERT_EQ(a.channels, 1);
    ASSERT_EQ(b.channels, 3);
    ASSERT_EQ(b.frames, 1500);
    for (int64_t i = 0; i < 1500; ++i) {
        ASSERT_EQ(a.at(i, 0), in.at(i, 0));
        for (int c = 1; c < 4; ++c) ASSERT_EQ(b.at(i, c - 1), in.at(i, c));
    }
}

// ---- Overflow

TEST_F(SoundRun, OverflowIsReportedOncePerRun) {
    // The 1.5 is limited to 32767 in 16 bits and reported in one message. A float file keeps the
    // 1.5 as it is and reports it in another form, which the count of the common beginning would
    // catch if both appeared.
    RunResult run = korvane({"-OsW16", "-S", fx().over, "o.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(count(run.err, "ocanal-son:overflow"), 1) << run.err;
    EXPECT_EQ(count(run.err, "ocanal-son:overflow(1)"), 1);
    EXPECT_EQ(read_sound(at("o.wav")).samples[1500], 32767);

    run = korvane({"-OsWf", "-S", fx().over, "of.wav"});
    EXPECT_EQ(count(run.err, "ocanal-son:overflow"), 1) << run.err;
    EXPECT_EQ(count(run.err, "ocanal-son:overflowfloat(1)"), 1);
    EXPECT_EQ(read_sound(at("of.wav")).samples[1500], 1.5);

    // Both channels go over, yet there is one message for the run. -1.5 is limited to -32767, so
    // both signs have the same range.
    run = korvane({"-OsW16", "-S", fx().over2, "o2.wav"});
    EXPECT_EQ(count(run.err, "ocanal-son:overflow"), 1) << run.err;
    const SoundData two = read_sound(at("o2.wav"));
    EXPECT_EQ(two.at(100, 0), -32767);
    EXPECT_EQ(two.at(101, 1), -32767);
}

// ---- Strings and metadata

struct Strings {
    std::string comment, date;
    bool peak = false;
    bool broadcast = false;
    SF_BROADCAST_INFO info{};
};

// Reads back what the header of an output holds. The texts returned by sf_get_string belong to the
// open file, so they are copied before it is closed. A file that does not open gives the default
// values.
Strings strings_of(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    Strings s;
    if (!file) return s;
    if (const char* text = sf_get_string(file, SF_STR_COMMENT)) s.comment = text;
    if (const char* text = sf_get_string(file, SF_STR_DATE)) s.date = text;
    double peak = 0;
    // libsndfile answers this command from the peak stored in the header and does not scan the
    // samples, so the flag tells whether the file carries a peak entry.
    s.peak = sf_command(file, SFC_GET_SIGNAL_MAX, &peak, sizeof peak) == SF_TRUE;
    s.broadcast = sf_command(file, SFC_GET_BROADCAST_INFO, &s.info, sizeof s.info) == SF_TRUE;
    sf_close(file);
    return s;
}

TEST_F(SoundRun, TheFileCarriesTheCommandLineAndTheDate) {
    const std::string ramp = fx().ramp.string();
    ASSERT_EQ(korvane({"-S", ramp, "out.wav"}).status, 0);
    const Strings s = strings_of(at("out.wav"));
    const std::string head = std::string("Command:") + KRV_PROGRAM + " -S " + ramp + " out.wav ;";
    // rfind with position 0 tries the start of the text only, so this requires the comment to
    // begin with the full command line, program path included.
    EXPECT_EQ(s.comment.rfind(head, 0), 0u) << s.comment;
    EXPECT_NE(s.comment.find(" Created by: Korvane 2.99.94"), std::string::npos);
    // The space at the end is optional because the text is filled up to an even length, as the
    // check below requires. The date works alike: 24 characters and a newline make 25, and one
    // space may follow.
    EXPECT_TRUE(s.comment.ends_with(" (Float prec)") || s.comment.ends_with(" (Float prec) ")) << s.comment;
    EXPECT_EQ(s.comment.size() % 2, 0u);
    EXPECT_TRUE(std::regex_match(s.date, std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] )"
                                                    R"([0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n ?)")))
        << s.date;

    // The accented letter of the file name is two bytes in UTF-8. The comment shows a question
    // mark for each byte, while the file itself is found under its real name.
    ASSERT_EQ(korvane({"-S", ramp, "\xc3\xa9.wav"}).status, 0);
    EXPECT_NE(strings_of(at("\xc3\xa9.wav")).comment.find(" ??.wav "), std::string::npos);

    ASSERT_EQ(korvane({"-info", "0", "-S", ramp, "bare.wav"}).status, 0);
    const Strings bare = strings_of(at("bare.wav"));
    EXPECT_EQ(bare.comment, "");
    EXPECT_EQ(bare.date, "");
}

TEST_F(SoundRun, MetadataIsCopiedOnlyWhenAsked) {
    // With "-meta 1" the broadcast block of the input arrives in the output, and the peak entry
    // comes with it. The run without the option, on the same input, must leave out both.
    ASSERT_EQ(korvane({"-meta", "1", "-S", fx().bwf, "m.wav"}).status, 0);
    const Strings with = strings_of(at("m.wav"));
    EXPECT_TRUE(with.broadcast);
    EXPECT_STREQ(with.info.description, "broadcast fixture");
    EXPECT_STREQ(with.info.originator, "tests");
    EXPECT_TRUE(with.peak);

    ASSERT_EQ(korvane({"-S", fx().bwf, "n.wav"}).status, 0);
    const Strings without = strings_of(at("n.wav"));
    EXPECT_FALSE(without.peak);  // a float WAV too
    EXPECT_FALSE(without.broadcast);
}

// ---- Side outputs

TEST_F(SoundRun, TheTimeRelationFileHasOneLinePerBlock) {
    ASSERT_EQ(korvane({"-tirel", "tr.txt", "-S", fx().r4096, "o.wav"}).status, 0);
    std::ifstream file(at("tr.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << bytes("tr.txt");
    // One line for each 1024 frames, and the 4096 frames give four. The second column is the end
    // of the block in seconds: 1024 / 44100 = 0.02322, then its multiples up to 4096 / 44100 =
    // 0.09288.
    const char* seconds[] = {"2.321995e-02", "4.643991e-02", "6.965986e-02", "9.287982e-02"};
    // The first column may be slightly negative, as the sign in the pattern allows, so the
    // comparison starts from -1. After that the times may repeat but not go back.
    double previous = -1;
    for (size_t k = 0; k < 4; ++k) {
        const std::regex form(R"((-?[0-9]\.[0-9]{6}e[-+][0-9]{2}) ([0-9]\.[0-9]{6}e[-+][0-9]{2}))");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[k], m, form)) << lines[k];
        EXPECT_EQ(m[2].str(), seconds[k]);
        const double first = std::stod(m[1].str());
        EXPECT_GE(first, previous);
        previous = first;
    }
    EXPECT_EQ(bytes("tr.txt").back(), '\n');
}

TEST_F(SoundRun, TheSoundFolderPrefixesPlainOutputNamesOnly) {
    krvtest::TempDir sounds;
    krvtest::RunOptions options;
    options.env.push_back({"SFDIR", sounds.path().string()});
    // A name without a folder goes to SFDIR, one that begins with "./" stays in the working
    // folder, and "stdout" remains the name of the stream and creates no file: 8000 bytes of raw
    // floats arrive there.
    ASSERT_EQ(korvane({"-S", fx().ramp, "out.wav"}, options).status, 0);
    EXPECT_TRUE(fs::exists(sounds.path() / "out.wav"));
    EXPECT_FALSE(fs::exists(at("out.wav")));
    ASSERT_EQ(korvane({"-S", fx().ramp, "./here.wav"}, options).status, 0);
    EXPECT_TRUE(fs::exists(at("here.wav")));
    RunResult run = korvane({"-S", fx().ramp, "stdout"}, options);
    EXPECT_EQ(run.out.size(), 8000u);
    EXPECT_FALSE(fs::exists(sounds.path() / "stdout"));
}

// The first file of a pattern is the input itself and follows the sound folder; the others are
// mixed in and opened as given. Each name exists in both folders, with other values.
TEST_F(SoundRun, OnlyTheFirstFileOfAPatternFollowsTheSoundFolder) {
    krvtest::TempDir sounds;
    // Four different levels tell where each channel was read from. All are fractions that a float
    // holds exactly, so the output can be compared without a tolerance.
    auto constant = [](const fs::path& path, double value) {
        write_sound(path, kWavFloat, 1, 1000, [=](int64_t, int) { return value; });
    };
    constant(sounds.path() / "inL.wav", 0.25);
    constant(sounds.path() / "inR.wav", 0.75);
    constant(at("inL.wav"), 0.125);
    constant(at("inR.wav"), 0.5);
    krvtest::RunOptions options;
    options.env.push_back({"SFDIR", sounds.path().string()});
    // The result 0.25 and 0.5 means left from the sound folder and right from the working folder.
    // If the folder applied to both, the right channel would be 0.75; if to none, the left would
    // be 0.125. The output name begins with "./" to stay out of the sound folder.
    const RunResult run = korvane({"-filepat", "X=L,R", "-S", "inX.wav", "./out.wav"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    const SoundData out = read_sound(at("out.wav"));
    ASSERT_EQ(out.channels, 2);
    ASSERT_EQ(out.frames, 1000);
    EXPECT_EQ(out.at(500, 0), 0.25);
    EXPECT_EQ(out.at(500, 1), 0.5);
}

TEST_F(SoundRun, ProgressEndsNearTheDuration) {
    RunResult run = korvane({"-T0.1", "-S", fx().second, "o.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::regex progress(R"(Progress: ([0-9.]+) sec)");
    std::vector<double> times;
    for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), progress); it != std::sregex_iterator(); ++it)
        times.push_back(std::stod((*it)[1].str()));
    // The sound lasts one second and "-T0.1" sets the step, so about ten lines are expected and
    // five are enough. The last time may miss the end by one block of 1024 frames, 23 ms.
    ASSERT_GE(times.size(), 5u) << run.err;
    EXPECT_NEAR(times.back(), 1.0, 1024 / 44100.0);
}

// ---- Printout and status

TEST_F(SoundRun, VerbosePrintsTheOutputSettingsInOrder) {
    RunResult run = korvane({"-v", "-S", fx().ramp, "out.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Parameter lines put the label's colon at column 32: the echo texts split at their own colon.
    const std::vector<std::string> lines = {
        "ocanal-son:moduletype\n", ":filename(out.wav)\n",
        ":soundformat(ocanal-son:wav)\n", ":nchans(ocanal-son:stereo)\n",
        ":packingformat(ocanal-son:short(16))\n", ":srate(44.1)\n",
        ":info(1)\n", ":meta(0)\n"};
    // Each search starts where the line before was found, so the settings must appear in the
    // listed order and after the heading of the output module.
    size_t from = run.err.find("ocanal-son:moduletype");
    for (const std::string& line : lines) {
        const size_t at = run.err.find(line, from);
        ASSERT_NE(at, std::string::npos) << line << "\n" << run.err;
        from = at;
    }
    EXPECT_EQ(run.err.find(":normalizationlevel"), std::string::npos);

    run = korvane({"-v", "-norm", "3", "-S", fx().ramp, "out.wav"});
    const size_t srate = run.err.find(":srate(44.1)");
    const size_t level = run.err.find(":normalizationlevel(3)");
    const size_t temp = run.err.find(":printtempname(is used)");
    const size_t info = run.err.find(":info(1)", srate);
    // A text that is absent has the position npos, the largest value, and fails the comparison in
    // which it stands on the left. The info line never stands there, so it needs a check of its
    // own at the end.
    EXPECT_LT(srate, level);
    EXPECT_LT(level, temp);
    EXPECT_LT(temp, info);
    EXPECT_NE(info, std::string::npos);
}

TEST_F(SoundRun, ARunShowsItsStagesAndQuietShowsNothing) {
    RunResult run = korvane({"-S", fx().ramp, "o.wav"});
    ASSERT_EQ(run.status, 0);
    // The pattern must match the entire error output, so a single extra warning or a repeated
    // stage fails. Only the time in the brackets is left open.
    const std::regex stages("Initializing\\.\\.\\.\nkrv:processing\nkrv:totaltime\\([0-9.]+\\)krv:terminate\n");
    EXPECT_TRUE(std::regex_match(run.err, stages)) << run.err;
    run = korvane({"-quiet", "-S", fx().ramp, "o.wav"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // Quiet concerns the messages alone: the sound must still be written in full.
    EXPECT_EQ(read_sound(at("o.wav")).frames, 1000);
}

// ---- In place

TEST_F(SoundRun, InPlaceWritesTheCopyBackIntoTheInputFile) {
    // The run writes into its input file, and the fixture is shared with the other tests, so it
    // works on a copy in the test's folder.
    fs::copy_file(fx().ramp, at("g.wav"));
    RunResult run = korvane({"-inplace", "-Sg.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("krv:updatingoutput"), std::string::npos);
    const SoundData copy = read_sound(at("g.wav")), original = read_sound(fx().ramp);
    EXPECT_EQ(copy.format, original.format);
    EXPECT_EQ(copy.samples, original.samples);

    // A segment: the frames before and after it stay where they are.
    fs::copy_file(fx().second, at("s.wav"));
    // The segment runs from frame 11025 to 22050 of 44100. Its samples are written back unchanged,
    // so the whole file must equal the fixture; a segment put at another place, or a file cut to
    // the segment, would differ.
    ASSERT_EQ(korvane({"-inplace", "-B0.25", "-E0.5", "-Ss.wav"}).status, 0);
    EXPECT_EQ(read_sound(at("s.wav")).samples, read_sound(fx().second).samples);
}

// ---- Interrupt

struct InterruptedRun {
    // The status follows the shell: the exit code, or 128 plus the signal number. It stays -1 with
    // ended false when the pipe could not be made.
    int status = -1;
    bool ended = false;  // within the time limit
};

// Feeds the file into the program's standard input at about real time and interrupts it.
InterruptedRun interrupt_run(const fs::path& folder, const std::vector<std::string>& args, const fs::path& input,
                             int interrupts) {
    const std::string data = read_file(input);
    int fds[2];
    if (pipe(fds) != 0) return {};
    // Writing to a program that has ended would otherwise kill the test process with SIGPIPE.
    // Ignored, the write fails and the feeder stops. The setting holds for the whole process and
    // is inherited by the child through execv.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> all{KRV_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of `all`, which must not change until the child has
    // called execv. The list ends with a null pointer, as execv requires.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string catalogue = KRV_ECHO_CATALOGUE;
    const pid_t child = fork();
    if (child == 0) {
        // The read end becomes standard input and both original descriptors are closed. If the
        // child kept the write end open, it would never see the end of its own input.
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        const int err = open((folder / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        // _exit and not exit: the child is a copy of the test process, and exit would run the
        // destructors of its static objects, the shared fixtures among them, and flush its copied
        // buffers.
        if (chdir(folder.c_str()) != 0) _exit(126);
        setenv("KRVADMIN", catalogue.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With the parent's copy closed, the child holds the only read end. When the child ends, a
    // write that waits on the full pipe fails at once and does not block for ever.
    close(fds[0]);
    const int writeEnd = fds[1];
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        // 4410 bytes are 2205 samples of 16 bits, or 50 ms at 44100 Hz. The 441000 frames used
        // below thus take about 200 chunks and ten seconds.
        const size_t chunk = 4410;  // 50 ms of a mono 16-bit file
        for (size_t done = 0; done < data.size() && !stop; done += chunk) {
            const size_t n = std::min(chunk, data.size() - done);
            if (write(writeEnd, data.data() + done, n) != static_cast<ssize_t>(n)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Closing the write end is what tells the program that its input is over, whether the data
        // ran out, a write failed or the test asked for a stop.
        close(writeEnd);
    });
    // Interrupt once the output holds samples (the last argument names it), so that a loaded machine
    // that starts the program late still gets a non-empty output; about 6 s of input remain then.
    const fs::path output = folder / args.back();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    for (int waited = 0; waited < 3000; waited += 20) {
        std::error_code ec;
        // The file may not exist yet. file_size then returns the largest value, which is above 44
        // as well, so the error code has to be looked at too. 44 bytes is the length of a plain
        // WAV header.
        if (fs::file_size(output, ec) > 44 && !ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int k = 0; k < interrupts; ++k) {
        kill(child, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    InterruptedRun result;
    int status = 0;
    for (int waited = 0; waited < 5000; waited += 10) {
        // WNOHANG returns at once while the child still runs, so the wait can be limited to about
        // five seconds. A child that hangs gives ended = false instead of stopping the whole test
        // program.
        if (waitpid(child, &status, WNOHANG) == child) {
            result.ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    if (!result.ended) {
        // A child that missed the limit is killed and then collected, so it neither goes on
        // running nor remains as a zombie.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    // Joined only after the child has ended: a feeder stuck in write on a full pipe is released
    // when the read end disappears. Before that, the join could wait without end.
    feeder.join();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TEST_F(SoundRun, OneInterruptFinishesAShorterValidOutput) {
    const fs::path ten = write_sound(at("ten.wav"), kWav16, 1, 441000,
                                     [](int64_t i, int) { return std::round(9000 * std::sin(i * 0.02)); });
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "-mt 2" : "one thread");
        // The output name must stay last, since interrupt_run takes it from there to watch the
        // file. "-info 0" keeps texts out of the file, so its header has exactly 44 bytes for the
        // size check below.
        std::vector<std::string> args{"-info", "0", "-S", "stdin", "-OsW16", "cut.wav"};
        if (threads) args.insert(args.begin(), {"-mt", "2"});
        const InterruptedRun run = interrupt_run(dir.path(), args, ten, 1);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.status, 0) << bytes("err");
        const SoundData out = read_sound(at("cut.wav"));
        EXPECT_GT(out.frames, 0);
        EXPECT_LT(out.frames, 441000);
        // The header counts exactly the frames that the file holds.
        EXPECT_EQ(fs::file_size(at("cut.wav")), 44u + 2u * static_cast<uintmax_t>(out.frames));
        const SoundData in = read_sound(ten);
        // The shorter output must be the beginning of the input, sample by sample: the interrupt
        // may end the sound early but not drop or change anything before that point.
        for (int64_t i = 0; i < out.frames; ++i) ASSERT_EQ(out.samples[i], in.samples[i]) << i;
    }
}

TEST_F(SoundRun, ASecondInterruptEndsAtOnceWithStatusZero) {
    const fs::path ten = write_sound(at("ten.wav"), kWav16, 1, 441000, [](int64_t i, int) { return i % 100; });
    // The second signal follows about 2 ms after the first, while the program is still finishing.
    // Only the end of the run and its status are checked here, not what cut.wav holds.
    const InterruptedRun run = interrupt_run(dir.path(), {"-mt", "2", "-S", "stdin", "cut.wav"}, ten, 2);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.status, 0);
}

// ---- Failures

TEST_F(SoundRun, OutputFailures) {
    struct Case {
        std::string script;  // "$K" is the program
        std::string message;
        int status;
        std::string noFile;  // a file that must not exist afterwards
    };
    // The single quotes belong to the script, where they keep a path in one word for the shell.
    const std::string ramp = "'" + fx().ramp.string() + "'";
    // One second of 16-bit mono sound, 88200 bytes of samples and so far more than the file size
    // limit set in the scripts that use it.
    const std::string ten = "'" + fx().second.string() + "'";
    // /dev/full opens but refuses every write as if the disk were full: raw output fails at its
    // samples, a WAV file already when it is opened. Under "ulimit -f" the trap ignores XFSZ, and
    // this passes through exec, so the write returns an error and the signal does not kill the
    // program.
    const std::vector<Case> cases = {
        {"\"$K\" -S " + ramp + " missing/o.wav", "ocanal-son:openerror(missing/o.wav)", 214, "missing"},
        {"\"$K\" -Osrf -S " + ramp + " /dev/full", "ocanal-son:diskfull(/dev/full)", 214, ""},
        {"\"$K\" -S " + ramp + " /dev/full", "ocanal-son:openerror(/dev/full)", 214, ""},
        {"\"$K\" -mt 2 -Osrf -S " + ramp + " /dev/full", "ocanal-son:diskfull(/dev/full)", 214, ""},
        {"ulimit -f 8; trap '' XFSZ; exec \"$K\" -S " + ten + " big.wav", "ocanal-son:writeerror(big.wav)", 214, ""},
        {"ulimit -f 8; trap '' XFSZ; exec \"$K\" -norm -S " + ten + " big.wav", "ocanal-son:writeerror(is used)", 214,
         ""},
        {"\"$K\" -norm -Osrf -S " + ramp + " /dev/full", "\nocanal-son:diskfull(/dev/full)\n", 255, ""},
        {"TEMP=/nonexistent exec \"$K\" -norm -S " + ramp + " t.wav", "ocanal-son:tempopenerror2(", 255, "t.wav"},
        {"\"$K\" -ofilepat X=a,b,c -S " + ramp + " oX.wav", "ocanal-son:splitfiles(3,2)", 255, "oa.wav"},
        {"\"$K\" -ofilepat X=a,b -S " + ramp + " o.wav", "ocanal-son:splitpattern(X,o.wav)", 255, "o.wav"},
        {"\"$K\" -ofilepat X=a,a -S " + ramp + " oX.wav", "ocanal-son:splitsame(oa.wav)", 255, "oa.wav"},
        {"\"$K\" -Of -S " + ramp + " o.sdif", "Korvane::Parameter Error::KRVmain::krv:datafromsoundrequested", 255,
         "o.sdif"},
        {"\"$K\" -Isync st.txt -S " + ramp + " o.wav", "Korvane::Parameter Error::KRVmain::krv:badchantype1", 255,
         "o.wav"},
        {"\"$K\" -Snope.wav o.wav", "lib-sf:openerror(nope.wav)", 214, "o.wav"},
        {"\"$K\" -C3 -S " + ramp + " o.wav", "icanal:chanexceed(", 214, "o.wav"},
        {"\"$K\" -Afft -OT -Z -S " + ramp + " o.sdif", "leccmd:sndoutputdatarequest", 255, "o.sdif"},
    };
    // The option "-Isync" names this file. It exists, so the run gets as far as the parameter
    // error that the case expects and does not stop at opening it.
    std::ofstream(at("st.txt")) << "0 0\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        RunResult run = shell(c.script);
        EXPECT_EQ(run.status, c.status) << run.err;
        // Exactly once: an error that is reported on two levels, or by each of two threads, fails
        // as well.
        EXPECT_EQ(count(run.err, c.message), 1) << run.err;
        if (!c.noFile.empty()) {
            // All cases share one folder that is not emptied in between. An output that any case
            // leaves under a name listed here would therefore also fail later cases with the same
            // name.
            EXPECT_FALSE(fs::exists(at(c.noFile))) << c.noFile;
        }
    }
}

// Playback on whatever this machine has: without a device the run ends with one of the
// device errors, never a crash or a hang; a machine that really played ends with 0.
TEST_F(SoundRun, PlaybackEndsWithADeviceErrorOrPlays) {
    const std::string ramp = "'" + fx().ramp.string() + "'";
    RunResult run = shell("exec \"$K\" -S " + ramp + " @PLAY@0.2");
    struct Outcome {
        int status;
        const char* message;
    };
    // Status and message must fit together: a device error text with status 0 does not match, nor
    // does the level line of a real playback with an error status. The message must also appear
    // exactly once.
    const Outcome outcomes[] = {{255, "ocanal-son:errorplaynodev"},
                                {255, "ocanal-son:errorplayinit("},
                                {214, "ocanal-son:errorplay("},
                                {0, "ocanal-son:level("}};
    bool matched = false;
    for (const Outcome& o : outcomes) matched = matched || (run.status == o.status && count(run.err, o.message) == 1);
    EXPECT_TRUE(matched) << run.status << "\n" << run.err;
}

TEST_F(SoundRun, AnEmptyInputGivesAnEmptyValidOutput) {
    // No frames is not an error: the run ends with 0 and still writes a header, so the output
    // opens as a WAV file with the input's format and a length of zero.
    RunResult run = korvane({"-S", fx().empty, "o.wav"});
    EXPECT_EQ(run.status, 0) << run.err;
    const SoundData out = read_sound(at("o.wav"));
    EXPECT_EQ(out.frames, 0);
    EXPECT_EQ(out.format & 0x0fffffff, 0x10002);
}

}  // namespace
