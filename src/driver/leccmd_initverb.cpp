// The pre-pass over the arguments for "-quiet" and "-logfile": it runs before the catalogue
// is loaded and before the parser, so that all later output obeys both.
#include <cstring>

#include "driver/leccmd.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"

namespace {

constexpr const char* kContext = "leccmd_initverb::\n";

[[noreturn]] void fail_unknown(const char* argument) {
    std::string text;
    throw krv::ParameterError(kContext,
                              format_string(text, "%s : %s\n\n", lang_getmessage("leccmd:unknownflag"), argument), -1);
}

bool begins_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

void leccmd_initverb(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (begins_with(argument, "-quiet")) {
            if (std::strcmp(argument, "-quiet") != 0) fail_unknown(argument);
            set_quiet();
        } else if (begins_with(argument, "-logfile")) {
            if (std::strcmp(argument, "-logfile") != 0) fail_unknown(argument);
            if (i + 1 >= argc || argv[i + 1][0] == '-')
                throw krv::ParameterError(kContext, lang_getmessage("leccmd:logfile"), -1);
            set_error_stream(argv[++i]);
        }
    }
}
