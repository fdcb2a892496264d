/*
 * Multiplies each sample by a gain that is either constant or interpolated between the break
 * points of a file. Whether paramStream is open selects the case. With a file, process gives every
 * sample its own time, moves the prev and next points forward until next lies beyond that time,
 * and interpolates. Time running backwards restarts the file. Malformed pairs and falling times
 * end in a ParameterFileError.
 */
#include "modules/amplifiers/gainfollow.h"

#include <new>

#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/processparams.h"
#include "runtime/util.h"

using krv_2_99_94::ParameterFileError;

int GainFollow::fct_init(Module_Amplifier& amp) {
    if (fct_read(amp) == -1)
        throw ParameterFileError("GainFollow::fct_init", lang_getmessage("ampli-gain:empty"), -1);
    gain = nextValue;
    // A first point after time 0 is used as both ends of the interval, with prevTime moved far
    // back, so the interpolation is flat until that point.
    if (nextTime <= 0.0) {
        fct_copy(amp);
        fct_read(amp);
    } else {
        fct_copy(amp);
        prevTime = kAmpliTimeBefore;
    }
    return 1;
}

int GainFollow::fct_read(Module_Amplifier&) {
    double time = 0.0, value = 0.0;
    std::string rest;
    const int result = read_number_pair(paramStream, time, value, rest);
    if (result == -1) return -1;
    // Refused rather than skipped: the per-sample stepping would ask for the next pair forever.
    if (result != 2)
        throw ParameterFileError("GainFollow::fct_read",
                                 format_string(mMessage, lang_getmessage("general:nomatchparams"), rest.c_str()), -1);
    nextTime = time;
    nextValue = value;
    // fct_copy has just moved the old next point to prev, so this compares neighbours in the file.
    // The sentinel exempts the first point; equal times pass and make a jump.
    if (prevTime > kAmpliTimeBefore && prevTime > nextTime)
        throw ParameterFileError("GainFollow::fct_read",
                                 format_string(mMessage, lang_getmessage("general:badtimeorder"), paramFile), -1);
    return result;
}

int GainFollow::fct_copy(Module_Amplifier&) {
    prevTime = nextTime;
    prevValue = nextValue;
    return 1;
}

int GainFollow::fct_interpol(Module_Amplifier& amp) {
    gain = prevValue + (nextValue - prevValue) * (amp.curTime - prevTime) / (nextTime - prevTime);
    return 1;
}

int GainFollow::gainrewind(Module_Amplifier& amp, double t) {
    std::rewind(paramStream);
    paramEnd = false;
    // Without this reset the order check in fct_read would refuse the file's first point as
    // earlier than the old prevTime.
    prevTime = kAmpliTimeBefore;
    if (fct_read(amp) == -1)
        throw ParameterFileError("GainFollow::gainrewind", lang_getmessage("ampli-gain:empty"), -1);
    gain = nextValue;
    if (t >= nextTime) {
        fct_copy(amp);
        if (fct_read(amp) != -1) gain = nextValue;
    } else {
        fct_copy(amp);
        prevTime = kAmpliTimeBefore;
    }
    return 1;
}

int GainFollow::process(Module_Amplifier& amp, std::span<const float> in, std::span<float> out) {
    const size_t n = in.size();
    // Returns before lastTime is touched, so the next frame with samples spans the gap.
    if (n == 0) return 0;
    if (!paramStream) {
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i] * gain);
        return 0;
    }
    // The frame's samples lie evenly between the previous frame's time and this one's.
    const double previous = amp.lastTime;
    const double current = amp.curTime;
    // Saved now because curTime is overwritten with sample times below.
    amp.lastTime = current;
    // Dividing by n + 1 keeps samples off both frame times: from 0 to 1 with n = 3 the step is
    // 0.25 and the times are 0.25, 0.5 and 0.75.
    const double step = (current - previous) / static_cast<double>(n + 1);
    double t = previous + step;
    amp.curTime = t;
    if (step < 0.0) gainrewind(amp, t);
    for (size_t i = 0; i < n; ++i) {
        amp.curTime = t;
        if (t >= nextTime) {
            // Several points may fall between two samples, hence a loop.
            while (!paramEnd && t >= nextTime) {
                fct_copy(amp);
                if (fct_read(amp) == -1)
                    paramEnd = true;
                else
                    gain = nextValue;
            }
        }
        // The loop has left nextTime beyond t, so points at equal times are passed before they
        // could give a zero divisor. After the file's end the gain keeps its last value.
        if (!paramEnd) fct_interpol(amp);
        out[i] = static_cast<float>(in[i] * gain);
        t += step;
    }
    return 0;
}

void GainFollow::printParams() {
    print_info("\n%s\n", lang_getmessage("ampli-gain:moduletype"));
    if (paramStream)
        print_param_line(lang_getmessage("ampli:paramfile"), paramFile);
    else
        print_param_line(lang_getmessage("ampli-gain:gain"), gain);
}

Module_Amplifier* new_gainfollow(const char* paramText, Globals* settings, const ProcessingParams& proc, int channel) {
    Module_Amplifier* amp = nullptr;
    try {
        amp = new Module_Amplifier(settings, kModuleTypeGainFollow, "gain follower amplification module", channel);
        amp->model = std::make_unique<GainFollow>(paramText);
    } catch (const std::bad_alloc&) {
        delete amp;
        fatal_error(lang_getmessage("general:dynamiccast"), "new_gainfollow", "This");
    }
    std::unique_ptr<Module_Amplifier> owned(amp);
    auto& model = static_cast<GainFollow&>(*amp->model);
    // This is the constant gain when there is no file; otherwise fct_init replaces it with the
    // first point's value.
    model.gain = proc.mAmpGain;
    if (paramText) {
        model.paramStream = open_paramfile(paramText, false);
        model.fct_init(*amp);
    }
    return owned.release();
}
