// A host program: it takes the built graph from KRVmain, drives the first thread part one
// scheduling cycle at a time, feeds the memory inputs and reads the memory outputs between
// steps, and finally releases the chains and deletes the settings. It is also the worked
// example of the host protocol. A process keeps the output callbacks of its first KRVmain call,
// so these checks have a program of their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "driver/krv.h"
#include "modules/module.h"
#include "modules/odata/iodatatag.h"
#include "modules/partpatch.h"
#include "modules/patch.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "sound_files.h"
#include "test_support.h"

namespace {

const bool kEchoCatalogue = setenv("KRVADMIN", KRV_ECHO_CATALOGUE, 1) == 0;

// The host's source: a sine on channel 0, a quieter cosine on channel 1.
float source(int64_t frame, int channel) {
    const double phase = 2 * M_PI * 440.0 * static_cast<double>(frame) / 44100.0;
    return static_cast<float>(channel == 0 ? 0.5 * std::sin(phase) : 0.25 * std::cos(phase));
}

class Host {
public:
    explicit Host(std::vector<const char*> args) {
        args.insert(args.begin(), "host");
        g = KRVmain(static_cast<int>(args.size()), args.data(), false);
    }
    ~Host() {
        if (!g) return;
        release_patches(g);
        delete g;
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    PartPatch& part0() { return *g->mThreadParts[0]; }
    // One scheduling cycle; the part's status afterwards.
    int step() { return part0().run(1)->mStatus; }

    // Writes the frames the input asks for, from the source at `fed`, into the ring.
    int feed(int channels, bool silentSource = false) {
        const int request = g->mMemDataHop[0];
        norvix::Vector<float>& ring = g->mHostSpectrum[0];
        int& pos = g->mRingWritePos[0];
        for (int i = 0; i < request; ++i, ++fed) {
            for (int c = 0; c < channels; ++c) ring[pos + c] = silentSource ? 0.0f : source(fed, c);
            pos += channels;
            if (pos == ring.size()) {
                pos = 0;
                ++g->mRingWraps[0];
            }
        }
        return request;
    }

    // Every frame the sound output has made available, interleaved.
    std::vector<float> readAll() {
        std::vector<float> frames;
        IOBuffer& buffer = g->mIOBuffer;
        for (int64_t available = buffer.available(); available > 0; available = buffer.available()) {
            IOBlock* block = *buffer.readBlock();
            const int position = buffer.readPosition();
            const int64_t n = std::min<int64_t>(available, block->rows() - position);
            frames.insert(frames.end(), block->row(position), block->row(position) + n * block->columns());
            buffer.consume(n);
        }
        return frames;
    }

    void resetAll() {
        for (Patch* patch : g->mPatches)
            for (Module* module : patch->mModules) module->reset();
    }

    Globals* g = nullptr;
    int64_t fed = 0;
};

std::vector<float> expected_frames(int64_t from, int64_t count, int channels) {
    std::vector<float> frames;
    for (int64_t i = from; i < from + count; ++i)
        for (int c = 0; c < channels; ++c) frames.push_back(source(i, c));
    return frames;
}

// The steps of the sound check, run twice: once fresh and once after a reset of every module.
std::vector<float> run_sound_session(Host& host, std::vector<float>& expected) {
    Globals& g = *host.g;
    std::vector<float> read;
    for (int s = 0; s < 40; ++s) {
        const bool noData = s >= 20 && s < 23;
        g.mHostNoData[0] = noData;
        const int64_t from = host.fed;
        const int n = host.feed(2);
        std::vector<float> block = expected_frames(from, n, 2);
        if (noData) block.assign(block.size(), 0.0f);
        expected.insert(expected.end(), block.begin(), block.end());
        EXPECT_EQ(host.step(), PartPatch::kOther);
        const std::vector<float> got = host.readAll();
        read.insert(read.end(), got.begin(), got.end());
        EXPECT_EQ(g.mMemDataHop[0], 1024) << "step " << s;
        EXPECT_EQ(g.mMemOutPos, s == 0 ? 0 : 1024 * s) << "step " << s;
        EXPECT_EQ(read.size(), expected.size()) << "step " << s;
    }
    g.mHostNoData[0] = false;
    g.mHostInputDone = true;
    EXPECT_EQ(host.step(), PartPatch::kOther);
    EXPECT_TRUE(host.readAll().empty());
    for (int repeat = 0; repeat < 3; ++repeat) EXPECT_EQ(host.step(), PartPatch::kAllFinished);
    for (int c = 0; c < g.mIOBuffer.channels(); ++c) EXPECT_EQ(g.mIOBuffer.ended(c), 1);
    EXPECT_TRUE(host.readAll().empty());
    return read;
}

TEST(HostSound, FramesFedThroughTheRingComeOutExactly) {
    ASSERT_TRUE(kEchoCatalogue);
    testing::internal::CaptureStdout();
    Host host({"-S-", "-R44100", "-numC", "2", "--"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(host.g, nullptr);
    Globals& g = *host.g;
    EXPECT_TRUE(g.mHostOutput);
    EXPECT_TRUE(g.mMemDataStarted[0][0]);
    EXPECT_EQ(g.mStatusText, std::string("Korvane ") + lang_getmessage("krv:processing"));
    EXPECT_EQ(g.mHostSpectrum[0].size(), 2 * 1024);
    EXPECT_EQ(g.mMemDataHop[0], 0);
    ASSERT_EQ(g.mThreadParts.size(), 1u);

    std::vector<float> expected;
    const std::vector<float> first = run_sound_session(host, expected);
    ASSERT_EQ(first.size(), expected.size());
    EXPECT_EQ(first, expected);
    // The silent steps gave zeros, the others moved on through the source.
    EXPECT_EQ(first[2 * 20 * 1024 - 2], 0.0f);

    // A reset of every module, then the same frames again: the same output.
    host.resetAll();
    g.mHostInputDone = false;
    host.fed = 0;
    EXPECT_EQ(g.mMemDataHop[0], 0);
    std::vector<float> again;
    const std::vector<float> second = run_sound_session(host, again);
    EXPECT_EQ(second, first);
}

TEST(HostSound, ARingIndexOutsideTheRingIsRefused) {
    // A failed step leaves the graph failed: a fresh graph for every index.
    for (int offset : {5, -2050, -2045}) {
        Host host({"-S-", "-R44100", "-numC", "2", "--"});
        ASSERT_NE(host.g, nullptr);
        Globals& g = *host.g;
        for (int s = 0; s < 3; ++s) {
            host.feed(2);
            host.step();
        }
        const int index = g.mHostSpectrum[0].size() + offset;  // past the end, before the start, between frames
        g.mRingWritePos[0] = index;
        try {
            host.step();
            ADD_FAILURE() << "index " << index << " accepted";
        } catch (const krv::KRVError& e) {
            EXPECT_NE(std::string(e.what()).find("ring write index " + std::to_string(index)), std::string::npos)
                << e.what();
        }
    }
}

TEST(HostData, FftSpectraComeAsTaggedObjectsAndArePoppedByTheHost) {
    krvtest::TempDir dir;
    const auto sine = krvtest::write_sound(dir.path() / "sine.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 8000,
                                           [](int64_t i, int) { return static_cast<double>(source(i, 0)); });
    Host host({"-Afft", "-S", sine.c_str(), "--"});
    ASSERT_NE(host.g, nullptr);
    Globals& g = *host.g;
    EXPECT_TRUE(g.mHostOutput);
    double lastTime = -1e9;
    int objects = 0;
    int status = PartPatch::kOther;
    for (int s = 0; s < 10000 && status != PartPatch::kAllFinished; ++s) {
        status = host.step();
        while (!g.mMemTags.empty()) {
            IODataTag* tag = g.mMemTags.front();
            ASSERT_EQ(tag->mKind, IODataTag::kComplexSpec);
            auto* spectrum = static_cast<ComplexSpecInfoTagged*>(tag);
            EXPECT_EQ(spectrum->mChannel, 0);
            EXPECT_GT(spectrum->mTime, lastTime);
            lastTime = spectrum->mTime;
            EXPECT_EQ(spectrum->mSpectrum.size(), 1024 / 2 + 1);
            ++objects;
            g.mMemTags.pop_front();
        }
    }
    EXPECT_EQ(status, PartPatch::kAllFinished);
    EXPECT_GT(objects, 10);
    EXPECT_TRUE(g.mMemTags.empty());
}

// A memory input with a file output may have a junction: the output runs on a worker thread.
TEST(HostThreads, AMemoryInputFeedsAFileWrittenByAWorkerThread) {
    krvtest::TempDir dir;
    const std::string out = (dir.path() / "out.wav").string();
    {
        Host host({"-mt", "2", "-S-", "-R44100", "-numC", "1", out.c_str()});
        ASSERT_NE(host.g, nullptr);
        Globals& g = *host.g;
        ASSERT_EQ(g.mThreadParts.size(), 2u);
        for (int s = 0; s < 51; ++s) {  // the first step asks for nothing
            host.feed(1);
            ASSERT_EQ(host.step(), PartPatch::kOther);
        }
        EXPECT_EQ(host.fed, 50 * 1024);
        g.mHostInputDone = true;
        int status = PartPatch::kOther;
        for (int s = 0; s < 100 && status != PartPatch::kAllFinished; ++s) status = host.step();
        EXPECT_EQ(status, PartPatch::kAllFinished);
        EXPECT_FALSE(g.mThreadParts[1]->mThread.joinable());
    }
    // A memory input describes its sound as raw floats.
    const krvtest::SoundData sound = krvtest::read_sound(out, SF_FORMAT_RAW | SF_FORMAT_FLOAT, 44100, 1);
    ASSERT_EQ(sound.frames, 51200);
    for (int64_t i = 0; i < sound.frames; i += 97) ASSERT_FLOAT_EQ(sound.at(i, 0), source(i, 0)) << i;
}

TEST(HostThreads, MemoryInputAndOutputGetNoJunction) {
    Host host({"-S-", "-R44100", "-mt", "4", "--"});
    ASSERT_NE(host.g, nullptr);
    EXPECT_EQ(host.g->mThreadParts.size(), 1u);
    for (Patch* patch : host.g->mPatches)
        for (Module* module : patch->mModules) EXPECT_NE(module->mType, kModuleTypeJunction);
}

TEST(HostThreads, AMemorySoundOutputInSeveralPartsIsRefusedBeforeAnyThreadStarts) {
    krvtest::TempDir dir;
    const auto sine = krvtest::write_sound(dir.path() / "sine.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 4000,
                                           [](int64_t i, int) { return static_cast<double>(source(i, 0)); });
    try {
        Host host({"-mt", "2", "-A", "-Z", "-S", sine.c_str(), "--"});
        FAIL() << "accepted";
    } catch (const krv::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("useStartOS called for a setup with multiple patches. This is not supported\n"),
                  std::string::npos);
    }
}

TEST(HostThreads, AHostThatOnlyDeletesTheSettingsGetsAValidFile) {
    krvtest::TempDir dir;
    const auto sine = krvtest::write_sound(dir.path() / "sine.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 4000,
                                           [](int64_t i, int) { return static_cast<double>(source(i, 0)); });
    const std::string out = (dir.path() / "out.wav").string();
    std::vector<const char*> args{"host", "-mt", "2", "-A", "-Z", "-S", sine.c_str(), out.c_str()};
    Globals* g = KRVmain(static_cast<int>(args.size()), args.data(), false);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->mThreadParts.size(), 2u);
    EXPECT_TRUE(g->mThreadParts[1]->mThread.joinable());
    delete g;
    EXPECT_EQ(krvtest::read_sound(out).channels, 1);
}

}  // namespace
