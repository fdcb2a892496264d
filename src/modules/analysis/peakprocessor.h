// The state behind every peak-based spectral modification of one analysis or synthesis chain:
// the time-varying transient parameters, the partial-replacement settings, the per-bin state
// kept from frame to frame and the work vectors of the per-frame operations.
#pragma once

#include <complex>
#include <cstdint>

#include "driver/paramhandler.h"
#include "norvix/norvix_dense_vector.h"

class Globals;
struct AnalysisParams;

class PeakProcessor {
public:
    // Reads the transient parameters of the input's settings (channel: the column of
    // multi-column parameter files).
    PeakProcessor(Globals* globals, const AnalysisParams& settings, int channel, int input);
    PeakProcessor(const PeakProcessor&) = delete;
    PeakProcessor& operator=(const PeakProcessor&) = delete;
    ~PeakProcessor();

    // Sizes the processor for an FFT size and a sample rate.
    void connect(int fftSize, double sampleRate);
    // Clears the transient state between runs.
    void reset();

    Globals* mGlobals;
    int mInputIndex;
    int mFftSize = 0;
    double mSampleRate = 0.0;
    double mInvSampleRate = 0.0;
    float mBinWidth = 0.0f;
    bool mForceRelax = false;
    bool mPreserveTransients = false;
    ParameterHandler mTrAmpFac;  // "-td_ampfac", default 1.0
    float mTrAmpFacValue = 1.0f;
    ParameterHandler mTrRelax;  // "-td_relax", undefined unless given (and not negative)
    float mTrRelaxValue = -1.0f;
    ParameterHandler mTrRelaxTo;  // "-td_relaxto", read only with mTrRelax, default 1.0
    float mTrRelaxToValue = 1.0f;
    norvix::Vector<float> mRemixRefAmp;
    norvix::Vector<float> mRemixWeight;
    norvix::Vector<float> mRelaxWeight;
    double mPrevTranspFactor = 1.0;
    norvix::Vector<std::complex<float>> mRegionSpectrum;
    norvix::Vector<std::complex<float>> mShiftWork;
    norvix::Vector<std::complex<float>> mShiftWork2;
    norvix::Vector<float> mWorkPairs;
    norvix::Vector<float> mHarmWeights;
    norvix::Vector<float> mHarmFreqs;
    norvix::Vector<int> mPeakCandidates;
    norvix::Vector<std::complex<float>> mShiftedSpectrum;
    norvix::Vector<std::complex<float>> mSinSpectrum;
    bool mFirstFrame = true;
    norvix::Vector<float> mHarmMaxAmp;
    norvix::Vector<int> mHarmMaxBin;
    norvix::Vector<int> mHarmPeakBin;
    norvix::Vector<int> mHarmSource;
    norvix::Vector<float> mPrevPhase;
    norvix::Vector<float> mHarmPhase;
    norvix::Vector<uint8_t> mHarmState;
    norvix::Vector<float> mRepSet;
    float mRepLevel = 10.0f;  // replacement level of "-vu_rep" as a factor
    norvix::Vector<float> mRegionPhase;
    norvix::Vector<float> mRefPhase;
    norvix::Vector<float> mPulsCost;
};
