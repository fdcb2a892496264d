// Command-line runs of the filter tests: each suite makes its fixture files once in a folder of its
// own, and every run starts in that folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/program_runs.h"
#include "sound_files.h"
#include "test_support.h"

namespace krvtest::filters {

// Suite: the test class itself, so that each suite has its own folder.
template <class Suite>
class RunFolder : public ::testing::Test {
public:
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string at(const std::string& name) { return (dir->path() / name).string(); }
    static RunResult run(std::vector<std::string> arguments) {
        RunOptions options;
        options.workingDir = dir->path();
        return korvane(arguments, options);
    }
    // Runs and returns the samples of the output (the last argument).
    static std::vector<double> run_ok(std::vector<std::string> arguments) {
        RunResult result = run(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        if (result.status != 0) return {};
        return read_sound(at(arguments.back())).samples;
    }

    static inline TempDir* dir = nullptr;
};

}  // namespace krvtest::filters
