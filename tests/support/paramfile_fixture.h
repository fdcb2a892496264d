// Shared pieces of the parameter-file and break-point tests: the catalogue, a
// temporary folder, KRVPARAMS, and catching fatal errors.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "runtime/krverror.h"
#include "runtime/langmessages.h"

namespace krvtest {

// The text that a fatal error with a catalogue format and these arguments carries.
template <class... Args>
std::string catalogueText(const char* key, Args... args) {
    std::string out;
    return format_string(out, lang_getmessage(key), args...);
}

inline std::string errorText(const char* key) {
    std::string out;
    return format_string(out, "\n*** ERROR: %s\n", lang_getmessage(key));
}

// The text of the KernelExit (exit value -42) that f throws; empty and a failure when none.
template <class F>
std::string fatalText(F&& f) {
    try {
        f();
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        return e.what();
    }
    ADD_FAILURE() << "expected a fatal error";
    return {};
}

// A fresh folder for the test's files, and KRVPARAMS set to it (restored afterwards).
class ParamFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
        std::string pattern = (std::filesystem::temp_directory_path() / "krvtestXXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        if (const char* old = getenv("KRVPARAMS")) savedParams = old;
        setenv("KRVPARAMS", dir.c_str(), 1);
    }
    void TearDown() override {
        if (savedParams) setenv("KRVPARAMS", savedParams->c_str(), 1);
        else unsetenv("KRVPARAMS");
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // Writes a file into the folder; returns its full path.
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir;
    std::optional<std::string> savedParams;
};

}  // namespace krvtest
