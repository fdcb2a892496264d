// How well the sinusoid classification and the raw voiced/unvoiced frequency find a known cut-over.
// Run by hand: bench/sinpeaks_bench [frames per signal].
//
// Signals: harmonics of 200 Hz up to a cut-over (1, 2, 3, 5 kHz), each partial 0.1, over white
// noise whose RMS lies 10, 20 or 30 dB below the harmonics' RMS; hanning 1024, N = 1024, 44.1 kHz.
// Per signal it prints the fraction of noise peaks above the cut-over labelled as sinusoids (the
// noise error level is 0.1), the fraction of harmonics whose peak is labelled fully sinusoidal,
// and the median raw VUF beside the cut-over. Also the run time of the calibration.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dsp/krv_window.h"
#include "dsp/rand48.h"
#include "dsp/spectrum_kernels.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/fftframe.h"
#include "norvix/norvix_fft.h"
#include "platform/system.h"
#include "runtime/settings/globals.h"

namespace {

using krv::platform::clock_seconds;

constexpr double kRate = 44100.0;
constexpr int kN = 1024;
constexpr double kF0 = 200.0;

struct Setup {
    Setup() : input(kN + 2) {
        g.mWindows[0].push_back(g.mWindowBuilder("hanning", kN));
        g.mWindowSizes[0].push_back(kN);
        g.mPeakSLInfo[0].resize(1);
        g.mWindowsBuilt[0] = true;
        g.mAnalysis[0].mFftSize = kN;
        g.mAnalysis[0].mOutputVuf = true;
        g.mNumChannels = 1;
        input.mHeader.mSampleRate = kRate;
        module.reset(new_analyseur(g.mAnalysis[0], &g, 0, 0, kModuleTypeFftAnalysis));
        auto method = std::make_unique<Fft>(module.get(), 0);
        fft = method.get();
        module->mMethod = std::move(method);
        fft->init(g.mAnalysis[0]);
    }
    Globals g;
    FftFrame input;
    std::unique_ptr<Module_Analyseur> module;
    Fft* fft = nullptr;
};

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    Setup s;
    const double start = clock_seconds();
    s.module->connect(&s.input);
    const double calibration = clock_seconds() - start;
    Fft& fft = *s.fft;
    std::printf("calibration: %.1f ms, T = %.5f, noise band ratio = %.4f\n\n", calibration * 1e3,
                double(fft.sinThreshold), double(fft.noiseBandRatio));
    std::printf("%9s %6s %14s %12s %12s\n", "cut (Hz)", "SNR", "false sin.", "harmonics", "median VUF");

    const norvix::Vector<float>& window = fft.getWindow(kN).window();
    const double binWidth = kRate / kN;
    AnaFrame frame(kN + 2, kReprAmpPhase);
    norvix::Vector<float> block(kN);
    Rand48 generator(0xbe11);
    for (double cut : {1000.0, 2000.0, 3000.0, 5000.0}) {
        const int partials = static_cast<int>(cut / kF0);
        const double harmonicsRms = 0.1 * std::sqrt(partials / 2.0);
        for (double snr : {10.0, 20.0, 30.0}) {
            const double noiseAmp = harmonicsRms / std::pow(10.0, snr / 20.0) * std::sqrt(3.0);
            long noisePeaks = 0, falseSin = 0, harmonicsSeen = 0, harmonicsFound = 0;
            std::vector<double> vufs;
            for (int f = 0; f < frames; ++f) {
                const double phase = 2 * M_PI * generator.next();
                for (int k = 0; k < kN; ++k) {
                    double x = noiseAmp * (2.0 * generator.next() - 1.0);
                    for (int h = 1; h <= partials; ++h) x += 0.1 * std::sin(2 * M_PI * kF0 * h * k / kRate + h * phase);
                    block[k] = static_cast<float>(x * window[k]);
                }
                norvix::realfft_vec(block, frame.mData, kN);
                cartToMagnitudeComplex(kN, frame.mData.data(), reinterpret_cast<std::complex<float>*>(frame.mData.data()));
                frame.mHeader.mExt.mWinLength = kN;
                frame.mHeader.mExt.mF0 = -1.0;  // nothing forced: the bands alone decide
                frame.updateMinMax();
                frame.mvMinPosAdj = frame.mvMinPos;
                int first = -1;
                float energy = 0.0f;
                fft.classifyPeaks(frame, frame.mvIsSin, first, energy, frame.mvMinPosAdj);
                const int cutBin = static_cast<int>(cut / binWidth);
                for (int i = 0; i < frame.mvMaxPos.size(); ++i) {
                    const int bin = frame.mvMaxPos[i];
                    if (bin > cutBin + 3) {
                        ++noisePeaks;
                        if (frame.mvIsSin[bin] > 0) ++falseSin;
                    }
                }
                for (int h = 1; h <= partials; ++h) {
                    const int bin = static_cast<int>(std::lround(h * kF0 / binWidth));
                    ++harmonicsSeen;
                    if (frame.mvIsSin[bin] == 63) ++harmonicsFound;
                }
                double sinLim = 0.0;
                vufs.push_back(fft.estimateRawVUF(frame, first, sinLim));
            }
            std::printf("%9.0f %4.0fdB %13.3f %12.3f %12.0f\n", cut, snr,
                        noisePeaks ? double(falseSin) / noisePeaks : 0.0,
                        harmonicsSeen ? double(harmonicsFound) / harmonicsSeen : 0.0, median(vufs));
        }
    }
    return 0;
}
