// Formants on the discrete cepstrum envelope: its local maxima, lowest first, with their
// bandwidths, in the extended header of an otherwise empty frame.
#include <new>

#include "dsp/peak_picking.h"
#include "dsp/round_to_int.h"
#include "modules/analysis/envelope_methods/formant_bandwidth.h"
#include "modules/analysis/peak_methods/analyse-ced.h"
#include "runtime/langmessages.h"
#include "runtime/settings/inputparams.h"

namespace {
// Marks the extended header as holding formant triples; set at connection and again for each
// delivered frame.
constexpr int kFormantInfo = 5;
}

Formant_ced::Formant_ced(Module_Analyseur* owner, int channel) : Cepdis(owner, channel) {}

Formant_ced::~Formant_ced() = default;

void Formant_ced::init(const AnalysisParams& settings) {
    mNbFormants = round_to_int(settings.mFormantCount);
    if (mNbFormants < 0) mNbFormants = 0;
    Cepdis::init(settings);
}

void Formant_ced::fct_connect(Module_Analyseur* module, DataFrame* input) {
    Cepdis::fct_connect(module, input);
    // Second link of the same chain: Cepdis has already kept the peak frame and left its envelope
    // frame in mOutFrame. This class keeps that one too and puts a frame without data in its
    // place, since the formants travel in the extended header.
    mEnvFrame.reset(module->mOutFrame);
    module->mOutFrame = nullptr;
    DataFrame* out = new_dataframe(0, 0, true);
    module->mOutFrame = out;
    out->mWriter = module;
    out->mHeader.getExtHeader("Formant_ced::fct_connect").mInfo = kFormantInfo;
    prepareFrequencyVector(*out);
    out->mHeader.mSampleRate = mEnvFrame->mHeader.mSampleRate;
}

int Formant_ced::run_analysis(DataFrame* input, DataFrame* output) {
    DataFrame& out = *output;
    DataFrame& env = *mEnvFrame;
    // 1.
    env.mHeader = out.mHeader;
    // Cepdis writes its envelope, and coefficients if requested, into env; out receives nothing
    // from that call. The early statuses return before the formant list is touched.
    const int status = Cepdis::run_analysis(input, &env);
    if (status == kNothingReady || status == kCollecting || status == kEnd) return status;
    if (mLookAhead) takeFrameIdentity(out, env);
    // 2.
    FrameExtHeader& X = out.mHeader.getExtHeader("Formant_ced::run_analysis");
    // The module refreshes the header from its input before each step.
    X.mInfo = kFormantInfo;
    norvix::Vector<float>& V = X.mSpecInfo;
    const int K = mNbFormants;
    // One triple per formant: frequency, amplitude, bandwidth. Room for K triples is made first
    // because the number of peaks is not yet known; K = 0 gives empty views.
    V.resize(3 * K);
    norvix::VectorSlice<float> F = strided_view(V.data(), K, 3);
    norvix::VectorSlice<float> A = strided_view(V.data() + 1, K, 3);
    // 3.
    const int n = pickFormantPeaks(env.mRealView, A, F, mBinWidth, 1.0f, K);
    // 4.
    V.resize(3 * n);
    // The vector was cut to the peaks found, for example from 15 values to 9 when 3 of 5 formants
    // exist. The old views still describe K entries and the earlier storage, so new ones are
    // needed. The frequencies and amplitudes already written must survive the resize, as the
    // bandwidth step receives them.
    norvix::VectorSlice<float> Fn = strided_view(V.data(), n, 3);
    norvix::VectorSlice<float> An = strided_view(V.data() + 1, n, 3);
    norvix::VectorSlice<float> Wn = strided_view(V.data() + 2, n, 3);
    get_bandwidth(env.mRealView, An, Fn, Wn, mBinWidth, n);
    return status;
}

void Formant_ced::printParams(Module_Analyseur* module) {
    Cepdis::printParams(module);
    print_info("\n%s\n", lang_getmessage("analyse-formant:moduletype"));
    print_param_line(lang_getmessage("analyse-formant:Nb_Formant"), mNbFormants);
}

Module_Analyseur* new_formant_ced(const AnalysisParams& settings, Globals* globals, int channel, int input) {
    return make_analysis_module<Formant_ced>(settings, globals, channel, input, kModuleTypeFormantCed,
                                             "Formant analysis module", "run_formant_ced", "new_formant_ced",
                                             [&](Module_Analyseur&, Formant_ced& formant) { formant.init(settings); });
}
