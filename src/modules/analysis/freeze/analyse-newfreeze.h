// Freeze points: at each point's start time the frame found there is held for the point's
// duration, each held frame with fresh bin frequencies drawn between two consecutive recorded
// frames of the point's statistics length; the input then goes on, delayed by the frozen time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "modules/analysis/freeze/analyse-freeze.h"

inline constexpr uint32_t kModuleTypeNewFreeze = 264;

// A frame held back, with the status that came with it. The analysis side of the frame (its
// original spectrum, peaks and envelope) is held too: "-syntr" processes the peaks of a held
// frame in the synthesis.
class FrameDescr : public DataFrame {
public:
    FrameDescr(const DataFrame& frame, int status) : DataFrame(frame), mStatus(status), mFull(frame.clone()) {}
    DataFrame* clone() const override { return new DataFrame(*this); }
    // The whole frame as it was queued.
    const DataFrame& full() const { return *mFull; }
    int32_t mStatus;

private:
    std::unique_ptr<DataFrame> mFull;
};

// The freeze points of a parameter text, each value as a float.
struct FreezePoints {
    std::deque<float> starts;
    std::deque<float> durations;
    std::deque<float> statLengths;
    bool simpleEnd = false;
};

// Reads the inline form ("start,duration,statlen,..." with an optional ",e") or, when the text
// holds any other character, the file it names. Every failure is fatal.
FreezePoints readFreezePoints(const std::string& text);

class NFreeze : public Freeze {
public:
    static constexpr int kRecorded = 100;

    NFreeze(Module_Analyseur* owner, int channel);
    ~NFreeze() override;

    void init(const AnalysisParams& settings) override;
    int run_analysis(DataFrame* input, DataFrame* output) override;
    void printParams(Module_Analyseur* module) override;

    // Records the frame's frequencies into its ring column (0x800: peak frequency per region).
    void recordFrequencies(const DataFrame& frame, int column, int previous);
    // Gives every bin of each phase region the phase of the region's peak.
    void lockRegionPhases(DataFrame& frame) const;
    // Fresh frequencies for a frozen frame from the recorded frames of the window.
    void drawFrozenFrequencies(DataFrame& frame);

    std::deque<std::unique_ptr<FrameDescr>> mFrameQueue;
    float mTimeRing[kRecorded] = {};
    std::deque<float> mStartTimes;
    std::deque<float> mDurations;
    std::deque<float> mStatLengths;
    bool mSimpleEnd = false;
    int32_t mNumRecorded = 0;
    int32_t mWindowStart = 0;
    float mEndAccum = 0.0f;
    double mLastHop = 0.0;
    bool mInFreeze = false;
    bool mInputEnded = false;  // the analysis reported the end: it is not asked again

private:
    void popFreezePoint();
    // Takes the front held frame into out: its values, its time one hop after the last one.
    int takeHeldFrame(DataFrame& out);
};

Module_Analyseur* new_newfreeze(const AnalysisParams& settings, Globals* globals, int channel, int input);
