/*
 * Turns a parameter text into one of three sources, a constant, a slot in the caller's vector or a
 * break-point curve, and evaluates that source at a given time. Each successful read leaves one
 * source active by dropping the curve or setting the slot index to -1. Evaluation uses the curve
 * when it has points, else the slot when its index is not negative, else the constant. Curve
 * lookups keep a cursor and the last time between calls, so rising times are searched onward from
 * the previous point. Just the slot's index is kept, so evaluation needs a vector that still holds
 * that slot.
 */
#include "runtime/settings/paramhandler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/cnumber.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

namespace {

constexpr double kNeverEvaluated = -4611686018427387904.0;  // -2^62
constexpr double kTimeTolerance = 1.0 / 8388608.0;          // 2^-23, a float's relative resolution

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// "@n@": begins and ends with '@' and holds nothing but '@', blanks and digits.
bool isSlotReference(const std::string& text) {
    return !text.empty() && text.front() == '@' && text.back() == '@' &&
           text.find_first_not_of("@ \t0123456789") == std::string::npos;
}

// Looks at the characters alone, so a file name needs at least one other character to reach
// readFile.
bool isNumber(const std::string& text) { return text.find_first_not_of("0123456789.eE+-") == std::string::npos; }

// The decimal number after the first '@' (blanks skipped, none gives 0), or -1 when it is
// above the limit, however many digits it has.
long slotNumber(const std::string& text) {
    std::size_t i = 1;
    while (i < text.size() && isBlank(text[i])) ++i;
    long n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + (text[i] - '0');
        // Testing after each digit keeps n from overflowing: it is at most 65535 before a step, so
        // at most 655359 after it.
        if (n > ParameterHandler::kMaxSlotIndex) return -1;
    }
    return n;
}

}  // namespace

ParameterHandler::ParameterHandler() : mLastTime(kNeverEvaluated) {}

ParameterHandler::~ParameterHandler() = default;

// The cursor and last time belong to one curve and go with it; a cursor kept from a longer curve
// could point past the end of a shorter one.
void ParameterHandler::dropCurve() {
    mCurve.reset();
    mCursor = 0;
    mLastTime = kNeverEvaluated;
}

bool ParameterHandler::read(norvix::Vector<double>& slots, int stream, float defaultValue) {
    if (mText.empty()) return mDefined;
    if (isSlotReference(mText)) {
        readSlot(slots, defaultValue);
    } else if (isNumber(mText)) {
        dropCurve();
        mSlotIndex = -1;
        mConstant = static_cast<float>(krv::atof_c(mText.c_str()));
        mDefined = true;
    } else {
        readFile(stream);
    }
    return true;
}

void ParameterHandler::readSlot(norvix::Vector<double>& slots, float defaultValue) {
    long index = slotNumber(mText);
    // Refused before the slots or the current source are touched, so the earlier setting stays in
    // force after the throw.
    if (index < 0) {
        format_string(mMessage, lang_getmessage("general:badslotindex"), mText.c_str(), kMaxSlotIndex);
        throw krv::ParameterError("<<ParameterHandler>>", mMessage, -1);
    }
    // "@3@" on an empty vector makes four elements: 0 to 2 are NaN and 3 gets the default. An
    // existing slot is overwritten too, so handlers naming the same slot share the default of the
    // last read.
    if (slots.size() <= index) slots.resize_fill(int(index) + 1, std::numeric_limits<double>::quiet_NaN());
    slots[int(index)] = defaultValue;
    dropCurve();
    mSlotIndex = int32_t(index);
    mDefined = true;
}

void ParameterHandler::readFile(int stream) {
    // A file without points counts as unreadable: a missing SDIF stream gives an empty curve.
    auto readCurve = [this](int s) {
        std::unique_ptr<bpf_curve, CurveDeleter> curve(bpf_read_file(mText.c_str(), nullptr, s));
        if (curve && bpf_size(curve.get()) == 0) curve.reset();
        return curve;
    };
    std::unique_ptr<bpf_curve, CurveDeleter> curve = readCurve(stream);
    // The second try passes -1 as the stream and is left out when the first already did; the error
    // names the stream that was asked for.
    if (!curve && stream != -1) curve = readCurve(-1);
    if (!curve) fatal_error(lang_getmessage("general:bpffilereaderror"), mText.c_str(), stream);

    // Has to come before the move, as it would otherwise free the new curve.
    dropCurve();
    mCurve = std::move(curve);
    mSlotIndex = -1;
    mConstant = 0.0f;
    mDefined = true;

    const float* t = bpf_times(mCurve.get());
    for (int i = 1; i < size(); ++i) {
        // Equal neighbouring times are accepted and form a step; the cursor search passes both
        // points at once.
        if (t[i - 1] > t[i]) {
            format_string(mMessage, lang_getmessage("general:badtimeorder"), mText.c_str());
            throw krv::ParameterFileError("<<ParameterHandler>>", mMessage, -1);
        }
    }
}

bool ParameterHandler::readOrDefault(norvix::Vector<double>& slots, int stream, float defaultValue) {
    // read gives false just for an empty text on an undefined handler, so one that already has a
    // setting keeps it and ignores the default.
    if (read(slots, stream, defaultValue)) return true;
    dropCurve();
    mSlotIndex = -1;
    mConstant = defaultValue;
    mDefined = true;
    return true;
}

bool ParameterHandler::initParam(const std::string& text, norvix::Vector<double>& slots, int stream,
                                 float defaultValue) {
    mText = text;
    return readOrDefault(slots, stream, defaultValue);
}

bool ParameterHandler::initParam(const char* text, norvix::Vector<double>& slots, int stream, float defaultValue) {
    return initParam(std::string(text ? text : ""), slots, stream, defaultValue);
}

bool ParameterHandler::initParamStrict(const std::string& text, norvix::Vector<double>& slots, int stream,
                                       float defaultValue) {
    mText = text;
    return read(slots, stream, defaultValue);
}

bool ParameterHandler::initParamStrict(const char* text, norvix::Vector<double>& slots, int stream,
                                       float defaultValue) {
    return initParamStrict(std::string(text ? text : ""), slots, stream, defaultValue);
}

// With times 0, 1 and 2, t = 1 gives index 2; a following t = 0.5 lies before it, restarts from 0
// and gives 1. A rising sweep thus walks the curve once in total.
int ParameterHandler::advanceCursor(double t) {
    if (t < mLastTime) mCursor = 0;
    const float* times = bpf_times(mCurve.get());
    int n = size();
    int index = mCursor;
    while (index < n && times[index] <= t) ++index;
    mCursor = index;
    mLastTime = t;
    return index;
}

double ParameterHandler::interpolate(double t, const norvix::Vector<double>& slots, bool keepZero) {
    int n = size();
    if (n == 0) {
        if (mSlotIndex < 0) return mConstant;
        // The vector comes from the caller at each call and may differ from the one read with, so
        // the index is checked every time. The element is fetched afresh, which lets a host's
        // change show at the next call.
        if (mSlotIndex >= slots.size()) {
            std::string text;
            format_string(text, "slot %d is beyond the %d elements of the parameter vector\n", mSlotIndex,
                          slots.size());
            throw krv::InternalError("ParameterHandler::getValue:: ", text, -1);
        }
        return slots[mSlotIndex];
    }
    int index = advanceCursor(t);
    const float* times = bpf_times(mCurve.get());
    const float* values = bpf_values(mCurve.get());
    if (index == 0) return values[0];
    if (index == n) return values[n - 1];
    double t0 = times[index - 1], t1 = times[index];
    double v0 = values[index - 1], v1 = values[index];
    // Keeps a zero from being ramped: between 0 and 100 the halfway value would be 50, but is 0
    // here.
    if (keepZero && (v0 == 0.0 || v1 == 0.0)) return 0.0;
    // Points this close count as a jump to the later value. At t1 = 100 the limit is about
    // 0.000012.
    if (t1 - t0 <= t1 * kTimeTolerance) return v1;
    // Points (1, 10) and (3, 20) give 12.5 at t = 1.5.
    return v0 + (v1 - v0) * (t - t0) / (t1 - t0);
}

double ParameterHandler::getValue(double t, const norvix::Vector<double>& slots) {
    return interpolate(t, slots, false);
}

double ParameterHandler::getValueKeepZero(double t, const norvix::Vector<double>& slots) {
    return interpolate(t, slots, true);
}

double ParameterHandler::minValue() const {
    // A slot's value can change during the run, so its bounds are infinite. Linear interpolation
    // never leaves the range of the break points, so scanning their values is enough for a curve.
    if (size() == 0) return mSlotIndex < 0 ? mConstant : -std::numeric_limits<float>::infinity();
    const float* values = bpf_values(mCurve.get());
    return *std::min_element(values, values + size());
}

double ParameterHandler::maxValue() const {
    if (size() == 0) return mSlotIndex < 0 ? mConstant : std::numeric_limits<float>::infinity();
    const float* values = bpf_values(mCurve.get());
    return *std::max_element(values, values + size());
}

std::string ParameterHandler::toString(const char* format) {
    if (!mDefined) return std::string();
    // The formatted constant stays in mText, so a later read() interprets it as the parameter
    // text.
    if (mText.empty()) format_string(mText, format, double(mConstant));
    return mText;
}

bool ParameterHandler::isConstant() const { return mDefined && size() <= 1 && mSlotIndex < 0; }

// The text stays, so a later read() can define the handler from it again.
void ParameterHandler::clear() {
    dropCurve();
    mDefined = false;
}

// Gives the index advanceCursor would, by binary search and without moving the cursor getValue
// relies on.
int ParameterHandler::upperBoundIndex(double t) const {
    const float* times = bpf_times(mCurve.get());
    return int(std::upper_bound(times, times + size(), t,
                                [](double x, float point) { return x < point; }) -
               times);
}

void print_handler_setting(const char* key, ParameterHandler& handler, norvix::Vector<double>& slots) {
    if (handler.isConstant()) {
        print_param_line(lang_getmessage(key), handler.getValue(0.0, slots));
    } else {
        const std::string rangeKey = std::string(key) + "2";
        print_param_line(lang_getmessage(rangeKey.c_str()), handler.minValue(), handler.maxValue());
    }
}
