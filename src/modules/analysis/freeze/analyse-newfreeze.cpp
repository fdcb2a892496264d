/*
 * Holds the sound still at a list of time points, each with a start, a duration and a length of
 * past to draw from. Frames pass through while their frequencies go into a ring of columns; once
 * the input time reaches a point, the frame at the head of a queue is repeated with frequencies
 * drawn from that ring until the duration is used up. No input is analysed between the repeats of
 * a freeze, and the queue keeps the frames that wait behind it in order. Output times are counted
 * on from the last frame delivered, so they keep advancing through a freeze. After the last point
 * the rest of the sound plays on, or silence ends it if a simple end was asked for.
 */
#include "modules/analysis/freeze/analyse-newfreeze.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <locale>
#include <new>

#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/settings/inputparams.h"

namespace {

// Text made up of these characters alone is read as the points themselves; any other character
// makes it a file name. "1.5,0.5,0.1" is one point, "points.txt" a file.
const char* const kInlineChars = "0123456789.,-e";

[[noreturn]] void fail(const char* key, const std::string& text) {
    fatal_error(lang_getmessage(key), text.c_str());
}

// The cast matters because isdigit is undefined for negative char values.
bool starts_number(char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

// Reads triples separated by commas, with an optional e after a closing comma. In "1,2,3,e" the
// third field ends at position 6, where the e sets simpleEnd; in "1,2,3" no comma follows the 3,
// so it is taken as the final number and the loop ends.
void read_inline(const std::string& text, FreezePoints& points) {
    const char* s = text.c_str();
    const size_t length = text.size();
    size_t pos = 0;
    // A field that must end with a comma: its value, the position after the comma.
    auto field = [&](float& value) {
        const char* comma = std::strchr(s + pos, ',');
        if (!comma) fail("analyse-newfreeze:paramsstrerr", text);
        // atof stops at the comma by itself; pos then moves past it to the next field.
        value = static_cast<float>(std::atof(s + pos));
        pos = static_cast<size_t>(comma - s) + 1;
    };
    while (pos < length) {
        float start = 0, duration = 0, statlen = 0;
        field(start);
        field(duration);
        bool ended = false;
        if (std::strchr(s + pos, ',')) {
            field(statlen);
            // pos may equal length here after a trailing comma; c_str() then supplies the
            // terminating null, so the read stays in bounds.
            ended = s[pos] == 'e';
        } else {
            // atof would quietly turn text that is no number into 0, hence the check first.
            if (!starts_number(s[pos])) fail("analyse-newfreeze:paramsstrerr", text);
            statlen = static_cast<float>(std::atof(s + pos));
            pos = length;
        }
        points.starts.push_back(start);
        points.durations.push_back(duration);
        points.statLengths.push_back(statlen);
        if (ended) {
            points.simpleEnd = true;
            break;
        }
    }
}

// Reads triples separated by white space. Between triples it skips characters until one can start
// a number, so "1 2 3 ; 4 5 6 e" gives two points and a simple end. An e found while skipping ends
// the list, whatever follows it.
void read_file(const std::string& name, FreezePoints& points) {
    std::ifstream in(name);
    if (!in) fail("analyse-newfreeze:paramsopenerr", name);
    // Numbers in the file use a decimal point whatever the global locale is.
    in.imbue(std::locale::classic());
    bool done = false;
    while (!done) {
        float start = 0, duration = 0, statlen = 0;
        if (!(in >> start) || !(in >> duration) || !(in >> statlen)) fail("analyse-newfreeze:paramsfileerr", name);
        points.starts.push_back(start);
        points.durations.push_back(duration);
        points.statLengths.push_back(statlen);
        points.simpleEnd = false;
        for (;;) {
            const int c = in.peek();
            if (c == std::char_traits<char>::eof()) {
                done = true;
                break;
            }
            // The character was only peeked at, so the next triple still reads its digit, sign or
            // point.
            if (starts_number(static_cast<char>(c))) break;
            in.get();
            if (c == 'e') {
                points.simpleEnd = true;
                done = true;
                break;
            }
        }
    }
}

}  // namespace

// The three lists stay parallel: entry j of each belongs to point j. Points are not sorted;
// run_analysis takes them in the order given.
FreezePoints readFreezePoints(const std::string& text) {
    FreezePoints points;
    // No point at all would leave nothing to freeze at and nothing to test.
    if (text.empty()) fail("analyse-newfreeze:paramsstrerr", text);
    if (text.find_first_not_of(kInlineChars) == std::string::npos)
        read_inline(text, points);
    else
        read_file(text, points);
    // Every point is tested: a bad later point would otherwise freeze for ever or not at all.
    static const char* const kNames[] = {"starttime", "duration", "statlen"};
    for (size_t j = 0; j < points.starts.size(); ++j) {
        const float values[] = {points.starts[j], points.durations[j], points.statLengths[j]};
        for (int v = 0; v < 3; ++v)
            if (values[v] < 0) fatal_error(lang_getmessage("analyse-newfreeze:paramnegative"), kNames[v], text.c_str());
    }
    return points;
}

NFreeze::NFreeze(Module_Analyseur* owner, int channel) : Freeze(owner, channel) {}

NFreeze::~NFreeze() = default;

void NFreeze::init(const AnalysisParams& settings) {
    Freeze::init(settings);
    mSimpleEnd = false;
    FreezePoints points = readFreezePoints(settings.mNewFreezeParams);
    mStartTimes = std::move(points.starts);
    mDurations = std::move(points.durations);
    mStatLengths = std::move(points.statLengths);
    mSimpleEnd = points.simpleEnd;
    // Freeze::init sized the matrix for its own scheme of bounds and draws. Here the columns are a
    // plain ring of kRecorded frames, so it is sized again after the base call.
    mNumFrames = kRecorded;
    mFreqStats.resize_nokeep(0, 0);
    mFreqStats.resize(mNumBins, kRecorded, 0.0f);
    std::fill(std::begin(mTimeRing), std::end(mTimeRing), 0.0f);
    mLastHop = 0;
    mWindowStart = 0;
    mNumRecorded = 0;
    mEndAccum = 0;
}

// All three lists lose their front together, or later points would get another point's duration or
// length.
void NFreeze::popFreezePoint() {
    mStartTimes.pop_front();
    mDurations.pop_front();
    mStatLengths.pop_front();
}

// Gives out the oldest held frame with the status it was analysed with. The queue must not be
// empty. The frame is restamped one hop after mLastTime: a step of 441 at 44100 Hz adds 0.01 s.
// The caller updates mLastTime afterwards.
int NFreeze::takeHeldFrame(DataFrame& out) {
    std::unique_ptr<FrameDescr> held = std::move(mFrameQueue.front());
    mFrameQueue.pop_front();
    out.assignTo(held->full());
    out.mHeader.mTime = out.mHeader.frameStep / out.mHeader.mSampleRate + mLastTime;
    mLastHop = held->mHeader.frameStep;
    return held->mStatus;
}

// Writes one ring column. For synchronised frames every bin of a region gets its peak's frequency:
// offsets are positive below the peak, 0 at it and negative above, so 2, 1, 0, -1, -2 on bins 1 to
// 5 fill all five from bin 3. Without offsets each bin is its own peak.
void NFreeze::recordFrequencies(const DataFrame& frame, int column, int previous) {
    const int bins = std::min(mNumBins, frame.mFreq.size());
    if (frame.mCode != kReprAmpFreqSync) {
        for (int k = 0; k < bins; ++k) mFreqStats(k, column) = frame.mFreq[k];
        return;
    }
    const bool restarts = !frame.mvPhRestart.empty();
    const bool offsets = !frame.mvPhSyncOffset.empty();
    int k = 1;
    while (k < bins) {
        while (k < bins && restarts && frame.mvPhRestart[k]) {
            if (!mPreserveTransients) fatal_error("%s", lang_getmessage("analyse-newfreeze:codingerror2"));
            // A restarted bin's own frequency is not recorded; it repeats the previous column, or
            // takes the bin's centre frequency while mFirstRun is set.
            mFreqStats(k, column) = mOwner->mFirstRun ? static_cast<float>(k * static_cast<double>(mBinWidth))
                                                      : mFreqStats(k, previous);
            ++k;
        }
        if (k >= bins) break;
        const int start = k;
        if (offsets) {
            while (k < bins - 1 && frame.mvPhSyncOffset[k] > 0) ++k;
            // Going up from the region's start, a negative offset before any 0 means a region
            // without a peak, which the layout does not allow.
            if (frame.mvPhSyncOffset[k] < 0)
                fatal_error(lang_getmessage("analyse-newfreeze:codingerror3"), k,
                            static_cast<int>(frame.mvPhSyncOffset[k]));
        }
        const int peak = k;
        const float f = frame.mFreq[peak];
        ++k;
        while (offsets && k < bins && frame.mvPhSyncOffset[k] < 0) ++k;
        for (int j = start; j < k; ++j) mFreqStats(j, column) = f;
    }
}

// Gives each bin of a region the phase of its peak, stored at pairs[2k + 1]. Offsets 1, 0, -1 on
// bins 4 to 6 copy pairs[11] to bins 4 and 6. Bins marked for restart belong to no region here and
// keep their phase.
void NFreeze::lockRegionPhases(DataFrame& frame) const {
    const int bins = std::min<int>(frame.mvPhSyncOffset.size(), frame.mData.size() / 2);
    if (frame.mvPhSyncOffset.empty() || bins < 2) return;
    const bool restarts = !frame.mvPhRestart.empty();
    float* pairs = frame.mData.data();
    int k = 1;
    while (k < bins) {
        if (restarts && k < frame.mvPhRestart.size() && frame.mvPhRestart[k]) {
            ++k;
            continue;
        }
        const int start = k;
        while (k < bins && frame.mvPhSyncOffset[k] > 0) ++k;
        // A last region without its peak: nothing beyond the top bin to lock to.
        if (k >= bins) break;
        if (frame.mvPhSyncOffset[k] < 0)
            fatal_error(lang_getmessage("analyse-newfreeze:codingerror"), k, static_cast<double>(pairs[2 * k + 1]));
        const int peak = k++;
        while (k < bins && frame.mvPhSyncOffset[k] < 0) ++k;
        for (int j = start; j < k; ++j) pairs[2 * j + 1] = pairs[2 * peak + 1];
    }
}

void NFreeze::drawFrozenFrequencies(DataFrame& out) {
    const bool sync = out.mCode == kReprAmpFreqSync;
    const bool restarts = sync && !out.mvPhRestart.empty();
    const bool offsets = sync && !out.mvPhSyncOffset.empty();
    const int bins = std::min(mNumBins, out.mFreq.size());
    // Frames in the window. Both ends are running frame numbers, reduced modulo kRecorded only
    // when a column is read.
    const int D = mNumRecorded - mWindowStart;
    // Peak bins only (0x800): restart marks go, bins attached to a peak keep their frequency.
    auto skip = [&](int k) {
        if (restarts && k < out.mvPhRestart.size()) out.mvPhRestart[k] = 0;
        return offsets && k < out.mvPhSyncOffset.size() && out.mvPhSyncOffset[k] != 0;
    };
    if (D >= 3) {
        // X + 1 stays at or below mWindowStart + D - 2. With a window start of 10, D = 5 and a
        // draw of 0.5, G is about 11.5, so the result is about midway between frames 11 and 12.
        const double span = D - 2 - 1e-8;
        for (int k = 0; k < bins; ++k) {
            if (skip(k)) continue;
            const double G = mWindowStart + drawUniform() * span;
            const int X = static_cast<int>(G);
            const double f = G - X;
            out.mFreq[k] = static_cast<float>((1.0 - f) * mFreqStats(k, X % kRecorded) +
                                              f * mFreqStats(k, (X + 1) % kRecorded));
        }
        return;
    }
    // A window this short leaves no range to draw from, so its first column is used as it is.
    const int c = mWindowStart % kRecorded;
    const bool perPeak = sync && mPreserveTransients;
    for (int k = 0; k < bins; ++k) {
        if (perPeak && skip(k)) continue;
        out.mFreq[k] = mFreqStats(k, c);
    }
}

int NFreeze::run_analysis(DataFrame* input, DataFrame* output) {
    DataFrame& out = *output;
    // 1. The next frame.
    int status = kDelivered;
    bool newFrame = false;
    if (!mInFreeze) {
        // Once the end has been seen the analysis is not called again; later calls only work off
        // the queue.
        status = mInputEnded ? kEnd : Fft::run_analysis(input, output);
        if (status == kCollecting || status == kNothingReady) return status;
        if (status == kEnd) {
            mInputEnded = true;
            if (mFrameQueue.empty()) return kEnd;
        } else {
            newFrame = true;
        }
    }
    const bool queueable = newFrame && !out.mHeader.mEndOfData;

    // 2. The reference frame and its input time.
    const DataFrame& R = mFrameQueue.empty() ? out : *mFrameQueue.front();
    double t = R.mHeader.inSegEndTime;
    // A segment's last frame may hold fewer samples than half its window, so its end time moves
    // back. With L = 1001, v = 100 and 1000 Hz that is 0.4 s; with v = 600 the shift would be
    // forwards, and min leaves t alone.
    if (R.mHeader.mSegmentEnd) {
        const double L = R.mHeader.getExtHeader("NFreeze::run_analysis").mWinLength;
        const double v = R.mHeader.mSampleCount;
        t = std::min(t, t - ((L - 1) * 0.5 - v) / R.mHeader.mSampleRate);
    }
    // t and m are copied now because R refers to out or to the queue's front, and takeHeldFrame
    // overwrites the one and removes the other.
    const double m = R.mHeader.mTime;

    // Points of no duration freeze nothing: dropped once reached, so they never block the next.
    while (!mInFreeze && !mStartTimes.empty() && mNumRecorded >= 2 && mStartTimes.front() <= t &&
           !(mDurations.front() > 0))
        popFreezePoint();

    // 3. Pass, or freeze or end.
    if (!mStartTimes.empty() && (mNumRecorded < 2 || mStartTimes.front() > t)) {
        // 4. Pass and record.
        if (!mFrameQueue.empty()) {
            // Pushing before taking keeps the frames in order and the queue at its length. When
            // the input has ended nothing is pushed and it shrinks.
            if (queueable) mFrameQueue.push_back(std::make_unique<FrameDescr>(out, status));
            status = takeHeldFrame(out);
        }
        const int c = mNumRecorded % kRecorded;
        // Adding kRecorded - 1 instead of subtracting 1 keeps the index from going negative for
        // the first frame.
        const int p = (mNumRecorded + kRecorded - 1) % kRecorded;
        ++mNumRecorded;
        if (!out.mHeader.mEndOfData) {
            // m is the time the frame carried before restamping, so the ages measured at a freeze
            // do not include earlier freezes.
            mTimeRing[c] = static_cast<float>(m);
            recordFrequencies(out, c, p);
        }
        mInFreeze = false;
        mLastTime = out.mHeader.mTime;
        return status;
    }

    // 5.
    if (queueable) mFrameQueue.push_back(std::make_unique<FrameDescr>(out, status));
    if (!mStartTimes.empty() && mDurations.front() > 0) {
        // 6. Freeze. A freeze reached only by the end of the data has no frame to hold.
        if (mFrameQueue.empty()) {
            mInFreeze = false;
            return kEnd;
        }
        // Chosen once per freeze, on its first frame; mFrameCount returns to 0 when the freeze
        // ends. The search goes back to the first frame at least statlen old: with m = 1.0, frames
        // at 0.9, 0.8, 0.7 and statlen 0.25 it stops at 0.7, giving a window of three. If none is
        // old enough, the start set before the loop stays.
        if (mFrameCount == 0) {
            const int S = mNumRecorded;
            const int lim = std::min(kRecorded, S - 1);
            if (lim <= 0) {
                mWindowStart = S - 1;
            } else {
                mWindowStart = S - 1 - lim;
                const float statlen = mStatLengths.front();
                for (int j = S - 1; j >= S - lim; --j) {
                    if (!(m - mTimeRing[j % kRecorded] < statlen)) {
                        mWindowStart = j;
                        break;
                    }
                }
            }
        }
        ++mFrameCount;
        // The frame is copied, not taken, so each repeat starts from the unaltered original. It
        // stays at the head of the queue after the freeze.
        const FrameDescr& F = *mFrameQueue.front();
        out.assignTo(F.full());
        out.mHeader.mTime = out.mHeader.frameStep / out.mHeader.mSampleRate + mLastTime;
        status = F.mStatus;
        mLastHop = out.mHeader.frameStep;
        const double fs = mOwner->mInputSampleRate > 0.0 ? mOwner->mInputSampleRate : out.mHeader.mSampleRate;
        // The freeze ends with the first frame that brings this to 0 or below: 0.025 s with 0.01 s
        // hops takes three frames.
        mDurations.front() -= static_cast<float>(mLastHop / fs);
        // Only the last repeat may close the segment; earlier ones lose the mark and count as full
        // windows.
        if (out.mHeader.mSegmentEnd && mDurations.front() > 0) {
            out.mHeader.mSegmentEnd = 0;
            out.mHeader.mSampleCount = out.mHeader.getExtHeader("NFreeze::run_analysis in freeze").mWinLength;
        }
        // Must come before the draw, which can clear the restart marks that tell this step which
        // bins to leave out.
        if (out.mCode == kReprAmpFreqSync) lockRegionPhases(out);
        drawFrozenFrequencies(out);
        mLastTime = out.mHeader.mTime;
        if (!(mDurations.front() > 0)) {
            popFreezePoint();
            mFrameCount = 0;
            mInFreeze = false;
            return status;
        }
        // Makes the next call skip the analysis and repeat the held frame.
        mInFreeze = true;
        return kDeliveredMore;
    }

    // 7. End or drain.
    mInFreeze = false;
    // With no points left, held frames still go out in order, including the one just queued. A
    // simple end abandons them instead.
    if (!mFrameQueue.empty() && !(mStartTimes.empty() && mSimpleEnd)) {
        status = takeHeldFrame(out);
        mLastTime = out.mHeader.mTime;
        return status;
    }
    // The input has ended and nothing is held back.
    if (!newFrame && mInputEnded) return kEnd;
    out.mData = 0.0f;
    out.mZeroFrame = 1;
    // A simple end sends silent frames until more than half a window has gone by: with L = 1024
    // and hops of 256 the third one, at 768, carries the end mark. Otherwise the first silent
    // frame carries it.
    mEndAccum += static_cast<float>(mLastHop);
    const double L = out.mHeader.getExtHeader("NFreeze::run_analysis").mWinLength;
    mLastTime = out.mHeader.mTime;
    if (mSimpleEnd && mEndAccum <= L * 0.5) return status;
    out.mHeader.mEndOfData = 1;
    return status;
}

// Calls the Fft form directly, leaving out the frame count that Freeze prints. Points already used
// up have been popped and are not listed.
void NFreeze::printParams(Module_Analyseur* module) {
    Fft::printParams(module);
    print_info("\n%s\n", lang_getmessage("analyse-newfreeze:moduletype"));
    for (size_t j = 0; j < mStartTimes.size(); ++j)
        print_param_line(lang_getmessage("analyse-newfreeze:freezepoint"), static_cast<double>(mStartTimes[j]),
                         static_cast<double>(mDurations[j]), static_cast<double>(mStatLengths[j]));
    print_param_line(
        "%s", lang_getmessage(mSimpleEnd ? "analyse-newfreeze:freezesimpleend" : "analyse-newfreeze:freezenaturalend"));
}

Module_Analyseur* new_newfreeze(const AnalysisParams& settings, Globals* globals, int channel, int input) {
    return make_analysis_module<NFreeze>(settings, globals, channel, input, kModuleTypeNewFreeze,
                                         "NEW FREEZE analysis module", "run_newfreeze", "new_newfreeze",
                                         [&](Module_Analyseur&, NFreeze& freeze) { freeze.init(settings); });
}
