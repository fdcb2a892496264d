// The voice-conversion filter: the envelope of every frame is replaced by the one a Gaussian-mixture
// model predicts from the frame's line spectral frequencies; pitch and phases stay as they were.
// Per frame: true envelope -> autocorrelation -> prediction polynomial -> LSF -> conversion ->
// polynomial -> envelope, read on the lin-log warped axis; the gain is converted / input envelope.
#pragma once

#include <complex>
#include <cstdio>
#include <string>

#include "dsp/true_envelope.h"
#include "modules/filters/filtre_mode.h"

class ConversionModel;

// The settings carried by the option text "model[,option...]".
struct VConvOptions {
    std::string modelFile;
    int lsfMethod = 1;  // 1 companion matrix, 2 Newton
    float orderF0 = 140.0f;
    float envPrecision = 2.0f;
    float orderScale = 1.0f;
    int mode = 4611;
    bool autoOrder = false;
    double normalisation = 0.0;  // the model's coefficient when above 0
};

// Parses the option text; an unknown option or an order setting not above 0 throws ParameterError.
VConvOptions parse_vconv_options(const char* text);
// The settings report of the filter's construction.
void report_vconv_options(const VConvOptions& options, FILE* stream);

class VConv_Filtre : public Module_Filtre_Mode {
public:
    static constexpr uint32_t kType = 526;
    static constexpr int kCompanion = 1;
    static constexpr int kNewton = 2;

    // With load false only the defaults are set: no parsing, no model.
    VConv_Filtre(const char* options, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                 int combineMode, bool load, bool seekBack, Globals* settings, int channel, int track);
    ~VConv_Filtre() override;

    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    void reset() override {}
    int run(bool newInput) override;
    void run_ad() override;
    int fct_init() override;
    int fct_read() override;
    int fct_copy() override;

    // Axes, estimator, Leja order and Newton start values for sample rate fs and FFT size N.
    void setup(int fs, int N);
    // The cepstral order of the current input frame.
    int frameOrder() const;
    // Takes the parsed settings (and the model's coefficient when one is given).
    void applyOptions(const VConvOptions& options);

    ConversionModel* mModel = nullptr;
    TrueEnvelope mTrueEnv;
    norvix::Vector<float> mBinAxis;
    norvix::Vector<float> mWarpAxis;
    norvix::Vector<float> mInEnv;
    norvix::Vector<float> mInEnvBins;
    norvix::Vector<double> mRecoPoly;
    norvix::Vector<double> mTransfoPoly;
    norvix::Vector<double> mConvPoly;
    norvix::Vector<double> mRecoLsf;
    norvix::Vector<double> mTransfoLsf;
    norvix::Vector<double> mConvLsf;
    norvix::Vector<float> mConvEnv;
    norvix::Vector<float> mConvEnvBins;
    norvix::Vector<double> mPowerSpec;
    norvix::Vector<double> mNewtonStartRecoA;
    norvix::Vector<double> mNewtonStartRecoB;
    norvix::Vector<double> mNewtonStartTransfoA;
    norvix::Vector<double> mNewtonStartTransfoB;
    norvix::Vector<std::complex<double>> mAutocorr;
    norvix::Vector<std::complex<float>> mPolySpec;
    norvix::Vector<int> mLejaOrder;
    norvix::Vector<float> mRecoFeatures;
    norvix::Vector<float> mConvGain;

    int mLsfMethod = kCompanion;
    float mOrderF0 = 140.0f;
    float mEnvPrecision = 2.0f;
    float mOrderScale = 1.0f;
    int mMode = 4611;
    bool mAutoOrder = false;

    // Gains of the last frame, and whether the model could convert it.
    float mRecoGain = 0.0f;
    float mTransfoGain = 0.0f;
    bool mConverted = false;
    // Frames the model was asked to convert, and those it could; a run that converted none
    // ends with a warning.
    long long mFramesSeen = 0;
    long long mFramesConverted = 0;
    bool mEndReported = false;

private:
    // LSF of a polynomial by the chosen method; Newton falls back on the companion matrix.
    void polyToLsf(const norvix::Vector<double>& poly, norvix::Vector<double>& lsf, norvix::Vector<double>& startA,
                   norvix::Vector<double>& startB);
    // Applies mConvGain by the combine mode (Direct: output = input x gain).
    void combine();
    // Leaves the frame as it was (Direct: the input is copied).
    void passThrough();
};

struct FilterSpec;
Module* new_vconv_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                         int combineMode, bool seekBack, Globals* settings, int channel, int track);
