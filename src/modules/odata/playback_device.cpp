/*
 * Chooses the playback device and pairs each successful initialisation of it with one termination.
 */
#include "modules/odata/playback_device.h"

#include <mutex>

namespace {

std::mutex gFactoryMutex;
PlaybackDeviceFactory gFactory;

}  // namespace

std::shared_ptr<PlaybackDevice> make_playback_device() {
    PlaybackDeviceFactory factory;
    {
        // The factory is copied under the lock but called outside it, so it may itself call
        // set_playback_device_factory without a deadlock.
        std::lock_guard<std::mutex> lock(gFactoryMutex);
        factory = gFactory;
    }
    return factory ? factory() : make_portaudio_device();
}

PlaybackDeviceFactory set_playback_device_factory(PlaybackDeviceFactory factory) {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    PlaybackDeviceFactory previous = std::move(gFactory);
    gFactory = std::move(factory);
    return previous;
}

PlaybackSession::~PlaybackSession() { terminate(); }

int PlaybackSession::initialize() {
    const int error = mDevice->initialize();
    mInitialised = error == 0;
    return error;
}

int PlaybackSession::terminate() {
    if (!mInitialised) return 0;
    // Cleared before the call, so the destructor doesn't repeat a failed termination.
    mInitialised = false;
    return mDevice->terminate();
}
