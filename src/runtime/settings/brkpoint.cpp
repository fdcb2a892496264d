#include "runtime/settings/brkpoint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "runtime/cnumber.h"
#include "runtime/langmessages.h"
#include "runtime/util.h"

using krv_2_99_94::InternalError;
using krv_2_99_94::KRVError;
using krv_2_99_94::ParameterFileError;

namespace {

// Linear interpolation between an earlier point a and a later point b (a.time <= b.time).
double interpolate(const BPFPoint& a, const BPFPoint& b, double x, bool earlier) {
    if (b.time < x) return b.value;
    if (x < a.time) return a.value;
    if (a.time == b.time) return earlier ? a.value : b.value;  // a step at x
    return (b.value * (x - a.time) + a.value * (b.time - x)) / (b.time - a.time);
}

using FileHandle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Opens a text break-point file through the parameter-file lookup (failures are fatal).
FileHandle openTextFile(const char* name) { return FileHandle(open_paramfile(name ? name : "", false), &std::fclose); }

// Reads the (time, value) lines of a text break-point file into push; returns the
// number of points. Short lines, non-numbers and decreasing times are fatal.
// finiteValues: refuse NaN and infinite values too (option curves, where they mean nothing).
template <class Push>
size_t readTextPoints(const FileHandle& file, const char* name, bool finiteValues, Push push) {
    std::string line;
    size_t count = 0;
    double last = 0;
    while (read_paramline_string(file.get(), line)) {
        const char* cursor = line.c_str();
        double time = 0, value = 0;
        // A time that is not finite would reach the processing as a position; refuse it here.
        // F0 files may hold NaN values, meaning "no value" (unvoiced).
        if (!read_paramfield(&cursor, &time, 2, false) || !read_paramfield(&cursor, &value, 2, false) ||
            !std::isfinite(time) || (finiteValues && !std::isfinite(value))) {
            const std::string shown = line.substr(0, 60).c_str();  // up to a NUL of a binary file
            fatal_error(lang_getmessage("brkpf:badline"), name, shown.c_str());
        }
        if (count > 0 && time < last) fatal_error(lang_getmessage("general:badtimeorder2"), name, last, time);
        push(time, value);
        last = time;
        ++count;
    }
    return count;
}

[[noreturn]] void fileEmpty() { fatal_error("\n*** ERROR: %s\n", lang_getmessage("brkpf:fileempty")); }

}  // namespace

// ---- BPF

void BPF::push_back(const BPFPoint& point) {
    if (!points.empty() && point.time < points.back().time) {
        std::string text;
        format_string(text, "BPF:push_back:: try to add a breakpoint at x=%f before the end x=%f\n", point.time,
                      points.back().time);
        throw InternalError(text, -1);
    }
    points.push_back(point);
}

void BPF::clear() {
    points.clear();
    cursor = points.end();
}

void BPF::addSpareNodes(int n) {
    Points::iterator first = points.end();
    for (int i = 0; i < n; ++i) {
        Points::iterator added = points.insert(points.end(), BPFPoint{0.0, 0.0});
        if (i == 0) first = added;
    }
    while (first != points.end()) first = points.erase(first);
    cursor = points.end();
}

void BPF::moveCursor(double t, bool earlier) {
    if (cursor == points.end()) cursor = points.begin();
    if (earlier) {
        // Ends on the first point at or after t.
        while (cursor != points.end() && t > cursor->time) ++cursor;
        while (cursor != points.begin() && t <= std::prev(cursor)->time) --cursor;
    } else {
        // Ends on the first point after t.
        while (cursor != points.end() && t >= cursor->time) ++cursor;
        while (cursor != points.begin() && t < std::prev(cursor)->time) --cursor;
    }
}

double BPF::valueAt(double t, bool earlier) {
    if (points.empty()) throw InternalError("BPF::valueAt::", "called for an empty break-point function\n", -1);
    // A constant (most parameters, looked up every frame) needs no search.
    if (points.size() == 1) return points.front().value;
    moveCursor(t, earlier);
    if (cursor == points.begin()) return cursor->value;
    if (cursor == points.end()) return points.back().value;
    return interpolate(*std::prev(cursor), *cursor, t, earlier);
}

void BPF::readTextFile(const char* fileName) {
    // Opened before anything changes, so that a missing file leaves the content alone.
    FileHandle file = openTextFile(fileName);
    clear();
    size_t count =
        readTextPoints(file, fileName, true, [this](double time, double value) { points.push_back({time, value}); });
    if (count == 0) fileEmpty();
}

template <class Op>
void BPF::combine(const BPF& other, Op op) {
    if (&other == this) {
        BPF copy;
        for (const BPFPoint& p : points) copy.points.push_back(p);
        combine(copy, op);
        return;
    }
    if (other.points.empty()) return;
    if (points.empty()) {
        for (const BPFPoint& p : other.points) points.push_back(p);
        cursor = points.end();
        return;
    }
    auto a = points.begin();
    auto b = other.points.begin();
    // The last A and B points passed, with A's value before the change.
    BPFPoint previousA{}, previousB{};
    bool havePreviousA = false, havePreviousB = false;
    while (a != points.end() && b != other.points.end()) {
        if (a->time < b->time) {
            double bValue = havePreviousB ? interpolate(previousB, *b, a->time, false) : b->value;
            previousA = *a;
            havePreviousA = true;
            a->value = op(a->value, bValue);
            ++a;
        } else if (a->time == b->time) {
            previousA = *a;
            havePreviousA = true;
            a->value = op(a->value, b->value);
            previousB = *b;
            havePreviousB = true;
            ++a;
            ++b;
        } else {
            double aValue = havePreviousA ? interpolate(previousA, *a, b->time, false) : a->value;
            points.insert(a, BPFPoint{b->time, op(aValue, b->value)});
            previousB = *b;
            havePreviousB = true;
            ++b;
        }
    }
    // A ran out: every A point was passed, so previousA is A's last point as it was.
    for (; b != other.points.end(); ++b) points.push_back({b->time, op(previousA.value, b->value)});
    for (; a != points.end(); ++a) a->value = op(a->value, other.points.back().value);
    cursor = points.end();
}

template <class Op>
void BPF::changeEach(Op op) {
    for (BPFPoint& p : points) p.value = op(p.value);
}

void BPF::add(const BPF& other) {
    combine(other, [](double a, double b) { return a + b; });
}
void BPF::subtract(const BPF& other) {
    combine(other, [](double a, double b) { return a - b; });
}
void BPF::multiply(const BPF& other) {
    combine(other, [](double a, double b) { return a * b; });
}
void BPF::addConstant(double c) {
    changeEach([c](double v) { return v + c; });
}
void BPF::subtractConstant(double c) {
    changeEach([c](double v) { return v - c; });
}
void BPF::multiplyConstant(double c) {
    changeEach([c](double v) { return v * c; });
}

// ---- BPFTable

BPFTable::BPFTable() {
    const double initial[BPT_NUM_TYPES] = {0, 0, 0, 1, -1, -1, 512};
    for (int type = 0; type < BPT_NUM_TYPES; ++type) {
        setConstant(static_cast<BPTypeE>(type), initial[type]);
        slots[type].addSpareNodes(kSpareNodes);
    }
}

void BPFTable::setConstant(BPTypeE type, double value) {
    slots[type].clear();
    slots[type].push_back({0, value});
}

double BPFTable::rangeExtreme(BPTypeE type, bool largest, const char* context) {
    BPF& f = slots[type];
    if (f.empty()) throw InternalError(context, "called for empty BPF type", -1);
    auto better = [largest](double a, double b) { return largest ? (b > a ? b : a) : (b < a ? b : a); };
    double result = f.valueAt(rangeStart, false);
    for (const BPFPoint& p : f.points)
        if (p.time >= rangeStart && p.time < rangeEnd) result = better(result, p.value);
    return better(result, f.valueAt(rangeEnd, true));
}

double BPFTable::readBPmaxval(BPTypeE type) { return rangeExtreme(type, true, "readBPmaxval(BPTypeE type)"); }
double BPFTable::readBPminval(BPTypeE type) { return rangeExtreme(type, false, "readBPminval(BPTypeE type)"); }

double BPFTable::readMinInWindow(BPTypeE type, double t, double divisor, bool forward) {
    BPF& f = slots[type];
    if (f.empty())
        throw InternalError("BPFTable::readMinInWindow::", "called for an empty break-point function\n", -1);
    // Also leaves the cursor on the first point at or after t, or at the end.
    const double v = f.valueAt(t, true);
    double smallest = v, largest = v;
    auto take = [&](double x) {
        if (std::isnan(x)) return;
        if (x < smallest) smallest = x;
        if (x > largest) largest = x;
    };
    if (forward) {
        for (auto it = f.cursor; it != f.points.end() && it->time <= t + largest / divisor; ++it) take(it->value);
    } else {
        auto it = f.cursor == f.points.end() ? std::prev(f.points.end()) : f.cursor;
        while (it->time >= t - largest / divisor) {
            take(it->value);
            if (it == f.points.begin()) break;
            --it;
        }
    }
    return smallest;
}

// ---- MBPF

namespace {

// The first matrix with at least one row and one column, and how many such there are.
const BPFMatrixInfo* firstUsableMatrix(const BPFFrameInfo& frame, int* usable = nullptr) {
    const BPFMatrixInfo* first = nullptr;
    int count = 0;
    for (const BPFMatrixInfo& m : frame.matrices) {
        if (m.rows < 1 || m.columns < 1) continue;
        if (!first) first = &m;
        ++count;
    }
    if (usable) *usable = count;
    return first;
}

}  // namespace

void MBPF::addStream(int streamId) {
    streamIds.push_back(streamId);
    times.emplace_back();
    values.emplace_back();
}

void MBPF::appendPoint(size_t row, double time, double value) {
    // Lookups bisect the times of a row: an SDIF frame time that is not finite or goes back
    // would make them answer from the wrong points.
    if (entity && !std::isfinite(time)) damaged("a frame time is not a finite number");
    if (entity && !times[row].empty() && time < times[row].back())
        fatal_error(lang_getmessage("general:badtimeorder2"), sourceName.c_str(), times[row].back(), time);
    times[row].push_back(time);
    values[row].push_back(value);
}

double MBPF::checkedValue(double value) {
    if (!std::isnan(value)) return value;
    if (nanAsZero) return 0;
    throw ParameterFileError("readSdifBreakPoint::", "bpf value is nan", -1);
}

void MBPF::discoverStreams(std::string& savedError) {
    // One point per frame until a stream comes round again; that frame's point goes to
    // its row too, and the rest is read on demand.
    try {
        BPFFrameInfo frame;
        for (;;) {
            if (!entity->readNextFrame(frame)) {
                entityAtEnd = true;
                break;
            }
            int usable = 0;
            const BPFMatrixInfo* matrix = firstUsableMatrix(frame, &usable);
            if (!matrix) continue;
            if (usable > 1)
                print_warning(
                    "bpf_SdifReadBreakPoint::warning more than a single matrix selected in SDIF Frames, we'll select "
                    "%s \n",
                    matrix->signature.c_str());
            if (!frameSelection.filled) {
                frameSelection.items = {frame.signature};
                frameSelection.filled = true;
                entity->restrictFrameTypes(frameSelection.items);
            }
            if (!matrixSelection.filled) {
                matrixSelection.items = {matrix->signature};
                matrixSelection.filled = true;
                entity->restrictMatrixTypes(matrixSelection.items);
            }
            const double value = checkedValue(matrix->element00);
            auto known = std::find(streamIds.begin(), streamIds.end(), frame.streamId);
            if (known != streamIds.end()) {
                appendPoint(known - streamIds.begin(), frame.time, value);
                break;
            }
            streamSet.items.insert(frame.streamId);
            addStream(frame.streamId);
            appendPoint(times.size() - 1, frame.time, value);
        }
        streamSet.filled = true;
        entity->restrictStreams(streamSet.items);
        // The rest is read as lookups reach it, mostly during the run: a damaged part found
        // then would end a run whose outputs are half written.
        if (!entityAtEnd) entity->checkWhole();
    } catch (const KRVError&) {
        throw;
    } catch (const std::exception& e) {
        // A file that breaks after some points would otherwise be used as if it ended there.
        if (!isEmpty()) damaged(e.what());
        // An unreadable file: keep its text for the report of an empty function.
        savedError = e.what();
        entity.reset();
    }
}

void MBPF::damaged(const char* what) const {
    std::string text = what ? what : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    fatal_error(lang_getmessage("brkpf:sdifdamaged"), sourceName.c_str(), text.c_str());
}

void MBPF::readText(const char* name) {
    FileHandle file = openTextFile(name);
    readTextPoints(file, name, false, [this](double time, double value) { appendPoint(0, time, value); });
}

void MBPF::init(const char* name) {
    entity.reset();
    entityAtEnd = false;
    streamSet = {};
    frameSelection = {};
    matrixSelection = {};
    rowOfIndex.clear();
    streamIds.clear();
    times.clear();
    values.clear();

    const std::string text = name ? name : "";
    sourceName = text;
    std::string savedError;
    try {
        BPFReaderOpening opening = open_bpf_frame_reader(text);
        entity = std::move(opening.reader);
        savedError = opening.error;
    } catch (const KRVError&) {
        throw;
    } catch (const std::exception& e) {
        savedError = e.what();
    }
    const bool sdif = entity != nullptr;
    if (entity) discoverStreams(savedError);

    // Not SDIF: a number or a text file. An SDIF file that failed before giving a point is no
    // text file either; its own error is reported below.
    if (!sdif && isEmpty()) {
        streamIds.clear();
        times.clear();
        values.clear();
        addStream(0);
        const char* end = nullptr;
        const double number = krv::c_strtod(text.c_str(), &end);
        if (end != text.c_str() && *end == '\0' && std::isfinite(number)) appendPoint(0, 0, number);
        else readText(name);
    }

    if (isEmpty()) {
        if (!savedError.empty())
            print_info(savedError.back() == '\n' ? "%s" : "%s\n", savedError.c_str());
        fileEmpty();
    }
}

bool MBPF::ReadSdifBreakPoint() {
    if (!entity || entityAtEnd) return false;
    BPFFrameInfo frame;
    for (;;) {
        bool more = false;
        try {
            more = entity->readNextFrame(frame);
        } catch (const KRVError&) {
            throw;
        } catch (const std::exception& e) {
            damaged(e.what());
        }
        if (!more) {
            entityAtEnd = true;
            return false;
        }
        const BPFMatrixInfo* matrix = firstUsableMatrix(frame);
        if (!matrix) continue;
        auto known = std::find(streamIds.begin(), streamIds.end(), frame.streamId);
        if (known == streamIds.end()) {
            std::string text;
            format_string(text, "found unselected streamid %d in parameterfile \n", frame.streamId);
            throw InternalError("MBPF::ReadSdifBreakPoint::", text, -1);
        }
        appendPoint(known - streamIds.begin(), frame.time, checkedValue(matrix->element00));
        return true;
    }
}

double MBPF::getValue(int row, double t) {
    if (row < 0 || static_cast<size_t>(row) >= times.size()) {
        std::string text;
        format_string(text, "no row %d in a function of %zu rows\n", row, times.size());
        throw InternalError("MBPF::getValue::", text, -1);
    }
    const std::vector<double>& T = times[row];
    while ((T.empty() || t > T.back()) && ReadSdifBreakPoint()) {
    }
    if (T.empty()) throw InternalError("MBPF::getValue::", "called for an empty row\n", -1);
    const std::vector<double>& V = values[row];
    const size_t n = T.size();
    if (n == 1 || t >= T[n - 1]) return V[n - 1];
    if (t <= T[0]) return V[0];
    size_t lo = n - 2, hi = n - 1;
    if (!(t > T[n - 2])) {
        lo = 0;
        while (hi - lo > 1) {
            size_t mid = (lo + hi) / 2;
            if (t <= T[mid]) hi = mid;
            else lo = mid;
        }
    }
    const double ta = T[lo], tb = T[hi], va = V[lo], vb = V[hi];
    if (zeroMode && (va == 0 || vb == 0)) {
        // No interpolation into or out of "no value": only the tenth of the gap next
        // to the voiced point takes its value.
        const double g = (tb - ta) / 10;
        if (va == 0) return (vb != 0 && t >= tb - g) ? vb : 0;
        return t <= ta + g ? va : 0;
    }
    if (tb - ta <= 0x1p-52) return va;
    return va + (vb - va) * (t - ta) / (tb - ta);
}

void MBPF::selectStream(int index) {
    if (index < 0) throw InternalError("MBPF::selectStream::", "negative parameter index\n", -1);
    if (rowOfIndex.size() < static_cast<size_t>(index) + 1) rowOfIndex.resize(static_cast<size_t>(index) + 1, 0);
    auto it = std::find(streamIds.begin(), streamIds.end(), index);
    rowOfIndex[index] = it != streamIds.end() ? static_cast<int>(it - streamIds.begin()) : 0;
}

int MBPF::rowOf(int index, const char* operation) const {
    if (index < 0 || static_cast<size_t>(index) >= rowOfIndex.size()) {
        std::string context, text;
        format_string(context, "MBPF::%s::", operation);
        format_string(text, "parameter index %d was never mapped to a stream\n", index);
        throw InternalError(context, text, -1);
    }
    return rowOfIndex[index];
}

double MBPF::getValueById(int index, double t) { return getValue(rowOf(index, "getValueById"), t); }

int MBPF::streamIdOf(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= rowOfIndex.size()) return -1;
    const size_t row = static_cast<size_t>(rowOfIndex[index]);
    return row < streamIds.size() ? streamIds[row] : -1;
}

double MBPF::getMaxInRange(int index, double tStart, double tEnd) {
    const int row = rowOf(index, "getMaxInRange");
    if (static_cast<size_t>(row) >= times.size()) return 0;
    const std::vector<double>& T = times[row];
    const std::vector<double>& V = values[row];

    // Right neighbour first: reading on until a positive point lies beyond tEnd, so that
    // the left search below also sees every point read.
    double vR = 0, tR = 0;
    bool haveRight = false;
    size_t k = std::upper_bound(T.begin(), T.end(), tEnd) - T.begin();
    for (;;) {
        for (; k < T.size(); ++k) {
            if (T[k] > tEnd && V[k] > 0) {
                vR = V[k];
                tR = T[k];
                haveRight = true;
                break;
            }
        }
        if (haveRight || !ReadSdifBreakPoint()) break;
    }

    double vL = 0, tL = 0;
    size_t j = std::lower_bound(T.begin(), T.end(), tStart) - T.begin();
    while (j > 0) {
        --j;
        if (V[j] != 0 && !std::isnan(V[j])) {
            vL = V[j];
            tL = T[j];
            break;
        }
    }

    if (!(vL > 0)) return vR > 0 ? vR : 0;
    if (!(vR > 0)) return vL;
    if (tR - tL > 0x1p-52) {
        const double x = vR > vL ? tEnd : tStart;
        return vL + (vR - vL) * (x - tL) / (tR - tL);
    }
    return vL;
}
