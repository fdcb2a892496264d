// The mixing strategies' base: what a model computes from the two input frames, and the
// break-point reader that moves the mixer's five parameters along with the frame times.
#pragma once

#include <cstdint>
#include <cstdio>

class DataFrame;
class Globals;
class Module_Mixer;
struct ProcessingParams;

// Value slots of a break point, in the order of the mixer's parameters.
enum MixerParam : int { kAmp1 = 0, kAmp2 = 1, kPhase1 = 2, kPhase2 = 3, kCofactor = 4, kMixerParams = 5 };

class MixerModel {
public:
    // The time before every break point: the first line holds for all earlier frames.
    static constexpr double kBeforeAllTimes = 4611686018427387904.0;  // 2^62

    MixerModel() = default;
    MixerModel(const MixerModel&) = delete;
    MixerModel& operator=(const MixerModel&) = delete;
    virtual ~MixerModel();

    // Virtual operations, in slot order.
    // Reads the next break point into nextTime / nextValue; -1 at the end of the file.
    virtual int fct_read() { return 1; }
    virtual void printParams(const Module_Mixer& mixer);
    // The read-ahead break point becomes the current one.
    virtual int fct_copy() { return 1; }
    // The mixer's parameters at its current time.
    virtual int fct_interpol(Module_Mixer& mixer);
    virtual int compute(Module_Mixer& mixer, DataFrame& left, DataFrame& right, DataFrame& out);

    // Advances the parameters to the mixer's current time (file, slots or constants).
    void fct_update(Module_Mixer& mixer, const DataFrame& left);

    std::FILE* paramStream = nullptr;  // owned
    const char* paramFile = nullptr;   // not owned
    bool paramEnd = false;
    double prevValue[kMixerParams] = {};
    double prevTime = 0.0;
    double nextValue[kMixerParams] = {};
    double nextTime = 0.0;

    // Opens the parameter file and reads its first line (time and `count` values) with one
    // formatted scan; the line becomes both break points and sets the mixer's parameters.
    void openAndReadFirst(Module_Mixer& mixer, int count);

protected:
    // Each of the first `count` parameters interpolated between the break points at t.
    void interpolate(Module_Mixer& mixer, int count) const;
};

// A mixer of the settings' mixer type for a channel, its parameters from the settings, no
// model yet. An allocation failure is fatal.
Module_Mixer* new_mixer(Globals* settings, const ProcessingParams& params, int channel);

// Reads "time v1 .. vcount" the way one formatted scan of "%lf %lf ... \n" does, in the "C"
// locale: numbers after any white space, white space after the last one consumed. Returns
// the count of numbers read, or EOF when the stream ends before the first number.
int scan_first_line(std::FILE* stream, double* values, int count);
