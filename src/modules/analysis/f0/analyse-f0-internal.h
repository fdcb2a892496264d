// The f0 analysis method behind new_f0, for its own files and its tests; the graph builder sees
// only analyse-f0.h.
#pragma once

#include <cstdint>
#include <memory>

#include "dsp/f0subroutine.h"
#include "modules/analysis/f0/analyse-f0.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "norvix/norvix_dense_vector.h"
#include "runtime/krvqueue.h"

namespace f0analysis {

class ConfidenceRater;

// One queued result of the median smoothing: the first four floats of a candidate and its time.
struct F0Result {
    float values[4] = {};  // frequency (Hz), confidence, energy, score
    double time = 0.0;
};

// The settings the parameter text gives that are not kept by the estimator itself.
struct F0Settings {
    float Fl = -1.0f;
    float Fmax = 3500.0f;
    float erbfreq = 229.0f;
    float anti = 1.0f;
    bool dip = false;
    bool vi = false;
    float pre = 1.0f;
    bool preGiven = false;
    float iprimes = 1.0f;
    float diff = 1.0f;
    float maxAbsFreqDif = 0.9f;
    float dfStd = 0.3f;
    float envwei = 0.14f;
    float specma = 0.26f;
    float f0min = 50.0f;
    float cgnorm = 40.0f;
    float f0max = 1000.0f;
    float wfexp = 0.5f;
    int ps = -1;  // -1: no "ps" token
};

class analyseurf0 : public Fft {
public:
    static constexpr int kCandidates = 3;

    analyseurf0(Module_Analyseur* owner, int channel);
    ~analyseurf0() override;

    void init(const AnalysisParams& settings) override;
    int run_analysis(DataFrame* input, DataFrame* output) override;
    void fct_connect(Module_Analyseur* module, DataFrame* input) override;
    void printParams(Module_Analyseur* module) override;
    void reset() override;

    // The parameter text into `s`, mSmooth, mFreqCount, mSub and the rater switches.
    void parseParams(const std::string& text, F0Settings& s, std::unique_ptr<ConfidenceRater>& spare);

    // The two steps a test double may replace: the base analysis into the work frame, and the
    // estimator's call on mSpectrum filling mCand and mCand2.
    virtual int analyseFrame(DataFrame* input, DataFrame* work);
    virtual void estimate();

    // The best candidate of the frame (histogram mode with one candidate: the most confident).
    int bestCandidate() const;
    // Fills the output vector for an unsmoothed frame.
    void writeCandidates(FrameExtHeader& ext, int best);
    // The smoothing step (Fft status s already mapped); returns the new status.
    int smoothedOutput(int s, DataFrame& out, FrameExtHeader& ext);
    // Energy column to linear amplitude.
    void convertAmplitudes(FrameExtHeader& ext) const;

    float* candidate(int i) { return reinterpret_cast<float*>(&mCand[static_cast<size_t>(i)][0]); }

    std::unique_ptr<AnaFrame> mAnaFrame;
    norvix::Vector<float> mSpectrum;
    KRVQueue<F0Result> mResults;
    KRVQueue<F0Result>::iterator mCentre;
    norvix::Vector<float> mMedianWork;
    int32_t mSmooth = 1;
    int32_t mFrameCount = 0;
    int32_t mOutCount = 0;
    int32_t mFreqCount = 1;
    double mSub = 4.0;
    std::unique_ptr<F0> mEstimator;
    F0SlotArray mCand{};
    F0SlotArray mCand2{};
    std::unique_ptr<ConfidenceRater> mRater;
};

// The candidate count of an "n<k>" token, 1 to 3; any other token is a ParameterError.
int candidateCount(const std::string& token);

}  // namespace f0analysis
