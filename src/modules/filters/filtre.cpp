/*
 * Carries each frame from a spectral filter's input to its output and leaves the processing itself
 * to the concrete filter's run_ad. At connection the output frame is created and the spectrum
 * geometry derived, both of which run depends on. For each frame, run passes on header and
 * frequencies, brings the spectrum into a representation the filter can use, sets the frame time
 * and then calls run_ad or copies the spectrum. The conversion happens inside the input frame and
 * the frequency vectors are exchanged, so a run also changes its input.
 */
#include "modules/filters/filtre.h"

#include <cmath>
#include <string>

#include "dsp/spekra_fft.h"
#include "modules/connexion.h"
#include "platform/system.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/util.h"

namespace {

constexpr uint32_t kTypeFShift = 523;

// Only the representation bits are replaced; the other flags in mCode survive.
void set_representation(DataFrame& frame, uint32_t repr) { frame.mCode = (frame.mCode & ~kReprMask) | repr; }

// Main buffer large enough for the n/2 + 1 pairs of a packed spectrum of n values.
void ensure_pairs(DataFrame& frame) {
    // mLimit is n + 2, so n = 1024 gives 1026 floats, or 513 pairs. The views are set again after
    // growing because the storage may have moved.
    const int floats = 2 * (frame.mLimit / 2);
    if (frame.mData.size() < floats) {
        frame.mData.resize(floats);
        frame.setComplexViews();
    }
}

}  // namespace

// The window is centred on the frame time. At 1 s, 44100 Hz and length 1024 the start is 44100 -
// 511.5 = 43588.5, which rounds to the even 43588.
int64_t window_start(double time, double sampleRate, int windowLength) {
    // nearbyint rounds half to even in the default rounding mode.
    return static_cast<int64_t>(std::nearbyint(time * sampleRate - (windowLength - 1) * 0.5));
}

void prepare_frequencies(DataFrame& frame) {
    frame.mFreq.resize(frame.mRealView.size());
    frame.mFreqReady = 1;
}

// The ready flags travel with the vectors, so each frame's flag still describes the vector it now
// holds.
void swap_frequencies(DataFrame& a, DataFrame& b) {
    a.mFreq.swap(b.mFreq);
    std::swap(a.mFreqReady, b.mFreqReady);
}

Module_Filtre::Module_Filtre(const char* paramFile, bool seekBack, Globals* settings, bool extrapolate,
                             bool transparent, int channel, int track, uint32_t type)
    : Module(settings, channel, track, type),
      paramFile(paramFile),
      seekBack(seekBack),
      extrapolate(extrapolate),
      transparent(transparent) {
    mKind = kKindProcessing;
    if (paramFile) {
        paramStream = open_paramfile(paramFile, false);
        hasParamFile = true;
        paramEnd = false;
        // A pipe cannot be read again from an earlier position, so going back is ruled out for it.
        seekable = !is_fifo(paramStream);
    }
}

Module_Filtre::Module_Filtre(SdifFile, const char* paramFile, bool seekBack, Globals* settings, bool extrapolate,
                             bool transparent, int channel, int track, uint32_t type)
    : Module(settings, channel, track, type),
      paramFile(paramFile),
      seekBack(seekBack),
      extrapolate(extrapolate),
      transparent(transparent) {
    mKind = kKindProcessing;
    if (paramFile) {
        hasParamFile = true;
        std::string file;
        sdif_param_path(paramFile, &file);
        // No stream is open here to be tested, so the resolved path is checked, and only a regular
        // file counts as seekable.
        seekable = krv::platform::file_kind(file) == krv::platform::FileKind::Regular;
    }
}

Module_Filtre::~Module_Filtre() {
    if (paramStream) std::fclose(paramStream);
}

const ClassTag& Module_Filtre::classTag() {
    static const ClassTag tag{"Module_Filtre"};
    return tag;
}

void* Module_Filtre::castTo(const ClassTag& tag) {
    // Tags are compared by address, which works because classTag returns the same static object on
    // every call.
    return &tag == &classTag() ? static_cast<void*>(this) : Module::castTo(tag);
}

void Module_Filtre::reset() {}

// For a limit of 1026 this gives 513 bins, and at 44100 Hz a bin width of 44100 / 1024, about
// 43.07 Hz.
void Module_Filtre::takeGeometry(const DataFrame& left) {
    specSize = left.mLimit / 2;
    sampleRate = left.mHeader.mSampleRate;
    binWidth = static_cast<float>(sampleRate / (left.mLimit - 2));
    nyquist = sampleRate * 0.5;
}

DataFrame* Module_Filtre::connect(DataFrame* left) {
    mOutFrame = new_dataframe(left->mLimit, 0, true);
    mOutFrame->mWriter = this;
    mKind = kKindProcessing;
    Module::connect(left);
    takeGeometry(*left);
    return left;
}

void Module_Filtre::printParams() {
    if (paramFile) print_param_line(lang_getmessage("filtre:paramfile"), paramFile);
    print_param_line(lang_getmessage("filtre:spectrum"), specSize);
    print_param_line(lang_getmessage("filtre:def"), static_cast<double>(binWidth));
}

uint32_t Module_Filtre::acceptRepresentation(DataFrame& in, bool modeFilter) {
    const bool shift = !modeFilter && mType == kTypeFShift;
    switch (in.mCode & kReprMask) {
        case kReprComplex:
            if (shift) return kReprComplex;
            // Room for the last pair must exist first, since the conversion writes its pairs back
            // over its own input.
            ensure_pairs(in);
            spekra::spectrumToPolar(in.mData.data(), in.mData.data() + 2 * (specSize - 1), in.mData.data());
            set_representation(in, kReprAmpPhase);
            return kReprAmpPhase;
        case kReprAmpPhase:
            if (shift) {
                spekra::polarToSpectrum(in.mData.data(), in.mData.data() + 2 * specSize, in.mData.data());
                set_representation(in, kReprComplex);
                return kReprComplex;
            }
            return kReprAmpPhase;
        case kReprAmpFreq:
        case kReprAmpFreqSync:
            // Amplitude/frequency frames carry no phase, and a complex spectrum cannot be rebuilt
            // from amplitudes alone.
            if (shift) fatal_error("\n*** ERROR: %s\n", lang_getmessage("filtre:fshiftnophase"));
            if (!modeFilter) {
                // ampOnly starts at 1, so the warning appears only after something has set it to
                // 0. Clearing warnNoPhase keeps later frames quiet.
                if (ampOnly == 0 && warnNoPhase) {
                    print_warning(lang_getmessage("filtre:nophase"), moduletype_name(static_cast<int>(mType)));
                    warnNoPhase = 0;
                }
                ampOnly = 1;
            }
            return in.mCode & kReprMask;
        default:
            fatal_error("\n*** ERROR: %s\n", lang_getmessage("filtre:badffttype"));
    }
}

void Module_Filtre::takeFrameTime(const DataFrame& in, const char* context) {
    curTime = in.mHeader.mTime;
    const FrameExtHeader& ext = in.mHeader.getExtHeader(context);
    ampScale = ext.mNormFact;
    // sampleRate comes from takeGeometry, so the start is wrong until connect has run.
    winStart = window_start(curTime, sampleRate, ext.mWinLength);
}

void Module_Filtre::copyInputSpectrum() {
    mOutFrame->mData = mInFrame->mData;
    // The assignment may have given mData new storage or a new size, so the views must be rebuilt
    // on it.
    mOutFrame->setComplexViews();
}

int Module_Filtre::run(bool) {
    DataFrame& in = *mInFrame;
    DataFrame& out = *mOutFrame;
    // The header goes over before the end test, so the end-of-data mark reaches the next module
    // even though no spectrum is processed.
    out.mHeader = in.mHeader;
    if (in.mHeader.mEndOfData) {
        saveOutputInfo();
        return kRunEnd;
    }
    if (in.mFreqReady) {
        // The output's vector is sized before the exchange, so the input gets back a vector with
        // one entry for each output bin.
        prepare_frequencies(out);
        swap_frequencies(out, in);
    }
    out.mLimit = in.mLimit;
    out.mKind = in.mKind;
    out.mCode = in.mCode;
    out.swapMeta(in);

    // repCode keeps the representation as it arrived; the next call may rewrite those bits in the
    // input frame.
    repCode = static_cast<int32_t>(in.mCode & kReprMask);
    const uint32_t repr = acceptRepresentation(in, false);
    set_representation(out, repr);
    // The sizes are compared after the conversion, which may have enlarged the input's buffer.
    if (out.mData.size() != in.mData.size()) {
        out.mData.resize(in.mData.size());
        out.setComplexViews();
    }

    saveOutputInfo();
    // This has to precede fct_update, which steps the parameter reader to curTime.
    takeFrameTime(in, "Module_Filtre::run");

    // The reader advances only for a filter that has a parameter file and is driven by it;
    // otherwise run_ad applies to the frame. When the reader says no, the spectrum passes
    // unchanged.
    const bool apply = hasParamFile && paramDriven ? fct_update() : true;
    if (apply)
        run_ad();
    else
        copyInputSpectrum();
    return kRunFrame;
}

// The base has no record format: a filter that reaches these lacks its own reader. Ending
// the process here would leave the outputs of other threads half-written.
int Module_Filtre::fct_read() { throw krv::InternalError("filtre:fct_read", -1); }
int Module_Filtre::fct_copy() { throw krv::InternalError("filtre:fct_copy", -1); }
int Module_Filtre::fct_interpol() { throw krv::InternalError("filtre:fct_interpol", -1); }
