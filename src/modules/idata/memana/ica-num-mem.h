// The sound input channel fed by an embedding host: instead of reading a file it takes its
// samples from the input's sample ring in the settings object ("num-mem").
//
// The ring (Globals::mHostSpectrum[input]) holds one window of interleaved frames. The host
// writes the number of frames the channel asks for (Globals::mMemDataHop[input]) at
// Globals::mRingWritePos[input] between steps, wrapping at the ring's end; the channel reads the
// whole window starting at that index, which is also the oldest frame.
#pragma once

#include <vector>

#include "modules/idata/icanal.h"

class Canal_Num_Mem : public Module_Canal {
public:
    static constexpr uint32_t kType = 3;

    Canal_Num_Mem(Globals* settings, InputParams* record, int channel, int track);
    ~Canal_Num_Mem() override;

    int run(bool newInput) override;
    void printParams() override;
    void reset() override;
    int get_depl(double& displacement) override;

    double mIncrement = 0.0;          // fixed step, samples
    std::vector<double> mParamRecord;  // the host's channel block as of the previous step
    uint8_t mAtBreak = 0;
    double mNextBreak = 0.0;  // seconds

private:
    void construct(InputParams& record);
    // Input 2 takes input 1's hop; false when input 1 has no channel.
    bool followInput1();
    void fixedStepDescription(double start, double step);
    // Copies this chain's channel out of the ring into the frame; true when all samples are 0.
    bool readRing();
    // The host's end of input: the rest of the last request becomes zeros.
    void padRingAtEnd();
    bool isLastChannel() const;
    void unregister();
};

// The channel of one audio channel of a memory-fed input; any type but "num-mem" ends the run.
Module* new_canal_num_mem(Globals* settings, InputParams* record, int channel, int track);
