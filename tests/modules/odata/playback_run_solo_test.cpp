// Whole runs that play on the stand-in device: a host builds the graph with KRVmain, runs the
// first part, releases the chains and deletes the settings. A process keeps the output
// callbacks of its first KRVmain call, so these runs have a program of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "driver/krv.h"
#include "fake_playback_device.h"
#include "modules/odata/playback_ring.h"
#include "modules/partpatch.h"
#include "platform/interrupt.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"
#include "sound_files.h"
#include "test_support.h"

namespace {

// Set by a namespace-scope initialiser, so the variable is in the environment before main and thus
// before any KRVmain call. setenv returns 0 on success; the first test asserts the result.
const bool kEchoCatalogue = setenv("KRVADMIN", KRV_ECHO_CATALOGUE, 1) == 0;

using Clock = std::chrono::steady_clock;

// Values run from -1000/1024 to 1000/1024, so they stay inside full scale and a float holds each
// one exactly, which is what lets the tests compare samples with ASSERT_EQ. For example, i = 0
// gives -0.9765625 and i = 1 gives -963/1024. 37 and 2001 share no factor, so the pattern repeats
// only after 2001 frames and a dropped or shifted frame shows up.
double ramp_value(int64_t i) { return static_cast<double>((i * 37) % 2001 - 1000) / 1024.0; }

struct HostRun {
    bool ok = false;
    int exitValue = 0;
    std::string error;   // the exception's text
    std::string output;  // what the run printed
};

class PlaybackRun : public ::testing::Test {
protected:
    PlaybackRun() : installed(device) {
        // The flag is reached through a free function and outlives the fixture, so it is put back
        // to true for each test.
        playback_first_callback_flag().store(true);
        device->pace = std::chrono::microseconds(1000);
    }

    // Writes a mono float WAV, so the values reach the file without integer rounding, and returns
    // its path for the command line.
    std::string sound(const std::string& name, int64_t frames, const std::function<double(int64_t)>& value) {
        return krvtest::write_sound(dir.path() / name, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, frames,
                                    [&](int64_t i, int) { return value(i); })
            .string();
    }

    // Runs the command line as a host does; `during` runs beside the first part.
    HostRun run(std::vector<std::string> args, const std::function<void()>& during = {}) {
        // `ok` turns true only after the graph has been released and deleted, so an error during
        // the release also counts as a failed run. The exit value and text are filled in only from
        // a KRVError.
        HostRun result;
        krvtest::CapturedErrors printed;
        args.insert(args.begin(), "host");
        // The pointers borrow from the strings in `args`, which must not change from here on.
        std::vector<const char*> argv;
        for (const std::string& a : args) argv.push_back(a.c_str());
        Globals* g = nullptr;
        std::thread side;
        try {
            g = KRVmain(static_cast<int>(argv.size()), argv.data(), false);
            // Not meant for the handler below: it leaves run() and fails the test. The side thread
            // has not started yet, so nothing is left unjoined.
            if (!g) throw std::runtime_error("no graph handed back");
            // Started only once the graph exists, so time spent in KRVmain does not count towards
            // any delay inside `during`.
            if (during) side = std::thread(during);
            g->mThreadParts[0]->run(-1);
            release_patches(g);
            delete g;
            // Marks the graph as gone, so that the cleanup below does not delete it a second time.
            g = nullptr;
            result.ok = true;
        } catch (const krv_2_99_94::KRVError& e) {
            result.exitValue = e.exitValue();
            result.error = e.what();
        }
        // Still set only when something threw after KRVmain had handed the graph back. If KRVmain
        // itself threw, there is nothing to free here.
        if (g) {
            discard_patches(g);
            delete g;
        }
        // Destroying a joinable std::thread ends the process, so the thread is joined on the error
        // path too.
        if (side.joinable()) side.join();
        // Read last, so that messages printed during the release or the discard are included.
        result.output = printed.text();
        return result;
    }

    // The recorded stream must be: the first silent buffer, the input on every stream channel,
    // then silence only.
    void expectPlayed(const std::vector<float>& expected, int channels = 2, bool firstSilent = true) {
        const std::vector<float> rec = device->recorded();
        // The recording is interleaved, so one callback buffer takes callbackFrames * channels
        // samples.
        const size_t lead = firstSilent ? device->callbackFrames * channels : 0;
        // Guards the indexing below. A failed ASSERT leaves only this helper; the calling test
        // goes on with its other checks.
        ASSERT_GE(rec.size(), lead + expected.size() * channels);
        for (size_t i = 0; i < lead; ++i) ASSERT_EQ(rec[i], 0.0f) << i;
        for (size_t f = 0; f < expected.size(); ++f)
            for (int c = 0; c < channels; ++c) ASSERT_EQ(rec[lead + f * channels + c], expected[f]) << f << " " << c;
        for (size_t i = lead + expected.size() * channels; i < rec.size(); ++i) ASSERT_EQ(rec[i], 0.0f) << i;
    }

    // Holds for runs that got as far as an open stream, including stalled and interrupted ones.
    void expectClosedOnce() {
        EXPECT_EQ(device->closeCalls.load(), 1);
        EXPECT_EQ(device->initSuccesses.load(), 1);
        EXPECT_EQ(device->terminateCalls.load(), 1);
    }

    // Rounds to float as the sound file does, so expected and recorded samples can be equal bit
    // for bit.
    static std::vector<float> ramp(int64_t frames) {
        std::vector<float> v(static_cast<size_t>(frames));
        for (int64_t i = 0; i < frames; ++i) v[i] = static_cast<float>(ramp_value(i));
        return v;
    }

    // The order of these members matters: `installed` is constructed from `device`, so `device`
    // has to be declared before it.
    krvtest::TempDir dir;
    std::shared_ptr<krvtest::FakePlaybackDevice> device = std::make_shared<krvtest::FakePlaybackDevice>();
    krvtest::FakeDeviceInstalled installed;
};

// 50000 frames are more than the ring takes, so the device starts while input is still being fed.
TEST_F(PlaybackRun, MonoPlaysEverySampleOnBothChannels) {
    ASSERT_TRUE(kEchoCatalogue);
    const std::string in = sound("rampf.wav", 50000, ramp_value);
    const HostRun r = run({"-S", in, "@PLAY@"});
    ASSERT_TRUE(r.ok) << r.error << r.output;
    expectPlayed(ramp(50000));
    EXPECT_EQ(device->startCalls.load(), 1);
    EXPECT_GE(device->writePositionAtStart, 32768);  // the ring of 0.3 s had filled
    expectClosedOnce();
    EXPECT_NE(r.output.find("Requested latency 0.300000 obtained 0.300000 \n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("ocanal-son:level("), std::string::npos) << r.output;
}

// The expected stream is the same as without -mt: spreading the work over threads must not drop,
// repeat or reorder a frame.
TEST_F(PlaybackRun, ThreadsPlayTheSameStream) {
    const std::string in = sound("rampf.wav", 50000, ramp_value);
    const HostRun r = run({"-mt", "2", "-S", in, "@PLAY@"});
    ASSERT_TRUE(r.ok) << r.error << r.output;
    expectPlayed(ramp(50000));
    expectClosedOnce();
}

TEST_F(PlaybackRun, ASoundShorterThanTheRingStartsAtItsEndAndCompletes) {
    const std::string in = sound("short.wav", 1000, ramp_value);
    const HostRun r = run({"-S", in, "@PLAY@"});
    ASSERT_TRUE(r.ok) << r.error << r.output;
    // The input ends before the ring is full, so the start has to come from the end of data, with
    // just the 1000 frames written.
    EXPECT_EQ(device->writePositionAtStart, 1000);
    expectPlayed(ramp(1000));
    EXPECT_TRUE(device->completed.load());
    expectClosedOnce();
}

TEST_F(PlaybackRun, NormalisedPlaybackPeaksAtTheLevel) {
    const std::string in = sound("half.wav", 60000, [](int64_t i) { return 0.5 * std::sin(0.01 * i); });
    const HostRun r = run({"-norm", "3", "-S", in, "@PLAY@"});
    ASSERT_TRUE(r.ok) << r.error << r.output;
    const std::vector<float> rec = device->recorded();
    float peak = 0;
    for (float x : rec) peak = std::max(peak, std::fabs(x));
    // 3 dB below full scale is 10^(-3/20) = 0.7079458. The input peaks at about 0.5, so the run
    // has to raise it by a factor of about 1.416.
    EXPECT_NEAR(peak, 0.7079458, 1e-6);
    // Every frame went through the ring: 60000 frames besides the silence.
    size_t sounding = 0;
    // Steps by two to look at one channel only, which counts each frame once.
    for (size_t i = 0; i < rec.size(); i += 2) sounding += rec[i] != 0.0f;
    // The sine is exactly zero at frame 0, so not all 60000 frames can count; the bound leaves
    // room for ten.
    EXPECT_GE(sounding, 59990u);
    expectClosedOnce();
}

TEST_F(PlaybackRun, PrintoutShowsPlaybackInsteadOfTheFormat) {
    const std::string in = sound("short.wav", 1000, ramp_value);
    const HostRun r = run({"-v", "-S", in, "@PLAY@0.5"});
    ASSERT_TRUE(r.ok) << r.error << r.output;
    const std::vector<std::string> lines = krvtest::printout_lines(r.output);
    size_t at = 0;
    while (at < lines.size() && lines[at] != "ocanal-son:moduletype") ++at;
    // Fails both when the heading was not found, as `at` then equals lines.size(), and when fewer
    // than three lines follow it.
    ASSERT_LT(at + 3, lines.size()) << r.output;
    EXPECT_EQ(lines[at + 1], "ocanal:filename(0.5)");
    EXPECT_EQ(lines[at + 2], "ocanal-son:playing");
    EXPECT_EQ(lines[at + 3], "ocanal-son:playbufsize(0.5)");
    EXPECT_EQ(r.output.find("ocanal-son:soundformat"), std::string::npos);
    EXPECT_EQ(r.output.find("ocanal-son:packingformat"), std::string::npos);
}

TEST_F(PlaybackRun, ProgressRunsPlayTheSameStream) {
    const std::string in = sound("rampf.wav", 50000, ramp_value);
    const HostRun r = run({"-T0.1", "-S", in, "@PLAY@"});
    ASSERT_TRUE(r.ok) << r.error << r.output;
    expectPlayed(ramp(50000));
    expectClosedOnce();
}

// The hang guards below bound the time generously: a run that waited for the device would
// take the whole sound's length.
TEST_F(PlaybackRun, AnInterruptSkipsTheDrain) {
    // With the device at real speed, draining the 10 s sound would take far longer than the bound
    // checked below.
    device->realTimePace = true;
    const std::string in = sound("long.wav", 441000, ramp_value);  // 10 s
    const auto begin = Clock::now();
    const HostRun r = run({"-S", in, "@PLAY@"}, [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        krv::platform::set_interrupt_count(1);
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // The counter belongs to the process and would stop later runs at once. run() has joined the
    // side thread, so its write of 1 cannot come after this one.
    krv::platform::set_interrupt_count(0);
    // An interrupted run ends normally: no exception reaches the host.
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_LT(seconds, 1.2 + 2.0);
    expectClosedOnce();
}

TEST_F(PlaybackRun, AStalledDeviceEndsTheRunWithAnError) {
    struct Case {
        const char* what;
        int64_t frames;
        int64_t callbacks;  // before the device stops calling back
    };
    // 200000 frames overfill the ring, so the feeding side is the one that waits when callbacks
    // cease. 10000 frames fit into it, so the input has ended before the device starts and the
    // stall falls into the drain.
    const Case cases[] = {{"while feeding", 200000, 40}, {"while draining", 10000, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device = std::make_shared<krvtest::FakePlaybackDevice>();
        device->pace = std::chrono::microseconds(1000);
        device->stopAfterCallbacks = c.callbacks;
        // Installs this round's device until the end of the loop body. The helpers read the
        // `device` member, so they check the same one.
        krvtest::FakeDeviceInstalled use(device);
        const std::string in = sound("stall.wav", c.frames, ramp_value);
        const auto begin = Clock::now();
        const HostRun r = run({"-S", in, "@PLAY@"});
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.exitValue, -1);
        EXPECT_NE(r.error.find("ocanal-son:errorplay(playback stalled"), std::string::npos) << r.error;
        EXPECT_LT(seconds, 5.0);
        expectClosedOnce();
    }
}

TEST_F(PlaybackRun, DeviceFailuresEndTheRunAndReleaseTheDevice) {
    struct Case {
        const char* what;
        std::function<void(krvtest::FakePlaybackDevice&)> arrange;
        int exitValue;
        const char* message;
        int closes;
    };
    // `closes` is 0 where the run fails before a stream is open and 1 from the start of the stream
    // onwards, even when the close itself reports the error.
    const Case cases[] = {
        {"init", [](auto& d) { d.errors.initialize = -10000; }, -1, "ocanal-son:errorplayinit(Fake device error)", 0},
        {"no device", [](auto& d) { d.devices.clear(); }, -1, "ocanal-son:errorplaynodev", 0},
        {"open", [](auto& d) { d.errors.open = -9996; }, -42, "ocanal-son:errorplay(Invalid device)", 0},
        {"start", [](auto& d) { d.errors.start = -9986; }, -42, "ocanal-son:errorplay(Device unavailable)", 1},
        {"close", [](auto& d) { d.errors.close = -9986; }, -1, "ocanal-son:errorplay(Device unavailable)", 1},
        {"terminate", [](auto& d) { d.errors.terminate = -9986; }, -1, "ocanal-son:errorplay(Device unavailable)", 1},
        {"latency", [](auto&) {}, -42, "a latency of inf s", 0},
    };
    const std::string in = sound("short.wav", 1000, ramp_value);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device = std::make_shared<krvtest::FakePlaybackDevice>();
        device->pace = std::chrono::microseconds(1000);
        c.arrange(*device);
        krvtest::FakeDeviceInstalled use(device);
        // The latency case leaves the device as it is; its fault is the infinite buffer length on
        // the command line.
        const HostRun r = run({"-S", in, std::string(c.what) == "latency" ? "@PLAY@inf" : "@PLAY@"});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.exitValue, c.exitValue);
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
        // Compared with each other and not with 1: after a failed initialisation both must be 0,
        // otherwise each success needs its own terminate.
        EXPECT_EQ(device->terminateCalls.load(), device->initSuccesses.load());
        EXPECT_EQ(device->closeCalls.load(), c.closes);
    }
}

TEST_F(PlaybackRun, TwoChannelsShareOneStreamAndOneStartOfTheLibrary) {
    // The second channel is the first one negated, so swapped or duplicated channels cannot pass.
    // expectPlayed does not fit here, as it wants the same value on every channel.
    const auto path = krvtest::write_sound(dir.path() / "st.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 3000,
                                           [](int64_t i, int c) { return c ? -ramp_value(i) : ramp_value(i); });
    const HostRun r = run({"-S", path.string(), "@PLAY@"});
    ASSERT_TRUE(r.ok) << r.error << r.output;
    EXPECT_EQ(device->opened.channels, 2);
    const std::vector<float> rec = device->recorded();
    const size_t lead = device->callbackFrames * 2;
    // 3000 frames of two channels make 6000 samples after the silent first buffer.
    ASSERT_GE(rec.size(), lead + 6000);
    for (int64_t i = 0; i < 3000; ++i) {
        ASSERT_EQ(rec[lead + 2 * i], static_cast<float>(ramp_value(i))) << i;
        ASSERT_EQ(rec[lead + 2 * i + 1], static_cast<float>(-ramp_value(i))) << i;
    }
    // Counts attempts, where expectClosedOnce counts successes, so a second start for the second
    // channel would show here.
    EXPECT_EQ(device->initCalls.load(), 1);
    expectClosedOnce();
}

}  // namespace
