// The sound output's format choices, its output scale against the installed libsndfile, and
// the copy of a processed segment back into its file.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "modules/odata/ocanal-son.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "sound_files.h"
#include "test_support.h"

namespace {

// Checks the small functions that choose a sound file's format, name, channel split, header
// updates and output scale, and then the in-place copy that puts a processed segment back into the
// file it came from. Files are written and read through libsndfile, so the expected integer codes
// include its own conversion between codes and floats. CopyInPlaceTest builds on this fixture: it
// opens a file for reading and writing, sets both positions, hands the handle to an output, fills
// the output's staging file and calls copy_in_place(). The output must be destroyed before the
// file is read back, because its destruction closes the handle.
class OcanalSonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }
};

TEST_F(OcanalSonTest, FormatCodeFromMajorSizeAndKind) {
    struct Case {
        int major, bytes;
        bool integer;
        int code;
        const char* warning;  // key, or null
    };
    // The result joins the container bits of the major format with a sample code. One-byte
    // integers give code 5 in 0x10000 and code 1 in the other container shown. Major 0 becomes
    // 0x40000. A size that the kind cannot be written with falls back with a warning: 8-byte
    // integers to 16 bits, 2-byte floats to 4-byte floats. A size of 5 adds no sample code and
    // gives no warning.
    const Case cases[] = {
        {0x10000, 1, true, 0x10005, nullptr},  {0x20000, 1, true, 0x20001, nullptr},
        {0, 2, true, 0x40002, nullptr},        {0x10000, 3, true, 0x10003, nullptr},
        {0x10000, 4, true, 0x10004, nullptr},  {0x10000, 8, true, 0x10002, "ocanal-son:useshort"},
        {0x10000, 2, false, 0x10006, "ocanal-son:usefloat"},
        {0x10000, 4, false, 0x10006, nullptr}, {0x10000, 8, false, 0x10007, nullptr},
        {0x1A0000, 2, true, 0x1A0002, nullptr},  // only the bits above 0xffff count
        {0x10000, 5, true, 0x10000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.major << " " << c.bytes << " " << c.integer);
        krvtest::CapturedErrors errors;
        EXPECT_EQ(sound_format_code(c.major, c.bytes, c.integer), c.code);
        const std::string expected =
            c.warning ? std::string("\n*** WARNING: ") + lang_getmessage(c.warning) + "\n" : std::string();
        EXPECT_EQ(errors.text(), expected);
    }
}

TEST_F(OcanalSonTest, FormatNames) {
    struct Case {
        int major;
        const char* key;  // null: the fixed text
    };
    // Major 0 and 0x40000 share the raw name, matching the format code test, where 0 turns into
    // 0x40000. The last case has a bit set above the container field; it is ignored, so 0x10010000
    // is named like 0x10000.
    const Case cases[] = {{0, "ocanal-son:raw"},         {0x40000, "ocanal-son:raw"},
                          {0x10000, "ocanal-son:wav"},   {0x20000, "ocanal-son:aiffaifc"},
                          {0x30000, "ocanal-son:next"},  {0xA0000, "ocanal-son:carltavik"},
                          {0x160000, nullptr},           {0x50000, "ocanal-son:unknown"},
                          {0x10010000, "ocanal-son:wav"}};
    for (const Case& c : cases)
        EXPECT_STREQ(sound_format_name(c.major), c.key ? lang_getmessage(c.key) : "Sound Designer II") << c.major;
}

// The first argument is the number of files, the second the number of channels. Each file takes
// one channel and the last takes what is left: 4 channels over 2 files give 1 and 3, and a single
// file gets all 3.
TEST_F(OcanalSonTest, ChannelsPerSplitFile) {
    EXPECT_EQ(split_file_channels(2, 2), (std::vector<int>{1, 1}));
    EXPECT_EQ(split_file_channels(2, 4), (std::vector<int>{1, 3}));
    EXPECT_EQ(split_file_channels(1, 3), (std::vector<int>{3}));
}

TEST_F(OcanalSonTest, PeriodicHeaderUpdateOnlyOnSeekableOutputsWithAnInterval) {
    // The arguments are whether the output is seekable, the interval, the time now and the time of
    // the last update. An update is due when now minus last is greater than the interval: 1.02 -
    // 0.51 = 0.51 is, 1.0 - 0.51 = 0.49 is not.
    EXPECT_TRUE(header_update_due(true, 0.5, 0.51, 0.0));
    EXPECT_FALSE(header_update_due(true, 0.5, 0.5, 0.0));  // must exceed the interval
    EXPECT_TRUE(header_update_due(true, 0.5, 1.02, 0.51));
    EXPECT_FALSE(header_update_due(true, 0.5, 1.0, 0.51));
    EXPECT_FALSE(header_update_due(false, 0.5, 3.0, 0.0));  // pipes and standard output
    EXPECT_FALSE(header_update_due(true, 0.0, 3.0, 0.0));   // without "-Z"
}

// Every code of a b-bit format, read by libsndfile, scaled and clamped as the output does it
// and written by libsndfile again, comes back unchanged; the lowest code becomes its negative
// neighbour. 1.0 and -1.0 give the largest codes.
TEST_F(OcanalSonTest, OutputScaleGivesBackEveryCodeThroughLibsndfile) {
    struct Case {
        int format;
        int bits;
    };
    const Case cases[] = {{SF_FORMAT_RAW | SF_FORMAT_PCM_S8, 8},
                          {SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8},
                          {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16},
                          {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24}};
    krvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        // libsndfile reads a 16-bit code as code / 32768 but writes a float as value * 32767. The
        // scale 32768 / 32767 cancels the difference. The other widths work the same way with
        // their own powers of two.
        const float scale = output_scale(c.bits / 8, true);
        const int64_t half = int64_t{1} << (c.bits - 1);
        // Limits a pass to 2^20 codes. The 8-bit and 16-bit ranges fit in one pass of 256 and
        // 65536 codes, while the 24-bit range takes 16 passes.
        const int64_t chunk = std::min<int64_t>(2 * half, 1 << 20);
        for (int64_t from = -half; from < half; from += chunk) {
            const auto codes = krvtest::write_sound(dir.path() / "codes", c.format, 1, chunk,
                                                    [from](int64_t i, int) { return static_cast<double>(from + i); });
            SF_INFO info{};
            // A raw file has no header, so libsndfile needs the format, rate and channels from the
            // caller. For the WAV cases info stays zero and is filled in from the header.
            if ((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW) {
                info.format = c.format;
                info.samplerate = 44100;
                info.channels = 1;
            }
            SNDFILE* in = sf_open(codes.c_str(), SFM_READ, &info);
            ASSERT_NE(in, nullptr);
            // Two extra places hold the full-scale values 1.0 and -1.0, which are appended after
            // the codes.
            std::vector<float> x(static_cast<size_t>(chunk) + 2);
            ASSERT_EQ(sf_readf_float(in, x.data(), chunk), chunk);
            sf_close(in);
            x[chunk] = 1.0f;
            x[chunk + 1] = -1.0f;
            // The clamp has to follow the scaling. The lowest 16-bit code reads as -1.0, scales to
            // just below it, is clamped back to -1.0 and is written as -32767. That is why the
            // lowest code alone comes back changed.
            for (float& v : x) v = std::clamp(v * scale, -1.0f, 1.0f);

            SF_INFO outInfo{};
            outInfo.format = c.format;
            outInfo.samplerate = 44100;
            outInfo.channels = 1;
            const auto outPath = dir.path() / "out";
            SNDFILE* out = sf_open(outPath.c_str(), SFM_WRITE, &outInfo);
            ASSERT_NE(out, nullptr);
            sf_writef_float(out, x.data(), chunk + 2);
            // Closing completes the file, so it must come before the file is read back.
            sf_close(out);
            const krvtest::SoundData back = krvtest::read_sound(outPath, c.format, 44100, 1);
            ASSERT_EQ(back.frames, chunk + 2);
            for (int64_t i = 0; i < chunk; ++i) {
                const int64_t code = from + i;
                ASSERT_EQ(back.samples[i], code == -half ? -(half - 1) : code) << code;
            }
            EXPECT_EQ(back.samples[chunk], half - 1);
            EXPECT_EQ(back.samples[chunk + 1], -(half - 1));
        }
    }
}

TEST_F(OcanalSonTest, OutputScaleTable) {
    uint32_t bits;
    // Compares bit patterns instead of values, so that a result one rounding step away is also
    // noticed.
    const auto bits_of = [&bits](float f) {
        std::memcpy(&bits, &f, 4);
        return bits;
    };
    EXPECT_EQ(bits_of(output_scale(1, true)), 0x3f810204u);
    // 0x3f800100 is 1 + 256 / 2^23 = 1 + 1 / 32768, the float nearest to 32768 / 32767. For 24
    // bits the scale is one step above 1, and for 32 bits it rounds to exactly 1.
    EXPECT_EQ(bits_of(output_scale(2, true)), 0x3f800100u);
    EXPECT_EQ(bits_of(output_scale(3, true)), 0x3f800001u);
    EXPECT_EQ(bits_of(output_scale(4, true)), 0x3f800000u);
    // The same as for 2 bytes, because 8-byte integer output is written as 16-bit samples.
    EXPECT_EQ(bits_of(output_scale(8, true)), 0x3f800100u);
    // Float samples are not converted to codes, so they are not scaled, whatever their size.
    EXPECT_EQ(output_scale(4, false), 1.0f);
    EXPECT_EQ(output_scale(2, false), 1.0f);
}

// ---- Writing back in place

double original_code(int64_t i) { return static_cast<double>((i * 37) % 60000 - 30000); }
// Runs from 20000 down to -19999. Like original_code(), it stays within 16 bits and never reaches
// -32768, the one code that does not survive the round trip.
double processed_code(int64_t j) { return static_cast<double>(20000 - (j * 11) % 40000); }

// Sets up an in-place run as the input side would leave it and performs the copy. Settings in g
// that run() does not touch, such as those for normalising, must be made before the call, because
// run() also builds the output. Afterwards path names the finished file, already closed.
class CopyInPlaceTest : public OcanalSonTest {
protected:
    // The file holds `frames` frames; frames [begin, end) were read and replaced by `staged`
    // processed frames.
    void run(int format, int64_t frames, int64_t begin, int64_t end, const std::vector<float>& staged,
             int channels = 1) {
        // The sample value depends on i + 7 * c, so the channels differ and a mix-up between them
        // would show.
        path = krvtest::write_sound(dir.path() / "g.wav", format, channels, frames,
                                    [](int64_t i, int c) { return original_code(i + 7 * c); });
        SF_INFO info{};
        // A handle opened for both reading and writing has separate read and write positions in
        // libsndfile. The copy depends on both: the read position marks the old frames to keep,
        // the write position the place for the new ones.
        SNDFILE* handle = sf_open(path.c_str(), SFM_RDWR, &info);
        ASSERT_NE(handle, nullptr);
        // The input side leaves the read position after the segment and the write position at its start.
        ASSERT_EQ(sf_seek(handle, end, SEEK_SET | SFM_READ), end);
        ASSERT_EQ(sf_seek(handle, begin, SEEK_SET | SFM_WRITE), begin);

        g.mNumChannels = channels;
        g.mProc.mOutName = "g.wav";
        OutputParams& out = g.mOutput[0];
        out.mInPlace = 1;
        out.mInPlaceHandle = handle;
        // Integer files count as 2 bytes per sample here, so run() suits 16-bit and float files.
        out.mSampleIsInt = (format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT;
        out.mSampleBytes = out.mSampleIsInt ? 2 : 4;
        {
            Ocanal_Son son(&g, channels - 1);
            ASSERT_EQ(son.mHandles.size(), 1u);
            ASSERT_NE(son.mStaging, nullptr);
            // Stands in for the processing: the staging file holds plain interleaved floats, with
            // no header.
            std::fwrite(staged.data(), sizeof(float), staged.size(), son.mStaging);
            son.copy_in_place();
        }  // the module closes the handle
    }

    krvtest::TempDir dir;
    std::filesystem::path path;
    Globals g;
};

TEST_F(CopyInPlaceTest, TheProcessedSegmentReplacesTheReadOneAndTheRestFollowsIt) {
    // 5000 processed frames for a segment of 2000: the 27000 frames after it take three passes.
    const int64_t frames = 30000, begin = 1000, end = 3000, staged = 5000;
    const float scale = output_scale(2, true);
    // With normalising off the copy writes staged samples as they are, so the test applies the
    // output scale itself. Code 20000 is staged as 20000 / 32767 and is written as 20000 again; a
    // second scaling would give 20001.
    std::vector<float> processed(staged);
    for (int64_t j = 0; j < staged; ++j)
        processed[j] = std::clamp(static_cast<float>(processed_code(j) / 32768.0) * scale, -1.0f, 1.0f);
    run(SF_FORMAT_WAV | SF_FORMAT_PCM_16, frames, begin, end, processed);

    const krvtest::SoundData result = krvtest::read_sound(path);
    // 30000 - 2000 + 5000 = 33000 frames. The result is longer than the segment, so the frames
    // after it move back by 3000, and they have to be read before the growing output overwrites
    // them.
    ASSERT_EQ(result.frames, frames - (end - begin) + staged);
    for (int64_t i = 0; i < begin; ++i) ASSERT_EQ(result.samples[i], original_code(i)) << i;
    for (int64_t j = 0; j < staged; ++j) ASSERT_EQ(result.samples[begin + j], processed_code(j)) << j;
    // The frame that was at 3000 is now at 6000, directly after the processed ones.
    for (int64_t i = end; i < frames; ++i)
        ASSERT_EQ(result.samples[begin + staged + i - end], original_code(i)) << i;
}

TEST_F(CopyInPlaceTest, AShorterResultShortensTheFile) {
    // The segment starts at the first frame and shrinks from 2500 to 500 frames, so 4000 frames
    // become 2000.
    const int64_t frames = 4000, begin = 0, end = 2500, staged = 500;
    std::vector<float> processed(staged, 0.25f);
    run(SF_FORMAT_WAV | SF_FORMAT_PCM_16, frames, begin, end, processed);
    const krvtest::SoundData result = krvtest::read_sound(path);
    // Nothing of the old end of the file stays behind.
    ASSERT_EQ(result.frames, frames - (end - begin) + staged);
    // The staged 0.25 is written as 0.25 * 32767 = 8191.75, which rounds to 8192.
    for (int64_t j = 0; j < staged; ++j) ASSERT_EQ(result.samples[j], 8192) << j;
    for (int64_t i = end; i < frames; ++i) ASSERT_EQ(result.samples[staged + i - end], original_code(i)) << i;
}

TEST_F(CopyInPlaceTest, FloatFramesAfterTheSegmentKeepValuesBeyondFullScale) {
    krvtest::TempDir other;
    const int64_t frames = 3000, begin = 100, end = 200;
    // Writes its own file instead of using run(), because it needs one sample of 1.5 after the
    // segment. The other samples stay below 0.75.
    path = krvtest::write_sound(dir.path() / "g.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, frames,
                                [](int64_t i, int) { return i == 2500 ? 1.5 : i / 4000.0; });
    SF_INFO info{};
    SNDFILE* handle = sf_open(path.c_str(), SFM_RDWR, &info);
    ASSERT_NE(handle, nullptr);
    sf_seek(handle, end, SEEK_SET | SFM_READ);
    sf_seek(handle, begin, SEEK_SET | SFM_WRITE);
    g.mNumChannels = 1;
    g.mProc.mOutName = "g.wav";
    g.mOutput[0].mInPlace = 1;
    g.mOutput[0].mInPlaceHandle = handle;
    g.mOutput[0].mSampleIsInt = 0;
    g.mOutput[0].mSampleBytes = 4;
    {
        Ocanal_Son son(&g, 0);
        // As many frames as the segment had, so the length stays the same and frame 2500 keeps its
        // place.
        const std::vector<float> processed(100, -0.5f);
        std::fwrite(processed.data(), sizeof(float), processed.size(), son.mStaging);
        son.copy_in_place();
    }
    const krvtest::SoundData result = krvtest::read_sound(path);
    ASSERT_EQ(result.frames, frames);
    EXPECT_EQ(result.samples[begin], -0.5);
    // The frames after the segment are copied without clamping; a clamp to full scale would turn
    // this into 1.0.
    EXPECT_EQ(result.samples[2500], 1.5);
    // 2999 / 4000 has no exact binary form and the file stores 32-bit floats, so the expected
    // value is rounded to float in the same way.
    EXPECT_EQ(result.samples[2999], static_cast<float>(2999 / 4000.0));
}

TEST_F(CopyInPlaceTest, NormalisingScalesTheSelectedChannelOfTheFirstPassOnly) {
    const int64_t frames = 12000, begin = 0, end = 1000;
    // A level of 0 with a peak of 0.5 gives a gain of 2. The output channel index counts from 0,
    // so 1 selects the second channel, and the first is left at the output scale.
    g.mOutput[0].mNormalize = 1;
    g.mOutput[0].mNormLevel = 0.0f;
    g.mOutput[0].mOutputChannel = 1;
    g.mOutputPeak = 0.5f;
    std::vector<float> processed;
    for (int j = 0; j < 1000; ++j) {
        processed.push_back(0.125f);                 // channel 1: output scale only
        // Frame 3 holds the peak: 0.5 * 2 reaches full scale and is written as 32767.
        processed.push_back(j == 3 ? 0.5f : 0.125f);  // channel 2: gain 2
    }
    run(SF_FORMAT_WAV | SF_FORMAT_PCM_16, frames, begin, end, processed, 2);
    const krvtest::SoundData result = krvtest::read_sound(path);
    ASSERT_EQ(result.frames, frames);
    EXPECT_EQ(result.at(0, 0), 4096);
    EXPECT_EQ(result.at(0, 1), 8192);  // 0.25 written as 0.25 * 32767
    EXPECT_EQ(result.at(3, 1), 32767);
    // The frames after the segment were in the file already and must get neither gain nor scale,
    // in the selected channel as well as in the other.
    for (int64_t i = end; i < frames; ++i)
        for (int c = 0; c < 2; ++c) ASSERT_EQ(result.at(i, c), original_code(i + 7 * c)) << i;
}

TEST_F(CopyInPlaceTest, SplitFilesAreRefused) {
    g.mNumChannels = 1;
    g.mOutput[0].mInPlace = 1;
    Ocanal_Son son(&g, 0);
    // Two entries are enough to look like split files. The refusal must come before any handle is
    // used, since both are null.
    son.mHandles.push_back(nullptr);
    son.mHandles.push_back(nullptr);
    try {
        son.copy_in_place();
        ADD_FAILURE() << "split files accepted";
    } catch (const krv::ParameterError& e) {
        EXPECT_STREQ(e.what(), "Korvane::Parameter Error::Inplace processing zith split files currently not supported");
        EXPECT_EQ(e.exitValue(), -1);
    }
    // Empties the list so that the destructor does not meet the null handles.
    son.mHandles.clear();
}

}  // namespace
