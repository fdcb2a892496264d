// Files mixed into an input: mix lists (times, channels, gains) and file patterns (the files of
// a pattern become channels of one input), with the faults of their files.
#include <gtest/gtest.h>

#include "comma_locale.h"
#include "idata_fixtures.h"
#include "modules/idata/icanal_mixlist.h"
#include "modules/idata/icanal_report.h"
#include "runtime/krverror.h"

using namespace idata_test;
using icanal_detail::format_key;

namespace {

// Sample i of r05.wav as the float it is stored as. The division is done in double and rounded
// once, which allows exact comparisons.
float r(int i) { return static_cast<float>(i / 22050.0); }

class MixListTest : public ::testing::Test {
protected:
    // The expected texts are formatted from the message catalogue, so it has to be loaded before
    // the first test.
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }

    // "-Ssil2.wav -mixlist mix.txt" without analysis: adjacent blocks.
    void mixList(const std::string& text) {
        block_mode(g, sil2.string(), 1024, 1024);
        // The build fills in the count from the input, so loops over the channels must read it
        // afterwards.
        g.mNumChannels = 0;
        g.mInput[0].mMixList = fx.dir.write("mix.txt", text).string();
    }
    // The harness is stored in the fixture because joined() and the tests read its records after
    // the run.
    Harness& run() {
        harness = std::make_unique<Harness>(g);
        harness->buildAndRun();
        return *harness;
    }
    // Puts the blocks of one channel back into a single signal. This works because the blocks
    // neither overlap nor leave gaps, and f.count cuts a last block that is only partly filled.
    std::vector<float> joined(int channel) {
        std::vector<float> out;
        for (const FrameRecord& f : harness->frames(channel))
            if (!f.end) out.insert(out.end(), f.samples.begin(), f.samples.begin() + f.count);
        return out;
    }
    // Runs the construction and the frames; the message of the fatal error that ends them.
    std::string fatalText() {
        try {
            Harness h(g);
            h.build();
            // The channels run one after another until run() returns something other than 0, so a
            // fault that shows up only while reading is caught as well as one from the build.
            for (int c = 0; c < g.mNumChannels; ++c)
                while (h.input(c).run(true) == 0) {
                }
        } catch (const krv::KernelExit& e) {
            EXPECT_EQ(e.exitValue(), -42);
            return e.what();
        }
        // This text matches no catalogue message looked for, so a run without a fault fails the
        // caller's search.
        return "no error";
    }

    Fixtures fx;
    // One second of stereo silence: whatever a channel plays besides zeros comes from the mix.
    std::filesystem::path sil2 =
        write_sound(fx.dir.path() / "sil2.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, [](int, int) { return 0.0; });
    // Half a second of a mono ramp from 0 to just below 1. Each sample has its own value, so a
    // shift by one frame is noticed.
    std::filesystem::path r05 =
        write_sound(fx.dir.path() / "r05.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 22050, [](int i, int) { return i / 22050.0; });
    Globals g;
    // Declared after g so that it is destroyed first, while the settings it was built over still
    // exist.
    std::unique_ptr<Harness> harness;
};

TEST_F(MixListTest, AnEntryPlaysIntoItsChannelFromItsTimeWithItsGain) {
    // The group reads as output channel 2, start 0.5 s, file channel 1, gain 0.25. Channels count
    // from 1 in the list and from 0 in joined(), and the start falls on frame 0.5 * 44100 = 22050.
    mixList(r05.string() + "\n[2/0.5,1,0.25]\n");
    run();
    ASSERT_EQ(g.mNumChannels, 2);
    const std::vector<float> one = joined(0), two = joined(1);
    EXPECT_EQ(one, std::vector<float>(44100, 0.0f));
    ASSERT_EQ(two.size(), 44100u);
    for (int i = 0; i < 22050; ++i) ASSERT_EQ(two[i], 0.0f) << i;
    for (int i = 22050; i < 44100; ++i) ASSERT_EQ(two[i], 0.25f * r(i - 22050)) << i;
}

TEST_F(MixListTest, TheInputRunsOnUntilTheEntryHasPlayed) {
    // The name may stand in quotes. The entry starts at frame 88200, after the input's own 44100
    // frames, and ends at 88200 + 22050 = 110250; the frames between are silent.
    mixList("\"" + r05.string() + "\"\n[1/2.0,1]\n");
    run();
    const std::vector<float> one = joined(0);
    ASSERT_EQ(one.size(), 110250u);
    for (int i = 0; i < 88200; ++i) ASSERT_EQ(one[i], 0.0f) << i;
    for (int i = 88200; i < 110250; ++i) ASSERT_EQ(one[i], r(i - 88200)) << i;
    // The second channel has no entry and ends with its own file.
    EXPECT_EQ(joined(1).size(), 44100u);
}

TEST_F(MixListTest, AnEarlyEntryMovesTheBegin) {
    mixList(r05.string() + "\n[1/-0.25,1]\n");
    run();
    // A start of -0.25 s is frame -11025, and the begin moves back to it. Both channels then last
    // 11025 + 44100 = 55125 frames, although only the first has an entry.
    EXPECT_EQ(harness->input(0).mBegin.samples, -11025);
    const std::vector<float> one = joined(0);
    ASSERT_EQ(one.size(), 55125u);
    for (int i = 0; i < 22050; ++i) ASSERT_EQ(one[i], r(i)) << i;
    EXPECT_EQ(joined(1).size(), 55125u);

    // A begin that is given stays.
    fx.dir.write("mix.txt", r05.string() + "\n[1/-0.25,1]\n");
    Globals other;
    block_mode(other, sil2.string(), 1024, 1024);
    other.mInput[0].mMixList = (fx.dir.path() / "mix.txt").string();
    // An explicit zero counts as a given begin, so the unset state must stay distinguishable from
    // zero.
    other.mInput[0].mBegin.samples = 0;
    other.mInput[0].mBegin.seconds = 0;
    Harness h(other);
    h.build();
    EXPECT_EQ(h.input(0).mBegin.samples, 0);
}

TEST_F(MixListTest, AGainStaysInForceWithinItsGroup) {
    // Comment lines, indented or not, and empty lines are skipped. The second entry of the group
    // names no gain and takes over 0.5 from the first.
    mixList("# c\n\n   # indented\n" + r05.string() + "\n[2/0,1,0.5/0.25,1]\n");
    run();
    const std::vector<float> two = joined(1);
    ASSERT_EQ(two.size(), 44100u);
    for (int i = 0; i < 44100; ++i) {
        float expected = 0.0f;
        if (i < 22050) expected += 0.5f * r(i);
        // The second entry covers frames 11025 to 33074. From 11025 to 22049 both play and their
        // samples add up, for example 0.5 * r(20000) + 0.5 * r(8975) at frame 20000.
        if (i >= 11025 && i < 33075) expected += 0.5f * r(i - 11025);
        ASSERT_EQ(two[i], expected) << i;
    }
}

TEST_F(MixListTest, AnEntryStartingInsideABlockChangesOnlyItsTail) {
    mixList(r05.string() + "\n[1/0,1,0.5]\n");
    Harness h(g);
    h.build();
    Module_Canal_sndio& c = h.input(0);
    // A reference to the live list: the test moves the start through it and later sees the entry
    // disappear. The index is the output channel, counted from 0.
    auto& entries = g.mMixLists[0]->files[0].entries[0];
    ASSERT_EQ(entries.size(), 1u);
    entries[0].start = 500;
    c.mCount = 1024;
    c.mRefPos = 1024;  // the block [0, 1024)
    // A level other than zero shows that the mix is added to the block and does not overwrite it.
    std::vector<float> block(1024, 7.0f);
    bool silent = true;
    EXPECT_EQ(c.mixInto(block.data(), silent), 1024);
    EXPECT_FALSE(silent);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(block[i], 7.0f) << i;
    // Frame 600 of the block, for instance, gets sample 600 - 500 = 100 of the file.
    for (int i = 500; i < 1024; ++i) ASSERT_EQ(block[i], 7.0f + 0.5f * r(i - 500)) << i;

    // Before its start an entry adds nothing but keeps the whole block valid.
    entries[0].start = 5000;
    std::vector<float> early(1024, 0.0f);
    silent = true;
    EXPECT_EQ(c.mixInto(early.data(), silent), 1024);
    EXPECT_TRUE(silent);
    EXPECT_EQ(early, std::vector<float>(1024, 0.0f));

    // After its file has ended it is dropped.
    entries[0].start = -100000;
    EXPECT_EQ(c.mixInto(early.data(), silent), 0);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(g.mMixLists[0]->files[0].reader, nullptr);
}

TEST_F(MixListTest, NumbersAreReadWithAPointWhateverTheLocale) {
    krv_test::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma";
    mixList(r05.string() + "\n[2/0.5,1,0.25]\n");
    Harness h(g);
    h.build();
    const MixEntry& entry = g.mMixLists[0]->files[0].entries[1].at(0);
    // Read with a decimal comma, "0.5" would stop at the point and give 0, placing the entry at
    // frame 0 with no gain.
    EXPECT_EQ(entry.start, 22050);
    EXPECT_EQ(entry.gain, 0.25f);
}

TEST_F(MixListTest, ALongGroupLineIsOneLine) {
    // The padding makes the line far longer than usual. Were it split, its tail would be taken for
    // a line of its own.
    mixList(r05.string() + "\n[2/0.5,1,0.25" + std::string(3000, ' ') + "]\n");
    Harness h(g);
    h.build();
    ASSERT_EQ(g.mMixLists[0]->files.size(), 1u);
    EXPECT_EQ(g.mMixLists[0]->files[0].entries[1].size(), 1u);
}

TEST_F(MixListTest, FaultsInTheListEndTheRun) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string name = r05.string();
    // In order: a missing channel, an unclosed quote, output channel 0, channel 3 of a mono file,
    // an output channel too high, a time that is not a number, a group before any file name, and a
    // file that does not exist.
    const Case cases[] = {
        {name + "\n[2/0.5,]\n", format_key("icanal:mixfilereaderror", "[2/0.5,]")},
        {"\"" + name + "\n", format_key("icanal:mixfilereaderror", ("\"" + name).c_str())},
        {name + "\n[0/0,1]\n", format_key("icanal:mixfilechannelrange", 0, 1)},
        {name + "\n[1/0,3]\n", format_key("icanal:mixfilechannelrange", 1, 3)},
        {name + "\n[100000/0,1]\n", format_key("icanal:mixfilechannelrange", 100000, 1)},
        {name + "\n[1/nan,1]\n", format_key("icanal:mixfilereaderror", "[1/nan,1]")},
        {"[1/0,1]\n", format_key("icanal:mixfilereaderror", "[1/0,1]")},
        {(fx.dir.path() / "nope.wav").string() + "\n[1/0,1]\n",
         format_key("icanal:mixfileopenerror", (fx.dir.path() / "nope.wav").c_str())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Globals settings;
        block_mode(settings, sil2.string(), 1024, 1024);
        settings.mInput[0].mMixList = fx.dir.write("bad.txt", c.text).string();
        std::string text = "no error";
        try {
            Harness h(settings);
            h.build();
            // Frames are run after the build because a fault may surface only when the mixed file
            // is needed.
            for (int ch = 0; ch < settings.mNumChannels; ++ch)
                while (h.input(ch).run(true) == 0) {
                }
        } catch (const krv::KernelExit& e) {
            EXPECT_EQ(e.exitValue(), -42);
            text = e.what();
        }
        // The catalogue text is searched for within the whole message, which may carry a frame
        // around it.
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

TEST_F(MixListTest, AMissingListEndsTheRun) {
    block_mode(g, sil2.string(), 1024, 1024);
    g.mInput[0].mMixList = (fx.dir.path() / "none.txt").string();
    EXPECT_NE(fatalText().find(format_key("icanal:mixlistopenerror", (fx.dir.path() / "none.txt").c_str())),
              std::string::npos);
}

// ---- File patterns

class PatternTest : public MixListTest {
protected:
    // Sets up an input whose name contains a placeholder; each value put in its place names one
    // file, so "L" gives L.wav in the same folder.
    void pattern(const std::vector<std::string>& values) {
        block_mode(g, (fx.dir.path() / "_QQ_.wav").string(), 1024, 1024);
        g.mNumChannels = 0;
        g.mInput[0].mFilePat = "_QQ_";  // cannot occur in a generated folder name
        g.mInput[0].mFilePatItems = values;
    }
    std::filesystem::path left = write_sound(fx.dir.path() / "L.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 22050,
                                             [](int i, int) { return i / 22050.0; });
    // Falling and half as steep as the left ramp, so swapped channels cannot pass.
    std::filesystem::path right = write_sound(fx.dir.path() / "R.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 22050,
                                              [](int i, int) { return -i / 44100.0; });
};

TEST_F(PatternTest, TheFilesOfAPatternAreTheChannelsOfOneInput) {
    pattern({"L", "R"});
    run();
    ASSERT_EQ(g.mNumChannels, 2);
    // Two mono files count as an input of two channels.
    EXPECT_EQ(harness->input(0).mChannels, 2);
    // The sound name is that of the first file, while the name with its placeholder is kept
    // separately.
    EXPECT_EQ(harness->input(0).mSoundName, left.string());
    EXPECT_EQ(harness->input(0).mSoundPattern, (fx.dir.path() / "_QQ_.wav").string());
    const std::vector<float> one = joined(0), two = joined(1);
    ASSERT_EQ(one.size(), 22050u);
    ASSERT_EQ(two.size(), 22050u);
    for (int i = 0; i < 22050; ++i) {
        ASSERT_EQ(one[i], static_cast<float>(i / 22050.0)) << i;
        ASSERT_EQ(two[i], static_cast<float>(-i / 44100.0)) << i;
    }
}

TEST_F(PatternTest, AValueWithoutAFileIsAParameterError) {
    pattern({"L", "nope"});
    try {
        run();
        FAIL() << "no error";
    } catch (const krv::ParameterError& e) {
        EXPECT_EQ(std::string(e.what()), "Korvane::Parameter Error::icanal::\n" +
                                             format_key("icanal:mixfileopenerror", (fx.dir.path() / "nope.wav").c_str()));
        EXPECT_EQ(e.exitValue(), -1);
    }
}

TEST_F(PatternTest, APatternMissingFromTheNameIsRefusedBeforeAnyFileOpens) {
    pattern({"L", "R"});
    // The name is an existing file, so the refusal can come only from the placeholder "ZZ" being
    // absent from it.
    g.mInput[0].mFileName = keep(left.string());
    g.mInput[0].mFilePat = "ZZ";
    try {
        run();
        FAIL() << "no error";
    } catch (const krv::ParameterError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Korvane::Parameter Error::icanal::\n" + format_key("icanal:patternnotfound", "ZZ", left.c_str()));
    }
    EXPECT_TRUE(g.mInputPath.empty());  // nothing was opened
}

}  // namespace
