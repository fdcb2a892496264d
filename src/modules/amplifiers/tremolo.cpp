/*
 * Multiplies each input sample by 1 + depth * wave, where wave is read from a table holding one
 * period. new_tremolo creates the amplifier and its model and, given a parameter file, reads the
 * first break points. fct_connect must run before process, because it builds the table that
 * process steps through. With a file, process moves on through the break points as time passes and
 * interpolates the depth for the current sample; amp.curTime and tablePos carry the state from one
 * block to the next.
 */
#include "modules/amplifiers/tremolo.h"

#include <climits>
#include <cmath>
#include <new>

#include "runtime/langmessages.h"
#include "runtime/settings/processparams.h"
#include "runtime/util.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The null for an unknown type doubles as the validity test in fct_connect; printParams turns it
// into an empty text.
const char* wave_key(int32_t type) {
    switch (type) {
        case kTremoloSine: return "ampli-tremolo:sin";
        case kTremoloSquare: return "ampli-tremolo:square";
        case kTremoloSaw: return "ampli-tremolo:saw";
        case kTremoloTriangle: return "ampli-tremolo:triangle";
        default: return nullptr;
    }
}

}  // namespace

void fill_tremolo_table(int32_t type, std::vector<float>& table) {
    const int32_t L = static_cast<int32_t>(table.size());
    const float inverse = 1.0f / static_cast<float>(L);
    switch (type) {
        case kTremoloSine:
            for (int32_t i = 0; i < L; ++i) table[i] = static_cast<float>(std::sin(2.0 * kPi * i / L));
            break;
        case kTremoloSquare:
            // With an odd length the extra entry goes to the low half: L = 5 gives two values of 1
            // and three of -1.
            for (int32_t i = 0; i < L; ++i) table[i] = i < L / 2 ? 1.0f : -1.0f;
            break;
        case kTremoloSaw:
            // The ramp starts at -1 and stops one step short of +1, since the next period begins
            // at -1 again: L = 4 gives -1, -0.5, 0, 0.5.
            for (int32_t i = 0; i < L; ++i) table[i] = static_cast<float>(i) * (2.0f * inverse) - 1.0f;
            break;
        case kTremoloTriangle:
            for (int32_t i = 0; i < L; ++i)
                table[i] = i < L / 2 ? static_cast<float>(i) * (4.0f * inverse) - 1.0f : table[i - 1] - 4.0f * inverse;
            break;
        default: break;
    }
}

int Tremolo::fct_init(Module_Amplifier& amp) {
    if (fct_read(amp) == -1) fatal_error("\n*** ERROR: %s\n", lang_getmessage("ampli-tremolo:empty"));
    // A first point at or before time 0 becomes the left end at once and the next line the right
    // end. If there is no next line, both ends stay equal and process finds the end of the file
    // itself.
    if (nextTime <= 0.0) {
        fct_copy(amp);
        fct_read(amp);
    } else {
        // Before a first point later than 0, both ends carry that point's values, so the
        // interpolation yields its depth unchanged until its time is reached.
        fct_copy(amp);
        prevTime = kAmpliTimeBefore;
    }
    depth = nextDepth;
    return 1;
}

int Tremolo::fct_read(Module_Amplifier&) {
    char* line = read_paramline(paramStream);
    if (!line) return -1;
    read_paramfield(&line, &nextTime, 2, true);
    // Equal times are accepted and make a step: process passes both points on the same sample, so
    // fct_interpol never divides by their zero distance.
    if (prevTime > nextTime) fatal_error(lang_getmessage("general:badtimeorder"), paramFile);
    read_paramfield(&line, &nextFrequency, 2, true);
    if (!(nextFrequency > 0.0)) fatal_error("\n*** ERROR: %s\n", lang_getmessage("ampli-tremolo:freqneg"));
    read_paramfield(&line, &nextDepth, 2, true);
    return 1;
}

int Tremolo::fct_copy(Module_Amplifier&) {
    prevTime = nextTime;
    prevFrequency = nextFrequency;
    prevDepth = nextDepth;
    return 1;
}

int Tremolo::fct_interpol(Module_Amplifier& amp) {
    if (prevFrequency != nextFrequency) fatal_error("\n*** ERROR: %s\n", lang_getmessage("ampli-tremolo:varfreq"));
    // From depth 0.2 at 1 s to 0.6 at 3 s, time 1.5 s gives 0.2 + 0.25 * 0.4 = 0.3.
    depth = prevDepth + (amp.curTime - prevTime) / (nextTime - prevTime) * (nextDepth - prevDepth);
    return 1;
}

void Tremolo::fct_connect(Module_Amplifier& amp) {
    if (!wave_key(waveType)) fatal_error("\n*** ERROR: %s\n", lang_getmessage("ampli-tremolo:badtype"));
    // Truncation to whole samples shortens the period slightly: 44100 / 1000 gives 44 entries,
    // which sound at about 1002.3 Hz.
    const double length = frequency > 0.0 ? std::trunc(amp.sampleRate / frequency) : 0.0;
    // A table shorter than 2 entries (a frequency above half the rate) holds no period.
    if (!(length >= 2.0)) fatal_error(lang_getmessage("ampli-tremolo:tablesize"), frequency, amp.sampleRate);
    try {
        // tableLen is an int32_t, so a longer period is refused here and reported like a failed
        // allocation.
        if (length > INT_MAX) throw std::bad_alloc();
        table.assign(static_cast<size_t>(length), 0.0f);
    } catch (const std::bad_alloc&) {
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("ampli-tremolo:allocerror"));
    }
    tableLen = static_cast<int32_t>(length);
    fill_tremolo_table(waveType, table);
}

int Tremolo::process(Module_Amplifier& amp, std::span<const float> in, std::span<float> out) {
    const size_t n = in.size();
    if (n == 0) return 0;
    const double tick = 1.0 / amp.sampleRate;
    const bool file = paramStream != nullptr;
    const float* wave = table.data();
    double t = amp.curTime;
    for (size_t i = 0; i < n; ++i) {
        // fct_interpol takes its time from amp.curTime, so it has to be set before the
        // interpolation of this sample.
        amp.curTime = t;
        if (file) {
            // A loop, because several close break points can fall within one sample. At the end of
            // the file fct_read leaves nextTime as it was for the warning, and paramEnd stops
            // further reads, so the depth keeps its last value.
            while (!paramEnd && t >= nextTime) {
                fct_copy(amp);
                if (fct_read(amp) == -1) {
                    print_warning(lang_getmessage("ampli:endoffile"), paramFile, nextTime);
                    paramEnd = true;
                }
            }
        }
        // Wrapping before the read also covers a position left over from a longer table after a
        // new fct_connect.
        if (tablePos >= tableLen) tablePos = 0;
        if (file && !paramEnd) fct_interpol(amp);
        // Depth 0.5 moves the gain between 0.5 and 1.5 for a wave between -1 and +1; depth 0
        // leaves the sound unchanged.
        out[i] = static_cast<float>((depth * wave[tablePos] + 1.0) * in[i]);
        t += tick;
        ++tablePos;
    }
    amp.curTime = t;
    return 0;
}

void Tremolo::printParams() {
    print_info("\n%s\n", lang_getmessage("ampli-tremolo:moduletype"));
    const char* key = wave_key(waveType);
    print_param_line(lang_getmessage("ampli-tremolo:type"), key ? lang_getmessage(key) : "");
    if (paramStream) {
        print_param_line(lang_getmessage("ampli:paramfile"), paramFile);
    } else {
        print_param_line(lang_getmessage("ampli-tremolo:frequency"), frequency);
        print_param_line(lang_getmessage("ampli-tremolo:depth"), depth);
    }
}

Module_Amplifier* new_tremolo(const char* paramText, Globals* settings, const ProcessingParams& proc, int channel) {
    Module_Amplifier* amp = nullptr;
    try {
        amp = new Module_Amplifier(settings, kModuleTypeTremolo, "tremolo amplification amplification module", channel);
        amp->model = std::make_unique<Tremolo>(paramText);
    } catch (const std::bad_alloc&) {
        delete amp;
        fatal_error(lang_getmessage("general:dynamiccast"), "new_tremolo", "This");
    }
    // Ownership starts here, so an exception while the parameter file is opened or read still
    // frees the amplifier.
    std::unique_ptr<Module_Amplifier> owned(amp);
    auto& model = static_cast<Tremolo&>(*amp->model);
    model.frequency = proc.mTremoloFreq;
    model.depth = proc.mTremoloDepth;
    model.waveType = proc.mTremoloShape;
    model.tablePos = 0;
    if (paramText) {
        model.paramStream = open_paramfile(paramText, false);
        model.fct_init(*amp);
    }
    return owned.release();
}
