// Builds the message catalogue from its source table.
//
//   krv_msggen <table.tsv> <catalogue root> <signatures.cpp> [<echo catalogue root>]
//
// The table holds one entry per line: key, TAB, the printf conversions that the
// callers pass ("-" for none, else the conversions separated by blanks), TAB, the
// text in catalogue escape syntax (\n, \t, \~, \\). Lines that are empty or begin
// with '#' are skipped. The tool writes the 24 category files below the root and a
// C++ table of the signatures, and fails when a text's conversions differ from its
// signature, a key is repeated, a text holds an unescaped '~' or is longer than the catalogue
// reads. Help texts follow the help tables: a formatted one takes exactly its markup arguments
// (one "%s" each), a raw one is no format and gets no signature; every help key needs a text.
//
// The echo catalogue, for tests, has the same layout; each text is the key alone, or the key
// followed by its conversions in parentheses ("leccmd:outputfilepos(%s)"), so that a test can
// read which key was printed with which arguments whatever the English wording.
#include "../src/driver/help_tables.h"
#include "../src/runtime/printf_conversions.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::string key, signature, text;
    int line = 0;
    std::string conversions;  // as written in the table, "-" for none
    bool format = true;       // false: printed as it stands, so no signature
};

const char* const kCategories[] = {"Aiff",   "Ampli",    "Analyse", "Connexion", "Filter", "General",
                                   "Horloge", "Icanal",  "Lib-sf",  "Message",   "Mixer",  "Module",
                                   "Ocanal", "Patch",    "Resample", "Sf",       "KRV",    "Synthese",
                                   "Util",   "Voix",     "Window",  "Leccmd1",   "Leccmd2", "Leccmd3"};

constexpr size_t kMaxText = 16383;  // the longest text the catalogue reader keeps

std::set<std::string> allHelpKeys() {
    std::set<std::string> keys{krv::help::kUsageHelp, krv::help::kHtmlFoot};
    for (const krv::help::FormattedKey& entry : krv::help::kFormattedKeys) keys.insert(entry.key);
    for (const krv::help::HelpGroup& group : krv::help::kHelpGroups)
        for (const krv::help::HelpKey& entry : group.keys) keys.insert(entry.key);
    return keys;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The category file an entry goes to. Lookups search all files, so this only keeps
// the files readable: the unit before the colon names the category.
std::string categoryOf(const std::string& key) {
    std::string unit = lower(key.substr(0, key.find(':')));
    std::string name = key.substr(key.find(':') + 1);
    if (unit == "leccmd") {
        if (name.rfind("usagebody", 0) == 0) return "Leccmd3";
        if (name.rfind("usage", 0) == 0) return "Leccmd2";
        return "Leccmd1";
    }
    for (const char* c : kCategories)
        if (unit == lower(c)) return c;
    for (const char* c : kCategories) {
        std::string lc = lower(c);
        if (unit.rfind(lc + "-", 0) == 0 || unit.rfind(lc + "_", 0) == 0) return c;
    }
    if (unit.rfind("resampler", 0) == 0) return "Resample";
    if (unit.rfind("filtre", 0) == 0 || unit.rfind("filter", 0) == 0) return "Filter";
    if (unit.rfind("synth", 0) == 0) return "Synthese";
    if (unit.rfind("ocanal", 0) == 0) return "Ocanal";
    if (unit.rfind("icanal", 0) == 0 || unit.rfind("ica", 0) == 0) return "Icanal";
    return "General";
}

std::string decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool hasBareTilde(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') { ++i; continue; }
        if (text[i] == '~') return true;
    }
    return false;
}

std::string cString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string echoText(const Entry& e) {
    std::string text = e.key;
    if (e.conversions == "-") return text;
    std::istringstream list(e.conversions);
    std::string conversion, joined;
    while (list >> conversion) joined += (joined.empty() ? "" : ",") + conversion;
    return text + "(" + joined + ")";
}

template <class TextOf>
bool writeCatalogue(const std::filesystem::path& root, const std::vector<Entry>& entries, TextOf textOf) {
    namespace fs = std::filesystem;
    fs::path dir = root / "english.messages" / "krv2.99";
    fs::create_directories(dir);
    std::map<std::string, std::string> files;
    for (const char* c : kCategories) files[c];
    for (const Entry& e : entries) files[categoryOf(e.key)] += e.key + " = " + textOf(e) + "~\n";
    for (auto& [cat, body] : files) {
        fs::path p = dir / ("krv" + cat + ".english.msg");
        std::ofstream out(p, std::ios::binary);
        out << body;
        if (!out) {
            std::cerr << p << ": cannot write\n";
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: krv_msggen <table.tsv> <catalogue root> <signatures.cpp> [<echo catalogue root>]\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << argv[1] << ": cannot open the message table\n";
        return 1;
    }
    std::vector<Entry> entries;
    std::map<std::string, int> seen;
    std::set<std::string> helpKeys = allHelpKeys();
    int errors = 0;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        auto fail = [&](const std::string& why) {
            std::cerr << argv[1] << ":" << n << ": " << why << "\n";
            ++errors;
        };
        if (t2 == std::string::npos) { fail("expected key, conversions and text separated by tabs"); continue; }
        Entry e{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1), n, ""};
        e.conversions = e.signature;
        if (e.key.find(':') == std::string::npos || e.key.size() > 259 ||
            e.key.find_first_of(" \t\r\n") != std::string::npos) {
            fail("bad key \"" + e.key + "\"");
            continue;
        }
        if (auto it = seen.find(e.key); it != seen.end()) {
            fail("key " + e.key + " already defined on line " + std::to_string(it->second));
            continue;
        }
        seen[e.key] = n;
        if (hasBareTilde(e.text)) fail(e.key + ": text holds an unescaped '~'");
        if (decode(e.text).size() > kMaxText) fail(e.key + ": text longer than " + std::to_string(kMaxText));
        if (krv::help::is_raw_help_key(e.key.c_str())) {
            // Printed as it stands, so it may hold any '%'; without a signature nothing checks it.
            if (e.signature != "-") fail(e.key + ": a raw help text takes no conversions");
            helpKeys.erase(e.key);
            e.format = false;
            entries.push_back(e);
            continue;
        }
        if (krv::help::is_formatted_help_key(e.key.c_str())) {
            std::string markup;
            for (size_t i = 0; i < krv::help::markup_of(e.key.c_str()).size(); ++i) markup += i ? " %s" : "%s";
            if (e.signature != (markup.empty() ? "-" : markup))
                fail(e.key + ": the conversions differ from its help markup \"" + markup + "\"");
            helpKeys.erase(e.key);
        }
        std::string sig = e.signature == "-" ? "" : e.signature;
        std::string wanted, found;
        if (!krv::conversionClasses(decode(sig), wanted)) fail(e.key + ": bad conversion list \"" + sig + "\"");
        if (!krv::conversionClasses(decode(e.text), found)) fail(e.key + ": text holds a bad conversion");
        else if (wanted != found)
            fail(e.key + ": text conversions \"" + found + "\" differ from the callers' \"" + wanted + "\"");
        e.signature = wanted;
        entries.push_back(e);
    }
    for (const std::string& key : helpKeys) {
        std::cerr << argv[1] << ": help key " << key << " has no text\n";
        ++errors;
    }
    if (errors) return 1;

    if (!writeCatalogue(argv[2], entries, [](const Entry& e) { return e.text; })) return 1;
    if (argc == 5 && !writeCatalogue(argv[4], entries, echoText)) return 1;

    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::ostringstream cpp;
    cpp << "// Generated from the message table; do not edit.\n"
        << "#include \"runtime/message_signatures.h\"\n\nnamespace krv {\n\n"
        << "const MessageSignature kMessageSignatures[] = {\n";
    size_t signatures = 0;
    for (const Entry& e : entries) {
        if (!e.format) continue;
        cpp << "    {" << cString(e.key) << ", " << cString(e.signature) << "},\n";
        ++signatures;
    }
    cpp << "};\n\nconst std::size_t kMessageSignatureCount = " << signatures << ";\n\n}  // namespace krv\n";
    std::string text = cpp.str();
    std::ifstream old(argv[3]);
    std::stringstream oldText;
    oldText << old.rdbuf();
    if (oldText.str() != text) std::ofstream(argv[3]) << text;
    return 0;
}
