/*
 * Decides how far a "num-num" input channel moves at each hop and into which subsegments the hop
 * is divided. get_depl returns a zero displacement on the first call; later it takes a fixed step,
 * copies the step of input 1 through followInput1, or lets adapt_segdisplacement work one out. The
 * chosen step goes into mStep and the subsegment positions, in samples, into mSegments. When
 * synchronised to parameter breaks, mNextBreak and mAtBreak carry the state from one hop to the
 * next, so the calls must come in hop order.
 */
#include "modules/idata/ica-num-num.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "modules/connexion.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/globals.h"

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
// Takes the place of a break time when hops are not synchronised; it lies far beyond any real time
// in seconds.
constexpr double kNoBreak = 4611686018427387904.0;   // 2^62
constexpr uint32_t kPositionChannelType = 2;          // the channel driven by a position file

// Mixers that multiply the inputs (type code masked with 0xf0f).
bool multiplying_mixer(const Globals& g) { return (g.mProc.mMixerType & 0xf0f) == 0x302; }

}  // namespace

Canal_Num_Num::Canal_Num_Num(Globals* settings, InputParams* record, int channel, int track)
    : Module_Canal_sndio(settings, record, channel, track, 1) {
    mOutFrame->mKind = mType;
    mDescription = "module icanal num-num";
    placeFirstFrame();
    mAtBreak = 0;
    mIncrement = record->mStepSamples;
}

Module_Canal* Canal_Num_Num::firstChannelOfInput1() const {
    if (mTrack != 1) return nullptr;
    const std::vector<Module*>* list = mGlobals->mInput[0].mStepList;
    return list && !list->empty() ? module_cast<Module_Canal>(list->front()) : nullptr;
}

// Without mKeepMulti only the channel with the highest index answers true: of 2 channels, channel
// 0 gives false and channel 1 true.
bool Canal_Num_Num::consumesBreaks() const {
    return mKeepMulti ? !mPassThrough : mGlobals->mNumChannels == mChannel + 1;
}

int Canal_Num_Num::get_depl(double& displacement) {
    const double rate = mSampleRate;
    const double u = mHopStart / rate;
    if (mFirst) {
        firstDescription();
        if (mSyncParams) {
            mNextBreak = nextBreakTime(u, 1, consumesBreaks());
            // The tolerance grows with u and is 0 at u = 0, so the comparison includes equality to
            // let a break exactly at 0 count.
            mAtBreak = std::fabs(mNextBreak - u) <= u * kEpsilon;
        }
        // Input 2 that follows input 1 ends with it, not at its own end.
        const Module_Canal* leader = firstChannelOfInput1();
        if (mAutoIncrement && leader && leader->mType != kPositionChannelType) mEndCheck = 0;
        displacement = 0.0;
        mStep = 0.0;
        return 0;
    }

    if (!mAutoIncrement) {
        // Fixed step: mParOver equal segments over the hop.
        mStep = mIncrement;
        const int segments = mParOver;
        std::vector<double>& positions = mSegments.positions;
        positions.resize(static_cast<size_t>(segments) + 1);
        // Start 1000, step 512 and mParOver 2 give 1000, 1256, 1512: one position more than there
        // are segments.
        for (int i = 0; i <= segments; ++i) positions[static_cast<size_t>(i)] = mHopStart + i * mStep / segments;
        evalSegments();
    } else if (!followInput1()) {
        Module_Canal* partner = otherInputChannel();
        if (!mSyncParams) {
            adapt_segdisplacement(partner, u, 1, kNoBreak);
        } else {
            // Hops end on the break points of the parameters; the next one starts just after.
            const double start = mAtBreak ? mNextBreak * (1 + kEpsilon) : u;
            const double next = nextBreakTime(start, 1, consumesBreaks());
            adapt_segdisplacement(partner, start, 1, next);
            const double lastPosition = mSegments.positions.back();
            mStep = lastPosition - mHopStart;
            mNextBreak = next;
            const double gap = std::fabs(next - lastPosition / rate);
            // Compared in seconds with a tolerance relative to the break time, since going through
            // samples and back can round. Input 2 gets twice the tolerance of input 1.
            mAtBreak = mTrack == 1 ? next * kEpsilon >= gap : next * 2 * kEpsilon > gap;
        }
    }
    // The absolute end position is aligned first and made relative to mRefPos afterwards, so the
    // alignment applies to the position and not to the step.
    displacement = alignPosition(mHopStart + mStep) - mRefPos;
    return 0;
}

// Returning false changes nothing and leaves get_depl to compute its own step; true means mStep is
// set.
bool Canal_Num_Num::followInput1() {
    const Module_Canal* leader = firstChannelOfInput1();
    const FrameHeaderBase* peer = mPeerInfo;
    if (!leader || leader->mType == kPositionChannelType || !peer || peer->origTimes.empty()) return false;
    const bool leaderKnown = leader->mFileLength != kUnknownLength;
    const bool ownKnown = mFileLength != kUnknownLength;
    if (!leaderKnown && ownKnown)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("ica-num-num:autodeplacementnotsupp"));

    // May be scaled below by the ratio of the two lengths: 512 with 200000 samples against 100000
    // for input 1 becomes 1024.
    mStep = peer->frameStep;
    // Two streams joined by a multiplying mixer keep the description of the previous hop.
    if (leaderKnown || ownKnown || !multiplying_mixer(*mGlobals)) {
        SegmentDescription& s = mSegments;
        const auto& vectorA = peer->pc_stretch_factors;
        const auto& vectorB = peer->transp_factors;
        const auto& interval = peer->origTimes;
        s.segmentDilation.assign(vectorA.begin(), vectorA.end());
        s.transposition.assign(vectorB.begin(), vectorB.end());
        // The peer holds one envelope factor for the whole frame, so its inverse is repeated for
        // every time: 2 becomes 0.5 throughout.
        s.envTransposition.assign(s.transposition.size(), 1.0 / peer->transp_ke_factor);
        s.transpositionNC.assign(s.transposition.size(), 1.0);
        s.positions.resize(static_cast<size_t>(interval.size()));
        // Times are in seconds, so this channel's own rate gives its positions: 0.5 s at 44100 Hz
        // is 22050.
        for (int k = 0; k < interval.size(); ++k) s.positions[static_cast<size_t>(k)] = interval[k] * mSampleRate;
    }
    // Both inputs reach their ends together.
    if (leaderKnown && ownKnown && multiplying_mixer(*mGlobals) && leader->mEffLength != 0)
        mStep *= static_cast<double>(mEffLength) / static_cast<double>(leader->mEffLength);
    return true;
}

void Canal_Num_Num::printParams() {
    print_info("\n%s\n", lang_getmessage(mTrack == 0 ? "ica-num-num:moduletype" : "ica-num-num:moduletype-slave"));
    if (mAutoIncrement) {
        Globals& g = *mGlobals;
        const double O = g.mOversamp;
        print_param_line(lang_getmessage("ica-num-mem:oversampling_ana"), O);
        print_param_line(lang_getmessage("ica-num-mem:oversampling_synth_skip"), g.mSynSkip);
        const double largest = g.mBPF.readBPmaxval(BPT_DILATION, BPT_TRANSPOSITION, EffectiveStretchOp());
        const double smallest = g.mBPF.readBPminval(BPT_DILATION, BPT_TRANSPOSITION, EffectiveStretchOp());
        const double windowMax = g.mWinSizeMax[mTrack];
        const double windowMin = g.mWinSizeMin[mTrack];
        // Stretch factors below 1 count as 1, and the result never drops under one sample. A
        // window of 2048 with oversampling 8 gives 128 for a stretch of 2 and 256 for 0.5.
        if (largest != smallest)
            print_param_line(lang_getmessage("ica-num-num:incrementlimits"),
                             std::max(1.0, windowMax / O / std::max(1.0, largest)),
                             std::max(1.0, windowMin / O / std::max(1.0, smallest)));
        else
            print_param_line(lang_getmessage("ica-num-num:increment"),
                             std::max(1.0, windowMin / O / std::max(1.0, largest)));
    } else {
        print_param_line(lang_getmessage("ica-num-num:increment"), mIncrement);
    }
    Module_Canal_sndio::printParams();
}

Module* new_canal_num_num(Globals* settings, InputParams* record, int channel, int track) {
    if (record->mInputType != "num-num")
        fatal_error("%s", lang_getmessage(track == 0 ? "krv:badchantype1" : "krv:badchantype2"));
    // A failed allocation becomes a fatal message here, so the exception does not reach the
    // caller.
    try {
        return new Canal_Num_Num(settings, record, channel, track);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_canal_num_num", failure.what());
    }
}
