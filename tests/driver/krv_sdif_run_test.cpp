// The korvane program with SDIF files: the library's start-up with its types file, and SDIF
// fundamental-frequency files given with "-F0". Statuses are as the shell sees them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/sdif_layer_support.h"
#include "driver/krv.h"
#include "program_runs.h"
#include "sound_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using krvtest::korvane;
using krvtest::RunOptions;
using krvtest::RunResult;

namespace {

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class KorvaneSdif : public ::testing::Test {
protected:
    // The tests use the SDIF library in their own process to write files, so it is set up here
    // before each test body. A derived fixture that writes files in its SetUp must call this one
    // first.
    void SetUp() override { sdif_library_setup(); }
    // Gives the options of a run in the test's folder. SDIFTYPES is always entered in the
    // environment list, as nullopt when the test names no types file.
    RunOptions inDir(std::optional<std::string> types = std::nullopt) {
        RunOptions options;
        options.workingDir = mDir.path();
        options.env.push_back({"SDIFTYPES", types});
        return options;
    }
    krvtest::TempDir mDir;
};

TEST_F(KorvaneSdif, StartUpWithTypesFiles) {
    RunResult plain = korvane({"-h"}, inDir());
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err.find("*Sdif*"), std::string::npos) << plain.err;

    // A types file that cannot be opened is no reason to stop: the run reports it, says that it
    // loads the coded types instead and still ends with 0.
    RunResult missing = korvane({"-h"}, inDir("/nonexistent/t.STYP"));
    EXPECT_EQ(missing.status, 0);
    EXPECT_NE(missing.err.find("File not found or permission denied: \"/nonexistent/t.STYP\""), std::string::npos)
        << missing.err;
    EXPECT_NE(missing.err.find("*Sdif* Load Coded Predefinied Types"), std::string::npos) << missing.err;

    // This has to come after the first run, which uses the same options and prints no SDIF message
    // only while the folder holds no SdifTypes.STYP. The temporary stream is closed at the end of
    // the statement, so the text is complete before the program starts.
    std::ofstream(mDir.path() / "SdifTypes.STYP") << "SDIF\n1TYP\n{\n  1MTD XA01 { " << std::string(2000, 'a')
                                                   << " }\n}\nENDF\n";
    RunResult broken = korvane({"-h"}, inDir());
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("*Sdif* Fatal Error 32:"), std::string::npos) << broken.err;
}

// A stereo sine of 0.5 s and f0 frames of streams 0 and 1 every 10 ms.
class KorvaneF0 : public KorvaneSdif {
protected:
    void SetUp() override {
        KorvaneSdif::SetUp();
        krvtest::write_sound(mSound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 22050,
                             [](int64_t i, int c) { return 8000.0 * std::sin(i * (0.05 + 0.01 * c)); });
        // Stream 0 holds 100 Hz and stream 1 holds 200 Hz. Both frames of one time are added
        // before the next time, so the 100 frames are in time order, from 0 to 0.49 s.
        std::vector<sdiflayer::FrameSpec> frames;
        for (int i = 0; i < 50; ++i)
            for (int stream : {0, 1}) frames.push_back(sdiflayer::f0_frame(stream, i * 0.01, 100 + 100 * stream));
        sdiflayer::write_file((mDir.path() / "f0.sdif").string(), frames);
    }
    fs::path mSound = mDir.path() / "stereo.wav";
};

TEST_F(KorvaneF0, EachChannelReadsItsStream) {
    struct Case {
        std::string f0;
        std::vector<int> streams;
    };
    // A plain file name gives each channel the stream of its own number. With "::#1" after the
    // name both channels read stream 1.
    const Case cases[] = {{"f0.sdif", {0, 1}}, {"f0.sdif::#1", {1, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f0);
        const fs::path out = mDir.path() / "out.wav";
        RunResult run = korvane({"-v", "-F0", c.f0, "-Afft", "-Z", "-S", mSound.string(), out.string()}, inDir());
        ASSERT_EQ(run.status, 0) << run.err;
        krvtest::SoundData sound = krvtest::read_sound(out);
        EXPECT_EQ(sound.channels, 2);
        EXPECT_LE(std::llabs(sound.frames - 22050), 2048);  // the input's length, to a window
        EXPECT_EQ(count(run.err, ":f0file(" + c.f0 + ")"), 2) << run.err;
        // the channels print in order
        std::vector<int> streams;
        // The number follows the key directly and atoi stops at the closing bracket, so
        // ":f0_channel_to_stream(1)" adds 1. Comparing whole lists checks the count of the lines
        // as well as their order.
        const std::string key = ":f0_channel_to_stream(";
        for (size_t at = run.err.find(key); at != std::string::npos; at = run.err.find(key, at + 1))
            streams.push_back(std::atoi(run.err.c_str() + at + key.size()));
        EXPECT_EQ(streams, c.streams) << run.err;
        EXPECT_EQ(run.err.find("*Sdif*"), std::string::npos);
    }
}

// Both runs end with 214 but must be told apart by their text: a valid file without frames is
// reported as empty, a file that does not exist as an open error, and the latter without any
// message of the SDIF library.
TEST_F(KorvaneF0, EmptyAndMissingFiles) {
    sdiflayer::write_file((mDir.path() / "empty.sdif").string(), {});
    RunResult empty = korvane({"-F0", "empty.sdif", "-Afft", "-Z", "-S", mSound.string(), "o.wav"}, inDir());
    EXPECT_EQ(empty.status, 214);
    EXPECT_NE(empty.err.find("brkpf:fileempty"), std::string::npos) << empty.err;

    RunResult missing = korvane({"-F0", "nope.sdif", "-Afft", "-Z", "-S", mSound.string(), "o.wav"}, inDir());
    EXPECT_EQ(missing.status, 214);
    EXPECT_NE(missing.err.find("util:bpopenerror"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.err.find("*Sdif*"), std::string::npos) << missing.err;
}

// f0 and voicing curves that the program wrote itself, then damaged: every damage ends the run
// with the SDIF error before any output is opened, wherever in the file it lies.
class KorvaneDamagedCurves : public KorvaneSdif {
protected:
    // Lets the program analyse 0.6 s of a two-partial tone and keeps the resulting file in memory
    // with the positions of its frames. A fatal failure in here keeps the test body from running,
    // so the tests can rely on both members.
    void SetUp() override {
        KorvaneSdif::SetUp();
        krvtest::write_sound(mSound, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 26460, [](int64_t i, int) {
            const double t = i / 44100.0;
            return 6000.0 * (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 440 * t));
        });
        RunResult made = korvane({"-Af0", "-Of4", "-S", mSound.string(), "f0.sdif"}, inDir());
        ASSERT_EQ(made.status, 0) << made.err;
        std::ifstream in(mDir.path() / "f0.sdif", std::ios::binary);
        mBytes.assign(std::istreambuf_iterator<char>(in), {});
        // A frame header (signature, size, time, stream, matrix count) followed by its matrix.
        for (size_t p = 0; p + 28 <= mBytes.size(); ++p)
            if (mBytes.compare(p, 4, "1FQ0") == 0 && mBytes.compare(p + 24, 4, "1FQ0") == 0) mFrames.push_back(p);
        // The tests index the second and the middle frame without a check of their own, which
        // needs a list of some length.
        ASSERT_GE(mFrames.size(), 20u);
    }
    // SDIF numbers have their highest byte first, whatever the machine: 0x0999 is stored as 00 00
    // 09 99. The string must already hold the four bytes from at on.
    void put32(std::string& bytes, size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) bytes[at + k] = char(v >> (24 - 8 * k));
    }
    fs::path mSound = mDir.path() / "harm.wav";
    std::string mBytes;
    std::vector<size_t> mFrames;
};

TEST_F(KorvaneDamagedCurves, EndTheRunWithTheSdifError) {
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        const char* text;
    };
    // Offsets count from the start of a frame: the time at 8, the matrix count at 20, the matrix
    // at 24 with its data type 4 and its row count 8 bytes further. The first frame stays whole,
    // since damage there gives another report.
    const size_t second = mFrames[1], late = mFrames[mFrames.size() / 2];
    // A cut at 30 leaves the 24 bytes of the frame header and 6 of the matrix header. The time is
    // a double, so 0x7ff80000 in its upper half makes it not a number whatever the lower half
    // holds, while zeroing both halves gives 0 s, earlier than the frames before.
    const Case cases[] = {
        {"cut in the second frame", [&](std::string& b) { b.resize(second + 30); }, "End of file"},
        {"cut near the end", [&](std::string& b) { b.resize(late + 30); }, "End of file"},
        {"huge row count", [&](std::string& b) { put32(b, late + 24 + 8, 0x7fffffff); }, "*Sdif*"},
        {"huge matrix count", [&](std::string& b) { put32(b, late + 20, 0x7fffffff); }, "*Sdif*"},
        {"unsupported data type", [&](std::string& b) { put32(b, late + 24 + 4, 0x0999); }, "unimplemented"},
        {"time that is not a number", [&](std::string& b) { put32(b, late + 8, 0x7ff80000); }, "not a finite"},
        {"time that goes back", [&](std::string& b) { put32(b, late + 8, 0); put32(b, late + 12, 0); }, "go back"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = mBytes;
        c.damage(bytes);
        std::ofstream(mDir.path() / "bad.sdif", std::ios::binary) << bytes;
        const std::vector<std::vector<std::string>> runs = {
            {"-F0", "bad.sdif", "-Atenv", "+1", "-OE", "-S", mSound.string(), "o.sdif"},
            {"-Vuf", "bad.sdif", "-A", "-Z", "-S", mSound.string(), "o.sdif"},
        };
        for (const auto& arguments : runs) {
            // Each run must start without o.sdif, or a file left by an earlier one would be taken
            // for an output that this run opened.
            fs::remove(mDir.path() / "o.sdif");
            RunResult run = korvane(arguments, inDir());
            EXPECT_EQ(run.status, 214) << run.err;
            EXPECT_NE(run.err.find("brkpf:sdifdamaged(bad.sdif,"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
            EXPECT_FALSE(fs::exists(mDir.path() / "o.sdif"));
        }
    }
    // The whole file is used as it is.
    std::ofstream(mDir.path() / "bad.sdif", std::ios::binary) << mBytes;
    // The undamaged bytes go through under the same name and options. This shows that the refusals
    // above come from the damage and not from the command line.
    RunResult whole = korvane({"-F0", "bad.sdif", "-Atenv", "+1", "-OE", "-S", mSound.string(), "o.sdif"}, inDir());
    EXPECT_EQ(whole.status, 0) << whole.err;
}

// An SDIF file whose first frame cannot be read is not read again as a text file: its SDIF
// error is printed before the report of a file without points.
TEST_F(KorvaneDamagedCurves, AFirstFrameThatCannotBeReadKeepsItsError) {
    std::string bytes = mBytes;
    // The same data type word as in the table of damages, but in the first frame. No point has
    // been read before it, so the run also reports a file without points.
    put32(bytes, mFrames[0] + 24 + 4, 0x0999);
    std::ofstream(mDir.path() / "bad.sdif", std::ios::binary) << bytes;
    RunResult run = korvane({"-F0", "bad.sdif", "-Atenv", "+1", "-OE", "-S", mSound.string(), "o.sdif"}, inDir());
    EXPECT_EQ(run.status, 214) << run.err;
    EXPECT_NE(run.err.find("unimplemented matrix type"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("brkpf:fileempty"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("brkpf:badline"), std::string::npos) << run.err;
}

}  // namespace
