// A test suite whose cases run the program on sounds written once, in SetUpTestSuite, into a
// folder that the suite shares and removes at its end.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace krvtest {

template <class Suite>
class ProgramSuite : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string path(const std::string& name) { return (dir->path() / name).string(); }
    // The program on input (after "-S"), with the options, writing output; names are in the folder.
    static RunResult korvane(const std::string& input, std::vector<std::string> options, const std::string& output) {
        std::vector<std::string> args = {KRV_PROGRAM, "-S" + path(input)};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(path(output));
        return run_program(args);
    }

    inline static TempDir* dir = nullptr;
};

}  // namespace krvtest
