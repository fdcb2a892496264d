// The input channel that reads a sound file, or standard input, through libsndfile.
#pragma once

#include <sndfile.h>

#include <memory>
#include <string>

#include "modules/idata/icanal.h"
#include "modules/idata/readsnd.h"

struct MixList;

class Module_Canal_sndio : public Module_Canal {
public:
    static const ClassTag& classTag();

    // Type code 1 for fixed or adaptive steps, 2 for position files.
    Module_Canal_sndio(Globals* settings, InputParams* record, int channel, int track, uint32_t type);
    ~Module_Canal_sndio() override;

    void* castTo(const ClassTag& tag) override;
    int run(bool newInput) override;
    void printParams() override;
    void reset() override;

    // The sample part of a step: 0, or -1 at the end of the data.
    int readFrame(bool& silent);
    // Adds the mix entries of this chain's channel into the block at readStart; the samples of the
    // block that are valid counting the entries (those not started yet count the whole block).
    int64_t mixInto(float* samples, bool& silent);
    // A position-driven channel tells itself whether it moves backward.
    virtual bool isBackward() const { return false; }

    uint8_t mInPlaceInput = 0;
    std::string mSoundPattern;  // the input name before the pattern was replaced; empty without a pattern
    uint8_t mOwnsReader = 0;
    uint8_t mClosesFile = 0;
    std::string mSoundName;
    SF_INFO mInfo{};
    int32_t mFormat = 0;
    readsnd::FileObj* mReader = nullptr;  // own or shared
    std::shared_ptr<MixList> mMixList;  // the input's mix list when it has entries for this chain's channel
    uint8_t mEndCheck = 1;
    uint8_t mEnded = 0;

private:
    friend void openInputSound(Module_Canal_sndio& channel, const char* name, bool inPlace);

    void construct(InputParams& record);
    bool opensOwnReader(const InputParams& record) const;
    void shareReader(const InputParams& record);
    void readMetadata();
    void takePositions(const InputParams& record, const MixList& mixList);
    void loadF0File(const std::string& name);
    void setUpAutomaticWindow(const InputParams& record);
    void readAutomaticWindowText(const std::string& text);
    void setChannelCount(InputParams& record);
    void setOutputDefaults();
    void createMixList(const InputParams& record, MixList parsed);
    void takeMixList();
    // File patterns.
    static bool usesPattern(const InputParams& record);
    // The input name with the pattern replaced by the value of the index.
    std::string substitutePattern(const InputParams& record, size_t value) const;
    // The files of the second and further values, as extra channels of the input.
    void addPatternFiles(const InputParams& record, MixList& list);
    int fileChannels() const { return mInfo.channels; }
    // In-place processing: the file is also the output.
    void takeInPlace();
    void placeInPlaceWriter();
    void finishInPlace();
    void unregister();

    int readPassThrough(bool& silent);
    void fillPassThroughHeader(int64_t start);

    struct HandleCloser {
        void operator()(SNDFILE* handle) const { sf_close(handle); }
    };
    std::shared_ptr<void> mPatchedFile;  // the file behind a virtual-I/O handle; outlives the handle
    std::unique_ptr<SNDFILE, HandleCloser> mHandle;  // this channel's own file (mClosesFile)
    std::unique_ptr<readsnd::FileObj> mOwnedReader;   // released before the handle closes
    std::vector<float> mMixScratch;
};

// Opens the channel's sound file (or "stdin") and fills its file description and reader; for
// reading and writing when inPlace (standard input is refused then). Every failure ends the run.
void openInputSound(Module_Canal_sndio& channel, const char* name, bool inPlace);
// The name with the folder of SFDIR in front, unless the name is explicit.
std::string applySoundDir(const char* name);
// The name as an absolute path.
std::string recordInputPath(const char* name);
// True when the name begins with '/' or '\\' or has ':' as its second character.
bool isExplicitPath(const char* text);
