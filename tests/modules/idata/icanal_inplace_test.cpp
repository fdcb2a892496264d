// In-place processing, the input side: the read-write opening, the hand-over of the handle to the
// sound output, the positions left for its copy, and the refusals.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "idata_fixtures.h"
#include "modules/idata/icanal_report.h"
#include "runtime/krverror.h"

using namespace idata_test;
using icanal_detail::format_key;

namespace {

// A float file's PEAK chunk carries the time of the last close of a read-write handle, so an
// unchanged file may read differently there across a second's turn, and only there.
std::string withoutPeakTime(std::string bytes) {
    const std::size_t at = bytes.find("PEAK");
    // The time stamp sits 12 bytes after the start of the chunk, behind the four-byte id, size and
    // version. The length test keeps the four-byte replacement inside the string, and a file
    // without the chunk comes back unchanged.
    if (at != std::string::npos && at + 16 <= bytes.size()) bytes.replace(at + 12, 4, 4, '\0');
    return bytes;
}

// Tests change the settings, build a Harness over them and then look at the shared handle. Whoever
// opens the file in place must end with closeHandle(), because the channel does not close it.
class InPlaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }

    void inPlace(const std::filesystem::path& file) {
        block_mode(g, file.string(), 441, 441);
        // Zero leaves the channel count to be settled from the input during the build.
        g.mNumChannels = 0;
        g.mOutput[0].mInPlace = 1;
    }
    // The handle the output side would finish; closed here in its place.
    void closeHandle() {
        // The handle is cleared after closing, so a second call does nothing.
        if (g.mOutput[0].mInPlaceHandle) sf_close(g.mOutput[0].mInPlaceHandle);
        g.mOutput[0].mInPlaceHandle = nullptr;
    }
    // Seeking by 0 from the current place moves nothing and returns the pointer. libsndfile keeps
    // separate read and write pointers for a read-write handle, and the mode picks one.
    static sf_count_t position(SNDFILE* handle, int mode) { return sf_seek(handle, 0, mode | SEEK_CUR); }

    Fixtures fx;
    // The initialiser uses fx.dir, so fx has to be declared before this member. At 44100 Hz the
    // 4410 frames last 0.1 s.
    std::filesystem::path g16 = write_sound(fx.dir.path() / "g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 4410,
                                            [](int i, int) { return (i % 1000) / 1000.0 - 0.5; });
    Globals g;
};

TEST_F(InPlaceTest, TheFileIsOpenedForReadingAndWriting) {
    const std::string before = krvtest::read_file(g16);
    inPlace(g16);
    {
        // The inner scope destroys the channels before the handle is used again, which shows that
        // it outlives them.
        Harness h(g);
        h.buildAndRun();
        Module_Canal_sndio& c = h.input(0);
        EXPECT_TRUE(c.mInPlaceInput);
        EXPECT_FALSE(c.mClosesFile);
        ASSERT_NE(g.mOutput[0].mInPlaceHandle, nullptr);
        EXPECT_EQ(g.mOutput[0].mInPlaceHandle, c.mReader->handle());
        EXPECT_STREQ(g.mProc.mOutName, "inplace");
        int total = 0;
        for (const FrameRecord& f : h.frames()) total += f.count;
        EXPECT_EQ(total, 4410);
        // Reading all 4410 frames has left the write pointer at the start, where the output has to
        // begin.
        EXPECT_EQ(position(g.mOutput[0].mInPlaceHandle, SFM_WRITE), 0);
    }
    // The channel has gone; the handle stays open for the output, reading at the end.
    EXPECT_EQ(position(g.mOutput[0].mInPlaceHandle, SFM_READ), 4410);
    closeHandle();
    // The bytes are compared after the close, when the header of the read-write file has been
    // finished.
    EXPECT_EQ(krvtest::read_file(g16), before);
}

TEST_F(InPlaceTest, ASegmentLeavesTheWriterAtItsBeginAndTheReaderAtItsEnd) {
    const std::string before = krvtest::read_file(g16);
    inPlace(g16);
    g.mInput[0].mBegin.seconds = 0.01;
    // At 44100 Hz the segment runs from frame 441 (0.01 s) to 882 (0.02 s). The writer waits at
    // the first and the reader stops at the second.
    g.mInput[0].mEnd.seconds = 0.02;
    {
        Harness h(g);
        h.buildAndRun();
        EXPECT_EQ(position(g.mOutput[0].mInPlaceHandle, SFM_WRITE), 441);
    }
    EXPECT_EQ(position(g.mOutput[0].mInPlaceHandle, SFM_READ), 882);
    closeHandle();
    EXPECT_EQ(krvtest::read_file(g16), before);
}

std::vector<float> samples_of(const std::filesystem::path& file) {
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    // The buffer has room for one float per frame, so the file must be mono. A file that fails to
    // open gives an empty vector.
    std::vector<float> data(static_cast<size_t>(handle ? info.frames : 0));
    if (handle) {
        sf_readf_float(handle, data.data(), info.frames);
        sf_close(handle);
    }
    return data;
}

TEST_F(InPlaceTest, WritingThroughTheHandleReplacesTheSegment) {
    const std::vector<float> before = samples_of(g16);
    inPlace(g16);
    g.mInput[0].mBegin.samples = 100;
    g.mInput[0].mBegin.seconds = 100 / kRate;
    {
        Harness h(g);
        // Building is enough here: it opens the file and places the writer at frame 100, and no
        // frames need to be read.
        h.build();
    }
    const std::vector<float> written(10, 0.25f);
    ASSERT_EQ(sf_writef_float(g.mOutput[0].mInPlaceHandle, written.data(), 10), 10);
    closeHandle();
    const std::vector<float> after = samples_of(g16);
    ASSERT_EQ(after.size(), 4410u);
    // Frames 100 to 109 hold the new value and the rest keep theirs. The comparison can be exact
    // because 0.25 is a 16-bit step, 8192/32768.
    for (int i = 0; i < 4410; ++i) ASSERT_EQ(after[i], i >= 100 && i < 110 ? 0.25f : before[i]) << i;
}

TEST_F(InPlaceTest, KeepingTheOtherChannelsIsAllowed) {
    const std::string before = krvtest::read_file(fx.stWav);
    inPlace(fx.stWav);
    g.mInput[0].mChannelGiven = true;
    // With this flag the selection of one channel is accepted; the same selection without it is
    // refused in ASelectedChannelOfSeveralIsRefused.
    g.mInput[0].mChannelK = true;
    g.mInput[0].mChannel = 1;
    {
        Harness h(g);
        h.buildAndRun();
        // Only the first chain opens the file for writing; the other reads it on its own.
        EXPECT_TRUE(h.input(0).mInPlaceInput);
        EXPECT_FALSE(h.input(1).mInPlaceInput);
        EXPECT_TRUE(h.input(1).mClosesFile);
        EXPECT_EQ(g.mOutput[0].mOutputChannel, 1);
    }
    closeHandle();
    EXPECT_EQ(withoutPeakTime(krvtest::read_file(fx.stWav)), withoutPeakTime(before));
}

TEST_F(InPlaceTest, ASelectedChannelOfSeveralIsRefused) {
    const std::string before = krvtest::read_file(fx.stWav);
    inPlace(fx.stWav);
    g.mInput[0].mChannelGiven = true;
    g.mInput[0].mChannel = 0;
    try {
        Harness h(g);
        h.build();
        // FAIL() returns from the test instead of throwing, so the handler below does not catch
        // it.
        FAIL() << "no error";
    } catch (const krv::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        EXPECT_EQ(std::string(e.what()),
                  "\n*** ERROR: " + std::string(lang_getmessage("icanal:inplacewithchannelselect")) + "\n");
    }
    // A refusal leaves no open handle behind, so there is nothing to close before the file is
    // compared.
    EXPECT_EQ(g.mOutput[0].mInPlaceHandle, nullptr);
    EXPECT_EQ(withoutPeakTime(krvtest::read_file(fx.stWav)), withoutPeakTime(before));
}

TEST_F(InPlaceTest, StandardInputIsRefused) {
    const std::string expected = format_key("lib-sf:inplacenonseek", "stdin");
    for (bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "pipe" : "file");
        // Held outside the branch so that the pipe lasts until the end of the pass.
        std::unique_ptr<PipedStdin> piped;
        int saved = -1;
        if (pipe) {
            piped = std::make_unique<PipedStdin>(krvtest::read_file(g16));
        } else {
            // "< g.wav": a redirected file can seek, but standard input is opened for reading only.
            saved = dup(0);
            const int file = open(g16.c_str(), O_RDONLY);
            dup2(file, 0);
            // Descriptor 0 is now a duplicate and keeps the file open by itself.
            close(file);
        }
        Globals settings;
        block_mode(settings, "stdin", 441, 441);
        settings.mOutput[0].mInPlace = 1;
        try {
            delete new_canal_num_num(&settings, &settings.mInput[0], 0, 0);
            // ADD_FAILURE() lets the test run on, unlike FAIL(), so standard input is still
            // restored below.
            ADD_FAILURE() << "no error";
        } catch (const krv::KernelExit& e) {
            EXPECT_EQ(e.exitValue(), -42);
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
        EXPECT_EQ(settings.mOutput[0].mInPlaceHandle, nullptr);
        if (!pipe) {
            dup2(saved, 0);
            close(saved);
        }
    }
}

}  // namespace
