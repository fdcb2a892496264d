/*
 * Carries a run's samples to their destination. Each channel's run() copies its block into the
 * IOBuffer in the shared Globals, and the last channel then calls process_IObuffer, which passes
 * frames to libsndfile, to a staging file or to a playback ring. connect() must come first, since
 * it opens the output. Normalising needs the peak of the whole sound, and in-place work must not
 * overwrite input early, so both stage raw floats that finishOutput() replays after the last step.
 * The progress queue, the peak and the overflow flag are also shared through Globals, so run() can
 * hold a lock for its whole step.
 */
#include "modules/odata/ocanal-son.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>

#include "modules/connexion.h"
#include "platform/system.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"
#include "runtime/settings/globals.h"
#include "runtime/settings/iobuffer.h"

using krv_2_99_94::InternalError;
using krv_2_99_94::ParameterError;
using krv_2_99_94::RunTimeError;

namespace {

constexpr int kRawFormat = SF_FORMAT_RAW;  // 0x40000
// Stands where a file name would go: printParams shows it, and a failed staging write puts it into
// the error message.
constexpr const char* kTempText = "is used";

// The looked-up message is itself the printf format, so the arguments must match the conversions
// in the message text; the compiler cannot check this. Results longer than 1023 characters are cut
// off.
std::string format_key(const char* key, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, key);
    std::vsnprintf(buffer, sizeof buffer, lang_getmessage(key), args);
    va_end(args);
    return buffer;
}

void warn_key(const char* key) { print_warning("\n*** WARNING: %s\n", lang_getmessage(key)); }

// "%e" as the "C" locale writes it, whatever the process locale.
std::string c_exponent(double value) {
    char buffer[64];
    // The longest finite result, such as -1.797693e+308, has 14 characters, so 64 bytes are enough
    // and the error code needs no test. 0.5 comes out as 5.000000e-01.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 6);
    return std::string(buffer, result.ptr);
}

std::string comment_text(const std::string& commandLine) {
    std::string comment = "Command:" + commandLine + ";";
    comment += " Created by: Korvane 2.99.94";
    comment += std::string(" (compiled by Korvane on ") + get_build_date() + " )";
    comment += " (Float prec)";
    // A text of 101 characters becomes 102, so the retry in writeStrings cuts it into equal
    // halves. The replacement below works byte by byte and keeps the length: a two-byte UTF-8
    // character turns into two question marks.
    if (comment.size() % 2) comment += ' ';
    // The strings of a sound file are plain ASCII.
    for (char& c : comment)
        if (static_cast<unsigned char>(c) & 0x80) c = '?';
    return comment;
}

}  // namespace

// ---- Free functions

int sound_format_code(int majorFormat, int sampleBytes, bool integerSamples) {
    // The mask drops a sample type already present in the code, so that the one chosen below is
    // not mixed with it: 0x10002 becomes 0x10000.
    const int major = (majorFormat == 0 ? kRawFormat : majorFormat) & static_cast<int>(0xffff0000u);
    if (integerSamples) {
        switch (sampleBytes) {
            // WAV stores 8-bit samples unsigned, while the other formats get the signed type.
            case 1: return major == SF_FORMAT_WAV ? (SF_FORMAT_WAV | SF_FORMAT_PCM_U8) : (major | SF_FORMAT_PCM_S8);
            case 2: return major | SF_FORMAT_PCM_16;
            case 3: return major | SF_FORMAT_PCM_24;
            case 4: return major | SF_FORMAT_PCM_32;
            // No 64-bit integer type exists in libsndfile, so this size falls back to 16 bits.
            // output_scale must keep treating 8 like 2 for the same reason.
            case 8:
                warn_key("ocanal-son:useshort");
                return major | SF_FORMAT_PCM_16;
            default: return major;
        }
    }
    switch (sampleBytes) {
        case 1:
        case 2:
        case 3:
            warn_key("ocanal-son:usefloat");
            return major | SF_FORMAT_FLOAT;
        case 4: return major | SF_FORMAT_FLOAT;
        case 8: return major | SF_FORMAT_DOUBLE;
        default: return major;
    }
}

float output_scale(int sampleBytes, bool integerSamples) {
    if (!integerSamples) return 1.0f;
    // libsndfile reads a code k as k / 2^(bits-1) but writes x as x * (2^(bits-1) - 1): the
    // scale makes a copy give back the same codes.
    switch (sampleBytes) {
        // Code 64 is read as 64 / 128 = 0.5; 0.5 * 128/127 is about 0.50394, and times 127 that is
        // 64 again. Without the factor it would be 63.5.
        case 1: return 128.0f / 127.0f;
        case 2:
        case 8: return 1.0f + 0x1p-15f;
        // This is the smallest float above 1. The 4-byte case would need about 1 + 2^-31, which a
        // float rounds to 1, so it takes the default.
        case 3: return 1.0f + 0x1p-23f;
        default: return 1.0f;
    }
}

const char* sound_format_name(int majorFormat) {
    // The mask ignores the sample type and the byte-order bits. Code 0 prints as raw because
    // sound_format_code writes it as raw.
    switch (majorFormat & 0x0fff0000) {
        case 0:
        case 0x40000: return lang_getmessage("ocanal-son:raw");
        case 0x10000: return lang_getmessage("ocanal-son:wav");
        case 0x20000: return lang_getmessage("ocanal-son:aiffaifc");
        case 0x30000: return lang_getmessage("ocanal-son:next");
        case 0xA0000: return lang_getmessage("ocanal-son:carltavik");
        case 0x160000: return "Sound Designer II";
        default: return lang_getmessage("ocanal-son:unknown");
    }
}

// Three files for 8 channels give 1, 1, 6. There must be at least as many channels as files, or
// the last count falls below 1; splitFileNames refuses such settings beforehand. writeFrames works
// out the same layout by itself, so the two must change together.
std::vector<int> split_file_channels(int files, int channels) {
    if (files <= 0) return {};
    std::vector<int> counts(static_cast<size_t>(files), 1);
    counts.back() = channels - (files - 1);
    return counts;
}

// The comparison is strict: with an interval of 0.5 and the last update at 1.0, an output time of
// 1.5 is not yet due but 1.51 is. An interval of 0 turns the periodic update off.
bool header_update_due(bool seekable, double interval, double outputTime, double lastUpdate) {
    return seekable && interval > 0 && outputTime - lastUpdate > interval;
}

// ---- Construction

const ClassTag& Ocanal_Son::classTag() {
    // castTo compares tags by address, not by text, so there must be exactly one tag object for
    // the class.
    static const ClassTag tag{"Ocanal_Son"};
    return tag;
}

void* Ocanal_Son::castTo(const ClassTag& tag) { return &tag == &classTag() ? this : Module_OCanal::castTo(tag); }

Ocanal_Son::Ocanal_Son(Globals* settings, int channel) : Module_OCanal(settings, channel, kType) {
    mDescription = "ocanal-son module";
    const OutputParams& out = settings->mOutput[0];
    mSampleBytes = out.mSampleBytes;
    mSampleIsInt = out.mSampleIsInt;
    mChannels = settings->mNumChannels;
    mChannelCode = out.mChannelCode;
    mMajorFormat = out.mSoundFormat;
    mNormalise = out.mNormalize;
    mNormLevel = out.mNormLevel;
    // The interval is measured in seconds of sound written, not in elapsed time.
    mHeaderInterval = settings->mZ ? 0.5 : 0.0;
    // Every negative setting is folded to -1, the one value that stands for no selection.
    mSelectedChannel = out.mOutputChannel < 0 ? -1 : out.mOutputChannel;
    mInPlace = out.mInPlace;
    mInfo = out.mInfo;
    mMeta = out.mMeta;
    mOutputScale = output_scale(mSampleBytes, mSampleIsInt != 0);

    if (writesStaging()) mTempText = kTempText;
    if (writesStaging() && isLastChannel()) {
        // The in-place handle comes from the settings, but from here on this object owns it: the
        // destructor closes it with the other handles.
        if (mInPlace && out.mInPlaceHandle) mHandles.push_back(out.mInPlaceHandle);
        krv::platform::ScratchFile staging = krv::platform::create_scratch_file();
        if (!staging.stream)
            throw RunTimeError(format_key("ocanal-son:tempopenerror2", std::strerror(staging.error)), 16, -1);
        mStaging = staging.stream;
        if (!staging.keptName.empty()) mTempNames.push_back(staging.keptName);
    }
    // Only one module may write this file, or each block would add a line per channel. If it
    // cannot be opened the run goes on, and relateTimes skips the lines because the pointer is
    // null.
    if (out.mTirel && out.mTirel[0] && isSelectedModule()) {
        mTirel = std::fopen(out.mTirel, "w");
        if (!mTirel) print_warning("%s", "Could not open time relation output file\n");
    }
    if (is_playback_name(mOutName)) setupPlayback();
}

Ocanal_Son::~Ocanal_Son() {
    // A run that failed never drained its playback: stop the stream before the ring goes.
    if (playbackOpen()) {
        // A destructor is noexcept by default, so an exception that left it would end the program.
        try {
            mRing.mDevice->closeStream(mRing.mStream);
        } catch (...) {
        }
        mRing.mStream = nullptr;
    }
    mPlayback.reset();  // the last output to let go terminates the library
    // The last opened file is closed first.
    for (auto it = mHandles.rbegin(); it != mHandles.rend(); ++it) sf_close(*it);
    mHandles.clear();
    if (mStaging) std::fclose(mStaging);
    // The names are removed after the stream is closed, because some systems refuse to delete a
    // file that is still open.
    for (const std::string& name : mTempNames) std::remove(name.c_str());
    if (mTirel) std::fclose(mTirel);
}

// With no selection the last channel answers for the run, so at most one module reports progress
// and writes the time relation.
bool Ocanal_Son::isSelectedModule() const {
    return mSelectedChannel < 0 ? isLastChannel() : mChannel == mSelectedChannel;
}

Module* new_ocanal_son(Globals* settings, int channel) {
    try {
        return new Ocanal_Son(settings, channel);
    } catch (const std::bad_alloc&) {
        throw krv_2_99_94::OutOfMemory(lang_getmessage("general:bad_alloc_ex"), "new_ocanal_son\n");
    }
}

// ---- Connection

std::vector<std::string> Ocanal_Son::splitFileNames() const {
    // An empty result means one ordinary file. Otherwise each item replaces the pattern in the
    // output name: pattern "#" with items "a" and "b" turns "out#.wav" into "outa.wav" and
    // "outb.wav".
    const OutputParams& out = mGlobals->mOutput[0];
    std::vector<std::string> names;
    if (out.mOFilePat.empty() || out.mOFilePatItems.empty()) return names;
    const std::string& pattern = out.mOFilePat;
    const int files = static_cast<int>(out.mOFilePatItems.size());
    // Each file needs at least one channel.
    if (files > mChannels)
        throw ParameterError("Ocanal_Son::connect::", format_key("ocanal-son:splitfiles", files, mChannels), -1);
    if (mOutName.find(pattern) == std::string::npos)
        throw ParameterError("Ocanal_Son::connect::",
                             format_key("ocanal-son:splitpattern", pattern.c_str(), mOutName.c_str()), -1);
    for (const std::string& item : out.mOFilePatItems) {
        std::string name;
        // The search runs over the original name and resumes behind the last match, so an item
        // that itself contains the pattern is not expanded again. For "a#b#" and item "1" it stops
        // at positions 1 and 3 and builds "a1b1".
        for (size_t at = 0;;) {
            const size_t found = mOutName.find(pattern, at);
            name += mOutName.substr(at, found == std::string::npos ? std::string::npos : found - at);
            if (found == std::string::npos) break;
            name += item;
            at = found + pattern.size();
        }
        // Two equal names would open the same file twice, and the handles would overwrite each
        // other's data.
        if (std::find(names.begin(), names.end(), name) != names.end())
            throw ParameterError("Ocanal_Son::connect::", format_key("ocanal-son:splitsame", name.c_str()), -1);
        names.push_back(name);
    }
    return names;
}

SNDFILE* Ocanal_Son::openHandle(const std::string& name, int channels, int format) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(mSampleRate);
    info.channels = channels;
    info.format = format;
    info.seekable = 0;
    // SF_FALSE leaves descriptor 1 open when the handle is closed, so the process keeps its
    // standard output.
    SNDFILE* handle = name == "stdout" ? sf_open_fd(1, SFM_WRITE, &info, SF_FALSE)
                                       : sf_open(name.c_str(), SFM_WRITE, &info);
    if (!handle) fatal_error("\n*** ERROR: %s\n", format_key("ocanal-son:openerror", name.c_str()).c_str());
    // libsndfile fills in the seekable field when it opens the file. With split files the value of
    // the last one opened stands for all of them.
    mNotSeekable = !info.seekable;
    // 4-byte codes have no headroom: libsndfile would wrap a full-scale sample to the opposite sign.
    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_32) sf_command(handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return handle;
}

void Ocanal_Son::openOutput() {
    const std::vector<std::string> names = mOutName == "stdout" ? std::vector<std::string>{} : splitFileNames();
    // Worked out once for all files, so that a warning about the sample size is printed once and
    // not per file.
    const int format = sound_format_code(mMajorFormat, mSampleBytes, mSampleIsInt != 0);
    if (names.empty()) {
        mHandles.push_back(openHandle(mOutName, mChannels, format));
        return;
    }
    const std::vector<int> counts = split_file_channels(static_cast<int>(names.size()), mChannels);
    // With the room reserved first, push_back cannot fail between opening a file and storing its
    // handle, so the destructor can close every file that was opened.
    mHandles.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) mHandles.push_back(openHandle(names[i], counts[i], format));
}

void Ocanal_Son::writeStrings() {
    std::string date = krv::platform::local_time_text();
    if (date.size() % 2) date += ' ';
    std::string comment = comment_text(mGlobals->mCommandLine);
    for (SNDFILE* handle : mHandles) sf_set_string(handle, SF_STR_DATE, date.c_str());
    for (SNDFILE* handle : mHandles) {
        // A non-zero result means the text was refused. It is then tried once more at half its
        // length, so 400 characters shrink to 200.
        if (sf_set_string(handle, SF_STR_COMMENT, comment.c_str()) != 0) {
            const std::string half = comment.substr(0, comment.size() / 2);
            sf_set_string(handle, SF_STR_COMMENT, half.c_str());
        }
    }
}

// connect() calls this before the first samples go out, because libsndfile expects these chunks to
// be set ahead of the audio data.
void Ocanal_Son::writeMetadata() {
    OutputParams& out = mGlobals->mOutput[0];
    const bool copy = mMeta && out.mMetaPresent;
    for (SNDFILE* handle : mHandles) {
        if (copy) {
            if (!out.mBroadcastInfo.empty())
                sf_command(handle, SFC_SET_BROADCAST_INFO, out.mBroadcastInfo.data(),
                           static_cast<int>(out.mBroadcastInfo.size()));
            if (!out.mInstrument.empty())
                sf_command(handle, SFC_SET_INSTRUMENT, out.mInstrument.data(), static_cast<int>(out.mInstrument.size()));
            if (!out.mSoftware.empty()) sf_set_string(handle, SF_STR_SOFTWARE, out.mSoftware.c_str());
        }
        // This is set even when nothing is copied, because libsndfile by default adds a peak chunk
        // to WAV and AIFF files of floating-point samples.
        sf_command(handle, SFC_SET_ADD_PEAK_CHUNK, nullptr, copy && out.mPeakChunk ? SF_TRUE : SF_FALSE);
    }
}

// Brings the sizes in the header up to what has been written so far, so that other programs can
// read the file while the run is still going.
void Ocanal_Son::updateHeaders() {
    for (SNDFILE* handle : mHandles) sf_command(handle, SFC_UPDATE_HEADER_NOW, nullptr, 0);
}

DataFrame* Ocanal_Son::connect(DataFrame* left) {
    Module_OCanal::connect(left);
    try {
        // In-place work already has its handle from the constructor; opening the output here would
        // create the file anew.
        if (isLastChannel() && !mInPlace) {
            if (mPlaying) {
                openPlayback();
            } else {
                openOutput();
                if (mInfo) writeStrings();
                writeMetadata();
                // This comes after the strings and metadata so that the first header includes
                // them. A pipe cannot go back to rewrite its header, so it is skipped there.
                if (!mNotSeekable) updateHeaders();
            }
        }
        mGlobals->mIOBuffer.setup(left->mLimit, mChannels);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "connect_ocanal_son", failure.what());
    }
    return left;
}

// ---- Steps

void Ocanal_Son::relateTimes(const DataFrame& frame, int64_t count) {
    Globals& g = *mGlobals;
    const bool progress = g.mOutput[0].mT != 0.0f && isSelectedModule();
    if (!progress && !mTirel) return;
    const FrameHeader& header = frame.mHeader;
    double first = header.mTime;
    double last = header.mTime;
    // The original times, where the block has them, give the input time of its first and last
    // entry; otherwise both ends use the block's own time.
    if (!g.mInput[0].mPosDataFrame && !header.origTimes.empty()) {
        first = header.origTimes[0];
        last = header.origTimes[header.origTimes.size() - 1];
    }
    // run() calls this before it stores the block, so the count is still the output position of
    // the block's first frame. With 4096 frames written and 1024 to come, the end is 5120.
    const int64_t written = g.mIOBuffer.writtenCount(mChannel);
    // An empty queue first gets the start of the block, so that progress has a time to show before
    // the block's end is reached.
    if (progress && g.mOutQueue.empty()) g.mOutQueue.push_back({written, first});
    const int64_t end = written + count;
    if (progress) g.mOutQueue.push_back({end, last});
    if (mTirel) {
        // Each line pairs the input time with the output time: 44100 frames at 44100 Hz give
        // 1.000000e+00 in the second column.
        const std::string line = c_exponent(last) + " " + c_exponent(end / header.mSampleRate) + "\n";
        std::fputs(line.c_str(), mTirel);
    }
}

int64_t Ocanal_Son::playedPosition() const {
    // Early in playback the result can be negative: a read position of 0 with half a ring of 4096
    // gives -4096. showProgressAt then simply drops no entries.
    if (mPlaying && playbackOpen()) return mRing.readPosition() - mRing.mHalfCapacity;
    return mGlobals->mIOBuffer.readCount();
}

void Ocanal_Son::showProgress() { showProgressAt(playedPosition()); }

// Positions in the queue rise, so the first entry at or after the position gives the time to show.
// With entries at 0, 1024 and 2048, position 1500 drops two and shows the third. Dropped entries
// are gone for good, and an empty queue leaves the displayed time as it was.
void Ocanal_Son::showProgressAt(int64_t position) {
    auto& queue = mGlobals->mOutQueue;
    while (!queue.empty() && queue.front().first < position) queue.pop_front();
    if (!queue.empty()) horloge_settime(mProgress, static_cast<float>(queue.front().second));
    horloge_update(mGlobals, mProgress);
}

void Ocanal_Son::warnOverflow() {
    // Normalising rescales the sound later, so a peak above 1 is no overflow there. The flag is
    // shared by the channels: the first one to exceed full scale reports it, and the rest stay
    // silent.
    if (mNormalise || !(mPeak > 1.0f) || mGlobals->mOverflowWarned) return;
    print_warning(lang_getmessage(mSampleIsInt ? "ocanal-son:overflow" : "ocanal-son:overflowfloat"), mChannel + 1);
    mGlobals->mOverflowWarned = true;
}

int Ocanal_Son::run(bool) {
    Globals& g = *mGlobals;
    std::unique_lock<std::mutex> shared;
    // Held until run() returns, since the buffer, the queue and the output handles are all touched
    // further down. Without the setting, the lock object stays empty.
    if (g.mSharedOutputLock) shared = std::unique_lock<std::mutex>(*g.mSharedOutputMutex);

    IOBuffer& buffer = g.mIOBuffer;
    const DataFrame& frame = *mInFrame;
    const bool ended = frame.mHeader.mEndOfData != 0;
    if (ended) {
        buffer.padChannel(mChannel);
        buffer.setEnded(mChannel, 1);
        if (buffer.endedCount() == mChannels && buffer.available() == 0) {
            // The end of the sound: a ring that never filled starts now.
            if (isLastChannel() && !mNormalise && mPlaying && playbackOpen()) {
                // Marks the ring as complete before starting it. When normalising, the sound has
                // not reached the ring yet, and normalise() does both steps itself.
                mRing.finish();
                startPlayback();
            }
            return kRunEnd;
        }
    }
    // The count of valid samples: the zero padding of a last block is not written.
    const int64_t count = std::clamp<int64_t>(frame.mHeader.mSampleCount, 0, frame.mData.size());
    if (count == 0 && buffer.available() == 0) return kRunFrame;

    if (!ended && count > 0) {
        relateTimes(frame, count);
        const float* samples = frame.mData.data();
        if (mNormalise) {
            // Only channels that will receive the gain may raise the peak; a louder channel
            // outside the selection would make the gain too small.
            if (mSelectedChannel < 0 || mChannel == mSelectedChannel) {
                const float peak = buffer.writePeak(samples, count, mChannel, mPeak);
                if (peak > mPeak) {
                    mPeak = peak;
                    // Each module tracks its own peak, and the largest goes into Globals for the
                    // gain: channel peaks of 0.5 and 0.8 give 0.8.
                    g.mOutputPeak = std::max(g.mOutputPeak, peak);
                }
            } else {
                buffer.write(samples, count, mChannel);
            }
        } else if (mSampleIsInt) {
            // Integer output gets its scale here, before staging. That is why the first pass of
            // copy_in_place writes the staged frames unchanged unless it normalises.
            mPeak = std::max(mPeak, buffer.writeScaled(samples, count, mChannel, mPeak, mOutputScale));
        } else {
            mPeak = std::max(mPeak, buffer.writePeak(samples, count, mChannel, mPeak));
        }
        warnOverflow();
    }
    if (ended) buffer.padChannel(mChannel);
    // One module alone moves frames out, because it alone owns the handles and the staging file.
    if (isLastChannel()) {
        process_IObuffer(buffer);
        if (mProgress) showProgress();
    }
    return kRunFrame;
}

// Reads errno, so it must be called straight after the failed write, and the caller must have
// cleared errno before that write.
std::string Ocanal_Son::writeFailure(const std::string& name) const {
    return format_key(errno == ENOSPC ? "ocanal-son:diskfull" : "ocanal-son:writeerror", name.c_str());
}

int64_t Ocanal_Son::writeFrames(const float* frames, int64_t count) {
    const size_t files = mHandles.size();
    // A single file takes the interleaved frames as they are, without a copy.
    if (files == 1) return sf_writef_float(mHandles[0], frames, count);
    int64_t written = 0;
    for (size_t i = 0; i < files; ++i) {
        const int first = static_cast<int>(i);
        // Every file but the last takes one channel. With 4 channels in 2 files, the second file
        // has 3 columns starting at channel 1, so for row 2 and column 1 frames[2*4 + 1 + 1],
        // index 10, goes to mScratch[2*3 + 1], index 7.
        const int columns = i + 1 < files ? 1 : mChannels - static_cast<int>(files - 1);
        mScratch.resize(static_cast<size_t>(count) * columns);
        for (int64_t r = 0; r < count; ++r)
            for (int c = 0; c < columns; ++c) mScratch[r * columns + c] = frames[r * mChannels + first + c];
        written = sf_writef_float(mHandles[i], mScratch.data(), count);
        if (written < count) return written;
    }
    return written;
}

int64_t Ocanal_Son::process_IObuffer(IOBuffer& buffer) {
    const int64_t available = buffer.available();
    if (available == 0) return 0;
    const bool allEnded = buffer.endedCount() == mChannels;
    const int blockLength = buffer.blockLength();
    // Until all channels have ended, anything less than a whole block waits for more samples.
    if (!allEnded && available < blockLength) return 0;
    const bool playing = mPlaying && !writesStaging() && playbackOpen();
    // While playing, up to half a ring's worth of frames wait in the buffer.
    const int64_t limit = playing ? mRing.mHalfCapacity : blockLength;

    int64_t moved = 0;
    // While channels still run, up to the limit stays behind. With 2500 frames, a limit of 1024
    // and reads that start on a block, two rounds move 2048 and leave 452; exactly 1024 frames
    // would not move at all. Once every channel has ended, the loop empties the buffer.
    while ((allEnded && moved < available) || available - moved > limit) {
        IOBuffer::Node node = buffer.readBlock();
        const int position = buffer.readPosition();
        // A row pointer is valid only within its block, so a read at position 1000 of a 1024-frame
        // block takes at most 24 frames.
        const int64_t m = std::min<int64_t>(buffer.available(), blockLength - position);
        if (m <= 0 || node == buffer.endNode()) {
            print_info("no frames available in buffer but in store there should be still %d sample frames\n",
                       static_cast<int>(available - moved));
            throw InternalError("process_IObuffer::error no frames available in iobuffer\n", -1);
        }
        const float* frames = (*node)->row(position);
        if (writesStaging()) {
            const size_t floats = static_cast<size_t>(m) * mChannels;
            // Cleared so that an error number left by an earlier call is not taken for the cause
            // of this failure.
            errno = 0;
            if (std::fwrite(frames, sizeof(float), floats, mStaging) < floats)
                fatal_error("\n*** ERROR: %s\n", writeFailure(mTempText).c_str());
        } else if (playing) {
            startPlayback();
            const int64_t taken = mRing.put(frames, m);
            // An interrupt ends the wait for room; the run then stops.
            if (taken == 0 && !waitForRoom(kFeedSleepMs)) return available;
            // The ring may take fewer frames than offered. Only those are consumed, and the next
            // round offers the rest again.
            buffer.consume(taken);
            moved += taken;
            if (mProgress) showProgress();
            // Skips the shared consume below, which would otherwise drop frames the ring never
            // took.
            continue;
        } else {
            errno = 0;
            if (writeFrames(frames, m) < m) fatal_error("\n*** ERROR: %s\n", writeFailure(mOutName).c_str());
        }
        buffer.consume(m);
        moved += m;
    }
    // Only a directly written file has a header to refresh; staged sound has not reached the
    // output yet.
    if (!writesStaging() && !playing) {
        const double outputTime = buffer.readCount() / static_cast<double>(mSampleRate);
        if (header_update_due(!mNotSeekable, mHeaderInterval, outputTime, mLastHeaderUpdate)) {
            updateHeaders();
            mLastHeaderUpdate = outputTime;
        }
    }
    return available;
}

// ---- Finish

void Ocanal_Son::finishOutput() {
    // Makes a second call harmless. The flag is set before the work, so a pass that throws is not
    // repeated on frames already partly written.
    if (mFinished) return;
    mFinished = true;
    if (writesStaging() && isLastChannel()) {
        // In-place is tested first because copy_in_place also applies the gain when both options
        // are set.
        if (mInPlace)
            copy_in_place();
        else
            normalise();
    }
    if (isLastChannel() && mPlaying && playbackOpen()) {
        // Comes after normalise(), which is what feeds the ring when the sound was staged.
        drainPlayback();
    } else if (isLastChannel() && mProgress) {
        mProgress->lastShown = -Globals::kUnsetPosition;  // shown whatever was shown last
        showProgress();
    }
    warnOverflow();
}

// ---- Print

void Ocanal_Son::printParams() {
    print_info("\n%s\n", lang_getmessage("ocanal-son:moduletype"));
    Module_OCanal::printParams();
    if (mPlaying) {
        print_param_line(lang_getmessage("ocanal-son:playing"));
        print_param_line(lang_getmessage("ocanal-son:playbufsize"), mLatency);
    } else if (!mInPlace) {
        print_param_line(lang_getmessage("ocanal-son:soundformat"), sound_format_name(mMajorFormat));
    }
    // Channel codes other than 1, 2 and 4 are shown as "many".
    const char* layout = mChannelCode == 1   ? "ocanal-son:mono"
                         : mChannelCode == 2 ? "ocanal-son:stereo"
                         : mChannelCode == 4 ? "ocanal-son:quad"
                                             : "ocanal-son:many";
    print_param_line(lang_getmessage("ocanal-son:nchans"), lang_getmessage(layout));
    if (!mPlaying) {
        // The size is shown in bits, so 2 bytes print as 16.
        const std::string packing =
            format_key(mSampleIsInt ? "ocanal-son:short" : "ocanal-son:float", mSampleBytes * 8);
        print_param_line(lang_getmessage("ocanal-son:packingformat"), packing.c_str());
    }
    // Shown in kHz: 44100 prints as 44.1.
    print_param_line(lang_getmessage("ocanal-son:srate"), mSampleRate / 1000.0);
    if (mNormalise) {
        print_param_line(lang_getmessage("ocanal-son:normalizationlevel"), static_cast<double>(mNormLevel));
        print_param_line(lang_getmessage("ocanal-son:printtempname"), mTempText);
    }
    print_param_line(lang_getmessage("ocanal-son:info"), mInfo ? 1 : 0);
    print_param_line(lang_getmessage("ocanal-son:meta"), mMeta ? 1 : 0);
}
