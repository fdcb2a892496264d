// What the benchmark programs share: mono float WAV files in and out, and timed commands.
#pragma once

#include <sndfile.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace benchio {

// A mono 32-bit float WAV; the program ends when the file cannot be written.
inline void write_mono_wav(const std::filesystem::path& path, const std::vector<double>& x, double rate) {
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    sf_writef_double(file, x.data(), sf_count_t(x.size()));
    sf_close(file);
}

// The first channel of a sound file; empty when it cannot be read.
inline std::vector<double> read_mono(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::vector<double> all(size_t(info.frames) * size_t(info.channels));
    sf_readf_double(file, all.data(), info.frames);
    sf_close(file);
    std::vector<double> x(size_t(info.frames));
    for (size_t i = 0; i < x.size(); ++i) x[i] = all[i * size_t(info.channels)];
    return x;
}

// Runs a shell command with its output discarded: the wall-clock seconds, negative when it failed.
inline double timed_command(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return status == 0 ? seconds : -1.0;
}

// The program quoted for the shell, then its arguments (the benchmarks' paths hold no quote).
inline double timed_program(const std::string& program, const std::string& arguments) {
    return timed_command("'" + program + "' " + arguments);
}

}  // namespace benchio
