// The spectral subtraction filter: lowers every bin by a noise level taken from an SDIF noise
// model (per bin the mean and the deviation of the noise amplitude, possibly changing in time),
// with over-subtraction, a gain floor, a release time and an optional removal of the model's
// stable (tonal) part.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modules/filters/filtre.h"
#include "norvix/norvix_dense_vector.h"
#include "runtime/settings/paramhandler.h"

struct FilterSpec;
namespace Pelmar {
class SDIFMatrix;
}

class Subtract_Filtre : public Module_Filtre {
public:
    static constexpr uint32_t kType = 524;
    // Every amplitude read from a model is raised to at least e^-24.
    static constexpr float kAmplitudeFloor = 3.775134544279098e-11f;

    // Opens the model and reads its header; ParameterFileError for a model that cannot serve.
    Subtract_Filtre(const char* paramFile, bool extrapolate, bool det, const FilterSpec& spec, bool seekBack,
                    Globals* settings, int channel, int track);
    ~Subtract_Filtre() override;

    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    void run_ad() override;
    int fct_init() override;
    int fct_read() override;
    int fct_copy() override;
    int fct_interpol() override;

    // ---- Fields; n = specSize
    std::vector<float> binFreqs;    // Hz, n entries, set once by the reader
    std::vector<float> modelFreqs;  // Hz, one per row of the current model frame
    std::vector<float> subGain;     // the subtraction gain of the current frame
    norvix::Vector<norvix::Range<norvix::INDEX>> bands;  // critical bands, clipped to the bins
    std::vector<float> heldGain;    // the released gain actually applied, kept across frames
    std::vector<float> workNoise;   // this frame's noise level, lowered by the deterministic step
    float lastTime = 0.0f;
    uint8_t firstFrame = 1;
    ParameterHandler detParam;
    FiltreParamFrame noiseParams;  // level (mean + factor x deviation) and deviation; flags: resampled
    FiltreParamFrame logParams;    // log mean and log deviation per model row
    ParameterHandler factorParam;
    ParameterHandler alphaParam;
    ParameterHandler betaParam;
    int32_t gamma = 1;  // 1 magnitude subtraction, otherwise power subtraction
    ParameterHandler relaxParam;

private:
    // Opens the model named paramFile and reads its header frame.
    void openModel();
    // The model frame just read onto the bins, into nextParams.
    void mapModelFrame(const Pelmar::SDIFMatrix& spectrum);
    [[noreturn]] void modelError(const char* key, const char* context) const;

    std::unique_ptr<Pelmar::SDIFEntity> mModel;
    std::unique_ptr<Pelmar::SDIFFrame> mModelFrame;
};

// Piecewise-linear interpolation, in double, of y given at the strictly increasing abscissae x
// (size values, at least 2), at the count queries q; a query outside [x0, xlast] gives the
// largest finite double.
void interp(const float* x, const float* y, int size, const float* q, int count, double* out);

Module* new_subtract_filtre(const FilterSpec& spec, bool seekBack, Globals* settings, int channel, int track);
