// The f0 estimator's records: the candidates it reports, its settings with their defaults, the
// geometry derived from them and the buffers of one frame's work.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// One f0 candidate. The f0 analysis reads score as the candidate's confidence.
struct F0Candidate {
    float f0 = 0.0f;          // Hz
    float score = 0.0f;       // higher is better
    float energy = 0.0f;      // on the scale of the spectrum as the caller gave it
    float levelRatio = 0.0f;  // share of the frame's peak level that the harmonic series explains
};
// Five candidate records ordered by decreasing score.
using F0Slot = std::array<F0Candidate, 5>;
// The caller passes two arrays of three slots to every frame.
using F0SlotArray = std::array<F0Slot, 3>;

static_assert(sizeof(F0Candidate) == 4 * sizeof(float));
static_assert(sizeof(F0Slot) == 20 * sizeof(float));

namespace f0lib {

// x kept within lo .. hi, hi winning when the limits cross (settings do not guarantee lo <= hi).
inline double limitTo(double x, double lo, double hi) { return x < lo ? (lo < hi ? lo : hi) : (x > hi ? hi : x); }

// Peak 0 of a frame's list is a dummy; real peaks are 1 .. n in increasing frequency.
struct Peak {
    float freq = 0.0f;     // Hz
    float level = 0.0f;    // dB above the floor of the normalised spectrum, 0 below 1e-20
    float amp = 0.0f;      // normalised linear amplitude
    float lobeSum = 0.0f;  // normalised; filled only for the candidate evaluation with peak salience
};

// A local maximum of the histogram sums: its point, and the f0 made from it (0 while unused).
struct HistoMax {
    int32_t point = 0;
    float mark = 0.0f;
};

// One peak as the candidate evaluation sees it.
struct WorkPair {
    float freq = 0.0f;      // Hz
    float strength = 0.0f;  // (amplitude / normalisation level) ^ pre-process exponent
};

// A node of the per-harmonic path criterion.
struct PathNode {
    int pred = -1;          // index of the predecessor node, -1 for none
    double score = 0.0;
    double position = 0.0;  // in harmonic units
    double strength = 0.0;
};

// The buffers that allocate() sizes, in the order it allocates them.
enum class Buffer { Peaks, HistoRows, HistoBlock, HistoSums, HistoMaxima };
// Test hook: returning true makes the allocation of that buffer fail.
using AllocationHook = bool (*)(Buffer);

// Everything resetDefaults() writes back.
struct Params {
    float sampleRate = 16000.0f;
    int fftSize = 0;  // 0: unknown, the bin width then follows from the bin count
    int binCount = 512;
    float binWidth = 15.625f;
    int peakCapacity = 256;          // bin count / 2; also the row length of the histogram
    float normthres = 316.227766f;   // 50 dB as a linear ratio
    float f0min = 50.0f;
    float f0max = 200.0f;
    float Fmax = 0.0f;               // 0: half the sample rate
    float lowLimit = -1.0f;          // not positive: a quarter of f0min
    int lowBin = 0;
    int highBin = 0;
    float subFactor = 2.0f;
    float tolerance = 0.4f;
    float Ftop = 0.0f;
    int64_t N = 0;                   // histogram points; checked against the limits by allocate()
    int topRow = 0;
    bool usehisto = true;
    bool usePeakSalience = false;
    int candidateCount = 1;

    // candidate evaluation
    float specma = 0.26f;
    float envwei = 0.14f;
    float cgnorm = -1.0f;
    float preExp = -1.0f;
    float iprimesWeight = 1.0f;
    float diffStatWeight = 1.0f;
    bool useIprimes = false;
    bool useDiffStat = false;
    float antiHarmonicWeight = 1.0f;
    float wfexp = 0.5f;
    float erbFreqCtrl = 229.0f;
    bool pathMode = false;
    float dfStd = 0.3f;
    float maxAbsFreqDif = 0.9f;
    float pathSpare = 0.0f;  // third value of setDeviationParams, kept but unused

    float harmoFloor = 0.3f;  // kept for the caller; no method reads it
    float noF0 = 0.0f;        // f0 reported for a spectrum without a peak
    float scratchPos = 0.0f;  // the last interpolated peak (or the strongest bin after the normalisation)
    float scratchValue = 0.0f;
};

struct State : Params {
    std::vector<Peak> peaks;           // peak capacity records, dummy included
    std::vector<int32_t> histogram;    // N rows of peak-capacity harmonic numbers
    std::vector<float> histoSums;      // N vote sums
    std::vector<HistoMax> histoMaxima; // room for N local maxima
    int maximaCount = 0;

    // The candidate evaluation's work list: below kSmallWorkList peaks in the fixed array,
    // else in the buffer, which only grows.
    static constexpr int kSmallWorkList = 1000;
    std::array<WorkPair, kSmallWorkList> smallWorkList{};
    std::vector<WorkPair> workBuffer;
    std::vector<PathNode> pathNodes;  // only grows

    AllocationHook allocationHook = nullptr;

    int rows() const { return static_cast<int>(N); }
    int32_t* row(int p) { return histogram.data() + static_cast<std::size_t>(p) * static_cast<std::size_t>(peakCapacity); }
    const int32_t* row(int p) const {
        return histogram.data() + static_cast<std::size_t>(p) * static_cast<std::size_t>(peakCapacity);
    }
};

}  // namespace f0lib
