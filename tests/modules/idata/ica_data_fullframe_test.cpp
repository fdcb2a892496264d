// The stored-analysis channel on full frame states: settings restored at construction, the
// stored representation, one restored analysis frame per step, and the slot rules when a
// channel's frame is missing in a step. Files of 5-bin frames (FFT size 8) are made with the
// spectrum writer's own state routines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "modules/idata/ica-data.h"
#include "modules/odata/frame_state_fixture.h"
#include "modules/odata/oca-data-complex_state.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace {

// Checks that a stored-analysis channel restores settings and frames from a file of full frame
// states. Each test writes a file from a short list of stream, time, marker and code, opens one
// module per channel on it, then calls run on the channels in turn. The marker travels as the
// first sinusoid frequency, so reading it back shows which stored frame a channel received. One
// settings object is written to the file and another receives the restored values, and the two
// start out different so that a restored value can be told from an untouched one.
struct StoredState {
    int stream;
    double time;
    double marker;  // kept in the frame's first sinusoid frequency
    uint32_t code = kReprAmpFreqSync;
};

// A full-frame file of two channels: header, settings (written from `written`), the frames.
void write_state_file(const std::string& path, Globals& written, const std::vector<StoredState>& frames,
                      int channels = 2) {
    sdif_library_setup();
    Pelmar::SDIFEntity file;
    file.AddMatrixType("IGBG", "gabmode, samplerate, nchannels, fftsize, numframes");
    file.AddMatrixType("XS2C", "stream_id, channel");
    file.AddFrameType("IGBG", "IGBG gabaritinfo; XS2C stream2channel_map");
    file.AddMatrixType("IGBF", "windowsize, framesize");
    declare_frame_state_types(file);
    declare_frame_state_frame(file);
    ASSERT_TRUE(file.OpenWrite(path));
    Pelmar::SDIFFrame header;
    // Header and settings go to streams `channels` and `channels + 1`, here 2 and 3, clear of the
    // channel streams 0 and 1.
    header.SetHeader("IGBG", channels, -1.0);
    Pelmar::SDIFMatrix info("IGBG", 1, 5, sdif::eFloat4);
    // Mode 7, 8000 Hz, the channel count, FFT size 8 and -1 for the frame count; FFT size 8 gives
    // the 5 bins of each frame (8 / 2 + 1).
    const float values[5] = {7, 8000, float(channels), 8, -1};
    for (int j = 0; j < 5; ++j) info.Set(0, j, values[j]);
    header.AddMatrix(info);
    Pelmar::SDIFMatrix map("XS2C", channels, 2, sdif::eInt4);
    for (int i = 0; i < channels; ++i) {
        map.Set(i, 0, i);
        map.Set(i, 1, i);
    }
    header.AddMatrix(map);
    file.WriteFrame(header);
    file.WriteFrame(global_settings_frame(written, channels + 1, 8000.0));
    FrameStateWork work;
    for (const StoredState& s : frames) {
        auto frame = krvtest::make_state_frame();
        frame->mCode = s.code;
        frame->mHeader.mTime = s.time;
        frame->mHeader.inSegEndTime = s.time;
        krvtest::fill(frame->mvSinParFre, {s.marker});
        krvtest::fill(frame->mvSinParAmp, {1.0});
        krvtest::fill(frame->mvSinParPha, {0.0});
        krvtest::fill(frame->mvSinParSlo, {0.0});
        krvtest::fill(frame->mHeader.origTimes, {s.time - 0.001, s.time});
        krvtest::fill(frame->mHeader.pc_stretch_factors, {1.0});
        krvtest::fill(frame->mHeader.transp_factors, {1.0, 1.0});
        Pelmar::SDIFFrame out;
        out.SetStreamID(s.stream);
        // The matrices have to exist before they are filled: matrix 0 takes window and frame size,
        // both 8, and write_frame_state then stores the state itself.
        prepare_frame_state(out, krvtest::kStateBins);
        out.GetMatrix(0u).Set(0, 0, 8);
        out.GetMatrix(0u).Set(0, 1, 8);
        write_frame_state(out, *frame, krvtest::kStateBins, work);
        file.WriteFrame(out);
    }
    file.Close();
}

// Holds everything the modules point into. `written` keeps a pointer to `writtenBegin` and the
// input settings keep one to the characters of `name`, so both are members and `name` must not
// change after open(). `channels` is declared last, so the modules are destroyed before the
// settings they were built with.
class FullFrameInputTest : public ::testing::Test {
protected:
    // The catalogue is needed because the error tests compare whole message texts.
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }
    FullFrameInputTest() {
        // 7 here against 6 in the file: a restored value of 6 can only have come from the file.
        g.mSynOversamp = 7;
        g.mNumChannels = 2;
        written.mSynOversamp = 6;
        written.mProc.mIcps = 1000;
        written.mProc.mIcpsChannels = {0, 1};
        TimePosition begin;
        begin.seconds = 0.25;
        writtenBegin = begin;
        written.mFirstInputBegin = &writtenBegin;
        name = (dir.path() / "state.sdif").string();
    }
    // Channels 0 and 1 of input 1 on the file.
    void open(int count = 2) {
        g.mInput[0].mFileName = name.c_str();
        Module* previous = nullptr;
        for (int c = 0; c < count; ++c) {
            Module* made = new_canal_data(&g, &g.mInput[0], &g.mAnalysis[0], previous, c, 0);
            channels.emplace_back(made);
        }
    }
    Module_Canal_Data& channel(int c) { return static_cast<Module_Canal_Data&>(*channels.at(c)); }
    // The first sinusoid frequency of a channel's restored frame.
    double marker(int c) {
        // -1 stands for no restored frame or an empty one; the markers in the files are all
        // positive.
        const DataFrameAna* frame = castToDataFrameAna(channel(c).mOutFrame);
        return frame && frame->mvSinParFre.size() > 0 ? frame->mvSinParFre[0] : -1.0;
    }

    krvtest::TempDir dir;
    std::string name;
    Globals g;
    Globals written;
    TimePosition writtenBegin;
    std::vector<std::unique_ptr<Module>> channels;
};

TEST_F(FullFrameInputTest, SettingsAndRepresentationComeFromTheFile) {
    write_state_file(name, written, {{0, 0.5, 10, kReprAmpFreq}, {1, 0.5, 11, kReprAmpFreq}});
    g.mAnalysis[0].mSpectrumRep = 0x100;
    open();
    EXPECT_EQ(g.mProc.mIcps, 1000.0);
    EXPECT_EQ(g.mProc.mIcpsChannels, (std::vector<int>{0, 1}));
    EXPECT_EQ(g.mSynOversamp, 6.0);
    EXPECT_EQ(channel(0).mBegin.seconds, 0.25);
    // 0.25 s at the file's 8000 Hz is 2000 samples.
    EXPECT_EQ(channel(0).mBegin.samples, 2000);
    EXPECT_EQ(g.mAnalysis[0].mFftSize, 8);
    // No run call has been made, so the output frame and its code must already be set up by
    // construction.
    for (int c = 0; c < 2; ++c) {
        ASSERT_NE(castToDataFrameAna(channel(c).mOutFrame), nullptr);
        EXPECT_EQ(channel(c).mOutFrame->mCode, kReprAmpFreq);
    }
}

TEST_F(FullFrameInputTest, EveryStepRestoresEachChannelsFrame) {
    write_state_file(name, written, {{0, 0.5, 10}, {1, 0.5, 11}, {0, 0.75, 20}, {1, 0.75, 21}});
    open();
    const double expected[2][2] = {{10, 11}, {20, 21}};
    for (const auto& step : expected) {
        for (int c = 0; c < 2; ++c) {
            ASSERT_EQ(channel(c).run(true), kRunFrame) << c;
            EXPECT_EQ(marker(c), step[c]) << c;
            EXPECT_EQ(channel(c).mOutFrame->mCode, kReprAmpFreqSync);
            EXPECT_EQ(channel(c).mOutFrame->mHeader.mEndOfData, 0);
        }
    }
    EXPECT_EQ(channel(0).mOutFrame->mHeader.mTime, 0.75);
    EXPECT_EQ(channel(0).mOutFrame->mHeader.inSegEndTime, 0.75);
    // Both channels have used up their two frames, so a third call on each reports the end.
    for (int c = 0; c < 2; ++c) EXPECT_EQ(channel(c).run(true), kRunEnd) << c;
}

// Channel 1's frame is missing in the second step: that channel ends, and channel 0 reads on
// alone, its later frame kept for the next step.
TEST_F(FullFrameInputTest, AChannelWithoutItsFrameEnds) {
    write_state_file(name, written, {{0, 0.5, 10}, {1, 0.5, 11}, {0, 0.75, 20}, {0, 1.0, 30}});
    open();
    EXPECT_EQ(channel(0).run(true), kRunFrame);
    EXPECT_EQ(channel(1).run(true), kRunFrame);
    // Channel 0 goes first in each step; its frame at 0.75 is there, and only channel 1's turn
    // shows the gap.
    EXPECT_EQ(channel(0).run(true), kRunFrame);
    EXPECT_EQ(marker(0), 20);
    EXPECT_EQ(channel(1).run(true), kRunEnd);
    EXPECT_EQ(channel(1).mOutFrame->mHeader.mEndOfData, 1);
    // The step shrinks from two frames to one, so the frame at 1.0 goes to channel 0 at its next
    // call.
    EXPECT_EQ(channel(0).mFramesPerStep, 1);
    EXPECT_EQ(channel(0).run(true), kRunFrame);
    EXPECT_EQ(marker(0), 30);
    EXPECT_EQ(channel(0).run(true), kRunEnd);
}

TEST_F(FullFrameInputTest, DamagedFramesEndTheRunInTheirStep) {
    // The third frame changes the representation code from that of the first step, which is what
    // makes it unacceptable.
    write_state_file(name, written, {{0, 0.5, 10}, {1, 0.5, 11}, {0, 0.75, 20, kReprAmpPhase}, {1, 0.75, 21}});
    open();
    EXPECT_EQ(channel(0).run(true), kRunFrame);
    EXPECT_EQ(channel(1).run(true), kRunFrame);
    std::string text;
    try {
        // Only a KRVError is caught; if run returns normally, `text` stays empty and the
        // comparison below fails.
        channel(0).run(true);
    } catch (const krv_2_99_94::KRVError& error) {
        text = error.what();
    }
    std::string expected;
    // Built from the same catalogue entry with frame type and time, so the test also fixes which
    // frame is reported: the one at 0.75, not the first step's.
    format_string(expected, lang_getmessage("ica-data:badframe"), "XG72", 0.75);
    EXPECT_EQ(text, expected);
}

TEST_F(FullFrameInputTest, AFirstFrameOfAnotherRepresentationIsRefused) {
    write_state_file(name, written, {{0, 0.5, 10, kReprAmpPhase}, {1, 0.5, 11}});
    std::string text;
    try {
        // The error has to come from construction, since no channel is run; the reported time is
        // that of the first step, 0.5.
        open();
    } catch (const krv_2_99_94::KRVError& error) {
        text = error.what();
    }
    std::string expected;
    format_string(expected, lang_getmessage("ica-data:badframe"), "XG72", 0.5);
    EXPECT_EQ(text, expected);
}

}  // namespace
