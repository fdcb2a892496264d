// Sound fixtures written and read back with libsndfile. Integer files are written and read
// as their codes (no normalisation), floating-point files as their values.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace krvtest {

// Writes frames x channels samples: sample(i, c) is the code (integer formats) or the value.
inline std::filesystem::path write_sound(const std::filesystem::path& path, int format, int channels, int64_t frames,
                                         const std::function<double(int64_t, int)>& sample, int rate = 44100,
                                         const std::function<void(SNDFILE*)>& beforeData = {}) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error("cannot write the fixture " + path.string() + ": " + sf_strerror(nullptr));
    sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
    if (beforeData) beforeData(file);
    std::vector<double> data(static_cast<size_t>(frames) * channels);
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) data[static_cast<size_t>(i) * channels + c] = sample(i, c);
    sf_writef_double(file, data.data(), frames);
    sf_close(file);
    return path;
}

struct SoundData {
    int format = 0;
    int rate = 0;
    int channels = 0;
    int64_t frames = 0;
    std::vector<double> samples;  // interleaved codes or values
    double at(int64_t i, int c) const { return samples.at(static_cast<size_t>(i) * channels + c); }
};

// Reads a sound file; a headerless file needs its format, rate and channels.
inline SoundData read_sound(const std::filesystem::path& path, int rawFormat = 0, int rawRate = 44100,
                            int rawChannels = 1) {
    SF_INFO info{};
    if (rawFormat) {
        info.format = rawFormat;
        info.samplerate = rawRate;
        info.channels = rawChannels;
    }
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
    sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
    SoundData data;
    data.format = info.format;
    data.rate = info.samplerate;
    data.channels = info.channels;
    data.frames = info.frames;
    data.samples.resize(static_cast<size_t>(info.frames) * info.channels);
    data.frames = sf_readf_double(file, data.samples.data(), info.frames);
    sf_close(file);
    return data;
}

}  // namespace krvtest
