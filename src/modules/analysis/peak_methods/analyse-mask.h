// The masking analysis of spectral peaks: every peak of the peak analysis rated by how far it
// stands above the masking threshold of the other peaks and the threshold in quiet, the pitch at
// which it is perceived, and its weight in a pitch percept (Zwicker's critical-band rate,
// Terhardt's threshold in quiet, masking slopes, pitch shift and spectral-pitch weight).
#pragma once

#include <cstdint>
#include <memory>

#include "modules/analysis/peak_methods/analyse-pic.h"

inline constexpr uint32_t kModuleTypeMask = 263;

// Mask-type bits.
inline constexpr int kMaskAmplitude = 1;
inline constexpr int kMaskFrequency = 2;
inline constexpr int kMaskWeight = 4;
// Floats per peak in the output frame: amplitude, phase, mask amplitude (dB), perceived
// frequency (Hz), pitch weight; -1 where not computed.
inline constexpr int kMaskRecord = 5;

// The formulas, in double precision. F in kHz, f in Hz, levels in dB.
double barkRate(double F);
double thresholdInQuiet(double F);
// The masking amplitude that a peak at Fj with level Lj produces at Fi.
double maskingAmplitude(double Fi, double Fj, double Lj);
// The weight of a peak of mask amplitude M at f Hz.
double pitchWeight(double M, double f);
// The perceived frequency of a peak at f Hz with level L and the masking sums of the peaks below
// and above it.
double perceivedFrequency(double f, double L, double below, double above);
// 20 log10 of the scaled amplitude, floored at the smallest normal float.
double peakLevel(float amplitude, float scale);

class PicMask : public TrackPic {
public:
    PicMask(Module_Analyseur* owner, int channel);
    ~PicMask() override;

    void init(const AnalysisParams& settings) override;
    int run_analysis(DataFrame* input, DataFrame* output) override;
    void fct_connect(Module_Analyseur* module, DataFrame* input) override;
    void printParams(Module_Analyseur* module) override;

    // Columns 2 .. 4 of the n records of out from the frequencies and levels.
    void rateFrame(const float* frequencies, const float* levels, int n, float* records) const;

    std::unique_ptr<DataFrame> mPeakFrame;
    int mMaskType = 6;
    float mAmpScale = 32767.0f;
};

Module_Analyseur* new_mask(const AnalysisParams& settings, Globals* globals, int channel, int input);
