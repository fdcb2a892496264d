// This folder holds the spectral freeze methods: the freeze on the first frames and the freeze
// points.
//
// The spectral freeze: the first n analysed frames pass unchanged; every later frame repeats the
// n-th frame's amplitudes and phases with each bin's frequency drawn anew from the spread that
// bin showed over the n frames.
#pragma once

#include <cstdint>

#include "dsp/rand48.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/connexion.h"
#include "norvix/norvix_matrix.h"

inline constexpr uint32_t kModuleTypeFreeze = 262;

class Freeze : public Fft {
public:
    Freeze(Module_Analyseur* owner, int channel);
    ~Freeze() override;

    void init(const AnalysisParams& settings) override;
    int run_analysis(DataFrame* input, DataFrame* output) override;
    // Frames still in the look-ahead at the end of data are collected too (a short sound).
    bool holdsFramesAtEnd() const override { return mLookAhead && mFrameCount < mNumFrames; }
    void printParams(Module_Analyseur* module) override;

    // A uniform number in [0, 1) from the method's own generator.
    double drawUniform() { return mRand.nextBits() * static_cast<double>(mRandScale); }

    int32_t mNumFrames = 0;
    int32_t mFrameCount = 0;
    int32_t mNumBins = 0;
    // Column 0 and n + 1: the bounds of each bin; 1 .. n: the collected frequencies.
    norvix::Matrix<float> mFreqStats;
    DataFrame mStoredFrame{true};
    // The analysis side of the stored frame (spectral envelope and its energy factor, source,
    // original spectrum): the synthesis may transform these in place ("-syntr"), and behind a
    // thread junction the output frame changes, so every frozen frame takes them anew.
    DataFrameAna mStoredAnalysis;
    bool mStoredHasAnalysis = false;
    Rand48 mRand;
    float mRandScale = static_cast<float>(Rand48::kScale);
    double mLastTime = 0.0;

protected:
    void storeAnalysis(const DataFrameAna& frame);
    void restoreAnalysis(DataFrameAna& frame) const;
    // Writes each bin's extreme phase-advance frequencies into columns 0 and last.
    void setFrequencyBounds(int last);
};

// Sorts the values ascending with NaN last, a total order that never breaks the sort.
void sortFrequenciesNanLast(float* first, float* last);

Module_Analyseur* new_freeze(const AnalysisParams& settings, Globals* globals, int channel, int input);
