// The cepstral order of the true envelope per frame.
#include <algorithm>
#include <cmath>

#include "modules/analysis/fft/analyse-fft.h"
#include "runtime/settings/globals.h"

int Fft::getTEnvOrder(const DataFrame& frame) {
    if (!mOrderControl.isDefined()) return mTEnvOrder;
    const double v = mOrderControl.getValue(frame.mHeader.inSegEndTime, settings().mHostUserData);
    const int N = mFftSize;
    if (mOrderControlIsF0) {
        // A highest F0 in Hz: limited to Nyquist, and to no less than the lowest F0 the FFT resolves.
        const double sr = mSampleRate;
        double f = v > sr / 2 ? sr / 2 : v;
        const double lowest = sr / (N - 2);
        if (!(lowest < f)) f = lowest;
        return int(std::nearbyint(sr / (2 * f)));
    }
    const float d = std::nearbyint(float(v));
    if (!(d > 0.0f)) return 0;
    return int(std::min(double(d), double((N - 2) / 2)));
}
