// leccmd_parse: the scan over the arguments. The options live in small files per group
// (leccmd_<group>.cpp) as rows of long and letter options; this file only matches arguments
// to rows, handles the output name and runs the completion steps.
#include "driver/leccmd.h"

#include <array>
#include <cstring>

#include "driver/leccmd_scan.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace leccmd {

extern const OptionGroup kGeneralOptions;
extern const OptionGroup kInputOptions;
extern const OptionGroup kAnalysisOptions;
extern const OptionGroup kDataOutputOptions;
extern const OptionGroup kTransformOptions;
extern const OptionGroup kSynthesisOptions;
extern const OptionGroup kEnvelopeOptions;
extern const OptionGroup kTransientOptions;
extern const OptionGroup kVoicingOptions;

std::span<const OptionGroup* const> option_groups() {
    // The order does not matter for matching: the longest matching name wins.
    static const OptionGroup* const groups[] = {
        &kGeneralOptions,
        &kInputOptions,
        &kAnalysisOptions,
        &kDataOutputOptions,
        &kTransformOptions,
        &kSynthesisOptions,
        &kEnvelopeOptions,
        &kTransientOptions,
        &kVoicingOptions,
    };
    return groups;
}

namespace {

struct OptionIndex {
    std::vector<const LongOption*> longOptions;
    std::array<const LetterOption*, 256> letters{};

    OptionIndex() {
        for (const OptionGroup* group : option_groups()) {
            for (const LongOption& row : group->longOptions) longOptions.push_back(&row);
            for (const LetterOption& row : group->letterOptions) letters[static_cast<unsigned char>(row.letter)] = &row;
        }
    }
};

const OptionIndex& option_index() {
    static const OptionIndex index;
    return index;
}

// Rule 1: the long option whose name the argument begins with; of several, the longest name,
// so that "-transnc" is tried before "-trans". A whole-text name matches only an equal argument.
const LongOption* find_long_option(const char* argument) {
    const LongOption* best = nullptr;
    size_t bestLength = 0;
    for (const LongOption* row : option_index().longOptions) {
        size_t length = std::strlen(row->name);
        if (std::strncmp(argument, row->name, length) != 0) continue;
        if (row->match == Match::WholeText && argument[length] != '\0') continue;
        if (length > bestLength) {
            best = row;
            bestLength = length;
        }
    }
    return best;
}

void scan_argument(Scan& scan) {
    const char* argument = scan.argument();
    if (const LongOption* row = find_long_option(argument)) {
        const char* rest = argument + std::strlen(row->name);
        if (row->match == Match::Exact && *rest != '\0') fail_unknown(argument);
        row->apply(scan, rest);
        return;
    }
    if (argument[0] == '-' && argument[1] == '-') {
        // Rule 3: only as the last argument, naming the output.
        if (!scan.isLast()) fail_unknown(argument);
        Globals& g = scan.settings;
        if (std::strcmp(argument, "--data_frame") == 0) {
            g.mProc.mOutName = "-";
            g.mDataOut.mDataFrame = true;
        } else {
            g.mProc.mOutName = argument + 1;
        }
        return;
    }
    if (argument[0] == '-') {
        // Rule 2: a letter option, dispatched on the second character.
        const LetterOption* row = option_index().letters[static_cast<unsigned char>(argument[1])];
        if (argument[1] == '\0' || !row) fail_unknown(argument);
        row->apply(scan, argument + 2);
        return;
    }
    // Rule 4: a word is the output name, and only as the last argument.
    if (!scan.isLast()) {
        std::string text;
        fail_text(format_string(text, lang_getmessage("leccmd:outputfilepos"), argument));
    }
    scan.settings.mProc.mOutName = argument;
}

}  // namespace

}  // namespace leccmd

int leccmd_parse(int argc, const char* const* argv, Globals& settings, bool controlOnly) {
    if (argc <= 1) {
        print_help(argc > 0 ? argv[0] : nullptr, nullptr);
        return 1;
    }
    leccmd::Scan scan(argc, argv, settings, controlOnly);
    for (; !scan.atEnd(); scan.advance()) leccmd::scan_argument(scan);
    if (scan.finished()) return 1;
    for (const leccmd::CompletionStep& step : leccmd::completion_steps())
        if (step.run) step.run(scan);
    return controlOnly ? 1 : 0;
}
