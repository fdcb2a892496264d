// The true-envelope estimator: the spectral envelope of one frame by iterated cepstral smoothing.
// The log spectrum is smoothed to a cepstral order, the part of the spectrum still above the
// smoothed curve is smoothed again and added, until no bin lies more than a threshold above the
// envelope; the envelope thus rests on the partials instead of running through their mean.
//
// One estimator per owner, used from that owner's thread only. Its sizes, lifter, transform tables
// and warped axis are cached between frames; no vector grows again once the sizes are stable.
#pragma once

#include <complex>

#include "dsp/spekra_fft.h"
#include "norvix/norvix_dense_vector.h"
#include "norvix/norvix_views.h"

class TrueEnvelope {
public:
    // Option bits of mFlags.
    enum Option : int {
        kHamming = 0x1,          // hamming lifter (through setCepWindow)
        kMelLog = 0x2,           // estimate on the lin-log frequency axis; order scaled by its ratio
        kNuttall = 0x4,          // nuttall4_30 lifter (through setCepWindow)
        kNoControl = 0x8,        // no convergence control factor
        kNoFast = 0x10,          // iterate at full resolution, no control factor
        kFixedFast = 0x20,       // working size = cepstral size
        kControlSqrt = 0x40,     // control factor = square root of the energy ratio
        kPeakInterp = 0x80,      // strict local maxima replaced by their parabola vertex
        kMeanAmpUnvoiced = 0x100,  // above mBandLimit: not fitted, decimated by the mean
        kPresmooth = 0x200,      // a first pass at a lower order fixes the band ends
        kKeepPhase = 0x400,      // also the minimum phase of the envelope
        kLogInput = 0x800,       // the input holds natural-log amplitudes already
        kWarpedOut = 0x1000,     // with kMelLog, the results stay on the warped axis
    };
    // Lifter window types.
    static constexpr int kLifterNone = 0;
    static constexpr int kLifterHamming = 3;
    static constexpr int kLifterNuttall = 16;

    TrueEnvelope();
    // The vectors are owned; a copy would share them.
    TrueEnvelope(const TrueEnvelope&) = delete;
    TrueEnvelope& operator=(const TrueEnvelope&) = delete;
    ~TrueEnvelope();

    // --- Set-up ---
    // Selects the lifter from bits 0x1 (hamming, order factor 1.2; wins over 0x4) and 0x4
    // (nuttall4_30, 1.8) and keeps the other bits; returns the stored bits.
    int setCepWindow(int flags);
    // (ln(b / c) + 1) c / b with b = n / 2 and c = min(b, n x ms per sample).
    double orderCorrection(int inputSize) const;
    // A new time step empties the warped axis, which depends on it.
    void setMsPerSample(double msPerSample);
    // Sizes the tables for a cepstral order and an input size; rebuilds nothing when neither they
    // nor the lifter and options changed. An order below 1 prepares the sizes only.
    int setSize(int order, int inputSize);
    // The working size, the lifter, the rotation and exponential tables for an order.
    int prepareCepstrum(int order);

    // --- Estimation ---
    // The log envelope of the spectrum `in` (2^k + 1 bins; linear amplitudes, or natural logs with
    // kLogInput) into `out`, resting on the peaks within thresholdDb. Orders below 1 count as 1.
    // Leaves the cepstrum in mvCepstrum, the phase (kKeepPhase) in mPhaseView and the last largest
    // residual in mLastDiff; returns the effective order. Throws norvix::error for a length that is
    // not 2^k + 1 (nothing written) and when a transform fails.
    // `in` is a dense vector or a strided view (an amplitude view over interleaved pairs), read in place.
    template <class Input>
    int getTrueEnv(const Input& in, norvix::Vector<float>& out, double thresholdDb, int order,
                   spekra::PlanHandle* plan);
    // In-place type-I cosine transform of the n + 1 values of x (n a power of two):
    // X_k = (x_0 + (-1)^k x_n) / 2 + sum_{j=1}^{n-1} x_j cos(pi j k / n); any direction but 1 gives
    // the same times 2 / n, its inverse.
    void dct(norvix::Vector<float>& x, int direction, spekra::PlanHandle* plan);
    // x_i = max(x_i - y_i, 0) inside the fitted band, 0 above it; returns the largest new value.
    float clipDiffMax(norvix::Vector<float>& x, const norvix::Vector<float>& y) const;

    // The start of the second presmoothing pass: grid = mvSavedSpectrum X, and at each end where the
    // first pass's envelope V0 (in mvSynth) lies more than thr above X, the mBlendWidth + 1 end
    // points run from V0 at the band end to X inside (linearly; quadratically on the nofast path).
    void blendPresmoothEnds(norvix::Vector<float>& grid, double thr, bool nofast);

    // --- The lin-log frequency axis of n bins ---
    // Builds mvAxis and mvWarpMap for n bins (cached per length).
    void setupAxes(int n);
    // Bin values to the uniform warped grid, and back.
    void binsToWarpedInPlace(norvix::Vector<float>& v);
    void warpedToBinsInPlace(norvix::Vector<float>& v);
    void warpedToBins(const norvix::Vector<float>& in, norvix::Vector<float>& out);
    // As warpedToBins, from a strided view (the real or imaginary parts of interleaved pairs).
    void warpedExprToBins(const norvix::VectorSlice<float>& in, norvix::Vector<float>& out);
    void warpedExprToBins(const norvix::VectorSlice<float>& in, norvix::VectorRef<float> out);

    // --- Tables of the set-up ---
    // The cosine/sine twiddles of dct: entry k (k >= 1) = (cos, sin)(k pi / d) for d = half the
    // largest input size so far, read at a stride for smaller transforms; entry 0 holds the
    // increments of the recurrence.
    norvix::Vector<std::complex<float>> mvRotation;
    // The zoom table: exp(i 2 pi k / C), k = 0 .. mWorkFftSize / 2, only when mWorkFftSize < C.
    norvix::Vector<std::complex<float>> mvExpTable;
    // The decimation positions 0, s, 2s, ..., n/2 of the cepstral grid (s = n / C), when C < n.
    norvix::Vector<float> mvBinMap;
    // The bin positions 0 .. n/2, when C < n.
    norvix::Vector<float> mvHalfIndex;
    // The lifter w_0 .. w_mOrder with w_0 = 1; empty for the rectangular window.
    norvix::Vector<float> mvLifter;

    // --- Work vectors ---
    norvix::Vector<float> mvResidual;       // the log spectrum on the iteration grid, then its residual
    norvix::Vector<float> mvCepWork;        // input and output of dct; folded cepstrum of the synthesis
    norvix::Vector<float> mvFFTWork;        // the working-size transforms of the synthesis
    norvix::Vector<float> mvSynth;          // envelope on the cepstral grid, or the accumulated one
    norvix::Vector<float> mvSavedSpectrum;  // the grid before the first of the two presmoothing passes
    norvix::Vector<float> mvAxis;           // 0 .. n-1: bin indices and the uniform warped grid
    norvix::Vector<float> mvWarpMap;        // warped coordinate of each bin
    norvix::Vector<float> mvInterpWork;     // output of the in-place warped resampling

    // --- Results ---
    norvix::Vector<float> mvCepstrum;        // c_0 .. c_t: E(theta) = c_0 + 2 sum c_k cos(k theta)
    norvix::Vector<float> mvPhase;           // minimum phase per bin (kKeepPhase), else empty
    norvix::VectorSlice<float> mPhaseView;   // over mvPhase after a kKeepPhase call, else empty
    float mLastDiff = 0.0f;                  // largest residual of the last iteration, nepers
    int mIterations = 0;                     // iterations of the last pass
    int mBlendWidth = 0;                     // R, the presmoothing end bands of the last call

    int mLifterType = kLifterNone;      // lifter window asked for
    int mLifterTypeUsed = kLifterNone;  // lifter window last built into mvLifter
    double mOrderFactor = 1.0;          // order factor of the lifter window
    int mFlags = 0;
    int mFlagsUsed = -1;                // bits the tables were last prepared for; -1: never
    int mPresmoothFactor = 2;           // order divisor of the first presmoothing pass
    int mOrder = 0;                     // t, effective cepstral order
    int mCepFftSize = 0;                // C, the grid the envelope is evaluated on
    int mWorkFftSize = 0;               // M, the grid the iteration runs on
    int mInputSize = 0;                 // N, FFT size of the input
    int mMaxSize = 0;                   // size limit given by the owner for every frame
    int mMaxIter = 200;                 // iteration limit per pass, at least 1
    double mMsPerSampleRef;             // 1000 / the first sample rate; not read by the estimator
    double mMsPerSample;                // 1000 / sample rate: the 1 kHz corner of the warped axis
    double mBandLimit = 1.0;            // fitted band as a fraction of Nyquist (kMeanAmpUnvoiced)
    double mLastOrderCorrection = 1.0;  // warping ratio of the last axis built

private:
    // Thresholds arrive in dB; the estimator works in nepers (ln 10 / 20).
    static constexpr double kDbToNeper = 0.11512925464970224;
    // The decimated value above the band limit: this factor (e^-0.058 sqrt(pi / 2)) times the mean
    // of the window's log values.
    static constexpr double kUnvoicedMeanFactor = 1.182689819799568;

    // The vertex value of the parabola through three points around a strict local maximum y1.
    static float parabolaVertex(float y0, float y1, float y2);
    // The number of leading values of n that are fitted: all, or the band below mBandLimit.
    int fittedCount(int n) const;
    // The in-place cosine transform of the n + 1 values at x.
    void dctInPlace(float* x, int n, int direction, spekra::PlanHandle* plan);
    // The twiddle table covering transforms of up to 2d points.
    void ensureRotation(int d);
    // Input into the log spectrum T; false for a silent linear frame, whose result is then set.
    bool loadLogSpectrum(const norvix::VectorSlice<float>& in, norvix::Vector<float>& target);
    // The decimated iteration grid from the log spectrum `spectrum` into mvResidual.
    void decimate(const norvix::Vector<float>& spectrum);
    // The passes of the iteration on `grid`; the envelope accumulates in mvSynth on the nofast path.
    void iterate(norvix::Vector<float>& grid, double thr, bool nofast, spekra::PlanHandle* plan);
    // Envelope (and phase) at the bins from mvCepstrum: decimated and full paths.
    void synthesize(norvix::Vector<float>& out, spekra::PlanHandle* plan);
    // The same on the nofast path.
    void synthesizeFull(norvix::Vector<float>& out, spekra::PlanHandle* plan);
    // E (and Phi) on the cepstral grid into mvSynth.
    void evaluateOnCepstralGrid(bool keepPhase, spekra::PlanHandle* plan);
    // Interleaved (E, Phi) or plain E on the bins into out (and mvPhase), unwarped when asked.
    void binsFromCepstralGrid(norvix::Vector<float>& out, bool keepPhase);
    void unwarpResults(norvix::Vector<float>& out, bool keepPhase);

};
