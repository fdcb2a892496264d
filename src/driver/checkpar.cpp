// The consistency checks: run once between parsing and graph building. The rules run in a
// fixed order, since later ones read what earlier ones repaired; a refusal leaves the repairs
// made so far in the settings.
#include "driver/checkpar.h"

#include <cstring>
#include <string>

#include "dsp/krv_window.h"
#include "modules/synthesis/vufcomp_models.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/globals.h"

namespace {

constexpr const char* kContext = "checkpar::\n";

// The catalogue text of the key, formatted with the arguments (its conversions were checked).
template <class... Args>
[[noreturn]] void refuse_in(const char* context, const char* key, Args... args) {
    std::string text;
    format_string(text, lang_getmessage(key), args...);
    throw krv::ParameterError(context, text, -1);
}

template <class... Args>
[[noreturn]] void refuse(const char* key, Args... args) {
    refuse_in(kContext, key, args...);
}

void warn(const char* key) { print_warning("\n*** WARNING: %s\n", lang_getmessage(key)); }

// A catalogue text that is printed as the format itself; the catalogue check makes sure
// that it takes no argument.
void warn_bare(const char* key) {
    const char* text = lang_getmessage(key);
    print_warning(text, "");
}

bool is(const std::string& text, const char* word) { return text == word; }
bool is(const char* text, const char* word) { return text && std::strcmp(text, word) == 0; }

struct Inputs {
    Globals& g;
    bool analysed(int k) const { return g.mAnalysis[k].mAnalysisGiven; }
    bool data(int k) const { return k == 0 ? g.mIsDataIn1 : g.mIsDataIn2; }
    bool analysedOrData(int k) const { return analysed(k) || data(k); }
    std::string& method(int k) const { return g.mAnalysis[k].mAnalysisName; }
};

const char* per_input(int k, const char* first, const char* second) { return k == 0 ? first : second; }

// Rules 2 to 4: host-memory inputs and the composed input type.
void check_input_types(Globals& g, const Inputs& in) {
    for (InputParams& input : g.mInput)
        if (is(input.mFileName, "-") && !is(input.mStepKind, "mem")) input.mStepKind = "mem";
    for (InputParams& input : g.mInput)
        if (is(input.mStepKind, "mem") && !is(input.mFileName, "-")) refuse("leccmd:callbackiowfile");
    for (int k = 0; k < 2; ++k) {
        if (in.data(k)) continue;
        InputParams& input = g.mInput[k];
        const std::string& step = input.mStepKind;
        const bool numSteps = is(step, "num") || is(step, "dep") || is(step, "sync") || is(step, "pos");
        if (is(input.mWindowKind, "num")) {
            if (!numSteps && !is(step, "mem"))
                refuse(per_input(k, "leccmd:badshifttype1", "leccmd:badshifttype2"));
        } else if (is(input.mWindowKind, "pos")) {
            if (!numSteps) refuse(per_input(k, "leccmd:badshifttype1", "leccmd:badshifttype2"));
        } else {
            refuse(per_input(k, "leccmd:badwindowtype1", "leccmd:badwindowtype2"));
        }
        input.mInputType = input.mWindowKind + "-" + step;
    }
}

// Rule 5: hops from the oversampling factor; input 2 follows input 1's window.
void derive_hops(Globals& g) {
    const InputParams& first = g.mInput[0];
    for (InputParams& input : g.mInput) {
        if (!input.mStepAuto) continue;
        input.mStepSamples = first.mWindowSize / g.mOversamp;
        input.mStepSeconds = first.mWindowSeconds / g.mOversamp;
    }
}

// Rule 6: a synthesis needs windows longer than the stretched hop and analysed inputs.
void check_synthesis(Globals& g, const Inputs& in) {
    if (!g.mZ) return;
    const double x = g.mBPF.readBPmaxval(BPT_DILATION, BPT_TRANSPOSITION, EffectiveStretchOp{});
    const InputParams& first = g.mInput[0];
    if (!first.mStepAuto) {
        if (first.mStepSamples > 0 && first.mWindowSize > 0 && first.mWindowSize <= first.mStepSamples * x)
            refuse("leccmd:shift>windowsize", first.mStepSamples, x, first.mWindowSize,
                   first.mWindowSize / (x * g.mOversamp));
        if (first.mStepSeconds > 0 && first.mWindowSeconds > 0 && first.mWindowSeconds <= first.mStepSeconds * x)
            refuse("leccmd:shifts>windowsizes", first.mStepSeconds * 1000, x, first.mWindowSeconds * 1000,
                   first.mWindowSeconds * 1000 / (x * g.mOversamp));
    }
    if (!in.analysedOrData(0)) refuse("leccmd:synthfromsnd1");
    if (g.mHasInput2 && !in.analysedOrData(1)) refuse("leccmd:synthfromsnd2");
}

// The synthesis refuses an automatic step that a large dilation spreads past the window: the
// input cannot step by less than one sample, and its positions are rounded to whole or half
// samples, so frames stretched by x lie up to 1.5 x samples apart.
void check_dilation_window(Globals& g, const Inputs& in) {
    if (!g.mZ || !in.analysed(0)) return;
    const InputParams& first = g.mInput[0];
    if (!first.mStepAuto || first.mWindowSize <= 0) return;
    const double x = g.mBPF.readBPmaxval(BPT_DILATION, BPT_TRANSPOSITION, EffectiveStretchOp{});
    const double reach = 1.5 * x;
    if (first.mWindowSize <= reach)
        refuse("leccmd:dilation>windowsize", x, first.mWindowSize, static_cast<int>(reach) + 1);
}

// The synthesis-side processing of "-syntr" and the shape-invariant overlap that reads peaks
// need the analysis frames of input 1 as the analysis made them, with their peak lists; a
// filter or a mixer hands over plain spectra. "-syntr" has bias tables for three windows only.
void check_synthesis_peaks(Globals& g, const Inputs& in) {
    const AnalysisParams& an = g.mAnalysis[0];
    if (an.mSynTr && in.analysed(0)) {
        const int type = SWindow::nameToType(an.mWindowType.c_str());
        if (type != kWindowHanning && type != kWindowHamming && type != kWindowBlackman)
            refuse("leccmd:syntrwindow", an.mWindowType.c_str());
    }
    if (!g.mZ) return;
    const bool between = !g.mFilters[0].empty() || g.mHasInput2;
    if (!between) return;
    if (an.mSynTr) refuse("leccmd:syntrchain");
    const ProcessingParams& proc = g.mProc;
    const bool readsPeaks = proc.mShape != 0 && (proc.mShOvmod == 1 || (proc.mShOvmod == 2 && an.mTransMode != 0));
    if (readsPeaks) refuse("leccmd:shapechain");
}

// Forced phase randomisation needs the voiced/unvoiced frequency, which these methods do not
// estimate.
void check_forced_randomisation(Globals& g, const Inputs& in) {
    if (!g.mZ || !g.mProc.mRndForce || !in.analysed(0)) return;
    const std::string& method = in.method(0);
    if (method == "reasfft" || method == "freeze") refuse("leccmd:rndforcemethod", method.c_str());
}

// The full frame state (-OS7) is the state of an analysis frame; a filter or a mixer hands over
// spectra without it.
void check_frame_state_output(Globals& g) {
    const DataOutputParams& out = g.mDataOut;
    if (!out.mDataFrame || out.mDataFormat != 7) return;
    if (!g.mFilters[0].empty() || g.mHasInput2) refuse("leccmd:framestatechain");
}

// The automatic window follows the f0 of one input; two inputs must share their frame positions.
void check_auto_window(Globals& g) {
    if (!g.mHasInput2) return;
    if (g.mInput[0].mWindowSizeGiven || g.mInput[1].mWindowSizeGiven) refuse("leccmd:autowinmix");
}

// Rule 14: keeping the other channels is possible only for a sound made from an analysis.
void repair_keep_channel(Globals& g, const Inputs& in) {
    InputParams& first = g.mInput[0];
    if (!first.mChannelK) return;
    if (!(in.data(0) || (in.analysed(0) && !g.mZ) || (g.mZ && !in.analysed(0)))) return;
    warn("leccmd:keepchannelana");
    first.mChannelK = false;
    g.mDataOut.mOutChannel = first.mChannel;
    g.mDataOut.mOutChannelGiven = true;
    g.mOutput[0].mOutputChannel = -1;
}

// Rule 15: a data analysis without SDIF or frame output reads one channel, the first by default.
void default_data_channel(Globals& g, const Inputs& in) {
    const DataOutputParams& out = g.mDataOut;
    for (int k = 0; k < 2; ++k) {
        InputParams& input = g.mInput[k];
        if (!in.analysed(k) || g.mZ || out.mSdifOut) continue;
        if (k == 0 && out.mDataFrame) continue;
        if (input.mChannelGiven && !input.mChannelK) continue;
        input.mChannelGiven = true;
        input.mChannelK = false;
        input.mChannel = 0;
    }
}

// The phase randomisation of "-shape" and "-rnd_force" compensates its amplitudes from the
// built-in models of the analysis window; a fitted variant is not available. Both gaps would
// end the run only once the first voiced frame reaches the synthesis.
void check_vuf_compensation(const Globals& g, const Inputs& in) {
    const ProcessingParams& proc = g.mProc;
    if (!g.mZ || !in.analysed(0) || (proc.mShape == 0 && !proc.mRndForce)) return;
    if (proc.mRndCalcPoly) refuse("leccmd:rndcalcpoly");
    const std::string& window = g.mAnalysis[0].mWindowType;
    if (!vufCompHasModels(SWindow::nameToType(window.c_str()))) refuse("leccmd:vufcompwindow", window.c_str());
}

bool is_envelope_method(const std::string& m) {
    for (const char* name : {"lpc", "lpc_inv", "fft", "ced_inv", "ced", "tenv_inv", "tenv"})
        if (m == name) return true;
    return false;
}

// Rule 21: the mixer decides which analyses the two inputs may use.
void check_mixer(Globals& g, const Inputs& in) {
    if (g.mGGiven && !g.mHasInput2) refuse("leccmd:cannotmix");
    if (!g.mHasInput2) return;
    std::string& first = in.method(0);
    std::string& second = in.method(1);
    const int type = g.mProc.mMixerType;
    if ((type & 0xf0f) == 0x302) {
        const bool secondOther = g.maGiven && !is_envelope_method(second);
        if ((g.mAGiven && first != "fft") || secondOther) warn("leccmd:mixmullpc");
        first = "fft";
        if (secondOther) second = "lpc";
    } else if (type == 768) {
        if (g.mAGiven && first != "fft") warn("leccmd:mixcrosslpc");
        first = "fft";
        if (g.maGiven && second != "fft") {
            if (second == "lpc") {
                warn("leccmd:mixcrosslpc2");
                g.mProc.mX2 = 0;
                g.mProc.mY2 = 0;
            } else {
                warn("leccmd:mixcrosslpc3");
            }
        } else {
            second = "fft";
        }
    } else if (type == 769) {
        if ((g.mAGiven && first != "fft") || (g.maGiven && second != "fft")) warn("leccmd:mixaddlpc");
        first = "fft";
        second = "fft";
    } else {
        refuse("leccmd:badmixtype");
    }
}

}  // namespace

void checkpar(Globals& g) {
    const Inputs in{g};
    AnalysisParams& an1 = g.mAnalysis[0];
    DataOutputParams& out = g.mDataOut;

    if (g.mOutput[0].mInPlace && !is(g.mProc.mOutName, "stdout"))
        refuse("leccmd:inplaceandoutputfile", g.mProc.mOutName);
    check_input_types(g, in);
    derive_hops(g);
    check_synthesis(g, in);
    check_dilation_window(g, in);

    // Rule 7.
    if (in.analysed(0) && in.data(0)) refuse("leccmd:analysiswithdataU");
    if (in.analysed(1) && in.data(1)) refuse("leccmd:analysiswithdataD");

    // Rule 8: glottal-source texts are read with an f0 file only.
    for (int k = 0; k < 2; ++k) {
        const AnalysisParams& an = g.mAnalysis[k];
        const bool given = !an.mEnvGl[0].empty() || !an.mEnvGl[1].empty() || !an.mEnvGl[2].empty();
        if (given && g.mInput[k].mF0File.empty())
            warn_bare(per_input(k, "leccmd:envgl_not_used", "leccmd:envgl_not_used2"));
        // The Rd estimation and its target run only on frames with a known F0.
        if ((!an.mEnvRd.empty() || !an.mEnvRdNew.empty()) && g.mInput[k].mF0File.empty())
            warn_bare(per_input(k, "leccmd:envrd_not_used", "leccmd:envrd_not_used2"));
    }

    // Rule 9: a data-only analysis cannot feed a synthesis; the plain spectrum can.
    if (!g.mHasInput2 && in.analysed(0) && g.mZ) {
        if (an1.mAnalysisName == "lpc") {
            warn("leccmd:nolpc");
            an1.mAnalysisName = "fft";
            out.mDataOut = false;
        }
        if (an1.mAnalysisName == "mask") {
            warn("leccmd:nomask");
            an1.mAnalysisName = "fft";
            out.mDataOut = false;
        }
    }

    g.mProc.mCentredIn1 = g.mInput[0].mCentred;  // rule 10

    if (in.analysedOrData(0) && !g.mZ && g.mOutput[0].mSoundOut) refuse("leccmd:dataoutputsndrequest");
    if (g.mZ && out.mDataOut && !(in.data(0) && !in.analysed(0))) refuse("leccmd:sndoutputdatarequest");

    // Rule 13.
    if (in.data(0) && g.mInput[0].mChannelGiven) refuse("leccmd:Cflagana");
    if (in.data(1) && g.mInput[1].mChannelGiven) refuse("leccmd:cflagana");

    repair_keep_channel(g, in);
    default_data_channel(g, in);

    // Rule 16.
    if (g.mHasInput2) {
        if (in.analysed(1) && in.method(1) == "mask") refuse("leccmd:nomaskch2");
        if (in.analysedOrData(1) != in.analysedOrData(0)) refuse("leccmd:mixsndandanalysis");
    }

    // A stored analysis is not analysed again: without a synthesis only the -O kinds that make
    // their own data from its frames have something to write.
    const char* outName = g.mProc.mOutName ? g.mProc.mOutName : "stdout";
    if (!g.mZ && in.data(0) && !in.analysed(0) && out.mDataKind == 0 && std::strcmp(outName, "-") != 0)
        refuse("leccmd:datainnosynthesis");

    // Rule 17: without a synthesis an analysis writes its data.
    if (!g.mZ && in.analysedOrData(0) && !an1.mDataOutSelected) {
        if (!out.mDataOut) warn("leccmd:nosynthesis");
        an1.mDataOutSelected = true;
    }
    if (an1.mDataOutSelected && (g.mZ || g.mTransposing)) refuse("leccmd:analysedatafromaudio");
    if (g.mProc.mDilationGiven && !in.analysedOrData(0)) refuse("leccmd:nodilationwithanalysisdata");
    if (g.mBPF.readBPminval(BPT_DILATION) <= 0) refuse("leccmd:baddilate");

    check_mixer(g, in);
    check_synthesis_peaks(g, in);
    check_forced_randomisation(g, in);
    check_auto_window(g);
    check_frame_state_output(g);

    // Rule 22: an input without analysis is cut into adjacent blocks.
    for (int k = 0; k < 2; ++k) {
        if (in.analysedOrData(k)) continue;
        InputParams& input = g.mInput[k];
        input.mStepSeconds = input.mWindowSeconds;
        input.mStepSamples = input.mWindowSize;
        input.mStepAuto = false;
        input.mAdaptFftSize = false;
        input.mWindowMode = false;
    }

    // Rule 23.
    const std::string& method = an1.mAnalysisName;
    // The reassigned spectrum carries zero phases: a sound made from it is a buzz at the frame rate.
    // The raw analysis hands over pre-FFT frames, which no synthesis decodes.
    if (g.mZ &&
        (method == "pic" || method == "mask" || method == "f0" || method == "reasfft" || method == "raw"))
        refuse("leccmd:synthesimp");
    if (!g.mZ && g.mProc.mDilationGiven && !out.mDataFrame) refuse("leccmd:dilimpossible");
    check_vuf_compensation(g, in);

    // Rules 24 and 25: normalised spectra for the mask, unless a template output reads them.
    if (method == "mask" && !an1.mNs) {
        warn("leccmd:normalistionexpected");
        g.mAnalysis[0].mNs = g.mAnalysis[1].mNs = true;
    }
    if (out.mOTMode != 0) g.mAnalysis[0].mNs = g.mAnalysis[1].mNs = false;

    if (out.mDataFrame && out.mOMode > 0) refuse_in("leccmd::\n", "leccmd:framenoaverage");
}
