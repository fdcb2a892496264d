/*
 * Reads message texts from one file per category into a process-wide catalogue, looks them up by
 * key, and passes printf-style output on to the message callback. lang_loadmessages builds the
 * catalogue under a mutex and publishes it by setting a flag; lang_getmessage checks that flag and
 * then searches without a lock, falling back to the key itself. Texts may serve as formats, so a
 * lookup compares their conversions with a signature table first. The print functions stay silent
 * in quiet mode, while fatal_error and kernel_exit leave by throwing KernelExit.
 */
#include "driver/langmessages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver/message_signatures.h"
#include "driver/outcallbacks.h"
#include "driver/printf_conversions.h"
#include "platform/system.h"

namespace {

constexpr size_t kMaxKey = 259;
constexpr size_t kMaxText = 16383;
constexpr size_t kPathBuffer = 260;

const char* const kCategories[] = {"Aiff",   "Ampli",    "Analyse", "Connexion", "Filter", "General",
                                   "Horloge", "Icanal",  "Lib-sf",  "Message",   "Mixer",  "Module",
                                   "Ocanal", "Patch",    "Resample", "Sf",       "KRV",    "Synthese",
                                   "Util",   "Voix",     "Window",  "Leccmd1",   "Leccmd2", "Leccmd3"};

struct Entry {
    std::string key;
    std::string text;
};

// Written once under the mutex before any worker thread exists; read without locks afterwards.
std::vector<Entry>* gCatalogue = nullptr;
// Stored with release order after gCatalogue is set, so a reader that sees true through an acquire
// load also sees the finished catalogue.
std::atomic<bool> gLoaded{false};
std::mutex gCatalogueMutex;
std::mutex gConsoleMutex;
std::atomic<bool> gQuiet{false};

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// Does not test the quiet flag itself; its callers check is_quiet first.
void printSlot0(const char* format, ...) {
    va_list args;
    va_start(args, format);
    output_callbacks().message(format, args);
    va_end(args);
}

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads one category file into the catalogue; throws through fatal_error on a malformed file.
void readCatalogueFile(FILE* f, const std::string& relativeName, std::vector<Entry>& out,
                       std::unique_lock<std::mutex>& lock) {
    // Does the cleanup that the normal path leaves to lang_loadmessages: the file is closed and
    // the mutex released before fatal_error throws.
    auto fail = [&](const std::string& message) {
        std::fclose(f);
        lock.unlock();
        fatal_error("%s", message.c_str());
    };
    int c;
    for (;;) {
        // Between entries.
        do c = std::fgetc(f);
        while (c != EOF && isBlank(c));
        if (c == EOF) return;
        // A key runs to the next white space; over-long keys are cut.
        std::string key;
        // White space alone ends a key: "a:b = text~" gives the key "a:b", while "a:b= text~"
        // makes the '=' part of the key and then fails on the missing delimiter.
        while (c != EOF && !isBlank(c)) {
            if (key.size() < kMaxKey) key += static_cast<char>(c);
            c = std::fgetc(f);
        }
        if (c == EOF) return;
        do c = std::fgetc(f);
        while (c != EOF && isBlank(c));
        if (c == EOF) fail("ERROR: prematurely found end of file when loading in the message file.\n");
        if (c != '=') {
            char buffer[1024];
            std::snprintf(buffer, sizeof buffer,
                          "Expected '%c' delimeter after variable name \"%s\" when loading the message file <%s>.\n",
                          '=', key.c_str(), relativeName.c_str());
            fail(buffer);
        }
        // Blanks before the text are dropped, so a text that must start with a line break has to
        // write it as an escape.
        do c = std::fgetc(f);
        while (c != EOF && isBlank(c));
        if (c == EOF) fail("ERROR: prematurely found end of file when loading in the message file.\n");
        // The text, up to '~'; over-long texts are cut.
        std::string text;
        for (;;) {
            if (c == EOF) return;  // an unterminated text is dropped
            if (c == '~') break;
            // Escapes are resolved after the '~' test, so an escaped tilde goes into the text
            // instead of ending it. Apart from t and n, an escaped character stands for itself.
            if (c == '\\') {
                c = std::fgetc(f);
                if (c == EOF) return;
                c = c == 't' ? '\t' : c == 'n' ? '\n' : c;
            }
            if (text.size() < kMaxText) text += static_cast<char>(c);
            c = std::fgetc(f);
        }
        // Duplicate keys are all stored; lang_getmessage stops at the first match, so the earlier
        // entry wins.
        out.push_back({std::move(key), std::move(text)});
    }
}

// A catalogue text is used as a printf format only when its conversions are those the
// program passes for the key.
bool fitsSignature(const char* key, const std::string& text) {
    // A key without a signature passes unchecked. For the others a mismatch would make the
    // formatter read arguments of the wrong type.
    const krv::MessageSignature* sig = krv::findMessageSignature(key);
    if (!sig) return true;
    std::string found;
    return krv::conversionClasses(text, found) && found == sig->classes;
}

}  // namespace

namespace krv {

// Binary search over the half-open range [lo, hi), so the table must stay sorted by strcmp order.
// With 5 rows, row 2 is tried first; if it sorts below the key, lo becomes 3 and row 4 is next.
const MessageSignature* findMessageSignature(const char* key) {
    size_t lo = 0, hi = kMessageSignatureCount;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int cmp = std::strcmp(kMessageSignatures[mid].key, key);
        if (cmp == 0) return &kMessageSignatures[mid];
        if (cmp < 0) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

}  // namespace krv

void lang_loadmessages(const std::string& executableDir, const char* language) {
    if (gLoaded.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> lock(gCatalogueMutex);
    // Another thread may have finished loading while this one waited for the mutex.
    if (gLoaded.load(std::memory_order_relaxed)) return;

    const std::string lang = language ? language : "english";
    // "-" marks the variable as unset, so KRVADMIN holding just "-" counts as unset too.
    std::string admin = cut(krv::platform::get_env("KRVADMIN").value_or("-"), kPathBuffer);
    bool adminSet = admin != "-";

    std::string dir = executableDir;
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    std::string exeRoot = dir + "../share/krv";
    // The fallback one level further up is taken without a check; a wrong root shows up later as
    // files that cannot be opened.
    if (!krv::platform::is_directory(exeRoot + "/" + lang + ".messages")) exeRoot = dir + "../../share/krv";
    exeRoot = cut(exeRoot, kPathBuffer);
    const std::string fixedRoot = "/usr/local/share/krv";

    auto* catalogue = new std::vector<Entry>();
    catalogue->reserve(100);
    bool announced = false;
    for (const char* category : kCategories) {
        std::string relative =
            cut("/" + lang + ".messages/krv2.99/krv" + category + "." + lang + ".msg", kPathBuffer);
        // Two places are tried per file: KRVADMIN and then the executable's root, or, without
        // KRVADMIN, the executable's root and then the fixed one.
        std::string first = adminSet ? admin + relative : exeRoot + relative;
        std::string second = adminSet ? exeRoot + relative : fixedRoot + relative;
        FILE* f = std::fopen(first.c_str(), "rb");
        if (!f) f = std::fopen(second.c_str(), "rb");
        if (!f) {
            if (!announced && !is_quiet()) {
                printSlot0("cannot open language file \"%s\" or \"%s\" for messages!!\n",
                           (exeRoot + relative).c_str(), (adminSet ? admin + relative : second).c_str());
                printSlot0("output will be cryptic - further missing message files will not be announced!!\n");
            }
            announced = true;
            continue;
        }
        try {
            readCatalogueFile(f, relative, *catalogue, lock);
        } catch (...) {
            // After a malformed file the file is already closed and the mutex released, so just
            // the catalogue is freed. gLoaded stays false, and a later call loads again.
            delete catalogue;
            throw;
        }
        std::fclose(f);
    }
    gCatalogue = catalogue;
    gLoaded.store(true, std::memory_order_release);
}

// A found text points into the catalogue, which is not changed once published; otherwise the
// caller's own key pointer comes back, so the result lives no longer than that key.
const char* lang_getmessage(const char* key) {
    if (!key) return "";
    if (!gLoaded.load(std::memory_order_acquire) || !gCatalogue) {
        if (!is_quiet()) printSlot0("No message %s defined\n", key);
        return key;
    }
    for (const Entry& e : *gCatalogue) {
        if (e.key == key) return fitsSignature(key, e.text) ? e.text.c_str() : key;
    }
    // An empty catalogue stays silent here, since the loader has already reported the files it
    // could not open.
    if (!is_quiet() && !gCatalogue->empty()) {
        for (const Entry& e : *gCatalogue) {
            if (e.key == "message:nomessage") {
                if (fitsSignature("message:nomessage", e.text)) printSlot0(e.text.c_str(), cut(key, 20).c_str());
                break;
            }
        }
    }
    return key;
}

void set_quiet() { gQuiet = true; }
bool is_quiet() { return gQuiet.load(); }

void print_info(const char* format, ...) {
    if (is_quiet()) return;
    va_list args;
    va_start(args, format);
    output_callbacks().message(format, args);
    va_end(args);
}

void print_warning(const char* format, ...) {
    if (is_quiet()) return;
    va_list args;
    va_start(args, format);
    output_callbacks().message(format, args);
    va_end(args);
}

// The mutex is held across the callback, so lines printed this way by several threads reach it one
// at a time.
void print_threadsafe(const char* format, ...) {
    if (is_quiet()) return;
    std::lock_guard<std::mutex> guard(gConsoleMutex);
    va_list args;
    va_start(args, format);
    output_callbacks().message(format, args);
    va_end(args);
}

// Lays out the format itself before its arguments are filled in. "Size: %d" becomes a blank,
// "Size", blanks up to column 32, then ": %d". Each colon moves back to column 32, so a format
// should contain one at most.
void print_param_line(const char* format, ...) {
    if (is_quiet()) return;
    constexpr size_t kColon = 32, kLast = 217;
    char line[kLast + 3];
    std::memset(line, ' ', kColon);
    size_t column = 1;
    for (const char* p = format; *p && column <= kLast; ++p) {
        if (*p == ':') column = kColon;
        line[column++] = *p;
    }
    // The loop leaves column at 218 at most, so the newline and the terminator fit into places 218
    // and 219 of the 220 characters.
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

// Formats into a local buffer first, so an argument may point into the old content of out. Results
// are cut at 2047 characters.
std::string& format_string(std::string& out, const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    out = buffer;
    return out;
}

// Does not return: even code 0 ends by an exception, after printing the catalogue's closing text.
void kernel_exit(int code) {
    if (code != 0) throw krv_2_99_94::KernelExit(code, "KernelExit\n");
    const char* text = lang_getmessage("krv:prematureterm");
    print_info("\n%s\n", text);
    throw krv_2_99_94::KernelExit(0, text);
}
