// Analysis frames of generated sinusoids for the peak-shifting tests: hanning window L = N = 1024
// at 44 100 Hz, step 256; the complex spectrum packed (DC and Nyquist in element 0), amplitudes
// and phases referred to the window centre, bin-centre frequencies, peak lists from the frame's
// own extrema search and labels 63 over the sinusoids' regions. The window's kernel tables are
// built as the FFT analysis builds them (FFT size 2N, oversampling 2, 200 slopes up to 5).
#pragma once

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "dsp/krv_window.h"
#include "dsp/peakslinfo2.h"
#include "dsp/spectrum_kernels.h"
#include "dsp/spekra_fft.h"
#include "modules/anaframe.h"
#include "norvix/norvix_fft.h"

namespace shift_test {

constexpr int kN = 1024;
constexpr int kBins = kN / 2 + 1;
constexpr double kRate = 44100.0;
constexpr double kStep = 256.0;

inline const norvix::Vector<float>& hann() {
    static const norvix::Vector<float> w = [] {
        norvix::Vector<float> v(kN);
        generateWindow(kWindowHanning, kN, v.data(), 0.0f, nullptr, nullptr, nullptr, nullptr);
        return v;
    }();
    return w;
}

inline const PeakSLInfo2& kernelTables() {
    static const PeakSLInfo2* info = [] {
        auto* built = new PeakSLInfo2;
        built->init(hann(), 2 * kN, 2, kWindowHanning, 200, 5.0, 0.0, nullptr);
        return built;
    }();
    return *info;
}

// amp cos(phase + 2 pi bin / N t), t in samples from the window centre.
struct Sine {
    double bin;
    double amp;
    double phase = 0.0;
};

// The frame of the sines plus white noise of the given RMS, at `time` with transposition factor
// `transp`. `centred`: the complex spectrum's time origin at the window centre (reference
// position 1), else at the first sample (reference position -1, as the spectrum transfer leaves it).
inline void fillFrame(AnaFrame& frame, const std::vector<Sine>& sines, double noise = 0.0, bool centred = true,
                      double time = 0.0, double transp = 1.0, unsigned seed = 1) {
    const norvix::Vector<float>& w = hann();
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, noise);
    norvix::Vector<float> packed(kN + 2);
    packed = 0.0f;
    double sum = 0.0, squares = 0.0;
    const double centre = (kN - 1) / 2.0;
    for (int j = 0; j < kN; ++j) {
        double v = noise > 0.0 ? gauss(random) : 0.0;
        for (const Sine& s : sines) v += s.amp * std::cos(s.phase + 2.0 * M_PI * s.bin / kN * (j - centre));
        packed[j] = float(v * w[j]);
        sum += w[j];
        squares += double(w[j]) * w[j];
    }
    norvix::realfft_vec(packed, packed.data(), kN);

    frame.mData.resize(kN + 2);
    frame.setComplexViews();
    cartToPolarCentered(kN, kN, packed.data(), frame.mData.data());
    frame.mvOriCplx.resize(kN / 2);
    for (int k = 0; k < kN / 2; ++k) frame.mvOriCplx[k] = std::complex<float>(packed[2 * k], packed[2 * k + 1]);
    frame.mOriCplxRefPos = -1;
    if (centred) {
        std::complex<float>* X = frame.mvOriCplx.data();
        spekra::spectrumCenterShift(X, X + kN / 2, X, kN, kN, 1);
        frame.mOriCplxRefPos = 1;
    }
    frame.mFreq.resize(kBins);
    for (int k = 0; k < kBins; ++k) frame.mFreq[k] = float(k * kRate / kN);
    FrameHeader& h = frame.mHeader;
    h.mSampleRate = kRate;
    h.mTime = time;
    h.frameStep = kStep;
    h.inframeStep = kStep;
    h.origTimes = norvix::Vector<double>({time, time + kStep / kRate});
    h.transp_factors = norvix::Vector<double>({transp, transp});
    h.pc_stretch_factors = norvix::Vector<double>({1.0, 1.0});
    h.mExt.mWinLength = kN;
    h.mExt.mNormFact = float(2.0 / sum);
    frame.mEnergyNormFact = float(4.0 / squares);
    frame.mZeroFrame = 0;
    frame.updateMinMax();
    frame.mvMinPosAdj = frame.mvMinPos;
    frame.mvMinPosAdj[frame.mvMinPosAdj.size() - 1] += 1;
    frame.mvIsSin.resize_fill(kBins, 0);
    frame.mvIsSin = uint8_t(0);
    for (const Sine& s : sines) {
        const int c = int(std::lround(s.bin));
        for (int p = 0; p < frame.mvMaxPos.size(); ++p)
            if (frame.mvMinPosAdj[p] <= c && c < frame.mvMinPosAdj[p + 1])
                for (int k = frame.mvMinPosAdj[p]; k < frame.mvMinPosAdj[p + 1]; ++k) frame.mvIsSin[k] = 63;
    }
}

// Bin k of the full spectrum of the packed X: DC and Nyquist real, mirrored bins conjugated.
inline std::complex<float> fullBin(const norvix::Vector<std::complex<float>>& X, int k) {
    if (k < 0) return std::conj(fullBin(X, -k));
    if (k > kN / 2) return std::conj(fullBin(X, kN - k));
    if (k == 0) return {X[0].real(), 0.0f};
    if (k == kN / 2) return {X[0].imag(), 0.0f};
    return X[k];
}

// The peak whose region holds bin b.
inline int peakOfBin(const AnaFrame& frame, int b) {
    for (int p = 0; p < frame.mvMaxPos.size(); ++p)
        if (frame.mvMinPosAdj[p] <= b && b < frame.mvMinPosAdj[p + 1]) return p;
    return -1;
}

}  // namespace shift_test
