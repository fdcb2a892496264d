// The per-frame envelope transformation: warping and transposition of the filter envelope,
// replacement of the glottal excitation, static or dynamic scaling, and the component
// bookkeeping that proves the result complete. Leaves either the transformed envelope in the
// frame's spectrum or the change (transformed - estimated) in mEnv and mEnvPha.
#include <cfloat>
#include <cmath>

#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/envelope/envscaling.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "modules/connexion.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace krv {

namespace {

// Splits the log envelope into filter and excitation, so that only the filter is warped, then
// joins them again before or after scaling. The estimate stays in env while the result is built in
// mvEnvAmpTransformed and mvEnvPhaTransformed; mCont records which components each one holds.
// Without writeOut the two are subtracted at the end, so whatever is added to one side must be
// matched on the other. With writeOut only the result counts, and it must be complete. Silent
// frames and frames without an envelope leave early.
constexpr int kNoEnvelopeCategory = 32;
// Contents are bit sets, and 15 is all four bits. The checks below add them instead of combining
// them with OR, so a component held twice fails as well as one held by neither side: 14 + 1 = 15
// passes, but 14 + 5 = 19 does not, although 14 | 5 is 15.
constexpr int32_t kComplete = 15;
constexpr int32_t kExcitation = 1;
constexpr int32_t kRadiation = 4;

// Raised for settings that cannot be met without an envelope; inconsistent internal state throws
// InternalError instead.
[[noreturn]] void noEnvelope(const char* text) { throw LogicError(text, kNoEnvelopeCategory, -1); }

// Values of a component into a strided view of the frame (as many as both hold).
void copyIntoView(const norvix::Vector<float>& values, norvix::VectorSlice<float>& view) {
    const int n = std::min(values.size(), view.size());
    for (int k = 0; k < n; ++k) view[k] = values[k];
}

}  // namespace

void EnvelopeProcessor::transformEnvelope(DataFrameAna& frame, PeakProcessor* peaks, bool writeOut,
                                          bool levelFlag) {
    norvix::Vector<double>& slots = mGlobals->mHostUserData;
    const double t = frame.mHeader.inSegEndTime;
    auto P = [&](ParameterHandler& handler) { return handler.getValue(t, slots); };
    auto P0 = [&](ParameterHandler& handler) { return handler.getValueKeepZero(t, slots); };
    EnvComponent<false>& env = frame.mEnv;
    EnvComponent<true>& envPha = frame.mEnvPha;
    EnvComponent<false>& source = frame.mExSourceFilAmp;
    EnvComponent<true>& sourcePha = frame.mExSourcePha;

    // 1. Without an envelope only the requests that need one are refused.
    if (env.mvPart.empty()) {
        // At the end of the data a missing envelope is accepted whatever the settings. Otherwise a
        // factor of 1 passes, as it asks for no change, while 0.8 throws.
        if (frame.mHeader.mEndOfData) return;
        if ((mEnvScale.isDefined() && std::fabs(P(mEnvScale) - 1.0) > FLT_EPSILON) || dynScalingActive())
            noEnvelope(" Fft::transformEnvelope:: envelope scaling requested but no envelope available!!");
        if (mEnvLevelScale.isDefined() && std::fabs(P(mEnvLevelScale) - 1.0) > FLT_EPSILON)
            noEnvelope(" Fft::transformEnvelope:: envelope mean scaling requested but no envelope available!!");
        if (std::fabs(frame.mHeader.transp_ke_factor - 1.0) > FLT_EPSILON)
            noEnvelope(" Fft::transformEnvelope:: envelope transposition requested but no envelope available!!");
        return;
    }

    // 2.
    const FrameExtHeader& ext = frame.mHeader.getExtHeader("krv::EnvelopeProcessor::transformEnvelope");
    const bool keepOrig = !writeOut;
    if (mKeepPhase && envPha.mvPart.empty())
        throw InternalError("error::transformEnvelope::No phase component present in signal envelope.", -1);
    const float levelValue = ext.mNormFact;

    // 3. Silent frames: static scaling only, no warping, no source, a zero phase change.
    if (frame.mZeroFrame) {
        mvEnvAmpTransformed = env;
        if (mKeepPhase) mvEnvPhaTransformed = envPha;
        if (mEnvScale.isDefined()) {
            const float s = float(P(mEnvScale));
            const float l = mEnvLevelScale.isDefined() ? float(P(mEnvLevelScale)) : 1.0f;
            // The energy factor is 1 here, so h = ln(1) / 2 = 0 and the scaling adds no energy
            // offset.
            scaleAmpEnvelope(mEqualLoudness, mvEnvAmpTransformed.mvPart, s, l, 1.0f, levelValue, writeOut,
                             levelFlag, nullptr);
            if (mKeepPhase) mvEnvPhaTransformed.mvPart *= s;
        }
        if (writeOut) {
            copyIntoView(mvEnvAmpTransformed.mvPart, frame.mRealView);
            if (mKeepPhase) copyIntoView(mvEnvPhaTransformed.mvPart, frame.mImagView);
            return;
        }
        env.assignComponent(mvEnvAmpTransformed - env, env.mCont, env.mIsLog, frame.mEnergyNormFact);
        envPha.mvPart = 0.0f;
        return;
    }

    // 4. Shape-invariant excitation: the complete envelope regenerates the frame's peaks.
    if (mExSourceActive && mShapeInvariant) {
        // The envelope must reach this step without its excitation, since the source brings it and
        // a shared bit breaks the sum. For example, 10 + 5 is complete by itself, while 10 + 1 =
        // 11 lacks radiation, which is then multiplied in from mRadiationAmp.
        const int32_t ce = env.mCont, cx = source.mCont;
        const int n = env.mvPart.size();
        mWorkAmp.resize(n);
        const bool sourceLog = source.mIsLog;
        const bool withRadiation = !((ce | cx) & kRadiation);
        if (!withRadiation && ce + cx != kComplete)
            throw InternalError("mExSourceFilAmp + ana->mEnv do not create complete envelope", -1);
        if (withRadiation && ce + cx + kRadiation != kComplete)
            throw InternalError("mExSourceFilAmp + ana->mEnv + mRadiationAmp do not create complete envelope", -1);
        for (int k = 0; k < n; ++k) {
            // The envelope is logarithmic but the source may be linear, and the product must come
            // out linear either way: an envelope value of ln 2 with a linear source value of 3
            // gives 6.
            float value = sourceLog ? std::exp(env.mvPart[k] + source.mvPart[k])
                                    : source.mvPart[k] * std::exp(env.mvPart[k]);
            if (withRadiation) value *= mRadiationAmp.mvPart[k];
            mWorkAmp[k] = value;
        }
        mWorkPha.resize(n);
        if (mKeepPhase) {
            const int32_t cp = envPha.mCont, cq = sourcePha.mCont;
            if ((cp | cq) & kRadiation) {
                if (cp + cq != kComplete)
                    throw InternalError("ana->mExSourcePha + ana->mEnvPha do not create complete envelope", -1);
                for (int k = 0; k < n; ++k) mWorkPha[k] = envPha.mvPart[k] + sourcePha.mvPart[k];
            } else {
                if (cp + cq != kComplete - kRadiation)
                    throw InternalError("ana->mExSourcePha + ana->mEnvPha + Radiation do not create complete envelope",
                                        -1);
                for (int k = 0; k < n; ++k)
                    mWorkPha[k] = envPha.mvPart[k] + sourcePha.mvPart[k] + mRadiationPhase;
            }
        } else {
            for (int k = 0; k < n; ++k) mWorkPha[k] = sourcePha.mvPart[k] + mRadiationPhase;
        }
        // The phase envelope is left for the later steps: the replacement places its phases on the
        // frame's own pulse time.
        if (!peaks)
            throw InternalError("krv::EnvelopeProcessor::transformEnvelope::", "no peak processor to rebuild the peaks\n",
                                -1);
        peaks->replacePeaks(frame, mRndVufke, mWorkAmp);
    }

    // 5. The filter envelope alone is warped.
    if ((env.mCont & kExcitation) && !source.mvPart.empty()) {
        // This changes the frame's own envelope. When the difference is wanted, step 7 has to add
        // the source back to env in the cases where the result also receives one.
        env.remComponent(source);
        if (mKeepPhase) envPha.remComponent(sourcePha);
    }

    // 6.
    warpEnvelope(frame.mHeader, float(ext.mF0), env, envPha, mvEnvAmpTransformed, mvEnvPhaTransformed);

    // 7. The excitation: replaced by the target source, or put back as it was.
    if (!source.mvPart.empty()) {
        if (mGlottalTargetSet) {
            if (frame.mSourceNoiseLevel > 0.0f) {
                // The measured source must return to the estimate before glottalPulseSpectrum
                // overwrites it below. Done later, the estimate would get the new pulse and the
                // change of source would vanish from the difference.
                if (keepOrig) {
                    env.addComponent(source);
                    if (mKeepPhase) envPha.addComponent(sourcePha);
                }
                // The negative te marks that no pulse has been set. If it is still not positive
                // after the parameters are read, for instance with Rd at 0, the measured source is
                // kept.
                float am = 0.7452f, te = -1.0f, ta = 0.038f, epar = 1.0f, alpha = 0.0f;
                if (mGlottRdNew.isDefined()) {
                    const double rd = P0(mGlottRdNew);
                    if (rd > 0.0) alpha = mGlottModel.getGlottParsFromRd(rd, am, te, ta, epar);
                } else {
                    if (mGlottOpenCoefNew.isDefined()) te = float(P0(mGlottOpenCoefNew));
                    if (mGlottAmNew.isDefined()) am = float(P(mGlottAmNew));
                    if (mGlottTaNew.isDefined()) ta = float(P(mGlottTaNew));
                    alpha = mGlottModel.getGlottPars(am, te, ta, epar);
                }
                if (te > 0.0f) {
                    glottalPulseSpectrum(float(ext.mF0), alpha, am, te, ta, epar, float(ext.mVUFreq),
                                         frame.mSourceNoiseLevel, source.mvPart,
                                         mKeepPhase ? &sourcePha.mvPart : nullptr);
                    // The new values are tagged as linear and as excitation plus radiation (1 +
                    // 4), so the filter has to supply the remaining 10 to reach 15.
                    source.mIsLog = 0;
                    source.mCont = 5;
                    sourcePha.mCont = 5;
                }
                // Added here, the source is scaled along with the filter; without mGlottScale it
                // waits until step 9 and keeps its own level.
                if (mGlottScale) {
                    mvEnvAmpTransformed.addComponent(source);
                    if (mKeepPhase) mvEnvPhaTransformed.addComponent(sourcePha);
                }
            }
        } else if (mGlottScale) {
            mvEnvAmpTransformed.addComponent(source);
            if (keepOrig) env.addComponent(source);
            if (mKeepPhase) {
                mvEnvPhaTransformed.addComponent(sourcePha);
                if (keepOrig) envPha.addComponent(sourcePha);
            }
        }
    }

    // 8. Scaling.
    if (mEnvScale.isDefined() || dynScalingActive()) {
        float s;
        FBpf_DynScale* entry = nullptr;
        if (dynScalingActive()) {
            // The factors have to be interpolated for this frame before mCur is handed on. Dynamic
            // scaling wins when a static factor is defined too.
            mDynScaleParams->fct_interpol(frame.mHeader);
            s = -1.0f;
            entry = &mDynScaleParams->mCur;
        } else {
            s = float(P(mEnvScale));
        }
        const float l = mEnvLevelScale.isDefined() ? float(P(mEnvLevelScale)) : 1.0f;
        // With static scaling, s stretches the distance from the mean level and l scales the mean
        // itself. With writeOut and levelFlag off, s = 2, l = 1 and a mean of -3, a value of -2
        // becomes 2 * 1 - 3 = -1.
        scaleAmpEnvelope(mEqualLoudness, mvEnvAmpTransformed.mvPart, s, l, frame.mEnergyNormFact, levelValue,
                         writeOut, levelFlag, entry);
        // Under dynamic scaling s is only a marker: the phase envelope stays unscaled.
        if (mKeepPhase && !entry) mvEnvPhaTransformed.mvPart *= s;
    }

    // 9. The excitation back into the result.
    const bool putBack = keepOrig ? (mGlottalTargetSet && !mGlottScale) : (!mGlottalTargetSet || !mGlottScale);
    if (!source.mvPart.empty() && frame.mSourceNoiseLevel > 0.0f && putBack) {
        mvEnvAmpTransformed.addComponent(source);
        if (mKeepPhase) mvEnvPhaTransformed.addComponent(sourcePha);
    }

    // 10. Result.
    if (writeOut) {
        copyIntoView(mvEnvAmpTransformed.mvPart, frame.mRealView);
        if (mKeepPhase) copyIntoView(mvEnvPhaTransformed.mvPart, frame.mImagView);
        // The check follows the copy, so when it throws the frame's spectrum has already been
        // overwritten.
        if (mvEnvAmpTransformed.mCont != kComplete) {
            print_threadsafe("transformedEnv %d != %d\n", int(mvEnvAmpTransformed.mCont), int(kComplete));
            throw InternalError("krv::EnvelopeProcessor::transformEnvelope:: output envelop is not complete\n", -1);
        }
    }
    if (keepOrig) {
        // Subtracting envelopes with different contents would leave a whole component in the
        // difference, as with 15 against 10, where excitation and radiation would pass for a
        // change.
        if (env.mCont != mvEnvAmpTransformed.mCont) {
            print_threadsafe("(ana->mvEnv.mCont %d) != (mvEnvAmpTransformed.mCont = %d)\n", int(env.mCont),
                             int(mvEnvAmpTransformed.mCont));
            throw InternalError(
                "krv::EnvelopeProcessor::transformEnvelope:: final envelop content is not synchronized\n", -1);
        }
        // From here on env holds a log gain and no longer an envelope: 0 means unchanged and 0.693
        // doubles the amplitude. It keeps the content tag of the estimate.
        env.assignComponent(mvEnvAmpTransformed - env, env.mCont, env.mIsLog, frame.mEnergyNormFact);
        if (mKeepPhase) envPha.assignComponent(mvEnvPhaTransformed - envPha, envPha.mCont);
    }
}

}  // namespace krv
