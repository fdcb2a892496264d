// Message catalogue and the printers and formatters through which every module prints or fails.
#pragma once

#include <string>

#include "runtime/krverror.h"

#if defined(__GNUC__)
#define KRV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KRV_PRINTF(fmt, args)
#endif

// Loads the catalogue of a language once per process; later calls return at once.
void lang_loadmessages(const std::string& executableDir, const char* language);
// Whether the catalogue has been loaded.
bool lang_messages_loaded();

// The text of a key; the key itself when it is missing, or when the catalogue's text
// does not take the arguments that the program passes for that key.
const char* lang_getmessage(const char* key);
// The catalogue text of "general:on" or "general:off", for the parameter printouts.
const char* on_off_text(bool on);

// Printers: all go through the message slot of the output callbacks and print nothing when quiet.
void print_info(const char* format, ...) KRV_PRINTF(1, 2);
void print_warning(const char* format, ...) KRV_PRINTF(1, 2);
void print_threadsafe(const char* format, ...) KRV_PRINTF(1, 2);
// The trace output: diagnostics of the processing's own state, printed only while the trace
// switch is on ("-v" turns it on for its run) and nothing is quiet.
void print_trace(const char* format, ...) KRV_PRINTF(1, 2);
void set_trace(bool on);
bool is_trace();
// One key/value line: the label from column 1, each ':' placed at column 32.
void print_param_line(const char* format, ...) KRV_PRINTF(1, 2);

void set_quiet();
bool is_quiet();

// Formats at most 1,023 characters and throws KernelExit with exit value -42.
[[noreturn]] void fatal_error(const char* format, ...) KRV_PRINTF(1, 2);

// Formats at most 2,047 characters into out and returns it.
std::string& format_string(std::string& out, const char* format, ...) KRV_PRINTF(2, 3);

// The terminate function of the console callbacks; never returns.
[[noreturn]] void kernel_exit(int code);
