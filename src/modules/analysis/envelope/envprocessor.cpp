// The envelope processor's set-up: settings at initParams, sizes and shared tables at connect.
#include "modules/analysis/envelope/envprocessor.h"

#include <algorithm>
#include <cmath>

#include "dsp/critical_bands.h"
#include "modules/analysis/envelope/envscaling.h"
#include "modules/analysis/glottal/glottal_pulse.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/equal_loudness.h"
#include "runtime/settings/globals.h"
#include "runtime/settings/inputparams.h"

namespace krv {

namespace {

constexpr const char* kInitContext = "krv::EnvelopeProcessor::initParams\n";
constexpr const char* kConnectContext = "krv::EnvelopeProcessor::connect\n";
// Both the linear and the logarithmic radiation curve are added under this one number, so the two
// components must keep using the same value.
constexpr int32_t kRadiationPart = 4;

// Gives the text to the handler and reads it; an empty text leaves the handler undefined.
void readHandler(ParameterHandler& handler, const std::string& text, norvix::Vector<double>& slots, int channel,
                 float slotDefault) {
    handler.setText(text);
    handler.read(slots, channel, slotDefault);
}

}  // namespace

EnvelopeProcessor::EnvelopeProcessor() = default;

EnvelopeProcessor::~EnvelopeProcessor() = default;

// Has to run before connect, which relies on the globals pointer, the equal-loudness pointer and
// the scaling handlers set here. The steps depend on each other: the true-envelope flags are
// copied first because the refusals test them, and the glottal handlers are read before the model
// flags that ask whether they are defined.
void EnvelopeProcessor::initParams(Globals* globals, const AnalysisParams& settings, bool shapeInvariant, int channel,
                                   int32_t ownerContext) {
    // 1. The members that need the settings object and the owner context.
    mGlobals = globals;
    mOwnerContext = ownerContext;
    mShapeInvariant = shapeInvariant;
    // emplace builds a new, inactive object, so a second initParams drops the file and the read
    // position of the first.
    mWarpParams.emplace(globals, ownerContext);
    mDynScaleParams.emplace(globals, ownerContext);
    mDynScaleFreq = settings.mEnvScalDl;
    mRndVufke = true;
    // Points into the settings object and is not owned, so globals must outlive the processor.
    mEqualLoudness = &globals->mEqualLoudness;
    norvix::Vector<double>& slots = globals->mHostUserData;

    // 2. Plain settings.
    mTrVure = settings.mTrVure;
    mTrVureAux = settings.mTrVure2;
    mEnvTranspInHz = settings.mEnvTrHz;
    mEnvTransp = settings.mEnvTr;
    // Only 0 and 2 are kept as they are; every other setting, 5 for example, becomes 1.
    mTranspMode = settings.mTransMode == 0 ? 0 : settings.mTransMode == 2 ? 2 : 1;
    mTrFilt = settings.mTrFilt;
    mUseTrueEnv = settings.mEnvTE;
    mKeepPhase = settings.mEnvP;
    mPreserveLoudness = settings.mEnvPl;
    mGlottScale = settings.mEnvRdFlag;

    // 3. Envelope scaling: a dynamic-scaling file, or a scaling factor; then the level.
    const int mode = settings.mEnvScalMode;
    // In this mode mEnvScal holds a file name or a control position, not a factor, so it goes to
    // the break-point reader and is not read into mEnvScale.
    if (mode == kEnvLevelDynamic) {
        mDynScaleParams->fct_init(settings.mEnvScal.c_str(), 1);
        // fct_init can return without activating anything: a negative control position such as
        // "@-1@" does so. Dynamic scaling was asked for explicitly, hence the error.
        if (!mDynScaleParams->isActive()) throw ParameterFileError(kInitContext, settings.mEnvScal, -1);
    } else {
        readHandler(mEnvScale, settings.mEnvScal, slots, channel, 1.0f);
    }
    readHandler(mEnvLevelScale, settings.mEnvScal2, slots, channel, 1.0f);

    // 4. The first processor of the run decides the level-scaling mode of the shared curve.
    mEqualLoudness->setModeOnce(globals->mLoudnessMutex, mode);

    // 5, 6. What needs the true envelope.
    mGciEstimation = settings.mEnvGlMrk;
    if (mGciEstimation && (!mKeepPhase || !mUseTrueEnv))
        throw ParameterError(kInitContext, "true envelope with phase needed for gci estimation", -1);
    mExSourceActive = settings.mVuRepFlag;
    // The open-coefficient text is tested directly because its handler is read only in step 7. An
    // Rd text alone is not refused here; without the true envelope step 8 just leaves the glottal
    // model off.
    if ((mExSourceActive || !settings.mEnvGl[0].empty()) && !mUseTrueEnv) {
        format_string(mMsgBuf, "%s", lang_getmessage("analyse-fft:trueenvneeded"));
        throw ParameterError(kInitContext, mMsgBuf, -1);
    }

    // 7. Glottal parameters.
    readHandler(mGlottRd, settings.mEnvRd, slots, channel, 1.0f);
    readHandler(mGlottOpenCoef, settings.mEnvGl[0], slots, channel, 0.65f);
    // Voiced/unvoiced replacement needs some source, so Rd falls back to 1.0 when neither
    // description is given. This has to precede the isDefined tests of step 8.
    if (mExSourceActive && !mGlottRd.isDefined() && !mGlottOpenCoef.isDefined())
        mGlottRd.readOrDefault(slots, channel, 1.0f);
    readHandler(mGlottRdNew, settings.mEnvRdNew, slots, channel, -1.0f);
    readHandler(mGlottOpenCoefNew, settings.mEnvGlNew[0], slots, channel, 0.65f);
    readHandler(mGlottAm, settings.mEnvGl[1], slots, channel, 0.7452f);
    readHandler(mGlottAmNew, settings.mEnvGlNew[1], slots, channel, 0.7452f);
    readHandler(mGlottTa, settings.mEnvGl[2], slots, channel, 0.038f);
    readHandler(mGlottTaNew, settings.mEnvGlNew[2], slots, channel, 0.038f);

    // 8. The glottal model, and the run-wide "-rnd_vufke" value that follows from it unless given.
    ProcessingParams& proc = globals->mProc;
    const bool sourceGiven = mGlottRd.isDefined() || mGlottOpenCoef.isDefined();
    mGlottalModelActive = sourceGiven && mUseTrueEnv;
    // An explicit option wins. Otherwise the value is the opposite of the model flag: Rd given
    // with the true envelope yields false, no glottal source yields true. mRndVufkeSet is left
    // alone, so a later processor again derives its own value and stores it run-wide.
    const bool keepVuf = proc.mRndVufkeSet ? proc.mRndVufke : !mGlottalModelActive;
    proc.mRndVufke = keepVuf;
    mRndVufke = keepVuf;

    // 9.
    if (mGlottalModelActive) mRdEstimator.initParams(settings.mEnvRdPar);

    // 10.
    mGlottalTargetSet = mGlottOpenCoefNew.isDefined() || mGlottRdNew.isDefined() || mGlottAmNew.isDefined() ||
                        mGlottTaNew.isDefined();

    // 11.
    if (!settings.mEnvWarp.empty()) mWarpParams->fct_init(settings.mEnvWarp.c_str(), 1);
}

bool EnvelopeProcessor::modifiesEnvelope() const {
    // Level scaling, loudness preservation and a source without a target do not count as changes
    // here.
    return mEnvScale.isDefined() || dynScalingActive() || warpingActive() || mGlottalTargetSet;
}

void EnvelopeProcessor::connect(int fftSize, double sampleRate) {
    // 1.
    const int N = fftSize;
    // Bins 0 to N/2 inclusive: N = 4096 gives B = 2049.
    const int B = N / 2 + 1;
    mFftSize = N;
    mSampleRate = sampleRate;
    mInvSampleRate = 1.0 / sampleRate;
    mBinWidth = static_cast<float>(sampleRate / N);

    // 2.
    mWorkAmp.reserve(N);
    mWorkBins.reserve(B);
    mWorkCplx.reserve(B);

    // 3. The critical bands of the bins up to 8 kHz.
    mLoudnessBands.mBands.clear();
    if (mPreserveLoudness) {
        // The factor 0.5 caps the range at half the sample rate. With N = 4096, 44100 Hz gives
        // 4096 * 0.1814, cut to 743 bins, while 8000 Hz gives 2048 instead of 4096.
        const int bins = static_cast<int>(N * std::min(8000.0 / sampleRate, 0.5));
        makeCriticalBands(mLoudnessBands.mBands, bins, mBinWidth);
    }

    // 4. The run's curve, computed by the first processor for its own bins.
    if (mEqualLoudness) {
        mEqualLoudness->computeShared(mGlobals->mLoudnessMutex, N, sampleRate);
        const int curveBins = mEqualLoudness->curve(false).size();
        const bool usesCurve = mEnvScale.isDefined() || dynScalingActive() || mPreserveLoudness;
        // The curve has one value per bin, so it fits only processors with the same FFT size.
        // Those that never use it may differ. The message turns bins back into a size: 2049 bins
        // are reported as 4096.
        if (usesCurve && curveBins != B) {
            format_string(mMsgBuf, lang_getmessage("analyse-fft:envcurvesize"), 2 * (curveBins - 1), N);
            throw ParameterError(kConnectContext, mMsgBuf, -1);
        }
    }

    // 5.
    mRdEstimator.mHarmonics.reserve(B);
    mRdEstimator.mModelSpectrum.reserve(B);
    mRdEstimator.mQuotient.reserve(B);
    mRdEstimator.mMinPhase.reserve(B);
    mRdEstimator.mResidualPhases.reserve(B);
    mGciEstimator.reserve(N);

    // 6. Lip radiation: the bin index, with 1 at the zero-frequency bin so that its log is 0.
    norvix::Vector<float> radiation(B);
    // The amplitude grows in proportion to frequency, doubling per octave: bins 1, 2 and 4 get 1,
    // 2 and 4.
    for (int k = 0; k < B; ++k) radiation[k] = k == 0 ? 1.0f : float(k);
    mRadiationAmp.clear();
    mRadiationAmp.mIsLog = 0;
    mRadiationAmp.addComponent(radiation, kRadiationPart);
    mRadiationAmpLog.clear();
    // Derived from the linear component's stored vector, which therefore has to be filled first.
    mRadiationAmpLog.addComponent(envLog(mRadiationAmp.mvPart), kRadiationPart);
    mRadiationAmpLog.mIsLog = 1;
    // A quarter turn, pi/2, the same for all bins: together with an amplitude proportional to
    // frequency this is the response of a differentiator.
    mRadiationPhase = 1.5707964f;

    // 7.
    if (dynScalingActive()) mDynScaleParams->mCur.initWindow(mDynScaleFreq, sampleRate, N);
}

void EnvelopeProcessor::glottalPulseSpectrum(float f0, float alpha, float am, float te, float ta, float epar,
                                             float fmax, float& level, norvix::Vector<float>& amp,
                                             norvix::Vector<float>* phase) {
    // The krv:: qualifier is required, since the member of the same name hides the free function.
    // The FFT size and sample rate come from connect, which must have run, and mWorkCplx is lent
    // as scratch, so its contents do not survive the call.
    krv::glottalPulseSpectrum(mFftSize, mSampleRate, mGlottModel, mWorkCplx, f0, alpha, am, te, ta, epar, fmax, level,
                              amp, phase);
}

}  // namespace krv
