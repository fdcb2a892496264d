// Analysis frames of generated sinusoids for the peak-processing tests: hanning window
// L = N = 2048 at 44 100 Hz, amplitudes and phases referred to the window centre, peak lists from
// the frame's own extrema search, and the window's kernel tables built as the FFT analysis builds
// them (FFT size 2N, oversampling 2, 200 slopes up to 5).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "dsp/krv_window.h"
#include "dsp/peakslinfo2.h"
#include "dsp/spectrum_kernels.h"
#include "modules/anaframe.h"
#include "norvix/norvix_fft.h"

namespace sinusoid_test {

constexpr int kN = 2048;
constexpr int kBins = kN / 2 + 1;
constexpr double kRate = 44100.0;

struct HannWindow {
    HannWindow() : w(kN) {
        generateWindow(kWindowHanning, kN, w.data(), 0.0f, nullptr, nullptr, nullptr, nullptr);
        for (int j = 0; j < kN; ++j) {
            sum += w[j];
            sumOfSquares += double(w[j]) * w[j];
        }
    }
    norvix::Vector<float> w;
    double sum = 0.0;
    double sumOfSquares = 0.0;
};

inline const HannWindow& hann() {
    static const HannWindow window;
    return window;
}

// The kernel tables of the window, built once per test program.
inline const PeakSLInfo2& kernelTables() {
    static const PeakSLInfo2* info = [] {
        auto* built = new PeakSLInfo2;
        built->init(hann().w, 2 * kN, 2, kWindowHanning, 200, 5.0, 0.0, nullptr);
        return built;
    }();
    return *info;
}

// amp cos(phase + 2 pi (bin / N) t + pi sweep / (N L) t^2), t in samples from the window centre:
// at the centre the frequency is `bin` bins and the phase `phase`; across the window the frequency
// moves by `sweep` bins.
struct Sinusoid {
    double bin;
    double amp;
    double phase;
    double sweep = 0.0;

    double at(double t) const {
        return amp * std::cos(phase + 2.0 * M_PI * bin / kN * t + M_PI * sweep / (double(kN) * kN) * t * t);
    }
};

// The peak magnitude of a stationary sinusoid in the frame's amplitude scale.
inline double peakMagnitude(double amp) { return amp * hann().sum / 2.0; }

// The windowed frame of a signal (N samples), as the pre-FFT module and the spectrum transfer
// make it: packed FFT, amplitude and centred phase pairs, bin-centre frequencies, peak lists.
inline void fillFrame(AnaFrame& frame, const std::vector<float>& signal) {
    const HannWindow& window = hann();
    norvix::Vector<float> windowed(kN + 2);
    windowed = 0.0f;
    for (int j = 0; j < kN; ++j) windowed[j] = signal[j] * window.w[j];
    norvix::realfft_vec(windowed, windowed.data(), kN);
    frame.mData.resize(kN + 2);
    frame.setComplexViews();
    cartToPolarCentered(kN, kN, windowed.data(), frame.mData.data());
    frame.mFreq.resize(kBins);
    for (int k = 0; k < kBins; ++k) frame.mFreq[k] = float(k * kRate / kN);
    frame.mHeader.mSampleRate = kRate;
    frame.mHeader.mExt.mWinLength = kN;
    frame.mHeader.mExt.mNormFact = float(2.0 / window.sum);
    frame.mEnergyNormFact = float(4.0 / window.sumOfSquares);
    frame.mZeroFrame = 0;
    frame.updateMinMax();
    frame.mvMinPosAdj = frame.mvMinPos;
    frame.mvMinPosAdj[frame.mvMinPosAdj.size() - 1] += 1;
}

inline std::vector<float> samples(const std::vector<Sinusoid>& parts) {
    std::vector<float> x(kN, 0.0f);
    const double centre = (kN - 1) / 2.0;
    for (int j = 0; j < kN; ++j) {
        double v = 0.0;
        for (const Sinusoid& s : parts) v += s.at(j - centre);
        x[j] = float(v);
    }
    return x;
}

inline void fillSines(AnaFrame& frame, const std::vector<Sinusoid>& parts) { fillFrame(frame, samples(parts)); }

// The index of the peak whose centre bin is nearest to `bin`.
inline int peakNear(const AnaFrame& frame, double bin) {
    int best = -1;
    for (int w = 0; w < frame.mvMaxPos.size(); ++w)
        if (best < 0 || std::fabs(frame.mvMaxPos[w] - bin) < std::fabs(frame.mvMaxPos[best] - bin)) best = w;
    return best;
}

// Distance of two phases modulo 2 pi.
inline double phaseDistance(double a, double b) { return std::fabs(std::remainder(a - b, 2.0 * M_PI)); }

}  // namespace sinusoid_test
