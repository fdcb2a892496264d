// The true-envelope analysis: every analysed frame becomes its true spectral envelope (or, for
// the inverse type, the whitening filter of it), optionally with the envelope's cepstral
// coefficients or the line spectral frequencies of an all-pole model of it.
#pragma once

#include <cstdint>

#include "modules/analysis/fft/analyse-fft.h"
#include "norvix/norvix_dense_vector.h"

inline constexpr uint32_t kModuleTypeTEnv = 267;
inline constexpr uint32_t kModuleTypeTEnvInv = 283;

class TEnv : public Fft {
public:
    TEnv(Module_Analyseur* owner, int channel);
    ~TEnv() override;

    void init(const AnalysisParams& settings) override;
    int run_analysis(DataFrame* input, DataFrame* output) override;
    void fct_connect(Module_Analyseur* module, DataFrame* input) override;

    // Tolerance and sweep limit of the warm-started Newton run.
    static constexpr double kNewtonTolerance = 1e-12;
    static constexpr int kNewtonSweeps = 64;

    int32_t mInverse = 0;
    bool mWriteCoefs = false;
    bool mUseLSF = false;
    int32_t mLSFOrder = 0;
    int32_t mLSFMethod = 1;  // 1 companion matrix, 2 Newton's method with the companion-matrix fall-back
    norvix::Vector<float> mLogEnv;  // contiguous copy of the frame's log envelope for the model fit
    norvix::Vector<double> mARCoefs;
    norvix::Vector<double> mLSF;
    norvix::Vector<double> mLSFStartP;
    norvix::Vector<double> mLSFStartQ;

protected:
    // Fits the all-pole model of order mLSFOrder to the frame's log envelope (amplitude view)
    // into mARCoefs; returns the gain. Tests replace it to hand in a chosen polynomial.
    virtual double allPoleModel(const DataFrame& frame);
    // The line spectral frequencies of mARCoefs into mLSF, by the chosen method; a Newton failure
    // is reported on the error stream and the frame falls back on the companion matrix.
    void computeLSF(const DataFrame& frame);
};

// e^x (or e^-x when negate) of every value of the strided view, in single precision: four at a
// time with saturation (+inf from 88.72283, 0 from -87.33654, NaN kept) when vector, else each
// through double.
void tenvExpView(norvix::VectorSlice<float>& view, bool negate, bool vector);

Module_Analyseur* new_tenv(const AnalysisParams& settings, Globals* globals, int channel, int input);
