// The spectral multiplication: amplitudes and phases by mode and by the kind of input 2.
#include <gtest/gtest.h>

#include <vector>

#include "modules/mixers/mixer_frames.h"
#include "modules/mixers/spmul.h"
#include "paramfile_fixture.h"
#include "test_support.h"

using namespace krvtest::mixers;

TEST(SpectralMultiplication, AmplitudesAndPhasesByMode) {
    krvtest::load_built_catalogue();
    struct Case {
        int type;
        uint32_t rightKind;
        bool multiplied;
        float phaseFactor;  // of p1 + p2; 0: input 1's phases
    };
    // The kind of input 2 decides between the mean and the sum of the phases: 256, 262 and 264
    // halve p1 + p2, while 260 and 257 keep it whole. Type 802 changes phases alone and 786
    // amplitudes alone, whatever the kind.
    const Case cases[] = {
        {770, 256, true, 0.5f},  {770, 262, true, 0.5f},  {770, 264, true, 0.5f}, {770, 260, true, 1.0f},
        {770, 257, true, 1.0f},  {802, 256, false, 0.5f}, {802, 260, false, 1.0f}, {786, 256, true, 0.0f},
        {786, 260, true, 0.0f},
    };
    Globals g;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << c.rightKind);
        MixerRig rig(new_spmul_mixer(&g, nullptr, params_for(c.type), 0), kReprAmpPhase, kReprAmpPhase, c.rightKind);
        for (int k = 0; k < kBins; ++k) {
            rig.right->mRealView[k] = 0.5f * k;
            rig.right->mImagView[k] = 3.0f + k;  // sums beyond pi stay unwrapped
        }
        ASSERT_EQ(rig.step(0.0), kRunFrame);
        // In bin 2, a1 = 1.2 and a2 = 1.0 give 1.2, and the phases 0.02 and 5.0 give 2.51 halved
        // or 5.02 whole. Bin 0 of input 2 has amplitude 0, so a product there must be 0.
        for (int k = 0; k < kBins; ++k) {
            const float a1 = rig.left->mRealView[k], p1 = rig.left->mImagView[k];
            const float a2 = rig.right->mRealView[k], p2 = rig.right->mImagView[k];
            EXPECT_EQ(rig.out().mRealView[k], c.multiplied ? a1 * a2 : a1) << k;
            EXPECT_EQ(rig.out().mImagView[k], c.phaseFactor == 0.0f ? p1 : c.phaseFactor * (p1 + p2)) << k;
        }
    }
}

TEST(SpectralMultiplication, AmplitudeProductKeepsTheFrequenciesOfInput1) {
    krvtest::load_built_catalogue();
    Globals g;
    MixerRig rig(new_spmul_mixer(&g, nullptr, params_for(786), 0), kReprAmpFreq, kReprAmpFreq);
    // A constant that no bin of input 1 holds, so any share of input 2 in the output frequencies
    // would show up below.
    for (int k = 0; k < kBins; ++k) rig.right->mFreq[k] = 7.0f;
    ASSERT_EQ(rig.step(0.0), kRunFrame);
    ASSERT_EQ(rig.out().mFreqReady, 1);
    ASSERT_EQ(rig.out().mFreq.size(), kBins);
    for (int k = 0; k < kBins; ++k) EXPECT_EQ(rig.out().mFreq[k], 1000.0f * k);
}
