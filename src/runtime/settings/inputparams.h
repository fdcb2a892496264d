// Per-input settings: where an input's sound comes from and how it is cut into frames
// (InputParams), and how its frames are analysed (AnalysisParams). Globals holds two of each.
#pragma once

#include <string>
#include <vector>

#include "runtime/timeposition.h"

class Module;

// Texts marked "argv" point into the argument vector (or are literals); null means none.
struct InputParams {
    explicit InputParams(int inputIndex);

    const char* mFileName;               // argv: "-S" / "-s"; "stdin" for input 1, none for input 2
    TimePosition mBegin;                 // "-B" / "-b"
    TimePosition mEnd;                   // "-E" / "-e"
    const char* mStepFile = nullptr;     // argv: positions file of "-I" / "-i"
    bool mAdaptFftSize = true;
    double mStepSamples = 32.0;
    double mStepSeconds = 0.0;
    int mWindowSize;                     // "-M" / "-m": 1024 for input 1, 0 for input 2
    int mWindowSizeMax = 0;
    double mWindowSeconds = 0.0;
    double mWindowSecondsMax = 0.0;
    double mRateFactor = -1.0;           // "-R" / "-r"; -1 unset
    std::string mWindowAutoText;
    bool mWindowSizeGiven = false;
    bool mChannelGiven = false;
    bool mStepAuto = true;
    bool mSyncPc = false;
    bool mCentred = true;
    int mChannel = 0;
    std::string mMixList;
    int mInputIndex;
    std::string mInputType;              // window kind, '-', step kind
    std::string mWindowKind = "num";
    std::string mStepKind = "num";
    double mT = 0.0;
    bool mChannelK = false;
    std::vector<Module*>* mStepList = nullptr;  // this input's entry of Globals::mStepLists
    int mOutChannelCount = 0;
    bool mPosDataFrame = false;
    int mParover = 1;
    std::string mF0File;
    std::string mVufFile;
    std::string mFilePat;
    std::vector<std::string> mFilePatItems;
    // Read by the input channel: frames are cut as analysis windows (off: plain blocks).
    bool mWindowMode = true;
    // Position-driven inputs ("pos" steps) may run past their end and read backwards.
    bool mRunOn = false;
};

struct AnalysisParams {
    bool mAnalysisGiven = false;
    std::string mAnalysisName = "fft";
    int mMaskType = 6;
    int mPicWidth = 2;
    int mSpectrumRep = 256;
    std::string mWindowType = "hanning";
    int mFftSize = 0;
    int mFftNp = 0;
    std::string mF0Params;
    int mTrueLpc = 0;
    int mFreezeParam = 30;
    std::string mNewFreezeParams;
    std::string mTdMinren;
    std::string mTdMina;
    float mTdMinoff = 0.0f;
    bool mTdForceRelax = false;
    int mTdEvstre = 1;
    bool mTdKsc = false;
    float mTrFilt = 0.0f;
    float mTrVure = 1.0f;
    float mTrVure2 = 0.0f;
    int mTransMode = 0;
    bool mSynTr = false;
    bool mONFlag = false;
    bool mONFlag2 = false;
    bool mOTFlag = false;
    bool mP = false;
    std::string mTdAmpfac;
    std::string mTdRelax;
    std::string mTdRelaxto;
    double mTdMaxkeep = -1.0;
    std::string mEnvWarp;
    std::string mTdBeatposSpec;
    float mTdBeatpos[3] = {1.0f, 0.1f, 0.015f};
    bool mEnvPl = false;
    float mTdEvexp = 2.0f;
    float mTdG = -1.0f;
    int mTdHarmbdCrit = 1;
    float mTdHarmbdThresh = -1.0f;
    float mTdHarmbdCover = 0.9f;
    float mTdNument = 10.0f;
    float mTdThresh = 1.4f;
    int mTdInt = 5;
    float mTdDurfac = 1.0f;
    float mTdAct = 2.0f;
    float mTdHoff = 0.5f;
    float mTdHis = -1.0f;
    float mPsFac = 0.5f;
    float mPdMinmax = 1.0f;
    float mTdBandLo = 0.0f;
    float mTdBandHi = -1.0f;
    int mTdHarmbdN = 0;
    float mTdHarmbdBw = 1.5f;
    float mTdHarmbdInteg = 0.0f;
    std::string mVuRemix;
    bool mVuRes = false;
    int mVuPeakstN = 200;
    double mVuPeakstF = 5.0;
    int mVuPeakstM = 2;
    int mVuDem = 0;
    float mTdDeclick = -1.0f;
    float mPeakAmpFac = 1.0f;
    float mFormantCount = 5.0f;
    bool mDataOutSelected = false;
    std::string mEnvSpec;
    int mEnvOrder = 30;
    double mEnvOrderHz = -1.0;
    bool mEnvPlus = false;
    bool mNs = false;
    bool mTdNosync = false;
    bool mEnvTE = false;
    bool mEnvP = false;
    float mEnvFactor = 2.0f;
    int mEnvMo = 513;
    bool mOGiven = false;
    bool mLsfOut = false;
    int mLsfOrder = 0;
    int mLsfMethod = 0;
    float mEnvF0sc = 1.0f;
    int mEnvMethod = 260;
    bool mEnvTrHz = false;
    float mEnvTr = 0.0f;
    std::string mEnvScal;
    std::string mEnvScal2;
    std::string mEnvOrderSpec;
    int mEnvOrderIsF0max = 0;
    int mEnvScalMode = 0;
    double mEnvScalDl = 700.0;
    bool mEnvRdFlag = false;
    bool mEnvGlMrk = false;
    std::string mEnvRd;
    std::string mEnvGl[3];
    std::string mEnvRdPar;
    std::string mEnvRdNew;
    std::string mEnvGlNew[3];
    bool mKeepUVT = false;
    bool mKeepUVD = false;
    float mVuNument = 6.0f;
    std::string mVuErrlev;
    float mVuRth = 0.3f;
    float mVuFac = 1.0f;
    std::string mVuF0limHi;
    std::string mVuF0lim;
    float mVuFrLo = 4000.0f;
    float mVuFrHi = 12000.0f;
    bool mVuRepFlag = false;
    float mVuRep = 10.0f;
    std::vector<float> mVuRepset;
    bool mOutputV = false;
    bool mOutputEnv = false;
    bool mOutputVuf = false;
};
