// The lin-log frequency axis of the true-envelope estimator: linear up to 1 kHz, logarithmic above,
// scaled so that the Nyquist bin keeps its place; and the resampling between the bins and a uniform
// grid on that axis.
#include <algorithm>
#include <cmath>

#include "dsp/true_envelope.h"
#include "norvix/norvix_routines.h"

void TrueEnvelope::setupAxes(int n) {
    if (mvAxis.size() == n) return;
    mvAxis.resize(n);
    mvWarpMap.resize(n);
    for (int k = 0; k < n; ++k) mvAxis[k] = float(k);
    if (n < 2) {
        for (int k = 0; k < n; ++k) mvWarpMap[k] = float(k);
        return;
    }
    const int size = 2 * (n - 1);
    const double ratio = orderCorrection(size);  // warped over linear position of Nyquist
    mLastOrderCorrection = ratio;
    const float corner = float(std::min(double(n - 1), size * mMsPerSample));  // the bin of 1 kHz
    const int linear = std::min(int(corner), n - 1);
    for (int k = 0; k <= linear; ++k) mvWarpMap[k] = float(k / ratio);
    for (int k = linear + 1; k < n; ++k) mvWarpMap[k] = float((std::log(k / double(corner)) + 1.0) * corner / ratio);
    mvWarpMap[n - 1] = float(n - 1);
}

void TrueEnvelope::binsToWarpedInPlace(norvix::Vector<float>& v) {
    setupAxes(v.size());
    mvInterpWork.resize(v.size());
    norvix::interp1m(mvWarpMap, v, mvAxis, mvInterpWork);
    v = mvInterpWork;
}

void TrueEnvelope::warpedToBinsInPlace(norvix::Vector<float>& v) {
    setupAxes(v.size());
    mvInterpWork.resize(v.size());
    norvix::interp1m(mvAxis, v, mvWarpMap, mvInterpWork);
    v = mvInterpWork;
}

void TrueEnvelope::warpedToBins(const norvix::Vector<float>& in, norvix::Vector<float>& out) {
    setupAxes(in.size());
    out.resize(in.size());
    norvix::interp1m(mvAxis, in, mvWarpMap, out);
}

void TrueEnvelope::warpedExprToBins(const norvix::VectorSlice<float>& in, norvix::Vector<float>& out) {
    setupAxes(in.size());
    out.resize(in.size());
    norvix::interp1m(mvAxis, in, mvWarpMap, out);
}

void TrueEnvelope::warpedExprToBins(const norvix::VectorSlice<float>& in, norvix::VectorRef<float> out) {
    setupAxes(in.size());
    norvix::interp1m(mvAxis, in, mvWarpMap, out);
}
