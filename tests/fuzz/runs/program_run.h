// Whole runs of the program for the fuzz programs: a folder of small sounds that every run starts
// in, and one run through the host entry that tells a clean refusal from a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace krvfuzz {

// The folder every run starts in, made once per process in the folder TMPDIR names and removed at
// exit. It holds tone.wav (mono), tone1.wav and tone2.wav (stereo): 16-bit, 44.1 kHz, 0.2 s.
const std::string& run_folder();

// Writes the bytes into a file of the run folder; the next run may overwrite it.
void put_run_file(const std::string& name, const uint8_t* data, size_t size);

// Runs the program with the arguments (after its name) in the run folder, on one thread, to its
// end, and removes out.wav. The program's own refusals return; an internal error or any exception
// from outside the program's error family aborts, so that the fuzzer keeps the input.
void run_program(const std::vector<std::string>& args);

// True when the text names something outside the run folder (inputs never get to name any file).
bool leaves_run_folder(const std::string& text);

}  // namespace krvfuzz
