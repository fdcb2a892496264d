// Confidence rating of f0 results: every analysed frame's signal block is kept until its f0
// result arrives, then rated for periodicity at that f0 (normalised autocorrelation around the
// period, weighted by the share of spectral energy from the f0 region up). The rating replaces
// the score of the delivered record. Optionally a frame whose f0 glides inside its window is
// resampled along the f0 trajectory first, so that its period becomes constant.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modules/connexion.h"
#include "norvix/norvix_dense_vector.h"
#include "runtime/krvqueue.h"

class Module_Resampler;
class SWindow;

namespace f0analysis {

class analyseurf0;

// One queued frame: its signal block and amplitude spectrum, and the f0 result it receives.
struct RateRecord {
    RateRecord() : frame(true) {}
    double halfWindow = 0.0;  // seconds
    double time = 0.0;
    float f0 = 0.0f;
    float confidence = 0.0f;
    float amplitude = 0.0f;
    float rating = -1.0f;  // -1: not rated
    bool silent = false;   // no result reached it: delivered as zeros, never rated
    bool assigned = false;
    uint8_t zeroFrame = 0;
    DataFrame frame;                // header and signal block of the analysis window
    norvix::Vector<float> spectrum; // amplitude per bin
};

class ConfidenceRater {
public:
    using Queue = KRVQueue<RateRecord*>;

    explicit ConfidenceRater(analyseurf0* owner);
    ~ConfidenceRater();
    ConfidenceRater(const ConfidenceRater&) = delete;
    ConfidenceRater& operator=(const ConfidenceRater&) = delete;

    // Settings back to their defaults (a rater set aside by a later init).
    void resetSettings();
    // Checks the settings and sizes the rating-window table from the estimator's f0 limits.
    void init();
    void connect(DataFrame* input);
    // One step after the f0 method's own; returns the status to pass on.
    int run(int status, DataFrame* input, DataFrame* output);
    // Rates the record at mRateIt.
    void doRateF0();
    void reset();

    // The periodicity of block s under window w (both of length n) at f0 f: the normalised
    // autocorrelation maximum near the period times E_w / E_s. Sets `rated` false when the
    // period is not shorter than the block (the rating stays as it was).
    double periodicity(const float* s, const float* w, int n, double sr, double f, bool& rated);
    // The share of spectral energy above the valley below the f0 bin.
    static double spectralWeight(const float* X, int bins, double f, double binWidth);
    // Parabolic refinement of b between a and c.
    static double refinePeak(double a, double b, double c);

    double mLastTime;
    analyseurf0* mOwner;
    Queue mFrames{true};
    Queue::iterator mRateIt;
    Queue::iterator mAssignIt;
    std::unique_ptr<Module_Resampler> mResampler;
    std::unique_ptr<DataFrame> mResCon;
    std::vector<std::unique_ptr<SWindow>> mWindows;
    std::vector<std::unique_ptr<norvix::Vector<float>>> mInvWindows;
    float mQuantStep = 1.2f;
    float mLogQuantStep = 0.0f;
    int32_t mWindowFactor = 4;
    int32_t mPartialNum = 10;
    bool mDemodulate = false;

    // The demodulation of record R (at mRateIt); true when it resampled the block into
    // mWarpBlock with the warped analysis window mWarpWindow.
    bool demodulate(RateRecord& R, int N);

private:
    // 1 / max(0.001, w), cached per analysis-window size.
    const norvix::Vector<float>& inverseWindow(const SWindow& w);

    norvix::Vector<float> mSegment;
    norvix::Vector<float> mWarpBlock;
    norvix::Vector<float> mWarpWindow;
    std::vector<double> mLagValues;
    std::vector<uint8_t> mLagKnown;
};

}  // namespace f0analysis
