// The FFT analysis method: construction, the settings copied at init, the owned components and
// the feature predicates.
#include "modules/analysis/fft/analyse-fft.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <new>

#include "dsp/spekra_fft.h"
#include "dsp/true_envelope.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/fft-module.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "modules/synthesis/resample.h"
#include "norvix/norvix_error.h"
#include "runtime/cnumber.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/util.h"

namespace {

// Builds the FFT analysis method and turns the user's settings into its members. new_fft creates
// the module, hands it the method, sets mVoicingOn and then calls init, whose steps depend on each
// other: the envelope processor must be settled before the true-envelope estimator, and nearly all
// settings before the representation is chosen. The predicates at the end combine the stored
// settings and tell the frame stages, such as transferFrame, which data a frame has to carry. They
// hold only once init has finished.
constexpr int kEnvMethodLpc = 260;
constexpr int kEnvMethodDiscreteCepstrum = 257;
constexpr int kEnvMethodTrueEnvelope = 267;

// Splits text at its first comma: the part before it, and whether there was one.
std::string before_comma(const std::string& text, std::string* rest) {
    // Only the first comma splits: "0.8,0.5,V" gives "0.8" and the rest "0.5,V". The rest is empty
    // both without a comma and with nothing after it, so callers that must tell these apart search
    // for the comma themselves.
    const size_t comma = text.find(',');
    if (comma == std::string::npos) {
        if (rest) rest->clear();
        return text;
    }
    if (rest) *rest = text.substr(comma + 1);
    return text.substr(0, comma);
}

}  // namespace

Fft::Fft(Module_Analyseur* owner, int channel) : AnalysisMethod(owner), mChannel(channel) {
    // Every stage position starts at the end marker, which stands for no frame yet.
    const Position none = mFrameQueue.end();
    mClassifyIt = mTransPeakIt = mTransDetIt = mTransMoveLimit = mTransMoveScanIt = mTransMoveIt = none;
    mPhaseSyncIt = mVufLimit = mVufIt = mEnvScanIt = mEnvIt = mEnvSegmentStart = mPeakIt = mOutIt = none;
}

Fft::~Fft() {
    // The explicit resets fix the order of destruction: the resampler goes before its input frame,
    // and the envelope processor last. Left to the member order, the envelope processor would go
    // first.
    demodResampler.reset();
    demodInFrame.reset();
    // The plan handle is a raw pointer, so no member destructor frees it.
    spekra::deletePlanHandle(mPlanHandle);
    mPlanHandle = nullptr;
    mTrueEnv.reset();
    mPeakProcessor.reset();
    mEnvProcessor.reset();
}

Globals& Fft::settings() const { return *mOwner->mGlobals; }

int Fft::input() const { return mOwner->mTrack; }

Module_Analyseur* new_fft(const AnalysisParams& settings, Globals* globals, int channel, int input) {
    Module_Analyseur* module = new_analyseur(settings, globals, channel, input, kModuleTypeFftAnalysis);
    try {
        auto method = std::make_unique<Fft>(module, channel);
        Fft* fft = method.get();
        // The module now owns the method; fft stays valid because moving the pointer does not move
        // the object.
        module->mMethod = std::move(method);
        module->mDescription = "FFT analysis module";
        module->mRunName = "run_fft";
        // Must precede init, which passes the flag to the envelope processor and reads it again
        // when choosing the representation.
        fft->mVoicingOn = globals->mProc.mShape != 0;
        fft->init(settings);
        return module;
    } catch (const krv::KRVError&) {
        // Rethrown unchanged, so the caller still sees the original error type. The handler for
        // std::bad_alloc has to stand before the one for std::exception, its base class, or
        // running out of memory would get the general text.
        delete module;
        throw;
    } catch (const std::bad_alloc& failure) {
        delete module;
        fatal_error(lang_getmessage("analyse:modallocerror"), "new_fft", failure.what());
    } catch (const std::exception& failure) {
        delete module;
        fatal_error("new_fft::failed\nerror message:: %s\n", failure.what());
    }
}

void Fft::init(const AnalysisParams& a) {
    Globals& g = settings();
    norvix::Vector<double>& slots = g.mHostUserData;

    // 1. Plain copies.
    mRepresentation = static_cast<uint32_t>(a.mSpectrumRep);
    mEnvMethod = a.mEnvMethod;
    mStopDiff = a.mEnvFactor;
    mTransposeMode = a.mTransMode;
    mVoicingDataOut = a.mOutputV;
    mVoicingFileOut = a.mOutputVuf;
    mEnvOutput = a.mOutputEnv;
    mSynTransform = a.mSynTr;

    // 2. The envelope processor stays when a transposition is requested or it has work to do.
    mEnvProcessor = std::make_unique<krv::EnvelopeProcessor>();
    mEnvProcessor->initParams(&g, a, mVoicingOn, mChannel, mOwner->mBranch);
    const bool needed = needsEnvelopeProcessing(mEnvProcessor.get());
    if (g.mProc.mTransFlag || needed) {
        // Kept for transposition alone, the processor gets an envelope only for frames that really
        // are transposed; see needsEnvelopeForFrame.
        mEnvOnly = !needed;
    } else {
        mEnvProcessor.reset();
    }

    // 3. The FFT size as a power of two.
    const int fftSize = nextPowerOfTwo(a.mFftSize);

    // 4. Demodulated voicing needs a resampler; built directly so that every failure ends here.
    mDemodMode = a.mVuDem;
    if (mDemodMode != 0) {
        try {
            demodResampler = std::make_unique<Module_Resampler>(&g, mChannel);
        } catch (const std::exception& failure) {
            fatal_error("Fft::init::new Module_Resampler::failed\nerror message:: %s\n", failure.what());
        }
    }

    // 5. Voicing error level and its fade.
    mVoicingBands = a.mVuNument;
    std::string fade;
    const std::string level = before_comma(a.mVuErrlev, &fade);
    mNoiseErrLevel.initParam(level, slots, mChannel, 0.1f);
    // The fade is set up only when a comma was given: "0.2,0.05" sets level 0.2 and fade 0.05,
    // while "0.2" leaves the fade handler as constructed.
    if (a.mVuErrlev.find(',') != std::string::npos) mNoiseErrLevelFade.initParam(fade, slots, mChannel, 0.0f);

    // 6.
    mVoicingThreshold = a.mVuRth;
    mVoicingFreqLo = a.mVuFrLo;
    mVoicingFreqHi = a.mVuFrHi;
    mVoicingFactor = a.mVuFac;
    mLowSinPartLimit.initParamStrict(a.mVuF0limHi, slots, mChannel, 0.0f);
    // Bit 8 of the demodulation mode makes init skip this option, whatever its text.
    if (!(mDemodMode & 8)) mSinPartForce.initParam(a.mVuF0lim, slots, mChannel, 1.0f);

    // 7. Sizes and envelope orders.
    mFftSize = fftSize;
    mLpcOrder.initParam(a.mEnvSpec, slots, mChannel, 30.0f);
    // The order stays below the FFT size, at most 1023 for 1024 points, so mFftSize has to be set
    // first.
    mTEnvOrder = std::min(a.mEnvOrder, mFftSize - 1);
    mTEnvMaxF0 = a.mEnvOrderHz;
    mAutoOrder = a.mEnvPlus;

    // 8. The true-envelope estimator.
    if (mEnvProcessor && mEnvProcessor->mUseTrueEnv) {
        mTrueEnv = std::make_unique<TrueEnvelope>();
        mTrueEnv->setCepWindow(a.mEnvMo);
        mTrueEnv->mFlags |= TrueEnvelope::kLogInput;
        if (mEnvProcessor->mKeepPhase) mTrueEnv->mFlags |= TrueEnvelope::kKeepPhase;
        if (mEnvMethod == kEnvMethodTrueEnvelope) {
            mPlanHandle = spekra::newPlanHandle();
            // new_fft turns this into its out-of-memory message after deleting the module.
            if (!mPlanHandle) throw std::bad_alloc();
        }
        mTrueEnv->mMaxIter = 200;
        mAutoOrderScale = a.mEnvF0sc;
    }

    // 9. Transients and the beat positions.
    mPreserveTransients = a.mP;
    // Preserving transients implies detecting them, but a.mOTFlag alone switches on detection
    // without preservation.
    mDetectTransients = a.mP || a.mOTFlag;
    mBeatFile = a.mTdBeatposSpec;
    if (mDetectTransients && !mBeatFile.empty()) {
        // The option stores [0] the subdivision, [1] the depth, [2] the width.
        mTrBeatSubdiv = a.mTdBeatpos[0];
        mTrBeatDepth = a.mTdBeatpos[1];
        mTrBeatWidth = a.mTdBeatpos[2];
        std::ifstream beats;
        open_paramstream(mBeatFile.c_str(), beats, false);
        // Reading stops at the end of the file or at the first text that is not a number; the
        // positions before it are kept in file order.
        double position;
        while (beats >> position) mBeatPositions.push_back(position);
    }

    // 10.
    mNoTransSync = a.mTdNosync;
    mPeakProcessor = std::make_unique<PeakProcessor>(&g, a, mChannel, input());
    mDilation[0] = a.mKeepUVT;
    mDilation[1] = a.mKeepUVD;

    // 11.
    mAutoStepPreserve = g.mInput[input()].mStepAuto && mPreserveTransients;
    mForceRandom = g.mProc.mRndForce;
    mPeakMinMaxFactor = a.mPdMinmax;
    mDurationFactor = a.mTdDurfac;
    mMinAmpLevel.initParamStrict(a.mTdMina, slots, mChannel, 0.0f);
    mMinRelLevel.initParamStrict(a.mTdMinren, slots, mChannel, 0.0f);
    mMinOffset = a.mTdMinoff;
    mKeepScale = a.mTdKsc;
    mMaxKeepTime = a.mTdMaxkeep;
    mPhaseSyncFactor = a.mPsFac;

    // 12. The sinusoid and noise mix of "-vu_remix": levels, then an optional V or F limit.
    std::string mixRest;
    // For "0.8,0.5,F2.5" the sinusoid level is 0.8, the noise level 0.5 and mMixBelowNF0 becomes
    // 2.5. A third part starting with V sets mMixBelowVuf instead.
    const std::string sinMix = before_comma(a.mVuRemix, &mixRest);
    mSinMix.initParamStrict(sinMix, slots, mChannel, 1.0f);
    if (mSinMix.isDefined()) {
        if (a.mVuRemix.find(',') == std::string::npos) {
            mNoiseMix.initParam(std::string(), slots, mChannel, 1.0f);
        } else {
            std::string limit;
            const std::string noiseMix = before_comma(mixRest, &limit);
            mNoiseMix.initParam(noiseMix, slots, mChannel, 1.0f);
            if (mixRest.find(',') != std::string::npos && !limit.empty()) {
                if (limit[0] == 'V') {
                    mMixBelowVuf = true;
                } else if (limit[0] == 'F') {
                    mMixBelowNF0 = static_cast<float>(krv::atof_c(limit.c_str() + 1));
                }
            }
        }
    }

    // 13.
    mMixUseResidual = a.mVuRes;
    mPeakSlopeCount = a.mVuPeakstN;
    mPeakMaxSlope = a.mVuPeakstF;
    mPeakSlopeOversamp = a.mVuPeakstM;
    mOrderControl.initParamStrict(a.mEnvOrderSpec, slots, mChannel, 0.0f);
    mOrderControlIsF0 = a.mEnvOrderIsF0max != 0;

    // 14.
    if (mEnvMethod == kEnvMethodDiscreteCepstrum)
        fatal_error("ERROR preserve envelope using discrete cepstre not yet implemented \n");

    // 15. Transient detection settings.
    mDetectAlgorithm = a.mTdInt;
    mAttackFactor = std::fabs(a.mTdAct);
    mHistoryFactor = a.mTdHis;
    mHarmBandCount = a.mTdHarmbdN;
    mHarmBandWidth = a.mTdHarmbdBw;
    mHarmIntegration = a.mTdHarmbdInteg;
    // The hold-off cannot go below minus the attack factor: with a factor of 2, -3 becomes -2
    // while -0.5 stays.
    mHoldOff = std::max(-std::fabs(a.mTdAct), a.mTdHoff);
    mStrengthEval = a.mTdEvstre;
    mEvalExp = a.mTdEvexp;
    // Stored squared, as the Wilson bounds expect: 2.5 becomes 6.25. Zero or a negative option
    // keeps the default.
    if (a.mTdG > 0.0f) mConfidence2 = a.mTdG * a.mTdG;
    mThreshFactor = a.mTdThresh;
    mHarmCoverCrit = a.mTdHarmbdCrit;
    // Without a positive value of its own the harmonic test shares the general threshold, which
    // therefore has to be assigned first.
    mHarmThreshFactor = a.mTdHarmbdThresh > 0.0f ? a.mTdHarmbdThresh : mThreshFactor;
    mHarmCoverLimit = a.mTdHarmbdCover;
    mBandEntropy = a.mTdNument;
    mTdBandLo = a.mTdBandLo;
    mTdBandHi = a.mTdBandHi;
    mClickLength = a.mTdDeclick;

    // 16.
    chooseRepresentation();

    // 17.
    initChannelSync();
}

// Replaces the requested representation where a feature needs another one. The branches are tried
// in order and the first match wins: a complex request with only an envelope change becomes
// kReprAmpPhase, but with transient detection on it becomes kReprAmpFreqSync. With no such feature
// the request stands.
void Fft::chooseRepresentation() {
    const uint32_t requested = mRepresentation;
    const bool envelopeChange = mEnvProcessor && mEnvProcessor->modifiesEnvelope();
    if (mDetectTransients || mPreserveTransients || mVoicingOn || needsPeakClassification() ||
        (mSynTransform && needsPeaks())) {
        mRepresentation = kReprAmpFreqSync;
    } else if (mTransposeMode != 0 && (requested == kReprComplex || requested == kReprAmpPhase || mSynTransform)) {
        mRepresentation = kReprAmpFreq;
    } else if ((envelopeChange || mSynTransform) && requested == kReprComplex) {
        mRepresentation = kReprAmpPhase;
    }
}

void Fft::initChannelSync() {
    Globals& g = settings();
    const int channels = g.mNumChannels;
    mICPSFreq = g.mProc.mIcps;
    const std::vector<int>& listed = g.mProc.mIcpsChannels;
    mvICPSChans.resize(static_cast<int>(listed.size()));
    for (int k = 0; k < mvICPSChans.size(); ++k) mvICPSChans[k] = listed[k];
    // A synchronisation frequency without a channel list means all channels.
    if (mvICPSChans.empty() && mICPSFreq > 0.0) {
        mvICPSChans.resize(std::max(channels, 0));
        for (int k = 0; k < mvICPSChans.size(); ++k) mvICPSChans[k] = k;
    }
    // max_element returns the end iterator for an empty list, which must not be dereferenced.
    if (!mvICPSChans.empty()) {
        const int largest = *std::max_element(mvICPSChans.begin(), mvICPSChans.end());
        if (largest >= channels) {
            std::string text;
            // Indices count from 0 but the message counts from 1: index 2 with two channels is
            // reported as 3, outside 1 to 2.
            format_string(text, lang_getmessage("leccmd:parameterrangei"), 1, channels, "-icps channel list",
                          largest + 1);
            throw krv::ParameterError("leccmd::\n", text, -1);
        }
    }
    mChannelMarks.assign(std::max(channels, 0), 0);
    mVufOutCount = 0;
    mVufOutFile = nullptr;
}

// ---- Predicates ----

bool Fft::usesExSource(const krv::EnvelopeProcessor* processor) const {
    // A null processor, as init leaves it when nothing needs one, counts as no.
    return processor && processor->mExSourceActive;
}

bool Fft::glottalModelActive(const krv::EnvelopeProcessor* processor) const {
    return processor && processor->mGlottalModelActive;
}

bool Fft::needsEnvelopeProcessing(const krv::EnvelopeProcessor* processor) const {
    // These outputs need the processor even when it leaves the envelope unchanged.
    if (mTEnvOutput || mEnvOutput || mSynTransform) return true;
    return processor && processor->modifiesEnvelope();
}

bool Fft::needsPeakClassification() const {
    // A sinusoid mix asks for classification only together with the residual; needsPeaks accepts
    // the mix alone.
    return (mSinMix.isDefined() && mMixUseResidual) || mTransposeMode != 0 || usesExSource(mEnvProcessor.get());
}

bool Fft::needsPeaks() const {
    return mSinMix.isDefined() || mTransposeMode != 0 || mVoicingOn || mForceRandom || mVoicingDataOut ||
           mVoicingFileOut || glottalModelActive(mEnvProcessor.get());
}

bool Fft::needsComplexTrend() const {
    if (mVoicingOn || mSinMix.isDefined() || mTransposeMode != 0 ||
        ((mVoicingDataOut || mVoicingFileOut) && (mDemodMode & 1)))
        return true;
    // Past this point only mSynTransform can ask for the trend, and then the conditions are those
    // of needsPeaks plus an active mExSourceActive.
    if (!mSynTransform) return false;
    return usesExSource(mEnvProcessor.get()) || mSinMix.isDefined() || mTransposeMode != 0 || mVoicingOn ||
           mForceRandom || mVoicingDataOut || mVoicingFileOut || glottalModelActive(mEnvProcessor.get());
}

// Transient detection judges where in the window a peak's energy lies, which it takes from the
// time reassignment, so it needs these values even when no reassigned spectrum is asked for.
bool Fft::needsTimeReassignment() const { return mReassignment || mSinMix.isDefined() || mDetectTransients; }

bool Fft::needsVUF() const {
    // A remix limited to the voicing frequency needs it settled.
    return mVoicingOn || mMixBelowVuf || mForceRandom || mVoicingDataOut || mVoicingFileOut || glottalModelActive(mEnvProcessor.get());
}

bool Fft::needsFreqUnwrap() const {
    // Tests the representation settled by chooseRepresentation, not the requested one.
    return (mRepresentation == kReprAmpFreq || mRepresentation == kReprAmpFreqSync) && !mOwner->mFirstRun;
}

bool Fft::needsEnvelopeForFrame(const DataFrame& fftFrame) const {
    if (!mEnvProcessor) return false;
    if (!mEnvOnly) return true;
    // The tolerance, about 1.2e-7, lets a factor of 1 with rounding noise count as untransposed,
    // while 1.06 asks for an envelope.
    return std::fabs(fftFrame.mHeader.transp_ke_factor - 1.0) > FLT_EPSILON;
}

const char* getAnalDataTypeText(uint32_t code) {
    // The mask drops the bits outside the representation field, so a code carrying further flags
    // still finds its text.
    switch (code & kReprMask) {
        case kReprComplex:
            return lang_getmessage("analyse-fft:complex");
        case kReprAmpPhase:
            return lang_getmessage("analyse-fft:linampphase");
        case kReprAmpFreq:
            return lang_getmessage("analyse-fft:linampfreq");
        case kReprAmpFreqSync:
            return lang_getmessage("analyse-fft:linampfreqps");
        default:
            return lang_getmessage("analyse-fft:unknown");
    }
}
