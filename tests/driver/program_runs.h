// Runs of the built korvane program and of the settings probe with the echo catalogue, whose
// texts name each key with its conversions ("leccmd:outputfilepos(a)").
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace krvtest {

inline RunResult run_with_echo(const char* program, const std::vector<std::string>& arguments,
                               RunOptions options = {}) {
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    options.env.push_back({"KRVADMIN", std::string(KRV_ECHO_CATALOGUE)});
    RunResult result = run_program(args, options);
    // Every key the program printed is in the catalogue.
    EXPECT_EQ(result.err.find("message:nomessage("), std::string::npos) << result.err;
    return result;
}

inline RunResult korvane(const std::vector<std::string>& arguments, RunOptions options = {}) {
    return run_with_echo(KRV_PROGRAM, arguments, std::move(options));
}

// The probe's "path=value" lines, with "result" among them. checked: the consistency checks run
// after the scan.
inline std::map<std::string, std::string> probe(const std::string& paths, const std::vector<std::string>& arguments,
                                                RunResult* run = nullptr, bool checked = false) {
    std::vector<std::string> args{paths, checked ? "--checked" : "--"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    RunResult result = run_with_echo(KRV_PROBE, args);
    std::map<std::string, std::string> fields;
    size_t begin = 0;
    while (begin < result.out.size()) {
        size_t end = result.out.find('\n', begin);
        std::string line = result.out.substr(begin, end - begin);
        size_t equals = line.find('=');
        if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
        begin = end == std::string::npos ? result.out.size() : end + 1;
    }
    if (run) *run = result;
    return fields;
}

// The unknown-option failure as the program prints it.
inline std::string unknown_option(const std::string& argument) {
    return "Korvane::Parameter Error::leccmd::\nleccmd:unknownflag : " + argument + "\n\n\n";
}

// A scan failure with the echo text of a key.
inline std::string scan_failure(const std::string& echoText) {
    return "Korvane::Parameter Error::leccmd::\n" + echoText + "\n";
}

}  // namespace krvtest
