// The replacement set is printed once per process: not before the first frame with a fundamental,
// then once whichever of several processors, on several threads, gets there first. In its own
// program, since the first print of the process is the one under test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/anaframe.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/settings/globals.h"

namespace {

constexpr int kN = 256;
constexpr int kBins = kN / 2 + 1;

struct Channel {
    Channel() : frame(kN + 2, kReprAmpPhase) {
        g.mProc.mOutName = "out.wav";
        g.mAnalysis[0].mVuRepset = {2.0f, 4.0f};
        p = std::make_unique<PeakProcessor>(&g, g.mAnalysis[0], 0, 0);
        p->connect(kN, 25600.0);
        frame.mData.resize(kN + 2);
        frame.setComplexViews();
        frame.mHeader.mSampleRate = 25600.0;
        frame.mHeader.inframeStep = kN / 4;
        frame.mHeader.mExt.mF0 = 800.0;
        frame.mHeader.mExt.mVUFreq = 6000.0;
    }
    void run() { p->replacePeaks(frame, false, envelope); }
    Globals g;
    std::unique_ptr<PeakProcessor> p;
    AnaFrame frame;
    norvix::Vector<float> envelope = norvix::Vector<float>(kBins, 1.0f);
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ReplaceSetMessage, OncePerProcess) {
    std::vector<std::unique_ptr<Channel>> channels;
    for (int c = 0; c < 4; ++c) channels.push_back(std::make_unique<Channel>());

    testing::internal::CaptureStdout();
    channels[0]->frame.mHeader.mExt.mF0 = -1.0;
    channels[0]->run();
    channels[0]->frame.mHeader.mExt.mF0 = 800.0;
    const std::string unvoiced = testing::internal::GetCapturedStdout();
    EXPECT_EQ(unvoiced, "");

    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (auto& channel : channels) threads.emplace_back([&channel] {
        for (int k = 0; k < 3; ++k) channel->run();
    });
    for (std::thread& t : threads) t.join();
    channels[1]->run();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Replace Harmonics :: 1x2\n[2, 4]\n\n");
    EXPECT_EQ(count(out, "Replace Harmonics"), 1u);
}

}  // namespace
