// Adjustment of a frame's time-stretch and transposition schedule inside unvoiced stretches
// ("-keepUV"), decided frame by frame in the envelope stage with hysteresis and a look at the
// neighbouring frames.
#include <cfloat>
#include <cmath>

#include "modules/analysis/fft/analyse-fft.h"
#include "runtime/langmessages.h"

namespace {

constexpr const char* kCaller = "Fft::modifyDilationAndTranspositionParameters";
constexpr double kFar = 4611686018427387904.0;  // 2^62: nothing found

// End of the stretch of input a frame covers; NaN when the frame carries no times.
double stretchEnd(const AnaFrame& frame) {
    const norvix::Vector<double>& times = frame.mHeader.origTimes;
    return times.empty() ? std::nan("") : times[times.size() - 1];
}

bool isVoicedFrame(const AnaFrame& frame, float binWidth) {
    return !frame.mZeroFrame && float(frame.mHeader.getExtHeader(kCaller).mVUFreq) > 2.0f * binWidth;
}

// A restart whose marked bins hold more than half the frame's amplitude.
bool isTransientDominated(const AnaFrame& frame) {
    if (!frame.isRestart(false)) return false;
    const norvix::VectorSlice<float>& A = frame.mRealView;
    const norvix::Vector<uint8_t>& mask = frame.mvIsTransC;
    double masked = 0.0, total = 0.0;
    for (int k = 0; k < A.size(); ++k) {
        total += double(A[k]);
        if (k < mask.size()) masked += double(A[k]) * double(mask[k]);
    }
    return double(float(masked)) > 0.5 * total;
}

}  // namespace

bool Fft::modifyDilationAndTranspositionParameters(AnaFrame& frame, bool endSeen, double newestTime, Position& keep) {
    const bool keepTransposition = mDilation[0];
    const bool keepDilation = mDilation[1];
    // A frame without times cannot be placed: its schedule stays as it is.
    if (!mVoicingOn || (!keepTransposition && !keepDilation) || frame.mHeader.origTimes.empty()) {
        keep = mEnvIt;
        return true;
    }
    const double b = double(frame.mHeader.getExtHeader(kCaller).mWinLength) * 0.5 * mInvSampleRate;
    const double c = stretchEnd(frame);

    // Backward: the last voiced frame within a quarter window. Also done for a frame that must
    // wait, so that its look-behind stays queued.
    double e = kFar;
    const Position begin = mFrameQueue.begin();
    Position p = mEnvIt;
    for (;;) {
        const double d = c - stretchEnd(**p);
        if (!(d <= b / 2.0)) break;
        if (e == kFar && isVoicedFrame(**p, mBinWidth)) e = -d;
        if (p == begin) break;
        --p;
    }
    keep = p;

    // Not decidable before half a window beyond the frame has been analysed.
    if (!endSeen && !(c + b <= newestTime)) return false;

    // Forward: the next voiced frame within half a window, unless a transient comes first.
    double v = kFar, t = kFar;
    const Position end = mFrameQueue.end();
    for (Position q = mEnvIt; v == t && q != end && !(*q)->mHeader.mEndOfData; ++q) {
        const double d = stretchEnd(**q) - c;
        if (!(d <= b)) break;
        if (v == kFar && isVoicedFrame(**q, mBinWidth)) v = d;
        if (isTransientDominated(**q)) {
            t = d;
            break;
        }
    }

    if (mKeepUVActive) {
        if (v < double(FLT_EPSILON) && t > 2.0 * b) {
            mKeepUVActive = false;
            return true;
        }
    } else {
        if (!(v > 2.0 * b && e > 2.0 * b)) return true;
        mKeepUVActive = true;
    }

    FrameHeader& h = frame.mHeader;
    const int n = h.pc_stretch_factors.size();
    auto checkSizes = [&]() {
        if (h.transp_factors.size() != n + 1 || h.origTimes.size() != n + 1)
            fatal_error("inconsistent segment sizes in Fft::modifyDilationAndTranspositionParameters\n");
    };
    if (keepTransposition) {
        // The transposition is folded into the stretch and removed.
        checkSizes();
        for (int i = 0; i < n; ++i)
            h.pc_stretch_factors[i] = (2.0 / (h.transp_factors[i] + h.transp_factors[i + 1])) * h.pc_stretch_factors[i];
        for (int i = 0; i < h.transp_factors.size(); ++i) h.transp_factors[i] = 1.0;
        h.transp_ke_factor = 1.0;
    }
    if (keepDilation) {
        // The stretch follows the mean transposition instead.
        checkSizes();
        for (int i = 0; i < n; ++i)
            h.pc_stretch_factors[i] = 1.0 / (2.0 / (h.transp_factors[i] + h.transp_factors[i + 1]));
    }
    return true;
}
