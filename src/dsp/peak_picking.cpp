/*
 * Walks a spectrum upward and writes its refined local maxima; one template serves both a plain
 * frequency array and a strided slice. The outputs need room for nmax entries.
 */
#include "dsp/peak_picking.h"

#include "dsp/parabolic_peak.h"

namespace {

template <class Freqs>
int pickPeaks(const norvix::VectorSlice<float>& a, norvix::VectorSlice<float>& ampsOut, Freqs& freqs, float binWidth,
              float threshold, int nmax) {
    const int n = a.size();
    const bool valleyTest = threshold < 1.0f;
    int count = 0;
    for (int i = 0; i < n - 3 && count < nmax;) {
        const int b = i + 1;
        bool keep = a[b] > a[i] && a[b] > a[i + 2];
        if (keep && valleyTest) {
            // Each walk descends from the peak's neighbour to the nearest valley, stopping at bin
            // 1 or n - 1, where the level test is waived. With threshold 0.5 a peak of 8 needs
            // valleys below 4.
            int l = i, r = i + 2;
            while (l > 1 && a[l] > a[l - 1]) --l;
            while (r < n - 1 && a[r] > a[r + 1]) ++r;
            const float level = threshold * a[b];
            keep = (r == n - 1 || level > a[r]) && (l == 1 || level > a[l]);
        }
        if (keep) {
            const ParabolicPeak peak = parabolicPeakInterp(a[i], a[b], a[i + 2]);
            ampsOut[count] = peak.value;
            // Bin 10 with offset 0.25 and a width of 20 gives 205.
            freqs[count] = (float(b) + peak.offset) * binWidth;
            ++count;
        }
        i = b;
    }
    return count;
}

}  // namespace

int pickSpectralPeaks(const norvix::VectorSlice<float>& amps, norvix::VectorSlice<float>& ampsOut, float* freqs,
                      float binWidth, float threshold, int nmax) {
    return pickPeaks(amps, ampsOut, freqs, binWidth, threshold, nmax);
}

int pickFormantPeaks(const norvix::VectorSlice<float>& amps, norvix::VectorSlice<float>& ampsOut,
                     norvix::VectorSlice<float>& freqs, float binWidth, float threshold, int nmax) {
    return pickPeaks(amps, ampsOut, freqs, binWidth, threshold, nmax);
}
