/*
 * Turns the amplitude and phase bins of one frame into one complex value per harmonic of F0. The
 * public call runs three steps that hand data on through the member arrays: peaks are collected
 * into parallel lists, every peak gets a phase, and every harmonic from 1 up gets the index of its
 * strongest peak or -1. The order is fixed, since each step reads what the one before it wrote. A
 * later call refills the lists, so indices must not be kept across frames.
 */
#include "modules/analysis/glottal/harmonic_partials.h"

#include <algorithm>
#include <cmath>

#include "runtime/util.h"

namespace krv {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;

inline uint8_t flagAt(const norvix::Vector<uint8_t>& flags, int bin) {
    return bin >= 0 && bin < flags.size() ? flags[bin] : 0;
}

}  // namespace

void HarmonicPartials::extract(SpectrumView amp, SpectrumView phase, const norvix::Vector<uint8_t>& flags,
                               float sampleRate, float f0, int& reliableCount, ComplexVector& out) {
    const int half = amp.size() - 1;
    const int fftSize = 2 * half;
    reliableCount = 0;
    if (half < 0) {
        out.resize(0);
        return;
    }
    // No more harmonics than bins, whatever F0 says.
    int harmonics = 0;
    if (f0 > 0.0f) {
        // The clamp comes before the cast because a tiny F0 gives a quotient too large for an int.
        // At 44100 Hz, an F0 of 100 Hz gives 220.5 and so 220 harmonics.
        const double byRate = std::floor(double(sampleRate) / (2.0 * double(f0)));
        harmonics = int(std::clamp(byRate, 0.0, double(half)));
    }
    if (mMaxPartials >= 0) harmonics = std::min(harmonics, int(mMaxPartials));

    findPeaks(amp, flags, sampleRate, fftSize);
    estimatePeakPhases(amp, phase, sampleRate, fftSize);
    assignHarmonics(harmonics, f0);

    out.resizeIfChanged(harmonics + 1, std::complex<float>(0.0f, 0.0f));
    bool leadingRun = true;
    const double binsPerHarmonic = double(f0) * fftSize / sampleRate;
    for (int h = 0; h <= harmonics; ++h) {
        const int peak = mHarmonicPeaks[h];
        if (peak >= 0) {
            out[h] = std::polar(mPeakAmps[peak], mPeakPhases[peak]);
            // Flags 1, 1, 0, 1 on the peaks of harmonics 1 to 4 give a count of 2: the first
            // unflagged peak ends the run for good.
            if (leadingRun) {
                if (mPeakFlags[peak]) {
                    reliableCount = h;
                } else {
                    leadingRun = false;
                }
            }
        } else {
            const int k = std::min(int(std::floor(h * binsPerHarmonic + 0.5)), half);
            out[h] = std::polar(amp[k], phase[k]);
            // Harmonic 0 is never given a peak, so it must not end the run before harmonic 1 is
            // seen.
            if (h >= 1) leadingRun = false;
        }
    }
}

void HarmonicPartials::findPeaks(SpectrumView amp, const norvix::Vector<uint8_t>& flags, float sampleRate,
                                 int fftSize) {
    const int half = fftSize / 2;
    const int room = std::max(half - 3, 0);
    for (auto* v : {&mPeakAmps, &mPeakPhases, &mPeakFreqs}) {
        v->clear();
        v->reserve(room);
    }
    mPeakFlags.clear();
    mPeakFlags.reserve(room);
    // The bounds keep h - 1 to h + 3 inside the spectrum; with half below 8 no peak is found and
    // the harmonics are read from bins.
    for (int h = 2; h + 3 < half - 2; ++h) {
        const float a0 = amp[h - 1], a1 = amp[h], a2 = amp[h + 1], a3 = amp[h + 2], a4 = amp[h + 3];
        // Bin h + 1 is a peak, or the first bin of a two-bin plateau.
        if (!(a1 < a2 && (a2 > a3 || (a3 == a2 && a2 > a4)))) continue;
        // The interpolation takes four bins, so one outer neighbour is left out. Amplitudes 1, 2,
        // 5, 4, 3 start at h and use 2, 5, 4, 3; had the last one risen above 4, the start would
        // be h - 1.
        int first;
        if (a1 <= a0) {
            first = a4 <= a0 ? h : h - 1;
        } else {
            first = (a3 < a4 || a4 < a0) ? h - 1 : h;
        }
        const LagrangePeak top = lagrange_peak(amp[first], amp[first + 1], amp[first + 2], amp[first + 3]);
        if (top.value >= 0.0f) {
            mPeakAmps.push_back(top.value);
            mPeakFreqs.push_back((float(first) + top.position) * sampleRate / float(fftSize));
            mPeakFlags.push_back(flagAt(flags, first));
        }
    }
}

void HarmonicPartials::estimatePeakPhases(SpectrumView amp, SpectrumView phase, float sampleRate, int fftSize) {
    const int half = fftSize / 2;
    const int count = mPeakFreqs.size();
    mPeakPhases.resize(count);
    for (int i = 0; i < count; ++i) {
        const int b = std::clamp(int(std::nearbyint(double(mPeakFreqs[i]) * fftSize / sampleRate)), 0, half);
        float weighted = 0.0f;
        float weight = amp[b];
        if (b > 0 && b < half - 1) {
            // The neighbours' phases brought within pi of the centre's.
            auto near = [&](float p) {
                // With a centre phase of 3.0, a neighbour at -3.1 becomes 3.18, so the average
                // stays near pi instead of falling towards 0.
                if (p - phase[b] > kPi) return p - kTwoPi;
                if (p - phase[b] < -kPi) return p + kTwoPi;
                return p;
            };
            weighted = amp[b + 1] * near(phase[b + 1]) + amp[b - 1] * near(phase[b - 1]);
            weight = amp[b] + amp[b - 1] + amp[b + 1];
        }
        float phi = weighted;
        if (weight > 0.0f) phi = (amp[b] * phase[b] + weighted) / weight;
        phi -= std::nearbyint(phi / kTwoPi) * kTwoPi;
        mPeakPhases[i] = phi;
    }
}

void HarmonicPartials::assignHarmonics(int harmonics, float f0) {
    constexpr double kTolerance = 0.5;
    mHarmonicPeaks.resize(harmonics + 1);
    mHarmonicPeaks = -1;
    const int count = mPeakFreqs.size();
    int i = 0;
    for (int h = 1; h <= harmonics; ++h) {
        int best = -1;
        // i is not reset between harmonics: the peaks are walked once, which relies on their
        // rising frequency order.
        for (; i < count; ++i) {
            const double m = double(mPeakFreqs[i]) / f0;
            const double n = std::floor(m + 0.5);
            if (n > h) break;
            const double offset = m - n;
            // A peak at 260 Hz with F0 100 Hz has m = 2.6 and competes for harmonic 3; one at
            // exactly 2.5 fails the strict test and serves none.
            if (n == h && offset * offset < kTolerance * kTolerance && (best < 0 || mPeakAmps[i] > mPeakAmps[best]))
                best = i;
        }
        mHarmonicPeaks[h] = best;
    }
}

}  // namespace krv
