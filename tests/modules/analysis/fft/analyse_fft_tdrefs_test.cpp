// Reference spectra and strength of the transient decision: the copy of the frame's own
// spectrum, the propagation from the previous frame (after a reset, from live values, rotated
// by one hop), and the strength rules.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "transient_queue.h"

namespace {

using namespace transient_queue;

// Checks which reference spectra a transient frame is compared with and how strong the transient
// is then rated. The fixture holds two frames one hop apart: copyTransientReferences fills the
// later one's references from its own spectrum, then propagateTransientReferences replaces those
// of the marked bins 40 to 44 with values from the earlier frame. mForceRandom, set before the
// copy stage, decides whether complex and phase references are made too. The strength test builds
// its own frames and takes the carried value from the earlier one.
struct References : ::testing::Test {
    void SetUp() override {
        fft = q.fft;
        for (int k = 0; k < kBins; ++k) {
            previous->mRealView[k] = 0.25f;
            // Neighbouring bins get different phases, so a value taken from the wrong bin shows.
            previous->mImagView[k] = 0.1f * float(k % 7);
        }
        previous->mvIsSin.resize_fill(kBins, 1);
        previous->mvTransSnapCplx.resize_fill(kBins, {0.0f, 0.0f});
        // A value of length 1 with two unequal parts, so a wrong angle and a wrong scale both show
        // after the rotation.
        for (int k = 0; k < kBins; ++k) previous->mvTransSnapCplx[k] = {0.6f, -0.8f};
        // Opposite to the previous frame's flags, so that a flag reveals where it came from.
        frame->mvIsSin.resize_fill(kBins, 0);
        frame->mvOriCplx.resize_fill(kBins, {1.0f, 0.0f});
        set_bins(frame->mvIsTransC, 40, 44);
    }
    void TearDown() override {
        // These frames are not put into the queue, so the fixture deletes them itself.
        delete previous;
        delete frame;
    }
    // Copy stage then propagation, peaks needed or not.
    void propagate(bool peaks) {
        fft->mForceRandom = peaks;
        // The copy stage has to come first: it fills whole arrays and would overwrite what the
        // propagation puts into the marked bins.
        fft->copyTransientReferences(*frame);
        fft->propagateTransientReferences(*frame, previous);
    }

    Queue q;
    Fft* fft = nullptr;
    AnaFrame* previous = frame_at(1.0, 0.25f);
    AnaFrame* frame = frame_at(1.0 + kHopTime, 1.0f);
};

TEST_F(References, CopyStageTakesTheFramesOwnSpectrum) {
    fft->mForceRandom = true;
    frame->mvIsSin[3] = 1;
    frame->mImagView[5] = 0.5f;
    fft->copyTransientReferences(*frame);
    EXPECT_EQ(frame->mvTransSnapFreq.size(), kBins);
    EXPECT_EQ(frame->mvTransSnapFreq[100], frame->mFreq[100]);
    EXPECT_EQ(frame->mvTransSnapIsSin[3], 1);
    EXPECT_EQ(frame->mvTransSnapCplx.size(), kBins);
    EXPECT_EQ(frame->mvTransSnapPha.size(), kBins);
    EXPECT_EQ(frame->mvTransSnapPha[5], 0.5f);

    AnaFrame* other = frame_at(2.0);
    fft->mForceRandom = false;
    fft->copyTransientReferences(*other);
    EXPECT_TRUE(other->mvTransSnapCplx.empty());
    EXPECT_TRUE(other->mvTransSnapPha.empty());
    delete other;
}

TEST_F(References, AfterAResetEveryReferenceIsZero) {
    // The placeholder a reset queues: time -2^62, no reference frequencies.
    previous->mHeader.mTime = -kOpen;
    previous->mvTransSnapFreq.clear();
    for (const AnaFrame* p : {previous, static_cast<AnaFrame*>(nullptr)}) {
        fft->mForceRandom = true;
        // Copying again refills the references with the frame's own values, so the zeros of the
        // second round cannot be left over from the first.
        fft->copyTransientReferences(*frame);
        fft->propagateTransientReferences(*frame, p);
        // The whole spectrum is zeroed, not just the marked bins 40 to 44.
        for (float v : frame->mvTransSnapAmp) ASSERT_EQ(v, 0.0f);
        for (float v : frame->mvTransSnapFreq) ASSERT_EQ(v, 0.0f);
        for (uint8_t v : frame->mvTransSnapIsSin) ASSERT_EQ(v, 0);
        for (float v : frame->mvTransSnapPha) ASSERT_EQ(v, 0.0f);
        for (std::complex<float> v : frame->mvTransSnapCplx) ASSERT_EQ(v, std::complex<float>(0.0f, 0.0f));
        EXPECT_EQ(frame->mvTransSnapAmp.size(), kBins);
    }
}

TEST_F(References, MaskedBinsTakeThePreviousLiveSpectrumAdvancedByOneHop) {
    propagate(true);
    // Two unmarked bins on either side catch a range that is off by one.
    for (int k = 38; k <= 46; ++k) {
        const bool masked = k >= 40 && k <= 44;
        SCOPED_TRACE(k);
        EXPECT_EQ(frame->mvTransSnapAmp[k], masked ? 0.25f : 1.0f);
        EXPECT_EQ(frame->mvTransSnapFreq[k], frame->mFreq[k]);  // both frames share their bin frequencies
        // The live flags change, not the reference flags.
        EXPECT_EQ(frame->mvIsSin[k], masked ? 1 : 0);
        EXPECT_EQ(frame->mvTransSnapIsSin[k], 0);
        const double advance = 2.0 * std::numbers::pi * 256.0 * previous->mFreq[k] / fft_test::kRate;
        if (masked) {
            const std::complex<double> expected = std::complex<double>(0.6, -0.8) * std::polar(1.0, advance);
            EXPECT_NEAR(frame->mvTransSnapCplx[k].real(), expected.real(), 1e-6);
            EXPECT_NEAR(frame->mvTransSnapCplx[k].imag(), expected.imag(), 1e-6);
            EXPECT_NEAR(frame->mvTransSnapPha[k], previous->mImagView[k] + advance, 1e-4);
        } else {
            EXPECT_EQ(frame->mvTransSnapCplx[k], std::complex<float>(1.0f, 0.0f));
            EXPECT_EQ(frame->mvTransSnapPha[k], 0.0f);
        }
    }
}

TEST_F(References, PreviousReferencesComeFirstAndPeaksDecideTheComplexPart) {
    // With its references filled, the previous frame hands on those (amplitude 0.75) and not its
    // live values (0.25).
    previous->mvTransSnapFreq.resize(kBins);
    previous->mvTransSnapFreq = 500.0f;
    previous->mvTransSnapAmp.resize(kBins);
    previous->mvTransSnapAmp = 0.75f;
    previous->mvTransSnapIsSin.resize(kBins);
    previous->mvTransSnapIsSin = uint8_t(1);
    previous->mvTransSnapPha.resize(kBins);
    previous->mvTransSnapPha = 0.2f;
    propagate(true);
    EXPECT_EQ(frame->mvTransSnapAmp[42], 0.75f);
    EXPECT_EQ(frame->mvTransSnapFreq[42], 500.0f);
    // At 500 Hz one hop is 256 * 500 / 44 100 = 2.9025 turns or 18.237 rad, so the phase becomes
    // 18.437; it is not wrapped to one turn.
    EXPECT_NEAR(frame->mvTransSnapPha[42], 0.2 + 2.0 * std::numbers::pi * 256.0 * 500.0 / fft_test::kRate, 1e-4);

    // Without peaks the complex and phase references are left alone.
    AnaFrame* other = frame_at(2.0);
    set_bins(other->mvIsTransC, 40, 44);
    other->mvTransSnapPha.resize(kBins);
    // A marker value: finding 9 again below shows that neither stage wrote the phase.
    other->mvTransSnapPha = 9.0f;
    fft->mForceRandom = false;
    fft->copyTransientReferences(*other);
    fft->propagateTransientReferences(*other, previous);
    EXPECT_EQ(other->mvTransSnapAmp[42], 0.75f);
    EXPECT_TRUE(other->mvTransSnapCplx.empty());
    EXPECT_EQ(other->mvTransSnapPha[42], 9.0f);
    delete other;
}

TEST_F(References, Strength) {
    struct Case {
        const char* name;
        // decay is written to mRestartPending and restart to mRestart.
        uint8_t attack, decay, restart;
        float previousStrength;
        uint8_t previousDecay;
        // Both ends are included, so 10 .. 20 marks 11 bins and 1 .. 0 marks none.
        int maskFirst, maskLast;
        float amplitude;
        int mode;
        float expected;  // < 0: positive, not checked exactly
    };
    // The strength is the root of marked energy over total energy, here sqrt(11 / 513) = 0.1464.
    const float share = std::sqrt(11.0f / kBins);  // 11 of 513 equal bins, reference 0
    const std::vector<Case> cases = {
        {"attack alone", 1, 0, 0, 0.0f, 0, 10, 20, 1.0f, 1, 0.0f},
        {"no flag", 0, 0, 0, 0.9f, 1, 10, 20, 1.0f, 1, 0.0f},
        {"all-zero mask", 0, 1, 0, 0.0f, 0, 1, 0, 1.0f, 1, 0.0f},
        {"all-zero mask, carried from a decaying frame", 0, 1, 0, 0.3f, 1, 1, 0, 1.0f, 1, 0.3f},
        {"carried value only from a decaying frame", 0, 1, 0, 0.3f, 0, 1, 0, 1.0f, 1, 0.0f},
        {"zero amplitudes", 0, 0, 1, 0.0f, 0, 10, 20, 0.0f, 1, 0.0f},
        {"restart against a zero reference", 0, 0, 1, 0.0f, 0, 10, 20, 1.0f, 1, share},
        {"form without reference", 0, 0, 1, 0.0f, 0, 10, 20, 1.0f, 5, share},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnaFrame* f = frame_at(2.0, c.amplitude);
        f->mAttack = c.attack;
        f->mRestartPending = c.decay;
        f->mRestart = c.restart;
        set_bins(f->mvIsTransC, c.maskFirst, c.maskLast);
        f->mvTransSnapAmp = 0.0f;
        // The cases share previous, so both carried fields are set each time. The 0.3 is carried
        // when this frame has the decay flag and an empty mask and the previous frame was decaying
        // as well.
        previous->mTransRelLevel = c.previousStrength;
        previous->mRestartPending = c.previousDecay;
        fft->mStrengthEval = c.mode;
        // One band over all 513 bins makes the total the whole spectrum, as share assumes.
        fft->mvTDEvalBands = {norvix::Range<int>(0, kBins - 1)};
        fft->evaluateFrameStrength(*f, previous);
        EXPECT_NEAR(f->mTransRelLevel, c.expected, 1e-6);
        delete f;
    }
    // The form without reference ignores it; with it, a reference at the level leaves nothing.
    AnaFrame* f = frame_at(2.0, 1.0f);
    f->mRestart = 1;
    set_bins(f->mvIsTransC, 10, 20);
    fft->mStrengthEval = 1;
    fft->evaluateFrameStrength(*f, previous);
    // The reference is left as frame_at made it, level with the amplitude, so 1 - 1 leaves nothing
    // in the 11 bins, while mode 5 below still finds the full share.
    EXPECT_EQ(f->mTransRelLevel, 0.0f);
    fft->mStrengthEval = 5;
    fft->evaluateFrameStrength(*f, previous);
    EXPECT_NEAR(f->mTransRelLevel, share, 1e-6);
    delete f;
}

}  // namespace
