// The f0 estimator: for one amplitude spectrum at a time, up to three fundamental-frequency
// candidates with a score each. It knows no module, frame or file; the f0 analysis configures it,
// prepares it once the FFT geometry is known and hands it one spectrum per frame.
//
// Two ways turn the peaks of a frame into candidates: the peak histogram (the default, f0histo)
// and the candidate evaluation (f0heuris). This file holds the handle, its settings, the
// preparation and buffers, the frame driver, the normalisation and the two peak pickers.
#pragma once

#include <memory>

#include "dsp/f0state.h"

class F0 {
public:
    F0();
    ~F0();
    // The state owns the buffers; a copy would share them.
    F0(const F0&) = delete;
    F0& operator=(const F0&) = delete;

    // Configuration: each call stores into the state; none checks its value unless said.
    void setUseHisto(bool on);
    void setPeakSalience(bool on);
    void setTolerance(float tolerance);
    void setSampleRate(double sampleRate);
    void setFftGeometry(int fftSize, int binCount);
    void setFreqLimits(double Fmax, double f0min, double f0max, double lowLimit);
    void setNormThres(double dB);
    void setSubFactor(double factor);
    void setHarmoFloor(double ratio);
    // The spectral-match criterion of the candidate evaluation.
    void setSpecParams(double specma, double envwei, double cgnorm, int count, double preExp);
    // The weighted criteria: each is on when its weight is above 0. Throws std::runtime_error
    // when neither is; the weights, their switches, the exponent and the anti-harmonic weight
    // are stored before that check.
    void setDIPr(double iprimesWeight, double diffStatWeight, double preExp, double antiHarmonicWeight,
                 double wfexp, double erbFreqCtrl, int count);
    // The per-harmonic path criterion; the third value is kept but never read.
    void setDeviationParams(double dfStd, double maxAbsFreqDif, double spare, double wfexp, int count);

    float getF0min() const;
    float getF0max() const;
    float getFmax() const;
    float getNormThres() const;  // dB
    float getSpecma() const;
    float getEnvwei() const;
    float getCgnorm() const;
    float getWfexp() const;
    float getErbFreqCtrl() const;
    bool isUseHisto() const;
    bool isPeakSalience() const;
    bool isDIP() const;               // either weighted criterion on
    float getIprimesWeight() const;   // 0 while its criterion is off
    float getDiffStatWeight() const;  // 0 while its criterion is off

    // Writes every default setting back.
    void resetDefaults();
    // Derives the bin width, the band of bins, Ftop and the number of histogram points.
    void prepare();
    // (Re)allocates the buffers, zero-filled, for the prepared sizes. A size beyond the limits or a
    // failed allocation prints its reason on the error stream and throws KRVError (exit value -1).
    void allocate();
    // Estimates one frame. spectrum holds bin-count pairs (amplitude, other value); its amplitudes
    // are normalised in place. Fills slotsA; slotsB only receives the no-f0 value when there is no
    // peak. time is not used.
    void processFrame(double time, float* spectrum, F0SlotArray& slotsA, F0SlotArray& slotsB);

    // The state, for the estimator's own steps and for tests.
    f0lib::State& state() { return *mState; }
    const f0lib::State& state() const { return *mState; }

private:
    std::unique_ptr<f0lib::State> mState;
};

namespace f0lib {

// Where the cubic through four equally spaced samples (positions 0 .. 3) has its maximum.
struct Interpolated {
    double position;
    double value;
};
// A negative or undefined discriminant prints the samples and coefficients on the error stream
// and throws KRVError (exit value -1); a position outside 0 .. 3 is reported there and returned.
Interpolated lagrange(double y0, double y1, double y2, double y3);

// Scales the band's strongest bin to the normalisation level and floors every bin at 1; bins
// below the band are held at the normalisation level. Returns the gain (1 for a spectrum without
// a positive amplitude in the band, which is left as it is).
double normaliseSpectrum(State& st, float* spectrum);

// The pickers fill peaks 1 .. n of the state's list from the (normalised) spectrum and return n.
int pickPeaksFourPoint(State& st, const float* spectrum);
int pickPeaksThreePoint(State& st, const float* spectrum);
// The sum of each peak's main lobe, down to the floor or to the valley on either side.
void computeLobeSums(State& st, const float* spectrum, int n);

}  // namespace f0lib
