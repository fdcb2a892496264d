// The frequency shift: moves every frequency of the signal by the same number of Hertz
// (single-sideband shift; harmonic ratios are not kept). Each frame's spectrum becomes an
// analytic signal that is multiplied by a complex oscillator held per absolute sample index, so
// that overlapping frames see the same oscillator value at the same sample.
#pragma once

#include "dsp/spekra_fft.h"
#include "modules/filters/filtre.h"
#include "norvix/norvix_dense_vector.h"
#include "runtime/settings/paramhandler.h"

class FShift : public Module_Filtre {
public:
    static constexpr uint32_t kType = 523;

    FShift(const char* paramText, bool extrapolate, bool seekBack, Globals* settings, int channel, int track);
    ~FShift() override;
    FShift(const FShift&) = delete;
    FShift& operator=(const FShift&) = delete;

    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    void run_ad() override;
    int fct_init() override;
    // The next shift value: a break point, the control slot at the frame time, or the constant.
    int fct_read() override;
    int fct_copy() override;

    int32_t oscCapacity = 0;  // samples the buffers hold
    int64_t oscStart = 0;     // absolute index of the first buffered sample
    int32_t oscLen = 0;       // buffered samples
    // Kept in double and wrapped into one period: a float phase that only grows would, after
    // some minutes, step in units coarser than its increments.
    double oscPhase = 0.0;
    ParameterHandler shiftParam;
    norvix::Vector<float> oscValues;      // (cos, sin) per buffered sample
    norvix::Vector<float> oscIncrements;  // phase increment per buffered sample
    double prevShift = 0.0;               // radians per sample at prevTime
    double nextShift = 0.0;               // radians per sample at nextTime
    int32_t bpfIndex = 0;
    norvix::Vector<float> analyticWork;  // N complex values

private:
    // The increment of sample c; false when frames pass unchanged from there on.
    bool increment(int64_t c, float& w);
    void advancePhase(float w);
    void append(float w);
    // Moves the buffers to winStart for an FFT size of n; false when the frame passes unchanged.
    bool advanceBuffers(int n);
    double slotValue();

    spekra::PlanHandle* mPlan = nullptr;
};

struct FilterSpec;
Module* new_fshift_filtre(const FilterSpec& spec, bool seekBack, Globals* settings, int channel, int track);
