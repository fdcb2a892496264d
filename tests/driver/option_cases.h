// Table runs of option groups through the settings probe: fields after a good command line,
// and what a bad one prints and returns.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "driver/leccmd.h"
#include "program_runs.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace krvtest {

// An expected value that begins with '~' is compared as a number, to 1e-5 relative.
struct FieldCase {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string warning = "";  // printed on stderr after "Initializing..."
};

inline std::string joined(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += " " + a;
    return line;
}

inline void check_fields(const std::vector<FieldCase>& cases) {
    for (const FieldCase& c : cases) {
        SCOPED_TRACE("arguments:" + joined(c.args));
        std::string paths;
        for (const auto& [path, value] : c.fields) paths += (paths.empty() ? "" : ",") + path;
        RunResult run;
        auto fields = probe(paths, c.args, &run);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(fields["result"], "0");
        for (const auto& [path, value] : c.fields) {
            if (!value.empty() && value[0] == '~') {
                const double want = std::atof(value.c_str() + 1), got = std::atof(fields[path].c_str());
                EXPECT_NEAR(got, want, 1e-5 * std::abs(want) + 1e-12) << path << " = " << fields[path];
            } else {
                EXPECT_EQ(fields[path], value) << path;
            }
        }
        EXPECT_EQ(run.err, "Initializing...\n" + c.warning);
    }
}

// What a failing run prints between "Initializing..." and the termination notice.
struct FailureCase {
    std::vector<std::string> args;
    std::string text;
    int status = 255;
};

// A ParameterError of the scan with the echo text of a key.
inline std::string scan_error(const std::string& echo, const std::string& context = "leccmd::\n") {
    return "Korvane::Parameter Error::" + context + echo + "\n";
}

// A fatal error with a catalogue key.
inline std::string fatal(const std::string& key) { return "\n*** ERROR: " + key + "\n\n"; }

inline void check_failures(const std::vector<FailureCase>& cases) {
    for (const FailureCase& c : cases) {
        SCOPED_TRACE("arguments:" + joined(c.args));
        RunResult run;
        probe("mZ", c.args, &run);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, "Initializing...\n" + c.text + "krv:terminate\n");
        EXPECT_EQ(run.out, "");
    }
}

// ---- In-process checks of the value grammars

// The text of the ParameterError that f throws, or "nothing thrown". The catalogue is loaded
// first, so that the texts compare with those of key_failure.
template <class F>
std::string failure_of(F f) {
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    try {
        f();
    } catch (const krv::ParameterError& e) {
        return e.what();
    }
    return "nothing thrown";
}

// The scan's failure text for a catalogue key and its arguments, as the loaded catalogue says.
template <class... Args>
std::string key_failure(const char* key, Args... args) {
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    std::string text;
    return "Korvane::Parameter Error::leccmd::\n" + format_string(text, lang_getmessage(key), args...);
}

// Parses a command line in this process; the text of the ParameterError it throws, or "" when
// it succeeds. The settings keep what was written before the failure.
inline std::string parse_failure(const std::vector<std::string>& args, Globals& settings) {
    std::vector<const char*> argv{"korvane"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    const std::string text =
        failure_of([&] { leccmd_parse(static_cast<int>(argv.size()), argv.data(), settings, false); });
    return text == "nothing thrown" ? "" : text;
}

inline std::string text_failure(const std::string& text) { return "Korvane::Parameter Error::leccmd::\n" + text; }

}  // namespace krvtest
