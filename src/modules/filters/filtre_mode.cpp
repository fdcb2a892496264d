/*
 * Runs one filter of a chain per frame and decides whether it only contributes or also writes the
 * spectrum. run() calls run_ad(), implemented by the derived filter, to merge gains into the
 * shared response; with apply set it then calls applyChainResponse(), which scales amplitudes,
 * adds phases, corrects frequencies and clears the response. Response and phaseFlag are references
 * that the filters of one chain share, so the filter with apply has to run after the others. In
 * kCombineDirect mode the shared response is left out and run_ad() alone produces the output.
 */
#include "modules/filters/filtre_mode.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "modules/connexion.h"
#include "norvix/norvix_routines.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

Module_Filtre_Mode::Module_Filtre_Mode(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag,
                                       bool apply, int combineMode, bool seekBack, Globals* settings,
                                       bool extrapolate, bool transparent, int channel, int track, uint32_t type)
    : Module_Filtre(paramFile, seekBack, settings, extrapolate, transparent, channel, track, type),
      response(response),
      phaseFlag(phaseFlag),
      apply(apply),
      combineMode(combineMode),
      shapeInv(settings->mProc.mShape != 0) {
    if (!response.empty()) pointResponseViews();
}

Module_Filtre_Mode::Module_Filtre_Mode(SdifFile sdif, const char* paramFile, std::vector<ResponsePair>& response,
                                       bool& phaseFlag, bool apply, int combineMode, bool seekBack,
                                       Globals* settings, bool extrapolate, bool transparent, int channel, int track,
                                       uint32_t type)
    : Module_Filtre(sdif, paramFile, seekBack, settings, extrapolate, transparent, channel, track, type),
      response(response),
      phaseFlag(phaseFlag),
      apply(apply),
      combineMode(combineMode),
      shapeInv(settings->mProc.mShape != 0) {
    if (!response.empty()) pointResponseViews();
}

Module_Filtre_Mode::~Module_Filtre_Mode() {
    // Without apply the output frame is the input frame, which belongs upstream.
    if (!apply) mOutFrame = nullptr;
}

const ClassTag& Module_Filtre_Mode::classTag() {
    static const ClassTag tag{"Module_Filtre_Mode"};
    return tag;
}

void* Module_Filtre_Mode::castTo(const ClassTag& tag) {
    return &tag == &classTag() ? static_cast<void*>(this) : Module_Filtre::castTo(tag);
}

// Gain and phase alternate in memory, so both views step by 2 and the phase view starts one float
// later. The length spans first to last element: 4 pairs are 8 floats, the length is 7, and the
// phase view covers floats 1 to 7 without passing the end. A resize of response can move the
// floats, so the views have to be laid again after it.
void Module_Filtre_Mode::pointResponseViews() {
    float* values = reinterpret_cast<float*>(response.data());
    const int pairs = static_cast<int>(response.size());
    const int length = pairs > 0 ? 2 * pairs - 1 : 0;
    repoint_view(respGain, values, length, 2, false, false);
    repoint_view(respPhase, pairs > 0 ? values + 1 : values, length, 2, false, false);
}

DataFrame* Module_Filtre_Mode::connect(DataFrame* left) {
    if (apply) {
        mOutFrame = new_dataframe(left->mLimit, 0, true);
        mOutFrame->mWriter = this;
    } else {
        // This filter has no frame of its own here: the next module reads the input frame, and the
        // effect travels on in the shared response.
        mOutFrame = left;
    }
    Module::connect(left);
    mKind = kKindProcessing;
    takeGeometry(*left);
    if (combineMode != kCombineDirect) {
        // Added pairs start with gain -1, the mark of a bin that no filter has touched, while
        // pairs already present keep their values. The views are laid again even if the size was
        // right, since another filter may have resized the vector.
        if (static_cast<int>(response.size()) != specSize) response.resize(specSize, ResponsePair{-1.0f, 0.0f});
        pointResponseViews();
    }
    return left;
}

void Module_Filtre_Mode::printParams() {
    Module_Filtre::printParams();
    static const char* const kModes[] = {"Mul", "Max", "Direct"};
    // A mode outside 0 to 2 is printed as "Mul" instead of indexing past the table.
    const char* mode = combineMode >= 0 && combineMode <= 2 ? kModes[combineMode] : "Mul";
    print_param_line(lang_getmessage("filtre_mode:combine"), mode);
    if (combineMode != kCombineDirect)
        print_param_line("%s", lang_getmessage(apply ? "filtre_mode:applyyes" : "filtre_mode:applyno"));
}

int Module_Filtre_Mode::run(bool) {
    DataFrame& in = *mInFrame;
    repCode = static_cast<int32_t>(in.mCode & kReprMask);
    // The flag is sticky: once a filter with ampOnly 0 has run, the applying filter takes the
    // phase branch, even if it changes amplitudes only itself.
    phaseFlag = phaseFlag || ampOnly == 0;
    // Another chain of the same input may have resized the shared response.
    if (combineMode != kCombineDirect &&
        (respGain.size() != static_cast<int>(response.size()) ||
         (!response.empty() && &respGain[0] != reinterpret_cast<float*>(response.data()))))
        pointResponseViews();

    if (!apply) {
        if (in.mHeader.mEndOfData) return kRunEnd;
        acceptRepresentation(in, true);
        takeFrameTime(in, "Module_Filtre_Mode::run");
        if (in.mZeroFrame) return kRunFrame;
        // Filters without time-varying parameters run on each nonzero frame. For the others
        // fct_update() returns false when no parameters hold at this time, and the response then
        // stays as the earlier filters left it.
        const bool process = hasParamFile && paramDriven ? fct_update() : true;
        if (process) run_ad();
        return kRunFrame;
    }

    DataFrame& out = *mOutFrame;
    // The header goes first, so that the end mark reaches the output frame before the early
    // return.
    out.mHeader = in.mHeader;
    if (out.mHeader.mEndOfData) {
        saveOutputInfo();
        return kRunEnd;
    }
    acceptRepresentation(in, true);
    out.mLimit = in.mLimit;
    out.mKind = in.mKind;
    out.mCode = in.mCode;
    out.swapMeta(in);
    out.mZeroFrame = in.mZeroFrame;
    // Resizing can move the data, and applyChainResponse() writes through the views, so they are
    // set up again.
    if (out.mData.size() != in.mData.size()) {
        out.mData.resize(in.mData.size());
        out.setComplexViews();
    }
    saveOutputInfo();
    if (in.mFreqReady && !out.mFreqReady) prepare_frequencies(out);
    if (in.mZeroFrame) return kRunFrame;

    takeFrameTime(in, "Module_Filtre_Mode::run");
    const double step = in.mHeader.frameStep;
    const int window = in.mHeader.mExt.mWinLength;
    // A hop of 0 switches the frequency correction off. With a window of 1000 samples a step of
    // 800 is kept, while 801 or a step of 1 gives 0. The sign is kept for steps that run
    // backwards.
    hop = std::fabs(step) > 1.0 && std::fabs(step) <= 0.8 * window ? step : 0.0;

    const bool process = hasParamFile && paramDriven ? fct_update() : true;

    // A frame that arrives with mSinFre filled keeps it, so a second filter stage does not replace
    // the unfiltered values with filtered ones.
    if (phaseFlag && shapeInv && out.mHeader.mExtValid && out.mHeader.mExt.mSinFre.empty()) {
        // The unfiltered frequencies and phases travel with the frame.
        FrameExtHeader& ext = out.mHeader.mExt;
        ext.mSinFre = in.mFreq;
        ext.mSinPha = norvix::Vector<float>(in.mImagView);
    }

    if (process) {
        run_ad();
        if (combineMode != kCombineDirect) applyChainResponse();
        return kRunFrame;
    }
    if (combineMode == kCombineDirect) {
        copyInputSpectrum();
        if (in.mFreqReady) swap_frequencies(out, in);
    } else {
        // Earlier filters may have merged gains although this one has no parameters now, so the
        // response is still applied and cleared.
        applyChainResponse();
    }
    return kRunFrame;
}

// A negative gain means that no filter set the bin, and its amplitude passes unchanged. Bins
// beyond the shortest of response, input and output are not written.
void Module_Filtre_Mode::applyChainResponse() {
    DataFrame& in = *mInFrame;
    DataFrame& out = *mOutFrame;
    const int pairs = std::min({static_cast<int>(response.size()), in.mRealView.size(), out.mRealView.size()});
    const ResponsePair* r = response.data();
    const bool frequencies = repCode == kReprAmpFreq || repCode == kReprAmpFreqSync;

    if (phaseFlag) {
        // In these two representations an untouched bin also keeps its phase, and sums are left
        // unwrapped. The other branch adds the phase term whatever the gain is and wraps
        // afterwards.
        if (repCode == kReprAmpPhase || repCode == kReprAmpFreq) {
            for (int k = 0; k < pairs; ++k) {
                const float gain = r[k].gain;
                if (gain >= 0.0f) {
                    out.mRealView[k] = gain * in.mRealView[k];
                    out.mImagView[k] = in.mImagView[k] + r[k].phase;
                } else {
                    out.mRealView[k] = in.mRealView[k];
                    out.mImagView[k] = in.mImagView[k];
                }
            }
        } else {
            for (int k = 0; k < pairs; ++k) {
                const float gain = r[k].gain;
                out.mRealView[k] = gain >= 0.0f ? gain * in.mRealView[k] : in.mRealView[k];
                out.mImagView[k] = in.mImagView[k] + r[k].phase;
            }
            norvix::wrapPhase(out.mImagView);
        }
        if (frequencies) {
            swap_frequencies(out, in);
            // Turns a phase change over one hop into Hz. At 48000 Hz with a hop of 480 samples the
            // factor is about 15.9, so a change of 0.1 radian moves the frequency by about 1.59
            // Hz.
            const double factor = hop != 0.0 ? sampleRate / (hop * 2.0 * std::numbers::pi) : 0.0;
            const int bins = static_cast<int>(response.size());
            // Before the first applied frame the previous phases count as 0, so the whole phase
            // term enters as change.
            if (phaseState.empty()) phaseState.resize_fill(bins, 0.0f);
            const int corrected = std::min({out.mFreq.size(), bins, phaseState.size()});
            for (int k = 0; k < corrected; ++k) {
                const double change = r[k].phase - phaseState[k];
                out.mFreq[k] = static_cast<float>(out.mFreq[k] + change * factor);
            }
            phaseState.resize(bins);
            for (int k = 0; k < bins; ++k) phaseState[k] = r[k].phase;
        }
    } else {
        for (int k = 0; k < pairs; ++k) {
            const float gain = r[k].gain;
            out.mRealView[k] = gain >= 0.0f ? gain * in.mRealView[k] : in.mRealView[k];
            out.mImagView[k] = in.mImagView[k];
        }
        if (frequencies) swap_frequencies(out, in);
    }

    // Without the reset, this frame's gains would be merged into those of the next frame.
    for (ResponsePair& pair : response) pair = ResponsePair{-1.0f, 0.0f};
}
