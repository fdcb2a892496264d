// The base of the modules that end a chain and write its result somewhere: the output name,
// a C stream for the writers that use one, the rate of the incoming frames and, on the last
// channel, the progress clock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "modules/module.h"

struct Horloge;

class Module_OCanal : public Module {
public:
    static const ClassTag& classTag();

    Module_OCanal(Globals* settings, int channel, uint32_t type);
    ~Module_OCanal() override;

    void* castTo(const ClassTag& tag) override;
    int run(bool newInput) override;
    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    bool isThreaded() const override { return false; }
    void reset() override {}

    // The finishing work of a complete run that may fail (normalisation, writing back), done
    // before the chains are released, never from a destructor. A failed run skips it.
    virtual void finishOutput() {}

    bool isLastChannel() const;

    std::string mOutName;           // a file name, "stdout", or a name holding "@PLAY@"
    std::FILE* mStream = nullptr;   // the stream of the writers that use C streams
    int32_t mRecordCount = 0;
    Horloge* mProgress = nullptr;   // the last channel's, when progress is shown
    float mSampleRate = 0.0f;
};

// True when the output name asks for live playback.
bool is_playback_name(const std::string& name);
