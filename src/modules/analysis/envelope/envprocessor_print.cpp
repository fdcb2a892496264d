// The envelope processor's part of the analysis summary.
#include <string>

#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/envelope/envscaling.h"
#include "runtime/langmessages.h"
#include "runtime/settings/equal_loudness.h"
#include "runtime/settings/globals.h"

namespace krv {

namespace {

// A constant as "%.3f", anything else (slot reference, break-point file) as its text.
std::string valueText(ParameterHandler& handler, norvix::Vector<double>& slots) {
    if (!handler.isConstant()) return handler.toString("%.3f");
    std::string text;
    // The time 0.0 is arbitrary, because a constant has the same value at every time.
    return format_string(text, "%.3f", handler.getValue(0.0, slots));
}

// The message is passed as an argument to "%s", so a percent sign in it is printed literally. The
// other lines use the message itself as the format, and its placeholders must match the arguments
// given.
void printKey(const char* key) { print_param_line("%s", lang_getmessage(key)); }

}  // namespace

// Meant to follow initParams and connect: the settings pointer comes from the first, and the
// lifter order printed for dynamic scaling is computed only in the second.
void EnvelopeProcessor::printParams() {
    norvix::Vector<double>& slots = mGlobals->mHostUserData;

    // 1. Envelope scaling.
    if (dynScalingActive()) {
        print_param_line(lang_getmessage("analyse-fft:envscaling"), mDynScaleParams->mParamText.c_str());
        // The order follows from the scaling frequency and the sample rate. For 700 Hz at 48000
        // Hz, r = round(34.29) - 1 = 33 and the order is round(1.2 * 33 + 1) = 41, provided the
        // FFT size allows it.
        print_param_line(lang_getmessage("analyse-fft:dynenvscaling_order"), int(mDynScaleParams->mCur.mOrder));
    } else if (mEnvScale.isDefined()) {
        print_param_line(lang_getmessage("analyse-fft:envscaling"), valueText(mEnvScale, slots).c_str());
        // The mode is read from the shared curve, not from this processor's own settings, because
        // the first processor of the run fixes it for all. Without a curve the percentage mean is
        // reported.
        switch (mEqualLoudness ? mEqualLoudness->scalingMode : kEnvLevelPercMean) {
            case kEnvLevelPercMean: printKey("analyse-fft:env_level_scaling_percmean"); break;
            case kEnvLevelEner: printKey("analyse-fft:env_level_scaling_ener"); break;
            case kEnvLevelMeanLog: printKey("analyse-fft:env_level_scaling_meanlog"); break;
            default: break;
        }
        const std::string level = mEnvLevelScale.isDefined() ? valueText(mEnvLevelScale, slots) : "1.";
        print_param_line(lang_getmessage("analyse-fft:env_level_scaling"), level.c_str());
    }

    // 2. Warping.
    if (warpingActive())
        print_param_line(lang_getmessage("analyse-fft:envwarping"), mWarpParams->mParamText.c_str());

    // 3. Glottal source.
    if (!mGlottRd.isDefined() && !mGlottOpenCoef.isDefined()) return;
    // Rd takes precedence: when it or its target is defined, the open-coefficient, am and ta
    // settings are not listed.
    if (mGlottRd.isDefined() || mGlottRdNew.isDefined()) {
        const std::string rd = valueText(mGlottRd, slots);
        if (!mGlottRdNew.isDefined()) {
            print_param_line(lang_getmessage("analyse-fft:glottrd"), rd.c_str());
        } else {
            print_param_line(lang_getmessage("analyse-fft:glottrdtrans"), rd.c_str(),
                             valueText(mGlottRdNew, slots).c_str());
        }
        // Derived pulse values can be shown only if Rd stays the same over time.
        if (mGlottRd.isConstant()) {
            const double value = mGlottRd.getValue(0.0, slots);
            // A positive Rd is used directly to compute the pulse shape. For zero or a negative
            // constant the settings of the Rd estimator are printed instead.
            if (value > 0.0) {
                float am, te, ta, epar;
                // The call returns alpha and fills the other four by reference; am, te and ta are
                // needed only to receive results, and just epar and alpha are printed.
                const float alpha = mGlottModel.getGlottParsFromRd(value, am, te, ta, epar);
                print_param_line(lang_getmessage("analyse-fft:glotte"), double(epar));
                print_param_line(lang_getmessage("analyse-fft:glottan"), double(alpha));
            } else {
                mRdEstimator.printParams();
            }
        } else {
            printKey("analyse-fft:glotted");
            printKey("analyse-fft:glottand");
        }
    } else {
        // Source and target values of one parameter on one line, or the source value alone.
        auto printPair = [&](const char* single, const char* pair, ParameterHandler& source, ParameterHandler& target) {
            if (target.isDefined()) {
                print_param_line(lang_getmessage(pair), valueText(source, slots).c_str(),
                                 valueText(target, slots).c_str());
            } else {
                print_param_line(lang_getmessage(single), valueText(source, slots).c_str());
            }
        };
        printPair("analyse-fft:glottopencoef", "analyse-fft:glottopencoeftrans", mGlottOpenCoef, mGlottOpenCoefNew);
        printPair("analyse-fft:glottam", "analyse-fft:glottamtransf", mGlottAm, mGlottAmNew);
        printPair("analyse-fft:glottta", "analyse-fft:glotttatransf", mGlottTa, mGlottTaNew);
        // One varying parameter is enough to make epar and alpha vary, so all three must be
        // constant before numbers are printed; otherwise two fixed texts take their place.
        if (mGlottOpenCoef.isConstant() && mGlottAm.isConstant() && mGlottTa.isConstant()) {
            float epar;
            const float te = float(mGlottOpenCoef.getValue(0.0, slots));
            const float am = float(mGlottAm.getValue(0.0, slots));
            const float ta = float(mGlottTa.getValue(0.0, slots));
            // The open coefficient is passed as te, in second place after am. Here the three are
            // inputs and only epar is filled in.
            const float alpha = mGlottModel.getGlottPars(am, te, ta, epar);
            print_param_line(lang_getmessage("analyse-fft:glotte"), double(epar));
            print_param_line(lang_getmessage("analyse-fft:glottan"), double(alpha));
        } else {
            printKey("analyse-fft:glotted");
            printKey("analyse-fft:glottand");
        }
    }
    // Reached only when a glottal source is given, because of the early return above. The switch
    // is reported only along with a scaling factor or dynamic scaling.
    if (mEnvScale.isDefined() || dynScalingActive())
        print_param_line(lang_getmessage("analyse-fft:glottscale"),
                         lang_getmessage(mGlottScale ? "general:on" : "general:off"));
}

}  // namespace krv
