// What depends only on the sample rate, the FFT size and the model: the lin-log warped axis, the
// estimator's settings, the Leja order of the polynomial rebuild and the Newton start values.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "modules/filters/conversion_model.h"
#include "modules/filters/filtre-vconv.h"
#include "modules/filters/lsf_polynomial.h"
#include "runtime/notice_stream.h"
#include "runtime/settings/globals.h"

namespace {

// Midpoints of m equal parts of [-1, 1], ascending.
void fillMidpoints(norvix::Vector<double>& v, int m) {
    v.resize(m);
    for (int i = 0; i < m; ++i) v[i] = double(2 * i + 1) / m - 1.0;
}

}  // namespace

void VConv_Filtre::setup(int fs, int N) {
    const int h = N / 2;
    const int n = h + 1;
    mInEnvBins.resizeIfChanged(n, 0.0f);
    mConvEnvBins.resizeIfChanged(n, 0.0f);

    const double t = 1000.0 / fs;
    const double c = std::min(double(h), N * t);
    const double s = c * (1.0 + std::log(h / c)) / h;

    mBinAxis.resize(n);
    for (int i = 0; i < n; ++i) mBinAxis[i] = float(i);

    mWarpAxis.resize(n);
    // Without a warped estimate the envelopes come back on the bins: read them there.
    const bool warped = (mMode & TrueEnvelope::kMelLog) && (mMode & TrueEnvelope::kWarpedOut);
    if (!warped) {
        for (int i = 0; i < n; ++i) mWarpAxis[i] = float(i);
    } else {
        const double cw = std::min(double(h), double(float(t)) * N);
        const int ci = int(cw);
        for (int i = 0; i <= std::min(ci, h); ++i) mWarpAxis[i] = float(i / s);
        for (int i = ci + 1; i <= h; ++i) mWarpAxis[i] = float((1.0 + std::log(i / cw)) * (cw / s));
        mWarpAxis[h] = float(h);
    }

    mTrueEnv.setCepWindow(mMode);
    mTrueEnv.setMsPerSample(1000.0 / fs);
    mTrueEnv.mMaxSize = N;

    FILE* notices = notice_stream(mGlobals ? mGlobals->mProc.mOutName : nullptr);
    std::fputs("[LSF_LEJA_REGULAR defined] Use an average Leja's order for any LSF set build from regularly spaced "
               "LSF. Faster than using the optimal Leja's order for each LSF set but sub-optimal (risks of numerical "
               "unstability)\n",
               notices);
    std::fflush(notices);

    const int L = mModel->transfoDimension();
    leja_order_regular(L, mLejaOrder);
    const int K = mModel->recoDimension();
    fillMidpoints(mNewtonStartRecoA, (K - 1) / 2);
    fillMidpoints(mNewtonStartRecoB, (K - 1) / 2);
    fillMidpoints(mNewtonStartTransfoA, L / 2);
    fillMidpoints(mNewtonStartTransfoB, L / 2);
}
