// Tables of command lines checked through the settings probe, and of command lines that the
// scan refuses, checked through the program.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "program_runs.h"

namespace krvtest {

struct ProbeCase {
    std::vector<std::string> args;
    // A value beginning with '~' is a number compared within 1e-7.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string warning = "";  // printed on stderr after "Initializing..."
};

inline std::string joined(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += " " + a;
    return line;
}

inline void check_probes(const std::vector<ProbeCase>& cases) {
    for (const ProbeCase& c : cases) {
        std::string paths;
        for (const auto& [path, value] : c.fields) paths += (paths.empty() ? "" : ",") + path;
        SCOPED_TRACE("arguments:" + joined(c.args));
        RunResult run;
        auto fields = probe(paths, c.args, &run);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(fields["result"], "0");
        for (const auto& [path, value] : c.fields) {
            if (value.rfind('~', 0) == 0)
                EXPECT_NEAR(std::strtod(fields[path].c_str(), nullptr), std::strtod(value.c_str() + 1, nullptr), 1e-7)
                    << path;
            else
                EXPECT_EQ(fields[path], value) << path;
        }
        EXPECT_EQ(run.err, "Initializing...\n" + c.warning);
    }
}

struct FailureCase {
    std::vector<std::string> args;
    std::string message;  // what the program prints between "Initializing..." and its end
    int status = 255;
};

inline void check_failures(const std::vector<FailureCase>& cases) {
    for (const FailureCase& c : cases) {
        SCOPED_TRACE("korvane" + joined(c.args));
        RunResult run = korvane(c.args);
        EXPECT_EQ(run.err, "Initializing...\n" + c.message + "krv:terminate\n");
        EXPECT_EQ(run.status, c.status);
    }
}

// The ways a scan fails, as the program prints them with the echo catalogue.
inline std::string failed(const std::string& echoText) { return scan_failure(echoText); }
inline std::string unknown(const std::string& argument) { return unknown_option(argument); }
inline std::string fatal(const std::string& key) { return "\n*** ERROR: " + key + "\n\n"; }
// A letter option whose value is missing: the missing-value text in the unknown-option form.
inline std::string missing_attached(const std::string& argument) {
    return "Korvane::Parameter Error::leccmd::\nleccmd:parametermissing(" + argument + ") : " + argument + "\n\n\n";
}

}  // namespace krvtest
