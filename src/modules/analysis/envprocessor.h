// The per-chain owner of the spectral-envelope processing settings and state. What the FFT
// analysis asks of it: the switches that change which data a frame carries, whether it
// transforms envelopes, and the two vectors that the envelope application keeps from the
// previous frame.
#pragma once

#include "norvix/norvix_dense_vector.h"

class Globals;
struct AnalysisParams;

namespace krv {

class EnvelopeProcessor {
public:
    EnvelopeProcessor() = default;
    EnvelopeProcessor(const EnvelopeProcessor&) = delete;
    EnvelopeProcessor& operator=(const EnvelopeProcessor&) = delete;
    ~EnvelopeProcessor();

    // Copies the plain settings of the input (shapeInvariant: "-shape" selected; windowIndex:
    // the input whose window table the processor works with).
    void initParams(Globals* globals, const AnalysisParams& settings, bool shapeInvariant, int channel,
                    int windowIndex);
    void connect(int fftSize, double sampleRate);
    void printParams();
    // Any envelope transformation is configured.
    bool modifiesEnvelope() const { return mTransformConfigured; }

    Globals* mGlobals = nullptr;
    int mWindowIndex = 0;
    int mChannel = 0;
    int mFftSize = 0;
    double mSampleRate = 0.0;
    float mTrVure = 1.0f;     // voicing rescale factor
    float mTrVureAux = 0.0f;  // its threshold
    int mTranspMode = 0;
    bool mShapeInvariant = false;
    bool mUseTrueEnv = false;
    bool mKeepPhase = false;
    bool mEnvTranspInHz = false;
    float mEnvTransp = 0.0f;
    bool mPreserveLoudness = false;
    float mTrFilt = 0.0f;
    bool mGlottalModelActive = false;
    bool mExSourceActive = false;
    bool mGlottScale = false;
    // Set once the transformation settings (scaling, warping, glottal targets) are read.
    bool mTransformConfigured = false;
    // What the envelope application keeps from the previous frame.
    norvix::Vector<float> mPrevAppliedAmp;
    norvix::Vector<float> mPrevAppliedGain;
};

}  // namespace krv
