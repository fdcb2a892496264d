// Settings that belong to no single input: transformations and synthesis (ProcessingParams),
// the sound outputs (OutputParams) and the analysis-data output (DataOutputParams).
#pragma once

#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

// Texts marked "argv" point into the argument vector (or are literals); null means none.
struct ProcessingParams {
    float mX = 1.0f;
    float mX2 = 0.0f;
    float mY = 1.0f;
    float mY2 = 0.0f;
    float mQ = 0.0f;
    const char* mOutName = "stdout";      // argv
    const char* mMixFile = nullptr;       // argv
    const char* mMixerName = "cross";     // argv
    const char* mXFile = nullptr;         // argv
    const char* mX2File = nullptr;        // argv
    const char* mYFile = nullptr;         // argv
    const char* mY2File = nullptr;        // argv
    const char* mQFile = nullptr;         // argv
    const char* mAmpFile = nullptr;       // argv
    const char* mAmpName = "gainfollow";  // argv
    float mAmpGain = 1.0f;
    float mRndStval = 0.3f;
    float mRndFreq = 22000.0f;
    float mRndSin = 0.0f;
    float mRndVoi = 0.0f;
    bool mRndCalcPoly = false;
    int mTremoloShape = 0;
    float mTremoloFreq = 6.0f;
    float mTremoloDepth = 1.0f;
    bool mDilationGiven = false;
    double mH = 0.0;
    int mCentredIn1 = 1;
    int mShOvmod = 2;
    int mShape = 0;
    std::string mShRand;
    float mShIntth = 0.9f;
    float mShAmpsumth = 0.999f;
    bool mTransFlag = false;
    double mResS = 70.0;
    double mResM = 0.0;
    // Pitch modulation of a stored analysis that the resampler's range must cover; only a
    // stored analysis sets them.
    double mResMinPitchModFreq = 0.0;
    double mResMaxPitchModAmp = 0.0;
    int mThreads = 1;
    double mIcps = 0.0;
    std::vector<int> mIcpsChannels;
    bool mRndVufkeSet = true;
    bool mRndVufke = true;
    bool mRndForce = false;
    bool mForceOrigPhases = false;
    int mMixerType = 768;
    float mCrossPs = 0.3f;
    bool mRamp = false;
    std::string mCrossExp;
    int mSynSub = 0;
    std::vector<double> mDup[3];  // a, b and c of each "-dup" triple (offset in seconds, gain, c)
    double mTrMdlP[5] = {0.0, 0.0, 0.0, 0.0, 0.2};
    double mTrMdlE[5] = {0.0, 0.0, 0.0, 0.0, 0.2};
};

// The first record describes the sound output; the second records input 1's sound format.
struct OutputParams {
    bool mSoundOut = false;
    const char* mFileName = "stdout";  // argv, or a description text of the input side
    int mSoundFormat = 0;
    SNDFILE* mInPlaceHandle = nullptr;  // not owned: the input's open file under "-inplace"
    int mSampleBytes = 2;
    int mSampleIsInt = 1;
    int mChannelCode = 1;
    int mNormalize = 0;
    float mNormLevel = 0.0f;
    float mT = 0.0f;
    int mInPlace = 0;
    int mOutInt2 = -1;
    int mOutputChannel = -1;
    const char* mTirel = nullptr;  // argv
    bool mInfo = true;
    bool mMeta = false;
    bool mMetaPresent = false;
    bool mPeakChunk = false;
    std::vector<unsigned char> mBroadcastInfo;  // the input's broadcast block (864 bytes), empty when none
    std::vector<unsigned char> mInstrument;     // the input's instrument block (272 bytes), empty when none
    std::string mSoftware;
    std::string mOFilePat;
    std::vector<std::string> mOFilePatItems;
};

struct DataOutputParams {
    bool mDataOut = false;
    const char* mDataFile = nullptr;     // argv
    bool mAsciiOut = false;
    int mDataKind = 0;
    const char* mDataColumns = nullptr;  // argv
    int mNumPeaks = 0;
    std::string mAvSeg;
    bool mGabaritOut = false;
    int mDataFormat = 8;
    bool mSdifOut = false;
    char mPrecision = 'f';
    int mk = 0;
    int mK = -1;
    int mOMode = 0;
    int mOTMode = 0;
    int mSign = 1;
    bool mOGcomplex = false;
    bool mOutChannelGiven = false;
    int mOutChannel = 0;
    bool mOE = false;
    int mOfVariant = 1;
    bool mDataFrame = false;
    bool mDataFrameTrans = false;
};
