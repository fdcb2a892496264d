// Sound input through the whole chain: the bytes as a sound file, analysed and resynthesised
// ("-Afft -Z") to the end. Files of more than 64 channels are skipped: each channel has its own
// analysis and synthesis, so such runs are long by request.
#include <sndfile.h>

#include <string>

#include "modules/idata/wav_data_check.h"
#include "program_run.h"

namespace {

bool many_channels(const std::string& path) {
    if (wavListChunkFault(path)) return false;  // refused before libsndfile reads it
    SF_INFO info{};
    SNDFILE* sound = sf_open(path.c_str(), SFM_READ, &info);
    if (!sound) return false;
    sf_close(sound);
    return info.channels > 64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    krvfuzz::put_run_file("in.wav", data, size);
    if (many_channels(krvfuzz::run_folder() + "/in.wav")) return 0;
    krvfuzz::run_program({"-Afft", "-Z", "-S", "in.wav", "out.wav"});
    return 0;
}
