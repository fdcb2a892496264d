// The input channels through which an embedding host feeds input 1 with frames instead of sound.
//
// Host protocol, per audio channel c and step: the host puts a pointer to a frame it owns into
// Globals::mHostFrames[0][c] while that slot is null. The channel copies the frame (header,
// codes, flags and data; never the host's writer, readers or connection limit) and sets the
// slot to null; the host may then reuse or free its frame. An empty slot makes the channel wait
// (run returns 1) until Globals::mHostInputDone is set, which ends it.
//
// ICanalDataFrame also takes several sub-frames per step: with n channels and t = k * n slots,
// slot c + j * n holds sub-frame j of channel c, oldest first. The earlier ones are folded into
// the last; the last one's slot (when k > 1) is left for the host to clear.
#pragma once

#include "modules/idata/ica-data.h"
#include "modules/idata/icanal.h"
#include "runtime/timeposition.h"

#include "runtime/settings/inputparams.h"

class ICanalSpecData : public Module_Canal_Base {
public:
    ICanalSpecData(Globals* settings, int channel, int track, uint32_t type, InputParams& record);
    ~ICanalSpecData() override;

    int run(bool newInput) override;
    DataFrame* connect(DataFrame* left) override;
    bool isThreaded() const override { return false; }
    void reset() override;
    int monotonic_time() override { return 0; }
    // Copies the host frame of the channel's slot into the output frame.
    virtual void copyFrame() = 0;

    double mSampleRate = 0.0;
    TimePosition mBegin;
    TimePosition mEnd;

protected:
    // The output frame made a copy of the host frame without taking the host's pointers.
    void takeHostFrame(const DataFrame& host, const char* caller);
    InputParams& mRecord;
};

// FFT frames (FftFrame) where the pre-FFT module's output would be.
class ICanalFftFrame : public ICanalSpecData {
public:
    ICanalFftFrame(Globals* settings, int channel, int track, InputParams& record);
    void printParams() override;
    void copyFrame() override;
};

// Analysis frames where stored analysis data would enter.
class ICanalDataFrame : public ICanalSpecData {
public:
    ICanalDataFrame(Globals* settings, int channel, int track, InputParams& record);
    void printParams() override;
    void reset() override;
    void copyFrame() override;

    double mAccumulatedTime = 0.0;  // seconds
    double mLastTime = 0.0;         // time of the last frame taken
    uint8_t mFirstFrame = 1;

private:
    // Folds the earlier sub-frames of slots c, c + n, ... below `last` into the output frame.
    void foldSubFrames(std::vector<DataFrame*>& slots, int last, int channels, bool wasSilent, const DataFrame& host);
    void markNewStart();
    void rebuildSegment();
};

// One spectrum per step from Globals::mHostSpectrum, stamped with time and hop like stored data.
class Module_Canal_Data_Mem : public Module_Canal_Data {
public:
    Module_Canal_Data_Mem(Globals* settings, InputParams& record, AnalysisParams& analysis, int channel, int track);

    int run(bool newInput) override;
    void printParams() override;
    DataFrame* connect(DataFrame*) override { return nullptr; }
    bool isThreaded() const override { return false; }
    void reset() override;

private:
    InputParams& mRecord;
};

Module* new_canal_specdata(Globals* settings, int channel, int track, InputParams* record);
Module* new_canal_analysisdata(Globals* settings, int channel, int track, InputParams* record);
Module* new_canal_data_mem(Globals* settings, InputParams* record, AnalysisParams* analysis, int channel, int track);

// The output settings of a run whose input comes from memory: results go to the memory
// outputs, and the sound description defaults to floats with the channel layout of the input.
void set_memory_output_defaults(Globals& settings, InputParams& record, bool channelSelected);
// The rate of a memory input, which only "-R" / "-r" gives; ParameterError without one.
double memory_input_rate(const InputParams& record, int track, const char* context);
