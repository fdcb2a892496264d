// Opening the sound file of an input channel: names, SFDIR, standard input, raw floats, sample
// formats, the recorded input path and the metadata kept for the output.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "idata_fixtures.h"
#include "modules/idata/icanal_report.h"
#include "runtime/krverror.h"

using namespace idata_test;
using icanal_detail::format_key;
namespace fs = std::filesystem;

namespace {

class OpeningTest : public ::testing::Test {
protected:
    // Error and warning texts are compared with the message catalogue, which therefore has to be
    // loaded first.
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }

    Fixtures fx;
    Globals g;
};

TEST_F(OpeningTest, AMissingFileEndsTheRun) {
    block_mode(g, "nope.wav", 256, 256);
    Harness h(g);
    try {
        h.build();
        FAIL() << "no error";
    } catch (const krv::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        EXPECT_NE(std::string(e.what()).find(format_key("lib-sf:openerror", "nope.wav")), std::string::npos);
    }
    // The failed opening must leave nothing entered in the step list of the input.
    EXPECT_TRUE(g.mStepLists[0].empty());
}

TEST_F(OpeningTest, SfdirIsPutInFrontOfPlainNames) {
    write_sound(fx.dir.path() / "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 100, ramp);
    // Set before the build, because the variable is looked up when the file is opened. The plain
    // name leads to the file only through this folder.
    krvtest::ScopedEnv sfdir("SFDIR", fx.dir.path().c_str());
    block_mode(g, "a.wav", 256, 256);
    Harness h(g);
    h.build();
    EXPECT_EQ(h.channel(0).mSoundName, (fx.dir.path() / "a.wav").string());
    EXPECT_EQ(h.channel(0).mFileLength, 100);
}

TEST_F(OpeningTest, ExplicitNamesAreUsedUnchanged) {
    krvtest::ScopedEnv sfdir("SFDIR", "d");
    // A leading dot, a slash, a backslash or a drive letter each keep the folder from being put in
    // front.
    for (const char* name : {"./a.wav", "../a.wav", "/x/a.wav", "c:a.wav", "\\x\\a.wav"})
        EXPECT_EQ(applySoundDir(name), name);
    EXPECT_EQ(applySoundDir("a.wav"), "d/a.wav");
    // A null value takes the variable away for this scope, and the plain name then stays as it is.
    krvtest::ScopedEnv none("SFDIR", nullptr);
    EXPECT_EQ(applySoundDir("a.wav"), "a.wav");
}

TEST_F(OpeningTest, TheInputPathIsAbsolute) {
    const std::string cwd = fs::current_path().string();
    const std::string parent = cwd.substr(0, cwd.find_last_of('/'));
    krvtest::ScopedEnv none("SFDIR", nullptr);
    // In a working folder /w/t, "./a.wav" becomes /w/t/a.wav and "../a.wav" becomes /w/a.wav: the
    // dots are resolved, not copied into the path.
    EXPECT_EQ(recordInputPath("./a.wav"), cwd + "/a.wav");
    EXPECT_EQ(recordInputPath("../a.wav"), parent + "/a.wav");
    EXPECT_EQ(recordInputPath("/x/a.wav"), "/x/a.wav");
    EXPECT_EQ(recordInputPath("a.wav"), cwd + "/a.wav");
    krvtest::ScopedEnv sfdir("SFDIR", "fx");
    // A relative SFDIR is put in front first, and the working folder goes in front of the result.
    EXPECT_EQ(recordInputPath("a.wav"), cwd + "/fx/a.wav");
    EXPECT_TRUE(isExplicitPath("/a"));
    EXPECT_TRUE(isExplicitPath("\\a"));
    EXPECT_TRUE(isExplicitPath("c:a"));
    // This test is narrower than the one in applySoundDir(): "./a" does not count as explicit
    // here, yet applySoundDir() leaves "./a.wav" unchanged. The two are not interchangeable.
    EXPECT_FALSE(isExplicitPath("./a"));
    EXPECT_FALSE(isExplicitPath("a"));
    EXPECT_FALSE(isExplicitPath(""));
}

TEST_F(OpeningTest, OnlyTheFirstInputSetsTheInputPath) {
    block_mode(g, fx.rampWav, 256, 256);
    Harness h(g);
    h.build();
    EXPECT_EQ(g.mInputPath, fx.rampWav.string());
    g.mInput[1] = g.mInput[0];
    g.mInput[1].mInputIndex = 1;
    // The copied settings still point to the list of the first input. The second needs its own
    // index and list before its channel is built.
    g.mInput[1].mStepList = &g.mStepLists[1];
    g.mInput[1].mFileName = keep(fx.stWav.string());
    std::unique_ptr<Module> second(new_canal_num_num(&g, &g.mInput[1], 0, 1));
    EXPECT_EQ(g.mInputPath, fx.rampWav.string());
}

TEST_F(OpeningTest, StandardInputIsReadToItsEnd) {
    // Created ahead of the harness, since the build already reads the header from standard input.
    PipedStdin input(krvtest::read_file(fx.rampWav));
    block_mode(g, "stdin", 256, 256);
    Harness h(g);
    h.buildAndRun();
    EXPECT_EQ(h.channel(0).mSoundName, "stdin");
    int sum = 0, next = 0;
    for (const FrameRecord& f : h.frames()) {
        sum += f.count;
        // The counter runs on across the blocks, so a lost, repeated or misplaced sample fails at
        // once.
        for (int i = 0; i < f.count; ++i) ASSERT_EQ(f.samples[i], ramp_value(next++));
    }
    EXPECT_EQ(sum, 1000);
}

TEST_F(OpeningTest, StandardInputOfUnknownLengthFindsItsEnd) {
    // Bare floats in the machine's byte order, with no header to tell their number.
    std::string bytes(400 * sizeof(float), '\0');
    for (int i = 0; i < 400; ++i) {
        const float v = ramp_value(i);
        std::memcpy(&bytes[i * sizeof(float)], &v, sizeof v);
    }
    PipedStdin input(bytes);
    block_mode(g, "stdin", 256, 256);
    // Gives the sample rate that the missing header cannot.
    g.mInput[0].mRateFactor = 44100;
    Harness h(g);
    h.buildAndRun();
    // The length stays unknown even after the run; the end is settled by the reading itself, at
    // 400 samples.
    EXPECT_EQ(h.channel(0).mFileLength, kUnknownLength);
    int sum = 0;
    for (const FrameRecord& f : h.frames()) sum += f.count;
    EXPECT_EQ(sum, 400);
    // This record holds the block that starts at sample 0, as its last sample, number 255, shows.
    EXPECT_EQ(h.frames().at(1).samples[255], ramp_value(255));
    EXPECT_EQ(h.channel(0).mEnd.samples, 400);
}

TEST_F(OpeningTest, HeaderlessFloatsUseTheGivenRateAndChannels) {
    const std::string raw(8 * 2 * sizeof(float), '\0');
    const auto path = fx.dir.write("x.raw", raw);
    block_mode(g, path.string(), 256, 256);
    g.mInput[0].mRateFactor = 44100;
    // Without a header the channel count has to come from the settings as well: 64 bytes are 8
    // frames of two four-byte floats.
    g.mNumChannels = 2;
    Harness h(g);
    h.build();
    const Canal_Num_Num& c = h.channel(0);
    EXPECT_EQ(c.mFormat, 0x40006);
    EXPECT_EQ(c.mSampleRate, 44100);
    EXPECT_EQ(c.mChannels, 2);
    EXPECT_EQ(c.mSampleKind, 0u);
    EXPECT_EQ(c.mBytesPerSample, 4);
    EXPECT_EQ(c.mFileLength, 8);
}

TEST_F(OpeningTest, SampleFormats) {
    struct Case {
        int format;
        uint32_t kind;
        int bytes;
    };
    // The expected kind is 1 for integer samples and 0 for floating point, next to the bytes of
    // one sample.
    const Case cases[] = {{SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 1, 1}, {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 2},
                          {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 3},  {SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1, 4},
                          {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0, 4},   {SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 0, 8},
                          {SF_FORMAT_SD2 | SF_FORMAT_PCM_16, 1, 2}};
    for (const Case& c : cases) {
        Globals settings;
        // Each case writes over the same name, so the WAV and AIFF files carry a foreign extension
        // and cannot be recognised by it.
        const auto path = write_sound(fx.dir.path() / "f.sd2", c.format, 1, 300, ramp);
        block_mode(settings, path.string(), 256, 256);
        Harness h(settings);
        h.buildAndRun();
        EXPECT_EQ(h.channel(0).mSampleKind, c.kind) << std::hex << c.format;
        EXPECT_EQ(h.channel(0).mBytesPerSample, c.bytes) << std::hex << c.format;
        // The tolerance leaves room for the coarsest format, whose 8-bit step is 1/128, about
        // 0.008.
        EXPECT_NEAR(h.frames().at(1).samples[100], 0.1, 0.01) << std::hex << c.format;
    }
}

TEST_F(OpeningTest, AnUnlistedSampleFormatIsReadAfterAWarning) {
    const auto path = write_sound(fx.dir.path() / "u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 300, ramp);
    block_mode(g, path.string(), 256, 256);
    Harness h(g);
    // The capture has to be in place before the build, where the file is opened and the warning
    // can appear.
    krvtest::CapturedErrors errors;
    h.buildAndRun();
    EXPECT_NE(errors.text().find(format_key("lib-sf:unsupportedsoundformat", path.c_str())), std::string::npos);
    EXPECT_EQ(h.channel(0).mSampleKind, 1u);
    // An unlisted format is treated as 16-bit integer, although the file holds one byte per
    // sample. The samples are still read correctly.
    EXPECT_EQ(h.channel(0).mBytesPerSample, 2);
    EXPECT_NEAR(h.frames().at(1).samples[200], 0.2, 0.01);
}

// ---- Metadata kept for the output

TEST_F(OpeningTest, MetadataIsKeptWithMeta) {
    SF_BROADCAST_INFO broadcast{};
    std::strcpy(broadcast.description, "a broadcast description");
    const auto wav = write_sound(fx.dir.path() / "meta.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 300, ramp, 44100,
                                 [&](SNDFILE* f) {
                                     // libsndfile takes broadcast information only while no audio
                                     // has been written, so these commands have to come ahead of
                                     // the samples.
                                     sf_command(f, SFC_SET_BROADCAST_INFO, &broadcast, sizeof broadcast);
                                     SF_INSTRUMENT instrument{};
                                     instrument.basenote = 60;
                                     sf_command(f, SFC_SET_INSTRUMENT, &instrument, sizeof instrument);
                                     sf_set_string(f, SF_STR_SOFTWARE, "abc");
                                     sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_TRUE);
                                 });
    // The request belongs to the output but is acted on when the input opens, so it must be set
    // before the build.
    g.mOutput[0].mMeta = true;
    block_mode(g, wav, 256, 256);
    {
        Harness h(g);
        h.build();
    }
    // A reference, so the checks after the second build see the current state and not a copy.
    const OutputParams& out = g.mOutput[0];
    EXPECT_TRUE(out.mMetaPresent);
    // The chunk is kept as raw bytes; the size has to be right before they are viewed as the
    // structure below.
    ASSERT_EQ(out.mBroadcastInfo.size(), sizeof(SF_BROADCAST_INFO));
    EXPECT_STREQ(reinterpret_cast<const SF_BROADCAST_INFO*>(out.mBroadcastInfo.data())->description,
                 "a broadcast description");
    EXPECT_TRUE(out.mInstrument.empty());  // never asked of a WAV file
    // Only the beginning is compared, since libsndfile may add its own name to the software string
    // when writing.
    EXPECT_EQ(out.mSoftware.rfind("abc", 0), 0u) << out.mSoftware;  // as the file holds it
    EXPECT_TRUE(out.mPeakChunk);

    // Read once per run: a second input does not change it.
    const auto pcm = write_sound(fx.dir.path() / "pcm.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 300, ramp);
    block_mode(g, pcm, 256, 256);
    {
        Harness h(g);
        h.build();
    }
    // The second file is 16-bit and has no peak chunk, so reading the metadata again would have
    // cleared this flag.
    EXPECT_TRUE(out.mPeakChunk);
    EXPECT_EQ(out.mSoftware.rfind("abc", 0), 0u);
}

// libsndfile does not write AIFF instrument chunks, so only the absent chunks are checked here.
TEST_F(OpeningTest, AnIntegerFileHasNoPeakChunk) {
    const auto pcm = write_sound(fx.dir.path() / "pcm.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 300, ramp);
    g.mOutput[0].mMeta = true;
    block_mode(g, pcm, 256, 256);
    Harness h(g);
    h.build();
    const OutputParams& out = g.mOutput[0];
    // The flag tells that the metadata has been looked at, not that any was found: the chunks
    // below are all absent.
    EXPECT_TRUE(out.mMetaPresent);
    EXPECT_FALSE(out.mPeakChunk);
    EXPECT_TRUE(out.mBroadcastInfo.empty());
    EXPECT_TRUE(out.mInstrument.empty());
}

TEST_F(OpeningTest, WithoutMetaNothingIsRead) {
    block_mode(g, fx.rampWav, 256, 256);
    Harness h(g);
    h.build();
    // The default settings do not ask for metadata, so the flag stays unset after a successful
    // opening.
    EXPECT_FALSE(g.mOutput[0].mMetaPresent);
    EXPECT_FALSE(g.mOutput[0].mPeakChunk);
}

}  // namespace
