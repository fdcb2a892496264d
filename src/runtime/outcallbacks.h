// The seven output callbacks through which all console output passes, the error stream,
// the progress clock and the version banner.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

class Globals;
struct Horloge;

struct OutputCallbacks {
    void (*message)(const char* format, va_list args);                       // slot 0
    void (*fatal)(const char* format, va_list args);                         // slot 1
    void (*panic)(const char* text);                                         // slot 2
    void (*status)(Globals* settings, const char* text);                     // slot 3
    void (*progress)(Globals* settings, double start, double duration, double current,
                     Horloge* clock);                                        // slot 4
    void (*progressEnd)();                                                   // slot 5
    void (*exit)(int code);                                                  // slot 6
};

// Fills the table on the first call only: console callbacks when autonomous, else the embedded ones.
void install_output_callbacks(bool autonomous);
const OutputCallbacks& output_callbacks();
// The two sets, for a host that wants to inspect them.
const OutputCallbacks& console_output_callbacks();
const OutputCallbacks& embedded_output_callbacks();

// While one lives, the messages printed (the help and version texts) go to the standard output
// instead of the error stream.
class HelpOutput {
public:
    HelpOutput();
    ~HelpOutput();
    HelpOutput(const HelpOutput&) = delete;
    HelpOutput& operator=(const HelpOutput&) = delete;
};

// The stream all other messages go to, and its name ("stderr" or a log file).
FILE* error_stream();
const std::string& error_stream_name();
// Switches the error stream to "stderr" or appends to the named file; keeps the current
// stream with a warning when the file cannot be opened. Before the catalogue is loaded (the
// "-logfile" pre-pass) the warning waits for the load.
void set_error_stream(const char* name);
// Prints the warning of a log file that failed before the catalogue was loaded; once.
void report_deferred_stream_failure();

// The progress clock that input and output channels tick.
struct Horloge {
    double start;
    double step;
    double duration;
    double current;
    double lastShown;
    char* label;  // n tab characters
    int flags;    // bit 0: the step was given negative (plain format)
};

Horloge* horloge_new(double start, double duration, int labelLength, double step);
void horloge_free(Horloge* clock);
void horloge_settime(Horloge* clock, float time);
void horloge_update(Globals* settings, Horloge* clock);

// The console progress line, without the leading "\r" when called with a null clock.
std::string progress_line(const Horloge* clock, double start, double duration, double current);

void print_version_banner();
// This build's date and time, "Mmm dd yyyy hh:mm:ss".
const char* get_build_date();
