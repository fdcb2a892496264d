// Reference data of one analysis window for the peak classification and processing: spectra of
// the window under sinusoids that sweep at a range of slopes, two window moments, and
// bias-correction coefficients chosen by the window type.
#pragma once

#include <complex>
#include <iosfwd>
#include <vector>

#include "norvix/norvix_dense_vector.h"

namespace spekra {
struct PlanHandle;
}

class PeakSLInfo2 {
public:
    PeakSLInfo2() = default;
    // The tables are large and owned; one object per window of an input.
    PeakSLInfo2(const PeakSLInfo2&) = delete;
    PeakSLInfo2& operator=(const PeakSLInfo2&) = delete;

    // Builds the object for the window w (W values) in an FFT of fftSize = analysis size x
    // overSampling, or does nothing when it is already built for these values. Throws
    // norvix::error for an unsupported window type or for another FFT size than the first.
    void init(const norvix::Vector<float>& w, int fftSize, int overSampling, int windowType, int slopeCount,
              double maxSlope, double windowParameter, spekra::PlanHandle* plan);
    bool needsInit(int windowSize, int windowType, int fftSize, double maxSlope) const;
    // Loads the coefficient vectors of hanning (2), hamming (3) or blackman (6); any other type
    // empties them and throws norvix::error.
    void initBiasCorrection(int windowType, double windowParameter);

    // 2 x (length of the first slope table) - 2; -1 while there are no tables.
    int getFFTSize() const;

    // The sinusoid under a spectral peak at bin c, from the natural logarithms la, lb, lc and the
    // phases pm, p0, pp of the bins c - 1, c, c + 1: normalised frequency f (cycles per sample),
    // phase phi at the window centre, amplitude a and slope sigma (the frequency change across the
    // window, cycles per sample).
    void estimatePeak(float la, float lb, float lc, float pm, float p0, float pp, int c, double& f, double& phi,
                      double& a, double& sigma) const;
    // From quadratic fits over frequency in radians of the log-magnitude (curvature ka, slope kb,
    // value kc) and of the unwrapped phase (qa, qb, qc), scale g: amplitude a, position x of the
    // maximum (radians from the centre bin), phase phi and chirp rate r (radians per sample^2).
    // The amplitude- and frequency-modulation bias is corrected when mvBCorAbe holds 9 values.
    void estimateFromQuadratics(double ka, double kb, double kc, double qa, double qb, double qc, double g,
                                double& a, double& x, double& phi, double& r) const;

    int mOverSamp = 1;
    float mDecPics_Ener = 0.0f;
    double mSlopeStep = 0.0;
    double mMaxSlope = 0.0;
    int mSlope_Center_Ind = 0;
    int mWinSize = 0;
    int mWinType = -1;
    float mThrMit = 0.0f;
    double mFacBin2Rad = 0.0;
    norvix::Vector<double> mvBCor;
    norvix::Vector<double> mvBCorDem1;
    norvix::Vector<double> mvBCorAbe;

    int mCenterBin = 0;  // N / 4: where every table's peak lies
    std::vector<norvix::Vector<std::complex<float>>> mvSlopeTables;  // one per slope, N/2 + 1 values

private:
    // chirp[i] = exp(j((pi/2)(i - c) - (pi x / (W - 1))(i - c)^2)), c = (W - 1) / 2.
    void buildChirp(double x);

    norvix::Vector<std::complex<double>> mvFftBuf;  // N values
    norvix::Vector<std::complex<double>> mvChirp;   // W values
};

// The members in the order of the labels, one "label value\n" per member.
std::ostream& operator<<(std::ostream& os, const PeakSLInfo2& info);
