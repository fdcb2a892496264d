// Placing frames on the output time line: segments, hearing, overlap check and duplicates.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "synth_fixture.h"
#include "test_support.h"

namespace {

using synth_test::kRate;
using synth_test::Synth;

// Feeds single frames to insert() and checks what lands in its two queues: time-map segments in
// mSegmentQueue and placed frames in mFrameQueue. A test builds the module with make(), moves it
// past its first frame with prime(), fills the input header with describe() and the samples with
// complexFrame() or polarFrame(), then calls insert(). Settings in s.g are written before make().
// Nothing here plays the queues out, so their sizes keep growing from call to call and can be
// counted.
double tone(int64_t n) { return 0.5 * std::sin(0.05 * n); }

// The module as it stands after its first frame, at synthesis position pos.
void prime(Module_Synthese& m, double pos, double previousTime) {
    // With this flag still set, insert() would meet its first block, and the positions below would
    // not stand for an earlier frame.
    m.mFirstBlock = false;
    m.mSynPos = pos;
    m.mPrevTime = previousTime;
    // An even window has its centre between two samples: 1024 samples from 4489 run to 5512, whose
    // middle is 5000.5. The last centre therefore lies half a sample past the synthesis position.
    m.mLastCentre = pos + 0.5;
    // One phase for each bin of a 1024-point transform, 1024 / 2 + 1 = 513. Another transform size
    // needs another length here.
    m.mvSynPhase.resize_fill(513, 0.0f);
}

// At stretch 1 the output advance equals the hop, so frame k gives one segment from (k - 1) * 256
// to k * 256. Its window starts 511 samples before the segment's end: frame 1 starts at -255,
// which shows that negative starts are kept as they are.
TEST(SynthInsert, IdentityGivesOneSegmentPerFrameAtTheHop) {
    Synth s;
    Module_Synthese& m = s.make();
    prime(m, 0.0, 0.0);
    for (int k = 1; k <= 6; ++k) {
        s.describe(k, 256);
        s.complexFrame(tone, k * 256 - 511);
        ASSERT_EQ(m.insert(0, true), 0);
        ASSERT_EQ(m.mSegmentQueue.size(), k);
        const TimeMapSegment& segment = *m.mSegmentQueue.back();
        EXPECT_NEAR(segment.startPos, (k - 1) * 256.0, 1e-9);
        EXPECT_NEAR(segment.endPos, k * 256.0, 1e-9);
        EXPECT_NEAR(segment.timeFactor, 1.0, 1e-9);
        const SynthFrame& frame = *m.mFrameQueue.back();
        EXPECT_EQ(frame.mPhaseStep, 256.0);
        EXPECT_TRUE(frame.mSynthesize);
        EXPECT_EQ(frame.mStart, k * 256 - 511);
        EXPECT_EQ(frame.mCode, 4096u);
    }
    EXPECT_EQ(m.mFrameQueue.size(), 6);
}

TEST(SynthInsert, StartOfAWindowCentredAtHalfASample) {
    Synth s;
    Module_Synthese& m = s.make();
    // The previous frame lies one hop before the new one, at 4744, so an advance of 256 brings the
    // centre to 5000 and the start to 5000 - 511 = 4489.
    prime(m, 5000 - 256, (5000 - 256) / kRate);
    s.describe(0, 256, 1.0, 5000);
    s.complexFrame(tone, 4489);
    m.insert(0, true);
    EXPECT_EQ(m.mFrameQueue.back()->mStart, 4489);
    EXPECT_EQ(m.mLastCentre, 5000.5);
}

TEST(SynthInsert, AFrameAtTheSameTimeAddsNoSegmentButIsDecoded) {
    Synth s;
    s.g.mInput[0].mStepAuto = false;  // every frame heard
    Module_Synthese& m = s.make();
    s.describe(4, 256);
    // Comes after describe(), because the previous time is copied from the header just filled in.
    // The time difference is then exactly zero, and the time map has nothing to add.
    prime(m, 1024, s.input.mHeader.mTime);
    s.input.mHeader.frameStep = 0;
    s.complexFrame(tone, 0);
    m.insert(0, true);
    EXPECT_EQ(m.mSegmentQueue.size(), 0);
    ASSERT_EQ(m.mFrameQueue.size(), 1);
    EXPECT_EQ(m.mFrameQueue.back()->mCode, 4096u);
}

TEST(SynthInsert, ConsecutiveWindowsMustOverlap) {
    krvtest::load_built_catalogue();
    for (bool unlocked : {true, false}) {
        // The two sides of the limit for a window of 1024: an advance of 1023 still shares one
        // sample with the window before, 1024 shares none and is refused.
        for (int hop : {1023, 1024}) {
            SCOPED_TRACE(hop);
            Synth s;
            // This setting selects both the message and the exception type: an InternalError when
            // it is on, a ParameterError when it is off.
            s.g.mInput[0].mStepAuto = unlocked;
            Module_Synthese& m = s.make();
            prime(m, 0.0, 0.0);
            s.describe(1, hop);
            s.complexFrame(tone, 0);
            if (hop < 1024) {
                EXPECT_NO_THROW(m.insert(0, true));
                continue;
            }
            std::string text;
            format_string(text, lang_getmessage(unlocked ? "synthese-util:nosynwinoverlap_unlocked" : "synthese-util:nosynwinoverlap"),
                          1024.0, 1024);
            try {
                m.insert(0, true);
                FAIL();
            } catch (const krv_2_99_94::InternalError& e) {
                EXPECT_TRUE(unlocked);
                EXPECT_EQ(std::string(e.what()), "Korvane::InternalError::<<Module_Synthese::insert()>>\n" + text);
            } catch (const krv_2_99_94::ParameterError& e) {
                EXPECT_FALSE(unlocked);
                EXPECT_EQ(std::string(e.what()), "Korvane::Parameter Error::<<Module_Synthese::insert()>>\n" + text);
            }
        }
    }
}

TEST(SynthInsert, SegmentsOfTheTimeMap) {
    Synth s;
    Module_Synthese& m = s.make();
    prime(m, 0.0, 0.0);
    // A repeated point adds no zero-length segment.
    s.describe(1, 256);
    FrameHeader& h = s.input.mHeader;
    // Four time points bound three intervals, hence three stretch factors but four transposition
    // factors. The middle interval runs from 100 to 100 and is left out. The others give 100 * 1 +
    // 156 * 2 = 412 output samples.
    h.origTimes.resize(4);
    h.origTimes[0] = 0;
    h.origTimes[1] = 100 / kRate;
    h.origTimes[2] = 100 / kRate;
    h.origTimes[3] = 256 / kRate;
    h.pc_stretch_factors.resize_fill(3, 1.0);
    h.pc_stretch_factors[2] = 2.0;
    h.transp_factors.resize_fill(4, 1.0);
    s.complexFrame(tone, 0);
    m.insert(0, true);
    ASSERT_EQ(m.mSegmentQueue.size(), 2);
    const TimeMapSegment& first = *m.mSegmentQueue.front();
    const TimeMapSegment& second = *m.mSegmentQueue.back();
    EXPECT_NEAR(first.endPos - first.startPos, 100.0, 1e-9);
    EXPECT_NEAR(second.startPos, first.endPos, 1e-9);
    EXPECT_NEAR(second.endPos, 412.0, 1e-9);  // the frame's advance: 256 x the mean stretch 412/256
    EXPECT_EQ(first.header.mSampleCount, -1);
    // A segment carries a header cut down to its own interval: the times begin at sample 100 and
    // the one factor left is that of the third interval, not of the empty second one.
    EXPECT_EQ(second.header.origTimes[0], 100 / kRate);
    EXPECT_EQ(second.header.pc_stretch_factors.size(), 1);
    EXPECT_EQ(second.header.pc_stretch_factors[0], 2.0);

    // Subdivisions: hop 128, W 1024, oversampling 7 and "-synsub 4" give 4 segments of 32.
    Synth t;
    t.g.mProc.mSynSub = 4;
    Module_Synthese& n = t.make();
    prime(n, 0.0, 0.0);
    t.describe(1, 128);
    t.complexFrame(tone, 0);
    n.insert(0, true);
    ASSERT_EQ(n.mSegmentQueue.size(), 4);
    int j = 0;
    for (const TimeMapSegment* segment : n.mSegmentQueue) {
        EXPECT_NEAR(segment->startPos, 32.0 * j, 1e-9);
        EXPECT_NEAR(segment->endPos, 32.0 * (j + 1), 1e-9);
        // The input times are divided along with the output positions: at stretch 1, a quarter of
        // the 128-sample hop is 32 samples on both sides.
        EXPECT_NEAR(segment->header.origTimes[1] - segment->header.origTimes[0], 32 / kRate, 1e-12);
        EXPECT_EQ(segment->header.transp_ke_factor, -1.0);
        ++j;
    }

    // A frame without a time vector.
    s.input.mHeader.origTimes.clear();
    // The header just cleared belongs to the first fixture, so the call goes to m and not to n.
    // The missing times must end in an exception, not in an empty segment list.
    try {
        m.insert(0, true);
        FAIL();
    } catch (const krv_2_99_94::InternalError& e) {
        EXPECT_EQ(std::string(e.what()), "Korvane::InternalError::<<Module_Synthese::insert()>>\nEmpty time vector\n");
    }
}

TEST(SynthInsert, FramesCloserThanTheOverlapLimitAreNotHeard) {
    // Stretch 0.5 at a hop of a quarter window and overlap limit 4: every other frame is heard.
    for (uint32_t code : {0x400u, 0x100u}) {
        SCOPED_TRACE(code);
        Synth s;
        // The limit of 4 asks for centres at least 1024 / 4 = 256 apart. Stretch 0.5 moves the
        // output by 128 per frame, so frame 1 is too close to the primed centre and frame 2 at 256
        // is heard.
        s.g.mSynSkip = 4;
        Module_Synthese& m = s.make();
        prime(m, 0.0, 0.0);
        std::vector<bool> heard;
        int frames = 0;
        for (int k = 1; k <= 8; ++k) {
            s.describe(k, 256, 0.5);
            if (code == 0x400)
                s.polarFrame(tone, 0, 0x400);
            else
                s.complexFrame(tone, 0);
            // An unheard complex frame leaves the queue as it was, and back() would then still be
            // an older frame. Comparing the sizes keeps that one from being counted twice.
            const int before = m.mFrameQueue.size();
            m.insert(0, true);
            if (m.mFrameQueue.size() > before) {
                ++frames;
                heard.push_back(m.mFrameQueue.back()->mSynthesize);
            }
        }
        if (code == 0x400) {
            // Polar frames stay in the queue even when unheard, with mSynthesize false; the odd
            // indices are the heard ones because k starts at 1.
            ASSERT_EQ(frames, 8);
            for (int k = 0; k < 8; ++k) EXPECT_EQ(heard[k], k % 2 == 1) << k;
        } else {
            EXPECT_EQ(frames, 4);  // the others are dropped
            for (bool h : heard) EXPECT_TRUE(h);
        }
        // Segments do not depend on hearing: the time line advances for all eight frames,
        // including those dropped from the frame queue.
        EXPECT_EQ(m.mSegmentQueue.size(), 8);
    }
}

TEST(SynthInsert, DuplicatesFollowTheFrame) {
    Synth s;
    // The first two lists hold the delay in seconds and the gain of the copy, at the same index. A
    // delay of 0.01 s at 44100 Hz is 441 samples.
    s.g.mProc.mDup[0] = {0.01};
    s.g.mProc.mDup[1] = {0.5};
    s.g.mProc.mDup[2] = {0.0};
    Module_Synthese& m = s.make();
    prime(m, 0.0, 0.0);
    s.describe(1, 256);
    s.complexFrame(tone, 0);
    m.insert(0, true);
    ASSERT_EQ(m.mFrameQueue.size(), 2);
    const SynthFrame& frame = *m.mFrameQueue.front();
    const SynthFrame& copy = *m.mFrameQueue.back();
    EXPECT_FALSE(frame.mIsDuplicate);
    EXPECT_TRUE(copy.mIsDuplicate);
    EXPECT_EQ(copy.mStart, frame.mStart + 441);
    // Exact comparison is possible because the copy is one multiplication by 0.5f of the samples
    // already placed.
    for (int j = 0; j < 1024; ++j) ASSERT_EQ(copy.mData[j], 0.5f * frame.mData[j]) << j;
}

}  // namespace
