// The resampler module: settings, filter design, kernel table, printout and reset. The
// per-frame run is in resample_run.cpp.
#include "modules/synthesis/resample.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <new>

#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/util.h"

namespace {

// Builds the fixed part of the resampler, then restores its running state on demand. The factory
// passes the settings to setParams; connect turns them into a range of segment rates, fits the
// filter length, sizes the buffers and has the kernel bank computed. The bank holds low-pass
// filters with cut-offs spaced evenly from that of the lowest rate up to the input's Nyquist
// limit, and chooseKernel maps a segment's rate to one of them. Since the table and its index rule
// rest on values set in connect, chooseKernel has meaning only after a connection.
constexpr double kPi = 3.14159265358979323846;
// Below this gap between the lowest and the top cut-off, all kernels are the same.
constexpr double kNoCutoffRange = 1.3951473992034527e-14;

// The kernel clamp warns once per process, whichever resampler meets it first.
std::atomic<bool> gOverrunWarned{false};

}  // namespace

Module_Resampler::Module_Resampler(Globals* settings, int channel) : Module(settings, channel, 0, kModuleTypeResampler) {
    mDescription = "temporal resampling module";
}

Module_Resampler::~Module_Resampler() = default;

const ClassTag& Module_Resampler::classTag() {
    static const ClassTag tag{"Module_Resampler"};
    return tag;
}

// Tags are compared by address, so the single static object in classTag() is the identity; another
// tag with the same text would not match.
void* Module_Resampler::castTo(const ClassTag& tag) { return &tag == &classTag() ? this : nullptr; }

void Module_Resampler::setParams(double targetRate, bool transpose, float stopAttenuation, float referenceCents,
                                 int64_t start) {
    mTargetRate = targetRate;
    mTranspose = transpose;
    mStopAtt = stopAttenuation;
    mReference = referenceCents;
    mStartSample = start;
    mMapPos = mSegStart = static_cast<double>(start);
    mOutCount = mHistoryRef = start;
    mPos = 0.0;
    mElapsed = 0.0;
    mFirstPending = true;
    mEndExtended = false;
}

DataFrame* Module_Resampler::connect(DataFrame* input) {
    if (input->mCode != kReprSignal)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("resampler:connectformaterror"));
    mInputRate = input->mHeader.mSampleRate;
    const double rate = mTargetRate > 0.0 ? mTargetRate : mInputRate;

    if (!mTranspose) {
        mOutputRate = mInitialSegRate = mLowestRate = mHighestRate = rate;
    } else {
        BPFTable& table = mGlobals->mBPF;
        const double c0 = table.valueAt(BPT_TRANSPOSITION, 0.0, false) + table.valueAt(BPT_TRANSPOSITION_NC, 0.0, false);
        // Cents divide the rate: at 44100 Hz, +1200 cents gives 22050, half as many output samples
        // for the same input.
        mInitialSegRate = rate / std::exp2(c0 / 1200.0);
        // A stored analysis may carry a pitch modulation that the range must cover.
        const ProcessingParams& proc = mGlobals->mProc;
        const double modulation = proc.mResMinPitchModFreq > 0.0 ? proc.mResMaxPitchModAmp : 0.0;
        // The reference widens the range at either end, so the filters cover it even when the
        // transposition curve never reaches it.
        const double highest =
            std::max(table.readBPmaxval(BPT_TRANSPOSITION, BPT_TRANSPOSITION_NC, TotalTranspositionOp()) + modulation,
                     mReference);
        const double lowest =
            std::min(table.readBPminval(BPT_TRANSPOSITION, BPT_TRANSPOSITION_NC, TotalTranspositionOp()) - modulation,
                     mReference);
        // The ends swap here, because the highest transposition gives the lowest rate.
        mLowestRate = rate / std::exp2(highest / 1200.0);
        mHighestRate = rate / std::exp2(lowest / 1200.0);
        mOutputRate = rate;
    }

    // The transition band is a tenth of the lowest cut-off, so a lower rate needs a proportionally
    // longer kernel.
    mWidth = static_cast<float>(std::min(1.0, mLowestRate / mInputRate) * kPi / 10.0);
    double attenuation = mStopAtt;
    double halfLength = 0.0;
    // Worked case with 70 dB and no rate reduction: 10^1.75 + 1 truncates to 57, halved to 28 and
    // made odd, 29 phases; beta is about 6.76 and the half length 44, which fits at once. Longer
    // kernels give up 6 dB per pass until they fit or the attenuation falls to 10 dB or below.
    for (;;) {
        mPhases = static_cast<int>(std::trunc(std::pow(10.0, attenuation / 40.0) + 1.0)) / 2;
        // An odd count gives the prototype an odd length, (2a + 1)P, and so a sample exactly at
        // its centre.
        if (mPhases % 2 == 0) ++mPhases;
        if (attenuation >= 50.0)
            mBeta = 0.1102 * (attenuation - 8.7);
        else if (attenuation >= 21.0)
            mBeta = 0.5842 * std::pow(attenuation - 21.0, 0.4) + 0.07886 * (attenuation - 21.0);
        else
            mBeta = 0.0;
        halfLength = std::ceil((attenuation - 8.0) / 2.285 / mWidth / 2.0);
        if (2.0 * halfLength <= kMaxTaps) break;
        attenuation -= 6.0;
        mStopAtt = attenuation;
        if (!(attenuation > 10.0)) break;
    }
    // An attenuation of 8 dB or less would give no taps at all.
    mHalfLength = static_cast<int>(std::clamp(halfLength, 1.0, static_cast<double>(INT_MAX / 4)));

    const size_t a = static_cast<size_t>(mHalfLength);
    const size_t frameSize = static_cast<size_t>(std::max(input->mLimit, 0));
    // Room for two input frames at the highest rate. With 512-sample frames, equal rates and a =
    // 44, u is 1024 and the output holds 88 + 2048 = 2136 samples.
    const double u = std::ceil(mHighestRate / mInputRate * 2.0 * static_cast<double>(frameSize));
    const double outSize = 2.0 * static_cast<double>(a) + 2.0 * u;
    // Checked in double before the cast; the negated test also rejects a NaN.
    if (!(outSize <= static_cast<double>(INT_MAX)))
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("resampler:bufsize"));
    const size_t out = static_cast<size_t>(outSize);
    const size_t history = 2 * frameSize + 4 * a + 2;
    try {
        delete mOutFrame;
        // Cleared before the allocation, so that a throw cannot leave a pointer to the deleted
        // frame.
        mOutFrame = nullptr;
        mOutFrame = new_dataframe(static_cast<int>(out), kReprSignal, false);
        mOutFrame->mWriter = this;
        if (mStaging.size() != out) mStaging.assign(out, 0.0f);
        if (mHistory.size() != history) mHistory.assign(history, 0.0f);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "resampler::connect", failure.what());
    }
    // The history counts as holding a samples before any input arrives, giving the earliest
    // outputs left-hand neighbours.
    mHistoryFill = a;
    mStagingCount = 0;

    mProducts = mGlobals->useVectorCode() ? &resample_kernels_best() : &resample_kernels_portable();
    mTaskForm = mGlobals->useVectorCode() ? resample_tasks_avx2() : nullptr;
    mKind = kKindProcessing;
    DataFrame* result = Module::connect(input);
    setup_convolution_kernels(mUseSharedTable);
    mOutFrame->mHeader.mSampleRate = mOutputRate;
    return result;
}

// Every resampler computes its own table; the flag would let equal designs share one.
void Module_Resampler::setup_convolution_kernels(bool /*useSharedTable*/) {
    const double rho = std::min(1.0, mLowestRate / mInputRate);
    mLowCutoff = rho * kPi;
    // With a lowest rate of half the input rate, the cut-offs run from pi/2 to pi in 20 steps of
    // pi/40.
    mCutoffStep = kPi - mLowCutoff > kNoCutoffRange ? (kPi - mLowCutoff) / (kKernelCount - 1) : 0.0;

    const int64_t a = mHalfLength;
    const int64_t P = mPhases;
    // Two taps more than the window spans: the half-phase overhang reaches tap 2a + 1, and tap 2a
    // + 2 stays zero.
    const size_t taps = static_cast<size_t>(2 * a + 3);
    const size_t kernelSize = static_cast<size_t>(P) * taps;
    const int64_t Q = a * P + (P - 1) / 2;  // centre of the window
    const int64_t C = (a + 1) * P;          // fine offset of tap 0 of phase 0
    std::vector<double> h;
    try {
        // Dividing the limit avoids overflow in the product, and the second test keeps the window
        // length within an int. Both failures share the handler below.
        if (kernelSize > mKernelTable.max_size() / kKernelCount || (2 * a + 1) * P > INT_MAX) throw std::bad_alloc();
        mKernelTable.assign(kKernelCount * kernelSize, 0.0f);
        h.resize(static_cast<size_t>(Q) + 1);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "resampler::setup_convolution_kernels", failure.what());
    }
    mWindow.setName("kaiser");
    mWindow.init(static_cast<int>((2 * a + 1) * P), static_cast<float>(mBeta));
    const float* w = mWindow.window().data();

    for (int k = 0; k < kKernelCount; ++k) {
        float* kernel = mKernelTable.data() + k * kernelSize;
        mKernels[k] = kernel;
        // A fixed rate below the input rate sits on the lowest cut-off, hence index 0; copying
        // that kernel fills the later slots without computing more sines.
        if (!mTranspose && k >= 2) {
            std::copy(mKernelTable.data(), mKernelTable.data() + kernelSize, kernel);
            continue;
        }
        // Shifted down by half the transition width, so that the band ends near the nominal
        // cut-off instead of straddling it.
        const double cutoff = mLowCutoff + k * mCutoffStep - mWidth / 2.0;
        // The limit of sin(t * cutoff) / (t * pi) at t = 0, where the loop's formula would divide
        // by zero.
        h[0] = cutoff * w[Q] / kPi;
        double sum = h[0];
        for (int64_t j = 1; j <= Q; ++j) {
            const double t = static_cast<double>(j) / static_cast<double>(P);
            double value = std::sin(t * cutoff) * w[Q + j] / (t * kPi);
            // Magnitudes no larger than the smallest normal float become exact zeros.
            if (!(std::fabs(value) > FLT_MIN)) value = 0.0;
            h[j] = value;
            sum += 2.0 * value;
        }
        // Each phase then sums to about 1: unit gain in the pass band.
        const double scale = static_cast<double>(P) / sum;
        for (int64_t j = -Q; j <= Q; ++j) {
            const int64_t fine = C + j;
            // Taps of one phase lie side by side, as the inner products read them. With P = 29 and
            // a = 44, j = 1 gives fine 1306: tap 45 of phase 1, index 45 + 91 = 136.
            kernel[fine / P + (fine % P) * taps] = static_cast<float>(h[std::abs(j)] * scale);
        }
    }
}

// Truncation picks the kernel at or just below the wanted cut-off, favouring alias suppression
// over bandwidth. For input 44100 and lowest rate 22050, a rate of 34000 gives 10.84 and thus
// kernel 10.
int Module_Resampler::chooseKernel(double rate) const {
    if (!(mCutoffStep > 0.0)) return 0;
    const double cutoff = rate < mInputRate ? rate * kPi / mInputRate : kPi;
    const double k = std::trunc((cutoff - mLowCutoff) / mCutoffStep);
    // Also catches negative values and NaN before the cast to int.
    if (!(k >= 1.0)) return 0;
    if (k > kKernelCount - 1) {
        if (!gOverrunWarned.exchange(true))
            print_warning("\n*** WARNING: %s\n", lang_getmessage("resampler:antialiasingfilteroverrun"));
        return kKernelCount - 1;
    }
    return static_cast<int>(k);
}

void Module_Resampler::printParams() {
    print_info("\n%s\n", lang_getmessage("resampler:moduletype"));
    if (mTranspose) print_transposition(mGlobals->mAnalysis[0].mTransMode, mGlobals->mBPF);
    if (mTargetRate > 0.0) {
        print_param_line(lang_getmessage("resampler:oldrate"), mInputRate / 1000.0);
        print_param_line(lang_getmessage("resampler:newrate"), mTargetRate / 1000.0);
    }
    print_param_line(lang_getmessage("window:windowtype"), mWindow.name());
    print_param_line(lang_getmessage("resampler:windowsize"), 2 * mHalfLength + 1);
    print_param_line(lang_getmessage("resampler:stopatt"), mStopAtt);
    print_param_line(lang_getmessage("resampler:filterover"), mPhases);
}

// Clears the run state but keeps the design and kernel table. The new start comes from the channel
// reset count, not from mStartSample.
void Module_Resampler::reset() {
    std::fill(mHistory.begin(), mHistory.end(), 0.0f);
    mSegments.clear();
    mPos = 0.0;
    mElapsed = 0.0;
    mStagingCount = 0;
    mFirstPending = true;
    mEndExtended = false;
    const int64_t start = mGlobals->mChannelResetCounts;
    mMapPos = mSegStart = static_cast<double>(start);
    mHistoryRef = mOutCount = start;
}

Module_Resampler* new_resampler(Globals* settings, int channel) {
    Module_Resampler* module = nullptr;
    try {
        module = new Module_Resampler(settings, channel);
    } catch (const std::bad_alloc& failure) {
        // The code after the handler uses the pointer unchecked, so it depends on this call not
        // returning.
        fatal_error(lang_getmessage("general:bad_alloc"), "new_resampler", failure.what());
    }
    module->mKind = kKindProcessing;
    module->mDescription = "temporal resampling module";
    // Spectral-domain transposition ("-transmo 2") leaves the rate alone.
    const bool transpose = settings->mTransposing && settings->mAnalysis[0].mTransMode != 2;
    const TimePosition* begin = settings->mFirstInputBegin;
    const int64_t start = begin && begin->hasSamples() ? begin->samples : kResamplerStartUnknown;
    // "-H" gives the output rate; 0 or less keeps the input rate.
    const double target = settings->mHGiven ? settings->mProc.mH : 0.0;
    module->setParams(target, transpose, static_cast<float>(settings->mProc.mResS),
                      static_cast<float>(settings->mProc.mResM), start);
    return module;
}
