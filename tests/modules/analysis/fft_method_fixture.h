// A Globals with the window table of input 1 and an FFT analysis module made from its settings,
// connected to a stand-in pre-FFT frame. 44 100 Hz, hanning 1024 and N = 1024 unless said.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dsp/krv_window.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/fft-module.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "modules/fftframe.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace fft_test {

// Builds what an FFT method needs in order to run in a test: settings with a window table, an
// input frame, and modules wired to both. A test makes an FftSetup, calls make or makeAndConnect
// with the method class it wants, and works on the returned reference while the setup keeps
// ownership. The modules keep using the setup's Globals and input frame, so the setup must outlive
// every reference taken from it. The two text helpers produce expected messages and catch fatal
// errors for comparison.
constexpr double kRate = 44100.0;

// Makes the module as new_fft does, with a method of class T.
template <class T = Fft>
Module_Analyseur* make_fft_module(Globals& g, int channel = 0, int input = 0) {
    Module_Analyseur* module = new_analyseur(g.mAnalysis[input], &g, channel, input, kModuleTypeFftAnalysis);
    auto method = std::make_unique<T>(module, channel);
    // Taken before the move below, which leaves method empty.
    T* fft = method.get();
    module->mMethod = std::move(method);
    module->mDescription = "FFT analysis module";
    module->mRunName = "run_fft";
    fft->mVoicingOn = g.mProc.mShape != 0;
    try {
        fft->init(g.mAnalysis[input]);
    } catch (...) {
        // Nothing else owns the module until it is returned, so a throwing init has to release it
        // here before the exception goes on.
        delete module;
        throw;
    }
    return module;
}

struct FftSetup {
    // The input frame holds fftSize + 2 floats, enough for fftSize / 2 + 1 bins of two floats:
    // 1026 for 1024.
    explicit FftSetup(std::vector<std::pair<const char*, int>> windows = {{"hanning", 1024}}, int fftSize = 1024)
        : input(fftSize + 2) {
        krvtest::load_built_catalogue();
        for (const auto& [type, size] : windows) {
            g.mWindows[0].push_back(g.mWindowBuilder(type, size));
            g.mWindowSizes[0].push_back(size);
        }
        g.mPeakSLInfo[0].resize(windows.size());
        g.mWindowsBuilt[0] = true;
        g.mAnalysis[0].mFftSize = fftSize;
        g.mNumChannels = 1;
        input.mHeader.mSampleRate = kRate;
    }
    // The modules were given pointers to g and input, so they go while both still exist.
    ~FftSetup() {
        modules.clear();
    }

    template <class T = Fft>
    T& make(int channel = 0) {
        // The vector holds pointers, so references returned earlier stay valid when it grows.
        modules.emplace_back(make_fft_module<T>(g, channel));
        return method<T>(static_cast<int>(modules.size()) - 1);
    }
    template <class T = Fft>
    T& method(int index = 0) {
        // The cast is unchecked: T must be the class the module was made with, or a base of it. An
        // index out of range throws from at().
        return *static_cast<T*>(modules.at(index)->mMethod.get());
    }
    Module_Analyseur& module(int index = 0) { return *modules.at(index); }
    void connect(int index = 0) { modules.at(index)->connect(&input); }
    template <class T = Fft>
    T& makeAndConnect(int channel = 0) {
        T& fft = make<T>(channel);
        connect(static_cast<int>(modules.size()) - 1);
        return fft;
    }

    Globals g;
    FftFrame input;
    std::vector<std::unique_ptr<Module_Analyseur>> modules;
};

// The catalogue text of key serves as the printf format, so the arguments must match its
// conversions in number and type. Text beyond 1023 characters is cut.
inline std::string formatted(const char* key, ...) {
    char text[1024];
    va_list args;
    va_start(args, key);
    std::vsnprintf(text, sizeof text, lang_getmessage(key), args);
    va_end(args);
    return text;
}

// The text of the fatal error a call ends with, checking the status -42.
inline std::string fatal_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const krv_2_99_94::KernelExit& e) {
        EXPECT_EQ(e.exitValue(), -42);
        return e.what();
    }
    // Reached only when f returns normally; the empty string lets the caller's comparison go on.
    // Other exception types pass through to the test framework.
    ADD_FAILURE() << "no fatal error";
    return "";
}

}  // namespace fft_test
