// Sound input channels: the head module of every chain. Each places the next frame of one audio
// channel of one input on the input's time axis and fills it with samples.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/idata/icanal_modulation.h"
#include "modules/module.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/timeposition.h"

class MBPF;
struct Horloge;
struct InputParams;

inline constexpr int64_t kUnknownLength = TimePosition::kUnsetSamples;  // 2^62
inline constexpr double kUnsetTime = TimePosition::kUnsetSeconds;

// The input's voiced/unvoiced-frequency table from the named file: channel 0 loads it (a file
// without data ends the run with "icanal:vuffilereaderror"), every channel selects its stream,
// and a table of one negative point sets the settings' negative-vuf flag. Nothing without a name.
void load_vuf_table(Globals& settings, MBPF& table, const std::string& name, int channel, double beginTime);

// What every input channel is: slot 7 tells whether frame times only increase.
class Module_Canal_Base : public Module {
public:
    static const ClassTag& classTag();
    using Module::Module;

    void* castTo(const ClassTag& tag) override;
    virtual int monotonic_time() = 0;
};

// The boundaries of one hop and the time-varying parameters at them.
struct SegmentDescription {
    std::vector<double> positions;          // boundary positions in input samples
    std::vector<double> pointDilation;      // dilation at each boundary
    std::vector<double> transposition;      // ratios; after finishing, times the ratio without envelope
    std::vector<double> envTransposition;   // envelope-transposition ratios
    std::vector<double> transpositionNC;    // transposition-without-envelope ratios
    std::vector<double> segmentDilation;    // one per segment
};

// Time positions, reading positions, the first frame, step bookkeeping, frame contents and the
// side data (f0, voiced/unvoiced frequency) shared by the sound input channels.
class Module_Canal : public Module_Canal_Base {
public:
    static const ClassTag& classTag();
    static constexpr int kEndOfPositions = -10000000;  // get_depl: no further frame

    Module_Canal(Globals* settings, int channel, int track, uint32_t type);
    ~Module_Canal() override;

    void* castTo(const ClassTag& tag) override;
    void printParams() override;
    // An input channel heads its chain: there is nothing to attach.
    DataFrame* connect(DataFrame* left) override;
    void reset() override;
    int monotonic_time() override { return 1; }
    // Displacement of the reference position to the next frame; rebuilds the segment description.
    virtual int get_depl(double& displacement) = 0;

    int windowSizeAt(double time);
    int advance(double displacement, double step);
    int64_t readStart() const;
    double alignPosition(double x) const;

    // ---- Segment timing
    static double meanInverseRatio(const std::vector<double>& positions, const std::vector<double>& values);
    static double meanOverSegments(const std::vector<double>& positions, const std::vector<double>& values);
    static double meanOverPoints(const std::vector<double>& positions, const std::vector<double>& values);
    // The description of the first hop: one point of every parameter at the hop start.
    void firstDescription();
    // Fills the description at the positions already in it (mParOver segments) and finishes it.
    void evalSegments();
    // Chooses the hop's window size and builds the description from t (seconds) towards the limit
    // time in the direction (1 forward, -1 backward); sets mStep and mTimeFactor. other: the first
    // channel of the other input, or null.
    void adapt_segdisplacement(Module_Canal* other, double t, int direction, double limit);
    // Appends one boundary for window size W with P points per hop; the number of dilation points.
    int addSegment(int window, int points, int direction, double limit, bool compensate, double modulation);
    // The earliest break point after t of the dilation and transposition parameters; 2^62 when none.
    double nextBreakTime(double t, int direction, bool consume);

    double mSampleRate = 0.0;
    Horloge* mProgress = nullptr;
    uint8_t mFirst = 1;
    TimePosition mBegin;
    TimePosition mEnd;
    int64_t mEffLength = kUnknownLength;
    int64_t mFileLength = kUnknownLength;
    uint8_t mWindowMode = 0;
    uint8_t mCentreFirst = 1;
    uint8_t mAutoIncrement = 1;
    uint8_t mSyncParams = 0;
    uint8_t mOneMore = 0;
    int32_t mChannels = 0;
    uint32_t mSampleKind = 0;
    int32_t mBytesPerSample = 0;
    int16_t mProcChan = 0;
    uint8_t mChanSelected = 0;
    uint8_t mUseF0Samples = 0;
    std::vector<Module*>* mModules = nullptr;  // the input's channels, in construction order
    std::string mF0File;                       // empty: none
    std::string mVufFile;
    float mFixedF0 = -1.0f;
    MBPF* mF0_bpf;
    MBPF* mVuf_bpf;
    uint8_t mKeepMulti = 0;
    uint8_t mPassThrough = 0;
    double mTimeFactor = 1.0;
    uint8_t mRunOn = 0;
    double mStep = 0.0;
    double mLastAdvance = 0.0;
    double mRefPos = 0.0;
    double mHopStart = 0.0;
    int32_t mCount = 0;
    int32_t mMaxCount = INT_MAX;
    int32_t mParOver = 1;
    SegmentDescription mSegments;
    std::unique_ptr<InputModulation> mModulation;  // null without modulation
    uint32_t mWindowBpfType;
    float mPeriodFac = 4.0f;
    float mF0Min = 0.0f;
    float mF0Max = -1.0f;
    int32_t mMasterChannel = -1;
    uint8_t mAutoWin = 0;

protected:
    // The first channel of the other input, or null when it has none.
    Module_Canal* otherInputChannel() const;
    // The window-table size of an input nearest to a length in samples.
    int tableWindowSize(int track, double length) const;
    // The largest f0 of the master stream over [from, to], raised to mF0Min.
    double largestF0(double from, double to);
    // Frames are blocks of new samples (block mode, pass-through) rather than whole windows.
    bool blockFrames() const { return !mWindowMode || mPassThrough; }
    double endIndex() const { return mEnd.hasSamples() ? static_cast<double>(mEnd.samples) : kUnsetTime; }
    double endTime() const { return mEnd.hasSeconds() ? mEnd.seconds : kUnsetTime; }
    void setEndIndex(int64_t index);
    void setEndTime(double seconds);

    // Construction steps shared by the channels.
    // A live input channel: counts itself, takes the record's stepping settings and joins the
    // input's channel list.
    void joinInput(InputParams& record);
    void selectChannel(const InputParams& record);
    void checkFftSize();
    void loadVufFile(const std::string& name, bool firstChannel);
    void createOutputFrame();
    void createProgressClock(const InputParams& record);
    void placeFirstFrame();

    // The header of a processing chain's frame after its samples were read; true for the last frame.
    bool fillFrameContents(int64_t start, bool silent, bool endCheck);
    // Running time: the end time of the hop's segment.
    void fillRunningTime(double firstValue);
    void finishDescription(bool compensate);
    void twoPointCompensation();
    TimePosition mEndGiven;  // the end position given at construction; reset returns to it

private:
    // Where nextBreakTime's search stands in the dilation and the three transposition queues.
    std::array<BPF::const_iterator, 4> mBreakCursors;
    bool mBreakCursorsPlaced = false;
};
