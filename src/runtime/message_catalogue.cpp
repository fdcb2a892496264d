/*
 * Reads key and text pairs from one file per category and answers lookups with texts that are fit
 * to serve as printf formats. Loading tries two roots for each file, parses what it finds and then
 * indexes the entries by key. A lookup compares the text's conversions with the signature table
 * and falls back to the key itself when they differ. Returned pointers belong to the catalogue or
 * to the caller's key, so a new load invalidates the former.
 */
#include "runtime/message_catalogue.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "runtime/langmessages.h"
#include "runtime/message_signatures.h"
#include "runtime/printf_conversions.h"
#include "runtime/outcallbacks.h"
#include "platform/system.h"

namespace {

constexpr size_t kPathBuffer = 260;

const char* const kCategories[] = {"Aiff",   "Ampli",    "Analyse", "Connexion", "Filter", "General",
                                   "Horloge", "Icanal",  "Lib-sf",  "Message",   "Mixer",  "Module",
                                   "Ocanal", "Patch",    "Resample", "Sf",       "KRV",    "Synthese",
                                   "Util",   "Voix",     "Window",  "Leccmd1",   "Leccmd2", "Leccmd3"};

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// One category file. Over-long keys and texts are cut to the format's limits; an
// unterminated last text is dropped.
void readCategory(FILE* f, const std::string& relativeName, std::vector<MessageCatalogue::Entry>& out) {
    static const char* kEarlyEnd = "ERROR: prematurely found end of file when loading in the message file.\n";
    int c;
    for (;;) {
        do c = std::fgetc(f);
        while (c != EOF && isBlank(c));
        if (c == EOF) return;

        std::string key;
        // A key runs to the next blank, so a blank must stand before '=': "a=b" would be read
        // whole as a key. Characters beyond kMaxKey are dropped but still consumed.
        while (c != EOF && !isBlank(c)) {
            if (key.size() < MessageCatalogue::kMaxKey) key += static_cast<char>(c);
            c = std::fgetc(f);
        }
        // A file that ends right after a key's last character is accepted and that key ignored;
        // with a blank before the end, the same key is fatal below.
        if (c == EOF) return;
        do c = std::fgetc(f);
        while (c != EOF && isBlank(c));
        if (c == EOF) fatal_error("%s", kEarlyEnd);
        if (c != '=')
            fatal_error("Expected '%c' delimeter after variable name \"%s\" when loading the message file <%s>.\n", '=',
                        key.c_str(), relativeName.c_str());
        do c = std::fgetc(f);
        while (c != EOF && isBlank(c));
        if (c == EOF) fatal_error("%s", kEarlyEnd);

        std::string text;
        // Blanks before the text were skipped, while those inside and at its end stay. An escaped
        // '~' does not end the text, so "a\~b~" gives "a~b".
        for (; c != '~'; c = std::fgetc(f)) {
            if (c == EOF) return;
            if (c == '\\') {
                c = std::fgetc(f);
                if (c == EOF) return;
                c = c == 't' ? '\t' : c == 'n' ? '\n' : c;
            }
            // Excess characters are still consumed up to the '~', so the next entry starts in the
            // right place.
            if (text.size() < MessageCatalogue::kMaxText) text += static_cast<char>(c);
        }
        out.push_back({std::move(key), std::move(text)});
    }
}

// A text is used as a printf format only when its conversions are those the program passes.
bool fitsSignature(const char* key, const std::string& text) {
    const krv::MessageSignature* sig = krv::findMessageSignature(key);
    if (!sig) return true;
    std::string found;
    return krv::conversionClasses(text, found) && found == sig->classes;
}

}  // namespace

namespace krv {

const MessageSignature* findMessageSignature(const char* key) {
    // Binary search over the half-open range from lo to hi, which relies on the table being in
    // strcmp order. With five entries and the key at index 3, mid goes 2, 4, 3.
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

const char* catalogue_message(const MessageCatalogue& catalogue, const char* key) {
    if (const std::string* text = catalogue.find(key)) return fitsSignature(key, *text) ? text->c_str() : key;
    if (!is_quiet()) {
        // Asks find directly, so a missing notice prints nothing instead of causing another lookup
        // of itself.
        const std::string* notice = catalogue.find("message:nomessage");
        if (notice && fitsSignature("message:nomessage", *notice))
            print_info(notice->c_str(), std::string(key).substr(0, 20).c_str());
    }
    return key;
}

std::string catalogue_executable_root(const std::string& executableDir, const std::string& language) {
    std::string dir = executableDir;
    // From "/opt/app/bin" this leads to "/opt/app/bin/../share/krv"; an empty directory gives a
    // path relative to the current one.
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    std::string root = dir + "../share/krv";
    if (!krv::platform::is_directory(root + "/" + language + ".messages")) root = dir + "../../share/krv";
    return cut(root, kPathBuffer);
}

void MessageCatalogue::load(const std::string& executableDir, const char* language) {
    const std::string lang = language ? language : "english";
    const std::string admin = cut(krv::platform::get_env("KRVADMIN").value_or("-"), kPathBuffer);
    const bool adminSet = admin != "-";
    const std::string exeRoot = catalogue_executable_root(executableDir, lang);
    const std::string fixedRoot = "/usr/local/share/krv";

    std::vector<Entry> entries;
    entries.reserve(100);
    bool announced = false;
    for (const char* category : kCategories) {
        const std::string relative =
            cut("/" + lang + ".messages/krv2.99/krv" + category + "." + lang + ".msg", kPathBuffer);
        // With KRVADMIN set, its root comes first and the executable's second, and the fixed root
        // is not tried. Otherwise the executable's root comes first and the fixed one second.
        const std::string first = (adminSet ? admin : exeRoot) + relative;
        const std::string second = (adminSet ? exeRoot : fixedRoot) + relative;
        std::unique_ptr<FILE, FileCloser> f(std::fopen(first.c_str(), "rb"));
        if (!f) f.reset(std::fopen(second.c_str(), "rb"));
        if (!f) {
            if (!announced && !is_quiet()) {
                const std::string other = adminSet ? admin + relative : second;
                print_info("cannot open language file \"%s\" or \"%s\" for messages!!\n",
                           (exeRoot + relative).c_str(), other.c_str());
                print_info("output will be cryptic - further missing message files will not be announced!!\n");
            }
            announced = true;
            continue;
        }
        readCategory(f.get(), relative, entries);
    }
    // Replaced only after the loop over the categories, so a fatal error in one file leaves the
    // previous entries and index untouched.
    mEntries = std::move(entries);
    mFirstIndex.clear();
    // emplace keeps an existing entry, so for a duplicate key the category listed earlier in
    // kCategories wins.
    for (size_t i = 0; i < mEntries.size(); ++i) mFirstIndex.emplace(mEntries[i].key, i);
}

const std::string* MessageCatalogue::find(const char* key) const {
    auto it = mFirstIndex.find(key);
    return it == mFirstIndex.end() ? nullptr : &mEntries[it->second].text;
}
