// The system's playback device over PortAudio: the only file that includes its header.
#include <portaudio.h>

#include <new>

#include "modules/odata/playback_device.h"

namespace {

// A stream with the callback it forwards to: PortAudio's callback has its own signature.
struct PortAudioStream {
    // Filled in by Pa_OpenStream; the other two fields are set before that call, as the callback
    // reads them.
    PaStream* stream = nullptr;
    PlaybackCallback callback = nullptr;
    void* user = nullptr;
};

// The user pointer PortAudio hands back is the binding, which in turn holds the caller's own user
// pointer. With paComplete PortAudio still plays the buffers it already has before the stream
// turns inactive.
int forward_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags flags, void* user) {
    auto* binding = static_cast<PortAudioStream*>(user);
    return binding->callback(static_cast<float*>(output), frames, flags, binding->user) == kPlaybackComplete
               ? paComplete
               : paContinue;
}

// The opaque Stream handle is a heap-allocated PortAudioStream, owned by the caller from a
// successful openStream until closeStream. PortAudio's error codes pass through unchanged, since
// paNoError is 0.
class PortAudioDevice final : public PlaybackDevice {
public:
    int initialize() override { return Pa_Initialize(); }
    int terminate() override { return Pa_Terminate(); }
    int defaultOutputDevice() override { return Pa_GetDefaultOutputDevice(); }

    std::optional<PlaybackDeviceInfo> deviceInfo(int device) override {
        // Also turns away the -1 of a missing default device, and every index when
        // Pa_GetDeviceCount returns a negative error.
        if (device < 0 || device >= Pa_GetDeviceCount()) return std::nullopt;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        if (!info) return std::nullopt;
        return PlaybackDeviceInfo{info->maxOutputChannels, info->defaultLowOutputLatency};
    }

    int openStream(Stream* stream, const PlaybackStreamParams& params, PlaybackCallback callback,
                   void* user) override {
        // A plain new would throw, but this interface reports failures as codes.
        auto* binding = new (std::nothrow) PortAudioStream{nullptr, callback, user};
        if (!binding) return paInsufficientMemory;
        PaStreamParameters output{};
        output.device = params.device;
        output.channelCount = params.channels;
        output.sampleFormat = paFloat32;
        // No extra delay is asked of PortAudio: the requested latency is carried by
        // framesPerBuffer and by the ring sized from it.
        output.suggestedLatency = 0;
        output.hostApiSpecificStreamInfo = nullptr;
        const PaError error = Pa_OpenStream(&binding->stream, nullptr, &output, params.sampleRate,
                                            params.framesPerBuffer, paNoFlag, forward_callback, binding);
        // A failed open leaves no stream that could use the binding, so it is freed here, and the
        // caller's handle stays untouched.
        if (error != paNoError) {
            delete binding;
            return error;
        }
        *stream = binding;
        return paNoError;
    }

    double outputLatency(Stream stream) override {
        const PaStreamInfo* info = Pa_GetStreamInfo(static_cast<PortAudioStream*>(stream)->stream);
        // A missing info structure counts as zero latency, not as an error.
        return info ? info->outputLatency : 0.0;
    }
    int startStream(Stream stream) override { return Pa_StartStream(static_cast<PortAudioStream*>(stream)->stream); }
    int isStreamActive(Stream stream) override {
        return Pa_IsStreamActive(static_cast<PortAudioStream*>(stream)->stream);
    }
    int closeStream(Stream stream) override {
        auto* binding = static_cast<PortAudioStream*>(stream);
        // The stream must be closed before the binding is deleted, because the callback reads the
        // binding until then. The handle is invalid afterwards even when an error is returned.
        const PaError error = Pa_CloseStream(binding->stream);
        delete binding;
        return error;
    }
    const char* errorText(int code) override { return Pa_GetErrorText(code); }
    void sleep(long milliseconds) override { Pa_Sleep(milliseconds); }
};

}  // namespace

std::shared_ptr<PlaybackDevice> make_portaudio_device() { return std::make_shared<PortAudioDevice>(); }
