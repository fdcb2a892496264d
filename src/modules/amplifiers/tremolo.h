// The tremolo: multiplies the sound by 1 + depth * waveform, with one period of the waveform in a
// table read on from frame to frame, and a depth that follows a "time frequency depth" file.
#pragma once

#include <vector>

#include "modules/amplifiers/ampli.h"

enum TremoloWave : int32_t {
    kTremoloSine = 0,
    kTremoloSquare = 1,
    kTremoloSaw = 2,
    kTremoloTriangle = 3,
};

class Tremolo : public AmpliModel {
public:
    using AmpliModel::AmpliModel;

    int process(Module_Amplifier& amp, std::span<const float> in, std::span<float> out) override;
    void printParams() override;
    int fct_init(Module_Amplifier& amp) override;
    int fct_read(Module_Amplifier& amp) override;
    int fct_copy(Module_Amplifier& amp) override;
    // The frequency may not vary between break points.
    int fct_interpol(Module_Amplifier& amp) override;
    // Builds the waveform table for the amplifier's sample rate.
    void fct_connect(Module_Amplifier& amp) override;

    double frequency = 6.0;  // Hz: the table's period
    double depth = 1.0;
    double prevFrequency = 0.0, nextFrequency = 0.0;
    double prevDepth = 0.0, nextDepth = 0.0;
    int32_t waveType = kTremoloSine;
    std::vector<float> table;
    int32_t tableLen = 0;
    int32_t tablePos = 0;
};

// One period of L values of the waveform: sine, square, saw or triangle, each spanning -1 .. +1.
// L >= 1 and a known type.
void fill_tremolo_table(int32_t type, std::vector<float>& table);
