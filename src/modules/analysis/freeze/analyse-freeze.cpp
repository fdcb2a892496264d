#include "modules/analysis/freeze/analyse-freeze.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/settings/inputparams.h"

namespace {

bool has_frequencies(const DataFrame& frame) { return (frame.mCode & (kReprAmpFreq | kReprAmpFreqSync)) != 0; }

}  // namespace

void sortFrequenciesNanLast(float* first, float* last) {
    std::sort(first, last, [](float a, float b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
}

Freeze::Freeze(Module_Analyseur* owner, int channel) : Fft(owner, channel) {}

Freeze::~Freeze() = default;

void Freeze::init(const AnalysisParams& settings) {
    Fft::init(settings);
    mNumBins = mFftSize / 2 + 1;
    mNumFrames = settings.mFreezeParam;
    mFrameCount = 0;
    // A count below 1 leaves no room for the bounds and draws; the command line refuses it, and
    // a direct caller gets at least one frame.
    if (mNumFrames < 1) mNumFrames = 1;
    mFreqStats.resize_nokeep(0, 0);
    mFreqStats.resize(mNumBins, mNumFrames + 2, 0.0f);
}

void Freeze::setFrequencyBounds(int last) {
    const double fs = mOwner->mInputSampleRate > 0.0 ? mOwner->mInputSampleRate : mSampleRate;
    const double step = mOwner->mInputFrameStep;
    const double reach = step > 0.0 ? fs / (2.0 * step) : 0.0;
    for (int k = 0; k < mNumBins; ++k) {
        const double centre = k * static_cast<double>(mBinWidth);
        mFreqStats(k, 0) = static_cast<float>(centre - reach);
        mFreqStats(k, last) = static_cast<float>(centre + reach);
    }
}

namespace {

// What a frozen frame takes from the stored one besides its spectrum.
void copyAnalysisState(const DataFrameAna& from, DataFrameAna& to) {
    to.mEnergyNormFact = from.mEnergyNormFact;
    to.mvOriCplx = from.mvOriCplx;
    to.mOriCplxRefPos = from.mOriCplxRefPos;
    to.mEnv = from.mEnv;
    to.mEnvPha = from.mEnvPha;
    to.mExSourceFilAmp = from.mExSourceFilAmp;
    to.mExSourcePha = from.mExSourcePha;
}

}  // namespace

void Freeze::storeAnalysis(const DataFrameAna& frame) { copyAnalysisState(frame, mStoredAnalysis); }

void Freeze::restoreAnalysis(DataFrameAna& frame) const { copyAnalysisState(mStoredAnalysis, frame); }

int Freeze::run_analysis(DataFrame* input, DataFrame* output) {
    const int n = mNumFrames;
    if (mFrameCount == 0) setFrequencyBounds(n + 1);
    DataFrame& out = *output;

    if (mFrameCount < n) {
        const int status = Fft::run_analysis(input, output);
        if (status == kCollecting || status == kEnd) return status;
        // While the look-ahead fills, nothing is ready: the output frame passes as it is (its
        // amplitudes are zero) but is neither collected nor frozen.
        if (status == kNothingReady) {
            mLastTime = out.mHeader.mTime;
            return kDelivered;
        }
        if (has_frequencies(out)) {
            const int count = std::min(mNumBins, out.mFreq.size());
            for (int k = 0; k < count; ++k) mFreqStats(k, mFrameCount + 1) = out.mFreq[k];
        }
        if (mFrameCount == n - 1) {
            mStoredFrame.assignTo(out);
            const DataFrameAna* analysis = castToDataFrameAna(&out);
            mStoredHasAnalysis = analysis != nullptr;
            if (analysis) storeAnalysis(*analysis);
            // Row k of the column-major matrix is strided; sort it through a contiguous copy.
            const int columns = n + 2;
            std::vector<float> row(columns);
            for (int k = 0; k < mNumBins; ++k) {
                for (int j = 0; j < columns; ++j) row[j] = mFreqStats(k, j);
                sortFrequenciesNanLast(row.data(), row.data() + columns);
                for (int j = 0; j < columns; ++j) mFreqStats(k, j) = row[j];
            }
        }
        ++mFrameCount;
        mLastTime = out.mHeader.mTime;
        return kDelivered;
    }

    // Frozen: the stored amplitudes and phases, fresh frequencies.
    const int size = mStoredFrame.mData.size();
    if (out.mData.size() != size) out.resize(size, true);
    std::copy(mStoredFrame.mData.data(), mStoredFrame.mData.data() + size, out.mData.data());
    out.mData.setOrientation(mStoredFrame.mData.orientation());
    out.mData.setText(mStoredFrame.mData.text());
    out.setComplexViews();
    // The phase regions of the stored frame go with its phases. The output frame's own may have
    // been exchanged with another frame's at a thread junction since the stored frame was made.
    out.mvPhSyncOffset = mStoredFrame.mvPhSyncOffset;
    out.mvPhSyncChanOffset = mStoredFrame.mvPhSyncChanOffset;
    out.mvPhRestart = mStoredFrame.mvPhRestart;
    out.mvIsSin = mStoredFrame.mvIsSin;
    if (DataFrameAna* analysis = castToDataFrameAna(&out); analysis && mStoredHasAnalysis) restoreAnalysis(*analysis);
    out.mHeader.mTime = out.mHeader.frameStep / out.mHeader.mSampleRate + mLastTime;
    if (has_frequencies(out)) {
        if (out.mFreq.size() < mNumBins) out.mFreq.resize(mNumBins);
        const double span = (n - 1) - 1e-8;
        for (int k = 0; k < mNumBins; ++k) {
            const double U = drawUniform();
            const double G = 1.0 + U * span;
            const int H = static_cast<int>(G);
            const double f = G - H;
            out.mFreq[k] = static_cast<float>((1.0 - f) * mFreqStats(k, H) + f * mFreqStats(k, H + 1));
        }
    }
    ++mFrameCount;
    mLastTime = out.mHeader.mTime;
    return kDelivered;
}

void Freeze::printParams(Module_Analyseur* module) {
    Fft::printParams(module);
    print_info("\n%s\n", lang_getmessage("analyse-freeze:moduletype"));
    print_param_line(lang_getmessage("analyse-freeze:nframes"), mNumFrames);
}

Module_Analyseur* new_freeze(const AnalysisParams& settings, Globals* globals, int channel, int input) {
    return make_analysis_module<Freeze>(settings, globals, channel, input, kModuleTypeFreeze, "FREEZE analysis module",
                                        "run_freeze", "new_freeze",
                                        [&](Module_Analyseur&, Freeze& freeze) { freeze.init(settings); });
}
