// Fixtures of the memory-channel tests: settings as the parser and the checks leave them for a
// memory-fed input, and a sink that records what each frame carries.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "modules/connexion.h"
#include "modules/idata/memana/host_frame_ext.h"
#include "modules/module.h"
#include "modules/partpatch.h"
#include "modules/patch.h"
#include "runtime/settings/globals.h"

namespace memana_test {

constexpr double kRate = 44100.0;

// Input 1 read from the host's ring: window mode with the automatic step, or block mode with a
// fixed step of one window.
inline void memory_input(Globals& g, bool windowMode, int window = 1024, int channels = 1) {
    InputParams& in = g.mInput[0];
    in.mFileName = "-";
    in.mStepKind = "mem";
    in.mInputType = "num-mem";
    in.mRateFactor = kRate;
    in.mWindowSize = window;
    in.mWindowMode = windowMode;
    in.mStepAuto = windowMode;
    in.mStepSamples = window;
    g.mNumChannels = channels;
    g.mOversamp = 8;
    g.mSynOversamp = 7;
    g.mSynSkip = 10;
}

struct Seen {
    std::vector<float> samples;
    int count = 0;
    double time = 0, step = 0, advance = 0;
    uint8_t silent = 0, end = 0;
    std::vector<double> vectorF, vectorG;
    std::vector<float> floatExt;
};

class SeeingSink : public Module {
public:
    SeeingSink(Globals* settings, int channel) : Module(settings, channel, 0, 1792) { mKind = kKindOutput; }
    int run(bool) override {
        const DataFrame& f = *mInFrame;
        const FrameHeader& h = f.mHeader;
        Seen s;
        s.samples.assign(f.mData.begin(), f.mData.end());
        s.count = h.mSampleCount;
        s.time = h.mTime;
        s.step = h.frameStep;
        s.advance = h.inframeStep;
        s.silent = f.mZeroFrame;
        s.end = h.mEndOfData;
        s.vectorF.assign(h.mVecF.begin(), h.mVecF.end());
        for (int k = 0; k < h.mSmallG.size(); ++k) s.vectorG.push_back(h.mSmallG[k]);
        s.floatExt.assign(h.mExt.mvFloatExt.begin(), h.mExt.mvFloatExt.end());
        frames.push_back(std::move(s));
        return h.mEndOfData ? kRunEnd : kRunFrame;
    }
    std::vector<Seen> frames;
};

// One chain per channel: the input made by `make`, then a sink; one thread part.
class Graph {
public:
    template <class Make>
    Graph(Globals& g, Make make) : g(g) {
        for (int c = 0; c < std::max(1, g.mNumChannels); ++c) {
            Patch* patch = new_patch(make(c));
            g.mPatches.push_back(patch);
            auto* sink = new SeeingSink(&g, c);
            pushModule(patch, sink);
            sinks.push_back(sink);
        }
        P_handle::prepareThreads(&g);
    }
    ~Graph() {
        g.mThreadParts.clear();
        for (Patch* p : g.mPatches) delete p;
        g.mPatches.clear();
    }
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    int step() { return g.mThreadParts[0]->run(1)->mStatus; }
    Module* input(int c = 0) { return g.mPatches.at(c)->first(); }
    const std::vector<Seen>& frames(int c = 0) { return sinks.at(c)->frames; }

    // Writes the requested frames, value(frame, channel), at the ring index.
    template <class Value>
    void feed(int channels, int64_t& fed, Value value) {
        norvix::Vector<float>& ring = g.mHostSpectrum[0];
        int& pos = g.mRingWritePos[0];
        for (int i = 0; i < g.mMemDataHop[0]; ++i, ++fed) {
            for (int c = 0; c < channels; ++c) ring[pos + c] = value(fed, c);
            pos += channels;
            if (pos == ring.size()) pos = 0;
        }
    }

    Globals& g;
    std::vector<SeeingSink*> sinks;
};

}  // namespace memana_test
