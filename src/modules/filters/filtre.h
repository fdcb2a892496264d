// The base of every spectral filter: the per-frame bookkeeping (header, representation, frame
// time) and the reader of time-varying parameter files, which keeps two records around the
// current frame time and can go back in the file when the frame time moves backwards.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "modules/module.h"
#include "norvix/norvix_dense_vector.h"

namespace Pelmar {
class SDIFEntity;
class SDIFFrame;
}  // namespace Pelmar

// A parameter record the base provides; records have no time of their own.
struct FiltreParamFrame {
    int32_t flags = 0;
    norvix::Vector<float> first;
    norvix::Vector<float> second;
};

// One of the reader's two slots: the concrete filter's record (null until it sets one) and
// a built-in record for filters that use the base's.
struct FiltreParamSlot {
    void* record = nullptr;
    FiltreParamFrame frame;
};

// Where a record starts in the parameter file, for going back.
struct FiltreMark {
    int64_t position;
    double time;
};

class Module_Filtre : public Module {
public:
    // The time before every record: the first record holds for all earlier frames.
    static constexpr double kBeforeAllTimes = -4611686018427387904.0;  // -2^62

    // A text parameter file, opened at once when a name is given.
    Module_Filtre(const char* paramFile, bool seekBack, Globals* settings, bool extrapolate, bool transparent,
                  int channel, int track, uint32_t type);
    // An SDIF parameter file: the name is kept and no text stream is opened; the SDIF reader
    // of the concrete filter opens the resolved path.
    struct SdifFile {};
    Module_Filtre(SdifFile, const char* paramFile, bool seekBack, Globals* settings, bool extrapolate,
                  bool transparent, int channel, int track, uint32_t type);
    ~Module_Filtre() override;

    static const ClassTag& classTag();
    void* castTo(const ClassTag& tag) override;
    int run(bool newInput) override;
    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    void reset() override;

    // The filter's own processing of the current frame.
    virtual void run_ad() = 0;
    virtual int fct_init();
    // Reads the next record into nextParams and sets nextTime; -1 when none is left.
    virtual int fct_read();
    // prevParams := nextParams, prevTime := nextTime.
    virtual int fct_copy();
    // The current parameters at curTime.
    virtual int fct_interpol();
    virtual bool fct_seek(int64_t position, double time);
    virtual int64_t fct_tell();
    virtual void fct_mark(int64_t position, double time);

    // Steps the reader to curTime; true when run_ad applies to this frame.
    bool fct_update();

    // ---- Parameter reader
    const char* paramFile = nullptr;  // not owned
    std::FILE* paramStream = nullptr;
    bool paramEnd = false;
    FiltreParamSlot prevParams;
    FiltreParamSlot nextParams;
    double prevTime = -1000000.0;
    double nextTime = -1000000.0;
    bool sdifParams = false;
    double paramSampleRate = 0.0;
    double pas = 0.0;
    std::vector<FiltreMark> markIndex;
    bool seekBack;
    bool seekable = false;
    bool hasParamFile = false;
    // Owned by the SDIF-reading filter that creates them.
    Pelmar::SDIFEntity* sdifFile = nullptr;
    Pelmar::SDIFFrame* sdifFrame = nullptr;
    int32_t paramDriven = 1;
    double firstTime = -1.0;

    // ---- Options
    bool extrapolate;
    bool transparent;

    // ---- Spectrum geometry, from the left frame at connect
    int32_t specSize = 0;
    double sampleRate = 0.0;
    float binWidth = 0.0f;
    double nyquist = 0.0;

    // ---- Per frame
    double curTime = -1.0;
    int32_t repCode = 0;
    float ampScale = 1.0f;
    // 64 bits: a position-driven input may place frames beyond 2^31 samples.
    int64_t winStart = 0;
    int32_t ampOnly = 1;
    int32_t warnNoPhase = 1;

protected:
    // Geometry of the left frame.
    void takeGeometry(const DataFrame& left);
    // Accepts the input's representation, converting complex spectra to amplitude/phase
    // pairs in place (the frequency shift works on complex pairs instead). Returns the code
    // the frame carries afterwards.
    uint32_t acceptRepresentation(DataFrame& in, bool modeFilter);
    // curTime, ampScale and winStart from the input frame.
    void takeFrameTime(const DataFrame& in, const char* context);
    // The output spectrum := the input spectrum (values and flags).
    void copyInputSpectrum();
};

// First sample of the analysis window of a frame at time t: rounded half to even.
int64_t window_start(double time, double sampleRate, int windowLength);

// The per-bin frequency vector of a frame sized to its bins and marked ready.
void prepare_frequencies(DataFrame& frame);
// Exchanges the per-bin frequency vectors of two frames (elements, size, storage, ready flag).
void swap_frequencies(DataFrame& a, DataFrame& b);
