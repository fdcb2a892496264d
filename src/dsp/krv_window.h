// Analysis windows: a named window of a given size with its derivative, its time-weighted version
// and its normalisation factors, and the generator of the window curves.
#pragma once

#include "norvix/norvix_dense_vector.h"

// Window type ids. Types 4 (Gauss) and 8 .. 17 (further cosine sums) have no name.
enum WindowType {
    kWindowRectangular = 0,
    kWindowTriangular = 1,
    kWindowHanning = 2,
    kWindowHamming = 3,
    kWindowGauss = 4,
    kWindowKaiser = 5,
    kWindowBlackman = 6,
    kWindowExactBlackman = 7,
    kWindowLastType = 17,
};

// buffer[j] *= w[j] for j = 0 .. size - 1: one rounding per product, the same values at any vector width.
void applyWindow(float* buffer, const float* w, int size);

class SWindow {
public:
    // A Hanning window that is not initialised yet.
    SWindow();
    // The vectors would be shared by a copy; a window has one owner.
    SWindow(const SWindow&) = delete;
    SWindow& operator=(const SWindow&) = delete;

    // Selects the type by name and clears the parameter. An unknown or null name is fatal.
    void setName(const char* name);
    // Computes the window, its derivative and time-weighted version and the inverse sums. Throws
    // InternalError when the window or its square sums to zero (sizes below 2 do).
    void init(int size, float parameter);
    void initByName(const char* name, int size, float parameter);

    // buffer[j] *= w[j] for j = 0 .. size - 1.
    void apply(float* buffer) const;
    // 2 / sum of w and 4 / sum of w^2; InternalError before a successful init.
    float normfact() const;
    float normfactEnergy() const;
    // The code written into analysis data, and its parameter through `parameter`.
    int getWindowCode(float& parameter) const;

    // The type of a name, -1 when unknown; the canonical name of a type, null when it has none.
    static int nameToType(const char* name);
    static const char* typeToName(int type);

    double centre() const { return mCentre; }
    const char* name() const { return mName; }
    int type() const { return mType; }
    float parameter() const { return mParameter; }
    int size() const { return mWindow.size(); }
    const norvix::Vector<float>& window() const { return mWindow; }
    const norvix::Vector<float>& derivative() const { return mDerivative; }
    const norvix::Vector<float>& timeWeighted() const { return mTimeWeighted; }
    float inverseSum() const { return mInverseSum; }
    float inverseSumOfSquares() const { return mInverseSumOfSquares; }

private:
    double mCentre = 0.0;  // (size - 1) / 2, the window's time origin in samples
    const char* mName;
    norvix::Vector<float> mWindow;
    norvix::Vector<float> mDerivative;    // dw/dj
    norvix::Vector<float> mTimeWeighted;  // w[j] (j - centre)
    float mInverseSum = -1.0f;
    float mInverseSumOfSquares = -1.0f;  // negative: not initialised
    int mType = kWindowHanning;
    float mParameter = 0.0f;  // Kaiser beta, or the Gauss divisor
};

// Fills the arrays of `size` floats with the window of `type` and its companions, each with
// x = j - (size - 1)/2: timeWeighted = w x, derivative = dw/dj, timeWeightedDerivative = x dw/dj,
// secondDerivative = d2w/dj2. Every output but `window` may be null. Returns 1, or 0 without
// writing anything for an unknown type, a Gauss window with parameter 0, or a size below 2.
int generateWindow(int type, int size, float* window, float parameter, float* timeWeighted, float* derivative,
                   float* timeWeightedDerivative, float* secondDerivative);

// ---- Per-bin accumulators: a stored response follows a new one, at most `limit` per call.
// When output is empty nothing happens. state, reference and output must hold at least as many
// elements as the input (InternalError otherwise).

// For every element i of the input: with limit >= 0, c = input[i] - state[i] clamped to
// [-limit, limit], state[i] += c, output[i] += c * gain; with limit < 0, output[i] +=
// (input[i] - state[i]) * gain, then state[i] = input[i].
void accumulateLimitedDelta(const norvix::Vector<float>& input, norvix::Vector<float>& state, float limit,
                            double gain, norvix::Vector<float>& output);
// The same with element i of the input read at i * stride.
void accumulateLimitedDelta(const norvix::VectorSlice<float>& input, norvix::Vector<float>& state, float limit,
                            double gain, norvix::Vector<float>& output);
// output[i] += (input[i * stride] - reference[i]) * gain; no state.
void accumulateDelta(const norvix::VectorSlice<float>& input, const norvix::Vector<float>& reference, double gain,
                     norvix::Vector<float>& output);
