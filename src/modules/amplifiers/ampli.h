// The amplifier: changes the resynthesised sound sample by sample after the synthesis (or after
// the input channel of a chain without analysis) and before the resampler. Each signal frame is
// handed to a model (gain, envelope, tremolo, recursive filter) that writes the output samples.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "modules/module.h"

struct ProcessingParams;

inline constexpr uint32_t kModuleTypeEnvFollow = 1536;
inline constexpr uint32_t kModuleTypeGainFollow = 1537;
inline constexpr uint32_t kModuleTypeAmpliIIR = 1538;
inline constexpr uint32_t kModuleTypeTremolo = 1539;

// A break-point time before every time a file can hold: the first values hold for earlier times.
inline constexpr double kAmpliTimeBefore = -4611686018427387904.0;  // -2^62

class Module_Amplifier;

// The strategy of an amplifier. Models that read a break-point file share its protocol:
// fct_init reads the first point(s), fct_read the next one ahead (-1 at the end of the file),
// fct_copy makes the point read ahead the current one, fct_interpol sets the parameters at the
// amplifier's curTime.
class AmpliModel {
public:
    explicit AmpliModel(const char* paramFile) : paramFile(paramFile) {}
    AmpliModel(const AmpliModel&) = delete;
    AmpliModel& operator=(const AmpliModel&) = delete;
    virtual ~AmpliModel();

    // Writes out from in (views of the same length); 0.
    virtual int process(Module_Amplifier& amp, std::span<const float> in, std::span<float> out) = 0;
    virtual void printParams() = 0;
    virtual int fct_init(Module_Amplifier&) { return 1; }
    virtual int fct_read(Module_Amplifier&) { return 1; }
    virtual int fct_copy(Module_Amplifier&) { return 1; }
    virtual int fct_interpol(Module_Amplifier&) { return 1; }
    // At connect time, once the amplifier knows its sample rate.
    virtual void fct_connect(Module_Amplifier&) {}

    const char* paramFile = nullptr;    // parameter file name or text, not owned; null when none
    std::FILE* paramStream = nullptr;   // owned
    bool paramEnd = false;
    double prevTime = kAmpliTimeBefore;
    double nextTime = kAmpliTimeBefore;
    std::string mMessage;
};

class Module_Amplifier : public Module {
public:
    Module_Amplifier(Globals* settings, uint32_t type, const char* description, int channel);

    int run(bool newInput) override;
    void printParams() override;
    // The left frame must be a signal frame.
    DataFrame* connect(DataFrame* left) override;
    bool isThreaded() const override { return false; }
    void reset() override {}

    std::unique_ptr<AmpliModel> model;
    double lastTime = 0.0;   // seconds, the previous frame's time
    double curTime = 0.0;    // seconds, the current frame's time; models may advance it per sample
    bool firstRun = true;
    double sampleRate = 0.0;
    int32_t nSamples = 0;    // valid samples of the current frame
    int32_t frameSize = 0;   // the input frame's connection limit
};

// Factories: the amplifier with its model, made from the parameter text (a file name, a gain or
// coefficient text; null when none) and the amplifier settings. Failures end the run.
Module_Amplifier* new_envfollow(const char* paramText, Globals* settings, const ProcessingParams& proc, int channel);
Module_Amplifier* new_gainfollow(const char* paramText, Globals* settings, const ProcessingParams& proc, int channel);
Module_Amplifier* new_tremolo(const char* paramText, Globals* settings, const ProcessingParams& proc, int channel);
Module_Amplifier* new_iir(const char* paramText, Globals* settings, const ProcessingParams& proc, int channel);

// Reads the next two white-space separated numbers of a text file: 2, or -1 at the end of the
// file. A token that is not a number whole, or a lone number at the end, gives 0 with rest set to
// the token and the rest of its line.
int read_number_pair(std::FILE* stream, double& first, double& second, std::string& rest);
