/*
 * Combines two amplitude/phase spectra bin by bin; the mixer's type decides whether amplitudes,
 * phases or both are affected. The factory fits a mixer with an SPMul model and stores the file
 * name without opening it. compute sizes the output from the left input and passes the left value
 * through wherever a part is not to be combined.
 */
#include "modules/mixers/spmul.h"

#include <algorithm>
#include <memory>

#include "modules/connexion.h"
#include "modules/mixers/mixer.h"
#include "runtime/langmessages.h"

namespace {

// Frame kinds of ordinary spectra ("fft", "freeze", "newfreeze"): their phases are averaged.
// Any other kind is an envelope, whose phases are added (filtering by it).
bool ordinary_spectrum(uint32_t kind) { return kind == 256 || kind == 262 || kind == 264; }

}  // namespace

Module_Mixer* new_spmul_mixer(Globals* settings, const char* paramFile, const ProcessingParams& params, int channel) {
    std::unique_ptr<Module_Mixer> mixer(new_mixer(settings, params, channel));
    mixer->mDescription = "spectral multiplication module";
    mixer->model = std::make_unique<SPMul>();
    mixer->model->paramFile = paramFile;
    return mixer.release();
}

void SPMul::printParams(const Module_Mixer& mixer) {
    print_info("\n%s\n", lang_getmessage("mixer-mul:moduletype"));
    const char* key = mixer.mType == kMixerAmul   ? "mixer-mul:amplitudemode"
                      : mixer.mType == kMixerPmul ? "mixer-mul:phasemode"
                                                  : "mixer-mul:complete";
    print_info("%s\n", lang_getmessage(key));
}

int SPMul::compute(Module_Mixer& mixer, DataFrame& left, DataFrame& right, DataFrame& out) {
    const int n = left.mData.size();
    if (out.mData.size() != n) {
        out.resize(n, true);
        out.setComplexViews();
    }
    const int bins = left.mRealView.size();
    const int shared = std::min(bins, right.mRealView.size());
    // Each flag is off for just one type, so a type other than amul and pmul gets the complete
    // product.
    const bool amplitudes = mixer.mType != kMixerPmul;
    const bool phases = mixer.mType != kMixerAmul;
    // Only the right input's kind decides. With p1 = 1.0 and p2 = 0.4, an ordinary spectrum gives
    // 0.7 and an envelope 1.4.
    const float phaseWeight = ordinary_spectrum(right.mKind) ? 0.5f : 1.0f;
    for (int k = 0; k < bins; ++k) {
        const float a1 = left.mRealView[k], p1 = left.mImagView[k];
        // Bins that the right input lacks read as zero, so they fall silent in a product, while
        // pmul still passes a1 through.
        const float a2 = k < shared ? right.mRealView[k] : 0.0f;
        const float p2 = k < shared ? right.mImagView[k] : 0.0f;
        out.mRealView[k] = amplitudes ? a1 * a2 : a1;
        out.mImagView[k] = phases ? phaseWeight * (p1 + p2) : p1;
    }
    if (out.mFreqReady) {
        out.mFreq.resize(left.mFreq.size());
        std::copy_n(left.mFreq.data(), left.mFreq.size(), out.mFreq.data());
    }
    return 0;
}
