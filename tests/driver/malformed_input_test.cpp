// Runs of the korvane program on damaged and hostile input files: each ends with a message that
// names the file and a failure status, never with a crash or a run reported as complete.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "program_runs.h"
#include "test_support.h"

namespace {

void put16le(std::string& s, uint32_t v) {
    for (int k = 0; k < 2; ++k) s += char((v >> (8 * k)) & 0xff);
}
void put32le(std::string& s, uint32_t v) {
    for (int k = 0; k < 4; ++k) s += char((v >> (8 * k)) & 0xff);
}
void put16be(std::string& s, uint32_t v) {
    for (int k = 1; k >= 0; --k) s += char((v >> (8 * k)) & 0xff);
}
void put32be(std::string& s, uint32_t v) {
    for (int k = 3; k >= 0; --k) s += char((v >> (8 * k)) & 0xff);
}

// A 16-bit mono WAV of a quiet sine at 44.1 kHz; dataSize overrides the size its header gives.
std::string wav(int frames, int64_t dataSize = -1) {
    std::string data;
    for (int i = 0; i < frames; ++i) put16le(data, uint16_t(int16_t(std::lround(8000 * std::sin(0.1 * i)))));
    const uint32_t declared = dataSize < 0 ? uint32_t(data.size()) : uint32_t(dataSize);
    std::string s = "RIFF";
    put32le(s, 36 + declared);
    s += "WAVEfmt ";
    put32le(s, 16);
    put16le(s, 1);
    put16le(s, 1);
    put32le(s, 44100);
    put32le(s, 88200);
    put16le(s, 2);
    put16le(s, 16);
    s += "data";
    put32le(s, declared);
    return s + data;
}

// An AIFF whose common chunk gives no channel.
std::string aiffWithoutChannels() {
    std::string comm = "COMM";
    put32be(comm, 18);
    put16be(comm, 0);     // channels
    put32be(comm, 100);   // frames
    put16be(comm, 16);    // bits
    put16be(comm, 0x400e);  // 44100 as an 80-bit extended number
    put32be(comm, 0xac440000);
    put32be(comm, 0);
    std::string ssnd = "SSND";
    put32be(ssnd, 8 + 200);
    put32be(ssnd, 0);
    put32be(ssnd, 0);
    ssnd += std::string(200, '\0');
    std::string s = "FORM";
    put32be(s, uint32_t(4 + comm.size() + ssnd.size()));
    return s + "AIFF" + comm + ssnd;
}

TEST(MalformedInput, EndsWithAMessageNamingTheFile) {
    struct Case {
        const char* what;
        const char* file;
        std::string content;
        std::vector<std::string> args;  // before "-S good.wav out.wav"
        const char* input = "good.wav";
    };
    const std::vector<Case> cases = {
        {"truncated WAV header", "cut.wav", wav(100).substr(0, 30), {}, "cut.wav"},
        {"WAV with a data size larger than the file", "long.wav", wav(100, 20000), {}, "long.wav"},
        {"AIFF with no channel", "none.aiff", aiffWithoutChannels(), {}, "none.aiff"},
        {"break-point file with a NaN time", "nan.txt", "0 0\nnan 100\n1 1\n", {"-A", "-Z", "-trans", "nan.txt"}},
        {"break-point file with a NaN value", "nan.txt", "0 0\n1 nan\n", {"-A", "-Z", "-trans", "nan.txt"}},
        {"binary break-point file of 7 bytes", "seven.bin", std::string("\0\0\x80?\0\0\xc8", 7),
         {"-A", "-Z", "-trans", "seven.bin"}},
        {"position file with a very long line", "pos.txt", std::string(100000, 'a') + "\n", {"-Ipos", "pos.txt"}},
        {"mix list naming itself", "mix.txt", "mix.txt\n[1/0,1]\n", {"-mixlist", "mix.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        krvtest::TempDir dir;
        dir.write("good.wav", wav(44100));
        dir.write(c.file, c.content);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-S", c.input, "out.wav"});
        krvtest::RunOptions options;
        options.workingDir = dir.path();
        const krvtest::RunResult run = krvtest::korvane(args, options);
        const std::string text = run.out + run.err;
        EXPECT_NE(run.status, 0) << text;
        EXPECT_NE(text.find("krv:terminate"), std::string::npos) << text;  // its own ending, not a crash
        EXPECT_NE(text.find(c.file), std::string::npos) << text;
        EXPECT_EQ(text.find("krv:totaltime"), std::string::npos) << text;  // the completion report
    }
}

// Inputs that once ran for ever or past what the program can count: each run is refused within a
// time limit, with the message of its key.
TEST(MalformedInput, EndsInTimeWithTheMessageOfItsFault) {
    // A LIST chunk of an unknown type whose first word after it gives a size of -9 bytes: libsndfile
    // steps back onto the chunk and reads it again for ever.
    const std::string backwardList("RIFF\0\0\0\0WAVELIST\x10\0\0\0\1\0\0\0\xf7\xff\xff\xff\0\x30\1\0\xc5\0\0\0data\0\0\0\0",
                                   44);
    // A whole WAV with an INFO list whose one chunk gives -8 bytes, before its data.
    std::string infoList = wav(100);
    std::string list = "LIST";
    put32le(list, 28);
    list += "INFOwxyz";
    put32le(list, 0xFFFFFFF8u);
    list += std::string(16, '\0');
    infoList.insert(36, list);
    struct Case {
        const char* what;
        const char* file;
        std::string content;
        std::vector<std::string> args;
        const char* key;
    };
    const std::vector<Case> cases = {
        {"WAV whose LIST chunk steps back", "back.wav", backwardList, {"-S", "back.wav", "out.wav"}, "lib-sf:listchunk"},
        {"WAV whose INFO list steps back", "info.wav", infoList, {"-S", "info.wav", "out.wav"}, "lib-sf:listchunk"},
        {"mix list naming a WAV whose LIST chunk steps back", "back.wav", backwardList,
         {"-mixlist", "mix.txt", "-S", "good.wav", "out.wav"}, "lib-sf:listchunk"},
        {"position file jumping further than a block can hold", "pos.txt", "100\n8888888888\n",
         {"-Ipos", "pos.txt", "-S", "good.wav", "out.wav"}, "icanal:blocktoolong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        krvtest::TempDir dir;
        dir.write("good.wav", wav(44100));
        dir.write("mix.txt", "back.wav\n[1/0,1]\n");
        dir.write(c.file, c.content);
        std::vector<std::string> args{"20", KRV_PROGRAM};
        args.insert(args.end(), c.args.begin(), c.args.end());
        krvtest::RunOptions options;
        options.workingDir = dir.path();
        const krvtest::RunResult run = krvtest::run_with_echo("timeout", args, options);
        const std::string text = run.out + run.err;
        EXPECT_EQ(run.status, 214) << text;  // 124: still running at the limit
        EXPECT_NE(text.find(c.key), std::string::npos) << text;
        EXPECT_NE(text.find("krv:terminate"), std::string::npos) << text;
        EXPECT_EQ(text.find("krv:totaltime"), std::string::npos) << text;
    }
}

}  // namespace
