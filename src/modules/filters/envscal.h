// A template filter whose templates are rescaled around their own mean level before use: the
// deviation of each bin from the mean (in the log domain) is multiplied by an envelope scaling
// factor s, the mean level by a level scaling factor m, both constant or break-point functions
// of time.
#pragma once

#include <memory>
#include <string>

#include "modules/filters/gabarit.h"
#include "runtime/settings/bpflib.h"
#include "runtime/settings/equal_loudness.h"

struct BpfCurveDeleter {
    void operator()(bpf_curve* curve) const { bpf_free(curve); }
};
using BpfCurvePtr = std::unique_ptr<bpf_curve, BpfCurveDeleter>;

// The three parts of the parameter text "template[,s[,m]]"; missing parts are empty.
struct EnvScaleTexts {
    std::string templateFile;
    std::string envelope;
    std::string level;
};
EnvScaleTexts split_envscal_text(const std::string& text);

// True for a text made only of "-0123456789.e": a constant rather than a file name.
bool is_constant_text(const std::string& text);

class EnvScale_Filtre : public Gabarit_Filtre {
public:
    static constexpr uint32_t kType = 525;

    // templateFile is kept by the filter (the base holds its characters).
    EnvScale_Filtre(std::unique_ptr<std::string> templateFile, const std::string& envelopeText,
                    const std::string& levelText, int levelMode, std::vector<ResponsePair>& response,
                    bool& phaseFlag, bool apply, int combineMode, bool extrapolate, bool seekBack,
                    Globals* settings, int channel, int track);
    // The same with a template file in SDIF.
    EnvScale_Filtre(SdifFile, std::unique_ptr<std::string> templateFile, const std::string& envelopeText,
                    const std::string& levelText, int levelMode, std::vector<ResponsePair>& response,
                    bool& phaseFlag, bool apply, int combineMode, bool extrapolate, bool seekBack,
                    Globals* settings, int channel, int track);
    ~EnvScale_Filtre() override;

    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    int fct_read() override;
    int fct_copy() override;
    int fct_interpol() override;

    std::string envelopeText;
    std::string levelText;
    int levelMode;  // 0 perceptually weighted mean power, 1 mean power, 2 mean log amplitude
    EqualLoudnessCurve loudness;
    BpfCurvePtr envelopeScaling;
    BpfCurvePtr levelScaling;
    // s, m and the mean level of the previous and the next template.
    float sPrev = 1.0f, mPrev = 1.0f, levelPrev = 0.0f;
    float sNext = 1.0f, mNext = 1.0f, levelNext = 0.0f;

private:
    void makeScalingFunctions();
    // A constant or a break-point file read for this channel's stream (stream 0 as fallback).
    BpfCurvePtr scalingFunction(std::string& text);
    std::unique_ptr<std::string> templateName;
};

Module* new_envscal_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                           int combineMode, bool seekBack, Globals* settings, int channel, int track);
