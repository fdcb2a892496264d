#include "dsp/true_envelope.h"

#include <algorithm>
#include <cmath>

namespace {

// The constants of the tables are the single-precision values.
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

int powerOfTwoAtLeast(int n) {
    int p = 2;
    while (p < n) p *= 2;
    return p;
}

}  // namespace

TrueEnvelope::TrueEnvelope() : mMsPerSampleRef(1000.0 / 44100.0), mMsPerSample(1000.0 / 44100.0) {}

TrueEnvelope::~TrueEnvelope() = default;

int TrueEnvelope::setCepWindow(int flags) {
    int result = flags & ~(kHamming | kNuttall);
    if (flags & kHamming) {
        mOrderFactor = 1.2;
        mLifterType = kLifterHamming;
        result |= kHamming;
    } else if (flags & kNuttall) {
        mOrderFactor = 1.8;
        mLifterType = kLifterNuttall;
        result |= kNuttall;
    } else {
        mOrderFactor = 1.0;
        mLifterType = kLifterNone;
    }
    mFlags = result;
    return mFlags;
}

double TrueEnvelope::orderCorrection(int inputSize) const {
    const double b = inputSize / 2;
    const double c = std::min(b, inputSize * mMsPerSample);
    return (std::log(b / c) + 1.0) * c / b;
}

void TrueEnvelope::setMsPerSample(double msPerSample) {
    if (msPerSample == mMsPerSample) return;
    mMsPerSample = msPerSample;
    mvWarpAxis.clear();
    mvUnwarpAxis.clear();
}

int TrueEnvelope::setSize(int order, int inputSize) {
    const int n = inputSize;
    const bool melLog = (mFlags & kMelLog) != 0;
    const double correction = melLog ? orderCorrection(n) : 1.0;
    int g;
    if (mLifterType != kLifterNone) {
        g = static_cast<int>(std::round((order - 1) * mOrderFactor * correction + 1));
    } else if (melLog) {
        g = static_cast<int>(std::round((order - 1) * correction + 1));
    } else {
        g = order;
    }

    const int L = std::min(n, 2 * g);
    const int M = std::min(mMaxSize, n);
    const int C = powerOfTwoAtLeast(std::max(L, M / 2));
    const int t = std::min(C / 2 - 1, g);

    const bool lifterReady = mLifterType == kLifterNone
                                 ? mvLifter.empty()
                                 : (mLifterTypeUsed == mLifterType && mvLifter.size() == mOrder + 1);
    if (lifterReady && t == mOrder && n == mInputSize && C == mCepFftSize &&
        (!melLog || correction == mLastOrderCorrection) && mFlags == mFlagsUsed)
        return mFlags;

    mInputSize = n;
    mCepFftSize = C;
    mOrder = t;
    if (melLog) mLastOrderCorrection = correction;
    mvCepWork.resize(C);
    if (C < n) {
        const int s = n / C;
        mvBinMap.resize(C / 2 + 1);
        for (int k = 0; k <= C / 2; ++k) mvBinMap[k] = static_cast<float>(k * s);
        mvHalfIndex.resize(n / 2 + 1);
        for (int k = 0; k <= n / 2; ++k) mvHalfIndex[k] = static_cast<float>(k);
    }
    if (order >= 1) return prepareCepstrum(order);
    return mFlags;
}

int TrueEnvelope::prepareCepstrum(int order) {
    if (mFlags & kFixedFast) {
        mWorkFftSize = mCepFftSize;
    } else {
        mWorkFftSize = 2;
        while (mWorkFftSize < 8 * order && mWorkFftSize < mCepFftSize) mWorkFftSize *= 2;
    }
    mvExpTable.clear();

    const int o = mOrder;
    if (mLifterType == kLifterHamming || mLifterType == kLifterNuttall) {
        mvLifter.resize(o + 1);
        for (int j = 0; j <= o; ++j) {
            // The falling half of a window of 2o + 1 points.
            const float x = o > 0 ? kTwoPi * float(o + j) / float(2 * o) : kPi;
            float w;
            if (mLifterType == kLifterHamming) {
                w = 0.54f - 0.46f * std::cos(x);
            } else {
                w = 0.338946f - 0.481973f * std::cos(x) + 0.161054f * std::cos(2.0f * x) -
                    0.018027f * std::cos(3.0f * x);
            }
            mvLifter[j] = w;
        }
        const float first = mvLifter[0];
        for (int j = 0; j <= o; ++j) mvLifter[j] /= first;
        mLifterTypeUsed = mLifterType;
    } else {
        mvLifter.clear();
        mLifterTypeUsed = kLifterNone;
    }

    const int d = mInputSize / 2;
    if (d > 0 && mvRotation.size() < d + 1) {
        mvRotation.resize(d + 1);
        const double theta = double(kPi) / d;
        const double half = std::sin(theta / 2);
        const double alpha = -2.0 * half * half;
        const double beta = std::sin(theta);
        mvRotation[0] = std::complex<float>(float(alpha), float(beta));
        double c = 1.0, s = 0.0;
        for (int k = 1; k <= d; ++k) {
            const double nc = c + alpha * c - beta * s;
            const double ns = s + beta * c + alpha * s;
            c = nc;
            s = ns;
            mvRotation[k] = std::complex<float>(float(c), float(s));
        }
    }

    if (mWorkFftSize < mCepFftSize) {
        mvExpTable.resize(mWorkFftSize / 2 + 1);
        for (int k = 0; k <= mWorkFftSize / 2; ++k)
            mvExpTable[k] = std::polar(1.0f, kTwoPi * float(k) / float(mCepFftSize));
    }
    mFlagsUsed = mFlags;
    return mFlags;
}
