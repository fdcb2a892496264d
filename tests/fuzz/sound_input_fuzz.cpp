// Sound input: the bytes as a sound file, opened through libsndfile as an input is (a WAV file
// whose LIST chunks libsndfile could not walk refused first, one whose data size is 0 through the
// virtual I/O that reads it to the end) and read to the end (at most 1 << 16 frames, the first 8
// channels) through the input's block reader.
#include <sndfile.h>

#include <exception>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "modules/idata/readsnd.h"
#include "modules/idata/wav_data_check.h"
#include "runtime/krverror.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    krvfuzz::InputFile file(data, size);
    if (wavListChunkFault(file.path())) return 0;  // refused before libsndfile opens it, as the program does
    SF_INFO info{};
    std::shared_ptr<void> patched;  // outlives the handle
    const auto field = wavUnknownDataSizeField(file.path());
    SNDFILE* handle = field ? open_wav_of_unknown_length(file.path(), *field, info, patched)
                            : sf_open(file.path(), SFM_READ, &info);
    if (!handle) return 0;
    if (info.channels <= 0 || info.channels > 1024 || info.samplerate <= 0) {
        sf_close(handle);
        return 0;
    }
    try {
        readsnd::FileObj reader(handle, info, true, file.path());
        reader.setBlockSize(1024, 2);
        std::vector<float> samples(1024);
        for (int64_t p = 0; p < (int64_t(1) << 16); p += 1024) {
            int64_t got = 0;
            for (int ch = 0; ch < info.channels && ch < 8; ++ch) got = reader.readchannel(samples.data(), p, 1024, ch);
            if (got < 1024) break;
        }
    } catch (const std::exception&) {  // refused with a message, as the program refuses it
    }
    return 0;
}
