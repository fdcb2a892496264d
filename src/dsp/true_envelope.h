// The state of the true-envelope estimator (iterative cepstral smoothing of an amplitude
// spectrum): its options, the cepstral lifter, and the tables that depend on the cepstral order
// and the input size. The estimation itself works on these members.
#pragma once

#include <complex>

#include "norvix/norvix_dense_vector.h"

class TrueEnvelope {
public:
    // Option bits of mFlags.
    enum Option : int {
        kHamming = 0x1,        // hamming lifter (through setCepWindow)
        kMelLog = 0x2,         // order corrected by the input size
        kNuttall = 0x4,        // nuttall4_30 lifter (through setCepWindow)
        kNoControl = 0x8,
        kNoFast = 0x10,
        kFixedFast = 0x20,     // full-size working cepstrum
        kControlSqrt = 0x40,
        kPeakInterp = 0x80,
        kMeanAmpUnvoiced = 0x100,
        kPresmooth = 0x200,
        kKeepPhase = 0x400,
        kLogInput = 0x800,
        kWarpedOut = 0x1000,
    };
    // Lifter window types.
    static constexpr int kLifterNone = 0;
    static constexpr int kLifterHamming = 3;
    static constexpr int kLifterNuttall = 16;

    TrueEnvelope();
    // The vectors are owned; a copy would share them.
    TrueEnvelope(const TrueEnvelope&) = delete;
    TrueEnvelope& operator=(const TrueEnvelope&) = delete;
    ~TrueEnvelope();

    // Selects the lifter from bits 0x1 (hamming, order factor 1.2; wins over 0x4) and 0x4
    // (nuttall4_30, 1.8) and keeps the other bits; returns the stored bits.
    int setCepWindow(int flags);
    // (ln(b / c) + 1) c / b with b = n / 2 and c = min(b, n x ms per sample).
    double orderCorrection(int inputSize) const;
    // A new time step empties the two estimator vectors that depend on it.
    void setMsPerSample(double msPerSample);
    // Sizes the tables for a cepstral order and an input size; rebuilds nothing when neither they
    // nor the lifter and options changed. An order below 1 prepares the sizes only.
    int setSize(int order, int inputSize);
    // The working size, the lifter, the rotation and exponential tables for an order.
    int prepareCepstrum(int order);

    norvix::Vector<std::complex<float>> mvRotation;  // d + 1 values for d = mInputSize / 2
    norvix::Vector<std::complex<float>> mvExpTable;  // exp(j 2 pi k / C), k = 0 .. mWorkFftSize / 2
    norvix::Vector<float> mvBinMap;                  // 0, s, 2s, ..., s C/2 with s = n / C
    norvix::Vector<float> mvHalfIndex;               // 0 .. n / 2
    norvix::Vector<float> mvCepWork;                 // C values
    norvix::Vector<float> mvLifter;                  // mOrder + 1 values, first 1
    // Estimator work vectors and results.
    norvix::Vector<float> mvCepstrum;
    norvix::Vector<float> mvPhase;
    norvix::Vector<float> mvWork;
    norvix::Vector<float> mvTmp;
    norvix::Vector<float> mvEnvAcc;
    norvix::Vector<float> mvSaved;
    norvix::Vector<float> mvWarpedSpec;
    norvix::Vector<float> mvWarpAxis;    // depends on the time step
    norvix::Vector<float> mvUnwarpAxis;  // depends on the time step

    int mLifterType = kLifterNone;
    int mLifterTypeUsed = kLifterNone;
    double mOrderFactor = 1.0;
    int mFlags = 0;
    int mFlagsUsed = -1;  // -1: the tables were never prepared
    int mPresmoothFactor = 2;
    int mOrder = 0;
    int mCepFftSize = 0;
    int mWorkFftSize = 0;
    int mInputSize = 0;
    int mMaxSize = 0;  // the analysis window length, set by the owner before setSize
    int mMaxIter = 200;
    double mMsPerSampleRef;
    double mMsPerSample;
    // Estimator state.
    double mLastOrderCorrection = 1.0;
    double mVoicedFraction = 1.0;
    float mMaxDiff = 0.0f;
    int mIterations = 0;
    int mWinLength = 0;
};
