// Fixtures of the input-channel tests: small sound files written with libsndfile, a sink that
// records every frame, and a harness that builds the chains of input 1 and runs them through a
// one-part scheduler.
#pragma once

#include <sndfile.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <list>

#include <unistd.h>

#include "modules/connexion.h"
#include "modules/idata/ica-num-num.h"
#include "modules/module.h"
#include "modules/partpatch.h"
#include "modules/patch.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace idata_test {

constexpr double kRate = 44100.0;

// Writes frames x channels samples, sample(i, c) for frame i of channel c.
inline std::filesystem::path write_sound(const std::filesystem::path& path, int format, int channels, int frames,
                                         const std::function<double(int, int)>& sample, int rate = 44100,
                                         const std::function<void(SNDFILE*)>& beforeData = {}) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error(std::string("cannot write the fixture ") + path.string() + ": " + sf_strerror(nullptr));
    if (beforeData) beforeData(file);
    std::vector<double> data(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) data[static_cast<size_t>(i) * channels + c] = sample(i, c);
    sf_writef_double(file, data.data(), frames);
    sf_close(file);
    return path;
}

inline double ramp(int i, int) { return i / 1000.0; }
inline double stereo_ramp(int i, int c) { return c == 0 ? i / 1000.0 : -i / 1000.0; }
// The value a float file holds for ramp sample i.
inline float ramp_value(int i) { return static_cast<float>(i / 1000.0); }

// The standard fixtures of one test folder.
struct Fixtures {
    krvtest::TempDir dir;
    std::filesystem::path rampWav = write_sound(dir.path() / "ramp.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 1000, ramp);
    std::filesystem::path ramp4kWav =
        write_sound(dir.path() / "ramp4k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 4000, ramp);
    std::filesystem::path stWav = write_sound(dir.path() / "st.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 1000, stereo_ramp);
};

// One frame as an input channel left it.
struct FrameRecord {
    std::vector<float> samples;
    int count = 0;
    double time = 0;
    uint8_t last = 0, shortBackward = 0, silent = 0, end = 0;
    std::vector<double> interval, vectorA, vectorB, vectorF, f0Samples;
    double factor = 0, step = 0, advance = 0, running = 0, f0 = 0, vuf = 0;
    int windowLength = 0;
    uint32_t producer = 0;
};

inline std::vector<double> to_std(const norvix::Vector<double>& v) { return std::vector<double>(v.begin(), v.end()); }

// An output channel that records every frame it sees, the end frame included.
class RecordingSink : public Module {
public:
    RecordingSink(Globals* settings, int channel) : Module(settings, channel, 0, 1792) {
        mKind = kKindOutput;
        mDescription = "recording sink";
    }
    int run(bool) override {
        const DataFrame& f = *mInFrame;
        const FrameHeader& h = f.mHeader;
        FrameRecord r;
        r.samples.assign(f.mData.begin(), f.mData.end());
        r.count = h.mSampleCount;
        r.time = h.mTime;
        r.last = h.mSegmentEnd;
        r.shortBackward = h.mPhaseReversal;
        r.silent = f.mZeroFrame;
        r.end = h.mEndOfData;
        r.interval = to_std(h.origTimes);
        r.vectorA = to_std(h.pc_stretch_factors);
        r.vectorB = to_std(h.transp_factors);
        r.vectorF = to_std(h.mVecF);
        r.f0Samples = to_std(h.mExt.mvF0_Sub);
        r.factor = h.transp_ke_factor;
        r.step = h.frameStep;
        r.advance = h.inframeStep;
        r.running = h.inSegEndTime;
        r.f0 = h.mExt.mF0;
        r.vuf = h.mExt.mVUFreq;
        r.windowLength = h.mExt.mWinLength;
        r.producer = f.mKind;
        frames.push_back(std::move(r));
        return h.mEndOfData ? kRunEnd : kRunFrame;
    }
    std::vector<FrameRecord> frames;
};

// A lasting copy of a text, as the argument vector would hold it.
inline const char* keep(const std::string& text) {
    static std::list<std::string> texts;
    texts.push_back(text);
    return texts.back().c_str();
}

// Settings of input 1 as the parser and the checks leave them for a "num-num" input.
inline void block_mode(Globals& g, const std::string& file, int window, double step) {
    InputParams& in = g.mInput[0];
    in.mInputType = "num-num";
    in.mWindowMode = false;
    in.mStepAuto = false;
    in.mWindowSize = window;
    in.mStepSamples = step;
    g.mNumChannels = 1;
    in.mFileName = keep(file);
}

inline void window_mode(Globals& g, const std::string& file, int window, double step) {
    block_mode(g, file, window, step);
    g.mInput[0].mWindowMode = true;
}

// Builds the chains of input 1 (as many as the channels ask for) and runs them to the end.
class Harness {
public:
    explicit Harness(Globals& g) : g(g) {}
    ~Harness() {
        for (Patch* p : g.mPatches) delete p;
        g.mPatches.clear();
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    void build() {
        for (int c = 0; c < std::max(1, g.mNumChannels); ++c) {
            Module* channel = factory(&g, &g.mInput[0], c, 0);
            Patch* patch = new_patch(channel);
            g.mPatches.push_back(patch);
            auto* sink = new RecordingSink(&g, c);
            pushModule(patch, sink);
            sinks.push_back(sink);
        }
    }
    void run() {
        ASSERT_TRUE(P_handle::prepareThreads(&g));
        g.mThreadParts[0]->run(-1);
    }
    void buildAndRun() {
        build();
        run();
    }
    Canal_Num_Num& channel(int c) { return *static_cast<Canal_Num_Num*>(g.mPatches.at(c)->first()); }
    Module_Canal_sndio& input(int c) { return *static_cast<Module_Canal_sndio*>(g.mPatches.at(c)->first()); }
    const std::vector<FrameRecord>& frames(int c = 0) { return sinks.at(c)->frames; }

    Globals& g;
    std::vector<RecordingSink*> sinks;
    // Makes the input channel of each chain.
    std::function<Module*(Globals*, InputParams*, int, int)> factory = new_canal_num_num;
};

// Feeds bytes into standard input from a pipe for the life of the object.
class PipedStdin {
public:
    explicit PipedStdin(std::string bytes) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        std::signal(SIGPIPE, SIG_IGN);  // a reader may stop before the writer is done
        mSaved = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        const int writeEnd = fds[1];
        mWriter = std::thread([writeEnd, bytes = std::move(bytes)] {
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = write(writeEnd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            close(writeEnd);
        });
    }
    ~PipedStdin() {
        // Unblocks a writer whose reader stopped early, then gives standard input back.
        dup2(mSaved, 0);
        close(mSaved);
        if (mWriter.joinable()) mWriter.join();
    }

private:
    int mSaved;
    std::thread mWriter;
};

// A pipe read through libsndfile, fed from another thread.
struct PipedSound {
    explicit PipedSound(const std::string& bytes) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        std::signal(SIGPIPE, SIG_IGN);
        const int writeEnd = fds[1];
        writer = std::thread([writeEnd, bytes] {
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = write(writeEnd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            close(writeEnd);
        });
        handle = sf_open_fd(fds[0], SFM_READ, &info, 1);
    }
    ~PipedSound() {
        if (handle) sf_close(handle);
        if (writer.joinable()) writer.join();
    }
    SF_INFO info{};
    SNDFILE* handle = nullptr;
    std::thread writer;
};

}  // namespace idata_test
