// The phase stage and the multichannel step on frames queued by hand: 44 100 Hz, N = 1024.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modules/analysis/fft_method_fixture.h"

namespace {

using namespace fft_test;

// Checks how the phases of spectral bins are tied together, first within one channel and then
// between channels, on hand-made frames that skip the earlier stages. TwoChannels queues one frame
// list per channel and starts the step from the last channel, which acts for all of them.
// PhaseStage runs the same in-channel stage on a single method. Marks bypasses the methods and
// calls syncChannelTransientMarks on a current and a following frame per channel. In both fixtures
// the queue owns its frames, so queueing again deletes the earlier ones.
constexpr int kBins = 513;
// Stands for a transient end that is not yet known; negated, it is the matching value for a start
// that is not set.
constexpr double kOpen = AnaFrame::kOpenEnd;

// A frame with one peak at `peak` owning bins lo .. hi, every bin following the peak's frequency.
AnaFrame* peakFrame(Module* writer, int peak, int lo, int hi, float level, uint32_t code = kReprAmpFreqSync) {
    // 1026 floats are 513 pairs, and the loops below write the first value of each pair. The
    // caller receives a bare pointer and has to hand it to a queue that owns its items.
    auto* f = new AnaFrame(1026, code);
    f->setComplexViews();
    f->mWriter = writer;
    f->mHeader.mExt.mWinLength = 1024;
    f->mHeader.mSampleRate = kRate;
    f->mFreq.resize_fill(kBins, static_cast<float>(peak * kRate / 1024));
    // A low floor everywhere first; the next loop then overwrites lo .. hi with a slope that is
    // highest at the peak. With a level of 0 the whole frame is silent.
    for (int k = 0; k < kBins; ++k) f->mData[2 * k] = 0.001f * level;
    for (int k = lo; k <= hi; ++k) f->mData[2 * k] = level / (1.0f + std::abs(k - peak));
    // Each peak owns the bins from its minimum up to the one before the next minimum. For peak 20
    // with lo 10 and hi 30 the minima are 0, 10 and 31 and the maxima 5 and 20, so there is a
    // second, small peak at bin 5.
    f->mvMinPos = norvix::Vector<int32_t>{0, lo, hi + 1};
    f->mvMaxPos = norvix::Vector<int32_t>{lo / 2, peak};
    f->mvMinPosAdj = f->mvMinPos;
    return f;
}

// Two connected methods that know each other through mChannelState. The settings for the step
// between channels are made on the last method only, as that is the one which carries it out.
struct TwoChannels : ::testing::Test {
    TwoChannels() {
        s.g.mNumChannels = 2;
        for (int c = 0; c < 2; ++c) {
            Fft& f = s.makeAndConnect(c);
            f.mRepresentation = kReprAmpFreqSync;
            methods.push_back(&f);
        }
        s.g.mChannelState[0] = methods;
        last().mICPSBins = 100;
        last().mvICPSChans = norvix::Vector<int>{0, 1};
    }
    Fft& last() { return *methods[1]; }
    // Queues the frames and puts every stage before them, as a new step finds them.
    void queue(int c, std::vector<AnaFrame*> frames) {
        // Ownership is switched on before the old frames are popped, so that they are deleted and
        // not leaked.
        Fft& f = *methods[c];
        // The frames are made here: the queue deletes them.
        f.mFrameQueue.setOwnsItems(true);
        while (!f.mFrameQueue.empty()) f.mFrameQueue.pop_front();
        for (AnaFrame* frame : frames) f.mFrameQueue.push_back(frame);
        const Fft::Position first = f.mFrameQueue.begin(), end = f.mFrameQueue.end();
        f.setAllPositions(first);
        // These two stages count as finished for every queued frame, while the others still stand
        // at the first one. The iterators must be taken after the frames are pushed.
        f.mClassifyIt = end;
        f.mTransPeakIt = end;  // as the transient marking leaves it
    }
    // Walks the queue from the front without a bounds check: index must be below the number of
    // queued frames. The reference is valid until the next call of queue.
    AnaFrame& frame(int c, int index = 0) {
        auto it = methods[c]->mFrameQueue.begin();
        for (int k = 0; k < index; ++k) ++it;
        return **it;
    }
    void sync() {
        Fft::Position phase, settled;
        last().afpSyncAllChannels(phase, settled);
    }
    FftSetup s;
    std::vector<Fft*> methods;
};

TEST_F(TwoChannels, OnlyTheLastChannelSynchronises) {
    queue(0, {peakFrame(&s.module(0), 20, 10, 30, 1.0f)});
    queue(1, {peakFrame(&s.module(1), 20, 10, 30, 0.5f)});
    Fft& first = *methods[0];
    Fft::Position phase, settled;
    // The first channel is called directly here. It must return its own mTransMoveIt as the
    // settled position and leave mPhaseSyncIt where it was, because the last channel does the work
    // for both.
    first.mTransMoveIt = first.mFrameQueue.begin();
    first.afpSyncAllChannels(phase, settled);
    EXPECT_TRUE(settled == first.mTransMoveIt);
    for (int k = 0; k < frame(0).mvPhSyncOffset.size(); ++k) ASSERT_EQ(frame(0).mvPhSyncOffset[k], 0);
    EXPECT_TRUE(first.mPhaseSyncIt == first.mFrameQueue.begin());
}

TEST_F(TwoChannels, OverlappingPeaksFollowTheLouderChannel) {
    queue(0, {peakFrame(&s.module(0), 20, 10, 30, 1.0f)});
    queue(1, {peakFrame(&s.module(1), 20, 10, 30, 0.5f)});
    sync();
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const AnaFrame& f = frame(c);
        ASSERT_EQ(f.mvPhSyncOffset.size(), kBins);
        // An offset leads from a bin to its peak: 20 - 10 = 10 at the lower edge and 20 - 30 = -10
        // at the upper one, with 0 at the peak.
        EXPECT_EQ(f.mvPhSyncOffset[20], 0);
        EXPECT_EQ(f.mvPhSyncOffset[10], 10);
        EXPECT_EQ(f.mvPhSyncOffset[30], -10);
        EXPECT_TRUE(methods[c]->mVufLimit == methods[c]->mFrameQueue.end());
    }
    // The quieter channel's centres follow channel 0; their attached bins follow their centres.
    const AnaFrame& slave = frame(1);
    ASSERT_EQ(slave.mvPhSyncChanOffset.size(), 31);
    // The value is the step from this channel to the one it follows: 0 - 1 = -1. Only the two peak
    // bins, 5 and 20, carry it; the vector ends at the last bin of the region, hence 31 entries.
    for (int k = 0; k <= 30; ++k) EXPECT_EQ(slave.mvPhSyncChanOffset[k], k == 5 || k == 20 ? -1 : 0) << k;
    EXPECT_EQ(frame(0).mvPhSyncChanOffset.size(), 31);
    for (int k = 0; k <= 30; ++k) EXPECT_EQ(frame(0).mvPhSyncChanOffset[k], 0);
    // The louder channel is the shape master, and exactly one channel holds the flag.
    EXPECT_EQ(frame(0).mHeader.mExt.mShapeMaster, 1);
    EXPECT_EQ(frame(1).mHeader.mExt.mShapeMaster, 0);

    // With exactly two channels listed, a second lock of the same bins is a fault.
    try {
        // Bins 10 .. 30, master channel 0 with peak 20, slave channel 1 with peak 20. The sync
        // above has already set bin 20 of the slave, so this call must throw instead of
        // overwriting it.
        last().syncPhaseStereoPeaks(10, 30, 0, 20, 1, 20, last().mvICPSFrames);
        FAIL() << "no error";
    } catch (const krv::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "Error while encoding interchannel phase differences,  slave already encoded\n"),
                  std::string::npos);
    }
}

// Regions may reach far beyond their peak: two tones a few bins apart still lie in each other's
// region, but they are different sinusoids and neither takes the other's phase.
TEST_F(TwoChannels, PeaksOfDifferentTonesAreNotLocked) {
    // The band of a single sinusoid is 5 bins in this setup, so peaks may differ by up to 2.5 bins
    // and still be one tone. 3 is the nearest whole distance that is too far.
    for (int apart : {3, 5, 12}) {
        SCOPED_TRACE(apart);
        queue(0, {peakFrame(&s.module(0), 20, 10, 90, 1.0f)});
        queue(1, {peakFrame(&s.module(1), 20 + apart, 10, 90, 0.9f)});
        sync();
        for (int c = 0; c < 2; ++c)
            for (int k = 11; k < frame(c).mvPhSyncChanOffset.size(); ++k)
                EXPECT_EQ(frame(c).mvPhSyncChanOffset[k], 0) << c << " bin " << k;
    }
    // Within half the band of a single sinusoid they are one tone.
    queue(0, {peakFrame(&s.module(0), 20, 10, 90, 1.0f)});
    // One bin apart is within 2.5, so the quieter channel 1 follows at its own peak, bin 21, not
    // at the master's bin 20.
    queue(1, {peakFrame(&s.module(1), 21, 10, 90, 0.9f)});
    sync();
    ASSERT_GT(frame(1).mvPhSyncChanOffset.size(), 21);
    EXPECT_EQ(frame(1).mvPhSyncChanOffset[21], -1);
}

TEST_F(TwoChannels, ShapeMasterTieKeepsTheFirstListedChannel) {
    // The list order decides a tie, not the channel number: with 1 listed first and equal levels,
    // channel 1 becomes the master.
    last().mvICPSChans = norvix::Vector<int>{1, 0};
    queue(0, {peakFrame(&s.module(0), 20, 10, 30, 1.0f)});
    queue(1, {peakFrame(&s.module(1), 20, 10, 30, 1.0f)});
    sync();
    EXPECT_EQ(frame(1).mHeader.mExt.mShapeMaster, 1);
    EXPECT_EQ(frame(0).mHeader.mExt.mShapeMaster, 0);

    // Silent channels have no master at all. The flags are set to 1 by hand first, to show that
    // the step clears old values.
    queue(0, {peakFrame(&s.module(0), 20, 10, 30, 0.0f)});
    queue(1, {peakFrame(&s.module(1), 20, 10, 30, 0.0f)});
    frame(0).mHeader.mExt.mShapeMaster = 1;
    frame(1).mHeader.mExt.mShapeMaster = 1;
    sync();
    EXPECT_EQ(frame(0).mHeader.mExt.mShapeMaster, 0);
    EXPECT_EQ(frame(1).mHeader.mExt.mShapeMaster, 0);
}

TEST_F(TwoChannels, InterChannelLockingNeedsIntraChannelOffsets) {
    // Both the methods and the frames use a representation without offsets inside the channel, so
    // there is nothing for the attached bins of the slave to follow.
    for (Fft* f : methods) f->mRepresentation = kReprAmpFreq;
    queue(0, {peakFrame(&s.module(0), 20, 10, 30, 1.0f, kReprAmpFreq)});
    queue(1, {peakFrame(&s.module(1), 20, 10, 30, 0.5f, kReprAmpFreq)});
    try {
        sync();
        FAIL() << "no error";
    } catch (const krv::InternalError& e) {
        EXPECT_EQ(e.exitValue(), -1);
        const std::string text = e.what();
        EXPECT_NE(text.find("syncPhaseStereoPeaks::error intra channel phase synchronization is required for inter "
                            "channel phase syncronization. This is a bug, send your command line to please report "
                            "this with your command line"),
                  std::string::npos)
            << text;
    }
}

TEST_F(TwoChannels, InstructionsOutsideTheFrameAreNeverFollowed) {
    queue(0, {peakFrame(&s.module(0), 20, 10, 30, 1.0f)});
    queue(1, {peakFrame(&s.module(1), 20, 10, 30, 0.5f)});
    // No sync has run in this test, so the frame list it would use is filled in by hand.
    last().mvICPSFrames = {&frame(0), &frame(1)};
    // Master offsets pointing past either end of the frame, and shorter than the range.
    frame(0).mvPhSyncOffset = norvix::Vector<int8_t>(40, int8_t(0));
    // 35 + 127 = 162 lies above the range 30 .. 60, and 36 - 128 = -92 lies below the first bin.
    // These are the extremes of int8_t.
    frame(0).mvPhSyncOffset[35] = 127;
    frame(0).mvPhSyncOffset[36] = -128;
    frame(1).mvPhSyncOffset = norvix::Vector<int8_t>(kBins, int8_t(0));
    last().syncPhaseStereoPeaks(30, 60, 0, 20, 1, 20, last().mvICPSFrames);
    const AnaFrame& slave = frame(1);
    ASSERT_EQ(slave.mvPhSyncChanOffset.size(), 61);
    // The master's offset here is 0, so the bin leads to itself, inside the range, and the lock is
    // made.
    EXPECT_EQ(slave.mvPhSyncChanOffset[34], -1);
    EXPECT_EQ(slave.mvPhSyncChanOffset[35], 0);  // its master bin points out of the range
    EXPECT_EQ(slave.mvPhSyncChanOffset[36], 0);
    EXPECT_EQ(slave.mvPhSyncChanOffset[45], 0);  // beyond the master's offsets
}

// One channel only. s is declared before fft and so is built first, which the reference needs, as
// it refers to a method made by s.
struct PhaseStage : ::testing::Test {
    PhaseStage() : fft(s.makeAndConnect()) {}
    void queue(std::vector<AnaFrame*> frames) {
        fft.mFrameQueue.setOwnsItems(true);  // the frames are made here: the queue deletes them
        while (!fft.mFrameQueue.empty()) fft.mFrameQueue.pop_front();
        for (AnaFrame* f : frames) fft.mFrameQueue.push_back(f);
        fft.setAllPositions(fft.mFrameQueue.begin());
        // The phase stage works up to mTransMoveIt, so setting it to the end releases every queued
        // frame.
        fft.mTransMoveIt = fft.mFrameQueue.end();
    }
    AnaFrame& frame(int index) {
        auto it = fft.mFrameQueue.begin();
        for (int k = 0; k < index; ++k) ++it;
        return **it;
    }
    FftSetup s;
    Fft& fft;
};

TEST_F(PhaseStage, OtherRepresentationsOnlyMoveThePosition) {
    fft.mRepresentation = kReprAmpFreq;
    queue({peakFrame(&s.module(), 20, 10, 30, 1.0f, kReprAmpFreq)});
    // A marker of odd length and value: if the stage computed offsets, it would be replaced by 513
    // entries.
    frame(0).mvPhSyncOffset = norvix::Vector<int8_t>(3, int8_t(7));
    EXPECT_TRUE(fft.syncPhaseFrames() == fft.mFrameQueue.end());
    EXPECT_EQ(frame(0).mvPhSyncOffset.size(), 3);
    EXPECT_EQ(frame(0).mvPhSyncOffset[0], 7);
}

TEST_F(PhaseStage, SkipsSilentAndEndFramesAndSetsRestartBins) {
    fft.mRepresentation = kReprAmpFreqSync;
    fft.mPreserveTransients = true;
    std::vector<AnaFrame*> frames;
    for (int k = 0; k < 5; ++k) frames.push_back(peakFrame(&s.module(), 20, 10, 30, 1.0f));
    // The five frames are: 0 plain, 1 silent, 2 restarting by itself, 3 restarting because another
    // channel forces it, 4 end of data.
    frames[1]->mZeroFrame = 1;
    frames[4]->mHeader.mEndOfData = 1;
    norvix::Vector<uint8_t> mask(kBins, 0);
    for (int k = 12; k < 16; ++k) mask[k] = 1;
    frames[2]->mvIsTransC = mask;
    frames[2]->mRestart = 1;
    frames[3]->mvIsTransC = mask;
    frames[3]->mRestartForced = 1;
    // A leftover restart vector on a frame that does not restart; the stage has to empty it, or
    // old restart bins would stay in force.
    frames[0]->mvPhRestart = norvix::Vector<uint8_t>(4, 1);
    for (int k : {1, 4}) frames[k]->mvPhSyncOffset = norvix::Vector<int8_t>(3, int8_t(7));
    queue(frames);
    fft.syncPhaseFrames();

    EXPECT_EQ(frame(0).mvPhSyncOffset.size(), kBins);
    EXPECT_TRUE(frame(0).mvPhRestart.empty());
    EXPECT_EQ(frame(1).mvPhSyncOffset.size(), 3);  // not touched
    EXPECT_EQ(frame(4).mvPhSyncOffset.size(), 3);
    ASSERT_EQ(frame(2).mvPhRestart.size(), kBins);  // no relaxation: the mask in force restarts
    EXPECT_EQ(frame(2).mvPhRestart[14], 1);
    // The mask covers bins 12 .. 15, so 16 is the first bin outside it.
    EXPECT_EQ(frame(2).mvPhRestart[16], 0);
    ASSERT_EQ(frame(3).mvPhRestart.size(), kBins);  // imposed by another channel: none of its own
    // The forced frame gets a full-length vector of zeros, not an empty one, although its mask is
    // set like that of frame 2.
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(frame(3).mvPhRestart[k], 0);
}

// Transient marks kept in step: one frame per channel and the frame after it.
struct Marks {
    // The masks are sized in both frames of each channel, because the cases copy or clear them bin
    // by bin. The frames belong to this struct; sync passes bare pointers.
    explicit Marks(int channels) {
        for (int c = 0; c < channels; ++c) {
            current.push_back(std::make_unique<AnaFrame>(1026, kReprAmpFreqSync));
            next.push_back(std::make_unique<AnaFrame>(1026, kReprAmpFreqSync));
            for (auto* f : {current.back().get(), next.back().get()}) {
                f->setComplexViews();
                f->mvTransMask.resize_fill(kBins, 0);
                f->mvIsTransC.resize_fill(kBins, 0);
            }
        }
    }
    void sync(bool preserve = true) {
        std::vector<AnaFrame*> c, n;
        for (auto& f : current) c.push_back(f.get());
        for (auto& f : next) n.push_back(f.get());
        syncChannelTransientMarks(c, n, norvix::Vector<int>{0, 100}, preserve);
    }
    AnaFrame& F(int c) { return *current[c]; }
    AnaFrame& N(int c) { return *next[c]; }
    std::vector<std::unique_ptr<AnaFrame>> current, next;
};

TEST(ChannelTransientMarks, CaseARestartsEveryChannelTogether) {
    Marks m(2);
    // Each channel is either restarting or waiting to restart, so nothing holds the restart back
    // and both restart in this frame.
    m.F(0).mRestart = 1;
    m.F(0).mTransStart = 1.5;
    m.F(0).mTransEnd = 2.0;
    m.F(1).mRestartPending = 1;
    m.F(1).mTransStart = 1.0;
    m.F(1).mTransEnd = 3.0;
    m.F(1).mAttack = 1;
    m.N(0).mAttack = 1;
    m.N(1).mRestartPending = 1;
    m.sync();
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        // The channels share the widest transient: the earlier start, min(1.5, 1.0), and the later
        // end, max(2.0, 3.0).
        EXPECT_EQ(m.F(c).mTransStart, 1.0);
        EXPECT_EQ(m.F(c).mTransEnd, 3.0);
        EXPECT_EQ(m.F(c).mRestart, 1);
        EXPECT_EQ(m.F(c).mRestartPending, 0);
        // Nothing is left for the next frame: attack and waiting restart are cleared there, even
        // though each was set in one channel.
        EXPECT_EQ(m.N(c).mAttack, 0);
        EXPECT_EQ(m.N(c).mRestartPending, 0);
    }
    EXPECT_EQ(m.F(1).mAttack, 0);

    // A channel that restarts inside its attack starts the next frame's attack anew.
    Marks a(2);
    a.F(0).mRestart = 1;
    // Unlike above, channel 0 is itself in its attack and the attack goes on in the next frame, so
    // that frame keeps its attack mark.
    a.F(0).mAttack = 1;
    a.F(1).mRestartPending = 1;
    a.N(0).mAttack = 1;
    a.N(0).mTransKeepUntil = 5.0;
    a.N(0).mHeader.inSegEndTime = 4.25;
    a.N(0).mvTransMask[7] = 1;
    a.sync();
    EXPECT_EQ(a.N(0).mAttack, 1);
    // The new attack starts at the segment end of the next frame, has an open end and takes its
    // bins from mvTransMask; the time up to which it is kept stays 5.0.
    EXPECT_EQ(a.N(0).mTransStart, 4.25);
    EXPECT_EQ(a.N(0).mTransKeepUntil, 5.0);
    EXPECT_EQ(a.N(0).mTransEnd, kOpen);
    EXPECT_EQ(a.N(0).mvIsTransC[7], 1);
    EXPECT_EQ(a.N(1).mRestartPending, 1);  // released
    EXPECT_EQ(a.N(1).mTransStart, -kOpen);
    EXPECT_EQ(a.F(0).mRestart, 1);
    EXPECT_EQ(a.F(1).mRestart, 1);
}

TEST(ChannelTransientMarks, CaseBForcesTheRestartOfAttackingChannels) {
    Marks m(3);
    // Channel 0 restarts inside its attack while channel 1 attacks without a restart of its own
    // and channel 2 is waiting. The restart must then reach all three, each in its own way.
    m.F(0).mRestart = 1;
    m.F(0).mAttack = 1;
    m.F(1).mAttack = 1;
    m.F(2).mRestartPending = 1;
    m.N(0).mRestartPending = 1;
    m.sync();
    EXPECT_EQ(m.N(0).mRestartPending, 0);
    // An attacking channel is only marked as forced and mRestart stays 0, which keeps an imposed
    // restart apart from one of its own.
    EXPECT_EQ(m.F(1).mRestartForced, 1);
    EXPECT_EQ(m.F(1).mRestart, 0);
    EXPECT_EQ(m.F(2).mRestartPending, 0);
    // The waiting channel restarts now and is set to wait again in the next frame.
    EXPECT_EQ(m.F(2).mRestart, 1);
    EXPECT_EQ(m.N(2).mRestartPending, 1);

    // Every other channel must be attacking, waiting or restarting when one restarts in its
    // attack; a channel in none of these states is an internal error.
    Marks bad(2);
    bad.F(0).mRestart = 1;
    bad.F(0).mAttack = 1;  // channel 1 is in no transient state at all
    EXPECT_THROW(bad.sync(), krv::InternalError);
}

TEST(ChannelTransientMarks, CaseCHoldsRestartsWhileAnotherChannelAttacks) {
    Marks m(3);
    // Channel 0 attacks without restarting, so no other channel may restart yet.
    m.F(0).mAttack = 1;
    m.F(1).mRestart = 1;
    m.F(1).mRestartForced = 1;
    m.F(2).mTransStart = 0.5;
    m.N(2).mvIsTransC[3] = 1;
    m.sync();
    EXPECT_EQ(m.F(0).mAttack, 1);
    // The restart of channel 1 is not lost: it turns into a waiting one, in this frame and the
    // next, and the forced mark goes with it.
    EXPECT_EQ(m.F(1).mRestart, 0);
    EXPECT_EQ(m.F(1).mRestartForced, 0);
    EXPECT_EQ(m.F(1).mRestartPending, 1);
    EXPECT_EQ(m.N(1).mRestartPending, 1);  // carried on
    // Channel 2 had only a transient start. It is made to wait as well, its start is reset to the
    // unset value and its bins in the next frame are cleared.
    EXPECT_EQ(m.F(2).mRestartPending, 1);
    EXPECT_EQ(m.F(2).mTransStart, -kOpen);
    EXPECT_EQ(m.N(2).mRestartPending, 1);
    EXPECT_EQ(m.N(2).mvIsTransC[3], 0);

}

}  // namespace
