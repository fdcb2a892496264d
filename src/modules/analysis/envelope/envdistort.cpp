// Reading and interpolating the time-varying warping and dynamic-scaling parameters.
#include "modules/analysis/envelope/envdistort.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "platform/system.h"
#include "runtime/cnumber.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/settings/paramhandler.h"
#include "runtime/util.h"

namespace krv {

namespace {

// Set bounds are integers stored bit for bit in float slots, so they are copied as bits and not
// converted.
int32_t bitsAsInt(float value) {
    int32_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

// out[k] = (tn - t) prev[k] / (tn - tp) + (t - tp) next[k] / (tn - tp), in double, stored as float.
void interpolateValues(norvix::Vector<float>& out, const norvix::Vector<float>& prev,
                       const norvix::Vector<float>& next, double tp, double tn, double t) {
    // Bins beyond the shorter input are dropped. The span must not be 0, which fct_interpol
    // ensures by testing it first. With tp = 1, tn = 3 and t = 1.5, values 100 and 200 give 75 +
    // 50 = 125.
    const int n = std::min(prev.size(), next.size());
    out.setOrientation(prev.isColumn());
    out.resize(n);
    const double span = tn - tp;
    const double before = tn - t, after = t - tp;
    for (int k = 0; k < n; ++k) out[k] = float(before * prev[k] / span + after * next[k] / span);
}

// Copies count values into v, which takes that size.
void assignValues(norvix::Vector<float>& v, const float* values, int count) {
    v.resize(count);
    std::copy(values, values + count, v.data());
}

}  // namespace

// Looks up one set through its inclusive bounds: 4 and 9 select six values starting at values + 4.
// False means that there is no such set; an existing but empty set returns true with count 0.
bool ControlSets::find(int number, const float*& first, int& count) const {
    if (number < 0 || number >= setCount) return false;
    const int32_t lo = bitsAsInt(bounds[number].v[0]);
    const int32_t hi = bitsAsInt(bounds[number].v[1]);
    // Comes before the range check so that an empty set, such as bounds 0 and -1, is not rejected
    // for its negative end.
    if (hi < lo) {
        first = values;
        count = 0;
        return true;
    }
    if (lo < 0 || hi >= valueCount) return false;
    first = values + lo;
    count = hi - lo + 1;
    return true;
}

ControlSets frameControlSets(const FrameExtHeader& header) {
    // The result points into the header's vectors, so it must not outlive them or be kept across a
    // resize.
    return ControlSets{header.mvFloatExt.data(), header.mvFloatExt.size(), header.mvTripleExt.data(),
                       header.mvTripleExt.size()};
}

// ---- FBpf_Distortion

FBpf_Distortion& FBpf_Distortion::operator=(const FBpf_Distortion& other) {
    if (this == &other) return *this;
    mTime = other.mTime;
    mvOrigFreq = other.mvOrigFreq;
    mvTargFreq = other.mvTargFreq;
    mFill = other.mFill;
    return *this;
}

void FBpf_Distortion::resize(int n) {
    mvOrigFreq.resize(n);
    mvTargFreq.resize(n);
}

// Values arrive as alternating pairs: the fifth one, k = 4, goes to mvOrigFreq[2]. The caller must
// have sized both vectors and set mFill to 0 for the entry.
void FBpf_Distortion::addValue(double x) {
    const int k = mFill++;
    (k % 2 == 0 ? mvOrigFreq : mvTargFreq)[k / 2] = float(x);
}

// Leaves mTime alone; fct_interpol sets it afterwards.
void FBpf_Distortion::interpolate(const FBpf_Distortion& prev, const FBpf_Distortion& next, double t) {
    interpolateValues(mvOrigFreq, prev.mvOrigFreq, next.mvOrigFreq, prev.mTime, next.mTime, t);
    interpolateValues(mvTargFreq, prev.mvTargFreq, next.mvTargFreq, prev.mTime, next.mTime, t);
}

bool FBpf_Distortion::setFromControl(const ControlSets& sets, int number) {
    const float* values;
    int count;
    if (!sets.find(number, values, count)) return false;
    if (count % 2 != 0) throw InternalError("FBpf_Distortion::number of breakpoints has to be even", -1);
    // A control set stores the two curves one after the other, unlike the alternating order of
    // addValue: of six values, the first three are mvOrigFreq and the last three mvTargFreq. An
    // empty set empties both.
    const int m = count / 2;
    assignValues(mvOrigFreq, values, m);
    assignValues(mvTargFreq, values + m, m);
    return true;
}

// ---- FBpf_DynScale

FBpf_DynScale& FBpf_DynScale::operator=(const FBpf_DynScale& other) {
    if (this == &other) return *this;
    // The window, its order, the sample rate and mFill are not copied, so the target keeps its
    // own.
    mTime = other.mTime;
    mvFreq = other.mvFreq;
    mvParam1 = other.mvParam1;
    mvParam2 = other.mvParam2;
    return *this;
}

void FBpf_DynScale::resize(int n) {
    mvFreq.resize(n);
    mvParam1.resize(n);
    mvParam2.resize(n);
}

void FBpf_DynScale::addValue(double x) {
    // Values arrive in threes: k = 5 goes to mvParam2[1].
    const int k = mFill++;
    norvix::Vector<float>& target = k % 3 == 0 ? mvFreq : k % 3 == 1 ? mvParam1 : mvParam2;
    target[k / 3] = float(x);
}

void FBpf_DynScale::interpolate(const FBpf_DynScale& prev, const FBpf_DynScale& next, double t) {
    interpolateValues(mvFreq, prev.mvFreq, next.mvFreq, prev.mTime, next.mTime, t);
    interpolateValues(mvParam1, prev.mvParam1, next.mvParam1, prev.mTime, next.mTime, t);
    interpolateValues(mvParam2, prev.mvParam2, next.mvParam2, prev.mTime, next.mTime, t);
}

bool FBpf_DynScale::setFromControl(const ControlSets& sets, int number) {
    const float* values;
    int count;
    if (!sets.find(number, values, count)) return false;
    if (count % 3 != 0)
        throw InternalError("FBpf_DynScale::number of parameters of scaling vector has to be a multiple of 3", -1);
    // The three curves lie one after the other: nine values give m = 3, with mvParam2 starting at
    // the seventh.
    const int m = count / 3;
    assignValues(mvFreq, values, m);
    assignValues(mvParam1, values + m, m);
    assignValues(mvParam2, values + 2 * m, m);
    return true;
}

// Builds a symmetric window around index 0, its left half wrapped to the end of the vector. With
// frequency 441 and a sample rate of 44100, r = 49 and the order is 59.8 rounded to 60, unless the
// size allows less.
void FBpf_DynScale::initWindow(double frequency, double sampleRate, int size) {
    mSampleRate = sampleRate;
    const double r = std::round(0.5 * sampleRate / frequency - 1.0);
    const double order = std::nearbyint(1.2 * r + 1.0);
    // Both halves of the window must fit into it without meeting.
    const int limit = std::max(size - 1, 0) / 2;
    // The bound is applied in double before the conversion, so an infinite order from a frequency
    // of 0 ends at the limit; a NaN or an order below 1 gives 0.
    const int e = order >= 1.0 ? int(std::min(order, double(limit))) : 0;
    mOrder = e;
    mvWindow.clear();
    mvWindow.resize(std::max(size, 1));
    mvWindow[0] = 1.0f;
    if (e == 0) return;
    // The Hamming value at the centre, which scales the window to 1 at index 0; it falls to 0.08
    // at k = e.
    const double w0 = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * e / (2.0 * e));
    for (int k = 1; k <= e; ++k) {
        const float w = float((0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * (e + k) / (2.0 * e))) / w0);
        mvWindow[k] = w;
        mvWindow[size - k] = w;
    }
}

// ---- EnvDistortFreqParams

template <class FBPF>
EnvDistortFreqParams<FBPF>::EnvDistortFreqParams(Globals* globals, int32_t ownerContext)
    : mGlobals(globals), mOwnerContext(ownerContext), mPrev(globals), mCur(globals), mNext(globals) {}

template <class FBPF>
void EnvDistortFreqParams<FBPF>::incompleteEntry(const char* context) const {
    throw ParameterFileError(context, lang_getmessage("envelope-warp:incomplete_entry"), -1);
}

template <class FBPF>
bool EnvDistortFreqParams<FBPF>::readLine() {
    std::FILE* f = mFile.get();
    if (!read_paramline_string(f, mLine)) {
        // mCursor points into mLine, so both are reset together; a null cursor tells the callers
        // that no text is left.
        mLine.clear();
        mCursor = nullptr;
        return false;
    }
    mCursor = mLine.c_str();
    if (mSeekable) {
        // The line ended at a one-character terminator, or at the end of the file.
        const int64_t end = platform::stream_tell(f);
        // Derives the line's offset from the position after it: a line of 20 characters that ends
        // with the stream at 121 started at 100, the terminator taking one.
        mLineStart = end - int64_t(mLine.size()) - (std::feof(f) ? 0 : 1);
    }
    return true;
}

template <class FBPF>
int64_t EnvDistortFreqParams<FBPF>::entryOffset() const {
    // Where text other than blanks remains in the current line, the next entry starts inside that
    // line; otherwise it starts at the stream's position.
    if (mCursor) {
        const char* p = mCursor;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p) return mLineStart + (mCursor - mLine.c_str());
    }
    return platform::stream_tell(mFile.get());
}

template <class FBPF>
void EnvDistortFreqParams<FBPF>::addPosition(int64_t offset, double time) {
    if (!mFile || offset < 0) return;
    if (!mPositions.empty()) {
        const auto& last = mPositions.back();
        // Keeps the list in time order and skips entries read again after a rewind, so that its
        // front stays the first entry.
        if (time < last.second || offset == last.first) return;
    }
    mPositions.emplace_back(offset, time);
}

// Sets up one of two sources: text such as @12@ names a control slot, other text is the name of a
// parameter file. Returns 0 without text and 1 otherwise.
template <class FBPF>
int EnvDistortFreqParams<FBPF>::fct_init(const char* text, int record) {
    mParamText = text ? text : "";
    if (!text) return 0;

    const size_t length = std::strlen(text);
    if (length > 0 && text[0] == '@' && text[length - 1] == '@') {
        // A single @ is its own start and end, so it passes the test above without holding a
        // position.
        if (length < 2)
            throw InternalError(
                "krv::EnvDistortFreqParams:: parameter position missing in real time control parameter for "
                "envelope distortion\n",
                -1);
        const int64_t position = c_strtoll(text + 1, nullptr);
        if (position > ParameterHandler::kMaxSlotIndex) {
            std::string message;
            format_string(message, lang_getmessage("general:badslotindex"), text, ParameterHandler::kMaxSlotIndex);
            throw ParameterError("EnvDistortFreqParams::fct_init ", message, -1);
        }
        // A negative position becomes -1, which fct_interpol takes as no control slot.
        mCtrlPos = position < 0 ? -1 : int32_t(position);
        if (mCtrlPos >= 0 && mGlobals) {
            norvix::Vector<double>& slots = mGlobals->mHostUserData;
            if (slots.size() <= mCtrlPos) slots.resize_fill(mCtrlPos + 1, std::numeric_limits<double>::quiet_NaN());
        }
        return 1;
    }

    mFile.reset(open_paramfile(text, false));
    // A pipe cannot be repositioned: no offsets are recorded for it, and going back in time
    // throws.
    mSeekable = is_fifo(mFile.get()) ? 0 : 1;
    if (!readLine())
        throw ParameterFileError("EnvDistortFreqParams::fct_init", lang_getmessage("envelope-warp:paramfileempty"), -1);
    int n = 0;
    // The file starts with the number of breakpoints. Text after it on the same line stays at
    // mCursor, where fct_read continues.
    read_paramfield(&mCursor, &n, 1, true);
    // No break points would never advance in time; very many would allocate without bound.
    if (n < 1 || n > kMaxBreakpoints) incompleteEntry("EnvDistortFreqParams::fct_init ");
    mBreakpoints = n;
    mCur.resize(n);

    mRecordPositions = record ? 1 : 0;
    mEOF = 0;
    const bool recording = mPositions.empty() && mSeekable && record;
    int64_t offset = recording ? entryOffset() : -1;
    mPrev.mTime = kEntryTimeUnset;
    if (fct_read() == -1) incompleteEntry("EnvDistortFreqParams::fct_init ");
    // Where fct_read has already recorded this offset, addPosition drops the duplicate.
    if (recording) addPosition(offset, mNext.mTime);
    if (mNext.mTime > 0.0) {
        // The first entry holds before its time.
        mPrev = mNext;
        mPrev.mTime = kEntryTimeUnset;
    } else if (mNext.mTime <= 0.0) {
        // An entry at or before time 0 is already in force, so the second one is read to complete
        // the pair. The result is ignored because a file with a single entry is allowed.
        if (recording) offset = entryOffset();
        fct_read();
        if (recording) addPosition(offset, mNext.mTime);
    }
    return 1;
}

// Moves mNext to mPrev and reads the next entry, which may span several lines. Returns 1 for a
// complete entry and -1 at the end of the file, where mPrev has become the last entry and mNext
// keeps its time.
template <class FBPF>
int EnvDistortFreqParams<FBPF>::fct_read() {
    ++mReadCount;
    const bool takePositions = mSeekable && mRecordPositions && mFile;
    const int64_t offset = takePositions ? entryOffset() : -1;
    mPrev = mNext;
    mNext.resize(mBreakpoints);
    mNext.mFill = 0;
    const int expected = mBreakpoints * FBPF::kValuesPerBreakpoint;
    int count = 0;
    bool timeRead = false;
    for (;;) {
        // Continuation lines start with a time too, and the last one read is the one kept.
        bool atTime = true;  // the first number of a line is the entry's time
        double value;
        while (mCursor && read_paramfield(&mCursor, &value, 2, false)) {
            if (atTime) {
                mNext.mTime = value;
                atTime = false;
                timeRead = true;
            } else if (count == expected) {
                // A value beyond the entry would start a shifted entry in the middle of a line.
                incompleteEntry("EnvDistortFreqParams::fct_read ");
            } else {
                mNext.addValue(value);
                ++count;
            }
        }
        // Checked once the line is used up, so that surplus values on it are found first.
        if (count == expected) {
            if (takePositions) addPosition(offset, mNext.mTime);
            return 1;
        }
        if (!readLine()) break;
    }
    // A time without all its values is an error; an end of file before any time is a normal end.
    if (timeRead) incompleteEntry("EnvDistortFreqParams::fct_read ");
    mEOF = 1;
    return -1;
}

template <class FBPF>
int EnvDistortFreqParams<FBPF>::fct_interpol(const FrameHeader& header) {
    const FrameExtHeader& ext = header.getExtHeader("EnvDistortFreqParams<FBPF>::fct_interpol");
    const double t = header.inSegEndTime;

    if (mCtrlPos >= 0) {
        // A value that selects no set (not a number, negative, beyond the last) keeps the entry.
        const double control = mCtrlPos < header.mVecF.size() ? header.mVecF[mCtrlPos]
                                                              : std::numeric_limits<double>::quiet_NaN();
        // The bounds are chosen for the rounding: -0.4 still selects set 0, while NaN fails both
        // comparisons. A set that find rejects leaves mCur's values unchanged.
        if (control > -1.0 && control < 2147483647.0)
            mCur.setFromControl(frameControlSets(ext), int(std::nearbyint(control)));
        mCur.mTime = t;
        return 1;
    }
    if (!mFile) return 1;

    // mCur.mTime holds the last time asked for, so repeated calls for one time do no work.
    if (t == mCur.mTime) return 1;
    if (mPrev.mTime > t) {
        // Back in time: read again from the first entry.
        if (mPositions.empty() || !mSeekable || !platform::stream_seek(mFile.get(), mPositions.front().first))
            throw InternalError("EnvDistortFreqParams::fct_interpol:: no position info available cannot seek backwards\n",
                                -1);
        mEOF = 0;
        // The buffered line belongs to the old position and must be dropped, or its rest would be
        // read as part of the first entry.
        mLine.clear();
        mCursor = nullptr;
        // Two reads are needed: the first puts the first entry into mNext, the second moves it to
        // mPrev and fetches its successor.
        fct_read();
        fct_read();
    }
    while (t > mNext.mTime && !mEOF) fct_read();

    // Outside the pair the nearer entry holds, so values are never extrapolated before the first
    // or after the last entry.
    if (t <= mPrev.mTime) {
        mCur = mPrev;
    } else if (t >= mNext.mTime) {
        mCur = mNext;
    } else if (!(mNext.mTime - mPrev.mTime > 0.0)) {
        mCur = mNext;
    } else {
        mCur.interpolate(mPrev, mNext, t);
    }
    // The copies above bring the entry's own time along, so the requested time is set last.
    mCur.mTime = t;
    return 1;
}

// The member templates are defined in this source file, so another breakpoint type needs its own
// instantiation here to link.
template class EnvDistortFreqParams<FBpf_Distortion>;
template class EnvDistortFreqParams<FBpf_DynScale>;

}  // namespace krv
