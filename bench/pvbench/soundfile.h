// Reading and writing the benchmark's sound files.
#pragma once

#include <string>

#include "signals.h"

namespace pvbench {

enum class SampleFormat { Float32, Pcm16 };

// Throws std::runtime_error with the file name and the library's reason.
Sound read_sound(const std::string& path);
void write_wav(const std::string& path, const Sound& sound, SampleFormat format);

}  // namespace pvbench
