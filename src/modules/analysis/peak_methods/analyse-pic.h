// This folder holds the analysis methods built on the spectral peaks of a frame: the peak analysis,
// the masking analysis of the peaks, and the discrete cepstrum fitted to them with its formants.
//
// The spectral peak analysis: every analysed frame's local amplitude maxima, each with its
// interpolated frequency and amplitude and the phase of its nearest bin. The base of the discrete
// cepstrum and masking analyses, which reuse its spectrum frame and its peak frame.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/anaframe.h"
#include "modules/analysis/fft/analyse-fft.h"

inline constexpr uint32_t kModuleTypePic = 265;

class TrackPic : public Fft {
public:
    TrackPic(Module_Analyseur* owner, int channel);
    ~TrackPic() override;

    void init(const AnalysisParams& settings) override;
    // Always 1 once a spectrum was analysed; the end of data comes through the frame header.
    int run_analysis(DataFrame* input, DataFrame* output) override;
    void fct_connect(Module_Analyseur* module, DataFrame* input) override;
    void printParams(Module_Analyseur* module) override;
    // The look-ahead queue still holds the last frames when the end of data arrives.
    bool holdsFramesAtEnd() const override { return mLookAhead; }

    bool mCopyPhase = false;
    float mThreshold = 1.0f;  // linear ratio; 1 or more: no valley test
    int mNmax = 0;
    // The frame the FFT analysis fills: amplitude and phase of every bin.
    std::unique_ptr<AnaFrame> mSpecFrame;
};

// Prepares a frame's frequency vector to the length of its amplitude view.
void prepareFrequencyVector(DataFrame& frame);

// A frame the look-ahead queue delivers is older than the module's input: the frame derived from
// it takes its times, steps, window length, f0 and voicing (the derived data stays).
void takeFrameIdentity(DataFrame& derived, const DataFrame& source);

Module_Analyseur* new_pic(const AnalysisParams& settings, Globals* globals, int channel, int input);
