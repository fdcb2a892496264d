/*
 * Delivers one audio channel of a sound that an embedding host writes into a ring in the settings
 * object. Each run() reads a window from the ring, describes it in the output frame, plans the
 * following step with get_depl() and advance(), and leaves in mMemDataHop the number of new frames
 * wanted. The ring, its write index and the request are shared by the input's channels: channel 0
 * prepares and pads the ring, and the last channel renews or clears the request. The channels must
 * therefore run in ascending order, with the host writing between rounds.
 */
#include "modules/idata/memana/ica-num-mem.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "modules/connexion.h"
#include "modules/idata/memana/host_frame_ext.h"
#include "modules/idata/memana/icanal-specdata.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/globals.h"

using krv_2_99_94::InternalError;
using krv_2_99_94::ParameterError;

namespace {

constexpr const char* kContext = "Canal_Num_Mem::Canal_Num_Mem::";
constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
constexpr double kNoBreak = 4611686018427387904.0;   // 2^62

double ratio_of_cents(double cents) { return std::pow(2.0, cents / 1200.0); }

// The mask drops bits 4 to 7 before the comparison, so 0x302 and 0x342 both match, while 0x303
// does not.
bool multiplying_mixer(const Globals& g) { return (g.mProc.mMixerType & 0xf0f) == 0x302; }

}  // namespace

Canal_Num_Mem::Canal_Num_Mem(Globals* settings, InputParams* record, int channel, int track)
    : Module_Canal(settings, channel, track, kType) {
    joinInput(*record);
    try {
        construct(*record);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the entry in mModules has to go
        // here or the list would keep a pointer to a dead object.
        unregister();
        throw;
    }
}

Canal_Num_Mem::~Canal_Num_Mem() { unregister(); }

bool Canal_Num_Mem::isLastChannel() const { return mGlobals->mNumChannels == mChannel + 1; }

void Canal_Num_Mem::unregister() {
    if (!mModules) return;
    auto it = std::find(mModules->begin(), mModules->end(), static_cast<Module*>(this));
    if (it != mModules->end()) mModules->erase(it);
}

void Canal_Num_Mem::construct(InputParams& record) {
    Globals& g = *mGlobals;
    mAutoIncrement = record.mStepAuto;
    mSyncParams = record.mSyncPc;
    if (mSyncParams && !mAutoIncrement)
        throw ParameterError(kContext,
                             "Parameter change locking '-sync_pc' cannot be combined with a fixed analysis step '-I'",
                             -1);
    selectChannel(record);
    if (record.mInputIndex != mTrack) {
        std::string text;
        format_string(text,
                      "bug in Canal_Num_Mem::Canal_Num_Mem track numbers track %d mTrack %d params->mTrack %d does not "
                      "match\n",
                      mTrack, mTrack, record.mInputIndex);
        fatal_error("%s", text.c_str());
    }
    mAtBreak = 0;
    mCentreFirst = record.mCentred;
    // Nothing tells a memory input its rate but the command line.
    mSampleRate = memory_input_rate(record, mTrack, kContext);
    mFileLength = kUnknownLength;
    const double rate = mSampleRate;

    if (record.mWindowSize > 0) g.mBPF.setConstant(static_cast<BPTypeE>(mWindowBpfType), record.mWindowSize / rate);
    g.initWindows(mTrack, rate);
    // The ring holds one window and is read from its oldest frame: a window that changes size
    // would read frames of an earlier hop.
    if (g.mWindowSizes[mTrack].size() > 1) throw ParameterError(kContext, lang_getmessage("ica-num-mem:varwindow"), -1);
    if (record.mStepSeconds > 0) record.mStepSamples = record.mStepSeconds * rate;
    mIncrement = record.mStepSamples;
    // With a fixed step the oversampling follows from it: a window of 1024 and a step of 128 give
    // 8. With automatic steps the value in the settings stands.
    if (!mAutoIncrement && mIncrement > 0) g.mOversamp = g.mWinSizeMax[mTrack] / mIncrement;
    mCount = windowSizeAt(0.0);
    checkFftSize();
    mCount = blockFrames() ? 0 : mCount;

    set_memory_output_defaults(g, record, mChanSelected);
    mBegin.seconds = 0.0;
    mBegin.samples = 0;
    mEnd = TimePosition();
    mEndGiven = mEnd;
    loadVufFile(record.mVufFile, mChannel == 0);
    if (mChannel == 0) {
        if (mTrack == 0) g.mFirstInputBegin = &mBegin;
        g.mBPF.rangeStart = 0.0;
        g.mBPF.rangeEnd = kUnsetTime;
    }
    mSampleKind = 0;
    mBytesPerSample = 4;
    mEffLength = kUnknownLength;
    mChannels = std::max(1, g.mNumChannels);

    mDescription = "module icanal num-mem";
    createOutputFrame();
    mOutFrame->mKind = mType;
    createProgressClock(record);
    mParamRecord.assign(g.mChannelBlock.begin(), g.mChannelBlock.end());
    // Comes last, because reset() sizes the ring from the window, mBegin and mChannels set up
    // above.
    reset();
}

void Canal_Num_Mem::reset() {
    Module_Canal::reset();
    Globals& g = *mGlobals;
    if (mChannel == 0) {
        const int window = windowSizeAt(mBegin.seconds);
        norvix::Vector<float>& ring = g.mHostSpectrum[mTrack];
        ring.resize(mChannels * window);
        std::fill(ring.begin(), ring.end(), 0.0f);
        g.mRingWritePos[mTrack] = 0;
        g.mRingWraps[mTrack] = 0;
        // A first window that starts before the data needs only the part inside it.
        const int64_t start = readStart();
        // With a window of 1024 and a start of -512 the host is asked for 512 frames. They fill
        // the first half of the zeroed ring and the write index moves to frame 512, so reading
        // from there gives 512 zeros and then the new frames. A window wholly before the data asks
        // for none.
        g.mMemDataHop[mTrack] = start < 0 ? static_cast<int>(std::max<int64_t>(0, start + window)) : 0;
    }
    g.mMemDataStarted[0][mTrack] = true;
}

// ---- Steps

namespace {

// The ring index the host left, checked: reading elsewhere would leave the ring.
int checked_ring_index(const Globals& g, int track, int channels) {
    const int size = g.mHostSpectrum[track].size();
    const int index = g.mRingWritePos[track];
    // An empty ring fails here too, since index 0 is not below size 0. With two channels, index 7
    // is refused because it points into the middle of a frame.
    if (index < 0 || index >= size || index % channels != 0) {
        std::string text;
        format_string(text, "ring write index %d does not lie on a frame of the input's sample ring of %d values\n",
                      index, size);
        throw InternalError("Canal_Num_Mem::run::", text, -1);
    }
    return index;
}

}  // namespace

bool Canal_Num_Mem::readRing() {
    Globals& g = *mGlobals;
    float* samples = mOutFrame->mData.data();
    if (mCount == 0) return true;
    if (mProcChan >= mChannels) {
        std::fill(samples, samples + mCount, 0.0f);
        return true;
    }
    const norvix::Vector<float>& ring = g.mHostSpectrum[mTrack];
    const int size = ring.size();
    int index = checked_ring_index(g, mTrack, mChannels) + mProcChan;
    bool silent = true;
    for (int i = 0; i < mCount; ++i) {
        samples[i] = ring[index];
        silent = silent && samples[i] == 0.0f;
        index += mChannels;
        // One subtraction is enough because a frame is never longer than the ring. Two channels
        // and four frames make a size of 8: from write index 6, channel 1 reads 7, 1, 3 and 5.
        if (index >= size) index -= size;  // the ring is whole frames: the channel offset stays
    }
    return silent;
}

// Channel 0 writes the zeros for all channels before any of them reads, and the last channel
// clears the request so that it is not padded twice. Clearing it sooner would spoil the end index
// that later channels compute from it in run().
void Canal_Num_Mem::padRingAtEnd() {
    Globals& g = *mGlobals;
    if (mChannel == 0) {
        norvix::Vector<float>& ring = g.mHostSpectrum[mTrack];
        const int size = ring.size();
        const int64_t count = static_cast<int64_t>(std::max(0, g.mMemDataHop[mTrack])) * mChannels;
        if (count > 0 && size > 0) {
            int index = checked_ring_index(g, mTrack, mChannels);
            for (int64_t i = 0; i < count; ++i) {
                ring[index] = 0.0f;
                if (++index == size) {
                    index = 0;
                    ++g.mRingWraps[mTrack];
                }
            }
            g.mRingWritePos[mTrack] = index;
        }
    }
    if (isLastChannel()) g.mMemDataHop[mTrack] = 0;
}

int Canal_Num_Mem::run(bool) {
    Globals& g = *mGlobals;
    FrameHeader& header = mOutFrame->mHeader;
    const double rate = mSampleRate;
    if (mFirst) header.mSampleRate = rate;

    if (g.mHostInputDone) {
        // The request still pending counts frames the host did not write, so the data ends that
        // far before the window does: a start of 4096, a count of 1024 and a request of 256 give
        // 4864. This must precede padRingAtEnd(), which clears the request on the last channel.
        if (!mEnd.hasSamples()) setEndIndex(readStart() + mCount - g.mMemDataHop[mTrack]);
        padRingAtEnd();
        if (mHopStart > endIndex()) {
            if (mOneMore) {
                mOneMore = 0;
            } else {
                header.mSampleCount = 0;
                mOutFrame->mZeroFrame = 1;
                header.mEndOfData = 1;
                return kRunEnd;
            }
        }
    }

    mOutFrame->resize(mCount, true);
    bool silent;
    if (g.mHostNoData[mTrack]) {
        std::fill(mOutFrame->mData.begin(), mOutFrame->mData.end(), 0.0f);
        silent = true;
    } else {
        silent = readRing();
    }

    if (g.mHostReposition[mTrack]) {
        // mRefPos already holds the position planned by the last step. Taking back the last
        // advance, rounded to half samples, gives the previous frame's position: 1128 less 128 is
        // 1000, so a host position of 900 makes the advance -100.
        const double previous = mRefPos - std::rint(2 * mLastAdvance) / 2;
        mRefPos = g.mHostNewPosition[mTrack];
        mLastAdvance = mRefPos - previous;
    }

    mOutFrame->mZeroFrame = silent;
    header.mTime = mRefPos / rate;
    fillFrameContents(readStart(), silent, false);
    if (!mFirst) header.frameStep = mStep;  // signed: a host repositioning may step back
    header.mVecF = g.mHostUserData;
    FrameExtHeader& ext = header.mExt;
    if (const FloatTripleVectors* values = g.mFrameExt.get()) {
        ext.mvFloatExt = values->floats;
        ext.mvTripleExt = values->triples;
    }
    auto& record = header.mSmallG;
    // Values beyond the capacity of the header's vector are dropped. The block was copied at the
    // end of the previous run(), so a change the host makes between two steps appears one frame
    // later.
    record.resize(std::min<int>(static_cast<int>(mParamRecord.size()), record.capacity()));
    for (int k = 0; k < record.size(); ++k) record[k] = mParamRecord[static_cast<size_t>(k)];
    saveOutputInfo();

    if (mProgress) {
        horloge_settime(mProgress, static_cast<float>(mRefPos / rate));
        horloge_update(mGlobals, mProgress);
    }

    // Cleared before get_depl(), which would otherwise take its first-step branch and return a
    // zero displacement.
    mFirst = 0;
    double displacement = 0.0;
    get_depl(displacement);
    advance(displacement, mStep);
    mParamRecord.assign(g.mChannelBlock.begin(), g.mChannelBlock.end());
    // A repositioning can move backward: nothing new is needed then.
    if (isLastChannel()) g.mMemDataHop[mTrack] = std::max(0, static_cast<int>(mLastAdvance));
    return kRunFrame;
}

// ---- Hop and segment description

bool Canal_Num_Mem::followInput1() {
    if (mTrack != 1) return false;
    const std::vector<Module*>* list = mGlobals->mInput[0].mStepList;
    const Module_Canal* leader = list && !list->empty() ? module_cast<Module_Canal>(list->front()) : nullptr;
    if (!leader) return false;
    // The step input 1 holds at this moment is copied. When the mixer multiplies, only the step is
    // shared and this channel's own segment description stays.
    mStep = leader->mStep;
    if (!multiplying_mixer(*mGlobals)) mSegments = leader->mSegments;
    return true;
}

// Describes a fixed step as one segment with values at both ends. The tables are read from start,
// which can differ from mHopStart after a repositioning, while the positions stay on the hop grid.
void Canal_Num_Mem::fixedStepDescription(double start, double step) {
    SegmentDescription& s = mSegments;
    BPFTable& table = mGlobals->mBPF;
    const double end = start + step / mSampleRate;
    const double d0 = table.valueAt(BPT_DILATION, start, false);
    const double d1 = table.valueAt(BPT_DILATION, end, true);
    s.pointDilation = {d0, d1};
    s.segmentDilation = {(d0 + d1) / 2};
    s.transposition = {ratio_of_cents(table.valueAt(BPT_TRANSPOSITION, start, false)),
                       ratio_of_cents(table.valueAt(BPT_TRANSPOSITION, end, true))};
    s.envTransposition = {ratio_of_cents(table.valueAt(BPT_ENV_TRANSPOSITION, start, false)),
                          ratio_of_cents(table.valueAt(BPT_ENV_TRANSPOSITION, end, true))};
    s.transpositionNC = {ratio_of_cents(table.valueAt(BPT_TRANSPOSITION_NC, start, false)),
                         ratio_of_cents(table.valueAt(BPT_TRANSPOSITION_NC, end, true))};
    if (mModulation) {
        mModulation->redrawIfDue();
        mModulation->apply(start, end, s.segmentDilation[0], s.transposition[0], s.transposition[1],
                           s.envTransposition[0], s.envTransposition[1]);
    }
    twoPointCompensation();
    // Multiplied in after twoPointCompensation(), so the compensation meets transposition without
    // this factor. Ratios of 2.0 and 1.5 end up as 3.0.
    for (size_t i = 0; i < 2; ++i) s.transposition[i] *= s.transpositionNC[i];
    s.positions = {mHopStart, mHopStart + step};
}

int Canal_Num_Mem::get_depl(double& displacement) {
    const double rate = mSampleRate;
    const double u = mHopStart / rate;
    if (mFirst) {
        firstDescription();
        if (mSyncParams) {
            mNextBreak = nextBreakTime(u, 1, isLastChannel());
            mAtBreak = std::fabs(mNextBreak - u) <= u * kEpsilon;
        }
        displacement = 0.0;
        mStep = 0.0;
        return 0;
    }

    // After a repositioning by the host the reference position has left the hop grid.
    const double off = alignPosition(mHopStart) - mRefPos;
    // With an aligned hop start of 1000 and a reference position of 900, off is 100 and the tables
    // are read 100 samples earlier, at the place the host chose.
    const bool drifted = std::fabs(off) > 0.5;
    const double start = drifted ? u - off / rate : u;
    bool fromDrift = false;

    if (mAutoIncrement) {
        if (!followInput1()) {
            Module_Canal* partner = otherInputChannel();
            if (!mSyncParams) {
                adapt_segdisplacement(partner, start, 1, kNoBreak);
                fromDrift = drifted;
            } else {
                // Starting one epsilon past the break just reached, 1.0 s becoming 1 + 2^-52,
                // keeps the search from beginning on that same break.
                const double from = mAtBreak ? mNextBreak * (1 + kEpsilon) : u;
                const double next = nextBreakTime(from, 1, isLastChannel());
                adapt_segdisplacement(partner, from, 1, next);
                const double lastPosition = mSegments.positions.back();
                // The step ends where the adapted segment ends, which may not be the break;
                // mAtBreak records whether the two coincide within rounding.
                mStep = lastPosition - mHopStart;
                mNextBreak = next;
                mAtBreak = next * kEpsilon >= std::fabs(next - lastPosition / rate);
            }
        }
    } else {
        mStep = mIncrement;
        fixedStepDescription(start, mIncrement);
    }

    if (fromDrift) {
        // A drifted step goes on from the host's position: 900 plus a step of 128 gives a
        // displacement of 128, if alignPosition() changes nothing. The other branch would give
        // 1000 + 128 - 900 = 228 and so return to the hop grid. The segment positions are then
        // moved by off towards that grid.
        displacement = alignPosition(start * rate + mStep) - mRefPos;
        for (double& position : mSegments.positions) position += off;
    } else {
        displacement = alignPosition(mHopStart + mStep) - mRefPos;
    }
    return 0;
}

// ---- Print

void Canal_Num_Mem::printParams() {
    const Globals& g = *mGlobals;
    print_info("\n%s\n", lang_getmessage(mTrack == 0 ? "ica-num-mem:moduletype" : "ica-num-mem:moduletype-slave"));
    if (mAutoIncrement) {
        print_param_line(lang_getmessage("ica-num-mem:oversampling_ana"), g.mOversamp);
        print_param_line(lang_getmessage("ica-num-mem:oversampling_synth_skip"), g.mSynSkip);
        print_param_line(lang_getmessage("ica-num-mem:increment-auto"), g.mWinSizeMin[mTrack] / g.mOversamp);
    } else {
        print_param_line(lang_getmessage("ica-num-num:increment"), mIncrement);
    }
    Module_Canal::printParams();
}

Module* new_canal_num_mem(Globals* settings, InputParams* record, int channel, int track) {
    if (record->mInputType != "num-mem")
        fatal_error("%s", lang_getmessage(track == 0 ? "krv:badchantype1" : "krv:badchantype2"));
    // Only an allocation failure ends the run here; a ParameterError or InternalError from the
    // constructor reaches the caller.
    try {
        return new Canal_Num_Mem(settings, record, channel, track);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_canal_num_mem", failure.what());
    }
}
