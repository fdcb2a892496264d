// This folder holds the analysis methods that deliver a spectral envelope or its formants: linear
// prediction with its formants, the true envelope, and the formant bandwidths that the formant
// methods share.
//
// Linear prediction analysis: an all-pole model of each signal block, delivered as the model's
// envelope G / A (or the whitening filter A / G) on the bins of an N-point FFT, with the gain and
// coefficients in the extended header when a data output wants them; and the formants of that
// envelope (frequency, amplitude, bandwidth) for the formant writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "modules/analysis/analyse.h"
#include "modules/connexion.h"
#include "norvix/norvix_dense_vector.h"
#include "runtime/settings/paramhandler.h"

class Globals;
namespace krv {
class EnvelopeProcessor;
}

inline constexpr uint32_t kModuleTypeLpc = 260;
inline constexpr uint32_t kModuleTypeFormantLpc = 261;
inline constexpr uint32_t kModuleTypeLpcInv = 276;

// The inverting-zero warning has been printed for the inverse and for the direct variant (once
// per process each).
extern std::atomic<bool> lpcInverseZeroWarned;
extern std::atomic<bool> lpcDirectZeroWarned;

class Lpc : public AnalysisMethod {
public:
    Lpc(Module_Analyseur* owner, int channel);
    ~Lpc() override;

    void init(const AnalysisParams& settings) override;
    // Returns 1, or 0 for a silent block of the direct envelope.
    int run_analysis(DataFrame* input, DataFrame* output) override;
    void fct_connect(Module_Analyseur* module, DataFrame* input) override;
    void printParams(Module_Analyseur* module) override;
    void reset() override;
    uint32_t representationCode() const override { return mSpecRep; }

    // The model gain sqrt(N err); an error power that is not positive (an ill-conditioned block)
    // gives 0.
    static double modelGain(int N, double err);
    // The order at time t: the control truncated toward zero, clamped to 0 .. N - 1 (NaN: 0).
    int orderAt(double t, const norvix::Vector<double>& slots);
    // Steps from the coefficients in mARCoefs to the delivered pairs: the response of A, then the
    // envelope G / A or the inverse A / G (gain: sqrt(N err)). True when the result carries the
    // gain, so that the envelope scaling applies.
    bool writeResponse(DataFrame& out, double gain);
    // Rescales the delivered envelope by the envelope processor's scaling controls; x is the
    // energy normalisation factor of the analysed block.
    void scaleEnvelope(DataFrame& out, float x);

    int32_t mSpecRep = 0;
    int32_t mChannel;
    int32_t mFFTSize = 0;
    int32_t mTrueLpc = 0;
    bool mWriteCoefs = false;
    norvix::Vector<double> mSignal;
    norvix::Vector<double> mAutoCorr;
    norvix::Vector<double> mARCoefs;
    // The response of A in double: near a sharp formant |A| falls below what a float transform resolves.
    norvix::Vector<double> mResponse;
    float mAmpNorm = 1.0f;
    bool mInverse = false;
    bool mOwnWindowing = true;
    std::unique_ptr<krv::EnvelopeProcessor> mEnvProc;
    ParameterHandler mOrder;
    norvix::Vector<float> mLogWork;
};

class Formant : public Lpc {
public:
    Formant(Module_Analyseur* owner, int channel);
    ~Formant() override;

    void init(const AnalysisParams& settings) override;
    int run_analysis(DataFrame* input, DataFrame* output) override;
    void fct_connect(Module_Analyseur* module, DataFrame* input) override;
    void printParams(Module_Analyseur* module) override;

    int32_t mNbFormants = 0;
    std::unique_ptr<DataFrame> mEnvFrame;  // the LPC envelope the formants are picked on
};

// The factories of "lpc" / "lpc_inv" (type 260) and "formant_lpc" (261). Out of memory: fatal
// "analyse:modallocerror" naming the factory.
Module_Analyseur* new_lpc(const AnalysisParams& settings, Globals* globals, int channel, int input);
Module_Analyseur* new_formant(const AnalysisParams& settings, Globals* globals, int channel, int input);
