/*
 * Runs the FFT analysis into a private spectrum frame and reduces that spectrum to a list of peaks
 * in the module's output frame. Connecting lets the FFT base build its output frame, takes it over
 * as the spectrum frame and puts a peak frame in its place. Each analysis step lends the spectrum
 * frame to the base through the module's output pointer, then picks the peaks and adds their
 * phases.
 */
#include "modules/analysis/peak_methods/analyse-pic.h"

#include <cmath>
#include <new>

#include "dsp/peak_picking.h"
#include "dsp/round_to_int.h"
#include "runtime/langmessages.h"
#include "runtime/settings/inputparams.h"

void prepareFrequencyVector(DataFrame& frame) {
    // The length is set once: after the first call mFreqReady makes later calls return without
    // touching the vector.
    if (frame.mFreqReady) return;
    frame.mFreq.resize(frame.mRealView.size());
    frame.mFreqReady = 1;
}

void takeFrameIdentity(DataFrame& derived, const DataFrame& source) {
    derived.mHeader.assignBase(source.mHeader);
    // The base fields are taken in either case, the extended ones only when both frames hold a
    // valid extended header.
    if (!derived.mHeader.mExtValid || !source.mHeader.mExtValid) return;
    FrameExtHeader& to = derived.mHeader.mExt;
    const FrameExtHeader& from = source.mHeader.mExt;
    to.mWinLength = from.mWinLength;
    to.mF0 = from.mF0;
    to.mVUFreq = from.mVUFreq;
    to.mVU_SinLimFreq = from.mVU_SinLimFreq;
}

TrackPic::TrackPic(Module_Analyseur* owner, int channel) : Fft(owner, channel) {}

TrackPic::~TrackPic() = default;

void TrackPic::init(const AnalysisParams& settings) {
    AnalysisParams own = settings;
    // run_analysis reads phases from the spectrum's second view, so the base gets this
    // representation whatever the caller's settings ask for.
    own.mSpectrumRep = kReprAmpPhase;
    Fft::init(own);
    mCopyPhase = true;
    mThreshold = settings.mPeakAmpFac;
}

void TrackPic::fct_connect(Module_Analyseur* module, DataFrame* input) {
    Fft::fct_connect(module, input);
    // Bounds the peak count: an FFT size of 1024 allows 256 peaks, and the output frame then holds
    // 512 values, an amplitude and a phase for each.
    mNmax = mFftSize / 4;
    // Ownership passes to mSpecFrame; the module's pointer is cleared before it receives the new
    // peak frame, so the two never own the same frame.
    mSpecFrame.reset(static_cast<AnaFrame*>(module->mOutFrame));
    module->mOutFrame = nullptr;
    DataFrame* out = new_dataframe(2 * mNmax, mRepresentation, true);
    module->mOutFrame = out;
    out->mWriter = module;
    out->mHeader.mSampleRate = mSpecFrame->mHeader.mSampleRate;
    prepareFrequencyVector(*out);
}

int TrackPic::run_analysis(DataFrame* input, DataFrame* output) {
    DataFrame& out = *output;
    AnaFrame& spec = *mSpecFrame;
    // 1. The spectrum computed next carries the current time and flags.
    spec.mHeader = out.mHeader;
    // 2. The FFT analysis takes the identity of its frames from the module's output frame: let it
    // see the spectrum frame there while it runs.
    struct OutputSwap {
        Module_Analyseur* module;
        DataFrame* saved;
        // Puts the peak frame back even when the FFT analysis throws; otherwise the module would
        // go on pointing at the frame that mSpecFrame owns.
        ~OutputSwap() { module->mOutFrame = saved; }
    } swap{mOwner, mOwner->mOutFrame};
    mOwner->mOutFrame = &spec;
    const int status = Fft::run_analysis(input, &spec);
    // Ends the loan before the peaks are picked; the destructor later stores the same pointer
    // again, which changes nothing.
    mOwner->mOutFrame = swap.saved;
    // With a look-ahead queue the analysis may not have delivered a spectrum in this step, and
    // the end comes after the queued frames.
    if (status == kNothingReady || status == kCollecting || status == kEnd) return status;
    if (mLookAhead) takeFrameIdentity(out, spec);

    // 3.
    out.resize(2 * mNmax);
    prepareFrequencyVector(out);
    const int count =
        pickSpectralPeaks(spec.mRealView, out.mRealView, out.mFreq.data(), mBinWidth, mThreshold, mNmax);
    // Cuts the frame from its full capacity to the peaks found: 40 peaks leave 80 values.
    out.resize(2 * count);

    // 4. The phase of the nearest bin (round to nearest, ties to even).
    if (mCopyPhase) {
        const int bins = spec.mImagView.size();
        for (int i = 0; i < count; ++i) {
            // With bins 10 Hz apart, a peak at 446 Hz lies at 44.6 and takes the phase of bin 45.
            int k = round_to_int(out.mFreq[i] / mBinWidth);
            k = k < 0 ? 0 : k >= bins ? bins - 1 : k;
            out.mImagView[i] = bins > 0 ? spec.mImagView[k] : 0.0f;
        }
    }
    // Only the sign that more frames are waiting is passed on; any other status that gets this far
    // becomes kDelivered.
    return status == kDeliveredMore ? kDeliveredMore : kDelivered;
}

void TrackPic::printParams(Module_Analyseur* module) {
    Fft::printParams(module);
    print_info("\n%s\n", lang_getmessage("analyse-pic:moduletype"));
    print_param_line(lang_getmessage("analyse-pic:nmax"), mNmax);
    // A ratio below 1 is shown as a positive distance in dB, 0.1 as 20, and only when mSpecNorm[0]
    // is set.
    if (mThreshold < 1.0f) {
        if (module->mSpecNorm[0])
            print_param_line(lang_getmessage("analyse-pic:threshold"), -20.0 * std::log10(mThreshold));
    } else {
        print_param_line(lang_getmessage("analyse-pic:nothreshold"));
    }
}

Module_Analyseur* new_pic(const AnalysisParams& settings, Globals* globals, int channel, int input) {
    return make_analysis_module<TrackPic>(settings, globals, channel, input, kModuleTypePic,
                                          "spectral peak analysis module", "run_pic", "new_pic",
                                          [&](Module_Analyseur&, TrackPic& pic) { pic.init(settings); });
}
