// The discrete cepstrum envelope: per frame, a cepstrum fitted by weighted least squares to the
// spectral peaks that rise above a cepstrally smoothed spectrum, with anchor points at 0 Hz, and
// the envelope it describes on the FFT bins ("ced"), or its reciprocal ("ced_inv"). With a data
// output the frame carries the coefficients. The formant analysis on that envelope picks its
// peaks and their bandwidths.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/analysis/peak_methods/analyse-pic.h"
#include "norvix/norvix_dense_vector.h"

inline constexpr uint32_t kModuleTypeCed = 257;
inline constexpr uint32_t kModuleTypeFormantCed = 259;
inline constexpr uint32_t kModuleTypeCedInv = 273;

class Cepdis : public TrackPic {
public:
    Cepdis(Module_Analyseur* owner, int channel);
    ~Cepdis() override;

    void init(const AnalysisParams& settings) override;
    int run_analysis(DataFrame* input, DataFrame* output) override;
    void fct_connect(Module_Analyseur* module, DataFrame* input) override;
    void printParams(Module_Analyseur* module) override;

    // The cepstrally smoothed amplitude spectrum of S (B values) into out, keeping the DC term and
    // the terms 1 .. q - 1 of the log spectrum's transform; work holds N = 2B - 2 values.
    static void smoothSpectrumCepstral(const norvix::VectorSlice<float>& S, norvix::Vector<float>& out,
                                       norvix::Vector<float>& work, int q);
    // Keeps the peaks (F Hz, A) at or above the smoothed spectrum S with their weights W and, from
    // three peaks on, adds a point at the frame's lowest bin when it is a peak above S and the
    // anchor (0 Hz, S[0]). The points are compacted to the front; returns their number.
    static int selectCepstrumPoints(norvix::VectorSlice<float>& F, norvix::VectorSlice<float>& A,
                                    norvix::VectorSlice<float>& W, const norvix::Vector<float>& S, int N, double sr,
                                    const norvix::VectorSlice<float>& E, double fc);

    // The envelope of the frame from the peak frame and the spectrum frame the peak analysis
    // filled (everything after that analysis).
    void envelopeFromPeaks(DataFrame& out);

    norvix::Vector<float> mSmoothEnv;
    norvix::Vector<float> mCepstrum;
    norvix::Vector<float> mWeights;
    int32_t mInverse = 0;
    std::unique_ptr<DataFrame> mPeakFrame;
    bool mWriteCoefs = false;

private:
    // A frame without usable points: envelope 1, coefficients 1, 0, ..., 0.
    void flatFrame(DataFrame& out, FrameExtHeader& ext);
};

class Formant_ced : public Cepdis {
public:
    Formant_ced(Module_Analyseur* owner, int channel);
    ~Formant_ced() override;

    void init(const AnalysisParams& settings) override;
    int run_analysis(DataFrame* input, DataFrame* output) override;
    void fct_connect(Module_Analyseur* module, DataFrame* input) override;
    void printParams(Module_Analyseur* module) override;

    int32_t mNbFormants = 5;
    std::unique_ptr<DataFrame> mEnvFrame;
};

// A view of count values spaced by step from first.
norvix::VectorSlice<float> strided_view(float* first, int count, int step);

Module_Analyseur* new_ced(const AnalysisParams& settings, Globals* globals, int channel, int input);
Module_Analyseur* new_formant_ced(const AnalysisParams& settings, Globals* globals, int channel, int input);
