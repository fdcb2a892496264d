// This folder holds the FFT analysis method and its frame stages: set-up and connection, the
// spectrum transfer, the runs with their look-ahead queue, channel synchronisation, peak-region
// phase locking with its kernels, the transient bands, screening, decision, settling and timing,
// the settling of the voiced/unvoiced frequency, the envelope stage, the peak stage and the
// printout.
//
// The FFT analysis method: turns every spectrum of the pre-FFT module into an analysis frame in
// the chosen representation, through a chain of frame stages that may look ahead over a queue
// of frames, and prints its settings. The base of the other FFT-based analysis methods.
#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dsp/rand48.h"
#include "modules/anaframe.h"
#include "modules/analysis/analyse.h"
#include "norvix/norvix_dense_vector.h"
#include "norvix/norvix_matrix.h"
#include "runtime/krvqueue.h"
#include "runtime/settings/paramhandler.h"

class FftFrame;
class Module_Resampler;
class Globals;
class PeakProcessor;
class TrueEnvelope;
struct AnalysisParams;
namespace peak_regions {
struct FrameBins;
}
namespace krv {
class EnvelopeProcessor;
}
namespace spekra {
struct PlanHandle;
}

inline constexpr uint32_t kModuleTypeFftAnalysis = 256;
// The transposition range (cents) the demodulation resampler's kernels cover: a factor of 1.5.
inline constexpr float kDemodReferenceCents = 701.955f;

class Fft : public AnalysisMethod {
public:
    using FrameQueue = KRVQueue<AnaFrame*>;
    using Position = FrameQueue::iterator;

    static constexpr double kUndefinedTime = -4611686018427387904.0;  // -2^62
    // Method statuses of run_analysis.
    enum Status : int {
        kEnd = -1,
        kSilentFrame = 0,  // direct mode: a frame of a block without signal was delivered
        kDelivered = 1,    // a frame was delivered, no other one is ready
        kNothingReady = 2,
        kDeliveredMore = 3,
        kCollecting = 4,  // multichannel: queued and synchronised, nothing delivered
    };

    Fft(Module_Analyseur* owner, int channel);
    ~Fft() override;

    void init(const AnalysisParams& settings) override;
    int run_analysis(DataFrame* input, DataFrame* output) override;
    void fct_connect(Module_Analyseur* module, DataFrame* input) override;
    void printParams(Module_Analyseur* module) override;
    void reset() override;
    uint32_t representationCode() const override { return mRepresentation; }

    // ---- Feature predicates (settings only; valid after init) ----
    bool needsPeakClassification() const;
    bool needsPeaks() const;
    bool needsComplexTrend() const;
    bool needsFrequencyReassignment() const { return mReassignment; }
    bool needsTimeReassignment() const;
    bool needsVUF() const;
    // Representation 0x400 or 0x800, and not the owner's first step after construction or reset.
    bool needsFreqUnwrap() const;
    bool needsEnvelopeProcessing(const krv::EnvelopeProcessor* processor) const;
    bool usesExSource(const krv::EnvelopeProcessor* processor) const;
    bool glottalModelActive(const krv::EnvelopeProcessor* processor) const;
    // The frame needs an envelope input: a full envelope processor always, an envelope-only one
    // for transposed frames.
    bool needsEnvelopeForFrame(const DataFrame& fftFrame) const;

    // ---- Connection ----
    void initTransientDetection();
    // Average transient duration per sample.
    double avTransTime() const;

    // ---- Spectrum transfer (-1 end of data, 0 block without signal, 1 otherwise) ----
    int transferFrame(const FftFrame& input, AnaFrame& output);
    void countRegionShifts(AnaFrame& frame) const;
    void setEnvelopeInput(const FftFrame& input, AnaFrame& output);

    // ---- Queue positions ----
    // Every position but mEnvSegmentStart that stands at the end marker moves onto the last frame.
    void advanceEndPositions();
    // Every position but mEnvSegmentStart takes the given one.
    void setAllPositions(Position position);
    // The frame after the given position; null at the end marker or the last frame.
    AnaFrame* nextQueuedFrame(Position position);

    void printTrueEnvelopeParams();

    // ---- Spectral envelope estimation (analyse-fft-envelope.cpp, analyse-fft-envorder.cpp) ----
    // The frame's envelope into env (natural-log amplitudes, N/2 + 1 bins) and, when the envelope
    // processor keeps the phase, envPha: by linear prediction from the time signal env holds, or
    // as the true envelope of the amplitude spectrum env holds.
    void calcEnvelope(AnaFrame& frame, EnvComponent<false>& env, EnvComponent<true>& envPha);
    // The cepstral order of the true envelope for the frame: the fixed order, or the order control
    // at the frame's time read as an order or as a highest F0.
    int getTEnvOrder(const DataFrame& frame);

    // ---- Frame stages, in pipeline order ----
    // Each moves its own position within its limits; the out-argument is the oldest frame the
    // stage still needs (the end marker: none). Until the peak, transient, voicing and envelope
    // stages exist they pass frames on unchanged.
    virtual void afpClassifySinusoids();
    virtual void detectTransientPeaks();
    virtual void detectTransients(Position& needed, bool sync);
    virtual void moveFrameTransDet(Position& needed);
    // The level limits of the marks at the frame's parameter time, where set (others unchanged).
    void transientLimits(const AnaFrame& frame, float& minRel, float& minAmp);
    // How far delivery stays behind the settled frames, shared by the run (seconds).
    double keepTime() const;
    // Phase locking of the frames from mPhaseSyncIt to mTransMoveIt (0x800 only); returns the new
    // mPhaseSyncIt.
    virtual Position syncPhaseFrames();
    // Multichannel synchronisation, done by the last channel's method for all channels.
    virtual void afpSyncAllChannels(Position& phasePosition, Position& settledPosition);
    // Settles the voiced/unvoiced frequency of the frames from mVufIt towards mVufLimit, each
    // once enough look-ahead has arrived; needed: the oldest frame the medians still read.
    virtual void finalizeVUF(Position& needed);
    // The frame's sinusoidal limit for the settled frequency V.
    void settleSinLimit(AnaFrame& frame, FrameExtHeader& ext, double V) const;
    // Boosts the sinusoidal regions below the strongest peak and clears the spectrum above V.
    void trimSinSpectrum(AnaFrame& frame, FrameExtHeader& ext, double V) const;
    virtual void afpModifyEnv(Position& needed);
    virtual void afpProcessPeaks(Position& needed);
    // ---- Envelope stage (analyse-fft-envstage.cpp, analyse-fft-dilation.cpp) ----
    // Decodes the open Rd segment into its frames and closes it.
    void flushRdSegment();
    // The "-keepUV" schedule of the frame at the second-pass position; false: not decidable yet.
    // keep: the earliest frame still needed.
    bool modifyDilationAndTranspositionParameters(AnaFrame& frame, bool endSeen, double newestTime, Position& keep);
    // The peak stage's envelope step: applies the frame's envelope change (with its predecessor
    // in the queue where the phase change is followed).
    void applyEnvelopeStep(Position position);
    // A Viterbi segment of the Rd track is decoded once it holds this many frames.
    static constexpr int kMaxRdSegmentFrames = 4096;
    // Moves the time origin of the frame's complex spectrum to the window centre, once.
    void centreComplexSpectrum(AnaFrame& frame) const;
    // ---- Phase locking of peak regions (analyse-fft-peaklock.cpp) ----
    struct LockBounds {
        float e;  // Hz to bins, divided by the phase-sync factor
        float g;  // largest deviation of a centre, in bins
        float h;  // largest frequency difference of an attached bin
    };
    LockBounds lockBounds(const AnaFrame& frame) const;
    // mvBinDeviation: each bin's distance in bins from its instantaneous frequency.
    void fillBinDeviation(const AnaFrame& frame);
    void syncPeakRegions(AnaFrame& frame);
    void syncPeakRegionsTransient(AnaFrame& frame, bool restart, float a, float r, float t);
    // Attaches marked zero-amplitude bins of lo .. hi to their louder neighbour; returns the
    // number of bins left marked.
    int attachZeroBins(AnaFrame& frame, norvix::Vector<uint8_t>& zeroBins, int lo, int hi);
    void resegmentTransientPeaks(AnaFrame& frame);
    // Inter-channel locking of the bins first .. last of the slave's frame to the master's.
    void syncPhaseStereoPeaks(int first, int last, int masterChannel, int masterPeak, int slaveChannel, int slavePeak,
                              std::vector<AnaFrame*>& frames);

    // ---- Transient screening (analyse-fft-td*.cpp) ----
    using BandList = std::vector<norvix::Range<int>>;
    // Width in bins of the base unit of the detection bands.
    int tdBaseUnit() const;
    // The detection bands of every level, finest first, and the strength bands (at set-up).
    virtual void getTDBands();
    // The bands around the multiples of every accepted harmonic spacing (at set-up).
    void getTDHarmBands();
    void getTDHarmParams(float& bw, int& half, int& start, int& span, int& step) const;
    // The history of band counts: one column per recorded frame.
    void updateActAndPast(const AnaFrame& frame);
    void setHistColumn(const AnaFrame* frame, norvix::Matrix<float>& matrix, int col, double time, bool capacity);
    int evaluateTDBands(const AnaFrame* frame, norvix::Matrix<float>& matrix, int col, bool capacity);
    // Marks the peak regions of one frame whose energy lies late in the window.
    void screenTransientPeaks(AnaFrame& frame);
    // The method takes part in the joint multichannel step (decided per call of run_analysis).
    bool multichannelStep();
    // Time of the envelope maximum of the marked peaks' signal; attack start and spread when
    // they are not negative on entry.
    double estimateTransientTimes(double frameTime, const norvix::Vector<uint8_t>& mask,
                                  const norvix::VectorSlice<float>& amplitudes, const norvix::VectorSlice<float>& phases,
                                  const norvix::Vector<std::complex<float>>& spectrum,
                                  const norvix::Vector<int32_t>& minBins, const norvix::Vector<int32_t>& maxBins, int step,
                                  int windowLength, double& attack, double& spread);
    // The same from a frame: its running time, state mask, views, minima and maxima; its complex
    // spectrum unless that one is already centre-shifted.
    double estimateTransientTimes(const AnaFrame& frame, int step, double& attack, double& spread);
    // ---- Transient decision (analyse-fft-td{decide,signif,refs}.cpp) ----
    // The end of the attack of frame f (at `frame`): its end time, the restart or the state handed
    // to the next frame n.
    void evaluateTransientEnd(AnaFrame& frame, AnaFrame* next, const AnaFrame& newest, bool sync);
    // Bands whose transient share rises significantly in the look-ahead window of `frame` (into
    // mvSignifBands); their number. `centre`: the localised centre time or -2^62; `boundary`: an
    // incomplete history slot lies in the look-ahead window.
    virtual int transientBandTest(const AnaFrame& frame, double act, const AnaFrame* previous, const AnaFrame* next,
                                  double& centre, bool& boundary);
    // The squared confidence of the band test at an input time, lowered near the beats.
    float transientConfidence(double inputTime);
    // The frame's own frequencies, sinusoid flags (and with peaks its spectrum and phases) as
    // its reference spectra.
    void copyTransientReferences(AnaFrame& frame);
    // The previous frame's reference spectra, advanced by one hop, on the bins of the mask.
    void propagateTransientReferences(AnaFrame& frame, const AnaFrame* previous);
    void evaluateFrameStrength(AnaFrame& frame, const AnaFrame* previous);
    // ---- Sinusoid classification and raw voicing (sinpeaks.cpp) ----
    // Calibrates the classification thresholds on white noise of the given window length, b the
    // main-lobe width in bins for that length.
    virtual void adaptSinThresholds(int windowLength, float bandWidth);
    // Labels every bin of the frame 0 (noise) .. 63 (sinusoid) and adjusts the region bounds;
    // the first sinusoidal bin (-1: none) and the summed squared peak amplitudes of the sinusoids.
    void classifyPeaks(DataFrameAna& frame, norvix::Vector<uint8_t>& labels, int& firstSinBin, float& sinEnergy,
                       norvix::Vector<int32_t>& bounds);
    // The raw voiced/unvoiced frequency of a classified frame (Hz); sets sinLimFreq.
    float estimateRawVUF(DataFrameAna& frame, int firstSinBin, double& sinLimFreq);
    // T and W for the noise error level at the given time; recomputed only when the level changes
    // (always with force).
    void updateSinThresholds(double time, bool force);
    // Main-lobe width in bins of a sinusoid for a window of the given length.
    double mainLobeBins(int windowLength) const;
    // Demodulates the signal of the newest block by the frame's amplitude slope and pitch contour
    // and re-analyses it into mWorkAna; true when the raw estimate is to come from there, with
    // firstSinBin its first sinusoidal bin.
    bool demodulateForVoicing(AnaFrame& frame, float sinEnergy, int& firstSinBin);
    // The demodulation steps on the signal s of n valid samples (n updated by the extension);
    // false when the block gives nothing to re-analyse.
    bool extendShortBlock(norvix::Vector<float>& s, int& n, int windowLength);
    static void demodulateAmplitude(norvix::Vector<float>& s, int n);
    void demodulateFrequency(const norvix::Vector<double>& f0, int windowLength);
    // The classification pass without peaks: peak-frequency unwrapping of the queued frames.
    void unwrapQueuedFrames();

    // ---- Identity and sizes ----
    int mChannel;
    int mFftSize = 0;
    double mSampleRate = 0.0;
    double mInvSampleRate = 0.0;
    float mBinWidth = 0.0f;
    uint32_t mRepresentation = 0;
    bool mTEnvModule = false;  // set by the true-envelope analysis
    bool mReassignment = false;  // set by the reassigned-spectrum analysis

    // ---- Peaks and sinusoid/noise mixing ----
    ParameterHandler mSinMix;
    ParameterHandler mNoiseMix;
    bool mMixBelowVuf = false;
    float mMixBelowNF0 = 0.0f;
    bool mMixUseResidual = false;
    int mPeakSlopeCount = 200;
    double mPeakMaxSlope = 5.0;
    int mPeakSlopeOversamp = 2;
    float mPeakMinMaxFactor = 1.0f;

    // ---- Voicing ----
    bool mVoicingOn = false;
    ParameterHandler mNoiseErrLevel;
    ParameterHandler mNoiseErrLevelFade;
    ParameterHandler mLowSinPartLimit;
    ParameterHandler mSinPartForce;
    float mVoicingBands = 6.0f;
    float mVoicingThreshold = 0.3f;
    float mVoicingFreqLo = 0.0f;
    float mVoicingFreqHi = 0.0f;
    float mVoicingFactor = 1.0f;
    int mDemodMode = 0;
    bool mVoicingDataOut = false;
    bool mVoicingFileOut = false;
    int mVufOutCount = 0;
    std::FILE* mVufOutFile = nullptr;  // not owned yet: the voicing finalisation writes it
    // Classification thresholds, calibrated at connection.
    norvix::Vector<int> noiseSpreadHist;       // counts of noise-peak spreads per edge interval
    norvix::Vector<float> noiseSpreadEdges;    // spread values (ordinates of the table)
    norvix::Vector<float> mvNoiseNBDProb;      // probability of a noise spread below each edge
    float cachedNoiseLevel = -1.0f;            // level for which T and W hold
    float sinThreshold = -1.0f;                // T: spreads below it are sinusoidal
    float sinFadeWidth = 0.0f;                 // W: graded zone below T
    float noiseBandRatio = 0.0f;               // share of a band's amplitude false sinusoids carry
    norvix::Vector<float> sinAmpWork;          // per bin
    bool vufEstimating = false;                // a frame asked for estimation; never cleared
    int mMinWinLength = 0;                     // smallest analysis window of the input, in samples
    std::vector<float> vufNeighbours;          // raw estimates of one median; storage kept

    // ---- Transient detection and preservation ----
    bool mPreserveTransients = false;
    bool mDetectTransients = false;
    bool mAutoStepPreserve = false;
    std::string mBeatFile;
    // The beat grid of "-td_beatpos": how far the confidence drops at a beat, the width (s) of
    // that drop, and how many sub-beats each beat period has.
    float mTrBeatDepth = 0.1f;
    float mTrBeatWidth = 0.015f;
    float mTrBeatSubdiv = 1.0f;
    std::vector<double> mBeatPositions;
    float mBandEntropy = 0.0f;
    float mTdBandLo = 0.0f;  // Hz
    float mTdBandHi = 0.0f;  // Hz
    int mTdBandLoBin = 0;
    int mTdBandHiBin = 0;
    int mHarmBandCount = 0;
    float mHarmBandWidth = 1.5f;
    float mHarmThreshFactor = -1.0f;
    int mHarmCoverCrit = 1;
    float mHarmCoverLimit = 0.9f;
    float mHarmIntegration = 0.0f;
    float mConfidence2 = 6.25f;  // squared, in standard deviations
    float mThreshFactor = 0.0f;
    float mAttackFactor = 2.0f;
    float mHoldOff = 0.5f;
    float mHistoryFactor = -1.0f;
    int mDetectAlgorithm = 0;
    float mDurationFactor = 1.0f;
    float mPhaseSyncFactor = 0.5f;
    int mStrengthEval = 1;
    float mEvalExp = 2.0f;
    ParameterHandler mMinRelLevel;
    ParameterHandler mMinAmpLevel;
    float mMinOffset = 0.0f;
    double mMaxKeepTime = 0.0;
    bool mKeepScale = false;
    bool mNoTransSync = false;
    float mClickLength = -1.0f;
    // Derived at connection.
    float mWindowSpread = 0.0f;
    float mBWSing = 0.0f;  // single-sinusoid band width in bins of the FFT
    double mAvTransTime = 0.0;
    double mActTime = 0.0;
    double mHistTime = 0.0;
    float mSpreadRatio = 0.0f;
    float mSpreadThresh = 0.0f;
    float mHarmSpreadThresh = 0.0f;
    int mHistLength = 0;
    int mMaxWinLength = 0;  // largest analysis window of the input, in samples
    int mFirstDetBin = 0;
    int mLastDetBin = -1;
    bool mBandsValid = false;
    int mHistBandCount = 0;
    bool mHarmBandsOn = false;
    int mBandLayoutParam = 8;
    double mTrLastTime = kUndefinedTime;
    int mTrBeatCursor = 0;
    bool mTrEndSeen = false;
    norvix::Vector<int> mTransDetBand;  // first and last bin
    BandList mvTDBands;                 // mHistBandCount entries, empty fillers last
    BandList mvTDEvalBands;
    std::vector<BandList> mvTDHarmBands;
    std::vector<std::vector<float>> mvTDHarmValues;
    int mtdNumHarmSets = 0;
    norvix::Vector<float> mvTDPower;  // power of the frame being screened
    norvix::Vector<int32_t> mTrRegionBins[2];  // first and end bin of the screened regions' sums
    norvix::Vector<float> mTrRegionMoments[2];  // their mean times and spreads
    norvix::Vector<std::complex<float>> mvTrSpec;
    norvix::Vector<float> mvTrBasisP;
    norvix::Vector<float> mvTrBasisQ;
    norvix::Vector<double> mHistTimes;
    // Per history band: the weighted counts and capacities of the look-ahead and past windows and
    // the two confidence bounds.
    enum HistBandSlot { kFutSum, kFutNorm, kPastSum, kPastNorm, kPastUpper, kFutLower };
    norvix::Vector<float> mHistBandState[6];
    norvix::Vector<int> mvSignifBands;
    norvix::Vector<float> mHarmWork;
    norvix::Matrix<float> mHistBandCounts;  // history bands x history length
    norvix::Matrix<float> mHistBandLevels;  // history bands x 1
    norvix::Vector<int32_t> mTrWork[2];  // marked bins before every base unit, below every eighth bin
    std::vector<uint64_t> mTrMarkWords;  // the marks of eight bins, the top bit of a byte per bin
    KRVQueue<int> mHistOrder;

    // ---- Spectral envelope and true envelope ----
    int mEnvMethod = 260;
    ParameterHandler mLpcOrder;
    int mTEnvOrder = 30;
    double mTEnvMaxF0 = -1.0;
    bool mAutoOrder = false;
    float mAutoOrderScale = 1.0f;
    ParameterHandler mOrderControl;
    bool mOrderControlIsF0 = false;
    float mStopDiff = 2.0f;
    bool mEnvOutput = false;
    bool mTEnvOutput = false;  // the true-envelope analysis outputs the cepstrum with each frame
    bool mDilation[2] = {};
    bool mKeepUVActive = false;  // the last "-keepUV" decision found an unvoiced stretch
    bool mEnvOnly = false;
    bool mEnvInputSeen = false;
    bool mPhaseSaveOn = false;  // the phases are kept before the envelope changes them
    int mRdSegmentFrames = 0;   // frames of the open Rd segment

    // ---- Transposition and resampling ----
    int mTransposeMode = 0;
    bool mSynTransform = false;
    bool mForceRandom = false;
    // Per bin, carried from frame to frame by the peak stage: the phases before the last rebuild
    // and the phase offsets it introduced.
    norvix::Vector<float> mvPrevPhases;
    norvix::Vector<float> mvPhaseOffsets;

    // ---- Multichannel synchronisation ----
    double mICPSFreq = 0.0;
    norvix::Vector<int> mvICPSChans;
    std::vector<uint8_t> mChannelMarks;
    int mICPSBins = 0;

    // ---- Look-ahead queue and its stage positions ----
    FrameQueue mFrameQueue{true};
    bool mLookAhead = false;
    bool mFinished = false;
    Position mClassifyIt;
    Position mTransPeakIt;
    Position mTransDetIt;
    Position mTransMoveLimit;
    Position mTransMoveScanIt;
    Position mTransMoveIt;
    Position mPhaseSyncIt;
    Position mVufLimit;
    Position mVufIt;
    Position mEnvScanIt;
    Position mEnvIt;
    Position mEnvSegmentStart;
    Position mPeakIt;
    Position mOutIt;

    // ---- Work state ----
    norvix::Vector<float> mvBinDeviation;  // 0x800: distance of each bin's frequency from its centre
    norvix::Vector<uint8_t> mvZeroBins;    // zero-amplitude bins, carried from frame to frame
    norvix::Vector<int32_t> mvResegMax;
    norvix::Vector<int32_t> mvResegMin;
    norvix::Vector<int32_t> mvResegMinAdj;
    std::vector<AnaFrame*> mvICPSFrames;  // the frames of one inter-channel pass, by channel
    norvix::Vector<std::complex<float>> mWindowSpectrum;
    norvix::Vector<float> mWindowMagnitude;
    norvix::Vector<double> mLpcSignal;    // LPC envelope: the frame signal
    norvix::Vector<double> mLpcCoefs;     // a[0 .. p]
    norvix::Vector<double> mLpcAutoCorr;
    norvix::Vector<double> mLpcSpectrum;  // LPC: the transform of the coefficients, in double
    norvix::Vector<float> mEnvWork;       // LPC: spectrum of the coefficients; true envelope: its output
    AnaFrame mWorkAna;           // the demodulated re-analysis
    DataFrame mWorkData{true};   // the demodulated signal
    // Demodulated voicing analysis ("-vu_dem"): the resampler and its input, the newest block's
    // signal copy. The resampler goes first at destruction.
    std::unique_ptr<DataFrame> demodInFrame;
    std::unique_ptr<Module_Resampler> demodResampler;
    Rand48 mNoiseGenerator;

    // ---- Owned components ----
    spekra::PlanHandle* mPlanHandle = nullptr;
    std::unique_ptr<TrueEnvelope> mTrueEnv;
    std::unique_ptr<PeakProcessor> mPeakProcessor;
    std::unique_ptr<krv::EnvelopeProcessor> mEnvProcessor;

protected:
    Globals& settings() const;
    int input() const;
    // The spread of one noise peak region during the calibration (peakSpread; tests replace it).
    virtual float noisePeakSpread(const norvix::VectorSlice<float>& region, float peak) const;
    // In-place inverse real FFT of n points for the transient timing; false on failure.
    virtual bool inverseTransientFft(float* data, int n);
    // Decides the representation from the settings (the last step of init).
    void chooseRepresentation();

private:
    peak_regions::FrameBins frameBins(AnaFrame& frame) const;
    void attachToCentre(const peak_regions::FrameBins& b, bool wide, AnaFrame& frame, const LockBounds& bounds, int c,
                        int lo, int hi, bool marked, int& zl, int& zr);
    void markZeroBins(AnaFrame& frame, int lo, int hi);
    void lockChannelPair(int channelJ, int channelK, AnaFrame& J, AnaFrame& K);
    void initChannelSync();
    void queuePlaceholder();
    AnaFrame* takeQueueFrame(const DataFrame& output, bool& allocated);
    int runDirect(const FftFrame& input, AnaFrame& output);
    void freeUnneededFrames(const Position* needed, int count);
    void checkPositions();
    void connectPeakSlopeTables();
    void updateKeepTime();
    void setRequestWord();
    // The printout blocks.
    void printTransientBlock(double largestWindow);
    void printMixingBlock();
    void printVoicingBlock(Module_Analyseur* module);
    void printEnvelopeBlock();
    // Envelope stage steps.
    bool glottalProcessingOn() const;
    void estimateFrameRd(AnaFrame& frame);
    void savePhasesIfNeeded(AnaFrame& frame);
    void copyKeptPhases(AnaFrame& frame);
    bool modifyFrameEnvelope(AnaFrame& frame, bool endSeen, double newestTime, Position& keep);
    void modifySilentFrameEnvelope(AnaFrame& frame);
    void removeExSource(AnaFrame& frame);
};

// The settling's inconsistency text has been written (once per process).
extern std::atomic<bool> vufInconsistencyReported;

// Builds the analysis module of type 256 with its Fft method. Out of memory:
// "analyse:modallocerror"; another standard exception: "new_fft::failed".
Module_Analyseur* new_fft(const AnalysisParams& settings, Globals* globals, int channel, int input);

// Settles the transient marks of all channels together (channel 0 first; its positions,
// settings and keep time drive) and moves every channel's output position with channel 0's.
// A frame without extended header: KRVError "moveSyncFrameTransDet".
void moveSyncFrameTransDet(std::vector<Fft*>& methods);
// The mark's strength and level reach the limits.
bool tdPassesLevels(const AnaFrame& frame, float minRel, float minAmp);
// Frame a's mark wins over frame b's; mode is the "-td_evstre" value.
bool tdBeats(const AnaFrame& a, const AnaFrame& b, int mode);

// Mean time offset of the power of the bins first .. end - 1, from the first moments of the
// time reassignment (0 without power).
float tdRegionMean(int first, int end, const norvix::Vector<float>& power, const norvix::Vector<float>& moment1);
// The same over the bins with power above FLT_EPSILON, with the spread of the time offsets
// from the second moments.
float tdRegionMeanVar(int first, int end, const norvix::Vector<float>& power, const norvix::Vector<float>& moment1,
                      const norvix::Vector<float>& moment2, float& spread);

// Splits a run of transient peaks between the bins c and d into the alternating extrema of A,
// appended to the three lists (b: the run's first minimum).
void splitTransientRun(const norvix::VectorSlice<float>& A, norvix::Vector<int32_t>& maxima,
                       norvix::Vector<int32_t>& minima, norvix::Vector<int32_t>& minimaAdj, int b, int c, int d,
                       norvix::Vector<uint8_t>& isSin);

// Keeps the attack and restart marks of one frame per channel in step (current: the frames at
// the channels' settling limit; next: the frames after them, or null).
void syncChannelTransientMarks(const std::vector<AnaFrame*>& current, const std::vector<AnaFrame*>& next,
                               const norvix::Vector<int>& band, bool preserve);

// Wilson score bounds of a proportion of `count` in `norm` at the squared confidence q.
float wilsonUpper(float count, float norm, float q);
float wilsonLower(float count, float norm, float q);

// The catalogue text naming a representation code (bits 0x1f00).
const char* getAnalDataTypeText(uint32_t code);
