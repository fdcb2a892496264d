// The FFT analysis method at connection: sizes from the FFT size and the sample rate, transient
// set-up, the shared tables, the look-ahead decision and the pre-FFT request word.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <new>

#include "dsp/krv_window.h"
#include "dsp/overlap_tables.h"
#include "dsp/peakslinfo2.h"
#include "dsp/round_to_int.h"
#include "dsp/true_envelope.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/fft-module.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "modules/synthesis/resample.h"
#include "norvix/norvix_fft.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace {

constexpr int kEnvMethodLpc = 260;
// 64 MiB of band counts.
constexpr int64_t kHistReserveCells = int64_t(1) << 24;

// " mtdBWSing ..." goes to the trace output of the first method of a run that detects transients
// or voicing.
std::atomic<bool> gBandWidthPrinted{false};

// A constant handler with a value above 0 at time 0, or any time-varying one.
bool level_given(ParameterHandler& level, norvix::Vector<double>& slots) {
    if (!level.isDefined()) return false;
    return !level.isConstant() || level.getValue(0.0, slots) > 0.0;
}

}  // namespace

double Fft::avTransTime() const {
    return (std::exp(1.4 - 0.7087 * mThreshFactor) + 0.9) * 0.05 / mSampleRate;
}

void Fft::fct_connect(Module_Analyseur* module, DataFrame* /*input*/) {
    try {
        Globals& g = settings();
        const int n = mFftSize;
        const double sr = module->mInputSampleRate;

        // 1. The output frame.
        auto* frame = new AnaFrame(n + 2, mRepresentation);
        delete module->mOutFrame;
        module->mOutFrame = frame;
        frame->mWriter = module;

        // 2.
        mSampleRate = sr;
        mInvSampleRate = 1.0 / sr;
        mBinWidth = static_cast<float>(sr / n);
        if (mRepresentation == kReprAmpFreqSync) mvBinDeviation.resize(n / 2 + 1);

        // 3. True-envelope order and maximum f0, one from the other.
        if (mTEnvMaxF0 >= 0.0) {
            double f = std::min(mTEnvMaxF0, sr / 2);
            f = std::max(f, sr / (n - 2));
            mTEnvMaxF0 = f;
            mTEnvOrder = round_to_int(sr / (2 * f));
        } else {
            const int order = std::max(std::min(mTEnvOrder, (n - 2) / 2), 1);
            mTEnvMaxF0 = sr / (2.0 * order);
        }

        // 4. Detection band limits in bins.
        const float fn = static_cast<float>(n), fsr = static_cast<float>(sr);
        if (!(mTdBandHi > mTdBandLo)) {
            mTdBandHiBin = n / 2;
        } else {
            const float hi = fn * mTdBandHi / fsr;
            mTdBandHiBin = std::min(round_to_int(hi), n / 2);
        }
        const float lo = fn * mTdBandLo / fsr;
        mTdBandLoBin = std::min(std::max(round_to_int(lo), 0), n / 2);

        // 5.
        initTransientDetection();

        // 6, 7.
        if (mEnvProcessor) mEnvProcessor->connect(n, sr);
        if (!(mSynTransform && !needsPeakClassification() && !needsPeaks())) mPeakProcessor->connect(n, sr);

        // 8.
        if (mSynTransform || needsPeakClassification()) connectPeakSlopeTables();

        // 9.
        if (mTrueEnv) mTrueEnv->setMsPerSample(1000.0 / sr);

        // 10. Inter-channel phase synchronisation needs exactly two channels, none selected, both
        // listed, and frames that carry the phase locking it builds on.
        const bool bothListed = std::count(mvICPSChans.begin(), mvICPSChans.end(), 0) > 0 &&
                                std::count(mvICPSChans.begin(), mvICPSChans.end(), 1) > 0;
        if (mICPSFreq > 0.0 && g.mNumChannels == 2 && !g.mInput[0].mChannelGiven && bothListed &&
            mRepresentation == kReprAmpFreqSync) {
            mICPSBins = std::min(round_to_int(n * mICPSFreq / sr), n / 2) + 1;
        } else {
            mICPSBins = 0;
        }

        // 11. Look-ahead.
        const bool frequencyRepresentation = mRepresentation == kReprAmpFreq || mRepresentation == kReprAmpFreqSync;
        const bool envelopePhase = mEnvProcessor && mEnvProcessor->mKeepPhase;
        mLookAhead = mDetectTransients || mSinMix.isDefined() || mVoicingOn || mForceRandom ||
                     glottalModelActive(mEnvProcessor.get()) ||
                     ((envelopePhase || mICPSBins != 0) && frequencyRepresentation) || mVoicingDataOut ||
                     mVoicingFileOut;
        if (mLookAhead) {
            mFrameQueue.setOwnsItems(true);
            queuePlaceholder();
        } else {
            // The only frame ever queued is the module's own output frame.
            mFrameQueue.setOwnsItems(false);
        }

        // 12, 13.
        if (mDetectTransients || mPreserveTransients) {
            if (mHarmIntegration > 0.0f) mHarmWork.reserve(n / 2 + 1);
            updateKeepTime();
        }
        if (mPreserveTransients) ensure_overlap_tables(g, input());

        // 15, 16.
        setRequestWord();

        // 17. The demodulation resampler reads the signal copy of every block.
        if (demodResampler) {
            requestSignalCopy();
            Module_Resampler* resampler = module_cast<Module_Resampler>(demodResampler.get());
            if (!resampler) fatal_error(lang_getmessage("general:dynamiccast"), "fft::fct_connect", "resmod");
            resampler->mUseSharedTable = false;
            resampler->setParams(sr, true, 50.0f, kDemodReferenceCents, 0);
            demodInFrame.reset(new_dataframe(n, kReprSignal, true));
            demodInFrame->mWriter = module;
            demodInFrame->mHeader.mSampleRate = sr;
            demodInFrame->mKind = module->mType;
            resampler->connect(demodInFrame.get());
            mWorkAna.assignTo(*resampler->mOutFrame);
            mWorkData.mLimit = n;
            mWorkData.resize(n);
            mWorkData.mCode = kReprSignal;
        }
    } catch (const krv::KRVError&) {
        throw;
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "fft::fct_connect", failure.what());
    } catch (const std::exception& failure) {
        fatal_error("Fft::fct_connect failed: error:: %s", failure.what());
    }
}

void Fft::connectPeakSlopeTables() {
    Globals& g = settings();
    const int k = input();
    auto& tables = g.mPeakSLInfo[k];
    if (tables.empty() || tables.front()) return;
    const auto& windows = g.mWindows[k];
    for (size_t i = 0; i < windows.size() && i < tables.size(); ++i) {
        const SWindow& w = *windows[i];
        // A window longer than the FFT counts as one FFT long here; the frames refuse it later.
        const int ratio = std::max(mFftSize / w.size(), 1);
        int K = mPeakSlopeOversamp / ratio;
        if (K < 2) K = 1;
        tables[i] = make_late_owned(new PeakSLInfo2);
        tables[i]->init(w.window(), mFftSize * K, K, w.type(), mPeakSlopeCount, mPeakMaxSlope, 0.0, nullptr);
    }
}

void Fft::updateKeepTime() {
    Globals& g = settings();
    norvix::Vector<double>& slots = g.mHostUserData;
    const bool update = mMinOffset > 0.0f || level_given(mMinAmpLevel, slots) || level_given(mMinRelLevel, slots);
    if (!update) return;
    const int largest = g.mWindows[input()].empty() ? 0 : g.mWindows[input()].back()->size();
    const float t = static_cast<float>(largest) / static_cast<float>(mSampleRate) + mMinOffset;
    g.mFftShared = std::max(g.mFftShared, static_cast<double>(t));
    if (mMaxKeepTime >= 0.0) g.mFftShared = std::min(g.mFftShared, mMaxKeepTime);
}

void Fft::setRequestWord() {
    uint32_t word = static_cast<uint32_t>(settings().mRawAnalysis[input()]);
    switch (mRepresentation) {
        case kReprComplex:
            word |= kPreFftComplex;
            break;
        case kReprAmpPhase:
            word |= kPreFftAmplitude | kPreFftPhase;
            break;
        case kReprAmpFreq:
        case kReprAmpFreqSync:
            word |= kPreFftAmplitude | kPreFftPhase | kPreFftFrequency;
            break;
        default:
            break;
    }
    if (needsComplexTrend()) word |= kPreFftTrend;
    if (needsFrequencyReassignment()) word |= kPreFftFreqReass;
    if (needsTimeReassignment()) {
        word |= kPreFftTimeReass;
        if (mDetectAlgorithm == 5) word |= kPreFftTimeReassD;
    }
    settings().mRawAnalysis[input()] = static_cast<int>(word);

    if (mEnvMethod == kEnvMethodLpc && mRepresentation != kReprComplex) {
        // With "-syntr" the synthesis transforms the envelope of every frame, transposed or not.
        if ((mEnvProcessor && mEnvProcessor->modifiesEnvelope()) || mEnvOutput || mSynTransform) {
            requestSignalCopy();
        } else {
            requestConditionalSignalCopy();
        }
    }
}

void Fft::initTransientDetection() {
    Globals& g = settings();
    const auto& windows = g.mWindows[input()];
    if (windows.empty()) return;
    const SWindow& largestWindow = *windows.back();
    const norvix::Vector<float>& w = largestWindow.window();
    const int L = largestWindow.size();
    const int Lmin = windows.front()->size();
    const int n = mFftSize;
    mMaxWinLength = L;
    mMinWinLength = Lmin;

    // 1. Spread of the window about its centre.
    {
        const double c = (L + 1) / 2.0;
        double spread = 0.0, energy = 0.0;
        for (int t = 1; t <= L; ++t) {
            const double x = (t - c) * w[t - 1];
            spread += x * x;
            energy += double(w[t - 1]) * w[t - 1];
        }
        mWindowSpread = static_cast<float>(std::sqrt(spread / energy) / L);
    }

    // 2, 3. Width of the main lobe of the window's spectrum.
    int m, q;
    if (n >= 2 * L) {
        m = n;
        q = 2;
    } else {
        m = 2 * n;
        q = 1;
    }
    const int bins = m / 2 + 1;
    mWindowSpectrum.resize(bins);
    norvix::realfft_vec(w, mWindowSpectrum, m);
    const float nyquist = mWindowSpectrum[0].imag();
    mWindowSpectrum[0].imag(0.0f);
    mWindowSpectrum[bins - 1] = std::complex<float>(nyquist, 0.0f);
    mWindowMagnitude.resize(bins);
    for (int k = 0; k < bins; ++k)
        mWindowMagnitude[k] = std::hypot(mWindowSpectrum[k].real(), mWindowSpectrum[k].imag());
    int lobe = bins - 2;
    for (int i = 0; i + 2 < bins; ++i) {
        if (mWindowMagnitude[i] > mWindowMagnitude[i + 1] && mWindowMagnitude[i + 1] <= mWindowMagnitude[i + 2]) {
            lobe = i;
            break;
        }
    }
    mBWSing = static_cast<float>(double(q) * (lobe + 2) * L / Lmin);

    // 4.
    if ((mDetectTransients || mVoicingOn) && !gBandWidthPrinted.exchange(true))
        print_trace(" mtdBWSing %f Band in Hz %f \n", double(mBWSing), double(mBWSing) * mBinWidth);

    if (mDetectTransients) {
        // 5.1 Spread ratio.
        double S = 0.0, V = 0.0;
        for (int t = 0; t < L; ++t) {
            const double tw = t * double(w[t]);
            S += tw * tw;
            V += (t - (L - 1) / 2.0) * tw * tw;
        }
        mSpreadRatio = static_cast<float>(V / (S * L));
        mSpreadThresh = mThreshFactor * mSpreadRatio;
        mHarmSpreadThresh = mSpreadRatio * mHarmThreshFactor;

        // 5.2 Detection bins.
        const int top = n / 2 - 1;
        const int low = std::max(mTdBandLoBin, 1);
        const int high = std::min(mTdBandHiBin, top);
        if (high < low) {
            mFirstDetBin = 1;
            mLastDetBin = top;
        } else {
            mFirstDetBin = low;
            mLastDetBin = high;
        }
        mTransDetBand.resize(2);
        mTransDetBand[0] = mFirstDetBin;
        mTransDetBand[1] = mLastDetBin;

        // 5.3 The bands, at every set-up from the current settings.
        getTDBands();
        if (mHarmBandCount > 0 && mHarmBandWidth > 0.0f) {
            getTDHarmBands();
        } else {
            mtdNumHarmSets = 0;
            mvTDHarmBands.clear();
            mvTDHarmValues.clear();
        }
        mHarmBandsOn = mtdNumHarmSets > 0;

        // 5.4 Durations per sample.
        const double a = avTransTime();
        mAvTransTime = a;
        mActTime = mAttackFactor * a;
        mHistTime = mHistoryFactor > 0.0f ? a * mHistoryFactor : 1.0 / mSampleRate - a;

        // 5.5 History length in frames.
        if (mAutoStepPreserve) {
            mHistLength = round_to_int((mHistTime + mActTime) * 4.0 * g.mOversamp * mSampleRate);
        } else {
            const double stepFactor = std::max(g.mInput[input()].mRateFactor, 1.0);
            mHistLength = round_to_int(2.0 * L / stepFactor * (mHistTime + mActTime) * mSampleRate);
        }

        // 5.6 The history holds no column until the first frame builds it. The history length
        // counts far more columns than the frames ever keep alive, so the count matrix reserves
        // no more than a bounded number of cells; it grows when it needs more.
        const int length = std::max(mHistLength, 0);
        mHistTimes.clear();
        mHistTimes.reserve(length);
        mHistBandCounts.clear();
        const int64_t cells = std::min(int64_t(mHistBandCount) * length, kHistReserveCells);
        mHistBandCounts.reserve(mHistBandCount, mHistBandCount > 0 ? static_cast<int>(cells / mHistBandCount) : 0);
        mHistBandLevels.clear();
        mHistBandLevels.reserve(mHistBandCount, 1);
        for (auto& v : mHistBandState) {
            v.clear();
            v.reserve(mHistBandCount);
        }
    }

    // 6. Every channel calibrates its own tables (the same noise for all); the channel that the
    // settings name reports them.
    if (needsPeaks() && mvNoiseNBDProb.empty()) adaptSinThresholds(L, static_cast<float>(double(Lmin) * mBWSing / L));
}
