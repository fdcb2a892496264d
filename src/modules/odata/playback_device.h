// The audio device that live playback talks to: only the few calls the sound output needs,
// so that the ring and its callback can be driven by a stand-in device where no sound card
// exists. The sound output gets its device from a factory that a test program may replace.
#pragma once

#include <functional>
#include <memory>
#include <optional>

// The callback of an output stream: fills `frames` frames of interleaved floats. Status
// flags use the device library's bits (kPlaybackOutputOverflow). Returns 0 to continue,
// 1 when the stream is complete.
using PlaybackCallback = int (*)(float* output, unsigned long frames, unsigned long statusFlags, void* user);

constexpr unsigned long kPlaybackOutputOverflow = 0x8;
constexpr int kPlaybackContinue = 0;
constexpr int kPlaybackComplete = 1;

struct PlaybackDeviceInfo {
    int maxOutputChannels = 0;
    double defaultLowOutputLatency = 0.0;  // seconds
};

// An output-only stream of 32-bit floats.
struct PlaybackStreamParams {
    int device = 0;
    int channels = 2;
    double sampleRate = 44100.0;
    unsigned long framesPerBuffer = 0;
};

// Error codes: 0 for success, anything else is a code errorText can describe.
class PlaybackDevice {
public:
    using Stream = void*;
    virtual ~PlaybackDevice() = default;

    virtual int initialize() = 0;
    virtual int terminate() = 0;
    // The default output device, -1 when there is none.
    virtual int defaultOutputDevice() = 0;
    // Nothing when no such device exists.
    virtual std::optional<PlaybackDeviceInfo> deviceInfo(int device) = 0;
    virtual int openStream(Stream* stream, const PlaybackStreamParams& params, PlaybackCallback callback,
                           void* user) = 0;
    // The stream's output latency in seconds.
    virtual double outputLatency(Stream stream) = 0;
    virtual int startStream(Stream stream) = 0;
    // 1 while the stream runs, 0 once it has stopped, negative on an error.
    virtual int isStreamActive(Stream stream) = 0;
    virtual int closeStream(Stream stream) = 0;
    virtual const char* errorText(int code) = 0;
    virtual void sleep(long milliseconds) = 0;
};

using PlaybackDeviceFactory = std::function<std::shared_ptr<PlaybackDevice>()>;

// The device of a new playback: the system's audio library unless a factory was installed.
std::shared_ptr<PlaybackDevice> make_playback_device();
// Installs a factory (an empty one restores the system's device); returns the previous one.
PlaybackDeviceFactory set_playback_device_factory(PlaybackDeviceFactory factory);
// The system's device over the audio library.
std::shared_ptr<PlaybackDevice> make_portaudio_device();

// The audio library's initialisation for one run, shared by the sound outputs of all its
// channels: the library is terminated once for each successful initialisation, by the
// finishing of the last channel or, when a run fails, when the last output lets go of it.
class PlaybackSession {
public:
    explicit PlaybackSession(std::shared_ptr<PlaybackDevice> device) : mDevice(std::move(device)) {}
    ~PlaybackSession();
    PlaybackSession(const PlaybackSession&) = delete;
    PlaybackSession& operator=(const PlaybackSession&) = delete;

    PlaybackDevice& device() { return *mDevice; }
    // 0 or the library's error code.
    int initialize();
    // Terminates the library once if it was initialised; 0 or the library's error code.
    int terminate();

private:
    std::shared_ptr<PlaybackDevice> mDevice;
    bool mInitialised = false;
};
