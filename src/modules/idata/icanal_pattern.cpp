// File patterns: one input name standing for several files, one value each, whose channels are
// joined into one input.
#include <string>

#include "modules/idata/icanal_mixlist.h"
#include "modules/idata/icanal_report.h"
#include "modules/idata/icanal_sndio.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"

using icanal_detail::format_key;

bool Module_Canal_sndio::usesPattern(const InputParams& record) {
    return !record.mFilePat.empty() && !record.mFilePatItems.empty();
}

std::string Module_Canal_sndio::substitutePattern(const InputParams& record, size_t value) const {
    const std::string& pattern = record.mFilePat;
    std::string name = record.mFileName ? record.mFileName : "";
    // Without the pattern in it the name would stand for the same file once per value.
    if (name.find(pattern) == std::string::npos)
        throw krv::ParameterError("icanal::\n", format_key("icanal:patternnotfound", pattern.c_str(), name.c_str()), -1);
    const std::string& replacement = record.mFilePatItems.at(value);
    for (size_t at = name.find(pattern); at != std::string::npos; at = name.find(pattern, at + replacement.size()))
        name.replace(at, pattern.size(), replacement);
    return name;
}

void Module_Canal_sndio::addPatternFiles(const InputParams& record, MixList& list) {
    for (size_t value = 1; value < record.mFilePatItems.size(); ++value) {
        MixFile file;
        file.name = substitutePattern(record, value);
        if (!openMixFile(file))
            throw krv::ParameterError("icanal::\n", format_key("icanal:mixfileopenerror", file.name.c_str()), -1);
        // Channel i of the file becomes the next channel of the input.
        file.entries.resize(static_cast<size_t>(mChannels + file.channels));
        for (int i = 0; i < file.channels; ++i) file.entries[static_cast<size_t>(mChannels + i)].push_back({i, 0, 1.0f});
        mChannels += file.channels;
        list.files.push_back(std::move(file));
    }
}
