// The sound input channel whose read positions come from a position file ("num-pos"): a small
// line script that jumps to positions, steps forwards or backwards, or travels towards a target.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "modules/idata/icanal_sndio.h"

// The script of one input, shared by all its channels: channel 0 reads the commands, the last
// channel moves the current position on.
struct PositionFile {
    PositionFile() = default;
    ~PositionFile();
    PositionFile(const PositionFile&) = delete;
    PositionFile& operator=(const PositionFile&) = delete;

    std::FILE* file = nullptr;  // owned
    std::string name;
    double current = 0;  // samples, reached by the last completed step
    double target = 0;   // samples; +2^62 for "f", -2^62 for "b"
    double origin = 0;   // samples, set by the last "c" line
    uint8_t originSet = 0;
    uint8_t seekable = 0;
    uint8_t travelling = 0;
    uint8_t ended = 0;      // channel 0 found no further command
    int32_t direction = 0;  // +1 forward, -1 backward, 0 jump
};

class Canal_Num_Pos : public Module_Canal_sndio {
public:
    static const ClassTag& classTag();

    Canal_Num_Pos(Globals* settings, InputParams* record, int channel, int track);

    void* castTo(const ClassTag& tag) override;
    int monotonic_time() override { return 0; }
    int get_depl(double& displacement) override;
    void printParams() override;
    bool isBackward() const override;

    std::shared_ptr<PositionFile> mPositions;
    double mIncrement = 0.0;  // samples

private:
    // Channel 0: reads lines up to the next jump, travel or step command; false at the end of the file.
    bool readCommand();
    void firstFrame();
    void stepFrame(double& displacement);
    void jumpFrame(double& displacement);
    [[noreturn]] void badLine(const std::string& line) const;
    bool lastChannel() const;

    std::string mLine;
};

// The channel of one audio channel of an input whose type is "num-pos"; any other type ends the run.
Module* new_canal_num_pos(Globals* settings, InputParams* record, int channel, int track);
