/*
 * Looks up message texts by key and sends formatted output to the installed callback table. The
 * printers pass format and arguments to its message slot and drop them when quiet, while
 * fatal_error and kernel_exit leave by throwing KernelExit. The catalogue has to be loaded before
 * texts are looked up, since until then a key comes back as its own text.
 */
#include "runtime/langmessages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/message_catalogue.h"
#include "runtime/outcallbacks.h"

namespace {

// Loaded once under the mutex before any worker thread exists; read without locks afterwards.
MessageCatalogue gCatalogue;
std::atomic<bool> gLoaded{false};
std::mutex gCatalogueMutex;
std::mutex gConsoleMutex;
std::atomic<bool> gQuiet{false};
std::atomic<bool> gTrace{false};

}  // namespace

void lang_loadmessages(const std::string& executableDir, const char* language) {
    if (gLoaded.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(gCatalogueMutex);
    // Checked again under the mutex, because another caller may have finished loading while this
    // one waited.
    if (gLoaded.load(std::memory_order_relaxed)) return;
    gCatalogue.load(executableDir, language);
    // Set only after load returns: if a malformed file makes it throw, the flag stays false and a
    // later call tries again. The release store pairs with the acquire loads, so a thread that
    // sees true also sees the entries.
    gLoaded.store(true, std::memory_order_release);
    // Needs the flag set first, because the deferred warning takes its wording from
    // lang_getmessage.
    report_deferred_stream_failure();
}

bool lang_messages_loaded() { return gLoaded.load(std::memory_order_acquire); }

const char* lang_getmessage(const char* key) {
    if (!key) return "";
    if (!gLoaded.load(std::memory_order_acquire)) {
        if (!is_quiet()) print_info("No message %s defined\n", key);
        return key;
    }
    return catalogue_message(gCatalogue, key);
}

void set_quiet() { gQuiet = true; }
bool is_quiet() { return gQuiet.load(); }

static void vprintUnlessQuiet(const char* format, va_list args) {
    if (!is_quiet()) output_callbacks().message(format, args);
}

void print_info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintUnlessQuiet(format, args);
    va_end(args);
}

void print_warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintUnlessQuiet(format, args);
    va_end(args);
}

void set_trace(bool on) { gTrace = on; }
bool is_trace() { return gTrace.load(); }

void print_trace(const char* format, ...) {
    if (!is_trace()) return;
    va_list args;
    va_start(args, format);
    vprintUnlessQuiet(format, args);
    va_end(args);
}

void print_threadsafe(const char* format, ...) {
    // Excludes only other print_threadsafe calls; the other printers do not take this mutex.
    std::lock_guard<std::mutex> guard(gConsoleMutex);
    va_list args;
    va_start(args, format);
    vprintUnlessQuiet(format, args);
    va_end(args);
}

void print_param_line(const char* format, ...) {
    if (is_quiet()) return;
    // The label starts in column 1; every ':' is written at column 32.
    constexpr size_t kColon = 32, kLast = 217;
    // The loop fills column 217 at the furthest, so the newline can land at 218 and the terminator
    // at 219, the last of the 220 bytes.
    char line[kLast + 3];
    std::memset(line, ' ', kColon);
    size_t column = 1;
    for (const char* p = format; *p && column <= kLast; ++p) {
        if (*p == ':') column = kColon;
        line[column++] = *p;
    }
    line[column] = '\n';
    line[column + 1] = '\0';
    va_list args;
    va_start(args, format);
    output_callbacks().message(line, args);
    va_end(args);
}

void fatal_error(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    throw krv_2_99_94::KernelExit(-42, buffer);
}

std::string& format_string(std::string& out, const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    // The arguments may point into out itself, since out changes only after the formatting is
    // done.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    out = buffer;
    return out;
}

void kernel_exit(int code) {
    if (code != 0) throw krv_2_99_94::KernelExit(code, "KernelExit\n");
    const char* text = lang_getmessage("krv:prematureterm");
    print_info("\n%s\n", text);
    throw krv_2_99_94::KernelExit(0, text);
}

const char* on_off_text(bool on) { return lang_getmessage(on ? "general:on" : "general:off"); }
