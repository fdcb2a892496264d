// The help printer: the heading, then the usage summary or the sections of a topic letter,
// as console text or as marked-up text for the help pages.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/help_tables.h"
#include "driver/leccmd.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"

namespace {

using namespace krv::help;

constexpr const char* kVersion = "2.99.94";

// The markup producers: HTML-ready markers, or the plain text they stand for.
std::string list_start(bool html) { return html ? "[startLIST]" : ""; }
std::string list_end(bool html) { return html ? "[endLIST]" : ""; }
std::string indent_start(bool html) { return html ? "[startIndent]" : ""; }
std::string indent_end(bool html) { return html ? "[endIndent]" : ""; }
std::string anchor(bool html, const std::string& option) { return html ? "[TAG \"" + option + "\"]" : " "; }

std::string link_with_text(bool html, const std::string& text, const std::string& page, const std::string& option) {
    return html ? "[REF \"" + page + "#" + option + "\">" + text + "]" : text;
}

// A link to an option, written with the program name when a prefix is given.
std::string option_link(bool html, const std::string& prefix, const std::string& page, const std::string& option,
                        const char* label) {
    if (prefix.empty()) return html ? "[REF \"" + page + "#" + option + "\">" + option + "]" : option;
    if (!html) return "\"" + prefix + " " + option + "\"";
    const std::string visible = label ? std::string(label) + " " : prefix + " " + option;
    return "[REF \"" + page + "#" + option + "\">" + visible + "]";
}

struct Printer {
    bool html;
    char letter;  // the section letter; links under 'a' stay on the page of every section
    std::string program;

    std::string page(const char* option) const {
        if (letter == 'a') return kAllPage;
        const char* topicPage = page_of(topic_of(option));
        return topicPage ? topicPage : kAllPage;
    }

    std::string argument(const MarkItem& item) const {
        switch (item.kind) {
            case Mark::Anchor: return anchor(html, item.option);
            case Mark::ListStart: return list_start(html);
            case Mark::ListEnd: return list_end(html);
            case Mark::IndentStart: return indent_start(html);
            case Mark::IndentEnd: return indent_end(html);
            case Mark::Details: return link_with_text(html, "(see details)", page(item.option), item.option);
            case Mark::OptionLink: return option_link(html, "", page(item.option), item.option, nullptr);
            case Mark::ProgramLink: return option_link(html, program, page(item.option), item.option, item.label);
            case Mark::ProgramName: return program;
            case Mark::Version: return kVersion;
        }
        return "";
    }

    void printRaw(const char* key) const { print_info("\n%s\n", lang_getmessage(key)); }

    void printFormatted(const char* key) const {
        std::vector<std::string> arguments;
        for (const MarkItem& item : markup_of(key)) arguments.push_back(argument(item));
        const char* text = lang_getmessage(key);
        std::string out;
        if (!format_markup(text, arguments, out)) out = key;
        print_info("\n%s\n", out.c_str());
    }

    void print(const HelpKey& key) const {
        if (key.raw)
            printRaw(key.key);
        else
            printFormatted(key.key);
    }
};

// The program name: the last component of the path, "korvane" when there is none.
std::string program_name(const char* path) {
    if (!path) return "korvane";
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return *name ? name : "korvane";
}

}  // namespace

namespace krv::help {

// Each "%s" of the text (with its flags, width and precision) takes the next argument and
// "%%" is a percent sign. Any other conversion, or a count that differs, refuses the text.
bool format_markup(const char* text, const std::vector<std::string>& arguments, std::string& out) {
    out.clear();
    size_t next = 0;
    for (const char* p = text; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            ++p;
            continue;
        }
        const char* spec = p++;
        while (*p && std::strchr("-+ #0", *p)) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.')
            for (++p; *p >= '0' && *p <= '9'; ++p) {
            }
        if (*p != 's' || next == arguments.size()) return false;
        const std::string conversion(spec, p + 1);
        const std::string& value = arguments[next++];
        const int size = std::snprintf(nullptr, 0, conversion.c_str(), value.c_str());
        if (size < 0) return false;
        std::string piece(static_cast<size_t>(size) + 1, '\0');
        std::snprintf(piece.data(), piece.size(), conversion.c_str(), value.c_str());
        piece.resize(static_cast<size_t>(size));
        out += piece;
    }
    return next == arguments.size();
}

}  // namespace krv::help

void print_help(const char* programPath, const char* topic) {
    const HelpOutput toStandardOutput;
    const size_t length = topic ? std::strlen(topic) : 0;
    Printer printer{length > 3 && std::strcmp(topic + 3, "html") == 0, length > 2 ? topic[2] : '\0',
                    program_name(programPath)};

    if (printer.html)
        printer.printFormatted(kHtmlHead);
    else
        print_version_banner();
    if (length <= 2) {
        printer.printRaw("leccmd:usagehelp");
        return;
    }
    for (const HelpGroup& group : kHelpGroups) {
        const bool selected = (group.withAll && printer.letter == 'a') || std::strchr(group.letters, printer.letter);
        if (!selected || printer.letter == '\0') continue;
        for (const HelpKey& key : group.keys) printer.print(key);
    }
    if (printer.html) printer.printRaw(kHtmlFoot);
}
