// This folder holds the reassigned-spectrum method.
//
// The reassigned spectrum: the energy of every bin of every analysed frame is moved to the time
// and bin given by the reassignment operators, collected on the grid of frame times and bins, and
// delivered one frame per analysed frame (amplitude = square root of the collected energy, phase
// 0) once no later window can add to it.
#pragma once

#include <cstdint>

#include "modules/analysis/fft/analyse-fft.h"

inline constexpr uint32_t kModuleTypeReasFft = 266;

class ReasFFT : public Fft {
public:
    ReasFFT(Module_Analyseur* owner, int channel);
    ~ReasFFT() override;

    void init(const AnalysisParams& settings) override;
    // 2: nothing due yet (output untouched), 1: the next frame is in output, -1: end of data.
    int run_analysis(DataFrame* input, DataFrame* output) override;
    void fct_connect(Module_Analyseur* module, DataFrame* input) override;

    // Builds the output frame of the frame at the current position and moves past it.
    int reassign(DataFrame& output);

    // Per bin of a transferred frame: P (power) over the amplitudes, T (seconds) over the time
    // numerators, B (bin, folded into 0 .. M/2) over the frequency numerators.
    void reassignFrame(AnaFrame& frame) const;

    bool mNormalise = false;  // the collected energies are scaled by the window's energy factor
    int mAllocatedFrames = 0;  // frames made because the pool was empty
};

// The reassigned bin b folded into 0 .. half: mirrored at 0 and at half, 0 beyond the FFT size.
float foldReassignedBin(float b, int fftSize);

Module_Analyseur* new_reass_fft(const AnalysisParams& settings, Globals* globals, int channel, int input);
