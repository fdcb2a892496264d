// Live playback of the sound output: the device set-up at construction, the stream opened by
// the last channel, the feed of the ring and its drain at the end.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "modules/odata/ocanal-son.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "runtime/cnumber.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"
#include "runtime/settings/globals.h"

using krv_2_99_94::RunTimeError;

namespace {

constexpr const char* kMarker = "@PLAY@";

// The format text comes from the message that lang_getmessage finds for the key, so the arguments
// must match that message's conversions in number and type. vsnprintf cuts a longer result to 1023
// characters and a terminator.
std::string format_key(const char* key, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, key);
    std::vsnprintf(buffer, sizeof buffer, lang_getmessage(key), args);
    va_end(args);
    return buffer;
}

// Failures while the stream is opened or started end in fatal_error; those met later, during
// waiting, draining or closing, go through throw_play and can be caught. In both, the text is an
// argument of the message's format, so a percent sign in it is not read as a conversion.
[[noreturn]] void fatal_play(const std::string& text) {
    fatal_error("\n*** ERROR: %s\n", format_key("ocanal-son:errorplay", text.c_str()).c_str());
}

[[noreturn]] void throw_play(const std::string& text) {
    throw RunTimeError(format_key("ocanal-son:errorplay", text.c_str()), 16, -1);
}

}  // namespace

void Ocanal_Son::setupPlayback() {
    mPlaying = 1;
    mLatency = 0.3;
    Globals& g = *mGlobals;
    // The first channel's output starts the library for the run; the others share it.
    mPlayback = g.mPlayback.lock();
    // The globals hold only a weak reference: the channels' mPlayback members keep the session
    // alive, and the last one to let go destroys it. A session that fails to initialise throws
    // before it is stored, so another channel can't pick it up.
    if (!mPlayback) {
        auto session = std::make_shared<PlaybackSession>(make_playback_device());
        if (const int error = session->initialize())
            throw RunTimeError(format_key("ocanal-son:errorplayinit", session->device().errorText(error)), 16, -1);
        g.mPlayback = session;
        mPlayback = std::move(session);
    }

    // "[latency][:device]" after the marker.
    mOutName = mOutName.substr(mOutName.find(kMarker) + std::char_traits<char>::length(kMarker));
    const std::string& rest = mOutName;
    const size_t colon = rest.find(':');
    if (!rest.empty() && rest[0] != ':') {
        const double latency = krv::c_atof(rest.substr(0, colon).c_str());
        // A NaN fails this comparison too, so it ends at the 0.01 s minimum like any value that is
        // too small.
        if (latency >= 0.01) {
            mLatency = latency;
        } else {
            print_warning("\n*** WARNING: %s\n", format_key("ocanal-son:userplaybufsizeign", latency).c_str());
            mLatency = 0.01;
        }
    }
    // A colon with nothing after it leaves mDeviceIndex as it was.
    if (colon != std::string::npos && colon + 1 < rest.size()) mDeviceIndex = krv::c_atoi(rest.c_str() + colon + 1);

    PlaybackDevice& device = mPlayback->device();
    // The search goes from the requested device to the default one and then to device 0.
    // mDeviceIndex follows it, so it names the device whose info was found.
    std::optional<PlaybackDeviceInfo> info;
    if (mDeviceIndex >= 0) info = device.deviceInfo(mDeviceIndex);
    if (!info) {
        mDeviceIndex = device.defaultOutputDevice();
        if (mDeviceIndex >= 0) info = device.deviceInfo(mDeviceIndex);
    }
    if (!info) {
        mDeviceIndex = 0;
        info = device.deviceInfo(0);
    }
    if (!info) throw RunTimeError(lang_getmessage("ocanal-son:errorplaynodev"), 16, -1);
    // The device's own low latency is a lower bound: a request of 0.01 s on a device that reports
    // 0.02 s becomes 0.02 s.
    mLatency = std::max(mLatency, info->defaultLowOutputLatency);
}

void Ocanal_Son::openPlayback() {
    PlaybackDevice& device = mPlayback->device();
    // Device 0 stands for the default device here.
    int index = mDeviceIndex > 0 ? mDeviceIndex : device.defaultOutputDevice();
    if (index < 0) index = 0;
    const std::optional<PlaybackDeviceInfo> info = device.deviceInfo(index);
    if (!info) fatal_play("Pa_GetDeviceInfo( outpars.device );");

    // At 44100 Hz a latency of 0.3 s gives 13230 frames. The finite and upper limit checks must
    // come before the casts below, because converting a double that the integer type can't hold is
    // undefined.
    const double frames = std::nearbyint(mLatency * mSampleRate);
    if (!std::isfinite(frames) || frames > kMaxFramesPerBuffer) {
        char text[160];
        std::snprintf(text, sizeof text, "a latency of %g s needs more than %.0f frames per buffer", mLatency,
                      kMaxFramesPerBuffer);
        fatal_play(text);
    }
    PlaybackStreamParams params;
    params.device = index;
    // At least two channels are asked for, but no more than the device has. A mono sound on a
    // stereo device opens 2, and copyOut repeats its sample; six channels on the same device also
    // open 2, and copyOut drops the other four.
    params.channels = std::min(info->maxOutputChannels, std::max(2, static_cast<int>(mChannels)));
    params.sampleRate = mSampleRate;
    params.framesPerBuffer = static_cast<unsigned long>(frames);
    PlaybackDevice::Stream stream = nullptr;
    if (const int error = device.openStream(&stream, params, playback_callback, &mRing))
        fatal_play(device.errorText(error));

    // The callback already has the ring's address, but it runs only once the stream is started, so
    // the ring can still be filled in here. It is sized with the sound's own channel count, not
    // the stream's; copyOut converts between the two.
    mRing.mDevice = &device;
    mRing.mStream = stream;
    mRing.mStreamChannels = params.channels;
    mRing.setup(static_cast<int64_t>(frames), mChannels);
    mRing.mObtainedLatency = device.outputLatency(stream);
    print_info("Requested latency %f obtained %f \n", mLatency, mLatency + mRing.mObtainedLatency);
}

// Can be called at any time after openPlayback: startIfReady does nothing until the ring has been
// full once or is finished, and nothing more once the stream runs.
void Ocanal_Son::startPlayback() {
    if (const int error = mRing.startIfReady()) fatal_play(mRing.mDevice->errorText(error));
}

// Returns true as soon as one frame is free and false on an interrupt. The stall clock restarts
// whenever the read position moves, so a slow device is tolerated and only one that takes nothing
// for kStallSeconds raises the error.
bool Ocanal_Son::waitForRoom(long sleepMs) {
    PlaybackDevice& device = *mRing.mDevice;
    int64_t lastRead = mRing.readPosition();
    double lastMove = krv::platform::clock_seconds();
    while (mRing.writePosition() - mRing.readPosition() >= mRing.mCapacity) {
        if (krv::platform::interrupt_count() != 0) return false;
        // Checked only after the start, since a stream not yet started is inactive anyway. A
        // negative error code also counts as stopped.
        if (mRing.mStarted && device.isStreamActive(mRing.mStream) != 1)
            throw_play("playback stopped before the whole sound was played");
        device.sleep(sleepMs);
        const int64_t read = mRing.readPosition();
        const double now = krv::platform::clock_seconds();
        if (read != lastRead) {
            lastRead = read;
            lastMove = now;
        } else if (now - lastMove >= kStallSeconds) {
            throw_play("playback stalled: the audio device took no frames for 2 s");
        }
    }
    return true;
}

// Feeds the ring in pieces, as much as fits each time, and sleeps only when nothing fitted. False
// means an interrupt: the frames not yet put are dropped.
bool Ocanal_Son::putAll(const float* frames, int64_t count, long sleepMs) {
    while (count > 0) {
        // A ring filled by the normalised sound must start playing to make room.
        startPlayback();
        const int64_t taken = mRing.put(frames, count);
        frames += taken * mRing.mRingChannels;
        count -= taken;
        if (taken == 0 && !waitForRoom(sleepMs)) return false;
    }
    return true;
}

// Waits until the callback has read every frame and the stream has ended. finish() has to come
// first: the callback reports completion only for a finished ring, and otherwise the stream would
// stay active until the stall clock ends the loop. After a stop request or an interrupt the wait
// is skipped and the stream closed at once.
void Ocanal_Son::drainPlayback() {
    PlaybackDevice& device = *mRing.mDevice;
    if (krv::platform::interrupt_count() == 0 && !mGlobals->mStopRequested.load()) {
        int64_t lastRead = mRing.readPosition();
        double lastMove = krv::platform::clock_seconds();
        while (mRing.readPosition() < mRing.writePosition() || device.isStreamActive(mRing.mStream) == 1) {
            device.sleep(kDrainSleepMs);
            if (mProgress) showProgress();
            if (krv::platform::interrupt_count() != 0) break;
            const int64_t read = mRing.readPosition();
            const double now = krv::platform::clock_seconds();
            if (read != lastRead) {
                lastRead = read;
                lastMove = now;
            } else if (now - lastMove >= kStallSeconds) {
                if (mRing.writePosition() > read) throw_play("playback stalled: the audio device took no frames for 2 s");
                break;  // all played; the stream only failed to report its end
            }
        }
    }
    if (mProgress) {
        mProgress->lastShown = -Globals::kUnsetPosition;  // shown whatever was shown last
        showProgressAt(mRing.readPosition());
    }
    // The lowest fill is converted from frames to seconds: 4410 frames at 44100 Hz are 0.1 s. It
    // shows how near the ring came to running dry.
    print_info(lang_getmessage("ocanal-son:level"), static_cast<double>(mRing.minimumFill()) / mSampleRate);
    closePlayback();
}

// Both the close and the terminate are done before either error is thrown, so a failed close
// doesn't leave the library initialised. The session remembers the terminate, and its destructor
// won't repeat it.
void Ocanal_Son::closePlayback() {
    PlaybackDevice& device = *mRing.mDevice;
    const int closeError = device.closeStream(mRing.mStream);
    mRing.mStream = nullptr;
    const int terminateError = mPlayback->terminate();
    if (closeError) throw_play(device.errorText(closeError));
    if (terminateError) throw_play(device.errorText(terminateError));
}
