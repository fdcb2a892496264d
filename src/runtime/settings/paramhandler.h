// A module parameter that varies in time: a constant, a slot of the host-owned parameter
// vector ("@n@", changed by an embedding host while the run goes on), or a break-point
// file read through the break-point file library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "norvix/norvix_dense_vector.h"
#include "runtime/settings/bpflib.h"

class ParameterHandler {
public:
    // Slot numbers above this are refused: the vector of slots is allocated up to the number.
    static constexpr int kMaxSlotIndex = 65535;

    ParameterHandler();
    ~ParameterHandler();
    ParameterHandler(const ParameterHandler&) = delete;
    ParameterHandler& operator=(const ParameterHandler&) = delete;

    // Interprets the parameter text; false when it is empty and nothing was read before.
    // A slot reference stores the default into its slot, growing the vector with NaNs.
    // A file that cannot be read is fatal; decreasing times throw ParameterFileError.
    bool read(norvix::Vector<double>& slots, int stream, float defaultValue);
    // As read, and an empty text on an undefined handler gives the default as a constant.
    bool readOrDefault(norvix::Vector<double>& slots, int stream, float defaultValue);

    // Set the parameter text, then readOrDefault (initParam) or read (initParamStrict).
    bool initParam(const std::string& text, norvix::Vector<double>& slots, int stream, float defaultValue);
    bool initParam(const char* text, norvix::Vector<double>& slots, int stream, float defaultValue);
    bool initParamStrict(const std::string& text, norvix::Vector<double>& slots, int stream, float defaultValue);
    bool initParamStrict(const char* text, norvix::Vector<double>& slots, int stream, float defaultValue);

    // The value at time t: the constant, the slot's element, or linear interpolation
    // between the break points, constant beyond the ends.
    double getValue(double t, const norvix::Vector<double>& slots);
    // As getValue, but 0 where one of the two points interpolated between holds 0.
    double getValueKeepZero(double t, const norvix::Vector<double>& slots);
    double minValue() const;
    double maxValue() const;
    // The parameter text; a constant without text is first written into it with the format.
    std::string toString(const char* format);
    // Defined, at most one break point and no slot reference.
    bool isConstant() const;
    // Drops the break points and marks the handler undefined.
    void clear();
    // The first break point whose time is after t, the count when there is none.
    int upperBoundIndex(double t) const;

    bool isDefined() const { return mDefined; }
    const std::string& text() const { return mText; }
    void setText(const std::string& text) { mText = text; }
    // Number of break points.
    int size() const { return bpf_size(mCurve.get()); }
    int slotIndex() const { return mSlotIndex; }
    float constant() const { return mConstant; }
    // Views of the break points' times and values (empty without a file).
    norvix::VectorRef<float> times() const { return norvix::VectorRef<float>(bpf_times(mCurve.get()), size()); }
    norvix::VectorRef<float> values() const { return norvix::VectorRef<float>(bpf_values(mCurve.get()), size()); }
    const std::string& message() const { return mMessage; }

private:
    struct CurveDeleter {
        void operator()(bpf_curve* curve) const { bpf_free(curve); }
    };

    // Index of the first point after t, searched from the cursor (from 0 when time went back).
    int advanceCursor(double t);
    double interpolate(double t, const norvix::Vector<double>& slots, bool keepZero);
    void dropCurve();
    void readSlot(norvix::Vector<double>& slots, float defaultValue);
    void readFile(int stream);

    // The views of the break points are made from the curve when asked for, so that they
    // never outlive the arrays they point into.
    std::unique_ptr<bpf_curve, CurveDeleter> mCurve;
    std::string mText;
    int32_t mSlotIndex = -1;
    float mConstant = 0.0f;
    bool mDefined = false;
    std::string mMessage;
    int32_t mCursor = 0;
    double mLastTime;
};

// Prints the handler's setting under the catalogue key: a constant as its value at time 0,
// anything else under the key followed by "2" with its smallest and largest value.
void print_handler_setting(const char* key, ParameterHandler& handler, norvix::Vector<double>& slots);
