/*
 * Turns a window name and a size into sampled curves and the inverse sums used as normalisation
 * factors. A name is first resolved to a type id, then init has generateWindow fill three arrays
 * of equal length for that type and sums the window in double. The name has to be set before init,
 * as initByName does, because init works with whatever type is current, Hanning by default. Until
 * a first init has run to its end the stored factors stay negative, and the normalisation getters
 * refuse to answer.
 */
#include "dsp/krv_window.h"

#include <cmath>
#include <cstring>

#include "platform/cpu_features.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

namespace {

// The canonical names, one per named type. A name given as one of these very texts is recognised
// by its address, without comparing characters.
const char* const kCanonicalNames[] = {"rectangular", "triangular", "hanning", "hamming",
                                       "kaiser",      "blackman",   "exactblackman"};
// Runs parallel to kCanonicalNames, so index i must mean the same type in both. The lookup loops
// use a fixed bound of 7, which has to grow along with the two arrays.
const int kCanonicalTypes[] = {kWindowRectangular, kWindowTriangular, kWindowHanning,      kWindowHamming,
                               kWindowKaiser,      kWindowBlackman,   kWindowExactBlackman};

struct NameEntry {
    const char* name;
    int type;
};

const NameEntry kNames[] = {
    {"rectangle", kWindowRectangular}, {"rect", kWindowRectangular},    {"rectangular", kWindowRectangular},
    {"triangle", kWindowTriangular},   {"triangular", kWindowTriangular}, {"hanning", kWindowHanning},
    {"hamming", kWindowHamming},       {"kaiser", kWindowKaiser},         {"blackman", kWindowBlackman},
    {"exactblackman", kWindowExactBlackman},
};

}  // namespace

SWindow::SWindow() : mName(typeToName(kWindowHanning)) {}

int SWindow::nameToType(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < 7; ++i) {
        if (name == kCanonicalNames[i]) return kCanonicalTypes[i];
    }
    // A name held in another buffer fails the address test, so its characters are compared. Case
    // counts: "Hanning" gives -1.
    for (const NameEntry& entry : kNames) {
        if (std::strcmp(name, entry.name) == 0) return entry.type;
    }
    return -1;
}

const char* SWindow::typeToName(int type) {
    for (int i = 0; i < 7; ++i) {
        if (kCanonicalTypes[i] == type) return kCanonicalNames[i];
    }
    return nullptr;
}

void SWindow::setName(const char* name) {
    mParameter = 0.0f;
    if (!name) fatal_error("%s", lang_getmessage("window:string_zero"));
    const int type = nameToType(name);
    if (type < 0) fatal_error(lang_getmessage("window:unknown"), name);
    mType = type;
    // Keeps the table's static text, not the caller's pointer, so the argument need not outlive
    // the call, and "rect" is reported as "rectangular".
    mName = typeToName(type);
}

void SWindow::init(int size, float parameter) {
    mParameter = parameter;
    // A negative size becomes 0, which leaves nothing to sum and so ends in the zero-sum error
    // below.
    if (size < 0) size = 0;
    mWindow.resize(size);
    mDerivative.resize(size);
    mTimeWeighted.resize(size);
    // A size or parameter the generator refuses leaves the previous values, as the sums below see.
    generateWindow(mType, size, mWindow.data(), parameter, mTimeWeighted.data(), mDerivative.data(), nullptr, nullptr);
    mCentre = (size - 1) * 0.5;

    double sum = 0.0;
    double sumOfSquares = 0.0;
    for (int j = 0; j < size; ++j) {
        const double w = mWindow.data()[j];
        sum += w;
        sumOfSquares += w * w;
    }
    // One test covers all samples: finite floats squared in double cannot overflow, so only a NaN
    // or infinite sample gets here.
    if (!std::isfinite(sumOfSquares)) throw krv::InternalError("SWindow::init::", "window values are not finite\n", -1);
    if (sum == 0.0) throw krv::InternalError("SWindow::init::", "sum of window is zero\n", -1);
    mInverseSum = static_cast<float>(1.0 / sum);
    if (sumOfSquares == 0.0) throw krv::InternalError("SWindow::init::", "sum of squared window is zero\n", -1);
    // Assigned last, which lets the getters take a positive value as proof of a completed init. A
    // Hanning window of 5 samples (0, 0.5, 1, 0.5, 0) has sums 2 and 1.5, so normfact gives 1 and
    // normfactEnergy about 2.67.
    mInverseSumOfSquares = static_cast<float>(1.0 / sumOfSquares);
}

void SWindow::initByName(const char* name, int size, float parameter) {
    setName(name);
    init(size, parameter);
}

// Each product is one rounding whatever the vector width, so the wider form where the processor
// has it gives the same values.
KRV_WIDE_CLONES
void applyWindow(float* __restrict buffer, const float* __restrict w, int size) {
    for (int j = 0; j < size; ++j) buffer[j] *= w[j];
}

void SWindow::apply(float* buffer) const { applyWindow(buffer, mWindow.data(), mWindow.size()); }

float SWindow::normfact() const {
    if (!(mInverseSumOfSquares > 0.0f))
        throw krv::InternalError("SWindow::normfact::", "window normalization factor is not initialized\n", -1);
    return 2.0f * mInverseSum;
}

float SWindow::normfactEnergy() const {
    if (!(mInverseSumOfSquares > 0.0f))
        throw krv::InternalError("SWindow::normfactEnergy::", "window normalization factor is not initialized\n", -1);
    return 4.0f * mInverseSumOfSquares;
}

int SWindow::getWindowCode(float& parameter) const {
    parameter = -1.0f;
    switch (mType) {
        case kWindowRectangular: return 0;
        case kWindowTriangular: return 100;
        case kWindowHanning: parameter = 1.0f; return 200;
        case kWindowHamming: return 300;
        case kWindowKaiser: parameter = mParameter; return 600;
        case kWindowBlackman: return 400;
        case kWindowExactBlackman: return 401;
        default: return -1;
    }
}
