// The Rd estimator on synthetic vowels. Run by hand: bench/rd_bench [params]
//
// For Rd 0.5, 1, 1.5, 2 and 2.5 at F0 120 and 220 Hz, a one-second vowel is made from LF pulses of
// that Rd (the model's flow derivative, sampled at 44.1 kHz) through a fixed five-formant all-pole
// filter (minimum phase). Frames every 5 ms: a Hann window of 3.5 periods, centred on sample 0 of an
// FFT of 2048, every bin flagged as sinusoidal. Per vowel it prints the median, the interquartile
// range and the median |error| of the per-frame grid-search estimates, the same for the Viterbi-
// smoothed track of the whole vowel, the frame-to-frame standard deviations of both tracks, and the
// time per frame of the grid search and of the decoding. The column "exact" is the estimate from the
// vowel's exact harmonics, without analysis: the error the method itself makes because the filter's
// phases at the harmonics are not the cepstral minimum phase of the harmonic grid.
// The optional argument is appended to the estimator's parameter string ("resmet 2", ...).
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/spekra_fft.h"
#include "modules/analysis/glottal/rd_estimator.h"
#include "platform/system.h"

namespace {

using krv::platform::clock_seconds;

constexpr double kRate = 44100.0;
constexpr int kFft = 2048;
constexpr int kBins = kFft / 2 + 1;
constexpr double kHop = 0.005;
constexpr double kSeconds = 1.0;

// One second (plus margins) of LF pulses of the given Rd at f0 through five formants.
std::vector<double> vowel(double rd, double f0) {
    krv::LFGlottModel model;
    float am, te, ta, epar;
    const float alpha = model.getGlottParsFromRd(rd, am, te, ta, epar);
    const double wg = M_PI / (double(am) * te);
    const double e0 = -1.0 / (std::exp(double(alpha) * te) * std::sin(wg * te));
    const double eps = ta > 0.0f ? double(epar) / ta : 0.0;
    auto flowDerivative = [&](double t) {
        if (t <= te) return e0 * std::exp(double(alpha) * t) * std::sin(wg * t);
        if (ta <= 0.0f) return 0.0;
        return -(1.0 / epar) * (std::exp(-eps * (t - te)) - std::exp(-eps * (1.0 - te)));
    };
    const int n = int((kSeconds + 0.2) * kRate);
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i) {
        const double phase = i * f0 / kRate;
        x[i] = flowDerivative(phase - std::floor(phase));
    }
    static const double kFormants[5][2] = {{700, 80}, {1220, 90}, {2600, 120}, {3300, 150}, {4200, 200}};
    for (const auto& formant : kFormants) {
        const double r = std::exp(-M_PI * formant[1] / kRate);
        const double a1 = 2.0 * r * std::cos(2.0 * M_PI * formant[0] / kRate), a2 = -r * r;
        double y1 = 0.0, y2 = 0.0;
        for (double& v : x) {
            const double y = (1.0 - a1 - a2) * v + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    return x;
}

// The estimate from the exact harmonics of the vowel (model spectrum times the filter's own response,
// no analysis): what the method itself gives on this filter.
double exactHarmonicsEstimate(krv::EstimRdData& estimator, double rd, double f0) {
    const int L = std::min(int(std::floor(estimator.mModelMaxFreq / f0 + 0.5)), int(kRate / (2.0 * f0))) + 1;
    krv::LFGlottModel model;
    float am, te, ta, epar;
    const float alpha = model.getGlottParsFromRd(rd, am, te, ta, epar);
    model.setHarmonicFrequencies(L - 1);
    krv::ComplexVector G;
    model.getGlottSpectrum(te, am, ta, 1.0f, alpha, epar, G);
    static const double kFormants[5][2] = {{700, 80}, {1220, 90}, {2600, 120}, {3300, 150}, {4200, 200}};
    estimator.mHarmonics = krv::ComplexVector(L);
    for (int h = 0; h < L; ++h) {
        const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * h * f0 / kRate);
        std::complex<double> response = 1.0;
        for (const auto& formant : kFormants) {
            const double r = std::exp(-M_PI * formant[1] / kRate);
            const double theta = 2.0 * M_PI * formant[0] / kRate;
            response /= 1.0 - 2.0 * r * std::cos(theta) * z + r * r * z * z;
        }
        estimator.mHarmonics[h] = G[h] * std::complex<float>(response);
    }
    return estimator.optimizeRd(0.0, kHop, float(f0), estimator.mOptimMaxPart);
}

struct FrameSpectrum {
    std::vector<float> amp = std::vector<float>(kBins), phase = std::vector<float>(kBins);
};

// Amplitude and phase of a Hann-windowed frame centred at sample `centre`, the window centre
// rotated to sample 0 of the transform.
FrameSpectrum analyse(const std::vector<double>& x, int centre, int window) {
    std::vector<float> frame(kFft, 0.0f), packed(kFft);
    for (int n = 0; n < window; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * (n + 0.5) / window);
        const int offset = n - window / 2;
        frame[(offset + kFft) % kFft] = float(w * x[centre + offset]);
    }
    spekra::realfft(frame.data(), packed.data(), kFft, 1, nullptr);
    FrameSpectrum s;
    s.amp[0] = std::fabs(packed[0]);
    s.amp[kBins - 1] = std::fabs(packed[1]);
    s.phase[0] = packed[0] < 0 ? float(M_PI) : 0.0f;
    s.phase[kBins - 1] = packed[1] < 0 ? float(M_PI) : 0.0f;
    for (int k = 1; k < kBins - 1; ++k) {
        const std::complex<float> z(packed[2 * k], packed[2 * k + 1]);
        s.amp[k] = std::abs(z);
        s.phase[k] = std::arg(z);
    }
    return s;
}

struct Spread {
    double median, iqr, medianError, frameStd;
};

Spread spreadOf(std::vector<double> v, double truth) {
    Spread s{};
    double sum = 0.0;
    for (size_t i = 1; i < v.size(); ++i) sum += (v[i] - v[i - 1]) * (v[i] - v[i - 1]);
    s.frameStd = v.size() > 1 ? std::sqrt(sum / double(v.size() - 1)) : 0.0;
    std::vector<double> error(v.size());
    for (size_t i = 0; i < v.size(); ++i) error[i] = std::fabs(v[i] - truth);
    auto quantile = [](std::vector<double>& u, double q) {
        std::sort(u.begin(), u.end());
        return u[size_t(q * double(u.size() - 1) + 0.5)];
    };
    s.median = quantile(v, 0.5);
    s.iqr = quantile(v, 0.75) - quantile(v, 0.25);
    s.medianError = quantile(error, 0.5);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string extra = argc > 1 ? argv[1] : "";
    const std::string params = extra.empty() ? "" : extra;
    const std::string smoothed = extra.empty() ? "vit" : extra + ",vit";

    krv::EstimRdData raw, viterbi;
    double start = clock_seconds();
    raw.initParams(params);
    const double setupMs = (clock_seconds() - start) * 1e3;
    viterbi.initParams(smoothed);
    std::printf("parameters \"%s\": %d grid values, set-up %.1f ms\n\n", params.c_str(), int(raw.mGrid.mCount),
                setupMs);

    norvix::Vector<uint8_t> flags(kBins, 1);
    krv::EstimRdData reference;
    reference.initParams(params);
    std::printf("| Rd | F0 | exact | median | IQR | median abs error | smoothed median | smoothed median abs error | "
                "frame-to-frame std raw / smoothed | grid ms/frame | decode ms/frame |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    double worst = 0.0;
    for (double f0 : {120.0, 220.0}) {
        for (double rd : {0.5, 1.0, 1.5, 2.0, 2.5}) {
            const std::vector<double> x = vowel(rd, f0);
            const int window = int(3.5 * kRate / f0);
            std::vector<double> estimates;
            double gridSeconds = 0.0;
            for (double t = 0.1; t <= 0.1 + kSeconds + 1e-9; t += kHop) {
                const FrameSpectrum s = analyse(x, int(t * kRate), window);
                const krv::SpectrumView amp(s.amp.data(), kBins), phase(s.phase.data(), kBins);
                start = clock_seconds();
                estimates.push_back(raw.getRdFromSpectrum(amp, phase, flags, t, kHop, float(kRate), float(f0), 0.0f));
                gridSeconds += clock_seconds() - start;
                viterbi.getRdFromSpectrum(amp, phase, flags, t, kHop, float(kRate), float(f0), 0.0f);
            }
            start = clock_seconds();
            const auto& decoded = viterbi.decodeRdSequence();
            const double decodeSeconds = clock_seconds() - start;
            std::vector<double> track;
            for (const auto& [value, reliability] : decoded) track.push_back(value);
            const Spread a = spreadOf(estimates, rd), b = spreadOf(track, rd);
            worst = std::max(worst, a.medianError);
            const double frames = double(estimates.size());
            const double exact = exactHarmonicsEstimate(reference, rd, f0);
            std::printf("| %.1f | %.0f | %.2f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f / %.3f | %.3f | %.3f |\n", rd, f0, exact,
                        a.median,
                        a.iqr, a.medianError, b.median, b.medianError,
                        a.frameStd, b.frameStd, gridSeconds * 1e3 / frames,
                        decodeSeconds * 1e3 / frames);
        }
    }
    std::printf("\nlargest median abs error %.3f (target 0.05): %s\n", worst, worst <= 0.05 ? "met" : "missed");
    return 0;
}
