// The f0 of pitched percussion: after each attack that the transient detection marks, the
// logarithmic amplitude spectrum is averaged over a short window and its peaks are matched
// against partial positions (frequency ratios to the fundamental, not necessarily harmonic).
// One f0 record per note, stamped with the attack time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/analysis/fft/analyse-fft.h"

inline constexpr uint32_t kModuleTypeF0p = 274;

class analyseurf0p : public Fft {
public:
    static constexpr double kNoOnset = 4611686018427387904.0;  // 2^62: no note being averaged

    analyseurf0p(Module_Analyseur* owner, int channel);
    ~analyseurf0p() override;

    void init(const AnalysisParams& settings) override;
    int run_analysis(DataFrame* input, DataFrame* output) override;
    void fct_connect(Module_Analyseur* module, DataFrame* input) override;
    void printParams(Module_Analyseur* module) override;
    void reset() override;

    // Reads the parameter text into the members; a text without any token is refused.
    void parseParams(const std::string& text);
    // Finishes the pending note into mResult and stamps out with its attack time; false when no
    // note is pending or none of its frames was accumulated.
    bool computeResult(DataFrame& out);
    // The record of the strongest peak between f0min and f0max (scaled by mFreqFactor).
    void singlePeakResult(float amplitudeScale);
    // The record matching the peaks of the average against the partial positions.
    void partialPositionResult(float amplitudeScale);

    std::unique_ptr<DataFrame> mAnaFrame;
    std::vector<float> mLogSum;
    int32_t mNumAccum = 0;
    float mFreqFactor = 1.0f;
    double mWinEnd = 0.0;
    double mWinStartParam = -1.0;
    double mWinStart = 0.0;
    double mOnsetTime = kNoOnset;
    float mF0Min = 50.0f;
    float mF0Max = 2000.0f;
    float mFMax = 4000.0f;
    float mSubstFactor = 0.2f;
    std::vector<float> mPartPos;
    std::vector<float> mPartWeights;
    float mRelBand = 1.0f;
    bool mHold = false;
    double mSnr = 50.0;
    std::vector<float> mKernel{0.0f, 1.0f, 0.0f};
    float mResult[4] = {};
    float mHeld[4] = {};
    double mResultTime = -kNoOnset;
    bool mResultWaiting = false;
    bool mHeldValid = false;
};

Module_Analyseur* new_f0p(const AnalysisParams& settings, Globals* globals, int channel, int input);
