// "-syntr": the peak and envelope processing that the analysis would otherwise do, carried out by
// the synthesis on every analysis frame it receives, with its own peak and envelope processors.
#include <algorithm>
#include <complex>
#include <cstdio>
#include <string>

#include "dsp/overlap_tables.h"
#include "dsp/peakslinfo2.h"
#include "dsp/segment_means.h"
#include "dsp/spekra_fft.h"
#include "modules/anaframe.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/peaks/peak_mode.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "modules/synthesis/synthese.h"
#include "runtime/cnumber.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

using krv_2_99_94::InternalError;

// Creates this channel's envelope and peak processors, then splits the mix text at its commas.
// With "0.8,0.2,F2.5" the commas are at 3 and 7: the sine mix gets "0.8", the noise mix the three
// characters from 4, and the number after F is read from index 9 as 2.5. The noise mix and the
// limits are only touched if the sine mix came out defined. It must run before
// connectPeakProcessing, which uses both processors.
void Module_Synthese::setUpPeakProcessing(int channel) {
    Globals& g = *mGlobals;
    const AnalysisParams& a = g.mAnalysis[0];
    mEnvelopeProcessor = std::make_unique<krv::EnvelopeProcessor>();
    mEnvelopeProcessor->initParams(&g, a, g.mProc.mShape != 0, channel, 0);
    mPeakProcessor = std::make_unique<PeakProcessor>(&g, a, channel, 0);

    // "<sin>[,<noise>[,V|F<x>]]"
    const std::string& text = a.mVuRemix;
    const size_t first = text.find(',');
    // Without a comma `first` is npos, so substr hands over the whole text.
    mVuSinMix.initParamStrict(text.substr(0, first), g.mHostUserData, channel, 1.0f);
    if (mVuSinMix.isDefined()) {
        if (first == std::string::npos) {
            mVuNoiMix.initParam(std::string(), g.mHostUserData, channel, 1.0f);
        } else {
            const size_t second = text.find(',', first + 1);
            mVuNoiMix.initParam(text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1),
                                g.mHostUserData, channel, 1.0f);
            // A trailing comma with nothing after it, or a letter other than V or F, leaves both
            // limits as they were.
            if (second != std::string::npos && second + 1 < text.size()) {
                if (text[second + 1] == 'V')
                    mVuMixBelowVuf = true;
                else if (text[second + 1] == 'F')
                    mVuMixBelowNf0 = static_cast<float>(krv::atof_c(text.c_str() + second + 2));
            }
        }
    }
    mlMixUseResidual = a.mVuRes;
}

// Connects both processors to the FFT size and sample rate, then fills the slope tables, one for
// each window of the first analysis.
void Module_Synthese::connectPeakProcessing() {
    Globals& g = *mGlobals;
    if (mPeakProcessor->mPreserveTransients) ensure_overlap_tables(g, 0);
    mEnvelopeProcessor->connect(mFftSize, mSampleRate);
    mPeakProcessor->connect(mFftSize, mSampleRate);

    // The tables live in the shared globals: a non-null first entry means they were already built,
    // and they are kept.
    auto& tables = g.mPeakSLInfo[0];
    if (!peakSlopeTablesNeeded() || tables.empty() || tables.front()) return;
    const auto& windows = g.mWindows[0];
    for (size_t i = 0; i < windows.size() && i < tables.size(); ++i) {
        const SWindow& w = *windows[i];
        // The FFT already oversamples a window shorter than itself, so E is only the factor still
        // lacking. With an FFT of 4096, a window of 1024 and an oversampling of 16, E = 16 / 4 = 4
        // and the table transform has 16384 points. The inner max avoids a division by zero when
        // the window is longer than the FFT; the outer one keeps E at 1 or more.
        const int E = std::max(1, mVuPeakSlOversampling / std::max(mFftSize / w.size(), 1));
        tables[i] = make_late_owned(new PeakSLInfo2);
        tables[i]->init(w.window(), mFftSize * E, E, w.type(), mVuPeakSlNumSlopes, mVuPeakSlMaxSlope, 0.0, nullptr);
    }
}

void Module_Synthese::printPeakParams() {
    if (!mlPrepTransfo || !mVuSinMix.isDefined()) return;
    norvix::Vector<double>& slots = mGlobals->mHostUserData;
    print_handler_setting("analyse-fft:vu_sinmix", mVuSinMix, slots);
    print_handler_setting("analyse-fft:vu_noimix", mVuNoiMix, slots);
    print_param_line(lang_getmessage("analyse-fft:vu_mix_below_vuf"), on_off_text(mVuMixBelowVuf));
    char multiple[64] = "";
    if (mVuMixBelowNf0 != 0.0f) std::snprintf(multiple, sizeof multiple, "(n=%.2f)", double(mVuMixBelowNf0));
    print_param_line(lang_getmessage("analyse-fft:vu_mix_below_nf0"), on_off_text(mVuMixBelowNf0 != 0.0f), multiple);
    print_param_line(lang_getmessage("analyse-fft:vu_mix_use_residual"), on_off_text(mlMixUseResidual));
    if (mlMixUseResidual) {
        print_param_line(lang_getmessage("analyse-fft:vu_peaksl_num_slopes"), mVuPeakSlNumSlopes);
        print_param_line(lang_getmessage("analyse-fft:vu_peaksl_max_slope"), mVuPeakSlMaxSlope);
    }
}

// Gives the current input frame as an analysis frame; for another kind it throws, with the frame's
// tag formatted into `message`.
DataFrameAna& Module_Synthese::peakFrame(const char* context, const char* message) {
    DataFrameAna* frame = castToDataFrameAna(mInFrame);
    if (!frame) {
        std::string text;
        format_string(text, message, mInFrame->mTag);
        throw InternalError(context, text, -1);
    }
    return *frame;
}

// Works on the frame in place, by one of two paths: with peak mode active the peaks are shifted by
// the transposition, otherwise they are only scaled by the sine and noise mix. Both end with the
// envelope being transformed and then applied. The phase arrays and the previous transposition
// factor carry over from frame to frame, so frames must come in time order.
void Module_Synthese::sfpProcessPeaks(DataFrameAna& F) {
    if (!mlPrepTransfo || F.mHeader.mEndOfData) return;
    Globals& g = *mGlobals;
    krv::EnvelopeProcessor& EP = *mEnvelopeProcessor;
    PeakProcessor& PP = *mPeakProcessor;
    EP.prepEnvWeights(F);
    FrameExtHeader& X = F.mHeader.getExtHeader("Module_Synthese::sfpProcessPeaks");
    X.mvBinOffset.clear();
    if (mvPeakPrevPhase.empty()) {
        mvPeakPrevPhase.resize_fill(F.mImagView.size(), 0.0f);
        mvPeakPhaseDelta.resize_fill(F.mImagView.size(), 0.0f);
    }
    norvix::Vector<double>& slots = g.mHostUserData;
    const double time = F.mHeader.inSegEndTime;
    AnaFrame* frame = castToAnaFrame(&F);

    if (peakModeActive(F.mHeader, mTransposeMode)) {
        // The reciprocal of the mean inverse: a mean inverse of 0.5 gives T = 2.
        const double T = 1.0 / meanInverseTransposition(F.mHeader.origTimes, F.mHeader.transp_factors, mSampleRate);
        if (!F.mZeroFrame) centreOriginalSpectrum(F, mFftSize, "sfpProcessPeaks");
        norvix::Vector<std::complex<float>>& shifted = PP.mShiftedSpectrum;
        norvix::Vector<std::complex<float>>& sinSpectrum = PP.mSinSpectrum;
        // Allocated at the first frame to get here, with one element more than the spectrum; later
        // frames only clear the contents, so nothing of the previous frame is left in the sums.
        if (shifted.empty()) {
            PP.mPrevTranspFactor = T;
            shifted.resize_fill(F.mvOriCplx.size() + 1, std::complex<float>(0.0f));
            sinSpectrum.resize_fill(X.mSinCplx.size(), std::complex<float>(0.0f));
        } else {
            shifted = std::complex<float>(0.0f);
            sinSpectrum = std::complex<float>(0.0f);
        }
        const PeakSLInfo2& S = *g.mPeakSLInfo[0][size_t(g.findWindowIndex(0, X.mWinLength))];
        const float n = mVuNoiMix.isDefined() ? float(mVuNoiMix.getValue(time, slots)) : 1.0f;
        const float s = mVuSinMix.isDefined() ? float(mVuSinMix.getValue(time, slots)) : 1.0f;
        // A zero frame has no peaks to shift: its phases become the previous phases and the deltas
        // restart from zero.
        if (F.mZeroFrame) {
            const norvix::VectorSlice<float>& phase = F.mImagView;
            mvPeakPrevPhase.resize(phase.size());
            for (int k = 0; k < phase.size(); ++k) mvPeakPrevPhase[k] = phase[k];
            mvPeakPhaseDelta = 0.0f;
        } else {
            if (!frame) throw InternalError("sfpProcessPeaks:: frame without peak state\n", -1);
            PP.prepareTransientRemix(*frame);
            // Makes the previous and current factors equal on the first frame, so that
            // shiftPeaksAS sees no change of transposition.
            if (PP.mFirstFrame) PP.mPrevTranspFactor = T;
            norvix::Vector<std::complex<float>>& O = F.mvOriCplx;
            if (!O.empty()) shifted[0] = std::complex<float>(n * O[0].real(), 0.0f);
            PP.shiftPeaksAS(*frame, S, float(T), float(PP.mPrevTranspFactor), n, s, mlMixUseResidual, F.mvIsTransC);
            // The shifted spectrum replaces the original before reconstructAPF runs; the copy
            // stops at the shorter of the two, as `shifted` has a spare element.
            O.setOrientation(shifted.orientation());
            for (int k = 0; k < O.size() && k < shifted.size(); ++k) O[k] = shifted[k];
            PP.reconstructAPF(*frame, mvPeakPrevPhase, mvPeakPhaseDelta, true, g.useVectorCode());
            PP.mFirstFrame = false;
        }
        EP.transformEnvelope(F, &PP, false, false);
        // Set only after the shift, which needs the factor of the frame before.
        PP.mPrevTranspFactor = T;
        EP.applyEnv(F, nullptr);
        return;
    }

    if (mVuSinMix.isDefined() && mlMixUseResidual && !F.mZeroFrame && !F.mvIsSin.empty()) centreOriginalSpectrum(F, mFftSize, "sfpProcessPeaks");
    if (frame) PP.prepareTransientRemix(*frame);
    if (!F.mZeroFrame) {
        if (!frame) throw InternalError("sfpProcessPeaks:: frame without peak state\n", -1);
        // The sample rate lies above every bin frequency, so by default the mix is unlimited. V
        // takes precedence over F; with F3 and an mF0 of 200 the limit is 600. Negative results
        // become 0.
        double limit = mSampleRate;
        if (mVuMixBelowVuf)
            limit = std::max(X.mVUFreq, 0.0);
        else if (mVuMixBelowNf0 != 0.0f)
            limit = std::max(double(mVuMixBelowNf0) * X.mF0, 0.0);
        const float s = float(mVuSinMix.getValue(time, slots));
        const float n = float(mVuNoiMix.getValue(time, slots));
        // The phase deltas are handed over only in transpose mode 1; otherwise a null pointer is
        // passed.
        PP.scalePeaks(*frame, 0, mVuSinMix.isDefined(), s, n, mlMixUseResidual, limit, mvPeakPrevPhase,
                      mTransposeMode == 1 ? &mvPeakPhaseDelta : nullptr);
    } else if (mTransposeMode == 1) {
        mvPeakPrevPhase = 0.0f;
        mvPeakPhaseDelta = 0.0f;
    }
    EP.transformEnvelope(F, &PP, false, false);
    EP.applyEnv(F, nullptr);
    const norvix::Vector<double>& transp = F.mHeader.transp_factors;
    // This path keeps the frame's last factor, not the mean, as the starting point for the next
    // frame; with no factors the old value stays.
    if (!transp.empty()) PP.mPrevTranspFactor = transp[transp.size() - 1];
    PP.mFirstFrame = false;
}
