// Equal-loudness contours of ISO 226:2003: the parameter table at the one-third-octave
// frequencies and one contour evaluated at the FFT bin frequencies of the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "norvix/norvix_dense_vector.h"

class EqualLoudnessCurve {
public:
    static constexpr int kTableSize = 30;
    static constexpr uint32_t kComputed = 1u;  // bit 0 of flags
    static constexpr uint32_t kModeSet = 2u;   // bit 1 of flags
    static constexpr float kSharedLevel = 50.0f;  // phon, the level every shared user asks for

    // Fills the four parameter tables; the computed members stay empty.
    EqualLoudnessCurve();
    EqualLoudnessCurve(const EqualLoudnessCurve&) = delete;
    EqualLoudnessCurve& operator=(const EqualLoudnessCurve&) = delete;

    // The computation run by computeShared: fills the contour for `bins` bins at `sampleRate`
    // and `level` phon.
    using ComputeFunction = std::function<void(EqualLoudnessCurve& curve, int bins, double sampleRate, float level)>;

    // Once per object: the first caller computes the contour for fftSize / 2 + 1 bins, its
    // sample rate and 50 phon while holding `mutex`, then sets bit 0; every later caller,
    // whatever its FFT size, finds the contour ready. If compute throws, bit 0 stays clear.
    void computeShared(std::mutex& mutex, int fftSize, double sampleRate, const ComputeFunction& compute);

    // The shared contour of a run: computeShared with the contour computation itself, for
    // fftSize / 2 + 1 bins of sampleRate / fftSize Hz at 50 phon, normalised.
    void computeShared(std::mutex& mutex, int fftSize, double sampleRate);

    // The contour at `level` phon (clamped to 0 .. 90; NaN counts as 0) at the frequencies
    // k * binWidth, k = 0 .. n - 1, as amplitude weights (1 at the most sensitive bin) and power
    // weights (their squares). With normalise, each weight vector is divided by its sum.
    void compute(int n, float binWidth, float level, bool normalise);

    bool isComputed() const { return (flags.load(std::memory_order_acquire) & kComputed) != 0; }

    // Once per object: the first caller stores its envelope level-scaling mode (0 percmean,
    // 1 ener, 2 meanlog, 3 dynamic mean envelope) while holding `mutex` and sets bit 1; later
    // callers leave the mode as it is.
    void setModeOnce(std::mutex& mutex, int mode);
    bool isModeSet() const { return (flags.load(std::memory_order_acquire) & kModeSet) != 0; }

    // The power weights when `power` is set, else the amplitude weights.
    const norvix::Vector<float>& curve(bool power) const { return power ? powWeights : ampWeights; }

    // ISO 226:2003 Table 1, 20 Hz to 12 500 Hz, then 18 000 Hz repeating the 20 Hz row.
    norvix::Vector<float> freq;    // Hz
    norvix::Vector<float> alphaF;  // exponent of loudness perception
    norvix::Vector<float> LU;      // magnitude of the linear transfer function at 1 kHz, dB
    norvix::Vector<float> TF;      // threshold of hearing, dB

    // Filled by the computation.
    norvix::Vector<float> Af;          // loudness factors at the table frequencies
    norvix::Vector<float> Lp;          // sound-pressure level of the contour at the table frequencies, dB
    float level = 0.0f;                // loudness level used, phon
    norvix::Vector<float> ampWeights;  // contour at the bin frequencies, as amplitude weights
    norvix::Vector<float> powWeights;  // the same as power weights
    int scalingMode = 0;               // envelope level-scaling mode, written once by setModeOnce

    // Bit 0: the contour at the bin frequencies is complete; bit 1: the scaling mode is set.
    // Each is stored with release after what it guards is written, loaded with acquire before
    // that is read.
    std::atomic<uint32_t> flags{0};
};
