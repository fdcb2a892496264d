// Further sound files mixed into an input: the files of a file pattern, which become extra
// channels, and the files of a mix list, each played from its beginning at chosen times into
// chosen channels with a gain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/idata/readsnd.h"

struct MixEntry {
    int32_t source;  // channel of the mix file, 0-based
    int64_t start;   // sample of the input where the file's first sample plays
    float gain;
};

struct MixFile {
    std::string name;
    std::unique_ptr<readsnd::FileObj> reader;  // owns its handle; null until the file is first needed
    int32_t channels = 0;
    std::vector<std::vector<MixEntry>> entries;  // one list per channel of the input

    bool hasEntriesFor(int channel) const {
        return channel >= 0 && static_cast<size_t>(channel) < entries.size() && !entries[channel].empty();
    }
};

struct MixList {
    std::vector<MixFile> files;
    int32_t channels = 0;  // the largest output channel that the mix-list file names
};

// The largest output channel a mix-list line may name.
inline constexpr int kMaxMixChannel = 1024;

// Reads a mix-list file (names as given, relative to the working folder). Source channels are
// checked against the main file's channel count; starts are taken at the rate. Every fault in the
// file ends the run.
MixList readMixListFile(const std::string& fileName, double rate, int mainChannels);

// Opens a mix file for reading; false when it cannot be opened.
bool openMixFile(MixFile& file);
