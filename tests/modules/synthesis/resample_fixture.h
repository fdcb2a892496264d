// A resampler fed with signal frames whose time maps the test writes, as the synthesis would.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "modules/connexion.h"
#include "modules/module.h"
#include "modules/synthesis/resample.h"
#include "runtime/settings/globals.h"

namespace resample_test {

constexpr double kRate = 44100.0;
constexpr int kFrameLimit = 1024;

// One time-map point: input time in seconds and transposition factor.
struct MapPoint {
    double time;
    double transposition;
};

struct Frame {
    std::vector<float> samples;
    std::vector<MapPoint> points;  // empty: no time map
    std::vector<double> stretch;   // per interval; empty: all 1
    double time = 0.0;             // frame time, seconds
    std::vector<double> groupFactors;
    std::vector<float> groupCounts;
};

struct Output {
    std::vector<float> samples;
    std::vector<std::vector<double>> origTimes;  // per produced frame with samples
    std::vector<std::vector<double>> transpFactors;
    std::vector<std::vector<double>> stretchFactors;
    int frames = 0;  // runs that returned 0
};

class Rig {
public:
    explicit Rig(int limit = kFrameLimit) : input(limit, 4096, false) { input.mHeader.mSampleRate = kRate; }

    // Builds and connects a resampler; transposition uses the settings' break-point table.
    Module_Resampler& make(double target, bool transpose, float attenuation = 70.0f, float reference = 0.0f,
                           int64_t start = 0) {
        module = std::make_unique<Module_Resampler>(&g, 0);
        module->setParams(target, transpose, attenuation, reference, start);
        module->connect(&input);
        return *module;
    }

    // Writes the frame into the input and runs the module once; returns its result.
    int feed(const Frame& f, Output* out = nullptr) {
        FrameHeader& h = input.mHeader;
        h.mEndOfData = 0;
        h.mTime = f.time;
        h.mSampleCount = static_cast<int32_t>(f.samples.size());
        input.resize(static_cast<int>(f.samples.size()));
        for (size_t k = 0; k < f.samples.size(); ++k) input.mData[static_cast<int>(k)] = f.samples[k];
        const int n = static_cast<int>(f.points.size());
        h.origTimes.resize(n);
        h.transp_factors.resize(n);
        h.pc_stretch_factors.resize(n > 0 ? n - 1 : 0);
        for (int i = 0; i < n; ++i) {
            h.origTimes[i] = f.points[i].time;
            h.transp_factors[i] = f.points[i].transposition;
        }
        for (int i = 0; i + 1 < n; ++i) h.pc_stretch_factors[i] = f.stretch.empty() ? 1.0 : f.stretch[i];
        h.mSmallD.resize(static_cast<int>(f.groupFactors.size()));
        for (size_t i = 0; i < f.groupFactors.size(); ++i) h.mSmallD[static_cast<int>(i)] = f.groupFactors[i];
        h.mSmallE.resize(static_cast<int>(f.groupCounts.size()));
        for (size_t i = 0; i < f.groupCounts.size(); ++i) h.mSmallE[static_cast<int>(i)] = f.groupCounts[i];
        return step(out);
    }

    // Sends the end of data and runs until the module reports it; returns the number of runs.
    int finish(Output* out = nullptr, int limit = 1000) {
        FrameHeader& h = input.mHeader;
        h.mEndOfData = 1;
        h.mSampleCount = 0;
        input.resize(0);
        h.origTimes.resize(0);
        h.transp_factors.resize(0);
        h.pc_stretch_factors.resize(0);
        int runs = 0;
        while (runs < limit) {
            ++runs;
            if (step(out) == kRunEnd) break;
        }
        return runs;
    }

    int step(Output* out) {
        const int result = module->run(true);
        const DataFrame& o = *module->mOutFrame;
        if (out && result == kRunFrame) {
            ++out->frames;
            const int n = o.mHeader.mSampleCount;
            for (int k = 0; k < n; ++k) out->samples.push_back(o.mData[k]);
            if (n > 0) {
                out->origTimes.push_back(to_std(o.mHeader.origTimes));
                out->transpFactors.push_back(to_std(o.mHeader.transp_factors));
                out->stretchFactors.push_back(to_std(o.mHeader.pc_stretch_factors));
            }
        }
        return result;
    }

    static std::vector<double> to_std(const norvix::Vector<double>& v) {
        std::vector<double> r;
        for (int i = 0; i < v.size(); ++i) r.push_back(v[i]);
        return r;
    }

    Globals g;
    DataFrame input;
    std::unique_ptr<Module_Resampler> module;
};

// Frames of `hop` samples of signal(k), k from 0, each with a one-interval time map of constant
// transposition `factor` whose frame time is the end of the hop: the map of an identity synthesis.
inline std::vector<Frame> steady_frames(const std::function<double(int)>& signal, int total, int hop,
                                        double factor = 1.0) {
    std::vector<Frame> frames;
    for (int start = 0; start < total; start += hop) {
        Frame f;
        const int end = std::min(total, start + hop);
        for (int k = start; k < end; ++k) f.samples.push_back(static_cast<float>(signal(k)));
        f.points = {{start / kRate, factor}, {end / kRate, factor}};
        f.time = end / kRate;
        frames.push_back(f);
    }
    return frames;
}

// Level in dB of the largest difference between out and the expected signal over [from, to).
inline double error_db(const std::vector<float>& out, const std::function<double(int)>& expected, int from, int to) {
    double worst = 0.0;
    for (int k = from; k < to; ++k) worst = std::max(worst, std::fabs(out[static_cast<size_t>(k)] - expected(k)));
    return 20.0 * std::log10(worst + 1e-30);
}

}  // namespace resample_test
