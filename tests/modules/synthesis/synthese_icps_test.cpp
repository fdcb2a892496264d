// Inter-channel phase decoding on synthesis frames written by hand: two synthesis modules
// (channels 0 and 1), N = 1024.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/krverror.h"
#include "synth_fixture.h"

namespace {

using namespace synth_test;

// Puts hand-written amplitude/phase frames into the queues of two modules and lets
// syncMCPhaseDecode settle the phases between the channels. The modules share one Globals object,
// and the call starts from channel 1, whose mvICPSChans lists the channels taking part. Results
// are read from each module's mvSynPhase and from the frame code, which turns to kReprSignal once
// a frame is completed. Frames and phases must be in place before decode() is called.
constexpr int kBins = 513;

struct TwoModules : ::testing::Test {
    TwoModules() {
        s.g.mNumChannels = 2;
        m0 = &s.make();
        m1.reset(new_synthetiseur(&s.g, 1));
        m1->connect(&s.input);
        for (Module_Synthese* m : {m0, m1.get()}) {
            // No frame has been decoded here to size the phase memory, so it is given one zero per
            // bin by hand.
            m->mvSynPhase.resize_fill(kBins, 0.0f);
            m->mFirstBlock = false;
        }
        m1->mvICPSChans = {0, 1};
    }
    // The newest frame of a module, left at amplitude and phase by the phase-only decoding.
    SynthFrame& waiting(Module_Synthese& m) {
        // The frame is handed to the module's queue as a raw pointer, and the tests keep just a
        // reference to fill in the sync vectors.
        auto* f = new SynthFrame(&m, 1024, 1024, 1024, kRate);
        f->mData.resize(1026);
        f->setComplexViews();
        for (int k = 0; k < kBins; ++k) f->mData[2 * k] = 0.1f;
        f->mCode = kReprAmpPhase;
        f->mSynthesize = true;
        f->mWinIndex = 0;
        m.mFrameQueue.push_back(f);
        return *f;
    }
    void decode() { syncMCPhaseDecode(s.g, *m1); }

    // Declared before m1 so that it is destroyed after it: m1 was built on the Globals and
    // connected to the input held in here.
    Synth s;
    Module_Synthese* m0;
    std::unique_ptr<Module_Synthese> m1;
};

TEST_F(TwoModules, ChannelOffsetsSelectTheOtherChannel) {
    SynthFrame& a = waiting(*m0);
    SynthFrame& b = waiting(*m1);
    a.mvPhSyncChanOffset = norvix::Vector<int8_t>(6, int8_t(0));
    a.mvPhSyncChanOffset[5] = 1;  // bin 5 of channel 0 follows channel 1
    b.mvPhSyncChanOffset = norvix::Vector<int8_t>(6, int8_t(0));
    b.mvPhSyncChanOffset[2] = -1;  // bin 2 of channel 1 follows channel 0
    a.mvPhSyncOffset = norvix::Vector<int8_t>(8, int8_t(0));
    a.mvPhSyncOffset[6] = -1;  // attached to bin 5
    a.mvPhSyncOffset[7] = 0;
    b.mvPhSyncOffset = norvix::Vector<int8_t>(6, int8_t(0));
    a.mvSyncPhaseDiff = norvix::Vector<float>(7, 0.0f);
    a.mvSyncPhaseDiff[5] = 0.3f;
    a.mvSyncPhaseDiff[6] = 0.05f;
    a.mvSyncPhaseDiff[2] = -0.2f;
    b.mvSyncPhaseDiff = norvix::Vector<float>(6, 0.0f);
    b.mvSyncPhaseDiff[5] = 0.1f;
    b.mvSyncPhaseDiff[2] = 0.4f;
    m1->mvSynPhase[5] = 1.0f;
    m0->mvSynPhase[2] = 0.5f;
    m0->mvSynPhase[7] = 2.0f;
    decode();
    // The partner's phase plus this channel's difference minus the partner's: 1.0 + 0.3 - 0.1 =
    // 1.2.
    EXPECT_FLOAT_EQ(m0->mvSynPhase[5], 1.2f);
    // Bin 6 adds its own difference to the new phase of bin 5, 1.2 + 0.05 = 1.25, so bin 5 has to
    // be settled first.
    EXPECT_FLOAT_EQ(m0->mvSynPhase[6], 1.25f);  // re-locked to its controlling bin
    // An offset of 0 attaches bin 7 to nothing, so its preset phase stays.
    EXPECT_FLOAT_EQ(m0->mvSynPhase[7], 2.0f);
    // The same rule in the other direction: 0.5 + 0.4 - (-0.2) = 1.1.
    EXPECT_FLOAT_EQ(m1->mvSynPhase[2], 1.1f);
    EXPECT_EQ(a.mCode, kReprSignal);
    EXPECT_EQ(b.mCode, kReprSignal);
}

TEST_F(TwoModules, FrameWithoutChannelOffsetsIsStillCompleted) {
    SynthFrame& a = waiting(*m0);
    SynthFrame& b = waiting(*m1);
    a.mvPhSyncChanOffset = norvix::Vector<int8_t>(6, int8_t(1));
    a.mvPhSyncOffset = norvix::Vector<int8_t>(6, int8_t(0));
    a.mvSyncPhaseDiff = norvix::Vector<float>(6, 0.7f);
    // Had the offsets of channel 0 been applied, its bins 0 to 5 would have moved to about 0.3 +
    // 0.7 = 1.0. The zeros expected below show that they are ignored when the partner frame has
    // none.
    m1->mvSynPhase = 0.3f;
    decode();
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(m0->mvSynPhase[k], 0.0f) << k;
    EXPECT_EQ(a.mCode, kReprSignal);
    EXPECT_EQ(b.mCode, kReprSignal);
}

TEST_F(TwoModules, FrameAtTheEndGetsItsPhasesButNoTransform) {
    SynthFrame& a = waiting(*m0);
    SynthFrame& b = waiting(*m1);
    // Only channel 0 is at its end. Its bin 3 still takes 0.75 from channel 1, as both differences
    // are zero.
    a.mHeader.mEndOfData = 1;
    a.mvPhSyncChanOffset = norvix::Vector<int8_t>(4, int8_t(0));
    a.mvPhSyncChanOffset[3] = 1;
    a.mvPhSyncOffset = norvix::Vector<int8_t>(4, int8_t(0));
    a.mvSyncPhaseDiff = norvix::Vector<float>(4, 0.0f);
    b.mvPhSyncChanOffset = norvix::Vector<int8_t>(4, int8_t(0));
    b.mvPhSyncOffset = norvix::Vector<int8_t>(4, int8_t(0));
    b.mvSyncPhaseDiff = norvix::Vector<float>(4, 0.0f);
    m1->mvSynPhase[3] = 0.75f;
    decode();
    EXPECT_FLOAT_EQ(m0->mvSynPhase[3], 0.75f);
    EXPECT_EQ(a.mCode, kReprSignal);
    // Still the packed spectrum of 0.1 amplitudes: the DC value, not samples of the window.
    EXPECT_NEAR(a.mData[0], 0.1f, 1e-6);
}

TEST_F(TwoModules, OneListedChannelIsCompletedAlone) {
    m1->mvICPSChans = {1};
    SynthFrame& b = waiting(*m1);
    // Every offset points to channel 0, which is not listed and has no frame queued, so the frame
    // must be completed without a partner.
    b.mvPhSyncChanOffset = norvix::Vector<int8_t>(4, int8_t(-1));
    decode();
    EXPECT_EQ(b.mCode, kReprSignal);
}

TEST_F(TwoModules, FramesNotAtAmplitudeAndPhaseAreFatal) {
    // One frame with the wrong code is enough; the frame of channel 1 is left valid.
    waiting(*m0).mCode = kReprSignal;
    waiting(*m1);
    try {
        decode();
        FAIL() << "no error";
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        EXPECT_NE(std::string(e.what()).find(
                      "syncMCPhaseDecode:: this is a bug, wrong coding for inter channel phase syncing\n"),
                  std::string::npos);
    }
}

TEST_F(TwoModules, InstructionsThatDoNotFitAreSkipped) {
    SynthFrame& a = waiting(*m0);
    SynthFrame& b = waiting(*m1);
    a.mvPhSyncChanOffset = norvix::Vector<int8_t>(10, int8_t(0));
    // The partner has 6 channel offsets, so bin 8 has no counterpart there. Bin 4 does, but this
    // frame holds differences for bins 0 to 2 only.
    a.mvPhSyncChanOffset[8] = 1;  // beyond the partner's offsets
    a.mvPhSyncChanOffset[4] = 1;  // beyond this frame's phase differences
    a.mvPhSyncOffset = norvix::Vector<int8_t>(12, int8_t(0));
    // 2 + 100 = 102, while the channel offsets end at bin 9.
    a.mvPhSyncOffset[2] = 100;   // controlling bin outside the channel offsets
    a.mvPhSyncOffset[11] = -5;   // not reached: bin 10 stops the walk
    a.mvSyncPhaseDiff = norvix::Vector<float>(3, 0.0f);
    b.mvPhSyncChanOffset = norvix::Vector<int8_t>(6, int8_t(0));
    b.mvPhSyncOffset = norvix::Vector<int8_t>(6, int8_t(0));
    b.mvSyncPhaseDiff = norvix::Vector<float>(6, 0.0f);
    // A nonzero partner phase makes a wrongly applied instruction visible, since the phases of
    // channel 0 start at zero.
    m1->mvSynPhase = 0.9f;
    decode();
    for (int k = 0; k < 12; ++k) EXPECT_EQ(m0->mvSynPhase[k], 0.0f) << k;

    // Relocking with offsets that lead outside the phases.
    SynthFrame& c = waiting(*m0);
    c.mvPhSyncChanOffset = norvix::Vector<int8_t>(2, int8_t(1));
    // Bins 0 to 3 would be controlled by bins -120 to -117. The method is called directly here,
    // without the pass over both channels.
    c.mvPhSyncOffset = norvix::Vector<int8_t>(4, int8_t(-120));
    c.mvSyncPhaseDiff = norvix::Vector<float>(1, 0.0f);
    m0->relockSyncedBins(c);
}

}  // namespace
