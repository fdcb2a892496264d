// Position files ("-Ipos"): the bytes as the script of read positions of a short tone.
#include "program_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    krvfuzz::put_run_file("pos.txt", data, size);
    krvfuzz::run_program({"-Ipos", "pos.txt", "-S", "tone.wav", "out.wav"});
    return 0;
}
