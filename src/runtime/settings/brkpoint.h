// Break-point functions: parameters that vary in time, given as (time, value) points
// and evaluated by linear interpolation, constant before the first and after the last
// point.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/krverror.h"
#include "runtime/krvqueue.h"
#include "runtime/settings/bpfframereader.h"

struct BPFPoint {
    double time;   // seconds
    double value;  // in the unit of the parameter
};

// One time-ordered list of points with a moving lookup cursor, so that lookups at
// steadily moving times cost constant time. Times never decrease; two points at one
// time make a step.
class BPF {
    // Cleared points go to the queue's pool of free nodes, so refilling allocates nothing.
    using Points = KRVQueue<BPFPoint>;

public:
    using const_iterator = Points::const_iterator;

    BPF() = default;
    BPF(const BPF&) = delete;
    BPF& operator=(const BPF&) = delete;

    // Appends a point; InternalError when it lies before the last point.
    void push_back(const BPFPoint& point);
    void clear();

    // The value at t; at a step, earlier picks the earlier point's value.
    // InternalError on an empty function.
    double valueAt(double t, bool earlier);

    // Replaces the content by the points of a text file (relative names are looked up
    // under KRVPARAMS). Short lines, non-numbers, times or values that are not finite,
    // decreasing times and a file without points are fatal.
    void readTextFile(const char* fileName);

    // Point-wise combination over the union of both sets of times.
    void add(const BPF& other);
    void subtract(const BPF& other);
    void multiply(const BPF& other);
    void addConstant(double c);
    void subtractConstant(double c);
    void multiplyConstant(double c);

    size_t size() const { return static_cast<size_t>(points.size()); }
    // Nodes waiting in the pool for the next points.
    int spareNodes() const { return points.freeCount(); }
    // Adds n nodes to the pool, leaving the points as they are.
    void addSpareNodes(int n);
    bool empty() const { return points.empty(); }
    const_iterator begin() const { return points.begin(); }
    const_iterator end() const { return points.end(); }
    const BPFPoint& front() const { return points.front(); }
    const BPFPoint& back() const { return points.back(); }

private:
    friend class BPFTable;

    template <class Op>
    void combine(const BPF& other, Op op);
    template <class Op>
    void changeEach(Op op);
    // Moves the cursor to the point the lookup at t ends on (see valueAt).
    void moveCursor(double t, bool earlier);

    Points points;
    Points::iterator cursor = points.end();  // end: start again at the first point
};

// Index of a function in the BPFTable.
enum BPTypeE {
    BPT_TRANSPOSITION = 0,      // cents
    BPT_TRANSPOSITION_NC = 1,   // cents
    BPT_ENV_TRANSPOSITION = 2,  // cents
    BPT_DILATION = 3,           // time-stretch factor
    BPT_WINSIZE_IN1 = 4,        // seconds, -1 unset
    BPT_WINSIZE_IN2 = 5,
    BPT_RESERVED = 6,
};
constexpr int BPT_NUM_TYPES = 7;

// Operations of the two-type range queries.
struct EffectiveStretchOp {  // dilation x transposition ratio
    double operator()(double dilation, double cents) const { return dilation * std::pow(2.0, cents / 1200.0); }
};
struct TotalTranspositionOp {  // cents + cents
    double operator()(double a, double b) const { return a + b; }
};

// The functions that the command line makes time-varying, with the analysed range.
class BPFTable {
public:
    // Free nodes each slot keeps ready, so that a function read later allocates less.
    static constexpr int kSpareNodes = 20;

    BPFTable();
    BPFTable(const BPFTable&) = delete;
    BPFTable& operator=(const BPFTable&) = delete;

    void setConstant(BPTypeE type, double value);
    void readFile(BPTypeE type, const char* fileName) { slots[type].readTextFile(fileName); }
    double valueAt(BPTypeE type, double t, bool earlier) { return slots[type].valueAt(t, earlier); }

    // Largest / smallest value of one slot over [rangeStart, rangeEnd].
    double readBPmaxval(BPTypeE type);
    double readBPminval(BPTypeE type);
    // Largest / smallest of op(type1, type2) over the range, taken on both sides of
    // every break point of either function.
    template <class OP>
    double readBPmaxval(BPTypeE type1, BPTypeE type2, const OP& op);
    template <class OP>
    double readBPminval(BPTypeE type1, BPTypeE type2, const OP& op);

    // The smallest value in a window that grows from t (forward or backward) as long as
    // points lie within (largest value met) / divisor of t.
    double readMinInWindow(BPTypeE type, double t, double divisor, bool forward);

    std::array<BPF, 2> scratch;  // a file named by an option is read here, then combined
    double rangeStart = -4611686018427387904.0;
    double rangeEnd = 4611686018427387904.0;
    alignas(16) std::array<BPF, BPT_NUM_TYPES> slots;

private:
    double rangeExtreme(BPTypeE type, bool largest, const char* context);
    template <class OP>
    double rangeExtreme(BPTypeE type1, BPTypeE type2, const OP& op, bool largest, const char* context);
};

template <class OP>
double BPFTable::readBPmaxval(BPTypeE type1, BPTypeE type2, const OP& op) {
    return rangeExtreme(type1, type2, op, true, "readBPmaxval(BPTypeE type1, BPTypeE type2, const OP& op)::");
}

template <class OP>
double BPFTable::readBPminval(BPTypeE type1, BPTypeE type2, const OP& op) {
    return rangeExtreme(type1, type2, op, false, "readBPminval(BPTypeE type1, BPTypeE type2, const OP& op)::");
}

template <class OP>
double BPFTable::rangeExtreme(BPTypeE type1, BPTypeE type2, const OP& op, bool largest, const char* context) {
    BPF& f1 = slots[type1];
    BPF& f2 = slots[type2];
    if (f1.empty()) throw krv_2_99_94::InternalError(context, "called for empty BPF type1", -1);
    if (f2.empty()) throw krv_2_99_94::InternalError(context, "called for empty BPF type2", -1);
    auto better = [largest](double a, double b) { return largest ? (b > a ? b : a) : (b < a ? b : a); };
    double result = op(f1.valueAt(rangeStart, false), f2.valueAt(rangeStart, false));
    // At a step of the other function both of its values count.
    for (const BPFPoint& p : f1.points) {
        if (p.time < rangeStart || p.time >= rangeEnd) continue;
        double other = better(f2.valueAt(p.time, true), f2.valueAt(p.time, false));
        result = better(result, op(p.value, other));
    }
    for (const BPFPoint& p : f2.points) {
        if (p.time < rangeStart || p.time >= rangeEnd) continue;
        double other = better(f1.valueAt(p.time, true), f1.valueAt(p.time, false));
        result = better(result, op(other, p.value));
    }
    return better(result, op(f1.valueAt(rangeEnd, true), f2.valueAt(rangeEnd, true)));
}

// A multi-stream break-point function: one row of points per stream of an SDIF file,
// read lazily as lookups move forward in time; a number or a text file gives one row.
class MBPF {
public:
    MBPF() = default;
    MBPF(const MBPF&) = delete;
    MBPF& operator=(const MBPF&) = delete;

    // Fills the function from an SDIF file, a number or a text file. A source that
    // gives no point is fatal.
    void init(const char* name);
    // Reads the next selected point of the SDIF file into its row; false at the end.
    bool ReadSdifBreakPoint();

    double getValue(int row, double t);
    // Maps the parameter index to the row of the stream with that ID, else row 0.
    void selectStream(int index);
    double getValueById(int index, double t);
    // The ID of the stream that lookups for the parameter index read; -1 when it was never mapped.
    int streamIdOf(int index) const;
    // The row that lookups for the parameter index read (InternalError when never mapped).
    int rowFor(int index) const { return rowOf(index, "rowFor"); }
    // Estimate of the largest non-zero value around [tStart, tEnd] from the nearest
    // non-zero points outside it.
    double getMaxInRange(int index, double tStart, double tEnd);
    bool isEmpty() const { return times.empty() || times[0].empty(); }
    void addStream(int streamId);

    size_t rowCount() const { return times.size(); }
    const std::vector<double>& rowTimes(int row) const { return times.at(row); }
    const std::vector<double>& rowValues(int row) const { return values.at(row); }

    bool nanAsZero = false;  // a value that is not a number reads as 0 instead of failing
    bool zeroMode = false;   // 0 means "no value": never interpolate into or out of it

private:
    template <class T>
    struct Selection {
        std::set<T> items;
        bool filled = false;
    };

    int rowOf(int index, const char* operation) const;
    double checkedValue(double value);
    void appendPoint(size_t row, double time, double value);
    void discoverStreams(std::string& savedError);
    [[noreturn]] void damaged(const char* what) const;
    void readText(const char* name);

    std::unique_ptr<BPFFrameReader> entity;  // null for a number or a text file
    bool entityAtEnd = false;
    std::string sourceName;  // for the report of a damaged file
    Selection<int> streamSet;
    Selection<std::string> frameSelection;
    Selection<std::string> matrixSelection;
    std::vector<int> rowOfIndex;
    std::vector<int> streamIds;
    std::vector<std::vector<double>> times;
    std::vector<std::vector<double>> values;
};
