// One grain of the resynthesis: an analysis frame placed on the output time line, decoded into a
// windowed block of samples and waiting in the synthesis module's queue for the overlap-add.
// Its main buffer holds N + 2 floats: first the decoded packed spectrum, then the samples.
#pragma once

#include <cstdint>

#include "modules/connexion.h"

class Module_Synthese;

class SynthFrame : public DataFrame {
public:
    static constexpr int64_t kNoStart = -4611686018427387904LL;  // -2^62: not decoded yet

    SynthFrame(Module_Synthese* owner, int winSize, int sampleCount, int fftSize, double sampleRate);
    ~SynthFrame() override;

    // For a frame taken back from the queue's pool; everything not named here keeps its value
    // until decoding overwrites it.
    void reinit(int winSize, int sampleCount);

    // A fresh frame of the same owner, then assignTo(*this); null when memory runs out.
    DataFrame* clone() const override;
    // From a synthesis frame: the frame part, window size, sample count, read position and the
    // two flags. From an analysis frame: the frame part, its window length and sample count,
    // read position 0, heard, no duplicate. Start, phase step, stretch, voiced/unvoiced frequency,
    // bin offsets and the phase differences are never copied.
    void assignTo(const DataFrame& source) override;

    // Turns the input frame into this frame (see synthese_decode.cpp): a windowed signal (4096),
    // or amplitude/phase pairs (0x200) when only the phases are advanced.
    void decode(Module_Synthese& module, const DataFrame& input, int64_t start, bool phaseOnlyRequest,
                bool synthesize, double phaseStep);

    // Finishes a frame that decoding left at amplitude and phase (0x200) once its phases are
    // known: polar conversion, inverse transform and window (4096), or complex when not heard.
    void completeDecode(Module_Synthese& module);

    // Packed half spectrum from the amplitude elements of the main buffer and the phases
    // (N/2 + 1 values), in place. The centred forms fold the move of the time origin to the
    // centre of a window of w samples into the phases. The 4-wide centred form may take the
    // amplitudes from other (amplitude, any) pairs, N/2 + 1 of them, read where they lie.
    void polarToCartCentered(const float* phases, int w);
    void polarToCartCenteredVec4(const float* phases, int w, const float* pairs = nullptr);
    void polarToCart(const float* phases);
    void polarToCartVec4(const float* phases);

    Module_Synthese* mOwner;  // not owned
    int32_t mWinIndex = 0;
    norvix::Vector<int32_t> mvBinOffset;
    int32_t mWinSize;
    double mVUFreq = -1.0;
    int32_t mReadPos = 0;  // samples already taken by the overlap-add; -1 once used up
    int64_t mStart = 0;
    double mPhaseStep = 0.0;
    double mStretch = 1.0;
    bool mSynthesize = true;
    bool mIsDuplicate = false;
    norvix::Vector<float> mvSyncPhaseDiff;
    // An analysis block past the input's end whose free bins are locked once the inter-channel
    // decoding has set the peaks; the analysis offsets for it.
    bool mEndLock = false;
    norvix::Vector<int8_t> mvEndLockOffsets;

private:
    SynthFrame(Module_Synthese* owner, int limit, bool extended);
    int windowIndexFor(int winSize) const;

    // Decoding steps (synthese_decode.cpp).
    void polarConversion(Module_Synthese& module, const DataFrame& input, norvix::Vector<float>& phases,
                         norvix::Vector<float>& scratch);
    void phaseSyncDecode(Module_Synthese& module, const DataFrame& input, norvix::Vector<float>& phases,
                         bool phaseOnly, bool interChannelDone);
    int interChannelPrepare(const DataFrame& input, norvix::Vector<float>& phases);
    void copyPairsOf(const DataFrame& input);
};
