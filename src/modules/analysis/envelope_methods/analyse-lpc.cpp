/*
 * Fits an all-pole model to each signal block and writes its envelope, or the inverse response, as
 * interleaved amplitude and phase on N / 2 + 1 bins. init must come first, since fct_connect sizes
 * the output frame and the envelope processor from the FFT size it sets. For each block
 * run_analysis leaves the coefficients in mARCoefs, writeResponse turns them into the response,
 * and scaleEnvelope rescales it only if it carries the model gain. These stages edit the same
 * pairs in place, and the phase is wrapped last. Silent blocks leave before the prediction.
 */
#include "modules/analysis/envelope_methods/analyse-lpc.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

#include "dsp/krv_window.h"
#include "dsp/lpc.h"
#include "dsp/spekra_fft.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/envelope/envscaling.h"
#include "modules/analysis/fft-module.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/fftframe.h"
#include "norvix/norvix_error.h"
#include "norvix/norvix_routines.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/settings/inputparams.h"
#include "runtime/util.h"

std::atomic<bool> lpcInverseZeroWarned{false};
std::atomic<bool> lpcDirectZeroWarned{false};

namespace {

// Lower bound for divisors: 1 / kTenFltMin is about 8.5e36, which still fits in a float, whereas
// dividing by 0 would give infinity.
constexpr float kTenFltMin = 10.0f * FLT_MIN;  // 1.1754943508222875e-37

// The phases of interleaved (amplitude, phase) pairs, as a view for the norvix routines.
struct PhaseView {
    float* pairs;
    int count;
    int size() const { return count; }
    float& operator[](int k) { return pairs[2 * k + 1]; }
};

// exchange returns the old value, so when several threads meet a zero at once just one of them
// prints.
void warnInvertingZero(std::atomic<bool>& warned) {
    if (!warned.exchange(true)) print_warning("\n*** WARNING: %s\n", lang_getmessage("analyse-lpc:invertingzero"));
}

// The largest absolute sample of a block; an empty block is an error.
float peakOf(const norvix::Vector<float>& block) {
    if (block.empty()) throw norvix::error("min/max_elem called for empty expression \n");
    // std::max keeps its first argument when the second is NaN, so a NaN survives only as the
    // first sample; run_analysis then takes the block as silent, since NaN > 0 is false.
    float peak = std::fabs(block[0]);
    for (int i = 1; i < block.size(); ++i) peak = std::max(peak, std::fabs(block[i]));
    return peak;
}

float smallestAmplitude(const float* pairs, int bins) {
    float smallest = pairs[0];
    for (int k = 1; k < bins; ++k) smallest = std::min(smallest, pairs[2 * k]);
    return smallest;
}

}  // namespace

// ---- Lpc ----

Lpc::Lpc(Module_Analyseur* owner, int channel) : AnalysisMethod(owner), mChannel(channel) {}

// Defined here because the header only forward-declares EnvelopeProcessor, and the unique_ptr
// needs the complete type to delete it.
Lpc::~Lpc() = default;

// A NaN error power also fails the comparison and gives 0. For N = 1024 and err = 0.25 the gain is
// sqrt(256) = 16.
double Lpc::modelGain(int N, double err) { return err > 0.0 ? std::sqrt(N * err) : 0.0; }

void Lpc::init(const AnalysisParams& settings) {
    Globals& g = *mOwner->mGlobals;
    mFFTSize = settings.mFftSize;
    mOrder.setText(settings.mEnvSpec);
    mOrder.readOrDefault(g.mHostUserData, mChannel, 30.0f);
    mTrueLpc = settings.mTrueLpc;
    mWriteCoefs = settings.mOGiven;
    mSpecRep = 0x200;
    // new_lpc passes the same module type for both variants, so the analysis name is what tells
    // them apart.
    mInverse = get_moduletype(settings.mAnalysisName.c_str()) == static_cast<int>(kModuleTypeLpcInv);
    mEnvProc = std::make_unique<krv::EnvelopeProcessor>();
    mEnvProc->initParams(&g, settings, false, mChannel, mOwner->mTrack);
}

void Lpc::fct_connect(Module_Analyseur* module, DataFrame* input) {
    const int N = mFFTSize;
    const int B = N / 2 + 1;
    const double sr = input->mHeader.mSampleRate;
    DataFrame* out = new_dataframe(N + 2, mSpecRep, true);
    delete module->mOutFrame;
    module->mOutFrame = out;
    out->mWriter = module;
    out->mHeader.mSampleRate = sr;
    out->setComplexViews();
    out->mFreq.resize(B);
    out->mFreqReady = 1;
    for (int k = 0; k < B; ++k) out->mFreq[k] = static_cast<float>(k * sr / N);
    if (mWriteCoefs) out->mHeader.getExtHeader("Lpc::fct_connect").mInfo = 2;
    // With FFT frames as input this method applies no window of its own, and run_analysis takes
    // the normalisation factor from the input's header.
    if (input->mCode == kFormatFftFrame) {
        requestSignalCopy();
        mOwnWindowing = false;
        module->mPreFft = 1;
    }
    mEnvProc->connect(N, sr);
}

int Lpc::orderAt(double t, const norvix::Vector<double>& slots) {
    const double value = mOrder.getValue(t, slots);
    // Clamped in double first: a value beyond the int range, or NaN, never reaches the conversion.
    if (std::isnan(value)) return 0;
    // For N = 1024, 40.7 gives 40, -3 gives 0 and 5000 gives 1023. The upper bound lets the p + 1
    // coefficients fit in the N inputs of the transform in writeResponse.
    return static_cast<int>(std::clamp(std::trunc(value), 0.0, static_cast<double>(std::max(mFFTSize - 1, 0))));
}

int Lpc::run_analysis(DataFrame* input, DataFrame* output) {
    if (!input) return 2;
    DataFrame& in = *input;
    DataFrame& out = *output;
    const int N = mFFTSize;
    const int B = N / 2 + 1;

    // 1, 2.
    FrameExtHeader& E = out.mHeader.getExtHeader("Lpc::run_analysis::out");
    const int M = in.mData.size();
    const SWindow* w = nullptr;
    if (mOwnWindowing) {
        w = &getWindow(M);
        mAmpNorm = w->normfact();
    } else {
        mAmpNorm = in.mHeader.getExtHeader("Lpc::run_analysis::in").mNormFact;
    }
    E.mNormFact = mAmpNorm;

    // 3, 4.
    out.mZeroFrame = 0;
    const float peak = in.mZeroFrame ? 0.0f : peakOf(in.mData);
    const int p = orderAt(in.mHeader.mTime, mOwner->mGlobals->mHostUserData);
    if (out.mData.size() != N + 2) {
        out.resize(N + 2, true);
        out.setComplexViews();
    }
    float* pairs = out.mData.data();

    // 5. Silence.
    if (!(peak > 0.0f)) {
        // Silence still delivers p + 1 values, so that the count follows the order as in a
        // sounding block.
        if (mWriteCoefs) {
            E.mInfo = 2;
            E.mSpecInfo.resize(p + 1);
            E.mSpecInfo = 0.0f;
        }
        // The inverse response and the model without gain answer silence with a flat amplitude of
        // 1 and return 1; the envelope with gain becomes 0, marks the frame as zero and returns 0.
        if (mInverse || mTrueLpc) {
            for (int k = 0; k < B; ++k) {
                pairs[2 * k] = 1.0f;
                pairs[2 * k + 1] = 0.0f;
            }
            return 1;
        }
        std::fill(pairs, pairs + N + 2, 0.0f);
        out.mZeroFrame = 1;
        return 0;
    }

    // 6, 7.
    mSignal.resize(M);
    if (w) {
        const norvix::Vector<float>& window = w->window();
        const int covered = std::min(M, window.size());
        for (int i = 0; i < covered; ++i) mSignal[i] = static_cast<double>(in.mData[i] * window[i]);
        for (int i = covered; i < M; ++i) mSignal[i] = 0.0;
    } else {
        for (int i = 0; i < M; ++i) mSignal[i] = in.mData[i];
    }
    const double err = lpc_vec(mSignal, p, mARCoefs, mAutoCorr, nullptr);
    const double gain = modelGain(N, err);

    // 8.
    if (mWriteCoefs) {
        E.mInfo = 2;
        E.mSpecInfo.resize(p + 1);
        for (int i = 0; i <= p; ++i) E.mSpecInfo[i] = static_cast<float>(mARCoefs[i]);
        // Slot 0 carries the gain in place of the leading coefficient: order 2 delivers gain, a1,
        // a2.
        E.mSpecInfo[0] = static_cast<float>(gain);
    }

    const bool scaled = writeResponse(out, gain);

    // 12.
    if (scaled && (mEnvProc->mEnvScale.isDefined() || mEnvProc->dynScalingActive())) {
        float x = 1.0f;
        if (w) {
            x = w->normfactEnergy();
        } else if (in.mTag == kFrameFft) {
            x = static_cast<FftFrame&>(in).mEnergyNormFact;
        } else if (const DataFrameAna* ana = castToDataFrameAna(&in)) {
            x = ana->mEnergyNormFact;
        }
        scaleEnvelope(out, x);
    }

    // 13.
    norvix::wrapPhase(PhaseView{pairs, B});
    return 1;
}

bool Lpc::writeResponse(DataFrame& out, double gain) {
    const int N = mFFTSize;
    const int B = N / 2 + 1;
    const int p = mARCoefs.size() - 1;
    float* pairs = out.mData.data();

    // 9. The response of A on the bins.
    mResponse.resize(N + 2);
    double* response = mResponse.data();
    // The coefficients are padded with zeros to N points, so the transform evaluates A on the N /
    // 2 + 1 bins.
    std::fill(response, response + N + 2, 0.0);
    for (int i = 0; i <= p; ++i) response[i] = mARCoefs[i];
    // A failed transform would leave garbage in the frame.
    if (!spekra::realfft_double(response, response, N, 1, nullptr))
        throw norvix::error("realfft_vec:: Error in realfft");
    for (int k = 0; k < N + 2; ++k) pairs[k] = static_cast<float>(response[k]);
    spekra::spectrumToPolar(pairs, pairs + N, pairs);

    const bool normOn = specNormOn();
    bool scaled = false;
    if (mInverse) {
        // 10.
        if (smallestAmplitude(pairs, B) <= 0.0f) warnInvertingZero(lpcInverseZeroWarned);
        if (!mTrueLpc) {
            // A zero gain gives the factor 0, and the whole inverse response becomes 0 instead of
            // infinite.
            double g = gain > 0.0 ? 1.0 / gain : 0.0;
            if (normOn) g /= mAmpNorm;
            const float factor = static_cast<float>(g);
            for (int k = 0; k < B; ++k) pairs[2 * k] *= factor;
            scaled = true;
        }
    } else {
        // 11.
        if (smallestAmplitude(pairs, B) <= 0.0f) warnInvertingZero(lpcDirectZeroWarned);
        // Dividing by A negates its phase; run_analysis wraps the result afterwards.
        for (int k = 0; k < B; ++k) pairs[2 * k + 1] = -pairs[2 * k + 1];
        if (mTrueLpc) {
            for (int k = 0; k < B; ++k) pairs[2 * k] = 1.0f / std::max(pairs[2 * k], kTenFltMin);
        } else {
            const double numerator = normOn ? gain * mAmpNorm : gain;
            // The floor grows with the numerator, so the quotient stays at about 1 / kTenFltMin or
            // below: with numerator 16 and |A| = 0, d is about 1.88e-36 and the result 8.5e36,
            // still finite as a float.
            const double floor = numerator * static_cast<double>(kTenFltMin);
            for (int k = 0; k < B; ++k) {
                // A zero gain over a zero |A| stays 0 rather than 0 / 0.
                const double d = std::max(static_cast<double>(pairs[2 * k]), floor);
                pairs[2 * k] = d > 0.0 ? static_cast<float>(numerator / d) : 0.0f;
            }
            scaled = true;
        }
    }

    return scaled;
}

void Lpc::scaleEnvelope(DataFrame& out, float x) {
    FrameExtHeader& E = out.mHeader.getExtHeader("Lpc::scaleEnvelope");
    krv::EnvelopeProcessor& proc = *mEnvProc;
    norvix::Vector<double>& slots = mOwner->mGlobals->mHostUserData;
    const double t = out.mHeader.mTime;
    const int B = mFFTSize / 2 + 1;
    float* pairs = out.mData.data();
    const bool normOn = specNormOn();

    float s1;
    krv::FBpf_DynScale* D = nullptr;
    if (proc.dynScalingActive()) {
        proc.mDynScaleParams->fct_interpol(out.mHeader);
        s1 = -1.0f;
        D = &proc.mDynScaleParams->mCur;
    } else {
        s1 = static_cast<float>(proc.mEnvScale.getValue(t, slots));
    }
    const float s2 = proc.mEnvLevelScale.isDefined() ? static_cast<float>(proc.mEnvLevelScale.getValue(t, slots)) : 1.0f;

    // When both scales agree, 1, -1 and 0 need no logarithm. An undefined level scale counts as 1,
    // so s1 = -1 or 0 then takes the long way through scaleAmpEnvelope.
    if (!D && std::fabs(s1 - s2) <= FLT_EPSILON) {
        if (std::fabs(1.0f - s1) <= FLT_EPSILON) {
            float c = std::sqrt(x);
            // For the direct envelope, dividing by mNormFact cancels the factor that writeResponse
            // multiplied in, leaving G / |A| * sqrt(x).
            if (normOn) c /= E.mNormFact;
            for (int k = 0; k < B; ++k) pairs[2 * k] *= c;
            return;
        }
        if (std::fabs(1.0f + s1) <= FLT_EPSILON) {
            float c = 1.0f / std::sqrt(x);
            if (normOn) c = E.mNormFact / std::sqrt(x);
            for (int k = 0; k < B; ++k) pairs[2 * k] = c / pairs[2 * k];
            return;
        }
        if (std::fabs(s1) <= FLT_EPSILON) {
            for (int k = 0; k < B; ++k) pairs[2 * k] = 1.0f;
            return;
        }
    }

    mLogWork.resize(B);
    const bool floored = mOwner->mGlobals->useVectorCode();
    for (int k = 0; k < B; ++k) {
        const float a = pairs[2 * k];
        // With the floor, a zero amplitude enters as log(2^-23) = -15.94; without it, as minus
        // infinity.
        mLogWork[k] = std::log(floored ? std::max(a, FLT_EPSILON) : a);
    }
    scaleAmpEnvelope(proc.mEqualLoudness, mLogWork, s1, s2, x, E.mNormFact, true, normOn, D);
    for (int k = 0; k < B; ++k) {
        // Raising a complex value to a power multiplies its phase by the exponent, hence s1; with
        // dynamic controls s1 is the -1 set above.
        pairs[2 * k + 1] *= s1;
        pairs[2 * k] = std::exp(mLogWork[k]);
    }
}

void Lpc::printParams(Module_Analyseur* module) {
    const auto& windows = module->mGlobals->mWindows[module->mTrack];
    print_info("\n%s\n", lang_getmessage("analyse-lpc:moduletype"));
    print_param_line(lang_getmessage("window:windowtype"), windows.empty() ? "" : windows.back()->name());
    print_param_line(lang_getmessage("analyse:windowsize"), mFFTSize);
    print_param_line(lang_getmessage("analyse-fft:nchans"), mFFTSize / 2 + 1);
    const std::string order = mOrder.isDefined() ? mOrder.toString("%.0f") : std::string("off");
    print_param_line(lang_getmessage("analyse-lpc:ncoeff"), order.c_str());
    print_param_line(lang_getmessage("analyse-fft:analdatatype"), getAnalDataTypeText(mSpecRep),
                     static_cast<int>(mSpecRep));
    mEnvProc->printParams();
}

// Before init there is no processor, and the call does nothing.
void Lpc::reset() {
    // The inter-frame state of the envelope processor, as the FFT analysis empties it.
    if (mEnvProc) mEnvProc->mWorkBins.clear();
}

Module_Analyseur* new_lpc(const AnalysisParams& settings, Globals* globals, int channel, int input) {
    return make_analysis_module<Lpc>(settings, globals, channel, input, kModuleTypeLpc, "LPC analysis module",
                                     "run_lpc", "new_lpc", [&](Module_Analyseur& module, Lpc& lpc) {
                                         // fct_connect raises this to 1 when the input delivers
                                         // FFT frames.
                                         module.mPreFft = 0;
                                         lpc.init(settings);
                                     });
}
