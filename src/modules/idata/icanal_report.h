// Failure and warning texts of the input channels, formatted from catalogue keys.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "runtime/langmessages.h"

namespace icanal_detail {

inline std::string vformat_key(const char* key, va_list args) {
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, lang_getmessage(key), args);
    return buffer;
}

inline std::string format_key(const char* key, ...) {
    va_list args;
    va_start(args, key);
    std::string text = vformat_key(key, args);
    va_end(args);
    return text;
}

// Ends the run (exit value -42) with the catalogue text of key formatted with the arguments.
[[noreturn]] inline void fatal_key(const char* key, ...) {
    va_list args;
    va_start(args, key);
    std::string text = vformat_key(key, args);
    va_end(args);
    fatal_error("\n*** ERROR: %s\n", text.c_str());
}

inline void warning_key(const char* key, ...) {
    va_list args;
    va_start(args, key);
    std::string text = vformat_key(key, args);
    va_end(args);
    print_warning("\n*** WARNING: %s\n", text.c_str());
}

}  // namespace icanal_detail
