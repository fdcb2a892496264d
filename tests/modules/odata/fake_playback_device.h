// A stand-in audio device for the playback tests: a configurable list of devices, a chosen
// error for any call, and a "callback thread" that calls the stream callback with a chosen
// frame count and pace and records every buffer it fills.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "modules/odata/playback_device.h"
#include "modules/odata/playback_ring.h"

namespace krvtest {

class FakePlaybackDevice : public PlaybackDevice {
public:
    struct Errors {
        int initialize = 0, terminate = 0, open = 0, start = 0, close = 0;
    };

    FakePlaybackDevice() {
        // Devices 0-3, the default device 1, a default low latency of 0.01 s.
        for (int i = 0; i < 4; ++i) devices.push_back({2, 0.01});
    }
    ~FakePlaybackDevice() override { stopThread(); }

    // ---- Settings, before the run
    std::vector<PlaybackDeviceInfo> devices;
    int defaultDevice = 1;
    bool noDeviceInfo = false;  // deviceInfo answers nothing
    Errors errors;
    double reportedLatency = 0.0;
    unsigned long callbackFrames = 256;
    std::chrono::microseconds pace{200};  // between callbacks
    bool realTimePace = false;            // frames / rate between callbacks instead
    unsigned long statusFlags = 0;
    int64_t stopAfterCallbacks = -1;  // the device stops calling back (and stays "active")

    // ---- What happened
    std::atomic<int> initCalls{0}, initSuccesses{0}, terminateCalls{0}, openCalls{0}, openSuccesses{0},
        startCalls{0}, closeCalls{0};
    std::atomic<bool> completed{false};  // the callback reported completion
    PlaybackStreamParams opened;
    int64_t writePositionAtStart = -1;

    // Every buffer the callback filled, in order; read it once the stream is closed.
    std::vector<float> recorded() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecorded;
    }

    // ---- The device
    int initialize() override {
        ++initCalls;
        if (errors.initialize) return errors.initialize;
        ++initSuccesses;
        return 0;
    }
    int terminate() override {
        ++terminateCalls;
        return errors.terminate;
    }
    int defaultOutputDevice() override { return devices.empty() ? -1 : defaultDevice; }
    std::optional<PlaybackDeviceInfo> deviceInfo(int device) override {
        if (noDeviceInfo || device < 0 || device >= static_cast<int>(devices.size())) return std::nullopt;
        return devices[device];
    }
    int openStream(Stream* stream, const PlaybackStreamParams& params, PlaybackCallback callback,
                   void* user) override {
        ++openCalls;
        if (errors.open) return errors.open;
        ++openSuccesses;
        opened = params;
        mCallback = callback;
        mUser = user;
        *stream = this;
        return 0;
    }
    double outputLatency(Stream) override { return reportedLatency; }
    int startStream(Stream) override {
        ++startCalls;
        if (errors.start) return errors.start;
        writePositionAtStart = static_cast<PlaybackRing*>(mUser)->writePosition();
        mActive.store(true);
        mRunning.store(true);
        mThread = std::thread([this] { callbackThread(); });
        return 0;
    }
    int isStreamActive(Stream) override { return mActive.load() ? 1 : 0; }
    int closeStream(Stream) override {
        ++closeCalls;
        stopThread();
        return errors.close;
    }
    const char* errorText(int code) override {
        switch (code) {
            case -9996: return "Invalid device";
            case -9986: return "Device unavailable";
            default: return "Fake device error";
        }
    }
    void sleep(long milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

private:
    void stopThread() {
        mRunning.store(false);
        if (mThread.joinable()) mThread.join();
        mActive.store(false);
    }

    void callbackThread() {
        const unsigned long frames = callbackFrames;
        std::vector<float> buffer(frames * static_cast<size_t>(opened.channels));
        const auto period = realTimePace ? std::chrono::microseconds(static_cast<int64_t>(frames * 1e6 / opened.sampleRate))
                                         : pace;
        for (int64_t calls = 0; mRunning.load(); ++calls) {
            if (stopAfterCallbacks >= 0 && calls >= stopAfterCallbacks) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;  // stalled: no more callbacks, still "active"
            }
            const int result = mCallback(buffer.data(), frames, statusFlags, mUser);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mRecorded.insert(mRecorded.end(), buffer.begin(), buffer.end());
            }
            if (result == kPlaybackComplete) {
                completed.store(true);
                mActive.store(false);
                return;
            }
            std::this_thread::sleep_for(period);
        }
    }

    PlaybackCallback mCallback = nullptr;
    void* mUser = nullptr;
    std::thread mThread;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mActive{false};
    std::mutex mMutex;
    std::vector<float> mRecorded;
};

// Makes every new playback use the fake device for the lifetime of the object.
class FakeDeviceInstalled {
public:
    explicit FakeDeviceInstalled(std::shared_ptr<FakePlaybackDevice> device)
        : mPrevious(set_playback_device_factory([device] { return std::static_pointer_cast<PlaybackDevice>(device); })) {}
    ~FakeDeviceInstalled() { set_playback_device_factory(std::move(mPrevious)); }
    FakeDeviceInstalled(const FakeDeviceInstalled&) = delete;
    FakeDeviceInstalled& operator=(const FakeDeviceInstalled&) = delete;

private:
    PlaybackDeviceFactory mPrevious;
};

}  // namespace krvtest
