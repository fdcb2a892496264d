// The sound output's playback set-up and stream opening on the fake device: the latency and
// device of an output name, the stream it opens, and the errors of each device call.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_playback_device.h"
#include "modules/connexion.h"
#include "modules/odata/ocanal-son.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace {

// Builds outputs whose name starts with "@PLAY@" on a fake playback device and checks what they
// parse, open, print and clean up. The tests have a fixture with its own Globals, output name and
// device. Most build the last channel's output with make(), open the stream with connect(), and
// then read the output's fields and what the device recorded. Because the output starts and
// terminates the library and opens and closes the stream, several tests end by comparing the
// device's call counts, which must balance once the outputs are destroyed.
std::string text_of(const char* key) { return lang_getmessage(key); }

std::string formatted(const char* key, const char* arg) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, lang_getmessage(key), arg);
    return buffer;
}

// Member order matters here: device is declared before installed because installed is constructed
// from it. Members are destroyed in reverse, so the installation ends before the fixture lets go
// of the device. The outputs are locals of the tests and are therefore gone before g and name,
// which they were built on.
class PlaybackSetup : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }

    PlaybackSetup() : installed(device) {
        g.mNumChannels = 1;
        g.mOutput[0].mSampleBytes = 4;
        g.mOutput[0].mSampleIsInt = 0;
    }

    // Copies the name into the fixture first, because mOutName is a bare pointer and must stay
    // valid for as long as the output may read it. The index channels - 1 makes this the last
    // channel, the one whose connection opens the stream.
    std::unique_ptr<Ocanal_Son> make(const std::string& outName, int channels = 1) {
        name = outName;
        g.mProc.mOutName = name.c_str();
        g.mNumChannels = channels;
        return std::make_unique<Ocanal_Son>(&g, channels - 1);
    }

    // Opens the stream as the last channel's connection does, at 44.1 kHz.
    void connect(Ocanal_Son& son, double rate = 44100) {
        // The frame belongs to the fixture, so it stays alive after this method returns. The next
        // connect() frees it, so an output connected earlier should be gone by then, as it is in
        // the loops below, where son ends with each iteration.
        frame = std::make_unique<DataFrame>(512, 4096, false);
        frame->mHeader.mSampleRate = rate;
        frame->mLimit = 512;
        son.connect(frame.get());
    }

    std::shared_ptr<krvtest::FakePlaybackDevice> device = std::make_shared<krvtest::FakePlaybackDevice>();
    krvtest::FakeDeviceInstalled installed;
    Globals g;
    std::string name;
    std::unique_ptr<DataFrame> frame;
};

TEST_F(PlaybackSetup, LatencyAndDeviceFromTheOutputName) {
    struct Case {
        const char* name;
        double latency;
        int device;
        const char* rest;  // the name that remains
        bool warned;
    };
    // What follows "@PLAY@" is a latency in seconds, then optionally a colon and a device index.
    // With no number the latency is 0.3. A number that is too small is raised to 0.01 with a
    // warning: 0.005 does this, and so does "abc", which reads as 0. An index the device list does
    // not have, such as 7, falls back to the default device 1, while 0 is kept as it is.
    const Case cases[] = {
        {"@PLAY@", 0.3, 1, "", false},           {"@PLAY@0.5", 0.5, 1, "0.5", false},
        {"@PLAY@0.005", 0.01, 1, "0.005", true}, {"@PLAY@:3", 0.3, 3, ":3", false},
        {"@PLAY@0.2:2", 0.2, 2, "0.2:2", false}, {"@PLAY@:0", 0.3, 0, ":0", false},
        {"@PLAY@:7", 0.3, 1, ":7", false},       {"@PLAY@abc", 0.01, 1, "abc", true},
        {"@PLAY@0.4:", 0.4, 1, "0.4:", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        krvtest::CapturedErrors errors;
        auto son = make(c.name);
        EXPECT_EQ(son->mPlaying, 1);
        EXPECT_DOUBLE_EQ(son->mLatency, c.latency);
        EXPECT_EQ(son->mDeviceIndex, c.device);
        EXPECT_EQ(son->mOutName, c.rest);
        if (c.warned) {
            char text[256];
            // The warning quotes the value as parsed, before it is raised: 0 for "abc" and 0.005
            // for the other warned case.
            std::snprintf(text, sizeof text, lang_getmessage("ocanal-son:userplaybufsizeign"),
                          c.rest == std::string("abc") ? 0.0 : 0.005);
            EXPECT_EQ(errors.text(), std::string("\n*** WARNING: ") + text + "\n");
        } else {
            EXPECT_EQ(errors.text(), "");
        }
    }
    // Each output was destroyed at the end of its iteration, so every successful start must by now
    // have its termination.
    EXPECT_EQ(device->initSuccesses.load(), device->terminateCalls.load());
}

// The latency is the larger of the request and the device's low output latency. With a low latency
// of 0.5, a request of 0.1 becomes 0.5 and one of 0.7 stays. It is fixed in the constructor, so
// the device value has to be set before make().
TEST_F(PlaybackSetup, TheDevicesLowLatencyIsTheLeastLatency) {
    device->devices[1].defaultLowOutputLatency = 0.5;
    EXPECT_DOUBLE_EQ(make("@PLAY@0.1")->mLatency, 0.5);
    EXPECT_DOUBLE_EQ(make("@PLAY@0.7")->mLatency, 0.7);
}

// Neither the requested index 9 nor the default -1 can be used, so the constructor settles on
// index 0.
TEST_F(PlaybackSetup, WithoutADefaultDeviceDeviceZeroIsUsed) {
    device->defaultDevice = -1;
    EXPECT_EQ(make("@PLAY@:9")->mDeviceIndex, 0);
}

TEST_F(PlaybackSetup, OpeningTakesTheDeviceChannelsAndFramesPerBuffer) {
    struct Case {
        const char* name;
        int runChannels, deviceChannels;
        int device, streamChannels;
        unsigned long framesPerBuffer;
    };
    // Frames per buffer are latency times rate: 0.3 * 44100 = 13230. The stream has as many
    // channels as the run, but at least two, and no more than the device offers: 1 run channel on
    // a stereo device gives 2, 6 on a stereo device give 2, and 1 on a mono device gives 1. Device
    // index 0 is replaced by the default device at opening, so ":0" opens device 1.
    const Case cases[] = {
        {"@PLAY@", 1, 2, 1, 2, 13230},      {"@PLAY@:0", 1, 2, 1, 2, 13230},
        {"@PLAY@:3", 6, 2, 3, 2, 13230},    {"@PLAY@0.5", 6, 8, 1, 6, 22050},
        {"@PLAY@", 1, 1, 1, 1, 13230},      {"@PLAY@0.01", 3, 8, 1, 3, 441},
        {"@PLAY@0.0100113", 1, 2, 1, 2, 441},  // 441.498...: rounded to nearest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& info : device->devices) info.maxOutputChannels = c.deviceChannels;
        auto son = make(c.name, c.runChannels);
        // Takes the latency line that connect() prints. It is not checked in this test.
        krvtest::CapturedErrors errors;
        connect(*son);
        EXPECT_EQ(device->opened.device, c.device);
        EXPECT_EQ(device->opened.channels, c.streamChannels);
        EXPECT_EQ(device->opened.sampleRate, 44100.0);
        EXPECT_EQ(device->opened.framesPerBuffer, c.framesPerBuffer);
        EXPECT_EQ(son->mRing.mStreamChannels, c.streamChannels);
        // The ring keeps the run's channel count even where the stream has another; the conversion
        // happens when frames are taken out.
        EXPECT_EQ(son->mRing.mRingChannels, c.runChannels);
        // Half the ring must hold one whole device buffer. The half is a power of two, for example
        // 16384 for 13230 frames.
        EXPECT_GE(son->mRing.mHalfCapacity, static_cast<int64_t>(c.framesPerBuffer));
    }
    EXPECT_EQ(device->openSuccesses.load(), device->closeCalls.load());
}

// A tie goes to the even neighbour: 441.5 becomes 442 and 440.5 becomes 440. Rounding halves up
// would give 441 for the second, and truncating would give 441 for the first. The latencies are
// fractions over a power of two, so the products are exact and really are ties.
TEST_F(PlaybackSetup, FramesPerBufferRoundHalvesToEven) {
    // At 1024 Hz these latencies give exactly 441.5 and 440.5 frames.
    struct Case {
        double latency;
        unsigned long frames;
    };
    const Case cases[] = {{883.0 / 2048, 442}, {881.0 / 2048, 440}, {882.0 / 2048, 441}};
    for (const Case& c : cases) {
        auto son = make("@PLAY@0.5");
        // Set directly on the finished output, so that the exact fraction reaches the opening
        // without passing through the decimal text of a name.
        son->mLatency = c.latency;
        krvtest::CapturedErrors errors;
        connect(*son, 1024);
        EXPECT_EQ(device->opened.framesPerBuffer, c.frames) << c.latency;
    }
}

TEST_F(PlaybackSetup, OpeningReportsTheObtainedLatency) {
    device->reportedLatency = 0.05;
    auto son = make("@PLAY@");
    krvtest::CapturedErrors errors;
    connect(*son);
    EXPECT_EQ(errors.text(), "Requested latency 0.300000 obtained 0.350000 \n");
    EXPECT_DOUBLE_EQ(son->mRing.mObtainedLatency, 0.05);
}

TEST_F(PlaybackSetup, PrintoutShowsTheRestOfTheNameAndTheLatency) {
    auto son = make("@PLAY@0.5");
    krvtest::CapturedErrors errors;
    son->printParams();
    const auto lines = krvtest::printout_lines(errors.text());
    // Formats a message and sends it through the same line splitting as the captured printout, so
    // both sides of a comparison are treated alike.
    auto line = [](const char* key, auto... args) {
        char text[256];
        std::snprintf(text, sizeof text, lang_getmessage(key), args...);
        return krvtest::printout_lines(text).at(0);
    };
    // Stops the test here if there are fewer lines, as the checks below index the first four.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], text_of("ocanal-son:moduletype"));
    EXPECT_EQ(lines[1], line("ocanal:filename", "0.5"));
    EXPECT_EQ(lines[2], line("ocanal-son:playing"));
    EXPECT_EQ(lines[3], line("ocanal-son:playbufsize", 0.5));
    auto label = [](const char* key) { const std::string t = lang_getmessage(key); return t.substr(0, t.find(':')); };
    for (const std::string& l : lines) {
        // rfind with position 0 returns 0 just when the line starts with the label, so these
        // checks say that a playing output prints neither a sound format nor a packing format
        // line.
        EXPECT_NE(l.rfind(label("ocanal-son:soundformat"), 0), 0u) << l;
        EXPECT_NE(l.rfind(label("ocanal-son:packingformat"), 0), 0u) << l;
    }
}

// Each failing device call: the error of its step, and afterwards the library terminated as
// often as it started and an opened stream closed.
TEST_F(PlaybackSetup, DeviceFailures) {
    struct Case {
        const char* what;
        const char* name;
        std::function<void(krvtest::FakePlaybackDevice&)> arrange;
        bool atConstruction;
        int exitValue;
        std::string message;
    };
    // Errors raised while constructing carry exit value -1 and those raised while opening carry
    // -42. Infinite and huge latencies pass the constructor, since they lie above the least
    // latency, and are refused when the stream is opened: 1e9 s at 44100 Hz would be 4.41e13
    // frames.
    const Case cases[] = {
        {"init", "@PLAY@", [](auto& d) { d.errors.initialize = -9999; }, true, -1,
         formatted("ocanal-son:errorplayinit", "Fake device error")},
        {"no device", "@PLAY@", [](auto& d) { d.devices.clear(); }, true, -1, text_of("ocanal-son:errorplaynodev")},
        {"no info at opening", "@PLAY@", [](auto&) {}, false, -42,
         formatted("ocanal-son:errorplay", "Pa_GetDeviceInfo( outpars.device );")},
        {"open", "@PLAY@", [](auto& d) { d.errors.open = -9996; }, false, -42,
         formatted("ocanal-son:errorplay", "Invalid device")},
        {"inf", "@PLAY@inf", [](auto&) {}, false, -42, "a latency of inf s"},
        {"1e9", "@PLAY@1e9", [](auto&) {}, false, -42, "a latency of 1e+09 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new device for each case keeps injected errors and call counts from carrying over to
        // the next one.
        auto fresh = std::make_shared<krvtest::FakePlaybackDevice>();
        krvtest::FakeDeviceInstalled use(fresh);
        c.arrange(*fresh);
        krvtest::CapturedErrors errors;
        try {
            auto son = make(c.name);
            ASSERT_FALSE(c.atConstruction);
            // Set between construction and connect(), so that the constructor still gets its
            // device information and the opening is the step that fails. The case is recognised by
            // its text, so the two strings must stay the same.
            if (std::string(c.what) == "no info at opening") fresh->noDeviceInfo = true;
            connect(*son);
            ADD_FAILURE() << "no error";
        } catch (const krv_2_99_94::KRVError& e) {
            EXPECT_EQ(e.exitValue(), c.exitValue);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // By now son has been destroyed by the unwinding. When the constructor itself throws, no
        // destructor of the output runs, so the constructor has to undo a successful start before
        // it throws.
        EXPECT_EQ(fresh->terminateCalls.load(), fresh->initSuccesses.load());
        EXPECT_EQ(fresh->closeCalls.load(), fresh->openSuccesses.load());
    }
}

// A graph that fails after the first channel started the library: the library is terminated
// once, when the last output goes.
TEST_F(PlaybackSetup, ChannelsShareOneStartOfTheLibrary) {
    g.mNumChannels = 2;
    name = "@PLAY@";
    g.mProc.mOutName = name.c_str();
    auto first = std::make_unique<Ocanal_Son>(&g, 0);
    auto last = std::make_unique<Ocanal_Son>(&g, 1);
    EXPECT_EQ(device->initCalls.load(), 1);
    // The start belongs to both channels together: destroying one output must leave the library
    // running for the other, and the last one to go terminates it.
    first.reset();
    EXPECT_EQ(device->terminateCalls.load(), 0);
    last.reset();
    EXPECT_EQ(device->terminateCalls.load(), 1);
}

TEST_F(PlaybackSetup, ProgressShowsThePlayedPosition) {
    auto son = make("@PLAY@0.01");
    krvtest::CapturedErrors errors;
    connect(*son);
    son->mRing.mWritePos = 5000;
    son->mRing.mReadPos = 3000;
    // The played position trails the read position by half the ring. A latency of 0.01 s is 441
    // frames, which gives a half of 512, so a read position of 3000 shows as 2488.
    EXPECT_EQ(son->playedPosition(), 3000 - son->mRing.mHalfCapacity);
    EXPECT_LE(son->playedPosition(), son->mRing.readPosition());
}

}  // namespace
