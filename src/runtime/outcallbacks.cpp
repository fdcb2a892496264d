/*
 * Routes messages, status, progress and exits through one of two callback tables, and keeps the
 * error stream and the progress clock they use. The console set writes to the streams; the
 * embedded set stores status and progress in the Globals it is given and turns fatal errors and
 * panics into KernelExit. The table is chosen once per process, whereas the error stream can be
 * switched at any time. A clock is created, given times and updated, and an update calls the
 * progress slot only after a large enough move.
 */
#include "runtime/outcallbacks.h"

#include <sndfile.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace {

// Null stands for stderr, so read it through stream().
FILE* gErrorStream = nullptr;
std::string gErrorStreamName = "stderr";
// A log file that could not be opened before the catalogue was there to word the warning.
struct DeferredFailure {
    std::string requested, current;
};
std::optional<DeferredFailure> gDeferredFailure;
OutputCallbacks gCallbacks{};
std::once_flag gInstalled;

std::atomic<int> gHelpScopes{0};

FILE* stream() { return gErrorStream ? gErrorStream : stderr; }
bool streamIsStderr() { return stream() == stderr; }
// Messages go to the error stream, except help and version texts, which a pager can read.
FILE* messageStream() { return gHelpScopes.load() > 0 ? stdout : stream(); }

void consoleMessage(const char* format, va_list args) {
    if (is_quiet()) return;
    std::vfprintf(messageStream(), format, args);
}

// Prints even when quiet, then leaves through the KernelExit that kernel_exit throws.
void consolePanic(const char* text) {
    std::fprintf(stream(), "**** PANIC: %s \n", text ? text : "");
    kernel_exit(-1);
}

void consoleStatus(Globals*, const char* text) {
    std::fprintf(stream(), "%s\n", text ? text : "");
    std::fflush(stream());
}

void consoleProgress(Globals*, double start, double duration, double current, Horloge* clock) {
    std::fputs(progress_line(clock, start, duration, current).c_str(), stream());
}

void consoleProgressEnd() { std::fputs("\n\n", stream()); }

void consoleExit(int code) { std::exit(code); }

void embeddedMessage(const char* format, va_list args) {
    if (is_quiet()) return;
    FILE* out = messageStream();
    std::vfprintf(out, format, args);
    std::fflush(out);
}

void embeddedFatal(const char* format, va_list args) {
    if (!format) format = "";
    va_list copy;
    // Printing uses up an argument list, so the log gets the copy and args stays fresh for the
    // exception text.
    va_copy(copy, args);
    if (!is_quiet() && !streamIsStderr()) std::vfprintf(stream(), format, copy);
    va_end(copy);
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    throw krv_2_99_94::KernelExit(-1, buffer);
}

void embeddedPanic(const char* text) {
    if (!is_quiet() && !streamIsStderr()) std::fprintf(stream(), "**** PANIC: %s \n", text ? text : "");
    throw krv_2_99_94::KernelExit(-1, text ? text : "");
}

void embeddedStatus(Globals* settings, const char* text) {
    if (settings) settings->mStatusText = std::string("Korvane ") + (text ? text : "Computing ...");
}

void embeddedProgress(Globals* settings, double start, double duration, double current, Horloge*) {
    if (!settings) return;
    // With start 2, duration 10 and current 7 this stores 0.5. Nothing is clamped here, so a time
    // before start gives a negative fraction.
    settings->mProgressFraction = duration > 0 ? (current - start) / duration : 0.0;
    settings->mProgressUpdated = 1;
}

void embeddedProgressEnd() {}
void embeddedExit(int) {}

const OutputCallbacks kConsole{consoleMessage, consoleMessage, consolePanic,      consoleStatus,
                               consoleProgress, consoleProgressEnd, consoleExit};
const OutputCallbacks kEmbedded{embeddedMessage,  embeddedFatal,       embeddedPanic, embeddedStatus,
                                embeddedProgress, embeddedProgressEnd, embeddedExit};

}  // namespace

void install_output_callbacks(bool autonomous) {
    // The error stream starts as the standard error stream; a log file chosen earlier stays.
    std::call_once(gInstalled, [autonomous] { gCallbacks = autonomous ? kConsole : kEmbedded; });
}

// A print that comes before the driver's install_output_callbacks settles on the console set for
// good, because call_once ignores a later request for the embedded one.
const OutputCallbacks& output_callbacks() {
    // Printing before the driver installed the table uses the console set.
    if (!gCallbacks.message) install_output_callbacks(true);
    return gCallbacks;
}

HelpOutput::HelpOutput() { ++gHelpScopes; }

HelpOutput::~HelpOutput() {
    // Scopes may nest; the flush waits for the last one to end.
    if (--gHelpScopes == 0) std::fflush(stdout);
}

const OutputCallbacks& console_output_callbacks() { return kConsole; }
const OutputCallbacks& embedded_output_callbacks() { return kEmbedded; }

FILE* error_stream() { return stream(); }
const std::string& error_stream_name() { return gErrorStreamName; }

void report_deferred_stream_failure() {
    if (!gDeferredFailure) return;
    // Copied and cleared before printing, so the failure is reported at most once even if the
    // print throws.
    const DeferredFailure failure = *gDeferredFailure;
    gDeferredFailure.reset();
    print_warning(lang_getmessage("general:changerrfile"), failure.requested.c_str(), failure.current.c_str());
}

void set_error_stream(const char* name) {
    if (!name) return;
    std::string requested(name, strnlen(name, 1024));
    if (requested == gErrorStreamName) return;
    FILE* next = nullptr;
    if (requested == "stderr") {
        next = stderr;
    } else {
        next = std::fopen(requested.c_str(), "a");
        if (!next) {
            if (!lang_messages_loaded()) {
                // The old stream stays in use. lang_loadmessages has this failure reported once
                // texts exist; a second failure before then replaces the first.
                gDeferredFailure = {requested, gErrorStreamName};
                return;
            }
            print_warning(lang_getmessage("general:changerrfile"), requested.c_str(), gErrorStreamName.c_str());
            return;
        }
    }
    FILE* previous = stream();
    gErrorStream = next;
    gErrorStreamName = requested;
    // Closes a replaced log file but never stderr. A FILE* taken earlier from error_stream() may
    // be that log, so fetch it anew after a change.
    if (previous != stderr && previous != next) std::fclose(previous);
}

Horloge* horloge_new(double start, double duration, int labelLength, double step) {
    auto* clock = static_cast<Horloge*>(std::calloc(1, sizeof(Horloge)));
    char* label = clock ? static_cast<char*>(std::calloc(labelLength > 0 ? labelLength + 1 : 1, 1)) : nullptr;
    if (!clock || !label) {
        // The label is tried only after the clock succeeded, so on failure the label is null and
        // the clock is all there is to free.
        std::free(clock);
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("horloge:allocerror"));
    }
    if (labelLength > 0) std::memset(label, '\t', labelLength);
    clock->start = start;
    // The sign of step is a switch: -0.5 means a step of 0.5 with bit 0 of flags set, which makes
    // progress_line leave out the reverse video.
    clock->step = step < 0 ? -step : step;
    clock->flags = step < 0 ? 1 : 0;
    clock->duration = duration;
    clock->current = start;
    // Far below ordinary times, so the first horloge_update counts as a forward move and shows
    // progress.
    clock->lastShown = -4611686018427387904.0;
    clock->label = label;
    return clock;
}

void horloge_free(Horloge* clock) {
    if (!clock) return;
    std::free(clock->label);
    std::free(clock);
}

void horloge_settime(Horloge* clock, float time) {
    if (clock) clock->current = time;
}

void horloge_update(Globals* settings, Horloge* clock) {
    if (!clock) return;
    double a = clock->current;
    double b = clock->lastShown;
    // Progress is due once time has moved by at least step in either direction since the last
    // display. With step 0.5 and 2.0 last shown, 2.4 is skipped, while 2.5 and 1.5 are shown. The
    // strict comparison keeps a zero step from repeating an unchanged time.
    bool forward = a > b && a >= b + clock->step;
    bool back = b > a && a <= b - clock->step;
    if (forward || back) {
        output_callbacks().progress(settings, clock->start, clock->duration, a, clock);
        clock->lastShown = clock->current;
    }
}

std::string progress_line(const Horloge* clock, double start, double duration, double current) {
    std::string line = "\r";
    if (!clock) return line;
    line += clock->label ? clock->label : "";
    double t = current < 0 ? 0 : current;
    double p = duration > 0 ? (current - start) * 100 / duration : 0;
    // Start 2, duration 10 and current 7 give 50. The negated test turns NaN into 0 as well as
    // negative values.
    if (!(p > 0)) p = 0;
    char buffer[256];
    bool plain = (clock->flags & 1) != 0;
    if (duration > 0)
        std::snprintf(buffer, sizeof buffer,
                      plain ? "Progress: %.4f sec. %.1f%%" : "\033[7mProgress: %.4f sec. (%.1f%%)\033[0m", t, p);
    else
        std::snprintf(buffer, sizeof buffer, plain ? "Progress: %.4f sec." : "\033[7mProgress: %.4f sec.\033[0m", t);
    return line + buffer;
}
