// Opening the sound file of a file input channel.
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "modules/idata/icanal_report.h"
#include "modules/idata/icanal_sndio.h"
#include "modules/idata/wav_data_check.h"
#include "platform/system.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/util.h"

using icanal_detail::fatal_key;
using icanal_detail::warning_key;

namespace {

struct SampleFormat {
    int subFormat;
    uint32_t kind;  // 1 integer, 0 floating point
    int bytes;
};

// A subformat not listed here makes openInputSound warn and go on with integer samples of 2 bytes.
constexpr SampleFormat kSampleFormats[] = {
    {SF_FORMAT_PCM_S8, 1, 1}, {SF_FORMAT_PCM_16, 1, 2}, {SF_FORMAT_PCM_24, 1, 3},
    {SF_FORMAT_PCM_32, 1, 4}, {SF_FORMAT_FLOAT, 0, 4},  {SF_FORMAT_DOUBLE, 0, 8},
};

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// The second character finds drive names such as "C:". In a text of one character it is the
// terminator, so the read stays in bounds. Names such as "./a.wav" count as relative.
bool isExplicitPath(const char* text) {
    if (!text || !text[0]) return false;
    if (text[0] == '/' || text[0] == '\\') return true;
    return text[1] == ':';
}

// With SFDIR set to /snd, "a.wav" becomes "/snd/a.wav". A null name is taken as empty.
std::string applySoundDir(const char* name) {
    const std::string plain = name ? name : "";
    const auto folder = krv::platform::get_env("SFDIR");
    if (!folder || is_explicit_path(plain.c_str())) return plain;
    return *folder + "/" + plain;
}

// In /data/run, "./a.wav" becomes "/data/run/a.wav" and "../a.wav" becomes "/data/a.wav". One
// leading step is resolved; further ones stay in the path. When the working folder cannot be
// found, the path is returned as it is.
std::string recordInputPath(const char* name) {
    std::string path = applySoundDir(name);
    if (isExplicitPath(path.c_str())) return path;
    std::error_code failure;
    std::string folder = std::filesystem::current_path(failure).string();
    if (failure) return path;
    if (starts_with(path, "./")) {
        path.erase(0, 2);
    } else if (starts_with(path, "../")) {
        path.erase(0, 3);
        const size_t cut = folder.find_last_of("/\\");
        folder.erase(cut == std::string::npos ? 0 : cut);
    }
    return folder + "/" + path;
}

// Fills the channel from the opened file: handle, reader, format, rate, channel count and length.
// Faults that are found before mHandle takes the handle close it by hand; after that mHandle owns
// it.
void openInputSound(Module_Canal_sndio& channel, const char* name, bool inPlace) {
    Globals& settings = *channel.mGlobals;
    const std::string given = name ? name : "";
    const bool standardInput = given == "stdin";
    channel.mSoundName = standardInput ? given : applySoundDir(given.c_str());
    // The first input to be opened sets the path; later ones leave it.
    if (settings.mInputPath.empty()) settings.mInputPath = recordInputPath(given.c_str());

    SF_INFO& info = channel.mInfo;
    info = SF_INFO{};
    // -1 means that no rate was given. The format then stays 0 and libsndfile takes everything
    // from the header, while a headerless file needs these fields filled in before the opening.
    if (channel.mSampleRate != -1) {
        // A sample rate given on the command line: the file is headerless 32-bit floats.
        info.format = SF_FORMAT_RAW | SF_FORMAT_FLOAT;
        info.samplerate = static_cast<int>(channel.mSampleRate);
        info.channels = settings.mNumChannels > 0 ? settings.mNumChannels : 1;
    }

    SNDFILE* handle = nullptr;
    if (standardInput) {
        handle = sf_open("-", SFM_READ, &info);
        // Standard input is read only: whatever it is, the result cannot be written back into it.
        if (handle && inPlace) {
            sf_close(handle);
            fatal_key("lib-sf:inplacenonseek", channel.mSoundName.c_str());
        }
    } else {
        // Refused before libsndfile reads the header, which it would never finish.
        if (const auto field = wavListChunkFault(channel.mSoundName))
            fatal_key("lib-sf:listchunk", channel.mSoundName.c_str(), static_cast<unsigned long long>(*field));
        // In-place runs hand the handle to the output, which must not outlive the patched file.
        const auto field = inPlace ? std::nullopt : wavUnknownDataSizeField(channel.mSoundName);
        // An in-place run has no field here, so it takes the plain opening below even when the
        // header leaves the data size unknown.
        if (field)
            handle = open_wav_of_unknown_length(channel.mSoundName, *field, info, channel.mPatchedFile);
        else
            handle = sf_open(channel.mSoundName.c_str(), inPlace ? SFM_RDWR : SFM_READ, &info);
        // Without SFM_READ or SFM_WRITE the seek moves both positions. placeInPlaceWriter relies
        // on this when the segment starts at 0, as it then returns without seeking.
        if (handle && inPlace) sf_seek(handle, 0, SEEK_SET);
    }
    if (!handle) fatal_key("lib-sf:openerror", channel.mSoundName.c_str());
    if (!standardInput) {
        // Needs a file that can be looked at by name, hence not done for standard input.
        if (const auto cut = wavDataShortfall(channel.mSoundName)) {
            sf_close(handle);
            fatal_key("lib-sf:datacut", channel.mSoundName.c_str(), static_cast<unsigned long long>(cut->declared),
                      static_cast<unsigned long long>(cut->present));
        }
    }
    channel.mHandle.reset(handle);
    channel.mClosesFile = 1;

    channel.mFormat = info.format;
    try {
        // The reader gets false because mHandle keeps the ownership, which takeInPlace can then
        // release to the output.
        channel.mOwnedReader = std::make_unique<readsnd::FileObj>(handle, info, false, channel.mSoundName);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "openInputSound", failure.what());
    }
    channel.mReader = channel.mOwnedReader.get();
    if (channel.mFormat == 0) fatal_key("lib-sf:unsupportedsoundformat", channel.mSoundName.c_str());

    // Replaces the -1 or the given rate with the file's own, so the test for a headerless file has
    // to come before this.
    channel.mSampleRate = info.samplerate;
    channel.mChannels = info.channels;

    const int subFormat = info.format & SF_FORMAT_SUBMASK;
    channel.mSampleKind = 1;
    channel.mBytesPerSample = 2;
    bool known = false;
    for (const SampleFormat& format : kSampleFormats) {
        if (format.subFormat != subFormat) continue;
        channel.mSampleKind = format.kind;
        channel.mBytesPerSample = format.bytes;
        known = true;
    }
    if (!known) warning_key("lib-sf:unsupportedsoundformat", channel.mSoundName.c_str());

    // libsndfile gives a headerless stream the largest count its frames could have.
    const sf_count_t streamCount = SF_COUNT_MAX / (8 * static_cast<sf_count_t>(info.channels > 0 ? info.channels : 1));
    // Such a count stands for an unknown length although it is below kUnknownLength. For two
    // channels the bound is SF_COUNT_MAX / 16, which is 2^59 - 1.
    if (!info.seekable && info.frames >= streamCount && info.frames < kUnknownLength) {
        channel.mFileLength = kUnknownLength;
    } else if (info.frames >= kUnknownLength) {
        // A count of exactly kUnknownLength passes without a warning, and so does a larger one
        // from a stream that cannot seek.
        if (info.frames > kUnknownLength && info.seekable)
            warning_key("lib-sf:fakenumframes", channel.mSoundName.c_str(), static_cast<long long>(kUnknownLength));
        channel.mFileLength = kUnknownLength;
    } else {
        channel.mFileLength = info.frames;
    }
}
