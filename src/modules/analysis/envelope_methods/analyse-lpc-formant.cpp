// The formants of the LPC envelope: its local maxima, refined by parabolic interpolation, with
// their bandwidths at the half-power points, as rows of (frequency, amplitude, bandwidth).
#include <cmath>
#include <new>

#include "dsp/peak_picking.h"
#include "modules/analysis/envelope_methods/analyse-lpc.h"
#include "modules/analysis/envelope_methods/formant_bandwidth.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/settings/inputparams.h"

Formant::Formant(Module_Analyseur* owner, int channel) : Lpc(owner, channel) {}

Formant::~Formant() = default;

void Formant::init(const AnalysisParams& settings) {
    mNbFormants = static_cast<int32_t>(std::nearbyint(settings.mFormantCount));
    Lpc::init(settings);
    // The formant analysis has an order of its own by default.
    mOrder.clear();
    mOrder.setText(settings.mEnvSpec);
    mOrder.readOrDefault(mOwner->mGlobals->mHostUserData, mChannel, 15.0f);
}

void Formant::fct_connect(Module_Analyseur* module, DataFrame* input) {
    Lpc::fct_connect(module, input);
    mEnvFrame.reset(module->mOutFrame);
    module->mOutFrame = nullptr;
    DataFrame* out = new_dataframe(0, 0, true);
    module->mOutFrame = out;
    out->mWriter = module;
    out->mCode = 0;
    out->mHeader.getExtHeader("Formant::fct_connect").mInfo = 5;
    out->mFreq.resize(0);
    out->mFreqReady = 1;
    out->mHeader.mSampleRate = mEnvFrame->mHeader.mSampleRate;
}

namespace {

// count elements, step apart: a slice is made from the span it covers, not from its count.
norvix::VectorSlice<float> every(float* first, int count, int step) {
    return norvix::VectorSlice<float>(first, count <= 0 ? 0 : (count - 1) * step + 1, step);
}

}  // namespace

int Formant::run_analysis(DataFrame* input, DataFrame* output) {
    if (!input) return 2;
    const int N = mFFTSize;
    const int B = N / 2 + 1;
    const float bw = static_cast<float>(mOwner->mInputSampleRate / N);
    // The envelope frame follows the input's time, so that time-varying controls of the
    // envelope scaling are read where the frame is.
    mEnvFrame->mHeader = input->mHeader;
    Lpc::run_analysis(input, mEnvFrame.get());

    FrameExtHeader& X = output->mHeader.getExtHeader("Formant::run_analysis");
    norvix::Vector<float>& V = X.mSpecInfo;
    const int K = mNbFormants > 0 ? mNbFormants : 0;
    V.resize(3 * K);
    norvix::VectorSlice<float> envelope = every(mEnvFrame->mData.data(), B, 2);
    int n = 0;
    if (K > 0) {
        norvix::VectorSlice<float> F = every(V.data(), K, 3), A = every(V.data() + 1, K, 3);
        n = pickFormantPeaks(envelope, A, F, bw, 1.0f, K);
    }
    V.resize(3 * n);
    if (n > 0) {
        norvix::VectorSlice<float> F = every(V.data(), n, 3), A = every(V.data() + 1, n, 3);
        norvix::VectorSlice<float> W = every(V.data() + 2, n, 3);
        get_bandwidth(envelope, A, F, W, bw, n);
    }
    return 1;
}

void Formant::printParams(Module_Analyseur* module) {
    Lpc::printParams(module);
    print_info("\n%s\n", lang_getmessage("analyse-formant:moduletype"));
    print_param_line(lang_getmessage("analyse-formant:Nb_Formant"), mNbFormants);
}

Module_Analyseur* new_formant(const AnalysisParams& settings, Globals* globals, int channel, int input) {
    return make_analysis_module<Formant>(settings, globals, channel, input, kModuleTypeFormantLpc,
                                         "Formant analysis module", "run_formant", "new_formant",
                                         [&](Module_Analyseur& module, Formant& formant) {
                                             module.mPreFft = 0;
                                             formant.init(settings);
                                         });
}
