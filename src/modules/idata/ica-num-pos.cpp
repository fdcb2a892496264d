/*
 * Turns a script of position commands into the displacements that place a sound input's frames.
 * For each frame get_depl has to run on channel 0 first and on the last channel last: channel 0
 * picks the command, each channel derives its own displacement from the same shared state, and the
 * last one moves the current position on. Direction 0 leads to one hop that bridges a jump, +1 or
 * -1 to a hop read that way. A travel stays in force over several frames, and the next line is
 * read only after its target is reached.
 */
#include "modules/idata/ica-num-pos.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <new>

#include "modules/connexion.h"
#include "modules/idata/icanal_report.h"
#include "runtime/cnumber.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/globals.h"
#include "runtime/util.h"

using icanal_detail::format_key;

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
constexpr double kFar = 4611686018427387904.0;       // 2^62
constexpr int kEndOfPositions = Module_Canal::kEndOfPositions;

// 1200 cents give the ratio 2, -1200 cents give 0.5 and 0 cents leave the pitch alone.
double ratio_of_cents(double cents) { return std::pow(2.0, cents / 1200.0); }

// n + 1 values from a to b.
void ramp(std::vector<double>& out, double a, double b, int n) {
    out.resize(static_cast<size_t>(n) + 1);
    // n must be at least 1, since n = 0 would divide zero by zero. From 1 to 2 with n = 4 the
    // values are 1, 1.25, 1.5, 1.75 and 2.
    for (int i = 0; i <= n; ++i) out[static_cast<size_t>(i)] = a + (b - a) * i / n;
}

}  // namespace

// Runs when the last channel holding the shared pointer lets go. The test is needed because fclose
// does not accept a null pointer.
PositionFile::~PositionFile() {
    if (file) std::fclose(file);
}

const ClassTag& Canal_Num_Pos::classTag() {
    static const ClassTag tag{"Canal_Num_Pos"};
    return tag;
}

// A tag is recognised by its address, not its text, so classTag must keep handing out the same
// static object.
void* Canal_Num_Pos::castTo(const ClassTag& tag) {
    if (&tag == &classTag()) return this;
    return Module_Canal_sndio::castTo(tag);
}

Canal_Num_Pos::Canal_Num_Pos(Globals* settings, InputParams* record, int channel, int track)
    : Module_Canal_sndio(settings, record, channel, track, 2) {
    mOutFrame->mKind = mType;
    mDescription = "module icanal num-pos";
    // Always the centred form: the first frame lies on the begin position.
    const double begin = static_cast<double>(mBegin.samples);
    if (blockFrames()) mCount = 0;
    mHopStart = begin;
    // An even window has its centre between two samples: a count of 1024 adds 0.5, a count of 1023
    // adds nothing.
    mRefPos = std::rint(begin) + (blockFrames() ? 0.0 : ((mCount + 1) % 2) / 2.0);

    mAutoIncrement = record->mStepAuto;
    mCentreFirst = 1;

    const std::vector<Module*>& list = *mModules;
    // More than one entry means an earlier channel has opened the script. Its state is shared
    // instead of opening the file again, because a second stream would read the commands
    // independently.
    if (list.size() > 1) {
        const Canal_Num_Pos* first = module_cast<Canal_Num_Pos>(list.front());
        if (!first || !first->mPositions)
            throw krv::InternalError("Canal_Num_Pos::Canal_Num_Pos::", "the first channel of the input has no position file\n",
                                     -1);
        mPositions = first->mPositions;
    } else {
        mPositions = std::make_shared<PositionFile>();
        mPositions->name = record->mStepFile ? record->mStepFile : "";
        mPositions->file = open_paramfile(mPositions->name.c_str(), false);
        mPositions->seekable = !is_fifo(mPositions->file);
        // Lines that another program writes into a pipe are seen at once.
        if (!mPositions->seekable) std::setvbuf(mPositions->file, nullptr, _IONBF, 0);
    }

    const Globals& g = *settings;
    // With a smallest window of 1024 and an oversampling of 8 the hop is 128 samples. A positive
    // step in the record replaces it as the fixed increment, while mStep still starts from this
    // hop.
    const double hop = std::rint(g.mWinSizeMin[mTrack] / g.mOversamp);
    mIncrement = record->mStepSamples > 0 ? record->mStepSamples : hop;
    mStep = hop;
    // Room for jumps of a window and a little more in either direction without reading again.
    mReader->setBlockSize(static_cast<int>(std::rint(1.1 * g.mWinSizeMax[mTrack])), 2);
    // Only the channel that opened the script sets the start; a later one would overwrite state
    // that is already shared.
    if (list.size() == 1) mPositions->current = mHopStart;
}

bool Canal_Num_Pos::lastChannel() const { return mGlobals->mNumChannels == mChannel + 1; }

bool Canal_Num_Pos::isBackward() const { return mPositions->direction == -1; }

void Canal_Num_Pos::badLine(const std::string& line) const {
    throw krv::ParameterError("Canal_Num_Pos::get_depl::\n",
                              format_key("ica-num-pos:posfile-read", mPositions->name.c_str(), line.c_str()), -1);
}

// The first character after leading blanks decides, in either case. A line that starts with
// anything but a digit, a dot, c, u, f or b is skipped, so a plain jump to a negative position
// such as -5 is passed over as well.
bool Canal_Num_Pos::readCommand() {
    PositionFile& p = *mPositions;
    while (read_paramline_string(p.file, mLine)) {
        const char* text = mLine.c_str();
        while (std::isspace(static_cast<unsigned char>(*text))) ++text;
        const char command = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
        const bool number = std::isdigit(static_cast<unsigned char>(command)) || command == '.';
        if (!number && command != 'c' && command != 'u' && command != 'f' && command != 'b') continue;  // a comment

        double value = 0;
        if (number || command == 'c' || command == 'u') {
            const char* start = number ? text : text + 1;
            const char* end = start;
            value = krv::c_strtod(start, &end);
            // Positions beyond 2^62 (and inf, nan) have no sample index.
            if (end == start || !(std::fabs(value) <= kFar)) badLine(mLine);
        }
        if (number) {
            // A bare number is a jump: direction 0 sends the channels to jumpFrame.
            p.target = value;
            p.direction = 0;
            return true;
        }
        switch (command) {
            case 'c':
                // Moves the current position without producing a frame. The origin is kept apart
                // because jumpFrame measures the length of a following jump from it.
                p.current = p.origin = value;
                p.originSet = 1;
                break;  // no frame yet: read on
            case 'u':
                p.target = value;
                p.travelling = 1;
                // The direction comes from the current position, so a "c" line just before counts:
                // after "c 5000", "u 3000" travels backward. A target equal to the position counts
                // as forward.
                p.direction = p.target >= p.current ? 1 : -1;
                return true;
            case 'f':
                // travelling stays 0, so each "f" or "b" line is worth one hop and the next frame
                // reads a new line. The far target only gives that hop a limit it will not meet.
                p.target = kFar;
                p.direction = 1;
                return true;
            default:
                p.target = -kFar;
                p.direction = -1;
                return true;
        }
    }
    return false;
}

int Canal_Num_Pos::get_depl(double& displacement) {
    PositionFile& p = *mPositions;
    // Not the end-of-file mark of the stream: a last line without its newline sets that mark
    // while its command is still to be carried out by the other channels.
    if (!p.travelling && p.ended) return kEndOfPositions;

    if (mChannel == 0) {
        // A "c" line affects only the frame whose command follows it, so its mark is dropped
        // before the next command is read.
        p.originSet = 0;
        if (p.travelling) {
            // The sign makes the tolerance loosen the test on both sides of zero. Going forward, a
            // target of 1000 is lowered by a tiny amount, and -1000 is lowered too because its
            // factor is above 1.
            const double s = p.target < 0 ? -1.0 : 1.0;
            const bool reached = p.direction > 0 ? p.current >= p.target * (1 - s * kEpsilon)
                                                 : p.current <= p.target * (1 + s * kEpsilon);
            // Clearing both fields lets this same call go on to the next command, so reaching a
            // target costs no extra frame.
            if (reached) p.travelling = 0, p.direction = 0;
        }
        if (!p.travelling) {
            p.direction = 0;
            if (!readCommand()) {
                // The other channels see this mark at the top of their own call and stop on the
                // same frame without touching the file.
                p.ended = 1;
                if (mFirst)
                    throw krv::ParameterError("Canal_Num_Pos::get_depl::\n",
                                              format_key("ica-num-pos:posfile-empty", p.name.c_str()), -1);
                return kEndOfPositions;
            }
        }
    }

    // The first frame is only placed, not moved to, yet channel 0 has already taken a command for
    // it. A travel read here remains in force for the frames that follow.
    if (mFirst) {
        firstFrame();
        displacement = 0.0;
    } else if (p.direction != 0) {
        stepFrame(displacement);
    } else {
        jumpFrame(displacement);
    }
    return 0;
}

void Canal_Num_Pos::firstFrame() {
    SegmentDescription& s = mSegments;
    BPFTable& table = mGlobals->mBPF;
    const double rate = mSampleRate;
    const double dilation = table.valueAt(BPT_DILATION, mHopStart / rate, false);
    const double at = mRefPos / rate;
    s.segmentDilation.assign(1, dilation);
    s.pointDilation.assign(2, dilation);
    s.transposition.assign(2, ratio_of_cents(table.valueAt(BPT_TRANSPOSITION, at, false)));
    s.envTransposition.assign(2, ratio_of_cents(table.valueAt(BPT_ENV_TRANSPOSITION, at, false)));
    s.transpositionNC.assign(2, ratio_of_cents(table.valueAt(BPT_TRANSPOSITION_NC, at, false)));
    // The compensation has to see the transposition before the ratio without envelope is
    // multiplied in on the next line.
    twoPointCompensation();
    for (size_t i = 0; i < 2; ++i) s.transposition[i] *= s.transpositionNC[i];
    mHopStart = static_cast<double>(mBegin.samples);
    mRefPos = alignPosition(mPositions->current);
    // Two equal boundaries describe a hop of no length, which matches the step of 0 set below;
    // advance then leaves mHopStart where it is.
    s.positions.assign(2, mHopStart);
    mStep = 0.0;
}

void Canal_Num_Pos::stepFrame(double& displacement) {
    PositionFile& p = *mPositions;
    std::vector<double>& positions = mSegments.positions;
    const int n = mParOver;
    if (mAutoIncrement) {
        adapt_segdisplacement(nullptr, p.current / mSampleRate, p.direction, p.target / mSampleRate);
        const double length = std::fabs(mStep);
        const bool passes = p.direction > 0 ? p.current + length > p.target : p.target > p.current - length;
        // A hop that would overshoot is cut at the target. From 1000 with a step of 300 and a
        // target of 1200, the boundary 1300 becomes 1200 and mStep becomes 200; on a backward
        // travel the shortened mStep is negative.
        if (p.travelling && passes) {
            for (double& x : positions)
                if (p.direction > 0 ? x > p.target : x < p.target) x = p.target;
            mStep = p.target - p.current;
        }
    } else {
        mStep = mIncrement;
        positions.resize(static_cast<size_t>(n) + 1);
        // Backward from 1000 with a step of 256 and two segments the boundaries are 1000, 872 and
        // 744. This branch keeps whole hops, so a travel ends on the first boundary at or past its
        // target.
        for (int i = 0; i <= n; ++i) positions[static_cast<size_t>(i)] = p.current + p.direction * i * mStep / n;
        evalSegments();
    }
    displacement = alignPosition(positions.back()) - mRefPos;
    // Moving the position any earlier would make the remaining channels start this hop from its
    // end.
    if (lastChannel()) p.current = positions.back();
}

void Canal_Num_Pos::jumpFrame(double& displacement) {
    PositionFile& p = *mPositions;
    SegmentDescription& s = mSegments;
    BPFTable& table = mGlobals->mBPF;
    const Globals& g = *mGlobals;
    const double rate = mSampleRate;
    const int n = mParOver;
    const double from = p.current, to = p.target;
    // After "c 5000" and a jump to 6000 with an odd window and mRefPos at 1000, the hop is
    // described as 1000 samples long, from 1000 to 2000, while the displacement returned below is
    // the full 5000.
    const double jump = alignPosition(to) - (p.originSet ? p.origin : mRefPos);

    for (std::vector<double>* v :
         {&s.positions, &s.pointDilation, &s.transposition, &s.envTransposition, &s.transpositionNC, &s.segmentDilation})
        v->clear();
    auto at = [&](BPTypeE type, double position, bool side) { return table.valueAt(type, position / rate, side); };
    // The two ends get opposite flags, and a backward jump exchanges them.
    const bool fromSide = from > to, toSide = to >= from;
    ramp(s.transposition, ratio_of_cents(at(BPT_TRANSPOSITION, from, fromSide)),
         ratio_of_cents(at(BPT_TRANSPOSITION, to, toSide)), n);
    ramp(s.envTransposition, ratio_of_cents(at(BPT_ENV_TRANSPOSITION, from, fromSide)),
         ratio_of_cents(at(BPT_ENV_TRANSPOSITION, to, toSide)), n);
    s.positions.resize(static_cast<size_t>(n) + 1);
    for (int i = 0; i <= n; ++i) s.positions[static_cast<size_t>(i)] = mRefPos + i * jump / n;
    double m = (at(BPT_DILATION, from, fromSide) + at(BPT_DILATION, to, toSide)) / 2;

    // Modulation comes before the step is derived and before the ratio without envelope is
    // multiplied in, so the step below is computed from the modulated ramps.
    if (mModulation) {
        mModulation->redrawIfDue();
        mModulation->applyOver(s.positions, rate, m, s.transposition, s.envTransposition);
    }

    if (!mAutoIncrement) {
        mStep = mIncrement;
    } else {
        const double window =
            std::rint(rate * table.readMinInWindow(static_cast<BPTypeE>(mWindowBpfType), from / rate, g.mOversamp, to > from));
        const double k = meanInverseRatio(s.positions, s.transposition);
        const int mode = g.mAnalysis[0].mTransMode;
        // In mode 1 the dilation is divided only when k is at least about 1; the small slack keeps
        // a k that rounding left just below 1 in this case. With k = 2 a dilation of 1 becomes
        // 0.5.
        if (mode == 0 || (mode == 1 && k > 1 - FLT_EPSILON)) m /= k;
        s.segmentDilation.assign(static_cast<size_t>(n), m);
        const double synthesis = g.mMemOutFlags[1] ? g.mSynOversamp : g.mSynOversampStart;
        const double analysis = g.mMemOutFlags[0] ? g.mOversamp : g.mOversampStart;
        // The larger of the two demands sets the hop. A window of 1024 with synthesis 4, m = 2 and
        // analysis 4 gives 1024 / 8 = 128; with m = 0.5 analysis prevails and the hop is 256.
        mStep = window / std::max(synthesis * m, analysis);
    }

    ramp(s.transpositionNC, ratio_of_cents(at(BPT_TRANSPOSITION_NC, from, fromSide)),
         ratio_of_cents(at(BPT_TRANSPOSITION_NC, to, toSide)), n);
    for (size_t i = 0; i < s.transposition.size(); ++i) s.transposition[i] *= s.transpositionNC[i];

    displacement = alignPosition(to) - mRefPos;
    if (lastChannel()) p.current = to;
}

void Canal_Num_Pos::printParams() {
    print_info("\n%s\n", lang_getmessage(mTrack == 0 ? "ica-num-pos:moduletype" : "ica-num-pos:moduletype-slave"));
    Module_Canal_sndio::printParams();
    print_param_line(lang_getmessage("ica:position"), mPositions->name.c_str());
    print_param_line(lang_getmessage("ica-num-num:increment"), mIncrement);
    print_param_line(lang_getmessage("ica-num-mem:oversampling_ana"), mGlobals->mOversamp);
    print_param_line(lang_getmessage("ica-num-mem:oversampling_synth_skip"), mGlobals->mSynSkip);
}

Module* new_canal_num_pos(Globals* settings, InputParams* record, int channel, int track) {
    if (record->mInputType != "num-pos")
        fatal_error("%s", lang_getmessage(track == 0 ? "krv:badchantype1" : "krv:badchantype2"));
    // Only a failed allocation is handled here; errors thrown for the script or the shared state
    // pass on to the caller. The handler returns no value, so it relies on fatal_error ending the
    // run.
    try {
        return new Canal_Num_Pos(settings, record, channel, track);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_canal_num_pos", failure.what());
    }
}
