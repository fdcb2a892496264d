#include "modules/filters/filtre-sub.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>
#include <string>

#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "dsp/critical_bands.h"
#include "modules/connexion.h"
#include "runtime/langmessages.h"
#include "runtime/settings/filterspec.h"
#include "runtime/settings/globals.h"
#include "runtime/util.h"

Module* new_subtract_filtre(const FilterSpec& spec, bool seekBack, Globals* settings, int channel, int track) {
    std::string options = spec.type ? spec.type : "";
    const bool noExtrapolation = erase_substring(options, "-noex");
    const bool det = erase_substring(options, "-det");
    try {
        return new Subtract_Filtre(spec.param, !noExtrapolation, det, spec, seekBack, settings, channel, track);
    } catch (const std::bad_alloc&) {
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("filtre-subtract:allocerror"));
    }
}

Subtract_Filtre::Subtract_Filtre(const char* paramFile, bool extrapolate, bool det, const FilterSpec& spec,
                                 bool seekBack, Globals* settings, int channel, int track)
    : Module_Filtre(SdifFile{}, paramFile, seekBack, settings, extrapolate, false, channel, track, kType) {
    mDescription = "subtract filter module";
    prevParams.record = &prevParams.frame;
    nextParams.record = &nextParams.frame;
    norvix::Vector<double>& slots = settings->mHostUserData;
    alphaParam.initParam(spec.avalpha ? spec.avalpha : "", slots, channel, 1.0f);
    betaParam.initParam(spec.avbeta ? spec.avbeta : "", slots, channel, 120.0f);
    relaxParam.initParam(spec.avrelax ? spec.avrelax : "", slots, channel, 0.0f);
    factorParam.initParam(spec.avsfac ? spec.avsfac : "", slots, channel, 0.0f);
    detParam.initParam(spec.avdet ? spec.avdet : "", slots, channel, det ? 1.0f : 0.0f);
    gamma = spec.avgamma;
    firstFrame = 1;
    openModel();
}

Subtract_Filtre::~Subtract_Filtre() {
    // The base keeps plain pointers to the model it does not own.
    sdifFile = nullptr;
    sdifFrame = nullptr;
}

DataFrame* Subtract_Filtre::connect(DataFrame* left) {
    Module_Filtre::connect(left);
    const int n = specSize;
    noiseParams.first.resizeIfChanged(n, 0.0f);
    noiseParams.second.resizeIfChanged(n, 0.0f);
    bands.clear();
    makeCriticalBands(bands, n, sampleRate / (2.0 * (n - 1)));
    // The first band is appended even when it reaches past the spectrum.
    for (int b = 0; b < bands.size(); ++b) bands[b].last = std::min<norvix::INDEX>(bands[b].last, n - 1);
    subGain.resize(n, 0.0f);
    heldGain.resize(n, 0.0f);
    workNoise.resize(n, 0.0f);
    for (FiltreParamSlot* slot : {&prevParams, &nextParams}) {
        slot->frame.first.resizeIfChanged(n, 0.0f);
        slot->frame.second.resizeIfChanged(n, 0.0f);
    }
    fct_init();
    return left;
}

namespace {

// The step-4 gain of a bin with input amplitude x and noise level w.
inline float subtraction_gain(float x, float w, float alpha, int gamma) {
    // A silent bin gets no gain, whatever the sign of its zero: the polar conversion gives a zero
    // DC or Nyquist value as -0, and w / -0 would make the gain infinite: the output 0 x inf, and
    // the held gain not a number in every later frame.
    if (x == 0.0f) return 0.0f;
    const float ratio = w / x;
    // max(0, NaN) is 0: a bin whose amplitude or noise is not a number gets no gain.
    if (gamma == 1) return std::max(0.0f, 1.0f - alpha * ratio);
    return std::sqrt(std::max(0.0f, 1.0f - alpha * ratio * ratio));
}

}  // namespace

void Subtract_Filtre::run_ad() {
    DataFrame& in = *mInFrame;
    DataFrame& out = *mOutFrame;
    const int n = std::min(specSize, static_cast<int>(std::min(in.mData.size(), out.mData.size()) / 2));
    float* const inPairs = in.mData.data();
    float* const outPairs = out.mData.data();
    const float* const level = noiseParams.first.data();
    const float* const deviation = noiseParams.second.data();
    float* const W = workNoise.data();
    float* const G = subGain.data();
    float* const H = heldGain.data();

    for (int k = 0; k < n; ++k) W[k] = level[k];

    const double t = curTime;
    const norvix::Vector<double>& slots = in.mHeader.mVecF;
    const float floor = static_cast<float>(std::pow(10.0, -betaParam.getValue(t, slots) / 20.0));
    const float alpha = static_cast<float>(alphaParam.getValue(t, slots));
    const float relax = static_cast<float>(relaxParam.getValue(t, slots));
    const float det = static_cast<float>(detParam.getValue(t, slots));

    // The deterministic part: where the model's mean/deviation ratio is above its spectral
    // average the noise is stable, and that part of the input is removed directly.
    if (std::fabs(det) > FLT_EPSILON) {
        double ratioSum = 0.0;
        int ratioCount = 0;
        for (int k = 0; k < n; ++k) {
            G[k] = subtraction_gain(inPairs[2 * k], level[k], alpha, gamma);
            if (level[k] > 0.0f && deviation[k] > 0.0f) {
                ratioSum += level[k] / deviation[k];
                ++ratioCount;
            }
        }
        // Without a bin that has both a level and a deviation the mean ratio is undefined.
        const float p = ratioCount > 0 ? static_cast<float>(ratioSum / ratioCount) : 0.0f;
        if (p != 0.0f) {
            for (int k = 0; k < n; ++k) {
                float& x = inPairs[2 * k];
                if (level[k] == 0.0f) {
                    x = 0.0f;
                    continue;
                }
                const float stable = p * deviation[k] / level[k];
                const float h = std::min(1.0f, stable * stable);
                const float w = std::max(G[k], h);
                W[k] = std::max(0.0f, level[k] - (1.0f - w) * x);
                x = w * x;
            }
        }
    }

    for (int k = 0; k < n; ++k) G[k] = subtraction_gain(inPairs[2 * k], W[k], alpha, gamma);

    for (int b = 0; b < bands.size(); ++b) {
        const int first = static_cast<int>(bands[b].first), last = std::min(static_cast<int>(bands[b].last), n - 1);
        if (last < first) continue;
        float weighted = 0.0f, energy = 0.0f;
        for (int k = first; k <= last; ++k) {
            const float power = inPairs[2 * k] * inPairs[2 * k];
            weighted += G[k] * power;
            energy += power;
        }
        const float g = weighted / std::max(energy, FLT_EPSILON);
        for (int k = first; k <= last; ++k) G[k] = g;
    }

    float c;
    if (firstFrame) {
        c = 1.0f;
        firstFrame = 0;
    } else if (relax > 0.0f) {
        // A backward jump counts as no time passed, so the held gain never grows.
        const double elapsed = std::max(0.0, t - static_cast<double>(lastTime));
        c = static_cast<float>(std::exp(elapsed * -1000.0 / relax));
    } else {
        c = 0.0f;
    }
    lastTime = static_cast<float>(t);

    for (int k = 0; k < n; ++k) {
        const float x = inPairs[2 * k];
        const float held = std::max(c * H[k], G[k]);
        H[k] = held;
        outPairs[2 * k] = std::max(held, floor) * x;
        outPairs[2 * k + 1] = inPairs[2 * k + 1];
    }
    const int total = std::min(static_cast<int>(out.mData.size()), static_cast<int>(in.mData.size()));
    for (int i = 2 * n; i < total; ++i) outPairs[i] = inPairs[i];
}

void Subtract_Filtre::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-subtract:moduletype"));
    Module_Filtre::printParams();
    print_param_line(lang_getmessage("filtre-subtract:pas"), pas);
    auto text = [](ParameterHandler& handler) {
        return handler.isDefined() ? handler.toString("%.3f") : std::string("off");
    };
    print_param_line(lang_getmessage("filtre-subtract:factor"), text(factorParam).c_str());
    print_param_line(lang_getmessage("filtre-subtract:alpha"), text(alphaParam).c_str());
    print_param_line(lang_getmessage("filtre-subtract:beta_s"), text(betaParam).c_str());
    print_param_line(lang_getmessage("filtre-subtract:relax"), text(relaxParam).c_str());
    const bool det = detParam.getValue(0.0, mGlobals->mHostUserData) != 0.0;
    print_param_line(lang_getmessage(det ? "filtre-subtract:subdetyes" : "filtre-subtract:subdetno"));
    print_param_line(lang_getmessage("filtre-para:extrapolate"), extrapolate ? "yes" : "no");
    print_param_line(lang_getmessage(noiseParams.flags == 1 ? "filtre-subtract:descrint" : "filtre-subtract:descrcp"));
}
