// The settings-and-state object of one run: every option with its default, the
// time-varying parameters, and the state that the modules of all threads share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "norvix/norvix_dense_vector.h"
#include "runtime/krvqueue.h"
#include "runtime/late_owned.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/equal_loudness.h"
#include "runtime/settings/filterspec.h"
#include "runtime/settings/inputparams.h"
#include "runtime/settings/iobuffer.h"
#include "runtime/settings/processparams.h"
#include "runtime/timeposition.h"

// Classes of the graph, the analysis and the synthesis; Globals holds them by pointer.
class Module;
class Patch;
class PartPatch;
class DataFrame;
class IODataTag;
class SWindow;
class PeakSLInfo2;
class Module_Synthese;
class Fft;
struct SynthShared;
struct PhaseSync;
struct VufShape;
struct MixList;
struct FloatTripleVectors;
class PlaybackSession;
namespace Pelmar {
class SDIFEntity;
class SDIFFrame;
}

class Globals {
public:
    // Builds one analysis window of the named type and size (window tables).
    using WindowBuilder = std::function<LateOwned<SWindow>(const char* windowType, int size)>;

    Globals();
    ~Globals();
    // Members point into the object itself (mThreadPartsRef, InputParams::mStepList).
    Globals(const Globals&) = delete;
    Globals& operator=(const Globals&) = delete;
    Globals(Globals&&) = delete;
    Globals& operator=(Globals&&) = delete;

    // Creates (on) or closes (off) the mutex shared by the sound outputs of several threads.
    // Call it only while no worker thread runs.
    void setSharedOutputMutex(bool on);
    bool useVectorCode() const { return mVectorCode[2]; }

    // The whole command line, program name first, each argument followed by one blank;
    // an argument that contains a blank is put in double quotes.
    void setCommandLine(int argc, const char* const* argv);

    // Builds the window table of an input (0 or 1) once; later calls return at once.
    void initWindows(int input, double sampleRate);
    // Index of the window size nearest to length; the first of equally near sizes wins.
    int findWindowIndex(int input, int length) const;

    // ---- Exchange area of an embedding host, per-input run-time values ----
    bool mHostInputDone = false;
    bool mHostOutput = false;
    bool mMemDataStarted[2][2] = {};  // [0][k]: input k is fed from host memory; [1][k]: set beside it
    bool mHostNoData[2] = {};
    int mMemDataHop[2] = {};
    int mWinSizeMax[2] = {};
    int mWinSizeMin[2] = {};
    int mWinn = 10;
    int mWinn2 = 10;
    bool mHostReposition[2] = {};
    double mHostNewPosition[2] = {kUnsetPosition, kUnsetPosition};
    int mRingWritePos[2] = {};
    int mRingWraps[2] = {};
    norvix::Vector<float> mHostSpectrum[2];
    std::vector<DataFrame*> mHostFrames[2];  // not owned
    double mHostHop = -1.0;
    bool mHostSegmentGiven = false;
    norvix::Vector<double> mHostUserData;
    bool mMemClip = false;
    double mMemOutRate = 0.0;
    double mInputRate = 0.0;
    int mNumChannels = 0;
    int64_t mMemOutPos = 0;
    int64_t mChannelResetCounts = 0;
    bool mMemDataConnected = false;
    IOBuffer mIOBuffer;
    KRVQueue<IODataTag*> mMemTags{true};  // owns the tagged objects, pooled ones included
    std::vector<LateOwned<PartPatch>> mThreadParts;
    double mProgressFraction = 0.0;
    bool mProgressUpdated = false;
    std::string mStatusText;
    int mRawAnalysis[2] = {};
    std::unique_ptr<std::mutex> mSharedOutputMutex;
    bool mSharedOutputLock = false;
    MBPF mF0Bpf[2];
    MBPF mVufBpf[2];
    int mLiveInputChannels = 0;
    // The one SDIF file of the data outputs: each writer holds a share, the last share closes it.
    std::shared_ptr<Pelmar::SDIFEntity> mSharedSdifOut;
    // Frames waiting to be written into that file, in time order; the queue owns them.
    std::shared_ptr<KRVQueue<Pelmar::SDIFFrame*>> mSharedTransients;
    // The thread that uses the shared file in the current stage (set-up, run, finishing).
    struct {
        std::thread::id thread;
        int stage = -1;
    } mSharedSdifUser;
    const TimePosition* mFirstInputBegin = nullptr;  // points into channel 0's input
    double mEffDuration = 0.0;

    // ---- Settings ----
    ProcessingParams mProc;
    int mZ = 0;
    int mAmpGiven = 0;
    int mVerbose = 0;
    int mMixFileGiven = 0;
    int mAmpFileGiven = 0;
    int mHasInput2 = 0;
    int mMemMode = 0;
    bool mTransposing = false;
    bool mHGiven = false;
    bool mTransEnvKeep = false;
    float mMaxFreqDevFac_In_filterFreqLim = 1.0f;
    bool mIsDataIn1 = false;
    bool mIsDataIn2 = false;
    InputParams mInput[2] = {InputParams(0), InputParams(1)};
    DataOutputParams mDataOut;
    AnalysisParams mAnalysis[2];
    std::vector<FilterSpec> mFilters[2];
    OutputParams mOutput[2];

    // ---- Shared run-time state ----
    std::mutex mLoudnessMutex;
    EqualLoudnessCurve mEqualLoudness;
    // Per input, the combined response of its filter chain, one pair per bin; empty until a
    // combining filter sizes it.
    std::vector<ResponsePair> mFilterLinks[2];
    // Guards an input's window table and the one-time set-up of its analysis and synthesis,
    // which may build the table while holding it.
    std::recursive_mutex mInputMutex[2];
    std::vector<LateOwned<SWindow>> mWindows[2];
    norvix::Vector<int> mWindowSizes[2];
    std::vector<LateOwned<PeakSLInfo2>> mPeakSLInfo[2];
    float mWinLogStep[2] = {};
    LateOwned<SynthShared> mSynthShared;
    std::vector<Module_Synthese*> mSynthModules;  // one per channel, in creation order; not owned
    double mOversamp = 8.0;
    double mOversampStart = -1.0;
    double mSynOversamp = -1.0;
    double mSynOversampStart = -1.0;
    bool mMemOutFlags[2] = {true, true};
    std::vector<LateOwned<PartPatch>>* mThreadPartsRef = &mThreadParts;
    double mSynSkip = -1.0;
    double mPreFftDivisor = 2.0;
    int mFCombineMax = 0;
    int mfCombineMax = 0;
    float mOutputPeak = 0.0f;
    double mFftShared = 0.0;
    norvix::Vector<double> mChannelBlock;
    std::vector<Patch*> mPatches;  // released by the driver before the object
    std::vector<Module*> mStepLists[2];
    std::shared_ptr<MixList> mMixLists[2];  // files mixed into each input, built by its channel 0
    Patch* mCurrentPatch = nullptr;
    // Per input, the FFT analysis method of each channel (null until its first step).
    std::vector<Fft*> mChannelState[2];
    LateOwned<PhaseSync> mPhaseSync;
    BPFTable mBPF;
    std::string mInputPath;
    std::string mCommandLine;
    norvix::Vector<float> mTransientComp[2];
    LateOwned<VufShape> mVufShape;
    LateOwned<FloatTripleVectors> mFrameExt;
    KRVQueue<std::pair<int64_t, double>> mOutQueue;  // (output sample position, input time)
    float mSinThresholds[3] = {-1.0f, -1.0f, -1.0f};
    int mSinThresholdChannel = 0;  // the channel whose analysis adapts mSinThresholds
    bool mFilterChainFlag[2] = {};  // per input: a filter of the chain changes phases
    bool mOverflowWarned = false;
    // The audio library of a live playback, shared by the sound outputs of all channels.
    std::weak_ptr<PlaybackSession> mPlayback;
    std::atomic<bool> mStopRequested{false};
    // Set with release once an input's table is complete; tested with acquire.
    std::atomic<bool> mWindowsBuilt[2] = {false, false};
    bool mAGiven = false;
    bool maGiven = false;
    bool mANone = false;
    bool mGGiven = false;
    bool mRGiven = false;
    bool mrGiven = false;
    bool mNegativeVuf = false;
    bool mVectorCode[4];

    // How initWindows builds each window; tests replace it.
    WindowBuilder mWindowBuilder;

    static constexpr double kUnsetPosition = 4611686018427387904.0;  // 2^62
};
