/*
 * Keeps the position state that sound input channels share and turns it into frame headers. After
 * construction has fixed the begin, the end and the tables, reset places the first frame and
 * obtains the first hop. Each hop pairs get_depl, which a derived class supplies and which
 * describes the hop in mSegments, with advance, which moves the reference position and picks the
 * next count. readStart and fillFrameContents then work from that state, so they belong after
 * advance. Windows are centred on the reference position, while blocks end on it. Tables and
 * window sizes live in the settings and are shared by the channels of a track.
 */
#include "modules/idata/icanal.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "modules/connexion.h"
#include "modules/idata/icanal_report.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/globals.h"

using icanal_detail::fatal_key;
using icanal_detail::format_key;
using icanal_detail::warning_key;

namespace {

void copy_to(const std::vector<double>& from, norvix::Vector<double>& to) {
    to.resize(static_cast<int>(from.size()));
    for (size_t k = 0; k < from.size(); ++k) to[static_cast<int>(k)] = from[k];
}

// A break-point table holds data when its first stream has a point.
bool has_data(const MBPF& table) { return !table.isEmpty(); }

}  // namespace

// ---- Module_Canal_Base

const ClassTag& Module_Canal_Base::classTag() {
    static const ClassTag tag{"Module_Canal_Base"};
    return tag;
}

// The end of the cast chain: derived classes try their own tag first and pass unknown ones down,
// so null means that no class on the way matched.
void* Module_Canal_Base::castTo(const ClassTag& tag) { return &tag == &classTag() ? this : nullptr; }

// ---- Module_Canal

const ClassTag& Module_Canal::classTag() {
    static const ClassTag tag{"Module_Canal"};
    return tag;
}

Module_Canal::Module_Canal(Globals* settings, int channel, int track, uint32_t type)
    : Module_Canal_Base(settings, channel, track, type),
      mF0_bpf(&settings->mF0Bpf[track]),
      mVuf_bpf(&settings->mVufBpf[track]),
      mWindowBpfType(BPT_WINSIZE_IN1 + track) {
    // Neutral values for a single segment: ratios and dilation of 1 at two boundaries. The
    // positions stay empty until a hop is described, and fillFrameContents allows for that.
    mSegments.pointDilation = {1.0, 1.0};
    mSegments.transposition = {1.0, 1.0};
    mSegments.envTransposition = {1.0, 1.0};
    mSegments.transpositionNC = {1.0, 1.0};
    mSegments.segmentDilation = {1.0};
    mModulation = InputModulation::create(settings->mProc);
}

void Module_Canal::joinInput(InputParams& record) {
    ++mGlobals->mLiveInputChannels;
    mOneMore = 1;
    mWindowMode = record.mWindowMode;
    mKeepMulti = record.mChannelK;
    mRunOn = record.mRunOn;
    mParOver = record.mParover;
    // The list belongs to the record, so it has to outlive the channel. Channels must be built in
    // channel order, since others look up the front entry as the first channel.
    mModules = record.mStepList;
    mModules->push_back(this);
}

Module_Canal::~Module_Canal() {
    mGlobals->mLiveInputChannels = 0;
    horloge_free(mProgress);
}

void* Module_Canal::castTo(const ClassTag& tag) {
    if (&tag == &classTag()) return this;
    return Module_Canal_Base::castTo(tag);
}

DataFrame* Module_Canal::connect(DataFrame*) { return nullptr; }

// ---- Shared construction steps

void Module_Canal::selectChannel(const InputParams& record) {
    mChanSelected = record.mChannelGiven;
    if (!mChanSelected) {
        mProcChan = static_cast<int16_t>(mChannel);
        mPassThrough = 0;
        return;
    }
    const int selected = record.mChannel;
    // With channel 1 selected out of three and all of them kept, channels 0 and 2 keep their own
    // number and pass through. Without keeping, the channel takes number 1 and is processed.
    mProcChan = static_cast<int16_t>(mKeepMulti ? mChannel : selected);
    mPassThrough = mProcChan != selected;
}

void Module_Canal::checkFftSize() {
    if (!mWindowMode) return;
    AnalysisParams& analysis = mGlobals->mAnalysis[mTrack];
    const int largest = mGlobals->mWinSizeMax[mTrack];
    if (analysis.mFftSize >= largest) return;
    const int old = analysis.mFftSize;
    // The size only ever grows, to the next power of two that holds the largest window: 3000
    // samples need 4096.
    int size = 1;
    while (size < largest) size *= 2;
    // A positive exponent is folded into the size, so 4096 with 1 becomes 8192. It is then cleared
    // so that it cannot be applied a second time.
    if (analysis.mFftNp > 0) {
        size <<= analysis.mFftNp;
        analysis.mFftNp = 0;
    }
    analysis.mFftSize = size;
    if (analysis.mFftNp < 0) warning_key("leccmd:Mtoobig", mCount, old, size);
}

void load_vuf_table(Globals& settings, MBPF& table, const std::string& name, int channel, double beginTime) {
    if (name.empty()) return;
    if (channel == 0) {
        try {
            table.init(name.c_str());
        } catch (const krv::KRVError& failure) {
            print_info("%s", failure.what());
            fatal_key("icanal:vuffilereaderror", name.c_str(), -1);
        }
        if (!has_data(table)) fatal_key("icanal:vuffilereaderror", name.c_str(), -1);
    }
    // Channel 0 has to come first. A later channel that finds the table still empty returns
    // without selecting a stream.
    if (!has_data(table)) return;
    table.selectStream(channel);
    if (table.rowCount() == 1 && table.rowTimes(0).size() == 1 && table.getValue(0, beginTime) < 0)
        settings.mNegativeVuf = true;
}

void Module_Canal::loadVufFile(const std::string& name, bool firstChannel) {
    mVufFile = name;
    (void)firstChannel;  // the same as channel 0 for every caller
    // Needs mBegin to be set already, because the test for a single negative point reads the table
    // at the begin time.
    load_vuf_table(*mGlobals, *mVuf_bpf, name, mChannel, mBegin.seconds);
}

void Module_Canal::createOutputFrame() {
    mOutFrame = new_dataframe(mGlobals->mWinSizeMax[mTrack], 4096, true);
    mOutFrame->mWriter = this;
    // The sample rate is copied into the header here, so mSampleRate has to be known before this
    // call.
    mOutFrame->mHeader.mSampleRate = mSampleRate;
    mOutFrame->mZeroFrame = 0;
    mKind = kKindInput;
    mBranch = 1;
}

void Module_Canal::createProgressClock(const InputParams& record) {
    if (mTrack != 0 || record.mT == 0) return;
    // One channel per input owns the clock: the selected one when the others merely pass through,
    // otherwise the last one.
    const bool here = mKeepMulti && mChanSelected ? mChannel == record.mChannel
                                                   : mGlobals->mNumChannels == mChannel + 1;
    if (!here) return;
    // An unknown length gives a clock without a percentage.
    const double duration = mEffLength == kUnknownLength ? 0.0 : static_cast<double>(mEffLength) / mSampleRate;
    mProgress = horloge_new(mBegin.seconds, duration, 0, record.mT);
}

void Module_Canal::placeFirstFrame() {
    // Block frames start empty: the first displacement is 0.
    const int c = blockFrames() ? 0 : mCount;
    mCount = c;
    const double begin = static_cast<double>(mBegin.samples);
    // Half a sample for an even count, nothing for an odd one.
    const double half = ((c + 1) % 2) / 2.0;
    if (mRunOn || (!mPassThrough && (!mCentreFirst || !mWindowMode))) {
        if (blockFrames()) {
            mRefPos = mHopStart = begin + c;
        } else {
            // The first window begins on the begin position instead of being centred there. With
            // begin 0 and a count of 1024, mRefPos is 511.5 and mHopStart 511, and readStart gives
            // 0.
            mRefPos = begin + (c - 1) / 2.0;
            mHopStart = mRefPos - half;
        }
    } else {
        // Centred on the begin position: with begin 0 and a count of 1024, mRefPos is 0.5 and
        // readStart gives -511, so the first half of the window reaches back before the begin.
        mHopStart = begin;
        mRefPos = blockFrames() ? std::rint(begin) : std::rint(begin) + half;
    }
}

// ---- Positions and steps

void Module_Canal::setEndIndex(int64_t index) {
    // Samples and seconds are set together, because the end test uses the index and the running
    // time uses the seconds.
    mEnd.samples = index;
    mEnd.seconds = static_cast<double>(index) / mSampleRate;
}

void Module_Canal::setEndTime(double seconds) {
    mEnd.seconds = seconds;
    mEnd.samples = static_cast<int64_t>(std::rint(seconds * mSampleRate));
}

int Module_Canal::tableWindowSize(int track, double length) const {
    // Beyond the int range no table size is nearer than the largest or the smallest.
    const double clamped = std::isnan(length) ? 0.0 : std::clamp(std::rint(length), -2147483648.0, 2147483647.0);
    return mGlobals->mWindowSizes[track][mGlobals->findWindowIndex(track, static_cast<int>(clamped))];
}

int Module_Canal::windowSizeAt(double time) {
    double duration;
    // The window spans mPeriodFac periods of f0: 4 periods at 100 Hz last 0.04 s, or 1764 samples
    // at 44100 Hz before the nearest table size is taken. mF0Max has to be set to a positive limit
    // first, as its initial -1 would make the duration negative.
    if (mAutoWin) {
        double f0 = mF0_bpf->getValueById(mMasterChannel, time);
        if (!(f0 >= mF0Min)) f0 = mF0Min;  // a NaN counts as the minimum too
        if (f0 > mF0Max) f0 = mF0Max;
        duration = mPeriodFac / f0;
    } else {
        duration = mGlobals->mBPF.valueAt(static_cast<BPTypeE>(mWindowBpfType), time, false);
    }
    return tableWindowSize(mTrack, duration * mSampleRate);
}

int Module_Canal::advance(double displacement, double step) {
    mLastAdvance = displacement;
    // The reference position moves before the count is chosen, because the window size is looked
    // up at the new position.
    mRefPos += displacement;
    if (blockFrames()) {
        // A block holds the samples it moves over; a jump far ahead would need more than it can count.
        if (!(std::rint(displacement) <= INT_MAX)) fatal_key("icanal:blocktoolong", displacement, INT_MAX);
        // A displacement of 300.4 gives a block of 300 samples, one of -200 gives an empty block.
        mCount = std::max(0, static_cast<int>(std::rint(displacement)));  // a backward block moves without samples
    } else
        mCount = windowSizeAt(mRefPos / mSampleRate);
    mHopStart += step;
    return mCount;
}

int64_t Module_Canal::readStart() const {
    // The first sample of a window centred on mRefPos: 1000.5 with a count of 1024 starts at 489.
    if (!blockFrames()) return static_cast<int64_t>(std::rint(mRefPos - (mCount - 1) / 2.0));
    // A block ends at mRefPos: at 1300 with 300 samples it starts at 1000, just after the samples
    // before it.
    return static_cast<int64_t>(std::rint(mRefPos - mCount));
}

double Module_Canal::alignPosition(double x) const {
    // Puts a position where a window of the current count can be centred: 100.3 becomes 100.5 for
    // an even count and 100 for an odd one.
    if (!blockFrames()) return std::rint(x) + ((mCount + 1) % 2) / 2.0;
    return std::rint(x);
}

void Module_Canal::reset() {
    mFirst = 1;
    mOneMore = 1;
    // The size at the begin time is needed first, since placeFirstFrame derives the reference
    // position from mCount.
    const int c = windowSizeAt(mBegin.seconds);
    mGlobals->mInputRate = mSampleRate;
    mGlobals->mChannelResetCounts = 0;
    // fillRunningTime may have moved the end during the previous run, so the given one is
    // restored.
    mEnd = mEndGiven;
    mCount = blockFrames() ? 0 : c;
    placeFirstFrame();
    if (mModulation) mModulation->restart();
    mTimeFactor = 1.0;
    mMaxCount = INT_MAX;
    double displacement = 0.0;
    // mFirst is still 1 here, so a derived class can tell that this call asks for the first hop.
    // advance must follow, as it uses the mStep that get_depl leaves behind.
    get_depl(displacement);
    advance(displacement, mStep);
    mOutFrame->mHeader.mEndOfData = 0;
}

// ---- Frame contents

void Module_Canal::fillRunningTime(double firstValue) {
    FrameHeader& header = mOutFrame->mHeader;
    if (mFirst) {
        header.inSegEndTime = firstValue;
        return;
    }
    const double previous = header.inSegEndTime;
    // Running time does not go back: when the end lies before the time already reported, the end
    // is moved up to that time and the header keeps its value.
    if (endTime() < previous) {
        setEndTime(previous);
        return;
    }
    // The size of the step counts, not its sign, so running time also grows while reading
    // backward. From 1.00 s a step of -480 at 48000 Hz leads to 1.01 s.
    header.inSegEndTime = std::min(endTime(), previous + std::fabs(mStep) / mSampleRate);
}

bool Module_Canal::fillFrameContents(int64_t start, bool silent, bool endCheck) {
    // A backward block has no samples at all, but reads backward just the same.
    // The memory input moves backward only when its host repositions it.
    constexpr uint32_t kMemoryChannelType = 3;
    if (mLastAdvance < 0 && !mRunOn && mType != kMemoryChannelType && (mCount > 0 || blockFrames()))
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("icanal:readingsoundbackwardwithout-Iposnotsupported"));

    FrameHeader& header = mOutFrame->mHeader;
    FrameExtHeader& ext = header.mExt;
    const double rate = mSampleRate;
    const double time = mRefPos / rate;
    const std::vector<double>& positions = mSegments.positions;

    header.mEndOfData = 0;
    copy_to(mSegments.segmentDilation, header.pc_stretch_factors);
    copy_to(mSegments.transposition, header.transp_factors);
    header.origTimes.resize(static_cast<int>(positions.size()));
    for (size_t k = 0; k < positions.size(); ++k)
        header.origTimes[static_cast<int>(k)] = std::min(positions[k] / rate, endTime());
    // Envelope transposition is reduced to one factor for the whole hop, the inverse of the mean
    // inverse ratio over its segments.
    header.transp_ke_factor = 1.0 / meanInverseRatio(positions, mSegments.envTransposition);

    // The first frame has no hop behind it, so an eighth of the count stands in: 128 for 1024
    // samples.
    if (mFirst) {
        header.frameStep = header.inframeStep = mCount / 8.0;
    } else {
        // frameStep is a length without sign, while inframeStep keeps the direction, which the
        // phase reversal test below depends on.
        header.frameStep = std::fabs(mStep);
        header.inframeStep = mLastAdvance;
    }
    // Has to follow the filling of origTimes, whose last entry starts the running time. It may
    // also move mEnd, which the sample count and the end test below read.
    fillRunningTime(header.origTimes.empty() ? time : header.origTimes[header.origTimes.size() - 1]);

    const bool forward = mLastAdvance >= 0;
    if (forward) {
        // Samples past the end are not counted: a start of 9800, a count of 1024 and an end of
        // 10000 leave 200, and a start beyond the end leaves 0. mWinLength below still holds the
        // full count.
        const double valid = std::min(static_cast<double>(mCount), endIndex() - static_cast<double>(start));
        header.mSampleCount = static_cast<int32_t>(std::max(0.0, valid));
    } else {
        header.mSampleCount = mCount;
    }
    ext.mWinLength = mCount;

    bool last = false;
    if (!mRunOn && endCheck && !positions.empty()) {
        // The boundaries show which way the hop runs. Forward, the frame is the last when the hop
        // reaches the end index; backward, when it comes down to the begin. Equal boundaries count
        // as forward.
        const bool increasing = positions.back() >= positions.front();
        last = increasing ? positions.back() >= endIndex() : positions.back() <= static_cast<double>(mBegin.samples);
    }
    header.mSegmentEnd = last;
    // Marks backward steps shorter than a third of the window. With a count of 1024 the limit is
    // -341, so a step of -200 sets the flag, while -400 or any forward step does not.
    const int q = -mCount / 3;
    header.mPhaseReversal = q < header.inframeStep && header.inframeStep < 0;

    if (mFixedF0 >= 0)
        ext.mF0 = mFixedF0;
    else if (has_data(*mF0_bpf))
        ext.mF0 = mF0_bpf->getValueById(mChannel, time);
    if (mUseF0Samples) {
        // With one segment and an oversampling of 8 this makes 9 values, 128 samples apart in a
        // window of 1024, the last one lying at start + mCount.
        const int count = static_cast<int>(std::rint(1 + mParOver * mGlobals->mOversamp));
        ext.mvF0_Sub.resize(count);
        double smallest = INFINITY;
        for (int i = 0; i < count; ++i) {
            const double offset = count > 1 ? static_cast<double>(mCount) * i / (count - 1) : 0.0;
            const double f0 = mF0_bpf->getValueById(mChannel, (static_cast<double>(start) + offset) / rate);
            ext.mvF0_Sub[i] = f0;
            smallest = std::min(smallest, f0);
        }
        // The list is used whole or not at all: one value of zero or less empties it.
        if (!(smallest > 0)) ext.mvF0_Sub.clear();
    }
    if (has_data(*mVuf_bpf)) ext.mVUFreq = mVuf_bpf->getValueById(mChannel, time);

    // An empty frame that is not silent leaves the previous limit in place.
    if (mCount > 0)
        mMaxCount = mCount;
    else if (silent)
        mMaxCount = INT_MAX;
    return last;
}

// ---- Print

void Module_Canal::printParams() {
    const double rate = mSampleRate;
    print_param_line(lang_getmessage("ica:track"), mTrack + 1);

    const BPTypeE type = static_cast<BPTypeE>(mWindowBpfType);
    const double smallest = mGlobals->mBPF.readBPminval(type);
    const double largest = mGlobals->mBPF.readBPmaxval(type);
    // A constant window size is printed once; a varying one as its range in samples, followed by
    // every size in the track's table.
    if (smallest != largest) {
        print_param_line(lang_getmessage("ica:Mminmax"), static_cast<int>(std::rint(smallest * rate)),
                         static_cast<int>(std::rint(largest * rate)));
        for (int size : mGlobals->mWindowSizes[mTrack]) print_param_line(lang_getmessage("ica:M"), size);
    } else {
        print_param_line(lang_getmessage("ica:M"), static_cast<int>(std::rint(smallest * rate)));
    }

    const char* layout = mChannels == 1   ? "ocanal-son:mono"
                         : mChannels == 2 ? "ocanal-son:stereo"
                         : mChannels == 4 ? "ocanal-son:quad"
                                          : "ocanal-son:many";
    print_param_line(lang_getmessage("ocanal-son:nchans"), lang_getmessage(layout));
    const std::string packing =
        format_key(mSampleKind ? "ocanal-son:short" : "ocanal-son:float", 8 * mBytesPerSample);
    print_param_line(lang_getmessage("ocanal-son:packingformat"), packing.c_str());
    print_param_line(lang_getmessage("icanal:samplerate"), rate / 1000);

    if (mFileLength != kUnknownLength) {
        const long long length = mFileLength;
        const long long begin = mBegin.samples;
        print_param_line(lang_getmessage("icanal:duration"), length / rate, length);
        print_param_line(lang_getmessage("icanal:start"), mBegin.seconds, begin);
        // Without an end position the end of the file stands in for it, so the effective duration
        // runs from the begin to the file's end.
        if (mEnd.hasSamples()) {
            print_param_line(lang_getmessage("icanal:end"), mEnd.seconds, static_cast<long long>(mEnd.samples));
            print_param_line(lang_getmessage("icanal:eduration"), mEffLength / rate,
                             static_cast<long long>(mEffLength));
        } else {
            print_param_line(lang_getmessage("icanal:end"), length / rate, length);
            print_param_line(lang_getmessage("icanal:eduration"), length / rate - mBegin.seconds, length - begin);
        }
    } else {
        print_param_line(lang_getmessage("icanal:duration_unknown"));
    }

    if (mChanSelected) {
        print_param_line(lang_getmessage("icanal:processchan"), mProcChan + 1);
        print_param_line(lang_getmessage(mKeepMulti ? "icanal:keepmultitrue" : "icanal:keepmultifalse"));
    } else {
        print_param_line(lang_getmessage("icanal:processall"));
    }

    const char* unset = lang_getmessage("general:unset");
    print_param_line(lang_getmessage("icanal:f0file"), mF0File.empty() ? unset : mF0File.c_str());
    if (has_data(*mF0_bpf)) print_param_line(lang_getmessage("icanal:f0_channel_to_stream"), mF0_bpf->streamIdOf(mChannel));
    print_param_line(lang_getmessage("icanal:vuffile"), mVufFile.empty() ? unset : mVufFile.c_str());
    // The stream number is printed only when the table has data; a file name alone is not enough.
    if (has_data(*mVuf_bpf))
        print_param_line(lang_getmessage("icanal:vuf_channel_to_stream"), mVuf_bpf->streamIdOf(mChannel));
    if (mModulation) mModulation->printParams();
}
