// The harmonics of one voiced frame as complex values: the spectral peaks are picked and
// interpolated, their phases averaged over the peak bin and its neighbours, the strongest peak
// near each harmonic number taken for it, and harmonics without a peak read from their nearest
// bin. One object serves one extraction.
#pragma once

#include <cstdint>

#include "modules/analysis/glottal/lf_model.h"

namespace krv {

// Amplitude or phase spectrum over bins 0..N/2, possibly strided.
using SpectrumView = norvix::VectorSlice<const float>;

class HarmonicPartials {
public:
    HarmonicPartials() = default;
    HarmonicPartials(const HarmonicPartials&) = delete;
    HarmonicPartials& operator=(const HarmonicPartials&) = delete;

    // out[h] for h = 0..H, H = floor(sr / (2 f0)) limited by mMaxPartials (when >= 0) and by N/2;
    // reliableCount is the highest h such that harmonics 1..h all rest on flagged peaks.
    // flags holds one byte per bin (bins it does not cover count as unflagged); f0 > 0.
    void extract(SpectrumView amp, SpectrumView phase, const norvix::Vector<uint8_t>& flags, float sampleRate,
                 float f0, int& reliableCount, ComplexVector& out);

    int32_t mMaxPartials = -1;  // largest harmonic number to extract; -1: no limit
    norvix::Vector<float> mPeakAmps;
    norvix::Vector<float> mPeakPhases;  // radians, in [-pi, pi]
    norvix::Vector<float> mPeakFreqs;   // Hz
    norvix::Vector<uint8_t> mPeakFlags;
    norvix::Vector<int32_t> mHarmonicPeaks;  // index of each harmonic's peak, or -1

private:
    void findPeaks(SpectrumView amp, const norvix::Vector<uint8_t>& flags, float sampleRate, int fftSize);
    void estimatePeakPhases(SpectrumView amp, SpectrumView phase, float sampleRate, int fftSize);
    void assignHarmonics(int harmonics, float f0);
};

}  // namespace krv
