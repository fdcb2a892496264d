// The input channel of stored analysis frames: the base of the channels that bring analysis
// data, from a file or from an embedding host, into the graph.
#pragma once

#include <cstdint>
#include <string>

#include "driver/timeposition.h"
#include "modules/idata/icanal.h"

class Module_Canal_Data : public Module_Canal_Base {
public:
    static const ClassTag& classTag();

    // Type code 4 for the memory-fed channel.
    Module_Canal_Data(Globals* settings, int channel, int track, uint32_t type);
    ~Module_Canal_Data() override;

    void* castTo(const ClassTag& tag) override;
    int monotonic_time() override { return 1; }

    double mSampleRate = 0.0;
    TimePosition mBegin;  // unset at construction
    TimePosition mEnd;
    int32_t mDataMode = 0;   // stored-data mode; 5 for the memory-fed channel
    int32_t mWindowSize = 0;  // M, samples
    int32_t mFftSize = 0;
    std::string mDataFileName;
    int64_t mPosition = 0;  // position counter, samples
    double mHop = 0.0;      // samples
    uint8_t mFirstFrame = 1;
};
