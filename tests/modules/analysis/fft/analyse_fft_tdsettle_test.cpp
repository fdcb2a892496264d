// Settling of transient marks on hand-built queues: which of two competing marks wins, level
// limits, the walk back over the attack flags, the restart record, how far delivery lags, and
// the joint decision over two channels.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "runtime/krverror.h"
#include "transient_queue.h"

namespace {

using transient_queue::frame_at;
using transient_queue::kHopTime;
using transient_queue::Queue;

// Plants transient marks and attack flags on hand-built frame queues, settles them and checks what
// is left. Settle lays out frames one hop apart. Its settle() sets a limit and lets the method
// advance two positions: the settle position, behind which frames are decided, and the output
// position, which never passes it. Competing adds a fixed pattern of rival marks, and Pair drives
// two such queues through the joint decision. Flags and positions stay in the queue between calls,
// so marks must be planted before the call that settles their frames, and repeated calls carry on
// where the last one stopped.
AnaFrame* mark(AnaFrame* f, float strength, float level = 1.0f) {
    f->mRestart = 1;
    f->mAttack = 1;
    f->mTransRelLevel = strength;
    f->mTransAmpLevel = level;
    f->mTransStart = f->mHeader.inSegEndTime - 0.004;
    f->mTransEnd = f->mHeader.inSegEndTime + 0.002;
    return f;
}

// n frames one hop apart; settle and output positions on the first frame.
struct Settle : Queue {
    // The frames must be added before the two positions are set, because both have to point at a
    // real first frame.
    explicit Settle(int n, double minOffset = 0.0, double keep = 0.0) {
        for (int i = 0; i < n; ++i) add(frame_at(i * kHopTime));
        fft->mMinOffset = float(minOffset);
        setup.g.mFftShared = keep;
        fft->mTransMoveScanIt = position(0);
        fft->mTransMoveIt = position(0);
    }
    AnaFrame& at(int i) { return **position(i); }
    // Counts steps from the front with no check for the end, so p must belong to this queue. The
    // end position is valid and gives the number of frames.
    int index(Fft::Position p) {
        int i = 0;
        for (Fft::Position q = fft->mFrameQueue.begin(); q != p; ++q) ++i;
        return i;
    }
    // A negative limit stands for the end of the queue, so the last frame can be settled too. The
    // result is the position the method reports through its output argument.
    Fft::Position settle(int limit) {
        fft->mTransMoveLimit = limit < 0 ? fft->mFrameQueue.end() : position(limit);
        Fft::Position needed;
        fft->moveFrameTransDet(needed);
        return needed;
    }
};

struct Mark {
    bool restart, forced;
    float strength, level;
    double t;
};

// Built in place: frame copies do not carry the transient levels.
void fill(AnaFrame& f, const Mark& m) {
    // Each call overwrites all five values, so one pair of frames can serve every case of the
    // table without leftovers.
    f.mRestart = m.restart;
    f.mRestartForced = m.forced;
    f.mTransRelLevel = m.strength;
    f.mTransAmpLevel = m.level;
    f.mHeader.inSegEndTime = m.t;
}

TEST(TransientSettling, BeatsAndLevelsTable) {
    struct Case {
        const char* name;
        Mark a, b;
        int mode;
        bool beats;
    };
    // The 9s sit on the side that must lose, so a comparison of plain values would give the wrong
    // answer. Modes 9 and 17 are 8 and 16 with bit 1 added, which must not change the rule. With
    // 16 the product decides: 0.5 * 0.5 = 0.25 beats 0.9 * 0.2 = 0.18, although 0.5 is the smaller
    // strength. Ties beat nothing.
    const std::vector<Case> cases = {
        {"a without mark", {false, false, 9, 9, 0}, {true, false, 0, 0, 0}, 1, false},
        {"b forced, a plain", {true, false, 0, 0, 0}, {false, true, 9, 9, 0}, 1, true},
        {"both forced, a later", {false, true, 0, 0, 0.2}, {false, true, 9, 9, 0.1}, 1, true},
        {"both forced, a earlier", {false, true, 9, 9, 0.1}, {false, true, 0, 0, 0.2}, 1, false},
        {"a forced, b plain", {false, true, 9, 9, 0}, {true, false, 0, 0, 0}, 1, false},
        {"strength greater", {true, false, 0.6f, 0.1f, 0}, {true, false, 0.5f, 0.9f, 0}, 1, true},
        {"strength equal", {true, false, 0.5f, 0.9f, 0}, {true, false, 0.5f, 0.1f, 0}, 1, false},
        {"levels (8)", {true, false, 0.1f, 0.6f, 0}, {true, false, 0.9f, 0.5f, 0}, 9, true},
        {"levels equal (8)", {true, false, 0.9f, 0.5f, 0}, {true, false, 0.1f, 0.5f, 0}, 8, false},
        {"product (16)", {true, false, 0.5f, 0.5f, 0}, {true, false, 0.9f, 0.2f, 0}, 16, true},
        {"product smaller (16)", {true, false, 0.9f, 0.2f, 0}, {true, false, 0.5f, 0.5f, 0}, 17, false},
    };
    AnaFrame a(4, 0x800), b(4, 0x800);
    for (const Case& c : cases) {
        fill(a, c.a);
        fill(b, c.b);
        EXPECT_EQ(tdBeats(a, b, c.mode), c.beats) << c.name;
    }

    // A limit that is met exactly still passes, and each of the two limits can refuse the frame on
    // its own.
    AnaFrame f(4, 0x800);
    fill(f, {true, false, 0.3f, 0.2f, 0});
    EXPECT_TRUE(tdPassesLevels(f, 0.0f, 0.0f));
    EXPECT_TRUE(tdPassesLevels(f, 0.3f, 0.2f));
    EXPECT_FALSE(tdPassesLevels(f, 0.31f, 0.0f));
    EXPECT_FALSE(tdPassesLevels(f, 0.0f, 0.21f));
}

// With detection off nothing has to be decided, so both positions jump straight to the limit
// instead of moving two frames per call.
TEST(TransientSettling, DetectionOffPassesFramesOn) {
    Settle q(6);
    q.setup.g.mAnalysis[0].mOTFlag = false;
    q.fft->mDetectTransients = false;
    const Fft::Position needed = q.settle(4);
    EXPECT_EQ(q.index(needed), 4);
    EXPECT_EQ(q.index(q.fft->mTransMoveScanIt), 4);
    EXPECT_EQ(q.index(q.fft->mTransMoveIt), 4);
}

// Previous restart on frame 1, attack flags on 0 and 2..9, marks on frames 10 and 12 (11.6 ms
// apart), a pending restart on 11.
struct Competing : Settle {
    // Frames 1 and 10 lie nine hops, about 52 ms, apart, just over the 50 ms minimum, so the
    // previous restart does not compete. Only the marks on 10 and 12 do.
    Competing(float first, float second, bool previousHasAttack = true) : Settle(40, 0.05) {
        at(0).mAttack = 1;
        mark(&at(1), 0.9f);
        // Has to follow mark(), which sets the attack flag itself.
        at(1).mAttack = previousHasAttack;
        for (int i = 2; i < 10; ++i) at(i).mAttack = 1;
        mark(&at(10), first);
        at(11).mRestartPending = 1;
        mark(&at(12), second);
    }
};

TEST(TransientSettling, WeakerOfTwoCloseMarksIsDropped) {
    struct Case {
        const char* name;
        float first, second;
        bool previousHasAttack;
        bool firstKept;
        bool previousAttackAfter;  // the previous restart frame's attack flag afterwards
    };
    // Dropping frame 10 clears the attack flags from 9 back to the previous restart on 1, that
    // frame included. With equal strengths neither mark beats the other, so both stay and no flag
    // is touched.
    const std::vector<Case> cases = {
        {"first weaker", 0.3f, 0.6f, true, false, false},
        {"first weaker, plain previous restart", 0.3f, 0.6f, false, false, false},
        {"equal strengths", 0.5f, 0.5f, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Competing q(c.first, c.second, c.previousHasAttack);
        q.settle(30);
        EXPECT_EQ(bool(q.at(10).mRestart), c.firstKept);
        EXPECT_TRUE(q.at(12).mRestart);
        EXPECT_TRUE(q.at(1).mRestart);
        EXPECT_EQ(bool(q.at(1).mAttack), c.previousAttackAfter);
        EXPECT_TRUE(q.at(0).mAttack) << "the walk stops at the previous restart";
        for (int i = 2; i < 10; ++i) EXPECT_EQ(bool(q.at(i).mAttack), c.firstKept) << i;
        // The pending restart lies after the dropped mark, and the walk only goes backwards.
        EXPECT_TRUE(q.at(11).mRestartPending);
        EXPECT_EQ(q.at(10).mHeader.mExt.mSpecInfo.size(), c.firstKept ? 4u : 0u);
    }
}

// No earlier restart stops the walk here, so it ends at the output position. That frame is still
// cleared, both its attack flag and its pending restart.
TEST(TransientSettling, WalkBackStopsAtTheOutputPosition) {
    Settle q(30, 0.05);
    q.at(0).mAttack = 1;
    q.at(0).mRestartPending = 1;
    mark(&q.at(1), 0.2f);
    mark(&q.at(2), 0.7f);
    q.settle(25);
    EXPECT_FALSE(q.at(1).mRestart);
    EXPECT_FALSE(q.at(0).mAttack);
    EXPECT_FALSE(q.at(0).mRestartPending);
    EXPECT_TRUE(q.at(2).mRestart);

    // A dropped mark on the output position itself walks nowhere.
    Settle r(30, 0.05);
    mark(&r.at(0), 0.2f);
    mark(&r.at(1), 0.7f);
    r.settle(25);
    EXPECT_FALSE(r.at(0).mRestart);
    EXPECT_TRUE(r.at(1).mRestart);
}

TEST(TransientSettling, LevelLimitsDropWeakMarks) {
    struct Case {
        const char* name;
        const char* mina;
        const char* minren;
        double keep;
        bool kept;
    };
    // The mark has strength 0.3 and level 0.2. mina is held against the level and minren against
    // the strength, and a value equal to the limit is kept. The keep time varies to show that it
    // has no say in the decision.
    const std::vector<Case> cases = {
        {"no limits", nullptr, nullptr, 0.0, true},
        {"level below", "0.5", nullptr, 0.1, false},
        {"level below without keep time", "0.5", nullptr, 0.0, false},
        {"level reached", "0.2", nullptr, 0.0, true},
        {"strength below", nullptr, "0.5", 0.0, false},
        {"strength reached", nullptr, "0.3", 0.1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settle q(40, 0.0, c.keep);
        auto& slots = q.setup.g.mHostUserData;
        if (c.mina) q.fft->mMinAmpLevel.initParamStrict(c.mina, slots, 0, 0.0f);
        if (c.minren) q.fft->mMinRelLevel.initParamStrict(c.minren, slots, 0, 0.0f);
        mark(&q.at(5), 0.3f, 0.2f);
        q.settle(30);
        EXPECT_EQ(bool(q.at(5).mRestart), c.kept);
        // The frame counts as decided whether its mark was kept or dropped.
        EXPECT_EQ(q.at(5).mHeader.mExt.mInfo, 1);
    }
}

TEST(TransientSettling, FramesNearTheEvaluatedOneWait) {
    Settle q(50, 0.05);
    q.settle(30);
    // Frame 21 lies 52 ms before frame 30, frame 22 46 ms.
    EXPECT_EQ(q.at(21).mHeader.mExt.mInfo, 1);
    // A later mark within 50 ms could still beat one on this frame, so it stays undecided and the
    // settle position waits on it.
    EXPECT_EQ(q.at(22).mHeader.mExt.mInfo, 0);
    EXPECT_EQ(q.index(q.fft->mTransMoveScanIt), 22);
    q.settle(40);
    EXPECT_EQ(q.at(22).mHeader.mExt.mInfo, 1);
}

TEST(TransientSettling, RestartRecord) {
    Settle q(20);
    AnaFrame& f = *mark(&q.at(4), 0.375f, 0.625f);
    q.settle(10);
    const double t = f.mHeader.inSegEndTime;
    const auto& info = f.mHeader.mExt.mSpecInfo;
    ASSERT_EQ(info.size(), 4u);
    // Times are stored relative to the frame's end time, here about -0.004 and 0.002. The cast
    // repeats the rounding to float, so exact comparison works.
    EXPECT_EQ(info[0], float(f.mTransStart - t));
    EXPECT_EQ(info[1], float(f.mTransEnd - t));
    EXPECT_EQ(info[2], 0.375f);
    EXPECT_EQ(info[3], 0.625f);
    EXPECT_EQ(q.at(3).mHeader.mExt.mInfo, 1);
    EXPECT_EQ(q.at(3).mHeader.mExt.mSpecInfo.size(), 0u);
    // The limit frame itself is not settled yet.
    EXPECT_EQ(q.at(10).mHeader.mExt.mInfo, 0);
}

TEST(TransientSettling, OutputLagsByTheKeepTime) {
    // Without keep time: two frames per call, never past the settle position.
    Settle q(20);
    const Fft::Position needed = q.settle(10);
    EXPECT_EQ(q.index(needed), 2);
    q.settle(11);
    EXPECT_EQ(q.index(q.fft->mTransMoveIt), 4);

    // With 0.05 s: the next frame to deliver stays at least that far behind the last settled.
    Settle k(60, 0.0, 0.05);
    for (int limit = 1; limit <= 50; ++limit) {
        k.settle(limit);
        const int out = k.index(k.fft->mTransMoveIt);
        ASSERT_LE(out, limit);
        if (out > 0) {
            // limit - 1 is the last settled frame and out - 1 the last delivered one. More than 50
            // ms means at least nine hops between them, so at limit 50 the output can reach 41 at
            // most.
            EXPECT_GT((limit - 1) * kHopTime - (out - 1) * kHopTime, 0.05) << limit;
        }
    }
    // Without this lower bound an output position that never moved would pass the loop.
    EXPECT_GE(k.index(k.fft->mTransMoveIt), 40);
}

TEST(TransientSettling, EndOfDataDeliversWithoutWaiting) {
    // The keep time of 1 s is far longer than the whole queue of about 58 ms, so only the
    // end-of-data frame can release these frames.
    Settle q(10, 0.0, 1.0);
    q.add(frame_at(10 * kHopTime)).mHeader.mEndOfData = 1;
    q.settle(-1);
    EXPECT_EQ(q.index(q.fft->mTransMoveIt), 2);
    for (int call = 0; call < 4; ++call) q.settle(-1);
    EXPECT_EQ(q.index(q.fft->mTransMoveIt), 10);
    q.settle(-1);
    // Only the end-of-data frame is left, so this call moves one step, to the end of the queue.
    EXPECT_EQ(q.index(q.fft->mTransMoveIt), 11);
}

// Two channels' queues of 30 frames; limit on frame 20.
struct Pair {
    Pair() : left(30), right(30) {}
    void settle() {
        // Both limits must be in place before the joint call, which settles the two queues in one
        // pass. The left queue comes first in the list and is channel 0.
        for (Settle* s : {&left, &right}) s->fft->mTransMoveLimit = s->position(20);
        std::vector<Fft*> methods = {left.fft, right.fft};
        moveSyncFrameTransDet(methods);
    }
    Settle left, right;
};

TEST(TransientSettling, ChannelsDecideTogether) {
    {
        // A mark found only in channel 1 does not survive the joint decision, and the attack flags
        // leading up to it go as well.
        SCOPED_TRACE("channel 0 without mark");
        Pair p;
        for (int i = 2; i < 6; ++i) p.right.at(i).mAttack = 1;
        mark(&p.right.at(6), 0.8f);
        p.settle();
        EXPECT_FALSE(p.right.at(6).mRestart);
        for (int i = 2; i < 6; ++i) EXPECT_FALSE(p.right.at(i).mAttack) << i;
        EXPECT_EQ(p.right.at(6).mHeader.mExt.mInfo, 1);
        EXPECT_EQ(p.right.at(6).mHeader.mExt.mSpecInfo.size(), 0u);
        EXPECT_EQ(p.left.index(p.left.fft->mTransMoveIt), 2);
        EXPECT_EQ(p.right.index(p.right.fft->mTransMoveIt), 2);
    }
    {
        // Both marks stay, and each channel records its own strength and level rather than the
        // stronger pair.
        SCOPED_TRACE("both marked, channel 1 stronger");
        Pair p;
        mark(&p.left.at(6), 0.3f, 0.5f);
        mark(&p.right.at(6), 0.8f, 0.25f);
        p.settle();
        ASSERT_TRUE(p.left.at(6).mRestart);
        ASSERT_TRUE(p.right.at(6).mRestart);
        EXPECT_EQ(p.left.at(6).mHeader.mExt.mSpecInfo[2], 0.3f);
        EXPECT_EQ(p.right.at(6).mHeader.mExt.mSpecInfo[2], 0.8f);
        EXPECT_EQ(p.right.at(6).mHeader.mExt.mSpecInfo[3], 0.25f);
    }
    {
        SCOPED_TRACE("forced restart");
        Pair p;
        AnaFrame& source = *mark(&p.left.at(6), 0.5f);
        source.mTransStart = source.mHeader.inSegEndTime - 0.003;
        AnaFrame& forced = p.right.at(6);
        forced.mRestartForced = 1;
        // The shifted end time shows which frame the record is measured from: the start comes out
        // as -0.003 - 0.001 = -0.004, the source's time seen from the forced frame.
        forced.mHeader.inSegEndTime += 0.001;
        p.settle();
        const double t = forced.mHeader.inSegEndTime;
        const auto& info = forced.mHeader.mExt.mSpecInfo;
        ASSERT_EQ(info.size(), 4u);
        EXPECT_EQ(info[0], float(source.mTransStart - t));
        EXPECT_EQ(info[1], float(source.mTransEnd - t));
        EXPECT_EQ(info[2], 0.0f);
        EXPECT_EQ(info[3], 0.0f);
    }
}

TEST(TransientSettling, ChannelFrameWithoutExtendedHeaderIsRefused) {
    Pair p;
    // Frame 3 lies before the limit on 20, so the joint pass has to reach it.
    p.right.at(3).mHeader.mExtValid = 0;
    try {
        p.settle();
        ADD_FAILURE() << "returned";
    } catch (const krv::KRVError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("moveSyncFrameTransDet"), std::string::npos) << text;
        EXPECT_NE(text.find("cannot retrieve extended header info"), std::string::npos) << text;
        // Only the low byte is compared, so -1 and 255 both satisfy this.
        EXPECT_EQ(e.exitValue() & 255, 255);
    }
}

}  // namespace
