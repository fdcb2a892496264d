// Value conversions that every analysis data writer shares: decibels, midicents and the
// instantaneous frequency of a bin from the phase advance since the previous frame.
#pragma once

#include <vector>

// 20 log10(a) above 1e-20, else -400.
double amplitude_db(double a);

// Midicents of a frequency: floor(6900 + 1200 log2(f / 440)) for f > 0, else 0.
double midicents(double f);

// The instantaneous frequencies of the bins of one writer, frame after frame. Each bin keeps
// the phase it had in the previous frame (0 before the first), so the first frame is measured
// against phases of 0.
class InstantaneousFrequency {
public:
    // Sizes the per-bin phase memory; bins added are 0, bins kept keep their phase.
    void resize(int bins);
    int bins() const { return static_cast<int>(mPrevious.size()); }

    // The frequency in Hz of bin k (k < bins()) whose phase is now phi, for a spectrum of
    // `bins` bins at the sample rate, `hop` samples after the previous frame; replaces the
    // bin's previous phase by phi.
    float next(int k, float phi, double sampleRate, int bins, double hop);

private:
    std::vector<float> mPrevious;
};
