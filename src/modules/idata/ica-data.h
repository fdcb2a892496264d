// The input channel of stored analysis frames: the base of the channels that bring analysis
// data, from a file or from an embedding host, into the graph.
//
// Module_Canal_Data itself reads the spectra that an earlier run wrote as a binary template
// file or as an SDIF file (template modes 3, 4 and 5), one frame per step, and stamps each with
// the time-varying transformation values of the command line, as a sound input would.
// Channel 0 owns the file; with SDIF it fills one frame slot per file channel every step, and
// the later channels of the input read their slot from channel 0's module.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "modules/idata/ica-data_state.h"
#include "modules/idata/icanal.h"
#include "runtime/timeposition.h"

struct AnalysisParams;
struct Horloge;
struct InputParams;

class Module_Canal_Data : public Module_Canal_Base {
public:
    static const ClassTag& classTag();
    static constexpr int64_t kUnknown = TimePosition::kUnsetSamples;  // 2^62

    // Type code 4 for the memory-fed channel, 5 for the file channel.
    Module_Canal_Data(Globals* settings, int channel, int track, uint32_t type);
    ~Module_Canal_Data() override;

    void* castTo(const ClassTag& tag) override;
    int run(bool newInput) override;
    void printParams() override;
    // Nothing is connected in front of an input channel.
    DataFrame* connect(DataFrame*) override { return nullptr; }
    void reset() override;
    int monotonic_time() override { return 1; }

    double mSampleRate = 0.0;
    TimePosition mBegin;  // unset at construction
    TimePosition mEnd;
    int32_t mDataMode = 0;   // stored-data (template) mode; 5 for the memory-fed channel
    int32_t mWindowSize = 0;  // M, samples
    int32_t mFftSize = 0;
    std::string mDataFileName;
    int64_t mPosition = 0;  // start of the last emitted frame's window, samples
    // Running time of the emitted frames, kept here: behind a thread junction the output frame
    // changes from one frame to the next and does not hold the previous frame's time.
    double mRunningTime = 0.0;
    double mHop = 0.0;      // rint(M / 8), samples
    uint8_t mFirstFrame = 1;

    // ---- The stored file
    struct BinaryFrameHeader {
        double time = 0.0;  // seconds
        int32_t bins = 0;
        int32_t window = 0;
        int32_t frameSize = 0;
    };
    int64_t mDuration = kUnknown;  // samples
    BinaryFrameHeader mFirstHeader;
    std::FILE* mBinary = nullptr;
    int64_t mDataStart = 0;  // offset of the first binary frame record
    int mFramesPerStep = 1;
    std::unique_ptr<Pelmar::SDIFEntity> mSdif;  // channel 0 of an SDIF input only
    std::vector<Pelmar::SDIFFrame> mSlots;      // channel 0: one per file channel
    Pelmar::SDIFFrame* mCurrent = nullptr;      // this channel's slot
    Module_Canal_Data* mLeader = nullptr;       // channel 0's module (this one for channel 0)
    std::unique_ptr<Pelmar::SDIFEntity::FRIterator> mReadPos;    // last frame examined
    std::unique_ptr<Pelmar::SDIFEntity::FRIterator> mDataBegin;  // where the first data walk starts
    std::map<int, int> mStreamMap;                               // stream ID -> slot
    bool mMapGiven = false;  // the map came from the file's header frame
    std::vector<float> mFloatData;    // bins x 2, row-major
    std::vector<double> mDoubleData;  // bins x 2, row-major, for float64 matrices
    uint8_t mEnded = 0;
    bool mRefill = false;  // channel 0 after reset: the next step reads the first frames again
    Horloge* mProgress = nullptr;
    std::unique_ptr<InputModulation> mModulation;
    // Full frames (mode 7): the begin of the stored analysis in seconds, and the restore's buffers.
    double mStoredBegin = 0.0;
    FrameRestoreWork mRestoreWork;

    // ---- Steps of construction and of a step, in the order they run
    void openData(InputParams& record, AnalysisParams& analysis, Module_Canal_Data* previous);
    void openBinary(InputParams& record);
    void readFirstBinaryHeader();
    void findBinaryEnd();
    bool readBinaryFrame(BinaryFrameHeader& header, bool first);
    bool readBinaryData(int bins);
    void openSdif(InputParams& record);
    bool fillSlots(bool construction);
    void takeSlotFrame(BinaryFrameHeader& header);
    void findSdifEnd();
    void rewindData();
    void placeFrame(const BinaryFrameHeader& header);
    void controlValues();
    void convertData(int bins, bool doubles);
    // Mode 7: the analysis frame restored from this channel's slot, with its window start.
    void restoreFrame(BinaryFrameHeader& header);
    void placeRestoredFrame(const BinaryFrameHeader& header);
    [[noreturn]] void sdifFailure(const Pelmar::SDIFException& failure, const char* context) const;
    void endOfData();

private:
    bool sdifInput() const { return mLeader && mLeader->mSdif != nullptr; }
};

// The stored-analysis channel c of input k. previous: the data channel made for the previous
// channel of the same input (null for channel 0); it receives the new channel.
Module* new_canal_data(Globals* settings, InputParams* record, AnalysisParams* analysis, Module*& previous,
                       int channel, int track);

// The frame conversions of the stored spectra: B rows of two columns into the frame's pairs
// for its representation (complex, amplitude/phase, amplitude/frequency). The pairs hold
// 2 * B floats; freq receives column 0 for the amplitude/frequency forms. The code of the
// representation after conversion (mode 4 sets 0x400), or 0 when the mode cannot feed it.
template <class T>
uint32_t convert_stored_spectrum(int mode, uint32_t representation, const T* rows, int bins, float* pairs,
                                 float* freq);
// The names "ica-data:notyet" gives for a representation and a template mode.
const char* representation_key(uint32_t representation);
const char* template_mode_name(int mode);
