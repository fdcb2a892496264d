/*
 * Implements the frames that carry samples or spectra between modules, with their headers and the
 * extra vectors of an analysis. A frame's real, imaginary and complex views point straight into
 * its data vector, so resizing and assigning both end by re-pointing them; code that reallocates
 * the data in another way has to call setComplexViews itself. Copy construction and cloning run
 * through assignTo, and the analysis frame adds its own vectors on top of the base copy. The last
 * part corrects frequency jumps around spectral peaks, testing peaks in blocks so that narrow
 * regions cost little.
 */
#include "modules/connexion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <new>

#include "modules/module.h"
#include "platform/cpu_features.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

using krv_2_99_94::KRVError;

namespace {

constexpr int kFrameErrorCategory = 48;

[[noreturn]] void throwFrameError(const char* context, const char* text) {
    throw KRVError(context, text, kFrameErrorCategory, -1);
}

// The first of the blocks of kWideBlock peaks from i on (up to end) that holds a region reaching
// more than `width` bins to either side of its peak, with the mask of those peaks in it; end's
// block start (and mask 0) when none does. Integer tests only, so any vector width gives the same
// answer. An integer lies above halfWidth exactly when it lies above its floor; the clamps keep
// the differences in range and change no test of a peak inside the vector.
constexpr int kWideBlock = 16;

// Reads minAdj[q + 1], so minAdj needs at least end + 1 entries; the caller sees to that when it
// caps end. Fewer than 16 leftover peaks are not examined, and the returned index tells the caller
// where they start.
KRV_WIDE_CLONES
int nextBlockWithWideRegions(const int32_t* __restrict maxPos, const int32_t* __restrict minAdj, int i, int end, int n,
                             int width, unsigned& wideMask) {
    for (; i + kWideBlock <= end; i += kWideBlock) {
        unsigned mask = 0;
        for (int k = 0; k < kWideBlock; ++k) {
            const int q = i + k;
            const int p = std::clamp(maxPos[q], -1, n);
            // With width 3, a peak at 20 and bounds 15 and 22, p - lo is 5 and sets the bit,
            // although the other side reaches only 1 bin.
            const int lo = std::clamp(minAdj[q], 0, n + 1), hi = std::clamp(minAdj[q + 1], -1, n);
            mask |= static_cast<unsigned>((p - lo > width) | (hi - p - 1 > width)) << k;
        }
        if (mask) {
            wideMask = mask;
            return i;
        }
    }
    wideMask = 0;
    return i;
}

}  // namespace

// ---- Headers ----

void FrameExtHeader::reset() { *this = FrameExtHeader(); }

// Copies the basic fields only. An extended part is neither read nor changed, so a caller can take
// over timing and transposition while keeping its own analysis values.
void FrameHeaderBase::assignBase(const FrameHeaderBase& source) {
    if (this == &source) return;
    mSampleRate = source.mSampleRate;
    mTime = source.mTime;
    inSegEndTime = source.inSegEndTime;
    transp_ke_factor = source.transp_ke_factor;
    frameStep = source.frameStep;
    inframeStep = source.inframeStep;
    mSampleCount = source.mSampleCount;
    mEndOfData = source.mEndOfData;
    mSegmentEnd = source.mSegmentEnd;
    mPhaseReversal = source.mPhaseReversal;
    origTimes = source.origTimes;
    mSmallD = source.mSmallD;
    mSmallE = source.mSmallE;
    mVecF = source.mVecF;
    mSmallG = source.mSmallG;
    transp_factors = source.transp_factors;
    pc_stretch_factors = source.pc_stretch_factors;
}

// Whether the extended part is copied depends on the target alone. mExtValid itself is not
// assigned, so a header keeps the kind it was constructed with.
FrameHeader& FrameHeader::operator=(const FrameHeader& other) {
    if (this == &other) return *this;
    assignBase(other);
    if (mExtValid) mExt = other.mExt;
    return *this;
}

// The caller's name becomes the context of the error, which shows who asked a plain header for
// extended fields.
FrameExtHeader& FrameHeader::getExtHeader(const char* caller) {
    if (!mExtValid) throwFrameError(caller, "cannot retrieve extended header info\n");
    return mExt;
}

// Shares the check of the other overload; the cast is harmless because that one modifies nothing.
const FrameExtHeader& FrameHeader::getExtHeader(const char* caller) const {
    return const_cast<FrameHeader*>(this)->getExtHeader(caller);
}

// ---- DataFrame ----

DataFrame::DataFrame(bool extended) : mHeader(extended), mKind(kModuleTypeUnknown) { mReaders.reserve(2); }

DataFrame::DataFrame(int limit, uint32_t code, bool extended) : DataFrame(extended) {
    // Limit and code must be in place before the resize, which checks the size against the first
    // and picks the vectors to prepare by the second.
    mLimit = limit;
    mCode = code;
    resize(limit, false);
}

// The extended flag has to be taken from the source at construction, because the header assignment
// that follows does not change it.
DataFrame::DataFrame(const DataFrame& other) : DataFrame(static_cast<bool>(other.mHeader.mExtValid)) {
    DataFrame::assignTo(other);
}

DataFrame::~DataFrame() = default;

// The caller owns the returned frame.
DataFrame* DataFrame::clone() const { return new DataFrame(*this); }

// Takes over the limit, the writer and the readers along with the contents, so the copy refers to
// the same connections as the source. mTag is left out, since it describes the type of the object
// itself.
void DataFrame::assignTo(const DataFrame& source) {
    if (&source == this) return;
    mHeader = source.mHeader;
    mCode = source.mCode;
    mKind = source.mKind;
    mLimit = source.mLimit;
    mWriter = source.mWriter;
    mReaders = source.mReaders;
    mZeroFrame = source.mZeroFrame;
    mHasZeroBins = source.mHasZeroBins;
    mFreqReady = source.mFreqReady;
    mData = source.mData;
    mFreq = source.mFreq;
    mvPhSyncOffset = source.mvPhSyncOffset;
    mvPhSyncChanOffset = source.mvPhSyncChanOffset;
    mvPhRestart = source.mvPhRestart;
    mvIsSin = source.mvIsSin;
    // The data vector was just assigned and may have new storage or a new length, which the old
    // views would not follow.
    setComplexViews();
}

// Changes the data size within mLimit, then brings the per-bin vectors in line with the code. For
// frames with frequencies, n = 1026 gives 513 entries in mFreq. Code 0 reserves room in the
// optional vectors without giving them that size.
void DataFrame::resize(int n, bool grow) {
    if (n != mData.size()) {
        // With a limit of 1026, asking for 2050 raises the limit when grow is set and throws when
        // it is not.
        if (grow) mLimit = std::max(mLimit, n);
        if (n > mLimit) {
            char text[512];
            std::snprintf(text, sizeof text,
                          "DataFrame::resize()::resize of connection to %d exeeds connection limit %d\n", n, mLimit);
            // The whole message travels as the context argument, so no separate text is passed.
            throwFrameError(text, nullptr);
        }
        mData.resize(n);
    }
    const int h = n / 2;
    const bool frequencies = (mCode & (kReprAmpFreq | kReprAmpFreqSync)) != 0;
    // mFreqReady stays set once frequencies were sized, so later resizes keep mFreq in step even
    // if the code has changed since.
    if (frequencies || mFreqReady) {
        mFreq.resize(h);
        mFreqReady = 1;
    } else if (mCode == 0) {
        mFreq.reserve(h);
    }
    if (mCode & kReprAmpFreqSync) {
        mvPhSyncOffset.resize(h);
    } else if (mCode == 0) {
        mvPhSyncOffset.reserve(h);
    }
    if (frequencies || mCode == 0) {
        mvIsSin.reserve(h);
        mvPhRestart.reserve(h);
        mvPhSyncOffset.reserve(h);
        mvPhSyncChanOffset.reserve(h);
        if (mHeader.mExtValid) {
            FrameExtHeader& ext = mHeader.mExt;
            ext.mvBinOffset.reserve(h);
            ext.mSpecInfo.reserve(h);
            ext.mSinCplx.reserve(h);
            ext.mvBinInt1.reserve(h);
            ext.mvBinInt2.reserve(h);
        }
    }
    setComplexViews();
}

// Exchanges just the phase-sync, restart and sinusoid vectors. Header, data and frequencies stay
// with their frames, so no view needs re-pointing.
void DataFrame::swapMeta(DataFrame& other) {
    if (mData.size() != other.mData.size() || mCode != other.mCode) {
        // The mismatch is only described; the exchange goes ahead.
        char text[256];
        std::snprintf(text, sizeof text,
                      "DataFrame::swapMeta()::size %d <-> %d or code %d <-> %d of connection does not match\n",
                      mData.size(), other.mData.size(), static_cast<int>(mCode), static_cast<int>(other.mCode));
    }
    mvPhSyncOffset.swap(other.mvPhSyncOffset);
    mvPhSyncChanOffset.swap(other.mvPhSyncChanOffset);
    mvPhRestart.swap(other.mvPhRestart);
    mvIsSin.swap(other.mvIsSin);
}

// Amplitude and phase, or real and imaginary part, alternate in the data. Of 6 values, elements 0,
// 2, 4 belong to the real view and 1, 3, 5 to the imaginary view, while the complex view takes
// them as 3 pairs.
void DataFrame::setComplexViews() {
    const int n = mData.size();
    float* data = mData.data();
    const bool column = mData.orientation();
    const bool text = mData.text();
    repoint_view(mRealView, data, n, 2, column, text);
    // Below two values there is no odd element, so the view is made empty instead of starting
    // beyond the data.
    repoint_view(mImagView, n < 2 ? data : data + 1, n < 2 ? 0 : n - 1, 2, column, text);
    repoint_view(mCplxView, reinterpret_cast<std::complex<float>*>(data), pairCount(n), 1,
                                                         column, text);
}

// Only a failed allocation is turned into the fatal message; a frame error thrown by the
// constructor passes through to the caller.
DataFrame* new_dataframe(int limit, uint32_t code, bool extended) {
    try {
        return new DataFrame(limit, code, extended);
    } catch (const std::bad_alloc&) {
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("connexion:allocerror"));
    }
}

// ---- DataFrameAna ----

DataFrameAna::DataFrameAna() : DataFrame(true) { mTag = kFrameAna; }

DataFrameAna::DataFrameAna(int limit, uint32_t code) : DataFrame(limit, code, true) {
    mTag = kFrameAna;
    // The base constructor runs the base class's resize, not the override, so the analysis buffers
    // have to be reserved here.
    reserveAnalysisBuffers(limit);
}

// Starts from an empty extended frame and lets assignTo fill both the base and the analysis part.
DataFrameAna::DataFrameAna(const DataFrameAna& other) : DataFrame(true) {
    mTag = kFrameAna;
    DataFrameAna::assignTo(other);
}

DataFrame* DataFrameAna::clone() const { return new DataFrameAna(*this); }

// Goes by the type tag, which the analysis constructors set, and gives null for a null pointer or
// another tag. A new derived type needs a tag listed here to be recognised as an analysis frame.
DataFrameAna* castToDataFrameAna(DataFrame* frame) {
    if (frame && (frame->mTag == kFrameAna || frame->mTag == kFrameAnaFrame)) return static_cast<DataFrameAna*>(frame);
    return nullptr;
}

const DataFrameAna* castToDataFrameAna(const DataFrame* frame) {
    return castToDataFrameAna(const_cast<DataFrame*>(frame));
}

void DataFrameAna::clearAnalysis() {
    mEnergyNormFact = -1.0f;
    mOriCplxRefPos = 0;
    mSourceNoiseLevel = -1.0f;
    mVoiced_Energy_Before_Envelope = -1.0f;
    mFirstPartialAmpRatio = -1.0f;
    mFirstPartialAmpPos = 0.0f;
    mMixed_Energy_Before_Envelope = -1.0f;
    mUnvoiced_Energy_Before_Envelope = -1.0f;
    mLoudnessWeighted_Energy_Before_Envelope = -1.0f;
    mSonie = -1.0f;
    mvOriCplx.clear();
    mvOriCplx_Sin.clear();
    mvOriCplx_Res.clear();
    mvSinParFre.clear();
    mvSinParAmp.clear();
    mvSinParPha.clear();
    mvSinParSlo.clear();
    mEnv.mvPart.clear();
    mEnvPha.mvPart.clear();
    mExSourceFilAmp.mvPart.clear();
    mExSourcePha.mvPart.clear();
    mvMaxPos.clear();
    mvMinPos.clear();
    mvMinPosAdj.clear();
    mvIsTransC.clear();
}

// Copies the base part first, then the analysis part if the source has one.
void DataFrameAna::assignTo(const DataFrame& source) {
    if (&source == this) return;
    DataFrame::assignTo(source);
    const DataFrameAna* ana = castToDataFrameAna(&source);
    // Values left from the earlier content would not belong to the data just copied, so a plain
    // source resets them.
    if (!ana) {
        clearAnalysis();
        return;
    }
    mEnergyNormFact = ana->mEnergyNormFact;
    mvOriCplx = ana->mvOriCplx;
    mOriCplxRefPos = ana->mOriCplxRefPos;
    mEnv = ana->mEnv;
    mEnvPha = ana->mEnvPha;
    mExSourceFilAmp = ana->mExSourceFilAmp;
    mExSourcePha = ana->mExSourcePha;
    mvMaxPos = ana->mvMaxPos;
    mvMinPos = ana->mvMinPos;
    mvMinPosAdj = ana->mvMinPosAdj;
    mvIsTransC = ana->mvIsTransC;
    mvSinParFre = ana->mvSinParFre;
    mvSinParAmp = ana->mvSinParAmp;
    mvSinParPha = ana->mvSinParPha;
    mvSinParSlo = ana->mvSinParSlo;
    mvOriCplx_Sin = ana->mvOriCplx_Sin;
    mvOriCplx_Res = ana->mvOriCplx_Res;
    mSourceNoiseLevel = ana->mSourceNoiseLevel;
    mVoiced_Energy_Before_Envelope = ana->mVoiced_Energy_Before_Envelope;
    mFirstPartialAmpRatio = ana->mFirstPartialAmpRatio;
    mFirstPartialAmpPos = ana->mFirstPartialAmpPos;
    mMixed_Energy_Before_Envelope = ana->mMixed_Energy_Before_Envelope;
    mUnvoiced_Energy_Before_Envelope = ana->mUnvoiced_Energy_Before_Envelope;
    mLoudnessWeighted_Energy_Before_Envelope = ana->mLoudnessWeighted_Energy_Before_Envelope;
    mSonie = ana->mSonie;
}

void DataFrameAna::resize(int n, bool grow) {
    DataFrame::resize(n, grow);
    reserveAnalysisBuffers(n);
}

// Reserves capacity up front, so that filling the vectors later need not allocate. The peak
// vectors are prepared for every code, the others only for frequency codes or code 0.
void DataFrameAna::reserveAnalysisBuffers(int limit) {
    const int bins = limit / 2;
    const int quarter = limit / 4;
    if ((mCode & (kReprAmpFreq | kReprAmpFreqSync)) || mCode == 0) {
        mvOriCplx.reserve(bins);
        mvOriCplx_Sin.reserve(bins);
        mvOriCplx_Res.reserve(bins);
        mEnv.mvPart.reserve(limit);
        mEnvPha.mvPart.reserve(bins + 1);
        mExSourceFilAmp.mvPart.reserve(bins + 1);
        mExSourcePha.mvPart.reserve(bins + 1);
        mvIsTransC.reserve(bins + 1);
        mvSinParFre.reserve(quarter);
        mvSinParAmp.reserve(quarter);
        mvSinParPha.reserve(quarter);
        mvSinParSlo.reserve(quarter);
    }
    // Local maxima can take at most every second bin. A limit of 1026 means 513 bins and up to 257
    // maxima, which fit in 256 + 3. The minima get one entry more because region i is bounded by
    // entries i and i + 1.
    mvMaxPos.reserve(quarter + 3);
    mvMinPos.reserve(quarter + 4);
    mvMinPosAdj.reserve(quarter + 4);
}

// Removes jumps of a full ambiguity step from the bins around each peak, walking outward from the
// peak's own value, which is never changed. For 44100 samples per second, an inframeStep of 441
// and a size of 4096, the step is 100 Hz and halfWidth about 4.64 bins. A region reaching no
// further than that from its peak is skipped.
void DataFrameAna::unwrapPeakFrequencies(int fftSize) {
    const int n = mFreq.size();
    if (n == 0 || mHeader.mExt.mNoUnwrap) return;
    const double advance = std::fabs(mHeader.inframeStep);
    const double step = mHeader.mSampleRate / advance;    // one ambiguity step, Hz
    const double halfWidth = fftSize / (2.0 * advance);  // bins
    float* f = mFreq.data();
    const int peaks = mvMaxPos.size();
    const int bounds = mvMinPosAdj.size();
    const int32_t* maxPos = mvMaxPos.data();
    const int32_t* minAdj = mvMinPosAdj.data();
    int first = 0;
    // A first maximum that coincides with the first minimum is left out.
    if (peaks > 0 && mvMinPos.size() > 0 && maxPos[0] == mvMinPos[0]) first = 1;
    // Region i ends at minAdj[i + 1], so there must be one more bound than peaks to process.
    const int end = std::min(peaks, bounds - 1);
    auto unwrapPeak = [&](int i) {
        const int p = maxPos[i];
        const int lo = std::max(minAdj[i], 0);
        const int hi = std::min(minAdj[i + 1], n);
        if (p < 0 || p >= n) return;
        // Repeats the width test of the block scan, since the leftover peaks come here untested.
        if (!(p - lo > halfWidth || hi - p - 1 > halfWidth)) return;
        // The bin at either end of the vector has one neighbour only.
        double d;
        // In a vector of a single bin the difference is taken with itself and becomes 0.
        if (p == 0) {
            d = double(f[1 < n ? 1 : 0]) - f[0];
        } else if (p == n - 1) {
            d = double(f[p]) - f[p - 1];
        } else {
            d = std::min(double(f[p]) - f[p - 1], double(f[p + 1]) - f[p]);
        }
        // Adding the local slope at the peak to half a step keeps a steep but continuous course
        // from being taken for a jump.
        const double threshold = step / 2 + std::fabs(d);
        double v = f[p];
        for (int k = p - 1; k >= lo; --k) {
            // With a step of 100 and a threshold of 52, 339 next to 440 differs by 101 and is
            // raised to 439. The corrected value becomes the reference for the next bin, so one
            // correction carries on outward.
            if (v - f[k] > threshold) f[k] = static_cast<float>(f[k] + step);
            v = f[k];
        }
        double m = f[p];
        // The upward walk ends at n - 2, so the last bin of the vector keeps its value.
        const int top = std::min(hi - 1, n - 2);
        for (int k = p + 1; k <= top; ++k) {
            // Mirrors the downward walk: above the peak a jump shows as a value too high, so the
            // step is subtracted.
            if (f[k] - m > threshold) f[k] = static_cast<float>(f[k] - step);
            m = f[k];
        }
    };
    int i = first;
    // Most regions are narrower than the width: blocks of peaks are tested together, and only the
    // wide regions of a block are gone through one by one.
    if (halfWidth >= 0.0 && halfWidth < 1e9) {
        const int width = static_cast<int>(std::floor(halfWidth));
        while (true) {
            unsigned wide;
            i = nextBlockWithWideRegions(maxPos, minAdj, i, end, n, width, wide);
            if (!wide) break;
            // Visits the set bits from the lowest up, clearing each in turn: mask 100100 in binary
            // handles peaks i + 2 and i + 5.
            for (; wide; wide &= wide - 1) unwrapPeak(i + std::countr_zero(wide));
            i += kWideBlock;
        }
    }
    // Handles the peaks behind the last full block, or all of them when halfWidth is outside the
    // range that can be converted to an integer above.
    for (; i < end; ++i) unwrapPeak(i);
}
