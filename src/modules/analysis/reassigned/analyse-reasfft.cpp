/*
 * Gathers the energy of analysed bins at the times and bins their reassignment numerators point
 * to. Each input becomes a queued frame, which reassignFrame converts in place to powers, times in
 * seconds and bin numbers. Output lags behind input: mOutIt marks the frame to be built next, and
 * reassign sums into it whatever falls in its time slot from the queued frames within half a
 * window. Frames too old to contribute return to the pool during that same walk. The queue must
 * stay in time order, since the walk stops at the first frame that is too late.
 */
#include "modules/analysis/reassigned/analyse-reasfft.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "dsp/krv_window.h"
#include "modules/fftframe.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/inputparams.h"

namespace {

// 100 single-precision epsilons (25 x 2^-21): the smallest time denominator.
constexpr float kTimeFloor = 1.1920929e-5f;
constexpr float kFloatEpsilon = 1.1920929e-7f;
constexpr float kTwoPiFloat = 6.2831855f;

// Halves away from zero.
float round_half_away(float x) { return std::copysign(std::floor(std::fabs(x) + 0.5f), x); }

// An end frame is not a placeholder whatever its time, because it has to stay queued for reassign
// to report the end of data.
bool is_placeholder(const AnaFrame* frame) {
    return !frame->mHeader.mEndOfData && frame->mHeader.mTime == Fft::kUndefinedTime;
}

}  // namespace

// For a size of 1024, -3 becomes 3, 515 becomes 509, 1030 becomes 0 and -600 is held at 512. A
// whole number stays whole, so the result can serve as a bin index.
float foldReassignedBin(float b, int fftSize) {
    const float half = static_cast<float>(fftSize / 2);
    const float mirrored = std::min(std::fabs(b), static_cast<float>(fftSize) - b);
    return std::min(half, std::max(0.0f, mirrored));
}

ReasFFT::ReasFFT(Module_Analyseur* owner, int channel) : Fft(owner, channel) {}

ReasFFT::~ReasFFT() = default;

void ReasFFT::init(const AnalysisParams& settings) {
    // Runs first, so that the fixed choices below override whatever the settings selected.
    Fft::init(settings);
    // 1. The pre-FFT module delivers both reassignment numerators with every spectrum.
    mReassignment = true;
    // 2 - 4.
    mLookAhead = false;
    mRepresentation = kReprAmpPhase;
    mPreserveTransients = false;
    mDetectTransients = false;
    // 5. The transfer leaves everything unscaled; the collected energies are normalised here.
    mNormalise = mOwner->mSpecNorm[0] != 0;
    mOwner->mSpecNorm[0] = 0;
}

void ReasFFT::fct_connect(Module_Analyseur* module, DataFrame* input) {
    Fft::fct_connect(module, input);
    // Every queued frame is this method's own, recycled through the pool.
    mFrameQueue.setOwnsItems(true);
}

// Works in place and must run exactly once per transferred frame: a second pass would square the
// powers again and take times and bins for numerators.
void ReasFFT::reassignFrame(AnaFrame& frame) const {
    const int M = mFftSize;
    const int bins = M / 2 + 1;
    const double t = frame.mHeader.mTime;
    const float sr = static_cast<float>(mSampleRate);
    const float freqFloor = static_cast<float>(M) * kFloatEpsilon;
    norvix::VectorSlice<float>& P = frame.mRealView;
    float* T = frame.mvTimeReass.data();
    float* B = frame.mvFreqReass.data();
    for (int k = 0; k < bins; ++k) {
        const float amplitude = P[k];
        const float power = amplitude * amplitude;
        P[k] = power;

        const float timeDenominator = sr * power;
        // The floor keeps the quotient finite for silent bins. Being a greater-than test, it also
        // replaces a NaN denominator by the floor.
        const float timeScale = timeDenominator > kTimeFloor ? timeDenominator : kTimeFloor;
        T[k] = static_cast<float>(t + T[k] / timeScale);

        const float freqDenominator = kTwoPiFloat * power;
        // The floor grows with M, so M cancels where it applies and the shift is B[k] /
        // kFloatEpsilon bins at that point. In the normal case, k = 10, M = 1024, power 0.25 and
        // B[k] = -0.003068 give a shift of 2 and thus bin 12.
        const float freqScale = freqDenominator > freqFloor ? freqDenominator : freqFloor;
        float bin = round_half_away(static_cast<float>(k) - B[k] * static_cast<float>(M) / freqScale);
        // A bin without a usable frequency estimate stays where it is.
        if (std::isnan(bin)) bin = static_cast<float>(k);
        B[k] = foldReassignedBin(bin, M);
    }
}

// Takes in one frame and delivers at most one per call. Without an input it reports nothing ready
// and leaves the queue alone.
int ReasFFT::run_analysis(DataFrame* inputFrame, DataFrame* outputFrame) {
    if (!inputFrame) return kNothingReady;
    const FftFrame& input = *static_cast<const FftFrame*>(inputFrame);
    // 1.
    const int L = input.mHeader.getExtHeader("ReasFFT::run_analysis").mWinLength;
    if (L > mFftSize) fatal_error(lang_getmessage("analyse-fft:windowtoobig"), L, mFftSize);

    // A look-ahead placeholder of undefined time never takes part.
    while (!mFrameQueue.empty() && is_placeholder(mFrameQueue.front())) {
        // The output position must leave the front frame before that frame is removed, or it would
        // refer to an erased element. The end position is turned into a valid one after the new
        // frame is queued.
        if (mOutIt == mFrameQueue.begin()) mOutIt = mFrameQueue.end();
        mFrameQueue.pop_front();
    }

    // 2, 3.
    AnaFrame* frame = mFrameQueue.takeFree();
    if (!frame) {
        frame = new AnaFrame(mFftSize + 2, kReprAmpPhase);
        ++mAllocatedFrames;
    }
    // 4. The transfer copies the header and, unless it is the end frame, the spectrum and both
    // numerators.
    if (transferFrame(input, *frame) != kEnd) reassignFrame(*frame);
    // 5.
    mFrameQueue.push_back(frame);

    // 6.
    if (mOwner->mFirstRun || mOutIt == mFrameQueue.end()) mOutIt = mFrameQueue.begin();

    // 7. An output is due once the newest window starts after the waiting frame's time.
    if (input.mHeader.mEndOfData) return reassign(*outputFrame);
    // For L = 1025 at 1000 samples per second the window begins 0.512 s before its centre. A
    // newest time of 2.0 thus makes a waiting frame due if its time lies before 1.488.
    const double windowStart = input.mHeader.mTime - (L - 1) / (2.0 * mSampleRate);
    if (windowStart > (*mOutIt)->mHeader.mTime) return reassign(*outputFrame);
    return kNothingReady;
}

int ReasFFT::reassign(DataFrame& output) {
    const Position current = mOutIt;
    const AnaFrame& c = **current;
    // 1.
    if (c.mHeader.mEndOfData) {
        output.mHeader.mEndOfData = 1;
        return kEnd;
    }
    // 2.
    output.mHeader = c.mHeader;
    // The view summed into below lies in this buffer, so it must start from zero. The entries
    // between the sums are not written again and stay 0 as phase.
    output.mData = 0.0f;
    output.mZeroFrame = 0;
    output.mFreq.clear();

    // 3. The time slot of c and the reach of a window.
    const int L = output.mHeader.getExtHeader("ReasFFT::reassign").mWinLength;
    const double tc = c.mHeader.mTime;
    // The slot runs between the midpoints to both neighbours: for frames at 0.10, 0.11 and 0.13
    // the middle one collects 0.105 to 0.12. A missing neighbour leaves the frame's own time as
    // that edge.
    double tlo = tc;
    if (current != mFrameQueue.begin()) {
        Position previous = current;
        --previous;
        tlo = ((*previous)->mHeader.mTime + tc) * 0.5;
    }
    Position next = current;
    ++next;
    const double thi = next == mFrameQueue.end() ? tc : (tc + (*next)->mHeader.mTime) * 0.5;
    const double half = (L - 1) / (2.0 * mSampleRate);
    // Narrowed to float because the reassigned times are stored as float.
    const float lo = static_cast<float>(tlo);
    const float hi = static_cast<float>(thi);

    // 4. Collect from every frame within one reach; older frames go back to the pool.
    norvix::VectorSlice<float>& sums = output.mRealView;
    const int bins = mFftSize / 2 + 1;
    Position n = mFrameQueue.begin();
    while (n != mFrameQueue.end()) {
        const AnaFrame& frame = **n;
        if (frame.mHeader.mEndOfData) break;
        const double tn = frame.mHeader.mTime;
        if (tn >= tc + half) break;
        if (tn < tc - half) {
            // The current frame is not dropped here, since its time cannot lie below itself less
            // half a window. That keeps mOutIt valid for the increment at the end.
            n = mFrameQueue.erase(n);
            continue;
        }
        const norvix::VectorSlice<float>& P = frame.mRealView;
        const float* T = frame.mvTimeReass.data();
        const float* B = frame.mvFreqReass.data();
        for (int k = 0; k < bins; ++k) {
            // The stored bin was rounded and folded into 0 .. mFftSize / 2, so it indexes sums
            // without a further check. A NaN time fails both comparisons and adds nothing.
            if (T[k] >= lo && T[k] <= hi) sums[static_cast<int>(B[k])] += P[k];
        }
        ++n;
    }

    // 5.
    if (mNormalise) {
        // The factor applies to energies, so it has to go under the square root.
        const float factor = static_cast<float>(getWindow(L).normfactEnergy() / mFftSize);
        for (int k = 0; k < bins; ++k) sums[k] = std::sqrt(sums[k] * factor);
    } else {
        for (int k = 0; k < bins; ++k) sums[k] = std::sqrt(sums[k]);
    }

    // 6.
    ++mOutIt;
    return kDelivered;
}

Module_Analyseur* new_reass_fft(const AnalysisParams& settings, Globals* globals, int channel, int input) {
    return make_analysis_module<ReasFFT>(settings, globals, channel, input, kModuleTypeReasFft,
                                         "Reassigned FFT analysis module", "run_reasfft", "new_reass_fft",
                                         [&](Module_Analyseur&, ReasFFT& reas) { reas.init(settings); });
}
