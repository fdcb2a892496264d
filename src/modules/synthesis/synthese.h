// The resynthesis module: closes the chain of every channel that produces sound. It places each
// analysed frame on the output time line (stretched as the frame's time map asks), turns it into
// a synthesis frame with propagated phases, and overlap-adds the frames into finished blocks of
// samples, dividing by the summed squared windows.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/krv_window.h"
#include "dsp/rand48.h"
#include "modules/module.h"
#include "modules/synthesis/shapedelay.h"
#include "modules/synthesis/synthframe.h"
#include "modules/synthesis/timemapsegment.h"
#include "norvix/norvix_dense_vector.h"
#include "norvix/norvix_matrix.h"
#include "runtime/krvqueue.h"
#include "runtime/settings/paramhandler.h"

class Globals;
class DataFrameAna;
class PeakProcessor;
namespace krv {
class EnvelopeProcessor;
}
struct FrameExtHeader;
namespace spekra {
struct PlanHandle;
}

class Module_Synthese : public Module {
public:
    static constexpr uint32_t kType = 1024;
    static constexpr double kFarPast = -4611686018427387904.0;  // -2^62
    static constexpr int64_t kOpenLimit = int64_t(1) << 62;

    Module_Synthese(Globals* settings, int channel);
    ~Module_Synthese() override;

    int run(bool newInput) override;
    void printParams() override;
    DataFrame* connect(DataFrame* input) override;
    void reset() override;

    // Places the current input frame on the output time line and queues its synthesis frame;
    // 0, or 4 while a two-pass insertion is pending.
    int insert(uint8_t endOfData, bool newInput);

    // Last bin of the frame's sinusoidal region (from its voiced/unvoiced frequency).
    int getLastSinBin(const DataFrame& frame, bool noExtension) const;
    // The frame's sinusoidal spectrum with every bin moved to its destination and the time origin
    // at the window centre; the source itself or the module's cache, valid until the next call.
    const norvix::Vector<std::complex<float>>& mappedSinCplx(const FrameExtHeader& header,
                                                             const norvix::Vector<std::complex<float>>& source,
                                                             int w, int b, double t, int refPos);
    // Fills mvMappedSinCplx, mvMappedSinAmp and mLastSinBin from the frame (first block).
    void prepareSinRegion(const DataFrame& frame);

    // Gives the stored sinusoidal spectrum the phases that were synthesised.
    void updateLastSinPhase();
    // The same, unless the shape-invariant processing keeps those phases itself.
    void maybeUpdateLastSinPhase();
    bool shapeOverlapActive() const;

    // Leaves in outPhase the phases to synthesise (P after any randomisation above the
    // voiced/unvoiced frequency, with the amplitudes of the frame compensated) and keeps P.
    void postProcessVUFShape(SynthFrame& frame, const DataFrame& input, norvix::Vector<float>& phases,
                             norvix::Vector<float>& scratch, norvix::Vector<float>& out);
    // The randomisation applies to the frame: forced, or stretched frames in shape-invariant mode.
    bool randomisationActive(const SynthFrame& frame, const DataFrame& input) const;
    // Whether postProcessVUFShape changes anything (else outPhase is P and the amplitudes stay).
    bool vufShapeApplies(const SynthFrame& frame, const DataFrame& input) const;
    // Whether any frame of the run may be randomised (else the saved phases are never read).
    bool randomisationPossible() const { return mRndForce || mShapeInv != 0; }
    // The module's own 48-bit generator: the next number in [0, 1).
    float drawUniform();
    // Gain curve of the compensation for an overlap; builds the shared tables when missing.
    void refreshGainCurve(const SynthFrame& frame, float ov);

    // Compensation tables shared by the channels (synthese_vufcomp.cpp): built once per window
    // type and FFT size; a window without models ends the run.
    void initVUFCompensation(const char* windowName, int N);
    void evalVUFCompColumn(int j, const norvix::Matrix<double>& poly, const norvix::Vector<double>& mu);
    // Name of the window of table 0 nearest to a length.
    const char* windowNameFor(int length) const;

    // Re-locks the bins whose controlling bin follows another channel (inter-channel decoding).
    void relockSyncedBins(const SynthFrame& frame);
    void copyDuplicate(SynthFrame& duplicate, const SynthFrame& frame, size_t index);
    void recopyDuplicates(const SynthFrame& frame);

    // Index in window table 0 of the length nearest to length (0 while the table is empty).
    int windowIndex(int length) const;
    // The frame's phases are decoded across channels: 0x400 or 0x800 with inter-channel sync on.
    bool interChannelApplies(const DataFrame& frame) const;

    // ---- Shape-invariant tables (freqinterpol.cpp)
    // Kaiser-windowed half-band kernel (2K values, even) that interpolates a spectrum of an N-point
    // transform at half bins, with the gain of the given bins; A in dB, tw a fraction of the rate.
    void designFreqInterpFilter(int N, norvix::Vector<float>& b, float& gain, float A, float tw);
    // y (2n values; may be x itself): y[2k] = g x[k] for k <= p, x[k] above; y[2k + 1] the value
    // halfway between bins k and k + 1, bins above p taken as zero.
    void freqInterpolateByTwo(const norvix::Vector<float>& b, float g, const norvix::Vector<std::complex<float>>& x,
                              norvix::Vector<std::complex<float>>& y, int p);
    // Per window of table 0: its autocorrelation at 1/S-sample lags (direct and from the half-bin
    // spectrum), their floored inverses and the interpolation kernel.
    void initShapeWindowTables();
    std::vector<norvix::Vector<float>> mvShapeCorrWeight;   // S N values per window
    std::vector<norvix::Vector<float>> mvShapeCorrNorm;     // S N
    std::vector<norvix::Vector<float>> mvShapeCorrWeight2;  // 2 S N
    std::vector<norvix::Vector<float>> mvShapeCorrNorm2;    // 2 S N
    std::vector<norvix::Vector<float>> mvFreqInterpKernel;
    norvix::Vector<float> mvFreqInterpGain;
    norvix::Vector<std::complex<float>> freqInterpState;
    norvix::Vector<std::complex<float>> freqInterpScratch;
    norvix::Vector<float> designWork;
    double shapeLagFraction = 0.3;

    // ---- Shape-invariant delay estimate (prepare-shapeinvariant.cpp)
    // Fills mShapeDelayInfo for the current input frame: the phase step of the frame corrected by
    // the lag that best aligns its sinusoidal spectrum with the previous one; mFound, or false
    // without estimate. start and meanStretch are not used.
    bool getDelay(int windowIndex, double x, bool sync, int64_t start, double meanStretch, bool estimate);
    // Anchors the frame's phases at its estimated delay (or the shape master's) and advances the
    // shape-invariant phase state; returns the frame's phase-advance interval.
    double prepareShapeInvariant(int windowIndex, double dt, bool restartFrame);
    // Decodes S once per delay candidate and blends the second candidate's phases in.
    void decodeShapeCandidates(SynthFrame& S, DataFrame& F, int64_t start, bool synth, double phaseStep);
    // First pass of a frame under inter-channel synchronisation: the look-ahead estimate (only the
    // shape master's frame estimates), handed over to the other channels.
    void lookAheadShapeDelay(const DataFrame& F, int W, double centreDist, bool sync, double hop, double dil);
    // Second pass: every channel has made its first pass over this frame.
    bool shapeHandOverReady() const;
    ShapeDelayInfo mShapeDelayInfo;
    int64_t mShapeFrameNumber = -1;  // frames through the first pass, counted from 0
    int mSharedShapeRecords = 0;     // frames whose record came from the shared one
    norvix::Vector<float> mvShapePhasePost;  // phase state of the second delay candidate
    norvix::Vector<float> mvShapeSinAmp;
    norvix::Vector<std::complex<float>> mvShapeCplx1;
    norvix::Vector<std::complex<float>> mvShapeCplx2;

    // ---- Sizes
    int mFftSize = 0;
    double mSampleRate = 0.0;
    double mBinWidth = 0.0;
    int mWinMax = 0;  // largest window length of table 0

    // ---- Overlap-add
    norvix::Vector<float> mvSignalSum;
    std::vector<norvix::Vector<float>> mvSquaredWindows;
    // The summed squared windows of a block, with the layout that made them: the block's length,
    // then offset, read position, length and window of each frame added. While the frames keep
    // falling the same way (a steady hop repeats a few layouts), a block takes its sums and their
    // extremes from here instead of adding the windows again.
    // A stretch by a fractional factor cycles through some tens of layouts: they are kept by a
    // hash of the layout, in two neighbouring places.
    struct WindowSums {
        std::vector<int32_t> layout;
        std::vector<float> sums;
        float smallest = 0.0f;
        float largest = 0.0f;
        uint64_t lastUse = 0;
    };
    static constexpr int kKeptWindowSums = 128;
    std::vector<WindowSums> mWindowSums;
    uint64_t mWindowSumsUses = 0;
    std::vector<int32_t> mWindowLayout;
    const WindowSums* mBlockWindowSums = nullptr;
    // Duplicates ("-dup") are summed and normalised apart, by their own windows: laid between
    // the frames they copy, they would otherwise be divided by the gaps of a weak overlap.
    norvix::Vector<float> mvDupSignalSum;
    std::vector<float> mvDupWindowSum;
    bool mBlockHasDuplicates = false;

    // ---- Output time line
    int64_t mOutPos = 0;
    int64_t mStartPos = 0;
    bool mFirstBlock = true;
    bool mInputEnded = false;
    bool mRamp = false;
    float mRampStep = 0.0f;
    float mRampGain = 0.0f;
    int mMaxSegments = 20;

    // ---- Time map
    KRVQueue<TimeMapSegment*> mSegmentQueue{true};
    double mSynPos = 0.0;
    double mLastCentre = kFarPast;
    double mPrevTime = 0.0;
    double mLastSyncPos = kFarPast;
    double mSynDist = 0.0;

    // ---- Synthesis frames and phases
    KRVQueue<SynthFrame*> mFrameQueue{true};
    norvix::Vector<float> mvSynPhase;
    norvix::Vector<float> mvTmpPhase;
    norvix::Vector<float> outPhase;
    norvix::Vector<float> mvSavedPhase;
    norvix::Vector<float> mvShapePhase;
    norvix::Vector<std::complex<float>> mvRelocation;  // N/2 + 1 values
    std::unique_ptr<SynthFrame> mShapeFrame;
    spekra::PlanHandle* mPlan = nullptr;

    // ---- Peak-region mapping
    int mLastSinBin = 0;
    norvix::Vector<std::complex<float>> mvMappedSinCplx;
    norvix::Vector<float> mvMappedSinAmp;
    norvix::Vector<std::complex<float>> mvSinCplxCache;
    double mSinCplxCacheTime = 0.0;
    int mSinCplxCacheIndex = 0;
    std::complex<float> mSinCplxCacheValue{0.0f, 0.0f};

    // ---- Randomisation
    norvix::Vector<uint8_t> mvRndMask;      // 1: the bin counts as unvoiced
    norvix::Vector<float> mvGainCurve;      // compensation gain per amount step
    float mCachedOverlap = -1.0f;           // overlap of mvGainCurve; -1 before the first
    norvix::Vector<float> mvExpectedPhase;  // phases the previous frame would have reached
    SWindow vufCompWindow;
    norvix::Matrix<double> vufCompPoly;
    norvix::Matrix<double> vufCompPolyPrev;
    norvix::Vector<double> vufCompMu;
    norvix::Vector<double> vufCompMuPrev;
    int ampCompSteps = 100;
    float ampCompStep = 0.01f;
    norvix::Vector<float> mvVufCompSquares;
    norvix::Vector<float> mvVufCompAbscissa;
    Rand48 mRandom;  // the module's own generator, seeded with 1
    float mRandomScale = 1.0f / 2147483648.0f;

    // ---- Settings
    bool mlUnlock = true;
    int stdpv = 1;
    bool mlPrepTransfo = false;
    int mTransposeMode = 0;
    double mICPSFreq = -1.0;
    std::vector<int> mvICPSChans;
    int mICPSBins = 0;
    int mShapeInv = 0;
    int mShapeOverlapMethod = 2;
    float mShapeInterpCorrTh = 0.9f;
    float mShapeAmpSumTh = 0.999f;
    ParameterHandler mShapeRand;
    bool mlKeepVuf = true;
    bool mRndForce = false;
    bool mForceOrigPhases = false;
    float mVufC = 0.3f;
    float mVufEnd = 22000.0f;
    float mRndSin = 0.0f;
    float mRndVoi = 0.0f;
    int mSubdivisions = 0;
    std::vector<double> mvDupOffsets;
    std::vector<float> mvDupGains;
    std::vector<double> mvDupThird;
    bool mlMixUseResidual = false;
    int mVuPeakSlNumSlopes = 200;
    double mVuPeakSlMaxSlope = 5.0;
    int mVuPeakSlOversampling = 2;
    // "-syntr": the peak and envelope processing of the analysis, done here on every frame.
    std::unique_ptr<PeakProcessor> mPeakProcessor;
    std::unique_ptr<krv::EnvelopeProcessor> mEnvelopeProcessor;
    ParameterHandler mVuSinMix;
    ParameterHandler mVuNoiMix;
    bool mVuMixBelowVuf = false;
    float mVuMixBelowNf0 = 0.0f;
    norvix::Vector<float> mvPeakPrevPhase;
    norvix::Vector<float> mvPeakPhaseDelta;
    // Per frame (synthese_peaks.cpp): remixes or shifts the peaks, then transforms the envelope.
    void sfpProcessPeaks(DataFrameAna& frame);
    // The peak-slope tables are needed: residual remix or a transposition mode.
    bool peakSlopeTablesNeeded() const { return (mVuSinMix.isDefined() && mlMixUseResidual) || mTransposeMode != 0; }
    void setUpPeakProcessing(int channel);
    void connectPeakProcessing();
    void printPeakParams();
    // The input frame as an analysis frame for the peak processing; InternalError otherwise.
    DataFrameAna& peakFrame(const char* context, const char* message);
    double mMinOverSamp = 7.0;  // minimum synthesis oversampling
    double mSynSkip = 10.0;     // overlap limit: frames closer than W / limit are not heard
    int mParover = 1;
    bool mVectorCode = true;

private:
    void firstBlock(bool newInput);
    // Silent frames and segments up to the first frame (start mode 0); returns the first frame.
    SynthFrame* layPreRoll(const DataFrame& input, int w, double c);
    // Last output sample that no future synthesis frame can reach.
    int64_t completionLimit() const;
    void overlapAdd(int count);
    // The window sums of the layout in mWindowLayout, kept or newly added.
    const WindowSums& windowSumsFor(const std::vector<int32_t>& layout);
    void normalise(int count);
    // The synthesis frames and segments come from their queues' pools when they can.
    SynthFrame* queueFrame(int winSize, int sampleCount);
    TimeMapSegment* queueSegment();
    void addTimeMap(const DataFrame& input, double adv, double moved, double dil, double tr, double timeFactor, int W);
    void emitBlock(int count, int accepted, int changes);
    void compensateAmplitudes(SynthFrame& frame, const DataFrame& input, norvix::Vector<float>& P,
                              norvix::Vector<float>& T, norvix::Vector<float>& out, int vufBin, int endBin);
};

// Completes the newest synthesis frame of every channel that the caller lists for inter-channel
// phase synchronisation (the caller is the module of the last channel).
void syncMCPhaseDecode(Globals& settings, Module_Synthese& caller);

// Allocates and constructs the module; an allocation failure raises OutOfMemory.
Module_Synthese* new_synthetiseur(Globals* settings, int channel);
