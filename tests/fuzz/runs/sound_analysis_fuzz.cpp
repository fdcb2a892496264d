// Sound input through the whole chain: the bytes as a sound file, analysed and resynthesised
// ("-Afft -Z") to the end.
#include "program_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    krvfuzz::put_run_file("in.wav", data, size);
    krvfuzz::run_program({"-Afft", "-Z", "-S", "in.wav", "out.wav"});
    return 0;
}
