// The sound output: every channel's module writes its samples into the run's shared IOBuffer;
// the last channel's module owns the output (one file, split files or the standard output),
// moves whole blocks out of the buffer into it and finishes it. A name holding "@PLAY@" plays
// the sound on an audio device instead, through a ring that the device's callback empties.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "modules/odata/ocanal.h"
#include "modules/odata/playback_ring.h"

class IOBuffer;

class Ocanal_Son : public Module_OCanal {
public:
    static const ClassTag& classTag();
    static constexpr uint32_t kType = 1792;
    static constexpr int kChunkFrames = 32768;  // frames per pass over the staging file

    Ocanal_Son(Globals* settings, int channel);
    ~Ocanal_Son() override;
    Ocanal_Son(const Ocanal_Son&) = delete;
    Ocanal_Son& operator=(const Ocanal_Son&) = delete;

    void* castTo(const ClassTag& tag) override;
    // One step: the frame's samples into the buffer; the last channel moves blocks out.
    // -1 once every channel has ended and the buffer is empty.
    int run(bool newInput) override;
    void printParams() override;
    // The last channel opens the output; every channel sets up the shared buffer.
    DataFrame* connect(DataFrame* left) override;
    // Normalisation or the copy back into the input file, the drain of a playback, then the
    // last progress and the overflow report. Throws RunTimeError when a write fails or the
    // playback cannot be drained or closed.
    void finishOutput() override;

    // Moves frames out of the buffer into the output; the number that were available.
    int64_t process_IObuffer(IOBuffer& buffer);
    // Writes interleaved frames to the handles, splitting the channels over several files;
    // the frames written (a short count from the first write that fell short).
    int64_t writeFrames(const float* frames, int64_t count);
    void normalise();
    // Writes the staged frames over the processed segment of the in-place handle and moves
    // the frames that followed the segment behind them.
    void copy_in_place();

    // Whether this module follows the selected channel (normalisation, time relation).
    bool isSelectedModule() const;
    // The output position that progress shows: while playing, what the device has played
    // (the read position less half the ring); otherwise the frames moved out of the buffer.
    int64_t playedPosition() const;

    int32_t mSampleBytes = 2;
    int32_t mSampleIsInt = 1;
    int32_t mChannels = 1;
    int32_t mChannelCode = 1;
    std::vector<SNDFILE*> mHandles;  // owned; the in-place handle included
    int32_t mMajorFormat = 0;
    int32_t mNormalise = 0;
    double mLastHeaderUpdate = 0.0;
    double mHeaderInterval = 0.0;
    uint8_t mNotSeekable = 0;
    float mOutputScale = 1.0f;
    std::FILE* mTirel = nullptr;
    std::vector<float> mScratch;  // the channels of one split file
    float mNormLevel = 0.0f;
    std::FILE* mStaging = nullptr;
    const char* mTempText = "";
    std::vector<std::string> mTempNames;  // staging files whose unlinking failed
    float mPeak = 0.0f;
    int32_t mSelectedChannel = -1;
    int32_t mInPlace = 0;
    uint8_t mInfo = 1;
    uint8_t mMeta = 0;
    uint8_t mPlaying = 0;
    PlaybackRing mRing;
    int32_t mDeviceIndex = -1;
    double mLatency = 0.3;  // seconds

    // Frames per buffer above this are refused: about 190 s at 44.1 kHz.
    static constexpr double kMaxFramesPerBuffer = 8388608.0;
    static constexpr long kFeedSleepMs = 5;        // between tries at a full ring while running
    static constexpr long kNormaliseSleepMs = 10;  // the same for the normalised sound
    static constexpr long kDrainSleepMs = 20;
    static constexpr double kStallSeconds = 2.0;   // a device that takes nothing this long has stalled

private:
    void openOutput();
    SNDFILE* openHandle(const std::string& name, int channels, int format);
    void writeStrings();
    void writeMetadata();
    void updateHeaders();
    void relateTimes(const DataFrame& frame, int64_t count);
    void showProgress();
    void showProgressAt(int64_t position);
    void warnOverflow();
    bool writesStaging() const { return mNormalise || mInPlace; }
    // A failed write: the system's error number picks "disk full" or "write error".
    std::string writeFailure(const std::string& name) const;
    // Reads the rest of the split-file settings and refuses those that cannot make distinct files.
    std::vector<std::string> splitFileNames() const;

    // Live playback.
    void setupPlayback();
    void openPlayback();
    void startPlayback();
    // Waits until the callback has made room in the full ring; false when an interrupt ends
    // the wait. A stream that stopped or stalled is an error.
    bool waitForRoom(long sleepMs);
    // Puts frames into the ring, waiting for room; false when an interrupt ended the wait.
    bool putAll(const float* frames, int64_t count, long sleepMs);
    void drainPlayback();
    void closePlayback();
    bool playbackOpen() const { return mRing.mStream != nullptr; }
    std::shared_ptr<PlaybackSession> mPlayback;

    bool mFinished = false;
};

// The libsndfile format code of an output: the major format (0 for raw) with the sample type
// of the size and kind; prints the warning of a size the format cannot take.
int sound_format_code(int majorFormat, int sampleBytes, bool integerSamples);
// The factor applied to the samples of an output before libsndfile converts them.
float output_scale(int sampleBytes, bool integerSamples);
// The printed name of a major format.
const char* sound_format_name(int majorFormat);
// The channels of each of k split files: one each, the rest in the last.
std::vector<int> split_file_channels(int files, int channels);
// Whether the periodic header update is due after a block.
bool header_update_due(bool seekable, double interval, double outputTime, double lastUpdate);

// The sound output of one channel; an allocation failure ends the run.
Module* new_ocanal_son(Globals* settings, int channel);
