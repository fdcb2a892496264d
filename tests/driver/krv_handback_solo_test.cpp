// A host takes the built graph from KRVmain, runs the first thread part itself, releases the
// chains and deletes the settings: the file equals a console run's. A process keeps the output
// callbacks of its first KRVmain call, so this check has a program of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/krv.h"
#include "modules/partpatch.h"
#include "program_runs.h"
#include "runtime/settings/globals.h"
#include "sound_files.h"
#include "test_support.h"

namespace {

TEST(HandBack, AHostRunsTheFirstPartAndGetsTheConsoleRunsFile) {
    setenv("KRVADMIN", KRV_ECHO_CATALOGUE, 1);
    krvtest::TempDir dir;
    const auto ramp = krvtest::write_sound(dir.path() / "ramp16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 1000,
                                           [](int64_t i, int c) { return static_cast<double>((7 * i + 1000 * c) - 32767); });
    const std::string console = (dir.path() / "console.wav").string();
    const std::string host = (dir.path() / "host.wav").string();
    krvtest::RunResult run = krvtest::korvane({"-info", "0", "-mt", "2", "-S", ramp.string(), console});
    ASSERT_EQ(run.status, 0) << run.err;

    std::vector<const char*> argv{"host", "-info", "0", "-mt", "2", "-S", ramp.c_str(), host.c_str()};
    Globals* g = KRVmain(static_cast<int>(argv.size()), argv.data(), false);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->mThreadParts.size(), 2u);
    EXPECT_TRUE(g->mThreadParts[1]->mStarted.load());
    EXPECT_TRUE(g->mThreadParts[0]->mStarted.load());
    g->mThreadParts[0]->run(-1);
    EXPECT_EQ(g->mThreadParts[0]->mStatus, PartPatch::kAllFinished);
    EXPECT_FALSE(g->mThreadParts[1]->mThread.joinable());
    release_patches(g);
    delete g;
    EXPECT_EQ(krvtest::read_file(host), krvtest::read_file(console));
    EXPECT_EQ(krvtest::read_sound(host).frames, 1000);
}

}  // namespace
