// Amplitude-envelope scaling and envelope levels.
#include "modules/analysis/envelope/envscaling.h"

#include <cfloat>
#include <cmath>
#include <complex>

#include "modules/analysis/envelope/envdistort.h"
#include "norvix/norvix_fft.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/equal_loudness.h"

namespace {

constexpr float kPowerFloor = 100.0f * FLT_MIN;  // 1.1754944e-36
constexpr float kTolerance = 1.1920929e-07f;     // 2^-23
constexpr int kErrorCategory = 48;
constexpr const char* kSizeMismatch = "size of envscaling base does not fit size of envelope";

double floored(double power) { return power < kPowerFloor ? kPowerFloor : power; }

// The log of the amplitude floor, with which an envelope records a zero (and a little above,
// for the rounding of the log).
const float kZeroLog = std::log(kPowerFloor) + 1e-3f;

// Sum of the powers of x[k * stride] (times weights[k] when given) in four partial sums; with
// fourLanes (unit stride) the exponentials of log amplitudes go through the four-lane kernel.
template <bool kLog>
double powerSum(const float* x, int n, std::ptrdiff_t stride, const float* weights, bool fourLanes) {
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    int k = 0;
    if (fourLanes) {
        for (; k + 4 <= n; k += 4) {
            float power[4];
            if constexpr (kLog) {
                const float twice[4] = {2.0f * x[k], 2.0f * x[k + 1], 2.0f * x[k + 2], 2.0f * x[k + 3]};
                norvix::exp4_sse(twice, power);
            } else {
                for (int j = 0; j < 4; ++j) power[j] = x[k + j] * x[k + j];
            }
            for (int j = 0; j < 4; ++j) sums[j] += weights ? double(power[j]) * weights[k + j] : double(power[j]);
        }
    }
    for (; k < n; ++k) {
        const float v = x[k * stride];
        const double power = kLog ? std::exp(2.0 * double(v)) : double(v) * v;
        sums[k & 3] += weights ? power * weights[k] : power;
    }
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

float levelOf(const float* x, int n, std::ptrdiff_t stride, const EqualLoudnessCurve* curve, int mode, bool isLog,
              bool fourLanes) {
    if (mode < kEnvLevelPercMean || mode > kEnvLevelMeanLog) return 0.0f;
    if (mode == kEnvLevelPercMean && (!curve || curve->powWeights.size() < n))
        throw krv_2_99_94::KRVError("getEnvLevel::", kSizeMismatch, kErrorCategory, -1);
    if (n == 0) return float(0.5 * std::log(double(kPowerFloor)));
    if (mode == kEnvLevelMeanLog) {
        const auto logAmp = [&](int k) {
            const float v = x[std::ptrdiff_t(k) * stride];
            return isLog ? double(v) : std::log(floored(v));
        };
        // One value is its own mean; the even spectrum of N values holds 2N - 2.
        if (n == 1) return float(logAmp(0));
        double sum = 0.0;
        for (int k = 0; k < n; ++k) sum += logAmp(k);
        return float((2.0 * sum - logAmp(0) - logAmp(n - 1)) / (2.0 * n - 2.0));
    }
    const float* weights = mode == kEnvLevelPercMean ? curve->powWeights.data() : nullptr;
    double power = isLog ? powerSum<true>(x, n, stride, weights, fourLanes)
                         : powerSum<false>(x, n, stride, weights, fourLanes);
    if (mode == kEnvLevelEner) power /= n;
    return float(0.5 * std::log(floored(power)));
}

[[noreturn]] void dynamicError(const char* text) {
    throw krv_2_99_94::InternalError("scaleAmpEnvelope::error::", text, -1);
}

void scaleDynamic(norvix::Vector<float>& x, float beta, float h, float l, krv::FBpf_DynScale* model) {
    if (!model)
        dynamicError("envelope scaling with dynamic mean envelope selected but dynamic scale model not provided");
    if (model->mvWindow.empty())
        dynamicError(
            "envelope scaling with dynamic mean envelope selected but dynamic scale model window function not "
            "initialized");
    if (!model->mGlobals)
        dynamicError(
            "envelope scaling with dynamic mean envelope selected but dynamic scale model global pointer not "
            "initialized");
    if (model->mSampleRate == 0.0)
        dynamicError("envelope scaling with dynamic mean envelope selected input sample rate not initialized");

    const int N = x.size();
    const int n = 2 * N - 2;
    // The real cepstrum of the log envelope: inverse transform of the even spectrum, packed.
    norvix::Vector<float>& cepstrum = model->mvWorkA;
    cepstrum.resize(n);
    if (n >= 2) {
        cepstrum[0] = x[0];
        cepstrum[1] = x[N - 1];
    }
    for (int k = 1; k < N - 1; ++k) {
        cepstrum[2 * k] = x[k];
        cepstrum[2 * k + 1] = 0.0f;
    }
    norvix::realifft_vec(cepstrum, cepstrum, n);
    // Liftered and transformed back: the mean envelope in the real parts.
    norvix::Vector<std::complex<float>>& spectrum = model->mvWorkSpectrum;
    spectrum.resize(N - 1);
    norvix::realfft_vec(cepstrum * model->mvWindow, spectrum, n);
    norvix::Vector<float>& mean = model->mvMeanEnv;
    norvix::Vector<float>& deviation = model->mvDeviation;
    mean.resize(N);
    deviation.resize(N);
    for (int k = 0; k < N - 1; ++k) mean[k] = spectrum[k].real();
    mean[N - 1] = spectrum[0].imag();
    for (int k = 0; k < N; ++k) deviation[k] = x[k] - mean[k];

    // The factors of the break points at the bin frequencies.
    norvix::Vector<float>& above = model->mvWorkA;
    norvix::Vector<float>& below = model->mvWorkB;
    above.resize(N);
    below.resize(N);
    const auto binFrequencies = norvix::Range<>(0, N - 1) * (model->mSampleRate / n);
    norvix::interp1m(model->mvFreq, model->mvParam1, binFrequencies, above);
    norvix::interp1m(model->mvFreq, model->mvParam2, binFrequencies, below);

    for (int k = 0; k < N; ++k) {
        const float d = deviation[k];
        const float raised = d > 0.0f ? above[k] * d : 0.0f;
        const float lowered = d < 0.0f ? below[k] * d : 0.0f;
        x[k] = beta * (mean[k] + h) + raised + lowered - l;
    }
}

}  // namespace

float getEnvLevel(const norvix::Vector<float>& envelope, const EqualLoudnessCurve* curve, int mode, bool isLog) {
    return levelOf(envelope.data(), envelope.size(), 1, curve, mode, isLog, true);
}

float getEnvLevel(const norvix::VectorSlice<float>& envelope, const EqualLoudnessCurve* curve, int mode, bool isLog) {
    return levelOf(envelope.data(), envelope.size(), envelope.step(), curve, mode, isLog, false);
}

void scaleAmpEnvelope(const EqualLoudnessCurve* curve, norvix::Vector<float>& envelope, float alpha, float beta,
                      float g, float a, bool absolute, bool normalise, krv::FBpf_DynScale* model) {
    if (!curve || curve->ampWeights.empty()) {
        print_threadsafe("base %p, sz %d \n", static_cast<const void*>(curve), curve ? curve->ampWeights.size() : 0);
        throw krv_2_99_94::KRVError("scaleAmpEnvelope::", "envelope scaling base is not properly initialized",
                                    kErrorCategory, -1);
    }
    if (curve->ampWeights.size() != envelope.size())
        throw krv_2_99_94::KRVError("scaleAmpEnvelope::", kSizeMismatch, kErrorCategory, -1);

    const float h = float(0.5 * std::log(double(g)));
    const float l = normalise ? float(h - std::log(double(a))) : h;
    const int mode = curve->scalingMode;
    if (mode == kEnvLevelDynamic) {
        scaleDynamic(envelope, beta, h, l, model);
        return;
    }

    // When alpha and beta agree the mean cancels.
    const float w = std::fabs(alpha - beta) > kTolerance ? getEnvLevel(envelope, curve, mode, true) : 0.0f;
    if (!absolute && alpha == 1.0f && beta == 1.0f) return;
    const float level = beta * (w + h);
    const float offset = absolute ? 0.0f : l;
    float* const x = envelope.data();
    const int n = envelope.size();
    // A zero stays a zero: scaled in the log domain it would become a finite value, or an
    // infinite one under a negative factor, and so give a gain of hundreds of dB where the
    // spectrum holds only leakage.
    for (int k = 0; k < n; ++k)
        if (x[k] > kZeroLog) x[k] = alpha * (x[k] - w) + level - offset;
}
