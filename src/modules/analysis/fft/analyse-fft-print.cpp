// The parameter printout of the FFT analysis method.
#include <cmath>
#include <string>

#include "dsp/erf_approx.h"
#include "dsp/krv_window.h"
#include "dsp/true_envelope.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/util.h"

namespace {

// As print_handler_setting, but an unset handler prints the key with 0.
void print_level(const char* key, ParameterHandler& handler, norvix::Vector<double>& slots) {
    // The caller gets a line in either case, so an unset level such as mMinAmpLevel stays visible
    // in the printout instead of vanishing.
    if (!handler.isDefined()) {
        print_param_line(lang_getmessage(key), 0.0);
    } else {
        print_handler_setting(key, handler, slots);
    }
}

// As print_handler_setting, but an unset handler prints the "_str" key with "off".
void print_optional(const char* key, ParameterHandler& handler, norvix::Vector<double>& slots) {
    if (!handler.isDefined()) {
        // The suffix selects a second message that takes a text argument:
        // "analyse-fft:vu_sinpartforce" becomes "analyse-fft:vu_sinpartforce_str". The string is a
        // named local so that the pointer from c_str() stays valid during the lookup.
        const std::string offKey = std::string(key) + "_str";
        print_param_line(lang_getmessage(offKey.c_str()), lang_getmessage("general:off"));
    } else {
        print_handler_setting(key, handler, slots);
    }
}

}  // namespace

// Prints the general lines first, then hands over to the block methods, each behind a condition so
// that parameters without effect stay out. The call is not read-only: with a true envelope in use,
// printEnvelopeBlock leads to printTrueEnvelopeParams, which sets sizes in mTrueEnv.
void Fft::printParams(Module_Analyseur* module) {
    Globals& g = *module->mGlobals;
    const int k = module->mTrack;
    const double sr = module->mInputSampleRate;
    // Hz per bin, from the module's input rate; a rate of 44100 and an FFT of 4096 give about
    // 10.77 Hz. printTransientBlock computes its own width from mSampleRate instead.
    const double binWidth = sr / mFftSize;
    const auto& windows = g.mWindows[k];
    // The last window of the track stands for the largest one. Without windows it is 0, and the
    // times that printTransientBlock scales by it then print as 0.
    const double largest = windows.empty() ? 0.0 : windows.back()->size();

    print_info("\n%s\n", lang_getmessage(mTEnvModule ? "analyse-fft:moduletype_tenv" : "analyse-fft:moduletype"));
    print_param_line(lang_getmessage("window:windowtype"), windows.empty() ? "" : windows.back()->name());
    print_param_line(lang_getmessage("analyse-fft:fftsize"), mFftSize);
    // Bins from 0 up to and including half the sample rate: an FFT of 4096 gives 2049.
    print_param_line(lang_getmessage("analyse-fft:nchans"), mFftSize / 2 + 1);
    print_param_line(lang_getmessage("analyse-fft:specdef"), binWidth);
    // mBWSing is a width in bins, so the product is in Hz: 4 bins of 10.77 Hz print as about 43.
    print_param_line(lang_getmessage("analyse-fft:specres"), mBWSing * binWidth);
    if (g.mProc.mTransFlag && mTransposeMode != 0) {
        print_transposition(mTransposeMode, g.mBPF);
        print_param_line(lang_getmessage("analyse-fft:vu_peaksl_num_slopes"), mPeakSlopeCount);
        print_param_line(lang_getmessage("analyse-fft:vu_peaksl_max_slope"), mPeakMaxSlope);
    }
    // Preserving is tested first and names the mode when both flags are set. The detail block
    // below depends on mDetectTransients alone.
    const char* mode = mPreserveTransients ? lang_getmessage("analyse-fft:preservetrans")
                       : mDetectTransients ? lang_getmessage("analyse-fft:detecttrans")
                                           : lang_getmessage("general:off");
    print_param_line(lang_getmessage("analyse-fft:transientmode"), mode);
    if (mDetectTransients) printTransientBlock(largest);

    if (g.mNumChannels > 1) {
        const bool on = static_cast<float>(mICPSFreq) > 0.0f;
        print_param_line(lang_getmessage("analyse-fft:icps_state"), on_off_text(on));
        if (mICPSFreq > 0.0) {
            print_param_line(lang_getmessage("analyse-fft:icps_freq"), mICPSFreq);
            std::string channels;
            char number[32];
            for (int i = 0; i < mvICPSChans.size(); ++i) {
                // The first number gets a blank and later ones a comma, so channels 1 and 3 become
                // " 1, 3". The buffer has room for the longest int with its separator.
                std::snprintf(number, sizeof number, i == 0 ? " %d" : ", %d", mvICPSChans[i]);
                channels += number;
            }
            print_param_line(lang_getmessage("analyse-fft:icps_chan"), channels.c_str());
        }
    }
    if (mSinMix.isDefined()) printMixingBlock();
    print_param_line(lang_getmessage("analyse-fft:vufon_off"), on_off_text(mVoicingOn));
    // The voicing parameters are also used with voicing switched off, so mixing, forced randomness
    // or either voicing output is enough to list them.
    if (mVoicingOn || mSinMix.isDefined() || mForceRandom || mVoicingDataOut || mVoicingFileOut)
        printVoicingBlock(module);
    print_param_line(lang_getmessage("analyse-fft:keepenv"), on_off_text(g.mTransEnvKeep));
    // The pointer is tested before modifiesEnvelope() is called. printEnvelopeBlock tests it
    // again, because the other conditions can lead there without an envelope processor.
    if (g.mTransEnvKeep || (mEnvProcessor && mEnvProcessor->modifiesEnvelope()) || mEnvOutput || mTEnvOutput)
        printEnvelopeBlock();
    print_param_line(lang_getmessage("analyse-fft:analdatatype"), getAnalDataTypeText(mRepresentation),
                     static_cast<int>(mRepresentation));
}

void Fft::printTransientBlock(double largestWindow) {
    norvix::Vector<double>& slots = settings().mHostUserData;
    // A sample rate that is not positive gives a width of 0, so the values in Hz derived from it
    // print as 0.
    const double binWidth = mSampleRate > 0.0 ? mSampleRate / mFftSize : 0.0;
    const double bandWidth = mBWSing * binWidth;
    print_param_line(lang_getmessage("analyse-fft:trpars"));
    print_param_line(lang_getmessage("analyse-fft:trbandent"), double(mBandEntropy), mBandEntropy * bandWidth);
    print_param_line(lang_getmessage("analyse-fft:bandwsing"), bandWidth);
    print_param_line(lang_getmessage("analyse-fft:histnumbands"), mHistBandCount);
    // mConfidence2 holds a squared factor, hence the root. The line shows the share of a normal
    // distribution outside plus or minus s deviations, then s itself: a stored 4 gives s = 2 and
    // about 0.0455.
    const float s = std::sqrt(mConfidence2);
    print_param_line(lang_getmessage("analyse-fft:trconfidence"), 1.0 - erfFloat(static_cast<float>(s / std::sqrt(2.0))),
                     double(s));
    print_param_line(lang_getmessage("analyse-fft:trthreshfac"), double(mThreshFactor));
    print_param_line(lang_getmessage("analyse-fft:trevalstrength"), mStrengthEval);
    // An upper bin that is not above the lower one means no upper limit, and half the sample rate
    // is shown. With bins 10 and 0 the band runs from bin 10 to the top.
    const double high = mTdBandHiBin > mTdBandLoBin ? mTdBandHiBin * binWidth : mSampleRate / 2;
    print_param_line(lang_getmessage("analyse-fft:tdbandlimits"), mTdBandLoBin * binWidth, high);
    print_param_line(lang_getmessage("analyse-fft:minmaxfactor"), double(mPeakMinMaxFactor));
    print_level("analyse-fft:tdminamplevel", mMinAmpLevel, slots);
    print_level("analyse-fft:tdminrellev", mMinRelLevel, slots);
    print_param_line(lang_getmessage("analyse-fft:tdminoffset"), double(mMinOffset));
    // The keep time is listed when it is not negative and at least one of the offset, amplitude or
    // relative level criteria is in use.
    if (mMaxKeepTime >= 0.0 && (mMinOffset > 0.0f || mMinAmpLevel.isDefined() || mMinRelLevel.isDefined()))
        print_param_line(lang_getmessage("analyse-fft:tdmaxkeeptime"), mMaxKeepTime);
    print_param_line(lang_getmessage("analyse-fft:tdevalexp"), double(mEvalExp));
    // These three times are stored as multiples of the window length: a factor of 0.5 with a
    // window of 2048 prints 1024.
    print_param_line(lang_getmessage("analyse-fft:avtranstime"), avTransTime() * largestWindow);
    print_param_line(lang_getmessage("analyse-fft:acttime"), mActTime * largestWindow);
    print_param_line(lang_getmessage("analyse-fft:histtime"), mHistTime * largestWindow);
    print_param_line(lang_getmessage("analyse-fft:harmtrbands"), on_off_text(mHarmBandsOn));
    // The on/off line above is independent of this test; the details depend on the band count, not
    // on mHarmBandsOn.
    if (mHarmBandCount != 0) {
        print_param_line(lang_getmessage("analyse-fft:harmcovercrit"),
                         mHarmCoverCrit != 0 ? "energy coverage" : "bin coverage");
        print_param_line(lang_getmessage("analyse-fft:harmtrbands_numparts"), mHarmBandCount);
        print_param_line(lang_getmessage("analyse-fft:harmtrbands_bw"), bandWidth);
        print_param_line(lang_getmessage("analyse-fft:harmtrthreshfac"), double(mHarmThreshFactor));
        print_param_line(lang_getmessage("analyse-fft:harmtrcoverlimit"), double(mHarmCoverLimit));
    }
    if (mPreserveTransients && mPeakProcessor) {
        print_handler_setting("analyse-fft:trampfac", mPeakProcessor->mTrAmpFac, slots);
        // The relaxation target has a meaning only together with a relaxation, so both lines
        // depend on mTrRelax.
        if (mPeakProcessor->mTrRelax.isDefined()) {
            print_handler_setting("analyse-fft:trrelax", mPeakProcessor->mTrRelax, slots);
            print_handler_setting("analyse-fft:trrelaxto", mPeakProcessor->mTrRelaxTo, slots);
        }
        if (mClickLength > 0.0f) print_param_line(lang_getmessage("analyse-fft:trclicklen"), double(mClickLength));
    }
    // The text is passed directly as the format, without the message lookup that the other lines
    // use.
    print_param_line("detection algorithm : %d \n", mDetectAlgorithm);
}

void Fft::printMixingBlock() {
    norvix::Vector<double>& slots = settings().mHostUserData;
    print_handler_setting("analyse-fft:vu_sinmix", mSinMix, slots);
    print_handler_setting("analyse-fft:vu_noimix", mNoiseMix, slots);
    print_param_line(lang_getmessage("analyse-fft:vu_mix_below_vuf"), on_off_text(mMixBelowVuf));
    char multiple[64] = "";
    // The multiple is shown next to the state, 2.5 as "(n=2.50)". The array is initialised so that
    // the print call gets a valid string when this step is skipped.
    if (mMixBelowNF0 != 0.0f) std::snprintf(multiple, sizeof multiple, "(n=%.2f)", double(mMixBelowNF0));
    print_param_line(lang_getmessage("analyse-fft:vu_mix_below_nf0"), on_off_text(mMixBelowNF0 != 0.0f), multiple);
    print_param_line(lang_getmessage("analyse-fft:vu_mix_use_residual"), on_off_text(mMixUseResidual));
    // The peak slope limits are the same two members that printParams lists for transposition, so
    // they can appear twice in one printout.
    if (mMixUseResidual) {
        print_param_line(lang_getmessage("analyse-fft:vu_peaksl_num_slopes"), mPeakSlopeCount);
        print_param_line(lang_getmessage("analyse-fft:vu_peaksl_max_slope"), mPeakMaxSlope);
    }
}

void Fft::printVoicingBlock(Module_Analyseur* module) {
    Globals& g = *module->mGlobals;
    norvix::Vector<double>& slots = g.mHostUserData;
    print_handler_setting("analyse-fft:vu_noiserrlev", mNoiseErrLevel, slots);
    print_handler_setting("analyse-fft:vu_noiserrlev_fade", mNoiseErrLevelFade, slots);
    print_optional("analyse-fft:vu_lowsinparlim", mLowSinPartLimit, slots);
    print_optional("analyse-fft:vu_sinpartforce", mSinPartForce, slots);
    print_param_line(lang_getmessage("analyse-fft:vu_nband"), double(mVoicingBands));

    MBPF& smoothing = g.mVufBpf[module->mTrack];
    if (smoothing.isEmpty()) {
        print_param_line(lang_getmessage("analyse-fft:vu_smoothf"), -4.0);
    } else {
        // A channel without a stream of its own uses row 0.
        int row = smoothing.streamIdOf(mChannel) >= 0 ? smoothing.rowFor(mChannel) : 0;
        // A row outside the table also falls back to 0: row 5 of 2 reads row 0. The sign is tested
        // before the cast, since a negative int would turn into a huge size_t.
        if (row < 0 || static_cast<size_t>(row) >= smoothing.rowCount()) row = 0;
        const double value = smoothing.getValue(row, 0.0);
        // Negative values are printed as numbers; zero and above count as no smoothing and use
        // another message key, whose argument is a text.
        if (value < 0.0) {
            print_param_line(lang_getmessage("analyse-fft:vu_smoothf"), value);
        } else {
            print_param_line(lang_getmessage("analyse-fft:vu_smooth"), lang_getmessage("general:off"));
        }
    }
    print_param_line(lang_getmessage("analyse-fft:vu_rth"), double(mVoicingThreshold));
    print_param_line(lang_getmessage("analyse-fft:vu_rthpars"), double(mVoicingFreqLo), double(mVoicingFreqHi));
    static const char* const kDemodulation[] = {"general:off", "analyse-fft:freq_demod", "analyse-fft:amp_demod",
                                                "analyse-fft:all_demod"};
    // The range test protects the table index. Mode 2 picks "analyse-fft:amp_demod"; a mode
    // outside 0 to 3 prints no line.
    if (mDemodMode >= 0 && mDemodMode <= 3)
        print_param_line(lang_getmessage("analyse-fft:vu_demod"), lang_getmessage(kDemodulation[mDemodMode]));
    if (mVoicingOn && mEnvProcessor) {
        print_param_line(lang_getmessage("analyse-fft:voi_rescalefac"), double(mEnvProcessor->mTrVure));
        print_param_line(lang_getmessage("analyse-fft:voi_rescalefacthresh"), double(mEnvProcessor->mTrVureAux));
    }
}

void Fft::printEnvelopeBlock() {
    // One order description is printed: the true envelope's when it is selected and exists,
    // otherwise the LPC order. Without an envelope processor the LPC order is all there is.
    if (mEnvProcessor) {
        if (usesExSource(mEnvProcessor.get()) && mPeakProcessor)
            print_param_line(lang_getmessage("analyse-fft:peakreplacelim"), double(mPeakProcessor->mRepLevel));
        if (mEnvProcessor->mUseTrueEnv && mTrueEnv) {
            printTrueEnvelopeParams();
        } else {
            print_param_line(lang_getmessage("analyse-fft:lpcorder"), mLpcOrder.toString("%.0f").c_str());
        }
        mEnvProcessor->printParams();
    } else {
        print_param_line(lang_getmessage("analyse-fft:lpcorder"), mLpcOrder.toString("%.0f").c_str());
    }
}

void Fft::printTrueEnvelopeParams() {
    if (!mTrueEnv) return;
    TrueEnvelope& te = *mTrueEnv;
    const int flags = te.mFlags;
    // Any lifter type other than the two tested is reported as rectangular.
    const char* lifter = te.mLifterType == TrueEnvelope::kLifterHamming   ? "window:hamming"
                         : te.mLifterType == TrueEnvelope::kLifterNuttall ? "window:nuttall4_30"
                                                                          : "window:rectangular";
    print_param_line(lang_getmessage("analyse-fft:tenv_cepwin"), lang_getmessage(lifter));
    print_param_line(lang_getmessage("analyse-fft:tenv_mellog"), on_off_text(flags & TrueEnvelope::kMelLog));
    print_param_line(lang_getmessage("analyse-fft:tenv_noctrl"), on_off_text(flags & TrueEnvelope::kNoControl));
    print_param_line(lang_getmessage("analyse-fft:tenv_presmooth"), on_off_text(flags & TrueEnvelope::kPresmooth));
    if (flags & TrueEnvelope::kPresmooth)
        print_param_line(lang_getmessage("analyse-fft:tenv_presmooth_fac"), te.mPresmoothFactor);
    print_param_line(lang_getmessage("analyse-fft:tenv_nofast"), on_off_text(flags & TrueEnvelope::kNoFast));
    print_param_line(lang_getmessage("analyse-fft:tenv_meanampunvoiced"),
                     on_off_text(flags & TrueEnvelope::kMeanAmpUnvoiced));
    print_param_line(lang_getmessage("analyse-fft:tenv_ctrlsqrt"), on_off_text(flags & TrueEnvelope::kControlSqrt));
    // The flag alone is not enough: the envelope processor must exist and keep the phase too,
    // otherwise "off" is shown.
    const bool keepPhase = (flags & TrueEnvelope::kKeepPhase) && mEnvProcessor && mEnvProcessor->mKeepPhase;
    print_param_line(lang_getmessage("analyse-fft:tenv_keepphas"), on_off_text(keepPhase));
    print_param_line(lang_getmessage("analyse-trueenv:diff"), double(mStopDiff));

    const char* controlKind = mOrderControlIsF0 ? "f0max" : "order";
    // A defined mOrderControl replaces the fixed order. Its text is followed by the word telling
    // whether the values are a maximum F0 or an order; the fixed form prints both numbers.
    // mAutoOrder picks the message in either form.
    if (mOrderControl.isDefined()) {
        print_param_line(lang_getmessage(mAutoOrder ? "analyse-fft:tenvorderautovar" : "analyse-fft:tenvordervar"),
                         mOrderControl.toString("%.3f").c_str(), controlKind);
    } else {
        print_param_line(lang_getmessage(mAutoOrder ? "analyse-fft:tenvorderauto" : "analyse-fft:tenvorder"),
                         mTEnvOrder, mTEnvMaxF0);
    }
    if (mAutoOrder) print_param_line(lang_getmessage("analyse-fft:tenvorderautoscal"), double(mAutoOrderScale));

    const auto& windows = settings().mWindows[input()];
    // These two steps change the shared TrueEnvelope object, not just the printout. They must stay
    // ahead of the last line, which reads mCepFftSize from that object after it was sized with the
    // current order and FFT size.
    te.mMaxSize = windows.empty() ? 0 : windows.back()->size();
    te.setSize(mTEnvOrder, mFftSize);
    print_param_line(lang_getmessage("analyse-fft:trueenvfft"), te.mCepFftSize);
}
