// A WAV file cut short: its header promises more sound data than the file holds. libsndfile
// reads what is there and reports the shorter length, so a cut file would pass for a whole one.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct WavDataShortfall {
    uint64_t declared;  // bytes of sound data the header gives
    uint64_t present;   // bytes of it the file holds
};

// The shortfall of a RIFF/WAVE file at `path`; nothing for a whole file, a file of another kind,
// or one that cannot be read. The sizes 0 and 0xFFFFFFFF, which streaming writers leave in the
// header of a file of unknown length, are not taken as promises.
std::optional<WavDataShortfall> wavDataShortfall(const std::string& path);

// A RIFF, RIFX or RF64 WAVE file at `path` in one of whose LIST chunks a chunk gives a size of
// 2 GiB or more: libsndfile reads that size as a step backwards and can walk the same chunks for
// ever. The file offset of that size field; nothing for a sound file, another kind of file, or
// one that cannot be read.
std::optional<uint64_t> wavListChunkFault(const std::string& path);

// The file offset of the data chunk's size field of a RIFF/WAVE file at `path` when that size is
// 0 and sound bytes follow: a streaming writer's "unknown", to be read as the rest of the file
// (libsndfile would read no sample). Nothing otherwise.
std::optional<uint64_t> wavUnknownDataSizeField(const std::string& path);
// Opens for reading, through libsndfile's virtual I/O, a WAV file whose data size field (at the
// given offset) is 0, showing that field as 0xFFFFFFFF so that the sound runs to the end of the
// file. keep receives the file behind the handle and must outlive it. Null when it cannot open.
SNDFILE* open_wav_of_unknown_length(const std::string& path, uint64_t field, SF_INFO& info,
                                    std::shared_ptr<void>& keep);
