// The set-up of the true-envelope estimator (sizes, lifter, tables) and the course of one estimate:
// loading the log spectrum, choosing the path, the iteration grid, the passes and the synthesis.
#include "dsp/true_envelope.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>

#include "norvix/norvix_error.h"
#include "norvix/norvix_reduce.h"
#include "runtime/krverror.h"

namespace {

// The constants of the tables are the single-precision values.
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

// The result is never below 2, so the cepstral grid has at least its two end points; 144 gives
// 256.
int powerOfTwoAtLeast(int n) {
    int p = 2;
    while (p < n) p *= 2;
    return p;
}

// A power of two has a single bit set, so clearing its lowest bit leaves 0. 1 passes too, which
// lets getTrueEnv accept a spectrum of two bins.
bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

TrueEnvelope::TrueEnvelope() : mMsPerSampleRef(1000.0 / 44100.0), mMsPerSample(1000.0 / 44100.0) {}

TrueEnvelope::~TrueEnvelope() = default;

// Only records the choice. The tables follow at the next setSize, which notices the change through
// mFlags and mLifterType.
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

// With 44.1 kHz and n = 2048, b = 1024 and c is about 46.4, so the ratio is (ln 22.05 + 1) /
// 22.05, about 0.186. It reaches 1 when c is capped at b, where the axis has no logarithmic part.
double TrueEnvelope::orderCorrection(int inputSize) const {
    const double b = inputSize / 2;
    const double c = std::min(b, inputSize * mMsPerSample);
    return (std::log(b / c) + 1.0) * c / b;
}

void TrueEnvelope::setMsPerSample(double msPerSample) {
    if (msPerSample == mMsPerSample) return;
    mMsPerSample = msPerSample;
    // An empty axis is what makes setupAxes build again. The order correction needs no reset here,
    // because setSize recomputes it and compares it with the last one.
    mvAxis.clear();
    mvWarpMap.clear();
}

int TrueEnvelope::setSize(int order, int inputSize) {
    const int n = inputSize;
    const bool melLog = (mFlags & kMelLog) != 0;
    const double correction = melLog ? orderCorrection(n) : 1.0;
    int g;
    if (mLifterType != kLifterNone) {
        // Only the distance above coefficient 0 is scaled, so order 1 stays 1 under any window.
        // Order 60 with the hamming factor gives 59 * 1.2 + 1 = 71.8, hence 72.
        g = static_cast<int>(std::round((order - 1) * mOrderFactor * correction + 1));
    } else if (melLog) {
        g = static_cast<int>(std::round((order - 1) * correction + 1));
    } else {
        g = order;
    }

    const int L = std::min(n, 2 * g);
    const int M = std::min(mMaxSize, n);
    // The grid must hold both halves of the cepstrum and at least half the owner's size limit. For
    // g = 72 and n = 2048, L is 144: C is 256 without a limit, but 1024 with mMaxSize = 2048.
    const int C = powerOfTwoAtLeast(std::max(L, M / 2));
    // Stays below coefficient C / 2, which the cosine transform weights by half. For n = 2 this
    // leaves order 0.
    const int t = std::min(C / 2 - 1, g);

    const bool lifterReady = mLifterType == kLifterNone
                                 ? mvLifter.empty()
                                 : (mLifterTypeUsed == mLifterType && mvLifter.size() == mOrder + 1);
    // mOrder still holds the previous order here, so the lifter length is tested against the table
    // as it was built. mFlagsUsed starts at -1, which makes the first call build everything.
    if (lifterReady && t == mOrder && n == mInputSize && C == mCepFftSize &&
        (!melLog || correction == mLastOrderCorrection) && mFlags == mFlagsUsed)
        return mFlags;

    mInputSize = n;
    mCepFftSize = C;
    mOrder = t;
    if (melLog) mLastOrderCorrection = correction;
    mvSynth.resize(C);
    if (C < n) {
        // Both sizes are powers of two when called from getTrueEnv, so the step is exact: 2048 /
        // 256 puts a grid point on every eighth bin.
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
        // Uses the order as requested, not the one widened by the window. Order 60 asks for 480
        // points and gets 512, unless the cepstral grid is smaller.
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
        // The angle runs from pi to 2 pi, so the window starts at its peak. Dividing by it makes
        // w_0 exactly 1 and leaves the mean level, c_0, unscaled. A first presmoothing pass reads
        // this same table at a stride of mPresmoothFactor.
        const float first = mvLifter[0];
        for (int j = 0; j <= o; ++j) mvLifter[j] /= first;
        mLifterTypeUsed = mLifterType;
    } else {
        mvLifter.clear();
        mLifterTypeUsed = kLifterNone;
    }

    // Half the input size is the longest transform an estimate runs, so the table built here also
    // serves the shorter ones of the decimated grid.
    ensureRotation(mInputSize / 2);

    if (mWorkFftSize < mCepFftSize) {
        mvExpTable.resize(mWorkFftSize / 2 + 1);
        for (int k = 0; k <= mWorkFftSize / 2; ++k)
            mvExpTable[k] = std::polar(1.0f, kTwoPi * float(k) / float(mCepFftSize));
    }
    mFlagsUsed = mFlags;
    return mFlags;
}

void TrueEnvelope::ensureRotation(int d) {
    if (d <= 0) return;
    // dct reads the table at the stride (size - 1) / n, which needs a multiple of every n it serves.
    const int have = mvRotation.size() - 1;
    // A table for 1024 serves n = 256 at stride 4. An empty table gives -1 and is built.
    if (have >= d && have % d == 0) return;
    mvRotation.resize(d + 1);
    const double theta = double(kPi) / d;
    const double half = std::sin(theta / 2);
    // This is cos(theta) - 1, written through the half angle because the direct subtraction would
    // lose digits for a small theta. Each step then adds a small correction to (c, s), in double
    // precision to limit drift.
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

bool TrueEnvelope::loadLogSpectrum(const norvix::VectorSlice<float>& in, norvix::Vector<float>& target) {
    const int L = in.size();
    const std::ptrdiff_t s = in.step();
    const float* x = in.data();
    float smallest = x[0];
    for (int i = 0; i < L; ++i) smallest = std::min(smallest, x[i * s]);
    // The search runs only if some bin is tiny; the frame is silent when no bin exceeds FLT_MIN.
    // Past this test the loop below is sure to find an audible bin.
    if (smallest < FLT_MIN && norvix::find_first_greater(in, FLT_MIN) == L) return false;

    target.resize(L);
    float* T = target.data();
    if (smallest > 0.0f) {
        for (int i = 0; i < L; ++i) T[i] = std::log(x[i * s]);
        return true;
    }
    // Bins without amplitude (no logarithm) become straight lines in the log domain between their
    // neighbours; at the ends they repeat the nearest logarithm. Runs are counted in elements.
    int last = 0;
    while (!(x[last * s] > 0.0f)) ++last;  // an audible bin exists
    const float first = std::log(x[last * s]);
    for (int i = 0; i <= last; ++i) T[i] = first;
    for (int i = last + 1; i < L; ++i) {
        if (!(x[i * s] > 0.0f)) continue;
        T[i] = std::log(x[i * s]);
        // With logs 0 at bin 3 and 3 at bin 6, gap is 2 and step is 1, so bins 4 and 5 become 1
        // and 2.
        const int gap = i - last - 1;
        const float a = T[last], step = (T[i] - a) / float(gap + 1);
        for (int j = 1; j <= gap; ++j) T[last + j] = a + float(j) * step;
        last = i;
    }
    for (int i = last + 1; i < L; ++i) T[i] = T[last];
    return true;
}

namespace {

norvix::VectorSlice<float> viewOf(const norvix::Vector<float>& in) {
    return norvix::VectorSlice<float>(in.data(), in.size(), 1, in.isColumn(), in.text());
}
const norvix::VectorSlice<float>& viewOf(const norvix::VectorSlice<float>& in) { return in; }

}  // namespace

template <class Input>
int TrueEnvelope::getTrueEnv(const Input& in, norvix::Vector<float>& out, double thresholdDb, int order,
                             spekra::PlanHandle* plan) {
    const double thr = thresholdDb * kDbToNeper;
    const int L = in.size();
    // Results of the previous frame are dropped first, and the phase view is emptied before
    // mvPhase, whose storage it points into, can be resized.
    mvCepstrum.clear();
    std::construct_at(&mPhaseView);
    if (L <= 1) {
        if (L == 0) {
            out.clear();
        } else {
            out = in;
        }
        mvPhase.clear();
        return 0;
    }
    // Checked before anything is sized: a table built for a wrong length would serve later calls.
    if (!isPowerOfTwo(L - 1)) throw norvix::error("getTrueEnv error:: input vector has to have length 2^N+1 !");
    // The first iteration is what fills the cepstrum, so a limit of 0 would leave its values
    // unset.
    if (mMaxIter < 1)
        throw krv::InternalError("TrueEnvelope::getTrueEnv::", "the iteration limit must be at least 1\n", -1);

    const int N = 2 * (L - 1);
    // An order below 1 would leave the working size and the tables unprepared.
    setSize(std::max(order, 1), N);
    const int t = mOrder;
    const int c = mCepFftSize;
    const bool keepPhase = (mFlags & kKeepPhase) != 0;
    const bool nofast = (mFlags & kNoFast) || mMaxIter <= 1;
    const bool decimated = !nofast && c < N;
    // Three paths follow: nofast iterates in out itself, full on a copy of all bins in mvResidual,
    // and decimated uses out as scratch for the spectrum and iterates on the shorter grid in
    // mvResidual.
    const bool full = !nofast && !decimated;

    // The log spectrum goes where the path iterates on it, or decimates it from.
    norvix::Vector<float>& spectrum = full ? mvResidual : out;
    if (mFlags & kLogInput) {
        spectrum = in;
    } else if (!loadLogSpectrum(viewOf(in), spectrum)) {
        // A silent frame.
        out.resize(L);
        out = 1.0f;
        mvCepstrum.resize(t);
        mvCepstrum = 0.0f;
        if (keepPhase) {
            mvPhase.resize(L);
            mvPhase = 0.0f;
            std::construct_at(&mPhaseView, mvPhase.data(), L);
        } else {
            mvPhase.clear();
        }
        mLastDiff = 0.0f;
        mIterations = 0;
        return t;
    }

    const bool warp = (mFlags & kMelLog) != 0;
    if (decimated) {
        if (warp) binsToWarpedInPlace(out);
        decimate(out);
    } else {
        if (mFlags & kPeakInterp) {
            float* x = spectrum.data();
            // Working in place is sound: two neighbours cannot both be strict maxima, and a vertex
            // never lies below its peak. The values 0, 2, 1 raise the middle one to about 2.04.
            // The decimated path leaves this step to decimate, which refines the peak of each
            // window.
            for (int i = 1; i <= L - 3; ++i) {
                if (x[i - 1] < x[i] && x[i + 1] < x[i]) x[i] = parabolaVertex(x[i - 1], x[i], x[i + 1]);
            }
        }
        if (warp) binsToWarpedInPlace(spectrum);
    }
    norvix::Vector<float>& grid = nofast ? out : mvResidual;
    const int S = grid.size();

    // The end bands of the presmoothing hand-over: R + 1 grid points each, and they must fit.
    if (nofast) {
        const int maxSize = mMaxSize > 0 ? mMaxSize : N;
        mBlendWidth = 2 * N / maxSize;
    } else {
        mBlendWidth = mWorkFftSize / std::max(t * std::max(mPresmoothFactor, 1), 1);
    }
    // Keeps the two end bands from crossing the middle of the grid: with S = 5, R is at most 2.
    mBlendWidth = std::clamp(mBlendWidth, 0, (S - 1) / 2);

    // Consumes the grid, which ends as the clipped residual; the envelope is then rebuilt from
    // mvCepstrum and, on the nofast path, mvSynth.
    iterate(grid, thr, nofast, plan);
    if (nofast) {
        synthesizeFull(out, plan);
    } else {
        synthesize(out, plan);
    }
    if (keepPhase) {
        std::construct_at(&mPhaseView, mvPhase.data(), mvPhase.size());
    } else {
        mvPhase.clear();
    }
    return t;
}

// The template body lives in this source file, so other units can link only against the input
// types instantiated here.
template int TrueEnvelope::getTrueEnv(const norvix::Vector<float>&, norvix::Vector<float>&, double, int,
                                      spekra::PlanHandle*);
template int TrueEnvelope::getTrueEnv(const norvix::VectorSlice<float>&, norvix::Vector<float>&, double, int,
                                      spekra::PlanHandle*);
