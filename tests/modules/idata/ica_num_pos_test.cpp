// The position-driven input channel: position-file commands, the frames they give in block and
// window mode, several channels of one input, pipes, and bad files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>

#include "idata_fixtures.h"
#include "modules/idata/ica-num-pos.h"
#include "modules/idata/icanal_report.h"
#include "runtime/krverror.h"

using namespace idata_test;
using icanal_detail::format_key;

namespace {

// A sample's value tells its index: 0.5 is sample 5000. The tests can therefore see from the
// output which part of the sound was read.
inline double ramp10k(int i, int) { return i / 10000.0; }

class PositionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }

    // A "pos" input as the parser and the checks leave it: run-on, a fixed increment.
    void positions(const std::string& script, bool window, int size, double increment,
                   const std::filesystem::path& sound) {
        // This sets mStepAuto to false and mStepFile to the script just written, so a test that
        // wants other values has to change them after the call. The channel count is the
        // exception: a count set beforehand is kept.
        InputParams& in = G().mInput[0];
        in.mInputType = "num-pos";
        in.mWindowMode = window;
        in.mStepAuto = false;
        in.mRunOn = true;
        in.mWindowSize = size;
        in.mStepSamples = increment;
        in.mFileName = keep(sound.string());
        in.mStepFile = keep(fx.dir.write("pos.txt", script).string());
        G().mOversamp = 8;
        G().mSynOversamp = 7;
        G().mSynSkip = 10;
        if (G().mNumChannels == 0) G().mNumChannels = 1;
    }
    // The size serves as block length and as increment, so one step of a travel reads exactly one
    // block.
    void blockScript(const std::string& script, int size = 441) { positions(script, false, size, size, ramp10kWav); }
    void windowScript(const std::string& script, double increment = 256) {
        positions(script, true, 1024, increment, ramp10kWav);
    }

    // Runs the chains to their end.
    Harness& run() {
        // The factory has to be in place before buildAndRun(), which makes the channels with it. A
        // second run() replaces the harness, and references to the old frames dangle.
        harness = std::make_unique<Harness>(G());
        harness->factory = new_canal_num_pos;
        harness->buildAndRun();
        return *harness;
    }
    // The samples of all block frames, one after the other.
    std::vector<float> joined(int channel = 0) {
        std::vector<float> out;
        for (const FrameRecord& f : harness->frames(channel))
            if (!f.end) out.insert(out.end(), f.samples.begin(), f.samples.end());
        return out;
    }
    // Read positions of the window frames (the frames of an even window lie half a sample after them).
    std::vector<double> framePositions(int channel = 0) {
        std::vector<double> out;
        // A frame time is in seconds and half a sample late: 1000.5 / kRate becomes 1000. Rounding
        // to a millionth of a sample removes the error of the conversion, so the tests can compare
        // exactly.
        for (const FrameRecord& f : harness->frames(channel))
            if (!f.end) out.push_back(std::round((f.time * kRate - 0.5) * 1e6) / 1e6);
        return out;
    }
    static std::vector<float> rampFrom(int from, int to) {
        std::vector<float> out;
        // The range excludes to. The cast to float gives the same rounding as the float sound
        // file, which allows exact comparison.
        for (int i = from; i < to; ++i) out.push_back(static_cast<float>(i / 10000.0));
        return out;
    }

    Fixtures fx;
    std::filesystem::path ramp10kWav =
        write_sound(fx.dir.path() / "ramp10k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 10000, ramp10k);
    Globals& G() { return *settings; }
    // Starts again with new settings.
    void fresh() {
        // The harness was built on the old settings, so it goes first. Nothing of the earlier
        // configuration is left, and positions() has to be called again before the next run.
        harness.reset();
        settings = std::make_unique<Globals>();
    }
    std::unique_ptr<Globals> settings = std::make_unique<Globals>();
    std::unique_ptr<Harness> harness;
};

// ---- Block mode

TEST_F(PositionTest, JumpsInBlockModeReadTheSamplesBetween) {
    blockScript("0\n1000\n5000\n");
    run();
    EXPECT_EQ(joined(), rampFrom(0, 5000));
    EXPECT_TRUE(harness->frames().back().end);
}

TEST_F(PositionTest, ATravelStepsByTheIncrement) {
    // The three scripts must act alike: comments and the lines +5, -3 and q7 give no frame, the
    // command may be upper case or indented, and neither the space before the number nor the last
    // newline is needed.
    const char* scripts[] = {"u 4410\n", "# x\n+5\n-3\nq7\nU4410\n", "   u4410"};
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        blockScript(script);
        run();
        EXPECT_EQ(joined(), rampFrom(0, 4410));
        // The first frame, then ten steps of 441.
        const auto& f = harness->frames();
        // Twelve frames are the one at 0, ten steps of 441 up to 4410, and the end frame. Block
        // frames lie on the position itself, without the half sample of the window frames.
        ASSERT_EQ(f.size(), 12u);
        for (int k = 0; k < 11; ++k) EXPECT_DOUBLE_EQ(f[k].time * kRate, 441.0 * k) << k;
        fresh();
    }
}

TEST_F(PositionTest, ABackwardJumpInBlockModeIsASeek) {
    blockScript("0\n1000\n500\n2000\n");
    run();
    // The jump from 1000 to 500 gives an empty frame, at index 2, and reading resumes at 500.
    // Samples 500 to 999 therefore appear twice, 2500 samples in total.
    std::vector<float> expected = rampFrom(0, 1000);
    const std::vector<float> second = rampFrom(500, 2000);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(joined(), expected);
    EXPECT_EQ(harness->frames().at(2).count, 0);
}

TEST_F(PositionTest, ASetOriginLineMovesTheHopButNotTheDisplacement) {
    blockScript("0\nc2000\n3000\n");
    Harness& h = run();
    const auto& f = h.frames();
    ASSERT_GE(f.size(), 2u);
    // The c line gives no frame of its own. The interval is counted from the new origin, 3000 -
    // 2000 = 1000 samples, while the advance and the samples read still run from 0 to 3000.
    EXPECT_EQ(f[1].interval, std::vector<double>({0.0, 1000 / kRate}));
    EXPECT_EQ(f[1].advance, 3000.0);
    EXPECT_EQ(f[1].count, 3000);
}

TEST_F(PositionTest, TheFileIsFoundThroughTheParameterFolder) {
    blockScript("0\n1000\n5000\n");
    // The bare name is resolved through this variable, so the scoped value has to last until run()
    // has opened the file.
    krvtest::ScopedEnv folder("KRVPARAMS", fx.dir.path().c_str());
    G().mInput[0].mStepFile = "pos.txt";
    run();
    EXPECT_EQ(joined(), rampFrom(0, 5000));
}

TEST_F(PositionTest, AVeryLongCommentIsOneLine) {
    blockScript("0\n#" + std::string(2046, 'x') + "1000\n2000\n");
    run();
    EXPECT_EQ(joined(), rampFrom(0, 2000));
    // The # and 2046 letters are 2047 characters. A reader that cut the line there would take the
    // trailing 1000 as a command. The joined samples would still be 0 to 2000, so only the frame
    // count shows the difference: 0, 2000 and the end.
    EXPECT_EQ(harness->frames().size(), 3u);
}

// ---- Window mode

TEST_F(PositionTest, WindowFramesLieOnThePositions) {
    windowScript("0\n1000\n500\n");
    run();
    EXPECT_EQ(framePositions(), std::vector<double>({0, 1000, 500}));
    const auto& f = harness->frames();
    EXPECT_TRUE(f.back().end);
    EXPECT_EQ(f.size(), 4u);
    EXPECT_EQ(harness->input(0).monotonic_time(), 0);
}

TEST_F(PositionTest, AStepBackIsShortBackward) {
    windowScript("0\n1000\nb\n");
    run();
    // The b line goes back by one increment, 1000 - 256 = 744, and it is this frame that carries
    // the shortBackward mark.
    EXPECT_EQ(framePositions(), std::vector<double>({0, 1000, 744}));
    const auto& f = harness->frames();
    EXPECT_FALSE(f[1].shortBackward);
    EXPECT_TRUE(f[2].shortBackward);
    EXPECT_EQ(f[2].advance, -256.0);
}

TEST_F(PositionTest, ATravelPassesItsTargetByLessThanOneIncrement) {
    windowScript("u 4500\n0\n", 441);
    run();
    std::vector<double> expected;
    // Ten steps reach 4410, still short of 4500, so an eleventh goes to 4851, which is 351 past
    // the target. The jump to 0 follows from there.
    for (int k = 0; k <= 11; ++k) expected.push_back(441.0 * k);
    expected.push_back(0);
    EXPECT_EQ(framePositions(), expected);
}

TEST_F(PositionTest, TheAutomaticStepStopsOnTheTarget) {
    windowScript("u 4410\n", 441);
    // This comes after windowScript(), which turns the automatic step off. Hops are then 128
    // samples instead of the increment of 441, so 4410 takes about 35 of them, the last one
    // shortened to land on the target. The bound of 129 leaves one sample for rounding.
    G().mInput[0].mStepAuto = true;
    run();
    const std::vector<double> p = framePositions();
    ASSERT_GT(p.size(), 30u);
    EXPECT_EQ(p.back(), 4410);
    for (size_t k = 1; k < p.size(); ++k) {
        EXPECT_GT(p[k], p[k - 1]);
        EXPECT_LE(p[k] - p[k - 1], 129.0);
    }
}

TEST_F(PositionTest, TheAutomaticStepGoesBackwardToo) {
    windowScript("0\n5000\nb\nb\n");
    G().mInput[0].mStepAuto = true;
    run();
    // With the automatic step, b goes back by the hop of 128 and not by the increment of 256:
    // 5000, 4872, 4744.
    EXPECT_EQ(framePositions(), std::vector<double>({0, 5000, 4872, 4744}));
    EXPECT_TRUE(harness->frames()[3].shortBackward);
}

TEST_F(PositionTest, EveryChannelReadsTheSamePositions) {
    const auto stereo = write_sound(fx.dir.path() / "st10k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 10000, stereo_ramp);
    G().mNumChannels = 2;
    positions("0\n1000\n5000\n", true, 1024, 256, stereo);
    run();
    EXPECT_EQ(framePositions(0), std::vector<double>({0, 1000, 5000}));
    EXPECT_EQ(framePositions(1), std::vector<double>({0, 1000, 5000}));
    EXPECT_EQ(harness->frames(0).size(), 4u);
    EXPECT_EQ(harness->frames(1).size(), 4u);
    Canal_Num_Pos* a = module_cast<Canal_Num_Pos>(&harness->input(0));
    Canal_Num_Pos* b = module_cast<Canal_Num_Pos>(&harness->input(1));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->mPositions, b->mPositions);
    EXPECT_EQ(a->monotonic_time(), 0);
    // Each channel reads its own channel at the shared position.
    EXPECT_EQ(harness->frames(1)[2].samples[512], -harness->frames(0)[2].samples[512]);
}

TEST_F(PositionTest, ALastLineWithoutItsNewlineReachesEveryChannel) {
    const auto stereo = write_sound(fx.dir.path() / "st10k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 10000, stereo_ramp);
    G().mNumChannels = 2;
    // The end of the file is met while this line is read for the first channel, and the second
    // channel must still get the line from the shared file.
    positions("0\n1000\n5000", true, 1024, 256, stereo);
    run();
    EXPECT_EQ(framePositions(0), std::vector<double>({0, 1000, 5000}));
    EXPECT_EQ(framePositions(1), std::vector<double>({0, 1000, 5000}));
}

TEST_F(PositionTest, ThePositionFileOutlivesTheFirstChannel) {
    const auto stereo = write_sound(fx.dir.path() / "st10k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 10000, stereo_ramp);
    G().mNumChannels = 2;
    positions("0\n1000\n", true, 1024, 256, stereo);
    std::unique_ptr<Module> zero(new_canal_num_pos(&G(), &G().mInput[0], 0, 0));
    std::unique_ptr<Module> one(new_canal_num_pos(&G(), &G().mInput[0], 1, 0));
    // A reference, not a copy, so it adds nothing to the count: the 2 are the two channels. It
    // lives inside the second channel, which must therefore stay alive to the end.
    const std::shared_ptr<PositionFile>& file = static_cast<Canal_Num_Pos*>(one.get())->mPositions;
    ASSERT_EQ(file.use_count(), 2);
    // The chains go in channel order: the later channels still hold the shared file.
    zero.reset();
    EXPECT_EQ(file.use_count(), 1);
    EXPECT_EQ(file->name, G().mInput[0].mStepFile);
    EXPECT_NE(file->file, nullptr);
}

// ---- A pipe

TEST_F(PositionTest, APipeIsReadLineByLine) {
    const auto fifo = fx.dir.path() / "pos.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    windowScript("");
    G().mInput[0].mStepFile = keep(fifo.string());

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Opening a FIFO waits for the other end, so writer and reader need separate threads. Without
    // the flush the two lines would stay in the buffer until fclose(), which waits for the reader,
    // and both sides would hang.
    std::thread writer([fifo, released] {
        std::FILE* out = std::fopen(fifo.c_str(), "w");
        if (!out) return;
        std::fputs("0\n1000\n", out);
        std::fflush(out);
        released.wait();  // the pipe stays open until the reader has its frames
        std::fclose(out);
    });
    std::unique_ptr<Module> channel(new_canal_num_pos(&G(), &G().mInput[0], 0, 0));
    auto& c = *static_cast<Canal_Num_Pos*>(channel.get());
    EXPECT_FALSE(c.mPositions->seekable);
    ASSERT_EQ(c.run(true), 0);
    ASSERT_EQ(c.run(true), 0);
    EXPECT_EQ(c.mRefPos, 1000.5);
    // Both frames arrived while the pipe was still open, so the reader did not wait for more than
    // its line. Joining first makes sure the writer has closed the pipe, and the last run then
    // meets the end and returns -1.
    release.set_value();
    writer.join();
    EXPECT_EQ(c.run(true), -1);
}

// ---- Bad files

TEST_F(PositionTest, BadFilesAreRefused) {
    struct Case {
        std::string script;
        std::string key;
        std::string line;  // for "ica-num-pos:posfile-read"
    };
    // A file without a command is empty, even if it has a comment. Refused lines are quoted
    // without their newline: a command with no number, a value that overflows a double (1e999),
    // nan, and finite values that are too large, such as 9e18, although that would still fit a
    // signed 64-bit integer.
    const Case cases[] = {
        {"", "ica-num-pos:posfile-empty", ""},
        {"# x\n", "ica-num-pos:posfile-empty", ""},
        {"0\nu\n", "ica-num-pos:posfile-read", "u"},
        {"0\n1e999\n", "ica-num-pos:posfile-read", "1e999"},
        {"0\n9e18\n", "ica-num-pos:posfile-read", "9e18"},
        {"0\nc nan\n", "ica-num-pos:posfile-read", "c nan"},
        {"0\nu1e300\n", "ica-num-pos:posfile-read", "u1e300"},
        {"0\n.\n", "ica-num-pos:posfile-read", "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        blockScript(c.script);
        const std::string name = G().mInput[0].mStepFile;
        const std::string text = c.key == "ica-num-pos:posfile-empty"
                                     ? format_key(c.key.c_str(), name.c_str())
                                     : format_key(c.key.c_str(), name.c_str(), c.line.c_str());
        std::unique_ptr<Module> channel(new_canal_num_pos(&G(), &G().mInput[0], 0, 0));
        try {
            // In the cases that begin with 0 the first run succeeds, and the bad line is met only
            // when its turn comes. Reaching the end without an exception leads to FAIL.
            while (channel->run(true) == 0) {
            }
            FAIL() << "no error";
        } catch (const krv::ParameterError& e) {
            EXPECT_EQ(std::string(e.what()), "Korvane::Parameter Error::Canal_Num_Pos::get_depl::\n" + text);
            EXPECT_EQ(e.exitValue(), -1);
        }
        // The channel was given the address of the settings that fresh() destroys, so it has to go
        // first.
        channel.reset();
        fresh();
    }
}

TEST_F(PositionTest, AMissingFileIsFatal) {
    blockScript("0\n");
    G().mInput[0].mStepFile = keep((fx.dir.path() / "nope.txt").string());
    try {
        // The error comes from construction, before any run. The delete matters only if no
        // exception is thrown.
        delete new_canal_num_pos(&G(), &G().mInput[0], 0, 0);
        FAIL() << "no error";
    } catch (const krv::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        EXPECT_NE(std::string(e.what()).find(format_key("util:bpopenerror", (fx.dir.path() / "nope.txt").c_str())),
                  std::string::npos)
            << e.what();
    }
    // The failed construction must leave no entry behind in the step list.
    EXPECT_TRUE(G().mStepLists[0].empty());
}

TEST_F(PositionTest, OnlyTheNumPosTypeIsMadeHere) {
    blockScript("0\n");
    // The rest of the configuration is valid, so the type alone causes the refusal.
    G().mInput[0].mInputType = "num-num";
    try {
        delete new_canal_num_pos(&G(), &G().mInput[0], 0, 0);
        FAIL() << "no error";
    } catch (const krv::KernelExit& e) {
        EXPECT_STREQ(e.what(), lang_getmessage("krv:badchantype1"));
    }
}

}  // namespace
