// The memory outputs: sound blocks into the settings' IOBuffer, analysis results as tagged
// objects into mMemTags, with their recycling, their errors and their resets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modules/connexion.h"
#include "modules/fftframe.h"
#include "modules/odata/ocanal-mem.h"
#include "modules/partpatch.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace {

// A module that only stands as the writer of a frame.
class Writer : public Module {
public:
    // The outputs look at the type of the module that wrote a frame, so the constructor lets a
    // test choose it. The module is set as the frame's writer and is not run here.
    Writer(Globals* g, uint32_t type) : Module(g, 0, 0, type) {}
    int run(bool) override { return kRunFrame; }
};

// Two outputs, one per channel, share one settings object and thus one buffer, one position and
// one clip flag. Each reads a frame of its own.
class SoundOutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }
    void SetUp() override {
        // The settings must be complete before the outputs are made, because the constructor
        // checks the sample format and throws for anything it does not accept.
        g.mNumChannels = 2;
        g.mOutput[0].mSampleBytes = 4;
        g.mOutput[0].mSampleIsInt = 0;
        g.mInputRate = 1000;
        for (int c = 0; c < 2; ++c) {
            // The frame length of 8 is also the block length that the buffer is expected to have.
            frames.emplace_back(std::make_unique<DataFrame>(8, 4096, true));
            frames[c]->mHeader.mSampleRate = 1000;
            outputs.emplace_back(new_ocanal_mem(&g, c));
            outputs[c]->connect(frames[c].get());
        }
    }
    // Both channels step once with count samples of value v (channel 1: -v).
    void step(int count, float v, double endTime = 0.0) {
        for (int c = 0; c < 2; ++c) {
            DataFrame& f = *frames[c];
            // The whole frame is filled even when count is smaller, so the output has to go by
            // mSampleCount. The opposite sign in channel 1 shows up a mix-up of channels.
            std::fill(f.mData.begin(), f.mData.end(), c == 0 ? v : -v);
            f.mHeader.mSampleCount = count;
            f.mHeader.origTimes.resize(2);
            f.mHeader.origTimes[1] = endTime;
            EXPECT_EQ(outputs[c]->run(true), kRunFrame);
        }
    }
    // Members are destroyed in reverse order, so the outputs go first, then the frames they are
    // connected to, and last the settings they point to.
    Globals g;
    std::vector<std::unique_ptr<DataFrame>> frames;
    std::vector<std::unique_ptr<Module>> outputs;
};

TEST_F(SoundOutTest, BlocksGoToTheBufferAndTheFirstOverloadSetsTheClipFlag) {
    EXPECT_TRUE(g.mHostOutput);
    EXPECT_EQ(g.mIOBuffer.channels(), 2);
    EXPECT_EQ(g.mIOBuffer.blockLength(), 8);
    EXPECT_DOUBLE_EQ(g.mMemOutRate, 1000);
    step(4, 0.5f, 0.004);
    EXPECT_FALSE(g.mMemClip);
    EXPECT_EQ(g.mMemOutPos, 4);
    // 1.5 lies beyond full scale and sets the flag. The quiet block after it must not clear it,
    // since the flag records that an overload has happened.
    step(4, 1.5f, 0.008);
    EXPECT_TRUE(g.mMemClip);
    step(4, 0.25f, 0.012);
    EXPECT_TRUE(g.mMemClip);
    EXPECT_EQ(g.mMemOutPos, 12);
    ASSERT_EQ(g.mIOBuffer.available(), 12);
    // A block takes 8 samples per channel, so the first one holds two steps of 4. Sample 4 is the
    // first of the second step, and the third step opens a new block at sample 0.
    const IOBlock* block = *g.mIOBuffer.readBlock();
    EXPECT_EQ(block->at(0, 0), 0.5f);
    EXPECT_EQ(block->at(4, 1), -1.5f);
    EXPECT_EQ(g.mIOBuffer.blocks().back()->at(0, 0), 0.25f);
}

TEST_F(SoundOutTest, AnEmptyFrameWritesNothing) {
    // The frame data is still filled with 0.5, so the count of 0 is the sole reason for writing
    // nothing.
    step(0, 0.5f);
    EXPECT_EQ(g.mIOBuffer.writtenCount(0), 0);
    EXPECT_EQ(g.mIOBuffer.available(), 0);
}

TEST_F(SoundOutTest, TheEndMarksEveryChannelEnded) {
    step(4, 0.5f);
    for (int c = 0; c < 2; ++c) frames[c]->mHeader.mEndOfData = 1;
    // The second round shows that a call after the end is allowed: it returns kRunEnd again and
    // leaves the marks at 1.
    for (int repeat = 0; repeat < 2; ++repeat)
        for (int c = 0; c < 2; ++c) EXPECT_EQ(outputs[c]->run(true), kRunEnd);
    EXPECT_EQ(g.mIOBuffer.ended(0), 1);
    EXPECT_EQ(g.mIOBuffer.ended(1), 1);
}

TEST_F(SoundOutTest, ResetStartsAgainWithTheStartUpOversampling) {
    // The overload sets the clip flag and moves the position, so that the reset has something to
    // clear.
    step(4, 1.5f, 0.004);
    g.mOversampStart = 4;
    g.mOversamp = 8;
    // Resetting one channel clears what both share, namely the clip flag, the position and the
    // buffer. Of the per-channel flags just its own is cleared, and the next step sets it again.
    outputs[0]->reset();
    EXPECT_FALSE(g.mMemClip);
    EXPECT_EQ(g.mMemOutPos, 0);
    EXPECT_EQ(g.mIOBuffer.available(), 0);
    EXPECT_FALSE(g.mMemOutFlags[0]);
    EXPECT_TRUE(g.mMemOutFlags[1]);
    step(4, 0.5f, 0.004);
    EXPECT_TRUE(g.mMemOutFlags[0]);
    EXPECT_TRUE(g.mMemOutFlags[1]);
    EXPECT_EQ(g.mIOBuffer.available(), 4);
}

TEST_F(SoundOutTest, SeveralThreadPartsAreRefused) {
    g.mThreadParts.resize(2);
    try {
        outputs[0]->reset();
        // FAIL records the failure and returns from the test without throwing, so the handler
        // below cannot mistake it for the expected error.
        FAIL();
    } catch (const krv::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("useStartOS called for a setup with multiple patches. This is not supported\n"),
                  std::string::npos);
    }
}

TEST_F(SoundOutTest, OnlyFourByteFloatsAreAccepted) {
    // The pairs vary size and type separately: 4 bytes are refused when they are integers, and a
    // non-integer type is refused when it has 3 bytes.
    for (auto [bytes, isInt] : {std::pair{2, 1}, std::pair{4, 1}, std::pair{3, 0}}) {
        // The fixture's settings already have mHostOutput on from SetUp. Fresh ones show that a
        // refused format leaves it off.
        Globals local;
        local.mOutput[0].mSampleBytes = bytes;
        local.mOutput[0].mSampleIsInt = isInt;
        try {
            std::unique_ptr<Module> m(new_ocanal_mem(&local, 0));
            ADD_FAILURE() << bytes << " bytes accepted";
        } catch (const krv::KernelExit& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("\n*** ERROR: ") + lang_getmessage("ocanal-mem:unsupportedpacktype") + "\n");
        }
        EXPECT_FALSE(local.mHostOutput);
    }
}

// ---- Tagged data

class DataOutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }

    // One channel, its left frame written by a module of the given type.
    Ocanal_Data_Mem& make(uint32_t writerType, uint32_t code = kReprComplex, int limit = 1026) {
        // Writer, code and header are filled in before connect, which checks the writer's type
        // against the frame's code and may throw. Settings that a test wants in force from the
        // start have to be made before this call.
        g.mNumChannels = 1;
        writer = std::make_unique<Writer>(&g, writerType);
        if (writerType == 2560)
            frame = std::make_unique<FftFrame>(limit);
        else
            frame = std::make_unique<DataFrameAna>(limit, code);
        frame->mCode = code;
        frame->mWriter = writer.get();
        frame->mHeader.mSampleRate = 44100;
        frame->mHeader.mTime = 0.25;
        // The cast gives the tests access to madeCount and spareCount.
        output.reset(static_cast<Ocanal_Data_Mem*>(new_ocanal_data_mem(&g, 0)));
        output->connect(frame.get());
        return *output;
    }
    // The values are one flat row, and the kind decides how many make up a record: 4 for kinds 6
    // and 1, 3 for kind 5. Eight values of kind 6 are thus two records.
    void records(int kind, std::vector<float> values) {
        FrameExtHeader& ext = frame->mHeader.mExt;
        ext.mInfo = kind;
        ext.mSpecInfo.resize(static_cast<int>(values.size()));
        for (size_t k = 0; k < values.size(); ++k) ext.mSpecInfo[static_cast<int>(k)] = values[k];
    }
    // Copies the pointers alone. The objects stay in the queue, so repeated runs without a pop
    // make the result longer.
    std::vector<IODataTag*> queued() { return std::vector<IODataTag*>(g.mMemTags.begin(), g.mMemTags.end()); }

    // Declared first so that it outlives the output, which keeps using the queue and the settings
    // in it.
    Globals g;
    std::unique_ptr<Writer> writer;
    std::unique_ptr<DataFrame> frame;
    std::unique_ptr<Ocanal_Data_Mem> output;
};

TEST_F(DataOutTest, RecordsOfTheExtendedHeaderBecomeObjects) {
    Ocanal_Data_Mem& out = make(258);
    EXPECT_TRUE(g.mHostOutput);
    EXPECT_TRUE(g.mMemDataConnected);
    // The second record starts at the fifth value, so its object holds 200 first and 4 last. Both
    // objects carry the frame's time, 0.25.
    records(6, {100, 0.9f, 1, 2, 200, 0.8f, 3, 4});
    EXPECT_EQ(out.run(true), kRunFrame);
    auto tags = queued();
    ASSERT_EQ(tags.size(), 2u);
    for (int r = 0; r < 2; ++r) {
        ASSERT_EQ(tags[r]->mKind, IODataTag::kF0);
        auto* f0 = static_cast<F0InfoTagged*>(tags[r]);
        EXPECT_EQ(f0->mChannel, 0);
        EXPECT_DOUBLE_EQ(f0->mTime, 0.25);
        EXPECT_EQ(f0->mValues[0], r == 0 ? 100 : 200);
        EXPECT_EQ(f0->mValues[3], r == 0 ? 2 : 4);
    }
}

TEST_F(DataOutTest, FormantsTransientsAndVoicing) {
    Ocanal_Data_Mem& out = make(256);
    records(5, {500, 50, -3, 1500, 80, -6});
    out.run(true);
    auto tags = queued();
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[1]->mKind, IODataTag::kFormant);
    EXPECT_EQ(static_cast<FormantInfoTagged*>(tags[1])->mValues[0], 1500);

    // The first two values of a transient are offsets from this time and not from mTime: the start
    // is 2.0 - 0.25 = 1.75 and the end 2.0 + 0.5 = 2.5. The other two pass through unchanged.
    frame->mHeader.inSegEndTime = 2.0;
    records(1, {-0.25f, 0.5f, 7, 8});
    out.run(true);
    tags = queued();
    ASSERT_EQ(tags.size(), 3u);
    ASSERT_EQ(tags[2]->mKind, IODataTag::kTransient);
    auto* tr = static_cast<TransientInfoTagged*>(tags[2]);
    EXPECT_DOUBLE_EQ(tr->mTime, 2.0);
    EXPECT_DOUBLE_EQ(tr->mStart, 1.75);
    EXPECT_DOUBLE_EQ(tr->mEnd, 2.5);
    EXPECT_EQ(tr->mValue3, 7);
    EXPECT_EQ(tr->mValue4, 8);

    // With no records left, the object comes from the header field mVUFreq instead, once mDataKind
    // asks for it. A negative frequency is stored as 0.
    records(0, {});
    g.mDataOut.mDataKind = 8;
    frame->mHeader.mExt.mVUFreq = -4;
    out.run(true);
    ASSERT_EQ(queued().back()->mKind, IODataTag::kVuf);
    EXPECT_EQ(static_cast<VufInfoTagged*>(queued().back())->mVuf, 0.0f);
    frame->mHeader.mExt.mVUFreq = 3000;
    out.run(true);
    EXPECT_EQ(static_cast<VufInfoTagged*>(queued().back())->mVuf, 3000.0f);
}

TEST_F(DataOutTest, SpectraByRepresentation) {
    struct Case {
        uint32_t code;
        int kind;
        int phaseSync;
    };
    for (const Case& k : {Case{0x100, IODataTag::kComplexSpec, -1}, Case{0x800, IODataTag::kAmPhFrSpec, 1},
                          Case{0x400, IODataTag::kAmPhFrSpec, 0}, Case{0x200, IODataTag::kAmPhFrSpec, 0}}) {
        Ocanal_Data_Mem& out = make(256, k.code, 10);
        // The data is read as pairs, so values 0 to 9 make five of them and pair 2 is (4, 5). The
        // complex form keeps a pair together, while the other form splits it into mFirst and
        // mSecond and adds one frequency per pair.
        for (int i = 0; i < 10; ++i) frame->mData[i] = static_cast<float>(i);
        frame->mFreq.resize(5);
        for (int i = 0; i < 5; ++i) frame->mFreq[i] = 100.0f * i;
        out.run(true);
        IODataTag* tag = g.mMemTags.back();  // the host has not popped the earlier ones
        ASSERT_EQ(tag->mKind, k.kind) << k.code;
        if (k.kind == IODataTag::kComplexSpec) {
            auto* spectrum = static_cast<ComplexSpecInfoTagged*>(tag);
            ASSERT_EQ(spectrum->mSpectrum.size(), DataFrame::pairCount(10));
            EXPECT_EQ(spectrum->mSpectrum[2], std::complex<float>(4, 5));
        } else {
            auto* spectrum = static_cast<AmPhFrSpecInfoTagged*>(tag);
            EXPECT_EQ(spectrum->mPhaseSync, k.phaseSync);
            ASSERT_EQ(spectrum->mFirst.size(), 5);
            EXPECT_EQ(spectrum->mFirst[2], 4.0f);
            EXPECT_EQ(spectrum->mSecond[2], 5.0f);
            EXPECT_EQ(spectrum->mFreq[3], 300.0f);
        }
        // The next make replaces the writer and the frame, so the output connected to them is
        // destroyed first.
        output.reset();
    }
}

TEST_F(DataOutTest, WholeFramesAreCopied) {
    {
        Ocanal_Data_Mem& out = make(2560, kReprAll, 10);
        frame->mData[3] = 42;
        out.run(true);
        ASSERT_EQ(g.mMemTags.front()->mKind, IODataTag::kFftFrame);
        EXPECT_EQ(static_cast<FftFrameTagged*>(g.mMemTags.front())->mFrame->mData[3], 42.0f);
        output.reset();
    }
    // The switch makes a writer of type 256 deliver its whole frame, where it would otherwise
    // deliver records or a spectrum.
    g.mDataOut.mDataFrame = true;
    Ocanal_Data_Mem& out = make(256, kReprAmpFreq, 10);
    frame->mData[3] = 43;
    out.run(true);
    ASSERT_EQ(g.mMemTags.back()->mKind, IODataTag::kDataFrame);
    EXPECT_EQ(static_cast<DataFrameTagged*>(g.mMemTags.back())->mFrame->mData[3], 43.0f);
}

TEST_F(DataOutTest, TheEndStoresNothing) {
    Ocanal_Data_Mem& out = make(256);
    frame->mHeader.mEndOfData = 1;
    EXPECT_EQ(out.run(true), kRunEnd);
    EXPECT_EQ(out.run(true), kRunEnd);
    EXPECT_TRUE(g.mMemTags.empty());
}

TEST_F(DataOutTest, PoppedObjectsAreReusedAndTheEleventhIsNew) {
    Ocanal_Data_Mem& out = make(258);
    // Ten objects are made ahead, before the first run, so a host that pops in time causes no
    // further allocation.
    EXPECT_EQ(out.madeCount(), 10);
    EXPECT_EQ(out.spareCount(IODataTag::kF0), 10);
    records(6, {1, 2, 3, 4});
    out.run(true);
    IODataTag* first = g.mMemTags.front();
    // Popping does not delete the object but moves it to the free pool. The next run looks there
    // before it takes a spare, so the same pointer comes back and the spares stay at 9.
    g.mMemTags.pop_front();
    out.run(true);
    EXPECT_EQ(g.mMemTags.front(), first);
    EXPECT_EQ(out.spareCount(IODataTag::kF0), 9);
    // A host that never pops: the spares go first, then new objects.
    for (int i = 0; i < 9; ++i) out.run(true);
    EXPECT_EQ(out.spareCount(IODataTag::kF0), 0);
    EXPECT_EQ(out.madeCount(), 10);
    // One object from the pool and nine spares are now queued, which uses up the ten, so this run
    // has to make another.
    out.run(true);
    EXPECT_EQ(out.madeCount(), 11);
    EXPECT_EQ(g.mMemTags.size(), 11);
}

TEST_F(DataOutTest, AnObjectOfAnotherKindAtTheFrontOfThePoolIsRefused) {
    Ocanal_Data_Mem& out = make(256);
    records(5, {1, 2, 3});
    out.run(true);
    g.mMemTags.pop_front();  // a formant object now leads the free pool
    // The next record needs an F0 object, but the run takes whatever leads the pool and checks its
    // kind. It does not search further back, so a mismatch is fatal.
    records(6, {1, 2, 3, 4});
    try {
        out.run(true);
        FAIL();
    } catch (const krv::KernelExit& e) {
        EXPECT_EQ(std::string(e.what()), "ocanal-data-mem:wrong tag in list\n");
    }
}

TEST_F(DataOutTest, TheWholeFrameOutputNeedsDataFramesInThePool) {
    g.mDataOut.mDataFrame = true;
    Ocanal_Data_Mem& out = make(256, kReprAmpFreq, 10);
    // Pushing and popping at once is a way to place an object of the wrong kind in the free pool,
    // where the run will find it first.
    g.mMemTags.push_back(new F0InfoTagged);
    g.mMemTags.pop_front();
    try {
        out.run(true);
        FAIL();
    } catch (const krv::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "krv::ocanal-data-mem::run:: mismatch in internal output queue, did not find a DataFrame\n"),
                  std::string::npos);
    }
}

TEST_F(DataOutTest, AnFftWriterMustCarryEveryRepresentation) {
    try {
        // Clearing one representation is enough for the refusal. The error comes from connect
        // inside make, before a run.
        make(2560, kReprAll & ~kReprComplex, 10);
        FAIL();
    } catch (const krv::LogicError& e) {
        EXPECT_STREQ(e.what(),
                     "Ocanal_Data_Mem::connect::left connection indicates writer FFT but does not have mCode eMULTI_REP");
    }
}

TEST_F(DataOutTest, ResetGivesEveryQueuedObjectBackToThePool) {
    Ocanal_Data_Mem& out = make(258);
    records(6, {1, 2, 3, 4, 5, 6, 7, 8});
    // Two runs of two records queue four objects, the number that the free pool must hold after
    // the reset.
    out.run(true);
    out.run(true);
    // A value that no run here would produce, so that the 0 after the reset can come from the
    // reset alone.
    g.mMemOutPos = 99;
    out.reset();
    EXPECT_TRUE(g.mMemTags.empty());
    EXPECT_EQ(g.mMemTags.freeCount(), 4);
    EXPECT_EQ(g.mMemOutPos, 0);
    out.run(true);
    EXPECT_EQ(out.madeCount(), 10);  // the pooled objects were used again
}

TEST(TransientBands, RunsOfMarkedBandsBecomeFrequencyRanges) {
    const float edges[] = {0, 10, 20, 40, 80};
    const double z = 44100.0 / 1024;
    struct Case {
        std::vector<uint8_t> marked;
        std::vector<std::pair<double, double>> rows;
    };
    // The edges are bin numbers and z is the width of a bin. Bands 1 and 2 span bins 10 to 40 and
    // are joined into one row, widened by half a bin on both sides to 9.5 and 40.5. A range
    // starting at bin 0 stays at 0, and one that reaches the last band ends at 79.5. Without a
    // marked band there are no rows.
    const Case cases[] = {
        {{0, 1, 1, 0}, {{9.5 * z, 40.5 * z}}},
        {{1, 0, 0, 1}, {{0, 10.5 * z}, {39.5 * z, 79.5 * z}}},
        {{0, 0, 0, 0}, {}},
    };
    for (const Case& k : cases) {
        norvix::Matrix<float> ranges;
        transient_band_ranges(k.marked.data(), 4, edges, 5, 513, 44100, ranges);
        // Asserted and not merely expected, because the loop uses this count to index the expected
        // rows.
        ASSERT_EQ(ranges.rows(), static_cast<int>(k.rows.size()));
        for (int r = 0; r < ranges.rows(); ++r) {
            EXPECT_NEAR(ranges(r, 0), k.rows[r].first, 1e-3);
            EXPECT_NEAR(ranges(r, 1), k.rows[r].second, 1e-3);
        }
    }
}

}  // namespace
