// The frame of the pre-FFT module: one transformed block in every representation its analysis
// asked for. The frame's views point into its own members instead of the main buffer.
#pragma once

#include <complex>

#include "modules/connexion.h"

class FftFrame : public DataFrame {
public:
    explicit FftFrame(int limit);
    FftFrame(const FftFrame& other);
    FftFrame& operator=(const FftFrame& other) {
        assignTo(other);
        return *this;
    }

    DataFrame* clone() const override;
    void assignTo(const DataFrame& source) override;

    // Sizing for an FFT size N; each points the matching views at the member.
    void sizeComplex(int fftSize);                            // N/2 complex values, pairs view over them
    void clearComplex();
    void sizeAmpPhase(int fftSize, bool amplitudes, bool phases);  // N + 2 floats
    void clearAmpPhase();
    void sizeFreass(int fftSize);   // N/2 + 1
    void sizeTreass(int fftSize);   // N/2 + 1
    void sizeTreassD(int fftSize);  // N/2 + 1
    void sizeFrequency(int fftSize);  // the bin frequency vector, N/2 + 1, ready flag set

    void setRealView();
    void resetRealView();
    void setImagView();
    void resetImagView();

    // Once per frame object: the bin frequency vector sized to the first-member view.
    void prepareWorkBuffer();
    void clearWorkBuffer();

    norvix::Vector<std::complex<float>> mCplx;   // packed half spectrum
    norvix::Vector<std::complex<float>> mTrend;  // trend spectrum
    norvix::Vector<float> mAmpPhase;             // interleaved (amplitude, phase) pairs
    norvix::Vector<float> mFreass;               // frequency reassignment
    norvix::Vector<float> mTreass;               // time reassignment
    norvix::Vector<float> mTreassD;              // second time reassignment
    float mEnergyNormFact = -1.0f;               // energy normalisation of the analysis window

private:
    void pointPairsView(int count);
};
