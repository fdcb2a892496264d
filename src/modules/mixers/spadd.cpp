/*
 * Adds two spectra value by value, with one weight per input. The factory attaches an SPAdd model
 * to a mixer and, when given a file name, opens that file for two values per record. fct_read
 * fills the next break-point, fct_copy turns it into the previous one, and fct_interpol asks for
 * both values to be interpolated. compute then takes the weights from the mixer, so it works the
 * same way for constants and for a file.
 */
#include "modules/mixers/spadd.h"

#include <algorithm>
#include <memory>

#include "modules/connexion.h"
#include "modules/mixers/mixer.h"
#include "runtime/langmessages.h"
#include "runtime/util.h"

Module_Mixer* new_spadd_mixer(Globals* settings, const char* paramFile, const ProcessingParams& params, int channel) {
    std::unique_ptr<Module_Mixer> mixer(new_mixer(settings, params, channel));
    mixer->mDescription = "spectral addition module";
    mixer->model = std::make_unique<SPAdd>();
    MixerModel& model = *mixer->model;
    model.paramFile = paramFile;
    if (paramFile) model.openAndReadFirst(*mixer, 2);
    return mixer.release();
}

int SPAdd::fct_read() {
    // With no line left, -1 is returned and nextTime and nextValue keep the last break-point.
    char* line = read_paramline(paramStream);
    if (!line) return -1;
    read_paramfield(&line, &nextTime, 2, true);
    // The file name is an argument, never part of the format.
    if (prevTime > nextTime) fatal_error(lang_getmessage("general:badtimeorder"), paramFile);
    read_paramfield(&line, &nextValue[kAmp1], 2, true);
    read_paramfield(&line, &nextValue[kAmp2], 2, true);
    return 1;
}

int SPAdd::fct_copy() {
    prevTime = nextTime;
    prevValue[kAmp1] = nextValue[kAmp1];
    prevValue[kAmp2] = nextValue[kAmp2];
    return 1;
}

int SPAdd::fct_interpol(Module_Mixer& mixer) {
    interpolate(mixer, 2);
    return 1;
}

void SPAdd::printParams(const Module_Mixer& mixer) {
    print_info("\n%s\n", lang_getmessage("mixer-add:moduletype"));
    if (paramStream) {
        print_param_line(lang_getmessage("mixer:fromfile"), paramFile);
        return;
    }
    print_param_line(lang_getmessage("mixer:ampconst1"), static_cast<double>(mixer.ampconst1));
    print_param_line(lang_getmessage("mixer:ampconst2"), static_cast<double>(mixer.ampconst2));
}

int SPAdd::compute(Module_Mixer& mixer, DataFrame& left, DataFrame& right, DataFrame& out) {
    const int n = left.mData.size();
    if (out.mData.size() != n) {
        out.resize(n, true);
        out.setComplexViews();
    }
    const float a1 = mixer.ampconst1, a2 = mixer.ampconst2;
    const float* x1 = left.mData.data();
    const float* x2 = right.mData.data();
    float* y = out.mData.data();
    // A shorter right input counts as zero past its end: with 6 left and 4 right values, y[4] and
    // y[5] are a1 * x1 alone. A longer one is cut to the left size.
    const int shared = std::min(n, right.mData.size());
    for (int i = 0; i < shared; ++i) y[i] = a1 * x1[i] + a2 * x2[i];
    for (int i = shared; i < n; ++i) y[i] = a1 * x1[i];
    return 0;
}
