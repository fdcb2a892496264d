// An amplifier fed with signal frames written by the test, as the synthesis or an input channel
// would write them: samples, frame time and the input-time interval.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "modules/amplifiers/ampli.h"
#include "modules/connexion.h"
#include "paramfile_fixture.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace amp_test {

constexpr double kRate = 44100.0;
constexpr int kLimit = 4096;

using krvtest::catalogueText;
using krvtest::errorText;
using krvtest::fatalText;

class Rig {
public:
    Rig() : input(kLimit, 4096, false) {
        krvtest::load_built_catalogue();
        input.mHeader.mSampleRate = kRate;
    }

    // Takes the amplifier and connects it to the input frame.
    Module_Amplifier& attach(Module_Amplifier* made) {
        amp.reset(made);
        amp->connect(&input);
        return *amp;
    }

    // One frame of these samples at time `time` (seconds); returns the run's result.
    int feed(const std::vector<float>& samples, double time) {
        FrameHeader& h = input.mHeader;
        h.mEndOfData = 0;
        h.mTime = time;
        h.mSampleCount = static_cast<int32_t>(samples.size());
        input.resize(static_cast<int>(samples.size()));
        for (size_t k = 0; k < samples.size(); ++k) input.mData[static_cast<int>(k)] = samples[k];
        h.origTimes.resize(2);
        h.origTimes[0] = time;
        h.origTimes[1] = time;
        return amp->run(true);
    }

    // The output samples of the last run.
    std::vector<float> output() const {
        const DataFrame& o = *amp->mOutFrame;
        std::vector<float> out;
        for (int k = 0; k < o.mHeader.mSampleCount; ++k) out.push_back(o.mData[k]);
        return out;
    }

    // Frames of `hop` samples of `value`, each stamped with the time of its end (as the input channel
    // of a copy chain does); the output samples joined.
    std::vector<float> run_constant(float value, int total, int hop) {
        std::vector<float> all;
        for (int start = 0; start < total; start += hop) {
            const int end = std::min(total, start + hop);
            EXPECT_EQ(feed(std::vector<float>(static_cast<size_t>(end - start), value), end / kRate), 0);
            const std::vector<float> out = output();
            all.insert(all.end(), out.begin(), out.end());
        }
        return all;
    }

    // Writes a parameter file; the path stays valid as long as the rig (models keep the pointer).
    const char* file(const std::string& name, const std::string& content) {
        paths.push_back(dir.write(name, content).string());
        return paths.back().c_str();
    }

    Globals g;
    DataFrame input;
    std::unique_ptr<Module_Amplifier> amp;
    krvtest::TempDir dir;
    std::list<std::string> paths;
};

}  // namespace amp_test
