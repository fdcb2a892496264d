#include "dsp/true_envelope.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(TrueEnvelope, Defaults) {
    TrueEnvelope te;
    EXPECT_EQ(te.mLifterType, 0);
    EXPECT_EQ(te.mOrderFactor, 1.0);
    EXPECT_EQ(te.mFlags, 0);
    EXPECT_EQ(te.mFlagsUsed, -1);
    EXPECT_EQ(te.mPresmoothFactor, 2);
    EXPECT_EQ(te.mMaxIter, 200);
    EXPECT_DOUBLE_EQ(te.mMsPerSample, 1000.0 / 44100.0);
    EXPECT_DOUBLE_EQ(te.mMsPerSampleRef, 1000.0 / 44100.0);
    EXPECT_TRUE(te.mvRotation.empty());
}

TEST(TrueEnvelope, CepstralWindowChoice) {
    const struct {
        int bits, type;
        double factor;
        int stored;
    } cases[] = {
        {0x1 | 0x4, 3, 1.2, 0x1},  // hamming wins
        {0x4, 16, 1.8, 0x4},
        {0x1, 3, 1.2, 0x1},
        {0x0, 0, 1.0, 0x0},
        {0x201, 3, 1.2, 0x201},
        {0x20A, 0, 1.0, 0x20A},
        {0xA05, 3, 1.2, 0xA01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        TrueEnvelope te;
        EXPECT_EQ(te.setCepWindow(c.bits), c.stored);
        EXPECT_EQ(te.mFlags, c.stored);
        EXPECT_EQ(te.mLifterType, c.type);
        EXPECT_EQ(te.mOrderFactor, c.factor);
    }
}

TEST(TrueEnvelope, SizesWithoutLifterOrOptions) {
    TrueEnvelope te;
    te.mMaxSize = 2048;
    EXPECT_EQ(te.setSize(30, 2048), 0);
    EXPECT_EQ(te.mCepFftSize, 1024);
    EXPECT_EQ(te.mOrder, 30);
    EXPECT_EQ(te.mInputSize, 2048);
    EXPECT_EQ(te.mWorkFftSize, 256);
    EXPECT_EQ(te.mvExpTable.size(), 129);
    EXPECT_EQ(te.mvCepWork.size(), 1024);
    EXPECT_TRUE(te.mvLifter.empty());
    ASSERT_EQ(te.mvBinMap.size(), 513);
    EXPECT_EQ(te.mvBinMap[1], 2.0f);
    EXPECT_EQ(te.mvBinMap[512], 1024.0f);
    ASSERT_EQ(te.mvHalfIndex.size(), 1025);
    EXPECT_EQ(te.mvHalfIndex[1024], 1024.0f);
    EXPECT_EQ(te.mFlagsUsed, 0);
    for (int k = 0; k <= 128; ++k) {
        const double a = 2 * M_PI * k / 1024;
        EXPECT_NEAR(te.mvExpTable[k].real(), std::cos(a), 1e-6);
        EXPECT_NEAR(te.mvExpTable[k].imag(), std::sin(a), 1e-6);
    }
}

TEST(TrueEnvelope, RepeatedSetSizeTouchesNothing) {
    TrueEnvelope te;
    te.setCepWindow(0x201);
    te.mMaxSize = 2048;
    te.setSize(30, 2048);
    ASSERT_EQ(te.mvLifter.size(), te.mOrder + 1);
    const float* lifter = te.mvLifter.data();
    te.mvLifter[1] = 42.0f;  // a rebuild would overwrite it
    te.mvExpTable.clear();   // and refill this
    EXPECT_EQ(te.setSize(30, 2048), 0x201);
    EXPECT_EQ(te.mvLifter.data(), lifter);
    EXPECT_EQ(te.mvLifter[1], 42.0f);
    EXPECT_TRUE(te.mvExpTable.empty());
    // Another order does rebuild.
    te.setSize(20, 2048);
    EXPECT_NE(te.mvLifter[1], 42.0f);
    EXPECT_FALSE(te.mvExpTable.empty());
}

TEST(TrueEnvelope, HammingLifterScalesTheOrder) {
    TrueEnvelope te;
    te.setCepWindow(0x1);
    te.mMaxSize = 2048;
    te.setSize(30, 2048);
    // round((30 - 1) x 1.2 + 1) = 36
    EXPECT_EQ(te.mOrder, 36);
    ASSERT_EQ(te.mvLifter.size(), 37);
    EXPECT_EQ(te.mvLifter[0], 1.0f);
    EXPECT_EQ(te.mLifterTypeUsed, 3);
    for (int j = 0; j <= 36; ++j) {
        const double x = 2 * M_PI * (36 + j) / 72.0;
        EXPECT_NEAR(te.mvLifter[j], (0.54 - 0.46 * std::cos(x)) / 1.0, 1e-6) << j;
    }
    EXPECT_NEAR(te.mvLifter[36], 0.08, 1e-6);
}

TEST(TrueEnvelope, OrderBelowOnePreparesSizesOnly) {
    TrueEnvelope te;
    te.setCepWindow(0x1);
    te.mMaxSize = 2048;
    te.setSize(0, 2048);
    EXPECT_EQ(te.mCepFftSize, 1024);
    EXPECT_EQ(te.mInputSize, 2048);
    EXPECT_TRUE(te.mvLifter.empty());
    EXPECT_TRUE(te.mvRotation.empty());
    EXPECT_TRUE(te.mvExpTable.empty());
    EXPECT_EQ(te.mFlagsUsed, -1);
}

TEST(TrueEnvelope, OrderCorrectionAndTimeStep) {
    TrueEnvelope te;
    EXPECT_NEAR(te.orderCorrection(2048), 0.185638, 1e-6);
    te.mvWarpAxis.resize(5);
    te.mvUnwarpAxis.resize(5);
    te.setMsPerSample(1000.0 / 44100.0);
    EXPECT_EQ(te.mvWarpAxis.size(), 5);
    EXPECT_EQ(te.mvUnwarpAxis.size(), 5);
    te.setMsPerSample(1000.0 / 48000.0);
    EXPECT_TRUE(te.mvWarpAxis.empty());
    EXPECT_TRUE(te.mvUnwarpAxis.empty());
    EXPECT_DOUBLE_EQ(te.mMsPerSampleRef, 1000.0 / 44100.0);
    // The order correction takes part in the sizes with option 0x2.
    TrueEnvelope mel;
    mel.setCepWindow(0x2);
    mel.mMaxSize = 2048;
    mel.setSize(30, 2048);
    EXPECT_EQ(mel.mOrder, int(std::round(29 * mel.orderCorrection(2048) + 1)));
}

TEST(TrueEnvelope, RotationTableIsCosineAndSineAndNeverShrinks) {
    TrueEnvelope te;
    te.mMaxSize = 2048;
    te.setSize(30, 2048);
    ASSERT_EQ(te.mvRotation.size(), 1025);
    const double theta = double(3.1415927f) / 1024;
    EXPECT_NEAR(te.mvRotation[0].real(), -2 * std::pow(std::sin(theta / 2), 2), 1e-9);
    EXPECT_NEAR(te.mvRotation[0].imag(), std::sin(theta), 1e-9);
    for (int k = 1; k <= 1024; ++k) {
        EXPECT_NEAR(te.mvRotation[k].real(), std::cos(k * theta), 1e-6) << k;
        EXPECT_NEAR(te.mvRotation[k].imag(), std::sin(k * theta), 1e-6) << k;
    }
    te.setSize(30, 512);
    EXPECT_EQ(te.mvRotation.size(), 1025);
}

}  // namespace
