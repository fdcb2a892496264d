/*
 * Copies the envelope settings of one input into the processor and records the FFT size and
 * sampling rate when the chain is connected.
 */
#include "modules/analysis/envprocessor.h"

#include "driver/inputparams.h"

namespace krv {

EnvelopeProcessor::~EnvelopeProcessor() = default;

// Leaves mTransformConfigured alone, so this call does not change what modifiesEnvelope() answers.
void EnvelopeProcessor::initParams(Globals* globals, const AnalysisParams& settings, bool shapeInvariant,
                                   int channel, int windowIndex) {
    mGlobals = globals;
    mWindowIndex = windowIndex;
    mChannel = channel;
    mShapeInvariant = shapeInvariant;
    mTrVure = settings.mTrVure;
    mTrVureAux = settings.mTrVure2;
    mEnvTranspInHz = settings.mEnvTrHz;
    mEnvTransp = settings.mEnvTr;
    mTranspMode = settings.mTransMode;
    mTrFilt = settings.mTrFilt;
    mUseTrueEnv = settings.mEnvTE;
    mKeepPhase = settings.mEnvP;
    mPreserveLoudness = settings.mEnvPl;
    mGlottScale = settings.mEnvRdFlag;
}

// Only stores the two values; nothing is allocated or derived from them here.
void EnvelopeProcessor::connect(int fftSize, double sampleRate) {
    mFftSize = fftSize;
    mSampleRate = sampleRate;
}

void EnvelopeProcessor::printParams() {}

}  // namespace krv
