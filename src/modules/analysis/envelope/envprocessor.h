// This folder holds the spectral-envelope processing of the FFT method: the envelope processor and
// the envelope components, the warping, scaling and transformation of an envelope, its application
// to a frame, and the restoration of energy and loudness against references measured before the
// change.
//
// The per-chain owner of the spectral-envelope processing: the scaling, warping and glottal-source
// settings read from one input's analysis settings, the Rd and glottal-closure estimators, the
// lip-radiation component, the loudness bands, the shared equal-loudness curve and the scratch
// vectors of the per-frame envelope operations. Set up by initParams (settings) and connect (FFT
// size and sample rate), then used once per frame.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <string>

#include "modules/analysis/envelope/envcomponent.h"
#include "modules/analysis/envelope/envdistort.h"
#include "modules/analysis/envelope/loudness_bands.h"
#include "modules/analysis/glottal/gci_estimator.h"
#include "modules/analysis/glottal/lf_model.h"
#include "modules/analysis/glottal/rd_estimator.h"
#include "norvix/norvix_dense_vector.h"
#include "runtime/settings/paramhandler.h"

class DataFrameAna;
class EqualLoudnessCurve;
class Globals;
class PeakProcessor;
struct AnalysisParams;
struct FrameHeader;

namespace krv {

class EnvelopeProcessor {
public:
    EnvelopeProcessor();
    EnvelopeProcessor(const EnvelopeProcessor&) = delete;
    EnvelopeProcessor& operator=(const EnvelopeProcessor&) = delete;
    ~EnvelopeProcessor();

    // Reads one input's settings (shapeInvariant: "-shape" selected; channel: the column of
    // multi-column parameter files; ownerContext: the owning module's branch marker). Refuses the
    // glottal-closure marks without the true envelope and its phase, and a glottal source or
    // voiced/unvoiced replacement without the true envelope (ParameterError); a dynamic-scaling
    // file that opens to nothing gives ParameterFileError.
    void initParams(Globals* globals, const AnalysisParams& settings, bool shapeInvariant, int channel,
                    int32_t ownerContext);
    // Sizes the processor for N and sr, and computes the run's equal-loudness curve once. A
    // processor that scales or keeps loudness with another N than the curve's is refused
    // (ParameterError).
    void connect(int fftSize, double sampleRate);
    // The processor's part of the analysis summary.
    void printParams();

    // Any envelope transformation is configured: a scaling factor, dynamic scaling, warping or a
    // target glottal parameter.
    bool modifiesEnvelope() const;
    bool warpingActive() const { return mWarpParams && mWarpParams->isActive(); }
    bool dynScalingActive() const { return mDynScaleParams && mDynScaleParams->isActive(); }

    // The LF pulse spectrum on the processor's bins (see glottalPulseSpectrum of the glottal model).
    void glottalPulseSpectrum(float f0, float alpha, float am, float te, float ta, float epar, float fmax,
                              float& level, norvix::Vector<float>& amp, norvix::Vector<float>* phase);

    // ---- Per frame (envwarp.cpp, envtransform.cpp, envapply.cpp, envweights.cpp, envrestore.cpp) ----
    // The input components resampled along the frame's frequency map into the outputs (copies when
    // nothing is warped). The phase output is written only with mKeepPhase or when copying.
    void warpEnvelope(const FrameHeader& header, float f0, const EnvComponent<false>& inAmp,
                      const EnvComponent<true>& inPha, EnvComponent<false>& outAmp, EnvComponent<true>& outPha);
    // Applies the requested envelope operations to the frame's estimated envelope. writeOut: the
    // transformed envelope replaces the frame's spectrum; else mEnv (and mEnvPha) become the change,
    // transformed - estimated. levelFlag goes to the envelope scaling.
    void transformEnvelope(DataFrameAna& frame, PeakProcessor* peaks, bool writeOut, bool levelFlag);
    // Imposes the change left in mEnv and mEnvPha on the frame's spectrum; previous: the frame
    // before it in the analysis queue, or null.
    void applyEnv(DataFrameAna& frame, const DataFrameAna* previous);
    // A neutral excitation source in the frame (zeros in the log domain, no parts).
    void resetExSource(DataFrameAna& frame);
    // The frame's references for the restoration, measured before the change.
    void prepEnvWeights(DataFrameAna& frame);
    // Energy and loudness restoration after the change; firstPartialRef: the first partial's
    // amplitude before it (0: none).
    void restoreEnergyAndLoudness(DataFrameAna& frame, float firstPartialRef);

    Globals* mGlobals = nullptr;
    int32_t mOwnerContext = 0;  // 0 none, 1 start of a branch, 2 end of a branch
    int32_t mFftSize = 0;
    double mSampleRate = 0.0;
    double mInvSampleRate = 0.0;
    float mBinWidth = 0.0f;
    float mTrVure = 1.0f;     // voicing rescale factor
    float mTrVureAux = 0.0f;  // its second value, kept with the settings
    int32_t mTranspMode = 0;
    bool mShapeInvariant = false;
    bool mUseTrueEnv = false;
    bool mKeepPhase = false;
    EnvComponent<false> mRadiationAmp;     // linear, part 4
    EnvComponent<false> mRadiationAmpLog;  // its logarithm, part 4
    float mRadiationPhase = 1.5707964f;
    bool mEnvTranspInHz = false;
    float mEnvTransp = 0.0f;
    bool mPreserveLoudness = false;
    LoudnessBands mLoudnessBands;
    float mTrFilt = 0.0f;
    // Built by initParams, which knows the settings object and the owner context they need.
    std::optional<EnvDistortFreqParams<FBpf_Distortion>> mWarpParams;
    std::optional<EnvDistortFreqParams<FBpf_DynScale>> mDynScaleParams;
    double mDynScaleFreq = 700.0;
    EnvComponent<false> mvEnvAmpTransformed;
    EnvComponent<true> mvEnvPhaTransformed;
    ParameterHandler mEnvScale;
    ParameterHandler mEnvLevelScale;
    EqualLoudnessCurve* mEqualLoudness = nullptr;  // held by the settings object, shared by the run
    bool mGlottalModelActive = false;
    bool mGlottalTargetSet = false;
    EstimRdData mRdEstimator{1024};
    LFGlottModel mGlottModel;
    GciEstimator mGciEstimator;
    ParameterHandler mGlottRd;
    ParameterHandler mGlottOpenCoef;
    ParameterHandler mGlottAm;
    ParameterHandler mGlottTa;
    ParameterHandler mGlottRdNew;
    ParameterHandler mGlottOpenCoefNew;
    ParameterHandler mGlottAmNew;
    ParameterHandler mGlottTaNew;
    bool mRndVufke = true;
    bool mExSourceActive = false;
    bool mGlottScale = false;
    bool mGciEstimation = false;
    norvix::Vector<float> mWorkAmp;
    norvix::Vector<float> mWorkPha;
    norvix::Vector<float> mWorkBins;  // also what the envelope application keeps between frames
    norvix::Vector<std::complex<float>> mWorkCplx;
    std::string mMsgBuf;

private:
    // The first partial's prominence over the bins 0 .. r (r >= 0) into the frame.
    void measureFirstPartial(DataFrameAna& frame, int r);
    // Restoration of the voiced band; kV: its last bin.
    void restoreVoicedBand(DataFrameAna& frame, float firstPartialRef);
    void restoreFirstPartial(DataFrameAna& frame, float firstPartialRef, int kV, float t);
    // Restoration of the loudness, or of the loudness-weighted energy.
    void restoreLoudness(DataFrameAna& frame);

    // The applied phase envelope follows mEnvPha at a limited rate; the frequencies move with it.
    void followPhaseEnvelope(DataFrameAna& frame);
    void applyFollowedPhase(DataFrameAna& frame);
};

}  // namespace krv
