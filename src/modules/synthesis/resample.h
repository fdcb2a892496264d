// The resampler: changes the rate of the synthesised sound, either to a target rate or along
// the transposition factors of the synthesis time map, by windowed-sinc interpolation with a
// Kaiser-windowed low-pass kernel tabulated on an oversampled grid.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/krv_window.h"
#include "modules/connexion.h"
#include "modules/module.h"
#include "modules/synthesis/resample_kernels.h"
#include "modules/synthesis/resample_tasks.h"
#include "runtime/krvqueue.h"

inline constexpr uint32_t kModuleTypeResampler = 1280;

// A start sample that is not known yet: the first frame with a time map sets it.
inline constexpr int64_t kResamplerStartUnknown = -(int64_t(1) << 62);

// One piece of the input time axis whose step law changes linearly from its start to its end.
struct ResampleSegment {
    double start = 0.0;   // absolute input sample positions
    double end = 0.0;
    double factor = 1.0;  // the group's time factor in grouped mode, else 1
    FrameHeaderBase header;  // the frame's header, narrowed to this interval
};

class Module_Resampler : public Module {
public:
    static constexpr int kKernelCount = 21;
    // Longest kernel (2a) the design accepts before it lowers the attenuation.
    static constexpr int kMaxTaps = 8000;

    Module_Resampler(Globals* settings, int channel);
    ~Module_Resampler() override;

    static const ClassTag& classTag();
    void* castTo(const ClassTag& tag) override;
    int run(bool newInput) override;
    void printParams() override;
    DataFrame* connect(DataFrame* input) override;
    void reset() override;

    // targetRate <= 0 keeps the input rate; start is the absolute input sample of the first output
    // sample, or kResamplerStartUnknown.
    void setParams(double targetRate, bool transpose, float stopAttenuation, float referenceCents, int64_t start);
    void setup_convolution_kernels(bool useSharedTable);

    // The kernel for a segment rate (Hz).
    int chooseKernel(double rate) const;

    // ---- Settings
    double mTargetRate = 0.0;
    bool mTranspose = false;
    double mStopAtt = 70.0;     // dB, lowered by the design when the kernel gets too long
    double mReference = 0.0;    // cents: the filters always cover this transposition
    int64_t mStartSample = 0;
    bool mUseSharedTable = true;
    // The inner products; connect picks the portable form when vector code is switched off.
    const ResampleKernels* mProducts = &resample_kernels_portable();
    // The tasks four at a time, or nullptr: two at a time (the same tasks either way).
    ResampleTaskForm mTaskForm = nullptr;

    // ---- Design, fixed at connection
    double mInputRate = 0.0;
    double mOutputRate = 0.0;
    double mLowestRate = 0.0;
    double mHighestRate = 0.0;
    double mInitialSegRate = 0.0;
    float mWidth = 0.0f;  // transition width, radians per input sample
    int mHalfLength = 0;  // a
    int mPhases = 0;      // P, odd
    double mBeta = 0.0;
    double mLowCutoff = 0.0;   // wc
    double mCutoffStep = 0.0;  // 0: every segment uses kernel 0
    SWindow mWindow;
    std::vector<float> mKernelTable;  // 21 kernels of P phases of 2a + 3 taps
    const float* mKernels[kKernelCount] = {};

    // ---- Run state
    std::vector<float> mHistory;  // H; its size is its capacity
    size_t mHistoryFill = 0;      // F
    int64_t mHistoryRef = 0;      // S: absolute input index of H[a + 1]
    double mPos = 0.0;            // x, input samples relative to S
    double mElapsed = 0.0;        // n, output samples into the front segment
    double mQuad = 0.0;           // c
    double mStep0 = 0.0;          // r0
    double mSegLength = 0.0;      // N, output samples
    double mSegRate = 0.0;
    double mMapPos = 0.0;         // u
    double mSegStart = 0.0;       // s
    std::vector<float> mStaging;  // its size is its capacity
    size_t mStagingCount = 0;
    int64_t mOutCount = 0;
    bool mFirstPending = true;
    bool mEndExtended = false;
    KRVQueue<ResampleSegment*> mSegments{true};

private:
    struct Law {
        double quad, step0, length, rate;
    };
    Law segmentLaw(const ResampleSegment& segment) const;
    void takeLaw(const ResampleSegment& segment);
    void growHistory(size_t needed, size_t capacity, const char* key);
    void addSegments(const FrameHeader& header);
    void queueSegment(const FrameHeader& header, double length, double factor, int first, int last,
                      double stretch);
    int stageSamples(const FrameHeader& inHeader);
};

// Made for channel c from the settings; an allocation failure ends the run.
Module_Resampler* new_resampler(Globals* settings, int channel);
