// Glottal closure instant of a voiced frame: the frame spectrum divided by its spectral envelope
// leaves the excitation; band-limited between F0/2 and an upper frequency and brought back to the
// time domain, its most negative sample within about one period around the window centre marks
// the closure.
#pragma once

#include <complex>

#include "norvix/norvix_dense_vector.h"

class SWindow;

namespace krv {

class GciEstimator {
public:
    // The estimate in seconds relative to the window centre (negative before it). amp and phase
    // are the frame's B = N/2 + 1 bins (linear amplitudes, radians referred to the window centre),
    // env and envPhase its log-amplitude and phase envelopes. The search interval is clipped to the
    // window's samples (an interval that clips to nothing gives 0, the centre), and zero window
    // samples are not divided by. An empty interval (F0 far above the sample rate) throws
    // norvix::error; so does a failing inverse transform.
    double getGCIFromSpectrum(const norvix::VectorSlice<float>& amp, const norvix::VectorSlice<float>& phase,
                              const norvix::Vector<float>& env, const norvix::Vector<float>& envPhase,
                              const SWindow& window, float sampleRate, float f0);
    // The same with the window given by its samples and centre (in samples from the frame start).
    double getGCIFromSpectrum(const norvix::VectorSlice<float>& amp, const norvix::VectorSlice<float>& phase,
                              const norvix::Vector<float>& env, const norvix::Vector<float>& envPhase,
                              const norvix::Vector<float>& window, double centre, float sampleRate, float f0);

    // Room for n elements in each work vector.
    void reserve(int n);

    float mPeriodFactor = 1.33f;  // search interval in fundamental periods
    float mUpperFreq = 4000.0f;   // upper edge of the residual band, Hz
    norvix::Vector<float> mvPhase;                  // phases referred to the first sample, bins 0 .. kHi
    norvix::Vector<std::complex<float>> mvSpec;     // residual half spectrum, then its inverse transform
    norvix::Vector<float> mvSegment;                // residual samples of the search interval
    bool mDivideByWindow = true;
};

}  // namespace krv
