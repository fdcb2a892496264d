// This folder holds the glottal-source model of the envelope processing: the LF pulse and its
// spectrum, the harmonics of a voiced frame, the Rd estimator with its cost and Viterbi smoothing,
// and the glottal closure instant.
//
// The Rd estimator: per voiced frame, the Rd of the LF pulse whose spectrum explains the phases of
// the frame's harmonics best (a phase-linearity cost of the convolutive residual, searched on a
// grid or by Brent's minimisation), and per voiced segment the Viterbi-smoothed Rd track.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "modules/analysis/glottal/harmonic_partials.h"
#include "modules/analysis/glottal/lf_model.h"
#include "runtime/krvqueue.h"

namespace spekra {
struct PlanHandle;
}

namespace krv {

// The Rd search range, its grid and the Viterbi transition table.
struct RdSearchGrid {
    // Larger grids are refused: the decoder's work grows with the square of the count.
    static constexpr int kMaxCount = 32767;

    double mRdMin = 0.3;
    double mRdMax = 5.5;
    double mRdTol = 0.01;  // grid step and Brent tolerance
    int32_t mCount = 0;
    double mRdTransStd = 0.03;
    norvix::Vector<float> mTransTable;  // entry j + count - 1 = -(j * step)^2, j = 1 - count..count - 1
    norvix::Vector<float> mGrid;

    // Builds count, grid and table from the range; false, leaving everything as it was, when the
    // range does not give 2..kMaxCount distinct grid values.
    bool init();
};

// The costs of one frame over the grid, turned into log weights for the decoder.
struct RdCostRecord {
    explicit RdCostRecord(int count) : mCosts(count, 0.0f) {}
    float mScale = 1.0f;
    norvix::Vector<float> mCosts;
};

// Work vectors of the minimum-phase computation.
struct MinimumPhaseWork {
    ComplexVector packed;       // log magnitude, packed half spectrum
    norvix::Vector<float> cepstrum;
    ComplexVector logSpectrum;  // complex log spectrum, packed
};

// The minimum-phase spectrum with the magnitudes of r (M values over bins 0..M-1 of an FFT of
// 2M - 2 points).
void minimumPhaseSpectrum(const ComplexVector& r, ComplexVector& rmin, MinimumPhaseWork& work,
                          spekra::PlanHandle* plan = nullptr);
// q = r / rmin; throws InternalError when the residual's first value is not real.
void convolutiveResidual(const ComplexVector& r, const ComplexVector& rmin, ComplexVector& q);

class EstimRdData : public LFGlottModel {
public:
    static constexpr int kGridSearch = 1;
    static constexpr int kBrent = 2;
    static constexpr int kMsp2di = 2;
    static constexpr int kRegression = 4;

    explicit EstimRdData(int numTableHarmonics = 1024);
    ~EstimRdData();
    EstimRdData(const EstimRdData&) = delete;
    EstimRdData& operator=(const EstimRdData&) = delete;

    // Reads the parameter string (entries separated by ',', ';' or '/'), checks it, builds the grid
    // and the model table and normalises the weights.
    void initParams(const std::string& params);
    void setOptimizationMethod(int method);
    void printParams() const;

    // One voiced frame: harmonics, then the search. time and step in seconds.
    float getRdFromSpectrum(SpectrumView amp, SpectrumView phase, const norvix::Vector<uint8_t>& flags, double time,
                            double step, float sampleRate, float f0, float unused);
    // The search on mHarmonics.
    double optimizeRd(double time, double step, float f0, int reliableCount);

    // Model spectra of the grid values at harmonics 0..mNumTableHarmonics.
    void initModelTable();
    // Phase-linearity cost of the candidate rd for mHarmonics.
    float rdCost(float rd);

    // Costs of a queued record into log weights.
    void costsToLogWeights(RdCostRecord& record) const;
    // The most likely Rd path through the queued frames: (Rd, reliability) per frame in time
    // order. Empties both queues.
    const std::vector<std::pair<float, float>>& decodeRdSequence();

    RdSearchGrid mGrid;
    double mLastRd = -1.0;
    double mLastRdTime = 0.0;
    double mReplaceTimeDiff = 0.01;
    float mModelMaxFreq = 8000.0f;
    int32_t mModelMaxPart = -1;
    float mCost = 0.0f;
    float mD2I0 = 0.0f, mWD2I0 = 1.0f;
    float mD2I1 = 0.0f, mWD2I1 = 1.0f;
    float mD2I2 = 0.0f, mWD2I2 = 1.0f;
    int32_t mNumOptimHarmonics = 0;
    int32_t mMaxBrentIter = 32;
    int32_t mOptimMinPart = 3;
    int32_t mOptimMaxPart = 7;
    int32_t mOptimizationMethod = kGridSearch;
    uint8_t mPreRemLips = 0;

    ComplexVector mHarmonics;      // S: the frame's harmonics 0..L-1
    ComplexVector mModelSpectrum;  // G: the candidate's model at the same harmonics
    ComplexVector mQuotient;       // R, then the residual Q (L + 1 values)
    ComplexVector mMinPhase;       // minimum-phase spectrum of R
    MinimumPhaseWork mMinPhaseWork;
    norvix::Vector<float> mResidualPhases;

    int32_t mNumTableHarmonics;
    norvix::Matrix<std::complex<float>> mModelTable;  // (harmonic, grid index)
    // Most complex values the table may hold (256 MB); fewer harmonics are tabled beyond that.
    int64_t mMaxTableEntries = int64_t(1) << 25;
    int32_t mResidualMethod = kRegression;
    uint8_t mViterbi = 0;
    KRVQueue<RdCostRecord*> mCostQueue{true};
    float mRdErrorStd = 0.3f;
    std::vector<std::pair<float, float>> mDecoded;
    std::vector<int32_t> mBackPointers;  // (T - 1) x S, kept between segments
    KRVQueue<double> mStepQueue;         // per queued frame its step in milliseconds
    norvix::Vector<float> mScores;
    norvix::Vector<float> mPrevScores;
    norvix::Vector<float> mScaledTransitions;
    uint8_t mInitialized = 0;

    // Cost evaluations that computed the model instead of reading the table.
    int64_t mDirectModelEvaluations = 0;

private:
    double searchGrid(double stepMilliseconds);
    double searchBrent();

    spekra::PlanHandle* mPlan = nullptr;
};

}  // namespace krv
