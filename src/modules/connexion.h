// Frames: the data one module writes and the modules after it read, with the header that says
// where in time a frame lies and how it was made.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "modules/analysis/envelope/envcomponent.h"
#include "norvix/norvix_dense_vector.h"

class Module;

// Frame type tags: callers test these instead of run-time type information.
enum FrameTag : int32_t {
    kFrameData = 0,
    kFrameAna = 1,
    kFrameFft = 2,
    kFrameAnaFrame = 3,
    kFrameSynth = 4,
};

// Representation codes (bits 0x1f00 of a frame's code).
inline constexpr uint32_t kReprMask = 0x1f00;
inline constexpr uint32_t kReprComplex = 0x100;
inline constexpr uint32_t kReprAmpPhase = 0x200;
inline constexpr uint32_t kReprAmpFreq = 0x400;
inline constexpr uint32_t kReprAmpFreqSync = 0x800;
inline constexpr uint32_t kReprSignal = 0x1000;
inline constexpr uint32_t kReprAll = 0x1f00;

// Re-points a view: assigning to a norvix view writes its elements instead.
template <class T>
void repoint_view(norvix::VectorSlice<T>& view, T* data, int length, int step, bool column, bool text) {
    std::destroy_at(&view);
    std::construct_at(&view, data, length, step, column, text);
}

// A short vector whose elements live inside the object; growing past N throws std::length_error.
template <class T, int N>
class InlineSmallVector {
public:
    InlineSmallVector() = default;
    InlineSmallVector(const InlineSmallVector& other) { *this = other; }
    InlineSmallVector& operator=(const InlineSmallVector& other) {
        mColumn = other.mColumn;
        mText = other.mText;
        resize(other.mSize);
        for (int k = 0; k < mSize; ++k) mBuffer[k] = other.mBuffer[k];
        return *this;
    }
    // New elements are 0.
    void resize(int n) {
        if (n < 0 || n > N) throw std::length_error("InlineSmallVector: count beyond its room");
        for (int k = mSize; k < n; ++k) mBuffer[k] = T();
        mSize = n;
    }
    void clear() {
        mSize = 0;
        mText = false;
    }
    int size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    static constexpr int capacity() { return N; }
    T* data() { return mBuffer; }
    const T* data() const { return mBuffer; }
    T& operator[](int k) { return mBuffer[k]; }
    const T& operator[](int k) const { return mBuffer[k]; }
    bool orientation() const { return mColumn; }
    bool text() const { return mText; }
    void setOrientation(bool column) { mColumn = column; }

private:
    T mBuffer[N] = {};
    int32_t mSize = 0;
    bool mColumn = false;
    bool mText = false;
};

// A 12-byte record of three 4-byte values, one per entry of the extended header's triple vector.
struct FrameTriple {
    float v[3];
};

// The window and transform description of a spectral frame.
struct FrameExtHeader {
    FrameExtHeader() = default;
    // Copies never share vector storage.
    FrameExtHeader(const FrameExtHeader& other) { *this = other; }
    FrameExtHeader& operator=(const FrameExtHeader& other) = default;
    // Back to the values of a fresh header; vectors emptied.
    void reset();

    norvix::Vector<float> mvBinOffset;        // per bin
    int32_t mInfo = 0;                        // kind of result carried in mSpecInfo
    norvix::Vector<float> mSpecInfo;          // per bin: analysis data records
    int32_t mSinCplxRefPos = 0;
    norvix::Vector<std::complex<float>> mSinCplx;  // per bin
    norvix::Vector<int32_t> mvBinInt1;        // per bin, meaning fixed by the analysis
    norvix::Vector<int32_t> mvBinInt2;        // per bin, meaning fixed by the analysis
    double mF0 = -1.0;
    double mVUFreq = -4.0;
    double mRd = 0.0;
    double mRdscore = 0.0;
    double mGCI = -1.0;
    double mVU_SinLimFreq = -1.0;
    float mNormFact = 1.0f;  // amplitude normalisation of the analysis window
    int32_t mWinLength = 0;  // analysis window length in samples
    uint8_t mFreqReassigned = 0;  // the frame's bin frequencies came from frequency reassignment
    norvix::Vector<double> mvF0_Sub;
    int32_t mLastSinBin = -1;
    uint8_t mNoUnwrap = 0;     // DataFrameAna::unwrapPeakFrequencies leaves the frame alone
    uint8_t mShapeMaster = 0;
    norvix::Vector<float> mvFloatExt;
    norvix::Vector<FrameTriple> mvTripleExt;
    // Per bin: the unfiltered frequencies and phases, carried past phase-changing filters for
    // the shape-invariant synthesis.
    norvix::Vector<float> mSinFre;
    norvix::Vector<float> mSinPha;
};

// The header base part: what a module's saved frame information holds.
struct FrameHeaderBase {
    FrameHeaderBase() = default;
    FrameHeaderBase(const FrameHeaderBase& other) { assignBase(other); }
    FrameHeaderBase& operator=(const FrameHeaderBase& other) {
        assignBase(other);
        return *this;
    }
    // Scalars and flags, then each vector (flags, then elements) in a fixed order.
    void assignBase(const FrameHeaderBase& source);

    // What the synthesis writes into an output block (small vectors D and E): the distinct time
    // factors of the segments it joins, and how many consecutive segments share each.
    InlineSmallVector<double, 3>& mvOriToVSegFactors() { return mSmallD; }
    const InlineSmallVector<double, 3>& mvOriToVSegFactors() const { return mSmallD; }
    InlineSmallVector<float, 3>& mvNumOriToVSegFactors() { return mSmallE; }
    const InlineSmallVector<float, 3>& mvNumOriToVSegFactors() const { return mSmallE; }

    double mSampleRate = 0.0;
    double mTime = 0.0;               // seconds
    double inSegEndTime = 0.0;        // running time, carried across a thread junction
    double transp_ke_factor = 1.0;
    double frameStep = 0.0;           // samples
    double inframeStep = 0.0;         // samples; the advance from the previous frame
    int32_t mSampleCount = 0;         // cleared by the input channel at end of data
    norvix::Vector<double> pc_stretch_factors;
    norvix::Vector<double> transp_factors;
    norvix::Vector<double> origTimes;  // input-time interval of the frame
    InlineSmallVector<double, 3> mSmallD;
    InlineSmallVector<float, 3> mSmallE;
    norvix::Vector<double> mVecF;
    InlineSmallVector<double, 5> mSmallG;
    uint8_t mEndOfData = 0;
    uint8_t mSegmentEnd = 0;
    uint8_t mPhaseReversal = 0;
};

struct FrameHeader : FrameHeaderBase {
    explicit FrameHeader(bool extended) : mExtValid(extended) {}
    FrameHeader(const FrameHeader& other) : FrameHeaderBase(), mExtValid(other.mExtValid) { *this = other; }
    // The base part, then the extended header when this header carries one.
    FrameHeader& operator=(const FrameHeader& other);

    // The extended header; throws KRVError (caller + "cannot retrieve extended header info\n") without one.
    FrameExtHeader& getExtHeader(const char* caller);
    const FrameExtHeader& getExtHeader(const char* caller) const;

    FrameExtHeader mExt;
    uint8_t mExtValid;  // fixed at creation
};

class DataFrame {
public:
    // Without size: limit 0, code 0.
    explicit DataFrame(bool extended);
    // Sized: as many zeros as the limit in the main buffer.
    DataFrame(int limit, uint32_t code, bool extended);
    // Copies never share storage with the source.
    DataFrame(const DataFrame& other);
    DataFrame& operator=(const DataFrame& other) {
        assignTo(other);
        return *this;
    }

    // Virtual operations, in slot order.
    virtual DataFrame* clone() const;
    virtual ~DataFrame();
    virtual void assignTo(const DataFrame& source);

    // Sets the main buffer to n floats and sizes the per-bin vectors for the code. Beyond the
    // connection limit it throws KRVError unless grow raises the limit.
    void resize(int n, bool grow = false);
    // Points the three views at the main buffer.
    void setComplexViews();
    // Exchanges the per-bin byte vectors (phase-sync offsets, restart and sinusoid marks) with
    // another frame; the spectra stay. Frames of different sizes or codes are exchanged too.
    void swapMeta(DataFrame& other);

    // The number of complex pairs the pairs view covers for a buffer of n floats.
    static int pairCount(int n) { return n / 2; }

    int32_t mTag = kFrameData;
    FrameHeader mHeader;
    int32_t mLimit = 0;     // largest number of floats the main buffer may hold
    uint32_t mCode = 0;     // representation code
    uint32_t mKind;         // type code of the module whose data the frame carries
    Module* mWriter = nullptr;
    std::vector<Module*> mReaders;
    uint8_t mZeroFrame = 0;     // silence: the block holds no samples of the sound
    uint8_t mHasZeroBins = 0;
    norvix::Vector<float> mData;  // main buffer: samples, or interleaved pairs
    norvix::VectorSlice<std::complex<float>> mCplxView;  // pairs
    norvix::VectorSlice<float> mRealView;                // first members, step 2
    norvix::VectorSlice<float> mImagView;                // second members, step 2
    norvix::Vector<float> mFreq;  // bin frequencies, or a per-bin work vector
    norvix::Vector<int8_t> mvPhSyncOffset;
    norvix::Vector<int8_t> mvPhSyncChanOffset;
    norvix::Vector<uint8_t> mvPhRestart;
    norvix::Vector<uint8_t> mvIsSin;
    uint8_t mFreqReady = 0;  // mFreq has been sized to the bins; every resize keeps it so
};

// A plain frame for a module's output; an allocation failure ends the run.
DataFrame* new_dataframe(int limit, uint32_t code, bool extended);

// Analysis frame base: the spectrum of one analysis instant with what the analysis found in it.
class DataFrameAna : public DataFrame {
public:
    DataFrameAna();
    // Sized frame: the buffers a filled frame needs are reserved at once.
    DataFrameAna(int limit, uint32_t code);
    DataFrameAna(const DataFrameAna& other);
    DataFrameAna& operator=(const DataFrameAna& other) {
        assignTo(other);
        return *this;
    }

    DataFrame* clone() const override;
    // From another analysis frame: every analysis member, each vector into this frame's own
    // storage. From any other frame: the frame part, then clearAnalysis.
    void assignTo(const DataFrame& source) override;

    void resize(int n, bool grow = false);
    // Grows capacities (never sizes) so that filling the frame for a main buffer of `limit`
    // floats never allocates.
    void reserveAnalysisBuffers(int limit);
    // Scalars back to "not computed", analysis vectors emptied with their capacity kept; the
    // envelope components keep their parts, domain and energy factor.
    void clearAnalysis();
    // Corrects bin frequencies around each peak that jumped by one ambiguity step of the
    // phase-difference estimate.
    void unwrapPeakFrequencies(int fftSize);

    float mEnergyNormFact = -1.0f;
    norvix::Vector<std::complex<float>> mvOriCplx;
    int32_t mOriCplxRefPos = 0;  // reference position of mvOriCplx, set by the spectrum transfer
    norvix::Vector<std::complex<float>> mvOriCplx_Sin;
    norvix::Vector<std::complex<float>> mvOriCplx_Res;
    norvix::Vector<double> mvSinParFre;
    norvix::Vector<double> mvSinParAmp;
    norvix::Vector<double> mvSinParPha;
    norvix::Vector<double> mvSinParSlo;
    EnvComponent<false> mEnv;
    EnvComponent<true> mEnvPha;
    EnvComponent<false> mExSourceFilAmp;
    EnvComponent<true> mExSourcePha;
    float mSourceNoiseLevel = -1.0f;
    norvix::Vector<int32_t> mvMaxPos;     // peak bins
    norvix::Vector<int32_t> mvMinPos;     // the minima around the peaks
    norvix::Vector<int32_t> mvMinPosAdj;  // region boundaries: peak w owns [w], ..., [w + 1] - 1
    norvix::Vector<uint8_t> mvIsTransC;
    // -1.0: not computed for this frame.
    float mVoiced_Energy_Before_Envelope = -1.0f;
    float mFirstPartialAmpRatio = -1.0f;
    float mFirstPartialAmpPos = 0.0f;
    float mMixed_Energy_Before_Envelope = -1.0f;
    float mUnvoiced_Energy_Before_Envelope = -1.0f;
    float mLoudnessWeighted_Energy_Before_Envelope = -1.0f;
    float mSonie = -1.0f;
};

// The frame as an analysis frame when its tag is 1 or 3; else null.
DataFrameAna* castToDataFrameAna(DataFrame* frame);
const DataFrameAna* castToDataFrameAna(const DataFrame* frame);
