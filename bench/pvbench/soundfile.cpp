/*
 * Moves Sound buffers to and from audio files through libsndfile, keeping the interleaved float
 * layout on both sides. Each call opens and closes its own handle, and a failed open or a short
 * write becomes an exception.
 */
#include "soundfile.h"

#include <sndfile.h>

#include <stdexcept>

namespace pvbench {

Sound read_sound(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // No handle exists after a failed open, so the null argument asks the library for its global
    // error.
    if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    Sound s;
    s.rate = info.samplerate;
    s.channels = info.channels;
    s.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_float(file, s.samples.data(), info.frames);
    sf_close(file);
    // The header's frame count may exceed what could be decoded; shrinking to the frames read
    // drops the zero-filled tail.
    s.samples.resize(static_cast<std::size_t>(got) * info.channels);
    return s;
}

void write_wav(const std::string& path, const Sound& sound, SampleFormat format) {
    SF_INFO info{};
    info.samplerate = sound.rate;
    info.channels = sound.channels;
    info.format = SF_FORMAT_WAV | (format == SampleFormat::Float32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    // No peak chunk, and integer samples clip instead of wrapping.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (format == SampleFormat::Pcm16) sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const sf_count_t frames = static_cast<sf_count_t>(sound.frames());
    const sf_count_t put = sf_writef_float(file, sound.samples.data(), frames);
    // The message has to be copied before sf_close, which invalidates the handle. Throwing only
    // after the close keeps the handle from leaking.
    const std::string reason = sf_strerror(file);
    sf_close(file);
    if (put != frames) throw std::runtime_error(path + ": " + reason);
}

}  // namespace pvbench
