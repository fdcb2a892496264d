// The finishing passes of the sound output that read the staging file back: normalisation and
// the copy of the processed sound back into the input file.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

#include "modules/odata/ocanal-son.h"
#include "platform/system.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

using krv_2_99_94::ParameterError;
using krv_2_99_94::RunTimeError;

namespace {

std::string format_key(const char* key, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, key);
    std::vsnprintf(buffer, sizeof buffer, lang_getmessage(key), args);
    va_end(args);
    return buffer;
}

[[noreturn]] void throw_write_failure(int error, const std::string& name) {
    throw RunTimeError(format_key(error == ENOSPC ? "ocanal-son:diskfull" : "ocanal-son:writeerror", name.c_str()), 16,
                       -1);
}

double normalisation_gain(float level, float peak) {
    return peak > 0 ? std::pow(10.0, -level / 20.0) / peak : 1.0;
}

// Frames of raw interleaved floats in a scratch file, counted as they are written.
struct FrameFile {
    std::FILE* stream = nullptr;
    int64_t frames = 0;
};

}  // namespace

void Ocanal_Son::normalise() {
    const int channels = mChannels;
    const double gain = normalisation_gain(mNormLevel, mGlobals->mOutputPeak);
    // libsndfile wraps integer codes beyond full scale to the opposite sign; a playback
    // stream takes floats as they are.
    const bool playing = mPlaying && playbackOpen();
    const bool clamp = mSampleIsInt != 0 && !playing;
    std::vector<float> chunk(static_cast<size_t>(kChunkFrames) * channels);
    std::rewind(mStaging);
    for (;;) {
        const size_t frames = std::fread(chunk.data(), sizeof(float) * channels, kChunkFrames, mStaging);
        if (frames == 0) break;
        for (size_t r = 0; r < frames; ++r) {
            float* frame = chunk.data() + r * channels;
            for (int c = 0; c < channels; ++c) {
                if (mSelectedChannel < 0 || c == mSelectedChannel) frame[c] = static_cast<float>(frame[c] * gain);
                if (clamp) frame[c] = std::clamp(frame[c], -1.0f, 1.0f);
            }
        }
        if (playing) {
            // An interrupt ends the wait for room and what is left is not played.
            if (!putAll(chunk.data(), static_cast<int64_t>(frames), kNormaliseSleepMs)) break;
            continue;
        }
        errno = 0;
        if (writeFrames(chunk.data(), static_cast<int64_t>(frames)) < static_cast<int64_t>(frames))
            throw_write_failure(errno, mOutName);
    }
    std::fclose(mStaging);
    mStaging = nullptr;
    if (playing) {
        mRing.finish();
        startPlayback();
    }
}

void Ocanal_Son::copy_in_place() {
    if (mHandles.size() > 1)
        throw ParameterError("Inplace processing zith split files currently not supported", -1);
    if (mHandles.empty()) return;
    SNDFILE* sound = mHandles[0];
    const int channels = mChannels;
    const size_t chunkFloats = static_cast<size_t>(kChunkFrames) * channels;
    std::vector<float> first, second;
    try {
        first.resize(chunkFloats);
        second.resize(chunkFloats);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "ocanal_son::copy_in_place", failure.what());
    }
    krv::platform::ScratchFile saveFile = krv::platform::create_scratch_file();
    if (!saveFile.stream) fatal_error("\n*** ERROR: %s\n", lang_getmessage("ocanal-son:tempopenerror"));
    if (!saveFile.keptName.empty()) mTempNames.push_back(saveFile.keptName);

    std::fflush(mStaging);
    std::fseek(mStaging, 0, SEEK_END);
    const long bytes = std::ftell(mStaging);
    FrameFile toWrite{mStaging, bytes > 0 ? bytes / 4 / channels : 0};
    FrameFile saved{saveFile.stream, 0};
    mStaging = nullptr;  // both files now belong to this routine
    const int64_t lookAhead = std::max<int64_t>(10000, toWrite.frames);

    const double gain = normalisation_gain(mNormLevel, mGlobals->mOutputPeak);
    const bool clamp = mSampleIsInt != 0;
    const float scale = mOutputScale;
    // Frames read back from the sound file go out through the output scale again, so that the
    // codes come back unchanged; integer codes stay within full scale.
    auto rescale = [&](float* frames, size_t count) {
        for (size_t i = 0; i < count * channels; ++i) {
            frames[i] *= scale;
            if (clamp) frames[i] = std::clamp(frames[i], -1.0f, 1.0f);
        }
    };
    auto normaliseChunk = [&](float* frames, size_t count) {
        for (size_t r = 0; r < count; ++r) {
            float* frame = frames + r * channels;
            for (int c = 0; c < channels; ++c) {
                const bool selected = mSelectedChannel < 0 || c == mSelectedChannel;
                float x = selected ? static_cast<float>(frame[c] * gain) : frame[c] * scale;
                frame[c] = clamp ? std::clamp(x, -1.0f, 1.0f) : x;
            }
        }
    };
    auto writeSound = [&](const float* frames, int64_t count) {
        errno = 0;
        if (sf_writef_float(sound, frames, count) < count) throw_write_failure(errno, mOutName);
    };
    auto closeBoth = [&] {
        if (toWrite.stream) std::fclose(toWrite.stream);
        if (saved.stream) std::fclose(saved.stream);
        toWrite.stream = saved.stream = nullptr;
    };

    try {
        bool firstPass = true;
        for (;;) {
            // Save the frames that the next writes will cover.
            std::rewind(saved.stream);
            saved.frames = 0;
            bool soundEnded = false;
            while (saved.frames < lookAhead) {
                const int64_t want = std::min<int64_t>(kChunkFrames, lookAhead - saved.frames);
                const int64_t got = sf_readf_float(sound, second.data(), want);
                if (got > 0) {
                    errno = 0;
                    if (std::fwrite(second.data(), sizeof(float) * channels, got, saved.stream) < static_cast<size_t>(got))
                        throw_write_failure(errno, mOutName);
                    saved.frames += got;
                }
                if (got < want) {
                    soundEnded = true;
                    break;
                }
            }
            std::fflush(saved.stream);

            // Write the frames of this pass.
            std::rewind(toWrite.stream);
            for (int64_t done = 0; done < toWrite.frames;) {
                const int64_t want = std::min<int64_t>(kChunkFrames, toWrite.frames - done);
                const size_t got = std::fread(first.data(), sizeof(float) * channels, want, toWrite.stream);
                if (got == 0) break;
                if (firstPass && mNormalise)
                    normaliseChunk(first.data(), got);
                else if (!firstPass)
                    rescale(first.data(), got);
                writeSound(first.data(), static_cast<int64_t>(got));
                done += static_cast<int64_t>(got);
            }
            if (soundEnded) break;
            std::swap(toWrite, saved);
            firstPass = false;
        }
        // The frames that followed the segment, moved behind the processed sound.
        std::rewind(saved.stream);
        for (int64_t done = 0; done < saved.frames;) {
            const int64_t want = std::min<int64_t>(kChunkFrames, saved.frames - done);
            const size_t got = std::fread(first.data(), sizeof(float) * channels, want, saved.stream);
            if (got == 0) break;
            rescale(first.data(), got);
            writeSound(first.data(), static_cast<int64_t>(got));
            done += static_cast<int64_t>(got);
        }
        // A result shorter than the segment it replaces would leave the old end of the file behind.
        sf_count_t end = sf_seek(sound, 0, SEEK_CUR | SFM_WRITE);
        if (end >= 0) sf_command(sound, SFC_FILE_TRUNCATE, &end, sizeof end);
    } catch (...) {
        closeBoth();
        throw;
    }
    closeBoth();
}
