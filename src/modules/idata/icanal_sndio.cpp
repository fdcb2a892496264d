/*
 * Reads the samples of one input channel from a sound file and delivers them window by window,
 * each with its frame header. Construction joins the channel to its input, opens or shares a
 * reader, fixes the time range and window sizes, and attaches extra files to mix. Channel 0 must
 * be built first: later channels copy its range and rely on the f0 data and mix list it loaded.
 * Each run then has readFrame advance the position and fill the frame, and completes the header
 * from the result. Settings, break-point tables, mix lists and the count of live channels are
 * shared through mGlobals.
 */
#include "modules/idata/icanal_sndio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/connexion.h"
#include "modules/idata/icanal_mixlist.h"
#include "modules/idata/icanal_report.h"
#include "runtime/cnumber.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/globals.h"

using icanal_detail::fatal_key;
using icanal_detail::format_key;
using krv_2_99_94::InternalError;
using krv_2_99_94::ParameterError;

namespace {

constexpr const char* kContext = "Module_Canal_sndio::Module_Canal_sndio::";
// Channels of this type do not take a short read as the end of the input, and run sets their phase
// reversal by a rule of its own.
constexpr uint32_t kPositionChannelType = 2;

// Negative zero counts as silent, a NaN does not, and a count of zero gives true.
bool all_zero(const float* samples, int count) {
    for (int i = 0; i < count; ++i)
        if (samples[i] != 0.0f) return false;
    return true;
}

// The mask drops the sample encoding and byte order, leaving the container. Containers without a
// text give nullptr, which printParams must handle.
const char* format_key_of(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_RAW: return "ocanal-son:raw";
        case 0xA0000: return "ocanal-son:carltavik";
        case SF_FORMAT_AIFF: return "ocanal-son:aiff";
        case SF_FORMAT_AU: return "ocanal-son:next";
        case SF_FORMAT_SD2: return "ocanal-son:sdii";
        case SF_FORMAT_WAV: return "ocanal-son:wav";
        default: return nullptr;
    }
}

}  // namespace

const ClassTag& Module_Canal_sndio::classTag() {
    // castTo compares tags by address, so this one static object is the class's identity; the text
    // in it plays no part in the comparison.
    static const ClassTag tag{"Module_Canal_sndio"};
    return tag;
}

void* Module_Canal_sndio::castTo(const ClassTag& tag) {
    if (&tag == &classTag()) return this;
    return Module_Canal::castTo(tag);
}

Module_Canal_sndio::Module_Canal_sndio(Globals* settings, InputParams* record, int channel, int track,
                                       uint32_t type)
    : Module_Canal(settings, channel, track, type) {
    mEndCheck = 1;
    // Must precede construct, which finds the other channels of the input through mModules.
    joinInput(*record);
    try {
        construct(*record);
    } catch (...) {
        // A constructor that throws does not get its destructor run, so without this the list
        // would keep a pointer to a destroyed channel.
        unregister();
        throw;
    }
}

Module_Canal_sndio::~Module_Canal_sndio() {
    mGlobals->mLiveInputChannels = 0;
    if (mInPlaceInput) finishInPlace();
    // The last channel lets go of the input's mix list; chains still holding it keep it alive.
    if (mGlobals->mNumChannels == mChannel + 1) mGlobals->mMixLists[mTrack].reset();
    unregister();
}

// Takes the channel off its input's list without deleting it. A missing list or an absent entry is
// accepted.
void Module_Canal_sndio::unregister() {
    if (!mModules) return;
    auto it = std::find(mModules->begin(), mModules->end(), static_cast<Module*>(this));
    if (it != mModules->end()) mModules->erase(it);
}


// The order of the steps carries dependencies: the reader supplies rate and length for the
// positions, the positions and f0 data feed the automatic window, the window table must be filled
// before initWindows, and the mix list must exist before the channel count is settled.
void Module_Canal_sndio::construct(InputParams& record) {
    Globals& settings = *mGlobals;
    selectChannel(record);

    // The record has to belong to this track, as the settings below are filed under mTrack.
    if (record.mInputIndex != mTrack) {
        std::string text;
        format_string(text,
                      "bug in Module_Canal_sndio::Module_Canal_sndio track numbers track %d mTrack %d params->mTrack "
                      "%d does not match\n",
                      mTrack, mTrack, record.mInputIndex);
        throw InternalError(kContext, text, -1);
    }
    mAutoIncrement = record.mStepAuto;
    mSyncParams = record.mSyncPc;
    if (mSyncParams && !mAutoIncrement)
        throw ParameterError(kContext,
                             "Parameter change locking '-sync_pc' cannot be combined with a fixed analysis step '-I'",
                             -1);
    mCentreFirst = record.mCentred;
    mSampleRate = record.mRateFactor;
    mFileLength = kUnknownLength;

    const bool pattern = usesPattern(record);
    std::string name = record.mFileName ? record.mFileName : "";
    if (pattern) {
        mSoundPattern = name;
        // The file for the first value is the input proper; addPatternFiles adds the files from
        // value 1 onwards.
        name = substitutePattern(record, 0);
    }

    MixList parsed;  // the mix-list file, read before the positions: it may move the begin
    if (opensOwnReader(record)) {
        OutputParams& output = settings.mOutput[0];
        const bool inPlace = output.mInPlace && !output.mInPlaceHandle;
        openInputSound(*this, name.c_str(), inPlace);
        mOwnsReader = 1;
        if (inPlace) takeInPlace();
        if (mKeepMulti && mChanSelected && mChannel == record.mChannel) output.mOutputChannel = mChannel;
        readMetadata();
    } else {
        shareReader(record);
    }
    if (mChannel == 0 && !record.mMixList.empty()) parsed = readMixListFile(record.mMixList, mSampleRate, mInfo.channels);

    takePositions(record, parsed);
    loadF0File(record.mF0File);

    const BPTypeE windowType = static_cast<BPTypeE>(mWindowBpfType);
    // Despite its name, mWindowSizeGiven switches the automatic window on here, and mWindowSize is
    // then not read.
    mAutoWin = record.mWindowSizeGiven;
    if (mAutoWin)
        setUpAutomaticWindow(record);
    else if (record.mWindowSize > 0)
        settings.mBPF.setConstant(windowType, record.mWindowSize / mSampleRate);
    settings.initWindows(mTrack, mSampleRate);
    // A step in seconds wins over one in samples and is written back to the record: 0.01 s at
    // 48000 becomes 480.
    if (record.mStepSeconds > 0) record.mStepSamples = record.mStepSeconds * mSampleRate;
    mCount = windowSizeAt(mBegin.seconds);
    mStep = record.mStepSamples;

    checkFftSize();
    record.mOutChannelCount = mChannels;
    mUseF0Samples = !mF0_bpf->isEmpty() && settings.mAnalysis[mTrack].mVuDem != 0;
    loadVufFile(record.mVufFile, mChannel == 0);
    // Channel 0 builds the list for the whole input. A pattern with a single value needs none,
    // since that file is already open as the input.
    if (mChannel == 0 && (!record.mMixList.empty() || (pattern && record.mFilePatItems.size() > 1)))
        createMixList(record, std::move(parsed));
    // After createMixList, because addPatternFiles raises mChannels, and before takeMixList, which
    // ends the run if the entries have not been sized for this channel.
    setChannelCount(record);

    mRefPos = 0;
    if (mInPlaceInput) placeInPlaceWriter();
    settings.mBPF.readBPminval(BPT_TRANSPOSITION);  // an empty transposition is an internal error here
    createOutputFrame();
    takeMixList();
    createProgressClock(record);
}

// Channel 0 opens a reader in any case. With keep-multi and a selection, so does the selected
// channel, or channel 1 when channel 0 is the selected one. With three channels and 2 selected, 0
// and 2 open and 1 shares with 0; with 0 selected, 0 and 1 open and 2 shares with 1.
bool Module_Canal_sndio::opensOwnReader(const InputParams& record) const {
    if (mChannel == 0) return true;
    // The processed chain and the pass-through chains never share a ring: they read at different paces.
    if (mKeepMulti && mChanSelected) return mChannel == record.mChannel || (mChannel == 1 && record.mChannel == 0);
    return false;
}

void Module_Canal_sndio::shareReader(const InputParams& record) {
    // Has to mirror opensOwnReader: when channel 0 is the selected one its reader is kept to
    // itself, and the others share that of channel 1.
    const size_t index = mKeepMulti && mChanSelected && record.mChannel == 0 ? 1 : 0;
    Module_Canal_sndio* source =
        index < mModules->size() ? module_cast<Module_Canal_sndio>((*mModules)[index]) : nullptr;
    if (!source || source == this || !source->mReader)
        throw InternalError(kContext, "no channel of the input to share the sound file with\n", -1);
    // Everything that opening the file would have set is copied along, since the positions and
    // window sizes computed next depend on the rate and length.
    mReader = source->mReader;
    mSoundName = source->mSoundName;
    mInfo = source->mInfo;
    mFormat = source->mFormat;
    mChannels = source->mChannels;
    mSampleKind = source->mSampleKind;
    mBytesPerSample = source->mBytesPerSample;
    mFileLength = source->mFileLength;
    mSampleRate = source->mSampleRate;
}

// Copies the file's descriptive chunks to the output settings. mMetaPresent makes this happen
// once, so the first channel with a reader of its own supplies them.
void Module_Canal_sndio::readMetadata() {
    OutputParams& output = mGlobals->mOutput[0];
    if (!output.mMeta || output.mMetaPresent) return;
    SNDFILE* handle = mReader->handle();

    SF_BROADCAST_INFO broadcast{};
    if (sf_command(handle, SFC_GET_BROADCAST_INFO, &broadcast, sizeof broadcast) == SF_TRUE) {
        // Kept as the raw bytes of the libsndfile structure, so whoever reads them back must use
        // the same structure layout.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&broadcast);
        output.mBroadcastInfo.assign(bytes, bytes + sizeof broadcast);
    } else {
        output.mBroadcastInfo.clear();
    }
    output.mInstrument.clear();
    if ((mFormat & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV) {
        SF_INSTRUMENT instrument{};
        if (sf_command(handle, SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(&instrument);
            output.mInstrument.assign(bytes, bytes + sizeof instrument);
        }
    }
    if (const char* software = sf_get_string(handle, SF_STR_SOFTWARE)) output.mSoftware = software;
    double peak = 0.0;
    // The command succeeds only if the header stores a peak. Just that fact is kept; the value
    // itself is dropped.
    output.mPeakChunk = sf_command(handle, SFC_GET_SIGNAL_MAX, &peak, sizeof peak) == SF_TRUE;
    output.mMetaPresent = true;
}

// Settles begin, end and effective length. Channel 0 derives them from the record and the mix
// entries; the other channels copy its values, so all channels of an input cover the same range.
void Module_Canal_sndio::takePositions(const InputParams& record, const MixList& mixList) {
    Globals& settings = *mGlobals;
    if (mChannel != 0) {
        const Module_Canal* first = module_cast<Module_Canal>((*mModules)[0]);
        mBegin.assignAtRate(first->mBegin, mSampleRate);
        mEnd.assignAtRate(first->mEnd, mSampleRate);
    } else {
        mBegin.seconds = 0.0;
        mBegin.samples = 0;
        if (record.mBegin.hasSeconds() || record.mBegin.hasSamples()) {
            mBegin.assignAtRate(record.mBegin, mSampleRate);
        } else {
            // A mix entry that starts before the input moves the begin back to it.
            int64_t earliest = 0;
            for (const MixFile& file : mixList.files)
                for (const std::vector<MixEntry>& entries : file.entries)
                    for (const MixEntry& entry : entries) earliest = std::min(earliest, entry.start);
            // A start of -4800 at rate 48000 moves the begin to -0.1 s. The search starts from 0,
            // so entries that start later do not move it, and a begin given in the record takes
            // precedence over all of this.
            if (earliest < 0) {
                mBegin.samples = earliest;
                mBegin.seconds = static_cast<double>(earliest) / mSampleRate;
            }
        }
        mEnd.assignAtRate(record.mEnd, mSampleRate);
    }
    mEndGiven = mEnd;

    // A given end wins over the file's length. With neither, the unknown marker is passed on and
    // not used in arithmetic.
    const int64_t end = mEnd.hasSamples() ? mEnd.samples : mFileLength;
    mEffLength = end == kUnknownLength ? kUnknownLength : end - mBegin.samples;
    // A begin (-B) at or after the end (-E or the end of the sound) leaves nothing to process: the run
    // would write an empty file. An empty sound without them gives an empty sound.
    const bool rangeGiven = record.mBegin.hasSeconds() || record.mBegin.hasSamples() || record.mEnd.hasSeconds() ||
                            record.mEnd.hasSamples();
    if (mChannel == 0 && rangeGiven && mEffLength != kUnknownLength && mEffLength <= 0)
        fatal_key("icanal:emptyrange", mBegin.seconds, static_cast<long long>(mBegin.samples),
                  static_cast<double>(end) / mSampleRate, static_cast<long long>(end));
    if (mChannel == 0 && mTrack == 0) {
        // The settings keep a pointer to this member, so the channel must outlive its use there.
        settings.mFirstInputBegin = &mBegin;
        // An unknown length has no duration to show progress against.
        settings.mEffDuration = mEffLength == kUnknownLength ? 0.0 : static_cast<double>(mEffLength) / mSampleRate;
        settings.mBPF.rangeStart = mBegin.seconds;
        if (mEnd.hasSeconds())
            settings.mBPF.rangeEnd = mEnd.seconds;
        else if (mFileLength != kUnknownLength)
            settings.mBPF.rangeEnd = static_cast<double>(mFileLength) / mSampleRate;
    }
}

// Channel 0 loads the data and the other channels only select their stream in it. A file that
// cannot be read or holds nothing ends the run, so the automatic window can count on data once a
// name was given.
void Module_Canal_sndio::loadF0File(const std::string& name) {
    mF0File = name;
    if (name.empty()) return;
    if (mChannel == 0) {
        try {
            mF0_bpf->init(name.c_str());
        } catch (const krv::KRVError& failure) {
            print_info("%s", failure.what());
            fatal_key("icanal:f0filereaderror", name.c_str(), -1);
        }
        if (mF0_bpf->isEmpty()) fatal_key("icanal:f0filereaderror", name.c_str(), -1);
    }
    if (!mF0_bpf->isEmpty()) mF0_bpf->selectStream(mChannel);
}

// Splits the text at separators and matches each word against a prefix followed directly by a
// number: "fm80,pf3" sets the minimum to 80 and the periods to 3. Repeated separators are skipped,
// but a leading one is an error. Unknown words and malformed numbers only give a warning.
void Module_Canal_sndio::readAutomaticWindowText(const std::string& text) {
    std::vector<std::string> tokens(1);
    for (char c : text) {
        if (c == ',' || c == ';' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r')
            tokens.emplace_back();
        else
            tokens.back() += c;
    }
    if (!text.empty() && tokens.front().empty())
        throw ParameterError("icanal::\n", format_key("icanal:badparam", text.c_str()), -1);
    struct Setting {
        const char* prefix;
        int field;  // 0 f0 minimum, 1 periods per window, 2 f0 maximum, 3 master channel
    };
    // The first matching prefix wins and case matters, so fm and fM differ. None of these prefixes
    // begins another; a new one that extends an existing entry must stand before it.
    static const Setting kSettings[] = {{"fm", 0}, {"f0min", 0},     {"pf", 1}, {"periodfac", 1},
                                        {"fM", 2}, {"f0max", 2},     {"mc", 3}, {"masterchannel", 3}};
    for (const std::string& token : tokens) {
        if (token.empty()) continue;
        const Setting* setting = nullptr;
        for (const Setting& candidate : kSettings)
            if (token.rfind(candidate.prefix, 0) == 0) {
                setting = &candidate;
                break;
            }
        const char* number = setting ? token.c_str() + std::strlen(setting->prefix) : nullptr;
        const char* end = number;
        const double value = number ? krv::c_strtod(number, &end) : 0.0;
        // A setting without its number is as unknown as a word that names none.
        if (!setting || end == number || *end != '\0' || !std::isfinite(value)) {
            icanal_detail::warning_key("icanal:badautoMPar", token.c_str());
            continue;
        }
        switch (setting->field) {
            case 0: mF0Min = static_cast<float>(value); break;
            case 1: mPeriodFac = static_cast<float>(value); break;
            case 2: mF0Max = static_cast<float>(value); break;
            // Clamped before the cast, because converting a double outside the integer's range is
            // undefined. Negative numbers of -1 or less become -1, which the caller replaces by
            // its default.
            default: mMasterChannel = static_cast<int32_t>(std::clamp(value, -1.0, 65535.0)); break;
        }
    }
}

// Finds the f0 limits and derives the window sizes from them. The f0 data must be loaded and the
// positions settled beforehand.
void Module_Canal_sndio::setUpAutomaticWindow(const InputParams& record) {
    if (mF0_bpf->isEmpty()) throw ParameterError("icanal::", "auto  window size requires F0 bpf as input\n", -1);
    mPeriodFac = 4.0f;
    // Minimum 0 and maximum -1 stand for limits not given and trigger the search below.
    mF0Min = 0.0f;
    mF0Max = -1.0f;
    mMasterChannel = -1;
    readAutomaticWindowText(record.mWindowAutoText);
    if (mMasterChannel < 0) mMasterChannel = mChanSelected && record.mChannel == 0 ? 1 : 0;
    MBPF& f0 = *mF0_bpf;
    f0.selectStream(mMasterChannel);

    // The analysed segment: the given end, else the end of a file of known length.
    const double begin = mBegin.seconds;
    double end = endTime();
    if (!mEnd.hasSeconds() && mFileLength != kUnknownLength) end = static_cast<double>(mFileLength) / mSampleRate;
    // The limits from the text count only as a pair with a nonzero minimum and a maximum not below
    // it. Otherwise the search replaces both, even if one of them was given.
    if (mF0Min == 0 || mF0Max < mF0Min) {
        const int row = f0.rowFor(mMasterChannel);
        double smallest = 0, largest = 0;
        auto take = [&](double v) {
            // Zeros are skipped for the minimum, as they would otherwise win over the real values.
            if (v > 0 && (smallest == 0 || v < smallest)) smallest = v;
            if (v > largest) largest = v;
        };
        take(f0.getValueById(mMasterChannel, begin));
        take(f0.getValueById(mMasterChannel, end));  // also reads a lazy file that far
        const std::vector<double>& times = f0.rowTimes(row);
        const std::vector<double>& values = f0.rowValues(row);
        for (size_t k = 0; k < times.size(); ++k)
            if (times[k] >= begin && times[k] <= end) take(values[k]);
        mF0Min = static_cast<float>(smallest);
        mF0Max = static_cast<float>(largest);
    }
    // A zero limit would become a division by zero in the window sizes below.
    if (mF0Min == 0 || mF0Max == 0)
        throw ParameterError("icanal::",
                             "auto winsize::error::mF0_bpf does not contain non zero values in the given sound segment. "
                             "You need to set minf0 and maxf0 limits for the auto control explicitly\n",
                             -1);
    if (mChannel == 0) {
        BPF& sizes = mGlobals->mBPF.slots[mWindowBpfType];
        sizes.clear();
        // The lowest f0 gives the longest window: 4 periods at limits 80 and 400 give 0.05 s here
        // and 0.01 s at the second point, at most a second later. Both extremes are thus in the
        // table before construct calls initWindows.
        sizes.push_back({begin, mPeriodFac / mF0Min});
        sizes.push_back({std::min(end, begin + 1), mPeriodFac / mF0Max});
    }
}

// The first input sets the number of chains and the second adapts to it, so the first must be set
// up earlier.
void Module_Canal_sndio::setChannelCount(InputParams& record) {
    Globals& settings = *mGlobals;
    if (mTrack != 0) {
        MixList* second = settings.mMixLists[mTrack].get();
        if (second && mChannel == 0) {
            for (MixFile& file : second->files) file.entries.resize(static_cast<size_t>(std::max(0, settings.mNumChannels)));
            // The second input cannot add chains: with 2 running and a mix list of 4 channels, the
            // count stays 2.
            record.mOutChannelCount = std::min(settings.mNumChannels, std::max(mChannels, second->channels));
        }
        return;
    }
    const bool oneChain = mChanSelected && !mKeepMulti;
    const MixList* list = settings.mMixLists[mTrack].get();
    const int count = std::max(mChannels, list ? list->channels : 0);
    // Raises the number but does not lower it, and a single selected chain leaves it alone.
    if (settings.mNumChannels < count && !oneChain) settings.mNumChannels = count;
    if (list && mChannel == 0)
        for (MixFile& file : settings.mMixLists[mTrack]->files) file.entries.resize(static_cast<size_t>(count));
    // Only a channel the input does not have is refused: "-C2" on a stereo file runs one chain.
    if (mChanSelected && record.mChannel >= mChannels)
        fatal_key("icanal:chanexceed", record.mChannel + 1, record.mOutChannelCount, mSoundName.c_str());
    OutputParams& input = settings.mOutput[1];
    input.mFileName = "Input SoundFile Parameters";
    input.mSoundFormat = mFormat & SF_FORMAT_TYPEMASK;
    setOutputDefaults();
}

// Joins the pattern's files and those of the mix-list file into one list, pattern files first.
// Only the latter set its channel count, because addPatternFiles adds to mChannels directly: three
// stereo files under a pattern take it from 2 to 6.
void Module_Canal_sndio::createMixList(const InputParams& record, MixList parsed) {
    auto list = std::make_shared<MixList>();
    if (usesPattern(record)) addPatternFiles(record, *list);
    list->channels = parsed.channels;
    for (MixFile& file : parsed.files) list->files.push_back(std::move(file));
    mGlobals->mMixLists[mTrack] = std::move(list);
}

// Keeps a hold on the input's list only if some file feeds this channel, so readFrame can tell
// from mMixList alone whether there is anything to mix.
void Module_Canal_sndio::takeMixList() {
    const std::shared_ptr<MixList>& list = mGlobals->mMixLists[mTrack];
    if (!list) return;
    bool entries = false;
    for (const MixFile& file : list->files) {
        if (file.entries.size() < static_cast<size_t>(mProcChan) + 1) fatal_key("icanal:mixfile_init_error");
        entries = entries || file.hasEntriesFor(mProcChan);
    }
    if (entries) mMixList = list;
}

void Module_Canal_sndio::setOutputDefaults() {
    OutputParams& input = mGlobals->mOutput[1];
    const int count = mGlobals->mNumChannels;
    // A selection without keep-multi runs one chain; keep-multi keeps every channel.
    const bool oneChain = (mChanSelected && !mKeepMulti) || count == 1;
    // Counts other than 1, 2 and 4 share code 5, so 3 and 6 chains get the same one.
    input.mChannelCode = oneChain ? 1 : count == 2 ? 2 : count == 4 ? 4 : 5;
    input.mSampleBytes = mBytesPerSample;
    input.mSampleIsInt = static_cast<int>(mSampleKind);
}

void Module_Canal_sndio::reset() {
    mEnded = 0;
    Module_Canal::reset();
}

// ---- Steps

int Module_Canal_sndio::readPassThrough(bool& silent) {
    // Written as a negation so that a position which compares false, such as a NaN, also ends the
    // chain.
    if (!(mRefPos < endIndex())) {
        std::fill(mOutFrame->mData.begin(), mOutFrame->mData.end(), 0.0f);
        silent = true;
        return -1;
    }
    // A pass-through chain follows the output time of the processed chain.
    mStep *= mTimeFactor;
    // Taking the difference of two aligned positions, not aligning the step itself, keeps rounding
    // from adding up over successive hops.
    const double displacement = alignPosition(mHopStart + mStep) - alignPosition(mHopStart);
    advance(displacement, std::fabs(mStep));
    mOutFrame->resize(mCount, true);
    float* samples = mOutFrame->mData.data();
    const int64_t start = readStart();
    int64_t got = 0;
    if (mProcChan < fileChannels()) {
        got = mReader->readchannel(samples, start, mCount, mProcChan);
    } else {
        // The chain has no such channel in the file. Channel 0 is read only for its sample count,
        // which detects the end, and its samples are then overwritten with zeros.
        got = fileChannels() > 0 ? mReader->readchannel(samples, start, mCount, 0) : 0;
        std::fill(samples, samples + mCount, 0.0f);
        silent = true;
    }
    if (!mEnd.hasSamples() && got < mCount) setEndIndex(start + got);
    if (!silent) silent = all_zero(samples, mCount);
    return 0;
}

// Moves to the next position and fills the output frame; 0 means a frame was delivered, -1 that
// the input is over. silent tells the caller that the frame holds only zeros.
int Module_Canal_sndio::readFrame(bool& silent) {
    silent = false;
    double displacement = 0.0;
    if (get_depl(displacement) == kEndOfPositions) return -1;
    if (mPassThrough) return readPassThrough(silent);

    // run sets mEnded while it still delivers the last frame, so the end shows up on the call
    // after that, unless mRunOn keeps the channel going.
    if (mRunOn || !mEnded) {
        advance(displacement, std::fabs(mStep));
        mOutFrame->resize(mCount, true);
        float* samples = mOutFrame->mData.data();
        const int64_t start = readStart();
        const bool uncentredWindows = mWindowMode && !mCentreFirst;
        int64_t valid = 0;
        // An uncentred window reaching past a known end is silenced as a whole, not filled in
        // part. Reporting all samples as valid keeps it from being taken for a short read.
        if (uncentredWindows && mEnd.hasSamples() && start + mCount > mEnd.samples) {
            std::fill(samples, samples + mCount, 0.0f);
            silent = true;
            valid = mCount;
        } else {
            if (mProcChan < fileChannels()) {
                valid = mReader->readchannel(samples, start, mCount, mProcChan);
            } else {
                // A channel the file does not have: zeros, over the file's extent so that the end stays in step.
                valid = fileChannels() > 0 ? mReader->readchannel(samples, start, mCount, 0) : 0;
                std::fill(samples, samples + mCount, 0.0f);
                silent = true;
            }
            // The longest contributor decides, so the input does not end while a mixed file still
            // has samples.
            if (mMixList) valid = std::max(valid, mixInto(samples, silent));
        }
        if (!mEnd.hasSamples() && mType != kPositionChannelType && valid < mCount) {
            // A short read reveals the end: start 47616 with 384 valid samples of 1024 puts it at
            // 48000.
            setEndIndex(start + valid);
            if (uncentredWindows) {
                std::fill(samples, samples + mCount, 0.0f);
                silent = true;
            }
        }
        if (!silent) silent = all_zero(samples, mCount);
        return 0;
    }
    std::fill(mOutFrame->mData.begin(), mOutFrame->mData.end(), 0.0f);
    silent = true;
    return -1;
}

void Module_Canal_sndio::fillPassThroughHeader(int64_t start) {
    FrameHeader& header = mOutFrame->mHeader;
    const double rate = mSampleRate;
    header.mEndOfData = 0;
    // Samples of the window that lie before the end, kept between 0 and mCount: start 47800 and
    // end 48000 leave 200 of 1024.
    const double valid = std::max(0.0, std::min(static_cast<double>(mCount), endIndex() - static_cast<double>(start)));
    header.mSampleCount = static_cast<int32_t>(valid);
    header.mExt.mWinLength = static_cast<int32_t>(valid);
    mMaxCount = INT_MAX;
    // Continues from the previous frame's end time, which is still in the header and must be read
    // before the entries are overwritten below.
    const double from = mFirst || header.origTimes.size() < 2 ? start / rate : header.origTimes[1];
    const double to = std::min(mRefPos / rate, endTime());
    header.origTimes.resize(2);
    header.origTimes[0] = from;
    header.origTimes[1] = to;
    header.frameStep = std::fabs(mStep);
    header.inframeStep = mLastAdvance;
    fillRunningTime(to);
}

// Delivers one frame and returns 0, or marks the end of data and returns -1. The first-frame flag
// is cleared only at the bottom, because the header and the phase test still depend on it.
int Module_Canal_sndio::run(bool) {
    FrameHeader& header = mOutFrame->mHeader;
    const double rate = mSampleRate;
    if (mFirst) header.mSampleRate = rate;
    bool silent = false;
    if (readFrame(silent) == -1) {
        header.mSampleCount = 0;
        mOutFrame->mZeroFrame = silent;
        header.mEndOfData = 1;
        header.mTime = mRefPos / rate;
        // The end frame covers an empty stretch at the last time delivered, so times do not jump
        // at the end.
        const double last = header.origTimes.empty() ? header.mTime : header.origTimes[header.origTimes.size() - 1];
        header.origTimes.resize(2);
        header.origTimes[0] = header.origTimes[1] = last;
        // The scheduler steps ended channels again: only the first end counts.
        if (mOneMore) {
            mOneMore = 0;
            if (--mGlobals->mLiveInputChannels == 0 && mProgress) {
                mProgress->lastShown = -kUnsetTime;  // as never shown: the final progress is shown
                horloge_update(mGlobals, mProgress);
            }
        }
        if (mSavedInfo) mSavedInfo->origTimes.clear();
        return -1;
    }

    mOutFrame->mZeroFrame = silent;
    header.mTime = mRefPos / rate;
    const int64_t start = readStart();
    if (mPassThrough) {
        fillPassThroughHeader(start);
    } else {
        // The frame that reaches the end is still delivered; mEnded takes effect in the next
        // readFrame.
        if (fillFrameContents(start, silent, mEndCheck)) mEnded = 1;
        saveOutputInfo();
        header.mVecF = mGlobals->mHostUserData;
    }
    if (mType == kPositionChannelType) {
        // A backward start has no short-backward flag: its advance is negated instead.
        header.mPhaseReversal = !mFirst && isBackward();
        if (mFirst && isBackward()) header.inframeStep = -header.inframeStep;
    } else {
        // Marks short backward moves only, less than a third of the window: with 1024 samples the
        // bound is -341, so an advance of -100 is marked while -400 and 0 are not.
        const int q = -mCount / 3;
        header.mPhaseReversal = q < header.inframeStep && header.inframeStep < 0;
    }

    if (mProgress) {
        // Held at the end of the progress range, since the last window may be positioned beyond
        // it.
        horloge_settime(mProgress, static_cast<float>(std::min(mProgress->start + mProgress->duration, mRefPos / rate)));
        horloge_update(mGlobals, mProgress);
    }
    mFirst = 0;
    return 0;
}

// ---- Print

void Module_Canal_sndio::printParams() {
    Module_Canal::printParams();
    const bool pattern = !mSoundPattern.empty();
    if (pattern)
        print_param_line(lang_getmessage("icanal:soundpattern"), mSoundPattern.c_str());
    else
        print_param_line(lang_getmessage("icanal:soundname"), mSoundName.c_str());
    const char* key = format_key_of(mFormat);
    print_param_line(lang_getmessage("ocanal-son:soundformat"), key ? lang_getmessage(key) : "unknown");
    // With a pattern the name line shows the pattern, so the opened file is listed here with the
    // mixed ones, provided it has this channel.
    if (pattern && mProcChan < fileChannels()) print_param_line(lang_getmessage("icanal:mixfile"), mSoundName.c_str());
    if (const MixList* list = mGlobals->mMixLists[mTrack].get())
        for (const MixFile& file : list->files)
            if (file.hasEntriesFor(mProcChan)) print_param_line(lang_getmessage("icanal:mixfile"), file.name.c_str());
}
